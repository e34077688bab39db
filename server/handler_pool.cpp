#include "handler_pool.h"

#include <chrono>

namespace meshval {

namespace {
// Long enough for a client's next request in a burst to come round (35-90 us
// on loopback), short enough to cost nothing noticeable when none comes.
constexpr auto stay_awake_time = std::chrono::microseconds(200);
}  // namespace

HandlerPool::HandlerPool(std::size_t threads) : workers_(threads) {
    threads_.reserve(threads);
    for (auto& worker : workers_) threads_.emplace_back([this, &worker] { work(worker); });
}

HandlerPool::~HandlerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    for (auto& worker : workers_) worker.wake.notify_one();
    for (auto& thread : threads_) thread.join();
}

void HandlerPool::post(Job job) {
    std::unique_lock lock(mutex_);
    if (idle_.empty()) {
        queue_.push_back(std::move(job));
        return;
    }
    Worker* worker = idle_.back();
    idle_.pop_back();
    worker->job = std::move(job);
    worker->has_job = true;
    lock.unlock();
    worker->wake.notify_one();
}

// Listed as idle, so post() may hand it a job meanwhile; the wake-up it then
// signals finds no one asleep and costs no system call.
void HandlerPool::stay_awake(Worker& self, std::unique_lock<std::mutex>& lock) {
    staying_awake_ = true;
    lock.unlock();
    auto until = std::chrono::steady_clock::now() + stay_awake_time;
    while (!self.has_job.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();   // whatever else this processor has to run goes first
    lock.lock();
    staying_awake_ = false;
}

void HandlerPool::work(Worker& self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        Job job;
        if (self.has_job) {
            job = std::move(self.job);
            self.has_job = false;
        } else if (!queue_.empty()) {
            job = std::move(queue_.front());
            queue_.pop_front();
        } else if (stopping_) {
            return;
        } else {
            idle_.push_back(&self);
            if (!staying_awake_ && idle_.size() == workers_.size()) stay_awake(self, lock);
            self.wake.wait(lock, [&] { return self.has_job || stopping_; });
            if (!self.has_job) return;
            continue;
        }
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A job answers its own failures; one that escapes ends the job, not the thread.
        }
        job = Job();   // what it held goes before the thread waits again
        lock.lock();
    }
}

}  // namespace meshval
