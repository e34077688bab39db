// Any bytes as the body of an upload form (boundary XyZ), fed in pieces whose
// length the first byte sets: the form reads the same however the body is
// cut, keeps no more text fields than its bounds, the import's reply is an
// envelope that leaves no file behind, and the upload's one that leaves a
// file behind only when it accepts one.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "form.h"
#include "scratch_dir.h"
#include "api/handlers.h"
#include "api/wire.h"

namespace {

struct Reading {
    bool valid = false;
    bool found = false;
    std::string filename;
    std::optional<std::string> content;
    std::vector<std::pair<std::string, std::string>> fields;
    bool fields_cut = false;

    bool operator==(const Reading&) const = default;
};

std::string stored_bytes(meshval::PendingFile& file) {
    struct stat status;
    if (::fstat(file.file().get(), &status) != 0) abort();
    std::string bytes(std::size_t(status.st_size), '\0');
    if (::pread(file.file().get(), bytes.data(), bytes.size(), 0) != ssize_t(bytes.size())) abort();
    return bytes;
}

Reading read_form(meshval::UploadForm& form, std::string_view body, std::size_t piece) {
    Reading reading;
    try {
        for (std::size_t at = 0; at < body.size(); at += piece) form.feed(body.substr(at, piece));
        form.finish();
    } catch (const meshval::BadForm&) {
        return reading;
    }
    auto& part = form.part();
    reading = {true, part.found, part.filename, std::nullopt, part.fields, part.fields_cut};
    if (part.content) reading.content = stored_bytes(*part.content);
    return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const meshval::fuzzing::ScratchDir* scratch = new meshval::fuzzing::ScratchDir();   // as long as the fuzzer
    struct Emptied {
        ~Emptied() { scratch->clear(); }
    } emptied;
    const std::size_t piece = data[0] % 17 + 1;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    meshval::UploadForm whole(scratch->workspace(), "XyZ"), cut(scratch->workspace(), "XyZ");
    const Reading at_once = read_form(whole, body, body.size() + 1);
    if (read_form(cut, body, piece) != at_once) abort();
    if (!at_once.valid) return 0;
    if (at_once.content.has_value() != (at_once.found && !at_once.filename.empty())) abort();

    if (at_once.fields.size() > meshval::limit::form_fields) abort();
    for (const auto& [name, value] : at_once.fields)
        if (value.size() > meshval::limit::form_field_bytes) abort();

    // The history lies apart: the upload's folder holds its file or nothing.
    static const meshval::fuzzing::ScratchDir* history_dir = new meshval::fuzzing::ScratchDir();
    static meshval::History* history = new meshval::History(history_dir->workspace());
    auto imported = meshval::import_results({scratch->workspace(), *history, "fuzz"}, cut.part());
    if (!imported["success"].is_boolean() || cut.part().content) abort();
    auto reply = meshval::upload_db({scratch->workspace(), *history, "fuzz"}, whole.part());
    if (!reply["success"].is_boolean()) abort();
    std::size_t files = std::distance(std::filesystem::directory_iterator(scratch->path()),
                                      std::filesystem::directory_iterator());
    if (files != (reply["success"].get<bool>() ? 1u : 0u)) abort();
    return 0;
}
