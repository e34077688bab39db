// What a connection hands to the handler pool and what comes back: plain
// values (the request's bytes, its route's handler, what the reply must
// match), never the connection. The pool runs a Job, one of the kinds below;
// anything else, a lambda that might capture a connection among them, does
// not compile, so no handler thread can reach a stream its loop owns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "body.h"
#include "form.h"
#include "replies.h"
#include "routes.h"

namespace meshval {

// One run of a request's work, and what it asks for when it cannot finish:
// to run again in its session's queue, or at the next second.
struct Attempt {
    enum class Later { in_queue, next_second };
    int name_try = 1;      // of name_tries
    std::string session;   // the canonical path of its session, once known; empty for none
    bool queued = false;   // running in that session's queue
    Later later = Later::in_queue;
};

// A file to send, by its name after the route's path.
struct DownloadJob {
    DownloadHandler handler;
    const Workspace* workspace;
    std::string name;
    Exchange exchange;
};

// A JSON body, parsed on the pool once; its handler then runs there, or in
// its session's queue: a write always, a read once it found the session
// locked. Its wait for the lock ends busy_timeout after the head arrived.
struct JsonJob {
    JsonHandler handler;
    SessionWork session;
    const Workspace* workspace;
    History* history;
    std::string client;        // the client's address
    std::string body;
    BodyBudget::Share share;   // given back with the job
    Exchange exchange;
    bool bodiless;             // a GET: its handler is given {}
    LockWait wait;
    std::optional<nlohmann::json> parsed = {};
};

// An upload that is no form: its handler answers that there is no file part.
struct DrainJob {
    UploadHandler handler;
    const Workspace* workspace;
    History* history;
    std::string client;
    Exchange exchange;
};

// The next piece of an upload fed to its form, whose file is written on the
// pool; once the form is whole, only the handler runs again if its name has
// to wait for the next second. A form that writes to the session its
// `db_path` names runs its handler in that session's queue, and waits for
// the session's lock at most busy_timeout from when the form was whole.
struct UploadJob {
    UploadHandler handler;
    SessionWork session;
    const Workspace* workspace;
    History* history;
    std::string client;
    std::unique_ptr<UploadForm> form;
    std::string bytes;
    bool last;
    Exchange exchange;
    bool whole = false;
    LockWait wait = {};
};

using Job = std::variant<DownloadJob, JsonJob, DrainJob, UploadJob>;

// What comes back: the reply, or the upload's form waiting for its next piece.
struct FormFed {
    std::unique_ptr<UploadForm> form;
};
using JobResult = std::variant<Reply, FormFed>;

// One run of `job` on a handler thread: its result, or none to run again as
// `attempt` then asks.
std::optional<JobResult> run_job(Job& job, Attempt& attempt);

}  // namespace meshval
