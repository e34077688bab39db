// meshval: serves the validation campaign on every interface, IPv6 and IPv4
// (IPv4 alone where the system has no IPv6), port 8755, to requests that name
// it by an address or one of its names, logging to standard output for the
// journal, until SIGTERM or SIGINT.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "files/volatile_dir.h"
#include "hosts.h"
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
    const std::vector<std::string> names = meshval::host_names();
    std::string answering;
    for (const auto& name : names) answering += (answering.empty() ? "" : ", ") + name;
    meshval::Server server(workspace, STDOUT_FILENO, names);
    std::string listening = "[::]";
    if (!server.bind("::", port)) {
        // A port taken is taken for both; any other failure is a system without IPv6.
        int reason = errno;
        listening = "0.0.0.0";
        if (reason == EADDRINUSE || !server.bind(listening, port)) {
            if (reason != EADDRINUSE) reason = errno;
            std::cerr << "<3>meshval: cannot listen on port " << port << ": " << std::strerror(reason) << "\n";
            return 1;
        }
    }
    server.stop_on_signals();
    std::cout << "<6>meshval listening on http://" << listening << ":" << port << "/ ("
              << (listening == "0.0.0.0" ? "IPv4 only: the system has no IPv6" : "IPv6 and IPv4")
              << "), sessions in " << workspace.dir.string() << "; answering to any IP address and to " << answering
              << " (more names in " << meshval::allowed_hosts_variable << ")" << std::endl;
    return server.listen() ? 0 : 1;
}
