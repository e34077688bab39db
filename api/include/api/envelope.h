// The reply envelope with which every API handler answers a handled outcome,
// and what the server reads of a request body before its handler runs.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "files/handles.h"
#include "files/workspace.h"

namespace meshval {

// An envelope as a JSON route answers it. Handlers build its JSON value;
// load-results alone writes its reply as text, since a tree of a whole
// session costs several times the reading behind it, and keeps in `fields`
// only what the log reads (`success`).
struct Envelope {
    nlohmann::json fields;
    std::string text;   // the reply's JSON when written directly; else fields.dump()
};

// {"success": false, "error": message}
nlohmann::json failure(const std::string& message);

// The failure a handler answers for `e`: a refusal of the store in the
// API's words, any other failure by its own message.
nlohmann::json failure_of(const std::exception& e);
// The failure of a request whose file's name was taken at its last try.
nlohmann::json failure_of(const NameTaken& taken);

// The file a request body or an envelope names, for the log: the file name
// of its `db_path`, else its `report_path` or `download_path` (bare names
// already); empty when none of them is text.
std::string file_named(const nlohmann::json& object);

// The client path rule for a JSON value: text the rule of files/ accepts,
// as its canonical path; nullopt for anything else, of whatever kind.
std::optional<fs::path> client_path(const Workspace& workspace, const nlohmann::json& value);

// The canonical path of the session a body's `db_path` names, when the
// client path rule accepts it (whether anything exists there aside).
std::optional<fs::path> named_session(const Workspace& workspace, const nlohmann::json& body);

// The same, when something exists there too: the rule of every handler
// that reads a session.
std::optional<fs::path> existing_session(const Workspace& workspace, const nlohmann::json& body);

}  // namespace meshval
