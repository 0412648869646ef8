// A plain C++ worker thread with a task queue: the peer of the stream benchmarks. It waits the way
// the emulated streams do (polls about 50 microseconds, then sleeps), so the two compare like with like.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace VexaBench {

class PlainWorker {
public:
    PlainWorker() : thread_([this] { run(); }) {}
    ~PlainWorker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    PlainWorker(const PlainWorker &) = delete;
    PlainWorker &operator=(const PlainWorker &) = delete;

    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
            posted_.fetch_add(1, std::memory_order_release);
        }
        wake_.notify_one();
    }

    /// Returns once every task posted so far has run.
    void drain() {
        const uint64_t target = posted_.load(std::memory_order_acquire);
        const auto spinEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (done_.load(std::memory_order_acquire) < target && std::chrono::steady_clock::now() < spinEnd) {
        }
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return done_.load(std::memory_order_acquire) >= target; });
    }

private:
    void run() {
        uint64_t taken = 0;
        for (;;) {
            const auto spinEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
            while (posted_.load(std::memory_order_acquire) == taken && std::chrono::steady_clock::now() < spinEnd) {
            }
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
                ++taken;
            }
            task();
            done_.fetch_add(1, std::memory_order_release);
            std::lock_guard lock(mutex_);
            finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::deque<std::function<void()>> tasks_;
    std::atomic<uint64_t> posted_{0}, done_{0};
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace VexaBench
