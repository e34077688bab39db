// The HTTP service: one event loop serving every connection, a few threads
// for the handlers' work, and the route table behind them. main() binds it to
// 0.0.0.0:8755; tests bind the same object to a free port.
#pragma once

#include <memory>
#include <string>

#include "files/workspace.h"

namespace meshval {

// Settings for the whole process, made once before anything opens a
// database: a client hanging up mid-reply must not end the service, the
// open-file limit is raised as far as the system allows (every connection is
// a descriptor), and the store's engine settings (configure_engine).
void prepare_process();

class Server {
public:
    explicit Server(Workspace workspace);   // every file the handlers touch lies in it
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool bind(const std::string& host, int port);   // false with errno set
    int bind_to_any_port(const std::string& host);  // the port, or -1
    bool listen();                                  // serves until stop()
    void stop();                                    // from any thread
    bool is_running() const;

private:
    struct Listener;
    std::unique_ptr<Listener> listener_;
};

}  // namespace meshval
