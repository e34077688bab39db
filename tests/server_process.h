// The service as a child process (the test_server binary on a free port), for
// tests and benchmarks that kill it, measure it or fill its disk.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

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
        out_ = from_child[0];
        auto announced = next_line(std::chrono::seconds(60));
        if (!announced || std::sscanf(announced->c_str(), "PORT %d", &port_) != 1) {
            stop();
            throw std::runtime_error("test server did not start: " + binary);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() {
        stop();
        if (out_ >= 0) close(out_);
    }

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

    // The next line of the server's standard output (its log), without the
    // newline; nullopt when none comes within `patience`.
    std::optional<std::string> next_line(std::chrono::milliseconds patience = std::chrono::seconds(5)) {
        for (;;) {
            if (auto end = output_.find('\n'); end != std::string::npos) {
                std::string line = output_.substr(0, end);
                output_.erase(0, end + 1);
                return line;
            }
            pollfd ready{out_, POLLIN, 0};
            if (::poll(&ready, 1, int(patience.count())) != 1) return std::nullopt;
            char chunk[4096];
            ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            output_.append(chunk, std::size_t(n));
        }
    }

    // The exit status once the process has ended by itself, waiting at most
    // `patience`; nullopt while it still runs, or when a signal ended it.
    std::optional<int> wait_for_exit(std::chrono::milliseconds patience) {
        auto until = std::chrono::steady_clock::now() + patience;
        int status = 0;
        while (pid_ > 0 && waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        if (!WIFEXITED(status)) return std::nullopt;
        return WEXITSTATUS(status);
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
    int out_ = -1;          // the child's standard output: "PORT <n>", then its log
    std::string output_;    // read from it, not yet taken as a line
    int port_ = 0;
};

}  // namespace meshval::testing
