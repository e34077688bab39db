// The real service on a free loopback port, for tests that drive it from
// outside (the browser tests): prints "PORT <n>" once it listens, and stops
// when its standard input closes.
#include <iostream>
#include <thread>

#include "server/server.h"

int main() {
    meshval::prepare_process();
    meshval::Server server(meshval::system_workspace());
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::cerr << "test_server: no free port\n";
        return 1;
    }
    std::thread watcher([&] {
        std::string line;
        while (std::getline(std::cin, line)) {}
        server.stop();
    });
    std::thread announce([&] {
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::cout << "PORT " << port << std::endl;
    });
    bool ok = server.listen();
    announce.join();
    watcher.join();
    return ok ? 0 : 1;
}
