#include "server/worker_pool.h"

#include <malloc.h>

#include <system_error>
#include <thread>

namespace meshval {

void WorkerPool::enqueue(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && workers_ < max_workers_) {
        try {
            std::thread([this] { work(); }).detach();
            ++workers_;
            return;
        } catch (const std::system_error&) {
            // Out of threads: the job waits for a worker that is already there.
        }
    }
    wake_.notify_one();
}

void WorkerPool::shutdown() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    finished_.wait(lock, [this] { return workers_ == 0; });
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        bool woken = wake_.wait_for(lock, idle_exit_, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) {
            if (stopping_ || !woken) break;
            continue;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A connection that fails past the request handlers ends alone.
        }
        lock.lock();
    }
    if (--workers_ > 0) return;
    finished_.notify_all();
    bool idle_service = !stopping_;
    lock.unlock();
    // Nothing is running: hand what the busy spell allocated back to the OS.
    if (idle_service) malloc_trim(0);
}

}  // namespace meshval
