// A bounded, closable, blocking FIFO between threads.
#pragma once

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>

namespace VexaImplementation {

/// Producers push and consumers pop while the queue is open; closing it discards what it holds and
/// wakes every waiter, whose calls then return false. Set the capacity with resize() (or the
/// constructor) and open() before use; close() it and join the threads that use it before it is
/// destroyed.
template <typename T>
class AsyncQueue {
   public:
    AsyncQueue() = default;
    explicit AsyncQueue(uint32_t queueSize) : queueSize(queueSize) {}
    AsyncQueue(const AsyncQueue &) = delete;
    AsyncQueue &operator=(const AsyncQueue &) = delete;

    /// A queue still open here is a caller's fault (a thread may still be inside it): it is closed,
    /// the threads inside are let out before the storage goes, and a warning is printed.
    virtual ~AsyncQueue() {
        std::unique_lock<std::mutex> lock(mutex);
        if (!queueOpen && threadsInside == 0)
            return;
        if (queueOpen) {
            std::fprintf(stderr,
                         "Vexa warning: AsyncQueue destroyed while still open. Close queue and join worker threads "
                         "before destruction.\n");
            std::fflush(stderr);
            closeLocked();
        }
        lastThreadLeft.wait(lock, [this] { return threadsInside == 0; });
    }

    /// Sets the capacity; only while closed.
    void resize(uint32_t newQueueSize) {
        std::lock_guard<std::mutex> lock(mutex);
        VEXA_CHECK(queueOpen == false);
        queueSize = newQueueSize;
    }

    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        VEXA_CHECK(queueOpen == false);
        VEXA_CHECK(queueSize > 0);
        queueOpen = true;
    }

    /// Discards every queued item and wakes every waiter.
    void close() {
        std::lock_guard<std::mutex> lock(mutex);
        closeLocked();
    }

    /// Waits for an item; false as soon as the queue is found closed (also when items are left).
    bool pop(T &item) {
        std::unique_lock<std::mutex> lock(mutex);
        Inside inside(*this);
        while (queueOpen && items.empty())
            itemAvailable.wait_for(lock, waitSlice);
        if (!queueOpen)
            return false;
        takeFront(item);
        return true;
    }

    /// Takes an item if one is there; false when the queue is closed or empty.
    bool tryPop(T &item) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!queueOpen || items.empty())
            return false;
        takeFront(item);
        return true;
    }

    /// Waits for space and appends; false (keeping `item` with the caller) when the queue is closed.
    template <typename U>
    bool push(U &&item) {
        std::unique_lock<std::mutex> lock(mutex);
        Inside inside(*this);
        while (queueOpen && items.size() >= queueSize)
            spaceAvailable.wait_for(lock, waitSlice);
        if (!queueOpen)
            return false;
        items.emplace_back(std::forward<U>(item));
        itemAvailable.notify_one();
        return true;
    }

    /// Appends when the queue is open and not full; otherwise keeps `item` with the caller and
    /// returns false (isOpen() tells closed from full).
    template <typename U>
    bool tryPush(U &&item) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!queueOpen || items.size() >= queueSize)
            return false;
        items.emplace_back(std::forward<U>(item));
        itemAvailable.notify_one();
        return true;
    }

    /// Waits until the queue holds no item; false when it is found closed.
    bool waitForEmpty() {
        std::unique_lock<std::mutex> lock(mutex);
        Inside inside(*this);
        while (queueOpen && !items.empty())
            becameEmpty.wait_for(lock, waitSlice);
        return queueOpen;
    }

    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return items.size();
    }
    bool isOpen() {
        std::lock_guard<std::mutex> lock(mutex);
        return queueOpen;
    }
    uint32_t capacity() {
        std::lock_guard<std::mutex> lock(mutex);
        return queueSize;
    }

   private:
    // Waits re-check their condition at least this often, as a guard against a lost wake-up.
    static constexpr std::chrono::seconds waitSlice{5};

    // Counts the threads blocked inside the queue (the mutex is held whenever it changes), so that
    // destruction can wait for them to leave.
    struct Inside {
        explicit Inside(AsyncQueue &queue) : queue(queue) { ++queue.threadsInside; }
        ~Inside() {
            if (--queue.threadsInside == 0)
                queue.lastThreadLeft.notify_all();
        }
        AsyncQueue &queue;
    };

    void takeFront(T &item) {
        item = std::move(items.front());
        items.pop_front();
        spaceAvailable.notify_one();
        if (items.empty())
            becameEmpty.notify_all();
    }

    void closeLocked() {
        queueOpen = false;
        items.clear();
        itemAvailable.notify_all();
        spaceAvailable.notify_all();
        becameEmpty.notify_all();
    }

    bool queueOpen = false;
    uint32_t queueSize = 0;
    std::deque<T> items;
    std::mutex mutex;
    std::condition_variable itemAvailable;
    std::condition_variable spaceAvailable;
    std::condition_variable becameEmpty;
    std::condition_variable lastThreadLeft;
    uint32_t threadsInside = 0;
};

}  // namespace VexaImplementation
