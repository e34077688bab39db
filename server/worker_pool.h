// The server's workers. Each open connection holds a worker while it lasts
// (browsers keep several idle keep-alive connections per tester, slow clients
// trickle their headers), so a fixed pool would leave fresh requests queued
// behind them. This pool grows with demand up to a bound and lets workers
// that stay idle leave again.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace meshval {

class WorkerPool : public httplib::TaskQueue {
public:
    WorkerPool(std::size_t max_workers, std::chrono::milliseconds idle_exit)
        : max_workers_(max_workers), idle_exit_(idle_exit) {}
    ~WorkerPool() override { shutdown(); }

    void enqueue(std::function<void()> job) override;
    void shutdown() override;   // runs what is queued, then waits for every worker

private:
    void work();

    const std::size_t max_workers_;
    const std::chrono::milliseconds idle_exit_;
    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::deque<std::function<void()>> jobs_;
    std::size_t workers_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace meshval
