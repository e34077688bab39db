// The service as a child process (the test_server binary on a free port), for
// tests and benchmarks that kill it, measure it or fill its disk.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace meshval::testing {

class ServerProcess {
public:
    // A file_limit other than 0 becomes the child's open-file limit, soft and hard.
    ServerProcess(const std::string& binary, const std::string& tmpdir, rlim_t file_limit = 0) {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            dup2(to_child[0], STDIN_FILENO);
            dup2(from_child[1], STDOUT_FILENO);
            close(to_child[1]);
            close(from_child[0]);
            setenv("TMPDIR", tmpdir.c_str(), 1);
            if (file_limit != 0) {
                rlimit files{file_limit, file_limit};
                if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(126);
            }
            execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        stdin_ = to_child[1];
        FILE* out = fdopen(from_child[0], "r");
        if (!out || std::fscanf(out, "PORT %d", &port_) != 1) {
            if (out) std::fclose(out);
            stop();
            throw std::runtime_error("test server did not start: " + binary);
        }
        std::fclose(out);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() { stop(); }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }

    void kill_hard() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        close_stdin();
    }

    // Closing its standard input asks the server to stop; it is killed if it lingers.
    void stop() {
        close_stdin();
        if (pid_ <= 0) return;
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) { pid_ = -1; return; }
            usleep(10000);
        }
        kill_hard();
    }

private:
    void close_stdin() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

}  // namespace meshval::testing
