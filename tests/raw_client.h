// A client speaking raw HTTP over one TCP connection, for requests no HTTP
// client library would send: malformed, hostile, pipelined or slow ones.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "files/handles.h"

namespace meshval::testing {

// One reply as it came: status 0 when the connection ended before a whole one.
struct RawReply {
    int status = 0;
    std::string head;   // status line and fields
    std::string body;

    // The value of a header field (name without case), empty when absent.
    std::string field(std::string_view name) const {
        for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
            std::size_t end = std::min(head.find("\r\n", at + 2), head.size());
            std::string_view line(head.data() + at + 2, end - at - 2);
            if (line.size() > name.size() && line[name.size()] == ':' &&
                strncasecmp(line.data(), name.data(), name.size()) == 0) {
                std::string_view value = line.substr(name.size() + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                return std::string(value);
            }
        }
        return {};
    }
};

class RawConnection {
public:
    // A receive_buffer other than 0 makes the client's receive buffer that
    // small, so that a large reply cannot be taken in at once.
    explicit RawConnection(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30), int receive_buffer = 0)
        : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), timeout_(timeout) {
        if (!socket_) throw std::runtime_error("socket");
        int on = 1;
        ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (receive_buffer > 0) ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(std::uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect");
    }

    // False once the server no longer takes bytes.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(std::size_t(n));
        }
        return true;
    }

    // The next reply, read to its Content-Length; what follows it is kept for the next call.
    RawReply read_reply() {
        RawReply reply;
        std::size_t end;
        while ((end = input_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return reply;
        RawReply whole{0, input_.substr(0, end), {}};
        std::string length = whole.field("Content-Length");
        std::size_t total = end + 4 + (length.empty() ? 0 : std::stoull(length));
        while (input_.size() < total)
            if (!fill()) return reply;
        whole.body = input_.substr(end + 4, total - end - 4);
        whole.status = whole.head.size() > 12 ? std::atoi(whole.head.c_str() + 9) : 0;
        input_.erase(0, total);
        return whole;
    }

    // Everything the server sends until it closes the connection (or the timeout).
    std::string reply() {
        while (fill()) {}
        return std::exchange(input_, {});
    }

    // True when the server closes the connection within the timeout, whatever it sends first.
    bool closed_by_server() {
        while (fill()) {}
        return closed_;
    }

    void hang_up() { socket_ = FileHandle(); }

private:
    bool fill() {
        pollfd ready{socket_.get(), POLLIN, 0};
        if (::poll(&ready, 1, int(timeout_.count())) <= 0) return false;
        char chunk[1 << 16];
        ssize_t n = ::recv(socket_.get(), chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        input_.append(chunk, std::size_t(n));
        return true;
    }

    FileHandle socket_;
    std::chrono::milliseconds timeout_;
    std::string input_;
    bool closed_ = false;
};

}  // namespace meshval::testing
