// Where handler work runs: a pool of threads, and a queue for each session
// in use, in which its work runs one request at a time on at most one of the
// pool's threads (an Asio strand). Whatever waits holds no thread: a request
// queued behind another is a handler in the strand, and one whose file name
// is taken this second is a timer until the next. What it runs and gives
// back are the values of handoff.h.
#pragma once

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "handoff.h"

namespace meshval {

namespace asio = boost::asio;

// The strands of the sessions that have work queued or running, each gone
// with its last request.
class SessionQueues {
    using Strand = asio::strand<asio::thread_pool::executor_type>;
    struct Line {
        Strand strand;
        std::size_t requests = 0;
    };
    using Lines = std::map<std::string, Line, std::less<>>;

public:
    // A request's place in its session's line, held while it is queued or running.
    class Place {
    public:
        Place(SessionQueues& queues, Lines::iterator line) : queues_(&queues), line_(line) {}
        Place(Place&& other) noexcept : queues_(std::exchange(other.queues_, nullptr)), line_(other.line_) {}
        Place& operator=(Place&&) = delete;
        ~Place() {
            if (queues_) queues_->leave(line_);
        }
        const Strand& strand() const { return line_->second.strand; }

    private:
        SessionQueues* queues_;
        Lines::iterator line_;
    };

    explicit SessionQueues(asio::thread_pool& pool) : pool_(pool) {}

    Place join(const std::string& session) {
        std::lock_guard lock(mutex_);
        auto line = lines_.find(session);
        if (line == lines_.end()) line = lines_.emplace(session, Line{asio::make_strand(pool_.get_executor())}).first;
        ++line->second.requests;
        return Place(*this, line);
    }

private:
    void leave(Lines::iterator line) {
        std::lock_guard lock(mutex_);
        if (--line->second.requests == 0) lines_.erase(line);
    }

    asio::thread_pool& pool_;
    std::mutex mutex_;   // lines are joined from every loop and left on the pool
    Lines lines_;
};

class HandlerPool {
public:
    explicit HandlerPool(std::size_t threads) : pool_(threads) {}
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    // Runs `job` (run_job) until it gives a result, then `back(result)` on
    // `loop`, never on the pool. A job gives none to run again: in the queue
    // of `attempt.session`, or once the next second begins.
    template <typename Back>
    void run(Job job, asio::io_context::executor_type loop, Back back) {
        start(std::make_shared<Task<Back>>(Task<Back>{std::move(job), {}, loop, std::move(back)}));
    }

    template <typename Function>
    void post(Function function) {
        asio::post(pool_, std::move(function));
    }

private:
    template <typename Back>
    struct Task {
        Job job;
        Attempt attempt;
        asio::io_context::executor_type loop;
        Back back;
    };

    template <typename J>
    void start(std::shared_ptr<J> job) {
        if (!job->attempt.queued) return asio::post(pool_, [this, job] { step(job); });
        auto place = queues_.join(job->attempt.session);
        auto strand = place.strand();
        asio::dispatch(strand, [this, job, place = std::move(place)] { step(job); });
    }

    template <typename J>
    void step(const std::shared_ptr<J>& job) {
        Attempt& attempt = job->attempt;
        if (auto result = run_job(job->job, attempt))
            return asio::post(job->loop, [back = std::move(job->back), result = std::move(*result)]() mutable {
                back(std::move(result));
            });
        if (attempt.later == Attempt::Later::in_queue) {
            attempt.queued = !attempt.session.empty();
            return start(job);
        }
        ++attempt.name_try;
        // Names carry one-second stamps: the next second's name is free soonest.
        using namespace std::chrono;
        auto now = system_clock::now();
        auto timer = std::make_shared<asio::steady_timer>(pool_, ceil<seconds>(now + milliseconds(1)) + milliseconds(2) - now);
        timer->async_wait([this, job, timer](boost::system::error_code) { start(job); });
    }

    // The pool goes first: work not yet begun is dropped while the queues it
    // holds places in are still there.
    SessionQueues queues_{pool_};
    asio::thread_pool pool_;
};

}  // namespace meshval
