// The HTTP service: the route table, the rules for request bodies and
// replies, and the page. main() binds it to 0.0.0.0:8755; tests bind the same
// object to a free port.
#pragma once

#include <memory>
#include <string>

#include "files/workspace.h"

namespace httplib { class Server; }

namespace meshval {

// Settings for the whole process, made once before anything opens a
// database: a client hanging up mid-reply must not end the service, and the
// store's engine settings (configure_engine).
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
    void stop();
    bool is_running() const;

private:
    Workspace workspace_;
    std::unique_ptr<httplib::Server> http_;
};

}  // namespace meshval
