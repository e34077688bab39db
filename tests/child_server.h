// The protocol of a server run as a child process by the tests and the
// benchmarks (ServerProcess): "PORT <n>" on standard output once it serves,
// and a stop once its standard input closes (or, as the service itself, on
// SIGTERM or SIGINT).
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

namespace meshval::testing {

// Serves with `listen` until standard input closes; its result is listen's.
template <typename Server, typename Listen>
bool serve_as_child(Server& server, int port, Listen listen) {
    std::atomic<bool> done{false};
    // Looks at standard input now and then rather than blocking in a read,
    // so that a server stopped by a signal does not wait for its parent.
    std::thread watcher([&] {
        char discard[256];
        while (!done) {
            pollfd input{STDIN_FILENO, POLLIN, 0};
            if (::poll(&input, 1, 50) == 1 && ::read(STDIN_FILENO, discard, sizeof discard) <= 0) {
                server.stop();
                return;
            }
        }
    });
    std::thread announce([&] {
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::cout << "PORT " << port << std::endl;
    });
    bool ok = listen();
    done = true;
    announce.join();
    watcher.join();
    return ok;
}

}  // namespace meshval::testing
