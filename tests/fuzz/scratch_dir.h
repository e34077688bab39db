// A temporary directory of the fuzz target's own, emptied after each input so
// that files one input leaves behind never change what the next one sees.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "files/workspace.h"

namespace meshval::fuzzing {

class ScratchDir {
public:
    ScratchDir() {
        std::string dir = "/dev/shm/meshval-fuzz-XXXXXX";
        if (!mkdtemp(dir.data())) abort();
        workspace_ = workspace_at(dir);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(workspace_.dir, ignored);
    }
    const Workspace& workspace() const { return workspace_; }
    const std::filesystem::path& path() const { return workspace_.dir; }

    void clear() const {
        for (const auto& entry : std::filesystem::directory_iterator(workspace_.dir))
            std::filesystem::remove_all(entry.path());
    }

private:
    Workspace workspace_;
};

}  // namespace meshval::fuzzing
