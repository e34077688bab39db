// The real service on a free loopback port, for tests that drive it from
// outside (the browser tests): prints "PORT <n>" once it listens, logs as the
// service does, and stops when its standard input closes or, gracefully, on
// SIGTERM or SIGINT.
#include <unistd.h>

#include <iostream>

#include "child_server.h"
#include "server/server.h"

int main() {
    meshval::prepare_process();
    meshval::Server server(meshval::system_workspace(), STDOUT_FILENO);
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::cerr << "test_server: no free port\n";
        return 1;
    }
    server.stop_on_signals();
    return meshval::testing::serve_as_child(server, port, [&] { return server.listen(); }) ? 0 : 1;
}
