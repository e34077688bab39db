// Any request body: read as save-test reads it and stored into a real session,
// with its entry in the history. A reply is always an envelope; the session
// stays intact.
#include <cstdlib>

#include "body.h"
#include "scratch_dir.h"
#include "api/handlers.h"
#include "store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const meshval::fuzzing::ScratchDir* scratch = new meshval::fuzzing::ScratchDir();   // as long as the fuzzer
    static meshval::History* history = new meshval::History(scratch->workspace());
    static const std::string session = [] {
        auto path = scratch->path() / "mesh_test_fuzz.db";
        meshval::init_db(path);
        return path.string();
    }();
    nlohmann::json body;
    try {
        body = meshval::parse_json_object({reinterpret_cast<const char*>(data), size});
    } catch (const meshval::BadBody&) {
        return 0;
    }
    if (!body.contains("db_path")) body["db_path"] = session;
    auto reply = meshval::save_test({scratch->workspace(), *history, "fuzz"}, body);
    if (!reply.contains("success") || !reply["success"].is_boolean()) abort();
    if (!reply["success"].get<bool>() && !reply["error"].is_string()) abort();
    return 0;
}
