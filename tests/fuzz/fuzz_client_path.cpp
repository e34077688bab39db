// Whatever text a client sends as db_path, an accepted path names a file
// directly in the temporary directory.
#include <cstdlib>
#include <string>

#include "files/path_rule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const meshval::Workspace workspace = meshval::workspace_at("/dev/shm");
    const auto& tmp = workspace.dir;
    std::string text(reinterpret_cast<const char*>(data), size);
    auto accepted = meshval::accept_client_path(workspace, text);
    if (accepted) {
        if (accepted->parent_path() != tmp || accepted->filename().empty()) abort();
        if (accepted->string().find('\0') != std::string::npos) abort();
    }
    return 0;
}
