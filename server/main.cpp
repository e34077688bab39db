// meshval: serves the validation campaign on every interface, port 8755.
#include <cerrno>
#include <cstring>
#include <iostream>

#include "server/server.h"

int main() {
    meshval::prepare_process();
    constexpr int port = 8755;
    meshval::Workspace workspace;
    try {
        workspace = meshval::system_workspace();
    } catch (const std::exception& e) {
        std::cerr << "meshval: no temporary directory: " << e.what() << "\n";
        return 1;
    }
    meshval::Server server(workspace);
    if (!server.bind("0.0.0.0", port)) {
        int reason = errno;
        std::cerr << "meshval: cannot listen on 0.0.0.0:" << port << ": " << std::strerror(reason) << "\n";
        return 1;
    }
    std::cout << "meshval listening on http://0.0.0.0:" << port << "/" << std::endl;
    return server.listen() ? 0 : 1;
}
