// meshval: serves the validation campaign on every interface, port 8755,
// logging to standard output for the journal, until SIGTERM or SIGINT.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "files/volatile_dir.h"
#include "server/server.h"

int main() {
    meshval::prepare_process();
    constexpr int port = 8755;
    meshval::Workspace workspace;
    try {
        workspace = meshval::system_workspace();
    } catch (const std::exception& e) {
        std::cerr << "<3>meshval: no temporary directory: " << e.what() << "\n";
        return 1;
    }
    if (auto warning = meshval::volatile_dir_warning(workspace.dir, "/")) std::cerr << "<4>" << *warning << "\n";
    meshval::Server server(workspace, STDOUT_FILENO);
    if (!server.bind("0.0.0.0", port)) {
        int reason = errno;
        std::cerr << "<3>meshval: cannot listen on 0.0.0.0:" << port << ": " << std::strerror(reason) << "\n";
        return 1;
    }
    server.stop_on_signals();
    std::cout << "<6>meshval listening on http://0.0.0.0:" << port << "/, sessions in " << workspace.dir.string()
              << std::endl;
    return server.listen() ? 0 : 1;
}
