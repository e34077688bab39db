// A whole file's bytes in and out, for tests and benchmarks.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace meshval::testing {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace meshval::testing
