#include "worker_pool.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>
#include <thread>

namespace meshval {

namespace {

// glibc keeps the stacks of ended threads for reuse, with every page a busy
// request touched still resident. A leaving worker hands the unused part of
// its stack back first, so that memory returns to its idle level.
void release_unused_stack() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* low = nullptr;
    std::size_t size = 0;
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    char here;
    auto bottom = reinterpret_cast<std::uintptr_t>(low);
    auto in_use = (reinterpret_cast<std::uintptr_t>(&here) - 4 * page) & ~(page - 1);
    if (in_use > bottom) madvise(low, in_use - bottom, MADV_DONTNEED);
}

}  // namespace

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
    bool last = --workers_ == 0;
    if (last) finished_.notify_all();
    bool idle_service = last && !stopping_;
    lock.unlock();
    release_unused_stack();
    // Nothing is running: hand what the busy spell allocated back to the OS.
    if (idle_service) malloc_trim(0);
}

}  // namespace meshval
