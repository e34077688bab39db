#include "handoff.h"

#include "api/envelope.h"
#include "files/handles.h"

namespace meshval {

namespace {

// A failure no handler answered ends its request with the plain 500, and the
// connection with it; the next request is served as usual.
template <typename Work>
Reply guarded(const Exchange& exchange, Work work) {
    try {
        return work();
    } catch (...) {
        return internal_error(closing(exchange));
    }
}

// As guarded, for work that may have to run again: where its file's name is
// taken this second (until its last try, which is refused with the reason),
// or where it found its session locked and may not wait outside its queue.
template <typename Work>
std::optional<Reply> attempted(const Exchange& exchange, Attempt& attempt, Work work) {
    try {
        return work();
    } catch (const NameTaken& taken) {
        if (attempt.name_try < name_tries) {
            attempt.later = Attempt::Later::next_second;
            return std::nullopt;
        }
        return envelope_reply(exchange, {failure_of(taken), {}});
    } catch (const SessionLocked&) {
        attempt.later = Attempt::Later::in_queue;
        return std::nullopt;
    } catch (...) {
        return internal_error(closing(exchange));
    }
}

// The session a body names, as its queue is keyed: its canonical path, or
// empty when the path rule refuses it (the handler then answers at once).
std::string session_of(const Workspace& workspace, const nlohmann::json& body) {
    auto path = named_session(workspace, body);
    return path ? path->string() : std::string();
}

std::optional<JobResult> run(DownloadJob& job, Attempt&) {
    return guarded(job.exchange, [&] {
        auto file = job.handler(*job.workspace, job.name);
        if (!file) return plain_reply(job.exchange, http::status::not_found, not_found_text);
        return attachment_reply(job.exchange, std::move(*file));
    });
}

std::optional<JobResult> run(JsonJob& job, Attempt& attempt) {
    if (!job.parsed) {
        try {
            job.parsed = job.bodiless ? nlohmann::json::object() : parse_json_object(job.body);
        } catch (const BadBody& e) {
            return plain_reply(job.exchange, http::status::bad_request, e.what());
        }
        std::string().swap(job.body);
        if (job.session != SessionWork::none) attempt.session = session_of(*job.workspace, *job.parsed);
        if (job.session == SessionWork::writes && !attempt.session.empty()) {
            attempt.later = Attempt::Later::in_queue;
            return std::nullopt;
        }
    }
    job.wait.queued = job.session != SessionWork::reads || attempt.queued || attempt.session.empty();
    auto reply = attempted(job.exchange, attempt, [&] {
        const Call call{*job.workspace, *job.history, job.client, job.wait};
        return envelope_reply(job.exchange, job.handler(call, *job.parsed));
    });
    if (!reply) return std::nullopt;
    if (reply->outcome.file.empty()) reply->outcome.file = file_named(*job.parsed);
    return std::move(*reply);
}

std::optional<JobResult> run(DrainJob& job, Attempt&) {
    return guarded(job.exchange, [&] {
        UploadedPart none;
        return envelope_reply(job.exchange, {job.handler({*job.workspace, *job.history, job.client}, none), {}});
    });
}

std::optional<JobResult> run(UploadJob& job, Attempt& attempt) {
    if (!job.whole) {
        const Exchange unread = job.last ? job.exchange : closing(job.exchange);
        try {
            job.form->feed(job.bytes);
            std::string().swap(job.bytes);
            if (!job.last) return FormFed{std::move(job.form)};
            job.form->finish();
        } catch (const BadForm&) {
            return plain_reply(unread, http::status::bad_request, bad_form_text);
        } catch (...) {
            return internal_error(closing(job.exchange));
        }
        job.whole = true;
        job.wait = LockWait{};
        if (job.session == SessionWork::writes) {
            auto session = form_session(*job.workspace, job.form->part());
            if (session) {
                attempt.session = session->string();
                attempt.later = Attempt::Later::in_queue;
                return std::nullopt;
            }
        }
    }
    auto reply = attempted(job.exchange, attempt, [&] {
        const Call call{*job.workspace, *job.history, job.client, job.wait};
        return envelope_reply(job.exchange, {job.handler(call, job.form->part()), {}});
    });
    if (!reply) return std::nullopt;
    return std::move(*reply);
}

}  // namespace

std::optional<JobResult> run_job(Job& job, Attempt& attempt) {
    return std::visit([&](auto& kind) { return run(kind, attempt); }, job);
}

}  // namespace meshval
