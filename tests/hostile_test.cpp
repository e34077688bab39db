// Clients that hold connections open, trickle their headers or send garbage
// must neither block other testers nor reach files outside the service's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support.h"

namespace meshval::testing {
namespace {

// A raw TCP connection to the server, for requests no HTTP client would send.
class RawConnection {
public:
    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval timeout{10, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
    }
    void send(std::string_view bytes) { (void)!::write(fd_.get(), bytes.data(), bytes.size()); }
    // The status code of the reply, or 0 when the connection closed without one.
    int status() {
        std::string head;
        char c;
        while (head.find("\r\n") == std::string::npos && ::read(fd_.get(), &c, 1) == 1) head += c;
        return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
    }
    // Reads a whole reply of a known small kind and leaves the connection open.
    void drain_reply() {
        std::string data;
        char buf[4096];
        while (data.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            if (n <= 0) return;
            data.append(buf, std::size_t(n));
        }
        auto length_at = data.find("Content-Length: ");
        std::size_t length = length_at == std::string::npos ? 0 : std::stoul(data.substr(length_at + 16));
        std::size_t have = data.size() - (data.find("\r\n\r\n") + 4);
        while (have < length) {
            ssize_t n = ::read(fd_.get(), buf, std::min(sizeof buf, length - have));
            if (n <= 0) return;
            have += std::size_t(n);
        }
    }

private:
    FileHandle fd_;
};

class Hostile : public HttpTest {
protected:
    int port() const { return server_->port(); }
};

TEST_F(Hostile, IdleAndTricklingConnectionsDoNotBlockAFreshRequest) {
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 200; ++i) {
        auto idle = std::make_unique<RawConnection>(port());
        idle->send("GET /api/test-structure HTTP/1.1\r\nHost: x\r\n\r\n");
        idle->drain_reply();
        held.push_back(std::move(idle));
    }
    for (int i = 0; i < 20; ++i) {
        auto slow = std::make_unique<RawConnection>(port());
        slow->send("GET / HTTP/1.1\r\nHo");
        held.push_back(std::move(slow));
    }
    httplib::Client fresh("127.0.0.1", port());
    fresh.set_connection_timeout(3, 0);
    fresh.set_read_timeout(3, 0);
    auto res = fresh.Get("/api/test-structure");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
}

TEST_F(Hostile, MalformedAndOversizedRequestsGet4xx) {
    struct Case { std::string name, request; };
    const std::vector<Case> cases = {
        {"garbage request line", "HELLO\r\n\r\n"},
        {"no version", "GET /\r\n\r\n"},
        {"oversized header", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n"},
        {"oversized uri", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n"},
        {"bad content length", "POST /api/save-test HTTP/1.1\r\nContent-Type: application/json\r\n"
                               "Content-Length: abc\r\n\r\n{}"},
        {"truncated chunks", "POST /api/save-test HTTP/1.1\r\nContent-Type: application/json\r\n"
                             "Transfer-Encoding: chunked\r\n\r\nzz\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(port());
        connection.send(c.request);
        int status = connection.status();
        if (status != 0) {
            EXPECT_GE(status, 400);
            EXPECT_LT(status, 500);
        }
    }
    EXPECT_EQ(client().Get("/api/test-structure")->status, 200);
}

TEST_F(Hostile, DownloadNamesNeverLeaveTheTemporaryDirectory) {
    // A file of the service's own kind just outside the temporary directory.
    fs::path outside = fs::canonical(temp_dir()).parent_path() / "mesh_report_outside.txt";
    write_file(outside, "outside");
    const std::vector<std::string> paths = {
        "..%2Fmesh_report_outside.txt",
        "%2E%2E/mesh_report_outside.txt",
        "..//..//mesh_report_outside.txt",
        "%2F..%2F..%2Fetc%2Fpasswd",
        "mesh_report_x%00.txt",
        "mesh_report_" + std::string(5000, 'a') + ".txt",
        "passwd",
        "..",
        ".",
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path.substr(0, 60));
        auto res = client().Get(("/api/download-report/" + path).c_str());
        ASSERT_TRUE(res);
        EXPECT_GE(res->status, 400);
        EXPECT_EQ(res->body.find("outside"), std::string::npos);
        EXPECT_EQ(res->body.find("root:"), std::string::npos);
    }
    fs::remove(outside);
}

}  // namespace
}  // namespace meshval::testing
