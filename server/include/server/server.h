// The HTTP service: an event loop a core, each serving its own connections,
// a pool of threads for the handlers' work, and the route table behind them.
// main() binds it to [::]:8755 (IPv6 and IPv4) and logs to standard output;
// tests bind the same object to a free port.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "files/workspace.h"

namespace meshval {

// Settings for the whole process, made once before anything opens a
// database: a client hanging up mid-reply must not end the service, the
// open-file limit is raised as far as the system allows (every connection is
// a descriptor), and the store's engine settings (configure_engine).
void prepare_process();

// The names the service answers to besides IP addresses, lower case, each
// once: localhost, this machine's host name, its fully qualified name and
// <name>.local, and those listed in MESHVAL_ALLOWED_HOSTS. A request whose
// Host is anything else gets 421.
std::vector<std::string> host_names();

class Server {
public:
    // Every file the handlers touch lies in `workspace`; the log goes to
    // `log_fd` (log.h), or nowhere when it is -1.
    explicit Server(Workspace workspace, int log_fd = -1, std::vector<std::string> host_names = meshval::host_names());
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool bind(const std::string& host, int port);   // false with errno set
    int bind_to_any_port(const std::string& host);  // the port, or -1
    // Before listen(): SIGTERM and SIGINT stop the service gracefully. It
    // stops accepting, closes idle connections, answers every request it
    // has begun (for at most 10 s), and listen() then returns.
    void stop_on_signals();
    bool listen();                                  // serves until stopped, on this thread and a thread for each further loop
    void stop();                                    // at once, from any thread
    bool is_running() const;

private:
    struct Listener;
    std::unique_ptr<Listener> listener_;
};

}  // namespace meshval
