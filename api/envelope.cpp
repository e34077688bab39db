/*
 * Words refusals and exceptions as the JSON failure reply, and turns a request's db_path into a
 * session path. On the way out, failure_of picks the message by the exception's dynamic type,
 * error_text builds the wording, and failure wraps it beside success false. On the way in,
 * existing_session rests on named_session and that on client_path, each adding one condition, so a
 * miss at any step reaches the handler as the same nullopt. No state is kept between calls.
 */
#include "api/envelope.h"

#include "api/wire.h"
#include "files/path_rule.h"
#include "store/store.h"

namespace meshval {

std::string error_text::refusal(SessionRefusal kind) {
    switch (kind) {
    case SessionRefusal::invalid_path: return invalid_path;
    case SessionRefusal::invalid_format: return invalid_format;
    // Leaves the switch because this text is built at run time from work_budget; a value outside
    // the enum would get the same text.
    case SessionRefusal::too_much_work: break;
    }
    return "The session file asked for too much work: a request may use at most " +
           std::to_string(work_budget.count()) + " s of database work";
}

std::string error_text::junit_refusal(const JunitRefused& refused) {
    const std::string at = refused.line == 0 ? std::string()
                                             : " (line " + std::to_string(refused.line) + ", column " +
                                                   std::to_string(refused.column) + ")";
    switch (refused.kind) {
    case JunitProblem::empty: return "The JUnit file is empty";
    case JunitProblem::too_large:
        // Shifting by 20 divides by 1048576 and rounds down, so a limit that is not a whole number
        // of MiB would be shown too low.
        return "The JUnit file is larger than " + std::to_string(junit_limits::file_bytes >> 20) + " MiB";
    case JunitProblem::not_xml: return "The JUnit file is not well-formed XML: " + refused.detail + at;
    case JunitProblem::doctype:
        return "The JUnit file has a document type declaration, which is refused: no DTD or entity "
               "declaration is read" + at;
    case JunitProblem::too_deep:
        return "The JUnit file nests elements more than " + std::to_string(junit_limits::depth) + " deep" + at;
    case JunitProblem::too_many_cases:
        return "The JUnit file has more than " + std::to_string(junit_limits::cases) + " testcases" + at;
    case JunitProblem::not_junit:
        return "The file is XML but no JUnit file: its root element is " + refused.detail +
               ", not testsuites or testsuite";
    }
    return "The JUnit file is refused";
}

std::string error_text::unknown_host(std::string_view host, std::string_view setting) {
    return "This server does not answer to the name \"" + std::string(host) +
           "\": open it by its address or one of its names, or add the name to " + std::string(setting) +
           " where it runs";
}

std::string error_text::no_free_name(const NameTaken& taken) {
    return "No free file name for " + taken.prefix + " files";
}

nlohmann::json failure(const std::string& message) {
    return {{field::success, false}, {field::error, message}};
}

nlohmann::json failure_of(const std::exception& e) {
    // The specific types go first: their text is rebuilt from the kind and its data, while any
    // other exception shows its own what() to the client.
    if (const auto* refused = dynamic_cast<const Refused*>(&e)) return failure(error_text::refusal(refused->kind));
    if (const auto* junit = dynamic_cast<const JunitRefused*>(&e)) return failure(error_text::junit_refusal(*junit));
    return failure(e.what());
}

nlohmann::json failure_of(const NameTaken& taken) { return failure(error_text::no_free_name(taken)); }

std::string file_named(const nlohmann::json& object) {
    if (!object.is_object()) return {};
    // The order decides when several keys are present: the first one holding a string wins, and a
    // key with another type is passed over. A db_path of "/data/a.db" gives "a.db".
    for (const char* key : {field::db_path, field::report_path, field::download_path}) {
        auto value = object.find(key);
        if (value != object.end() && value->is_string())
            return fs::path(value->get<std::string>()).filename().string();
    }
    return {};
}

std::optional<fs::path> client_path(const Workspace& workspace, const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    // get_ref throws for a value that is not a string, so the type test above must stay first.
    return accept_client_path(workspace, value.get_ref<const std::string&>());
}

std::optional<fs::path> named_session(const Workspace& workspace, const nlohmann::json& body) {
    auto db_path = body.find(field::db_path);
    if (db_path == body.end()) return std::nullopt;
    return client_path(workspace, *db_path);
}

std::optional<fs::path> existing_session(const Workspace& workspace, const nlohmann::json& body) {
    auto path = named_session(workspace, body);
    if (!path || !path_exists(*path)) return std::nullopt;
    return path;
}

}  // namespace meshval
