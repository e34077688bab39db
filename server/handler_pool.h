// The threads that run handler work (SQLite, files), a fixed number of them,
// and that take turns running the event loop, one thread at a time. When a
// step of the loop leaves a job while every other thread sleeps, the step's
// thread wakes one of them to take over the loop and runs the job itself:
// the request goes straight on to its work, as with a thread per connection,
// and the wake-up happens beside it instead of before it. Otherwise the job
// goes to a thread that is awake or idle, or waits in the queue while every
// thread is busy, and the loop stays where it is: some thread always runs
// the loop, and no job ever runs while its thread holds the loop.
//
// The thread that finished last takes the next job or turn: a lone tester's
// requests keep landing on warm threads, with their caches and heaps. When
// every thread but the loop's is idle, the last one stays awake for a moment
// before it sleeps: the next request of a burst (the page's start-up reads,
// the saves it replays after being offline) then finds it running, where
// waking a sleeping thread costs tens of microseconds on a virtual machine.
// Under load the pool never falls idle, so no thread spins beside busy ones.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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
        explicit operator bool() const { return run_ != nullptr; }

    private:
        std::unique_ptr<void, void (*)(void*)> work_{nullptr, [](void*) {}};
        void (*run_)(void*) = nullptr;
    };

    // `threads` threads of its own; the thread that calls serve() joins them.
    explicit HandlerPool(std::size_t threads);
    // Jobs not yet started are dropped; those running are waited for.
    ~HandlerPool();
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    // Runs the loop, one `step` at a time on this thread or a pool thread,
    // until a step returns false; returns once the loop has stopped and this
    // thread's own job, if it has one, is done.
    void serve(std::function<bool()> step);

    // From a step of the loop: the job runs on this thread once the step
    // ends, as the loop moves on to another thread. From anywhere else it is
    // queued, as post() queues it.
    void run_after_step(Job job);
    void post(Job job);

private:
    struct Worker {
        std::condition_variable wake;
        Job job;
        std::atomic<bool> has_job = false;   // written under the mutex; read without it while staying awake
        bool leads = false;                  // its turn to run the loop
        bool serves = false;                 // the thread that called serve()
    };
    void work(Worker& self);
    void lead();
    void stay_awake(Worker& self, std::unique_lock<std::mutex>& lock);
    // Under the lock, which they release when they hand something on.
    void hand(Job job, std::unique_lock<std::mutex>& lock);
    Worker* take_idle();   // the one awake, else the most recently idle
    bool woken(const Worker& self) const { return self.has_job || self.leads || stopping_ || (self.serves && stopped_); }

    std::mutex mutex_;
    std::deque<Job> queue_;         // jobs waiting for a thread
    std::vector<Worker*> idle_;     // the most recently idle last
    bool stopping_ = false;         // the pool is going
    bool stopped_ = false;          // the loop is over
    Worker* awake_ = nullptr;       // the idle thread staying awake, one at a time
    std::function<bool()> step_;
    std::vector<Worker> workers_;   // the pool's threads', then serve()'s
    std::vector<std::thread> threads_;
};

}  // namespace meshval
