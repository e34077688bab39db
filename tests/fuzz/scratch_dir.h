// A fresh temporary directory for each fuzz input, so that files one input
// leaves behind never change what the next one sees.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace meshval::fuzzing {

class ScratchDir {
public:
    ScratchDir() {
        std::string dir = "/dev/shm/meshval-fuzz-XXXXXX";
        if (!mkdtemp(dir.data())) abort();
        path_ = dir;
        setenv("TMPDIR", dir.c_str(), 1);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace meshval::fuzzing
