// The real service on a free loopback port, for tests that drive it from
// outside (the browser tests): prints "PORT <n>" once it listens, and stops
// when its standard input closes.
#include <iostream>

#include "child_server.h"
#include "server/server.h"

int main() {
    meshval::prepare_process();
    meshval::Server server(meshval::system_workspace());
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::cerr << "test_server: no free port\n";
        return 1;
    }
    return meshval::testing::serve_as_child(server, port, [&] { return server.listen(); }) ? 0 : 1;
}
