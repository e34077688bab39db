#include "handler_pool.h"

namespace meshval {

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
