// Any body sent to the upload route as a multipart form: the reply is an
// envelope or a 4xx, and a rejected upload leaves no file behind.
#include <cstdlib>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "scratch_dir.h"
#include "server/server.h"

namespace {

struct InProcessServer {
    meshval::fuzzing::ScratchDir scratch;
    meshval::Server server{scratch.workspace()};
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread{[this] { server.listen(); }};
    InProcessServer() {
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static InProcessServer* running = new InProcessServer();   // lives as long as the fuzzer
    const auto& scratch = running->scratch;
    struct Emptied {
        const meshval::fuzzing::ScratchDir& dir;
        ~Emptied() { dir.clear(); }
    } emptied{scratch};
    httplib::Client client("127.0.0.1", running->port);
    auto res = client.Post("/api/upload-db", std::string(reinterpret_cast<const char*>(data), size),
                           "multipart/form-data; boundary=XyZ");
    if (!res) return 0;
    if (res->status == 500 || (res->status != 200 && (res->status < 400 || res->status > 499))) abort();
    std::size_t files = std::distance(std::filesystem::directory_iterator(scratch.path()),
                                      std::filesystem::directory_iterator());
    if (res->status != 200) {
        if (files != 0) abort();
        return 0;
    }
    auto reply = nlohmann::json::parse(res->body);
    if (files != (reply["success"].get<bool>() ? 1u : 0u)) abort();
    return 0;
}
