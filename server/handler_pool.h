// The threads that run handler work (SQLite, files), a fixed number of them.
// The thread that finished last takes the next job: a lone tester's requests
// keep landing on one warm thread, with its caches and its heap, instead of
// going round every thread in turn as a shared wait would send them. When
// the pool falls idle, that thread stays awake for a moment before it sleeps:
// the next request of a burst (the page's start-up reads, the saves it
// replays after being offline) then finds it running, where waking a
// sleeping thread costs tens of microseconds on a virtual machine. Under
// load the pool never falls idle, so no thread spins beside busy ones.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace meshval {

class HandlerPool {
public:
    // A piece of handler work, move-only as the work is. (std::function needs
    // copyable work; std::packaged_task ends every job with a wake-up call to
    // waiters that no one here ever is.)
    class Job {
    public:
        Job() = default;
        template <typename Work>
        explicit Job(Work work)
            : work_(new Work(std::move(work)), [](void* w) { delete static_cast<Work*>(w); }),
              run_([](void* w) { (*static_cast<Work*>(w))(); }) {}

        void operator()() { run_(work_.get()); }

    private:
        std::unique_ptr<void, void (*)(void*)> work_{nullptr, [](void*) {}};
        void (*run_)(void*) = nullptr;
    };

    explicit HandlerPool(std::size_t threads);
    // Jobs not yet started are dropped; those running are waited for.
    ~HandlerPool();
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    void post(Job job);

private:
    struct Worker {
        std::condition_variable wake;
        Job job;
        std::atomic<bool> has_job = false;   // written under the mutex; read without it while spinning
    };
    void work(Worker& self);
    void stay_awake(Worker& self, std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::deque<Job> queue_;         // jobs waiting for a thread
    std::vector<Worker*> idle_;     // the most recently idle last
    bool stopping_ = false;
    bool staying_awake_ = false;   // one thread at a time
    std::vector<Worker> workers_;
    std::vector<std::thread> threads_;
};

}  // namespace meshval
