// The protocol of a server run as a child process by the tests and the
// benchmarks (ServerProcess): "PORT <n>" on standard output once it serves,
// and a stop once its standard input closes.
#pragma once

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

namespace meshval::testing {

// Serves with `listen` until standard input closes; its result is listen's.
template <typename Server, typename Listen>
bool serve_as_child(Server& server, int port, Listen listen) {
    std::thread watcher([&] {
        std::string line;
        while (std::getline(std::cin, line)) {}
        server.stop();
    });
    std::thread announce([&] {
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::cout << "PORT " << port << std::endl;
    });
    bool ok = listen();
    announce.join();
    watcher.join();
    return ok;
}

}  // namespace meshval::testing
