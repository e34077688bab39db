#include "handler_pool.h"

#include <algorithm>
#include <chrono>

namespace meshval {

namespace {

// Long enough for a client's next request in a burst to come round (35-90 us
// on loopback), short enough to cost nothing noticeable when none comes.
constexpr auto stay_awake_time = std::chrono::microseconds(200);

// The step of the loop this thread is running, and the job it leaves behind.
struct Step {
    const HandlerPool* pool;
    HandlerPool::Job job;
};
thread_local Step* current_step = nullptr;

void run(HandlerPool::Job& job) {
    try {
        job();
    } catch (...) {
        // A job answers its own failures; one that escapes ends the job, not the thread.
    }
    job = HandlerPool::Job();   // what it held goes before the thread waits again
}

}  // namespace

HandlerPool::HandlerPool(std::size_t threads) : workers_(threads + 1) {
    workers_.back().serves = true;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this, i] { work(workers_[i]); });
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

void HandlerPool::serve(std::function<bool()> step) {
    Worker& self = workers_.back();
    {
        std::lock_guard lock(mutex_);
        step_ = std::move(step);
        stopped_ = false;
        self.leads = true;
    }
    work(self);
}

void HandlerPool::run_after_step(Job job) {
    if (!current_step || current_step->pool != this) return post(std::move(job));
    if (current_step->job) post(std::move(current_step->job));   // one job a step runs here
    current_step->job = std::move(job);
}

void HandlerPool::post(Job job) {
    std::unique_lock lock(mutex_);
    hand(std::move(job), lock);
}

void HandlerPool::hand(Job job, std::unique_lock<std::mutex>& lock) {
    if (idle_.empty()) {
        queue_.push_back(std::move(job));
        return;
    }
    Worker* worker = take_idle();
    worker->job = std::move(job);
    worker->has_job = true;
    lock.unlock();
    worker->wake.notify_one();
}

HandlerPool::Worker* HandlerPool::take_idle() {
    Worker* worker = awake_ ? awake_ : idle_.back();
    if (worker == awake_) awake_ = nullptr;
    idle_.erase(std::find(idle_.begin(), idle_.end(), worker));
    return worker;
}

// Listed as idle, so post() or the loop's thread may hand it a job meanwhile
// (never the loop: a job goes to an awake thread instead); the wake-up
// signalled then finds no one asleep and costs no system call.
void HandlerPool::stay_awake(Worker& self, std::unique_lock<std::mutex>& lock) {
    awake_ = &self;
    lock.unlock();
    auto until = std::chrono::steady_clock::now() + stay_awake_time;
    while (!self.has_job.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();   // whatever else this processor has to run goes first
    lock.lock();
    if (awake_ == &self) awake_ = nullptr;
}

// Runs steps of the loop. A job a step leaves goes to a thread that is awake
// or busy, as post() hands it, while the loop stays here. But when every
// other thread sleeps, waking one for the job would delay it by the wake-up;
// the job runs here instead, and the woken thread takes the loop.
void HandlerPool::lead() {
    for (;;) {
        Step step{this, {}};
        current_step = &step;
        bool more = true;
        try {
            more = step_();
        } catch (...) {
            // A failure escaping a step ends that step's connection, whose
            // last owner was the step; the loop goes on with every other one.
        }
        current_step = nullptr;
        if (more && !step.job) continue;   // most steps: nothing to share, so no lock
        std::unique_lock lock(mutex_);
        if (!more) {
            stopped_ = true;
            workers_.back().wake.notify_one();
            return;
        }
        if (awake_ || idle_.size() + 1 != workers_.size()) {
            hand(std::move(step.job), lock);
            continue;
        }
        Worker* next = take_idle();
        next->leads = true;
        lock.unlock();
        next->wake.notify_one();
        run(step.job);
        return;
    }
}

void HandlerPool::work(Worker& self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        Job job;
        if (self.leads) {
            self.leads = false;
            lock.unlock();
            lead();
            lock.lock();
            continue;
        }
        if (self.has_job) {
            job = std::move(self.job);
            self.has_job = false;
        } else if (!queue_.empty()) {
            job = std::move(queue_.front());
            queue_.pop_front();
        } else if (stopping_ || (self.serves && stopped_)) {
            return;
        } else {
            idle_.push_back(&self);
            if (!awake_ && idle_.size() + 1 == workers_.size()) stay_awake(self, lock);
            self.wake.wait(lock, [&] { return woken(self); });
            if (!self.has_job && !self.leads) {
                // Going: no one may hand this thread anything more.
                idle_.erase(std::remove(idle_.begin(), idle_.end(), &self), idle_.end());
                return;
            }
            continue;
        }
        lock.unlock();
        run(job);
        lock.lock();
    }
}

}  // namespace meshval
