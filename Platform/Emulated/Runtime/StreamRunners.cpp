// The pool of stream runners: idle runners wait for a stream to drain; a stream that gets work
// while no runner is idle starts a new one. See Note [Stream ownership] in Streams.h.
#include "Runtime/StreamRunners.h"

#include "Runtime/BriefPoll.h"
#include "Runtime/Streams.h"

#include <VexaEmulation/TestHooks.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace VexaEmulation {

namespace {

// Note [Worker spinning]: a runner whose stream ran dry, or an idle runner, polls this long before
// it gives the stream up or sleeps, so that work submitted right after the last operation finished
// costs no hand-off.
constexpr auto runnerPoll = std::chrono::microseconds(50);
// Runners that poll at once; the others sleep at once, so that a quiet runtime leaves the
// processors to the work. A step of a small network keeps a few streams busy at a time.
constexpr int maxPolling = 4;

struct Runner {
    std::mutex mutex;  // guards `stream` and `sleeping`
    std::condition_variable assigned;
    StreamPointer stream;
    bool sleeping = false;
    /// Whether `stream` is set, readable without the mutex by the runner's poll.
    std::atomic<bool> hasStream{false};
    /// Whether the idle runner polls (it takes a stream without a wake-up); a hint for dispatch.
    std::atomic<bool> polling{false};
};

struct RunnerPool {
    std::mutex mutex;  // guards the two lists
    /// Most recently idle last: it is handed work first, its caches are warm and it may still poll.
    std::vector<Runner *> idle;
    /// Owned streams no runner could be started for; the next runner that goes idle drains them.
    std::deque<StreamPointer> orphans;
    /// Runners polling right now, at most maxPolling.
    std::atomic<int> polling{0};
    /// Runners in `idle`, readable without the mutex.
    std::atomic<int> idleCount{0};
    std::atomic<uint64_t> dispatched{0}, inherited{0}, parked{0}, started{0}, ranBySubmitter{0};
};

// Leaked on purpose, and runners are detached (Note [Emulation lifetime]).
RunnerPool &pool() {
    static auto *instance = new RunnerPool;
    return *instance;
}

void give(Runner &runner, StreamPointer stream) {
    bool wake = false;
    {
        std::lock_guard lock(runner.mutex);
        runner.stream = std::move(stream);
        runner.hasStream.store(true, std::memory_order_release);
        wake = runner.sleeping;
    }
    if (wake) runner.assigned.notify_one();
}

// Polls `ready` for runnerPoll unless maxPolling threads poll already; whether it became true.
template <typename Ready>
bool pollUnlessCrowded(Ready ready) {
    RunnerPool &runners = pool();
    bool result = false;
    if (runners.polling.fetch_add(1, std::memory_order_relaxed) < maxPolling) result = pollBriefly(runnerPoll, ready);
    runners.polling.fetch_sub(1, std::memory_order_relaxed);
    return result;
}

StreamPointer takeStream(Runner &self) {
    self.polling.store(true, std::memory_order_relaxed);
    pollUnlessCrowded([&] { return self.hasStream.load(std::memory_order_acquire); });
    self.polling.store(false, std::memory_order_relaxed);
    std::unique_lock lock(self.mutex);
    self.sleeping = true;
    self.assigned.wait(lock, [&] { return self.stream != nullptr; });
    self.sleeping = false;
    self.hasStream.store(false, std::memory_order_relaxed);
    return std::move(self.stream);
}

// An orphan to drain, or null after the runner was listed as idle.
StreamPointer goIdle(Runner &self) {
    RunnerPool &runners = pool();
    std::lock_guard lock(runners.mutex);
    if (!runners.orphans.empty()) {
        StreamPointer orphan = std::move(runners.orphans.front());
        runners.orphans.pop_front();
        return orphan;
    }
    runners.idle.push_back(&self);
    runners.idleCount.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

void runnerMain(Runner *self) {
    for (;;) {
        StreamPointer stream = takeStream(*self);
        while (stream) {
            drainOwnedStream(std::move(stream));
            stream = goIdle(*self);
        }
    }
}

// A new runner, draining `first` or (when null) listed as idle; null when no thread could start.
Runner *startRunner(const StreamPointer &first) {
    auto *runner = new Runner;
    const bool idle = first == nullptr;
    if (!idle) {
        runner->stream = first;
        runner->hasStream.store(true);
    }
    try {
        std::thread(runnerMain, runner).detach();
    } catch (...) {
        delete runner;
        return nullptr;
    }
    pool().started.fetch_add(1, std::memory_order_relaxed);
    if (idle) {
        std::lock_guard lock(pool().mutex);
        pool().idle.push_back(runner);
        pool().idleCount.fetch_add(1, std::memory_order_relaxed);
    }
    return runner;
}

Runner *popIdle() {
    RunnerPool &runners = pool();
    std::lock_guard lock(runners.mutex);
    if (runners.idle.empty()) return nullptr;
    // A polling runner takes the stream without a wake-up; else the most recently idle one.
    auto chosen = std::prev(runners.idle.end());
    for (auto it = runners.idle.rbegin(); it != runners.idle.rend(); ++it)
        if ((*it)->polling.load(std::memory_order_relaxed)) {
            chosen = std::prev(it.base());
            break;
        }
    Runner *runner = *chosen;
    runners.idle.erase(chosen);
    runners.idleCount.fetch_sub(1, std::memory_order_relaxed);
    return runner;
}

}  // namespace

bool reserveStreamRunner() {
    // A hint only: a runner taken meanwhile is replaced by a new one at dispatch.
    if (pool().idleCount.load(std::memory_order_relaxed) > 0) return true;
    return startRunner(nullptr) != nullptr;
}

bool pollForMoreWork(const StreamState &stream, uint64_t poll) {
    return pollUnlessCrowded([&] {
        return stream.submitted.load() != stream.completed.load() || stream.ownerPoll.load(std::memory_order_relaxed) != poll;
    });
}

void dispatchStream(StreamPointer stream) {
    pool().dispatched.fetch_add(1, std::memory_order_relaxed);
    if (Runner *runner = popIdle()) return give(*runner, std::move(stream));
    if (startRunner(stream) != nullptr) return;
    std::lock_guard lock(pool().mutex);
    pool().orphans.push_back(std::move(stream));
}

void countStreamInherited() { pool().inherited.fetch_add(1, std::memory_order_relaxed); }

void countStreamParked() { pool().parked.fetch_add(1, std::memory_order_relaxed); }

void countRanBySubmitter() { pool().ranBySubmitter.fetch_add(1, std::memory_order_relaxed); }

StreamRunCounts streamRunCounts() {
    RunnerPool &runners = pool();
    return {runners.dispatched.load(), runners.inherited.load(), runners.parked.load(), runners.started.load(),
            runners.ranBySubmitter.load()};
}

void resetStreamRunCounts() {
    RunnerPool &runners = pool();
    runners.dispatched.store(0);
    runners.inherited.store(0);
    runners.parked.store(0);
    runners.ranBySubmitter.store(0);
}

}  // namespace VexaEmulation
