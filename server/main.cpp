// meshval: serves the validation campaign on every interface, port 8755.
#include <malloc.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>

#include "server/server.h"

int main() {
    std::signal(SIGPIPE, SIG_IGN);   // a tester closing the page mid-download must not end the service
    // Two heaps serve a lab's load; one per thread would keep idle memory high
    // after every busy spell.
    mallopt(M_ARENA_MAX, 2);
    constexpr int port = 8755;
    meshval::Server server;
    if (!server.bind("0.0.0.0", port)) {
        int reason = errno;
        std::cerr << "meshval: cannot listen on 0.0.0.0:" << port << ": " << std::strerror(reason) << "\n";
        return 1;
    }
    std::cout << "meshval listening on http://0.0.0.0:" << port << "/" << std::endl;
    return server.listen() ? 0 : 1;
}
