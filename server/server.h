// The HTTP service: the route table, the rules for request bodies and
// replies, and the page. main() binds it to 0.0.0.0:8755; tests bind the same
// object to a free port.
#pragma once

#include <memory>
#include <string>

namespace httplib { class Server; }

namespace meshval {

// Settings for the whole process, made once before anything opens a
// database: a client hanging up mid-reply must not end the service, and
// SQLite keeps no global allocation statistics, whose one lock every
// allocation of every connection would otherwise take in turn.
void prepare_process();

class Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool bind(const std::string& host, int port);   // false with errno set
    int bind_to_any_port(const std::string& host);  // the port, or -1
    bool listen();                                  // serves until stop()
    void stop();
    bool is_running() const;

private:
    std::unique_ptr<httplib::Server> http_;
};

}  // namespace meshval
