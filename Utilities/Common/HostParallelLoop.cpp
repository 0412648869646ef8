// The helper pool of host parallel loops; see Note [Host parallel loops] in HostParallelLoop.h.
#include "Utilities/Common/HostParallelLoop.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace VexaImplementation {

namespace {

// Long enough to catch the next loop of a sequence of conversions or fills, short enough that an
// idle helper gives its core back almost at once.
constexpr auto helperSpin = std::chrono::microseconds(30);
// How long the caller in run keeps yielding after its own chunks ran out, before it sleeps on
// finished; a loop whose last chunks end within this time costs no sleep.
constexpr auto callerSpin = std::chrono::microseconds(50);

// One running loop, shared between the caller, the pool's list and its helpers. It is held by
// shared_ptr because a helper may still touch the counters after run has returned; such a late
// helper draws a number past the end and so never follows body, which points into the caller's
// frame.
struct Loop {
    int64_t chunkCount = 0;
    unsigned helperSlots = 0;
    const std::function<void(int64_t, unsigned)> *body = nullptr;  // valid while a chunk is unclaimed
    std::atomic<int64_t> nextChunk{0};
    std::atomic<int64_t> doneChunks{0};
    std::atomic<unsigned> joinedHelpers{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::exception_ptr error;

    // Only a hint, read without ordering: a loop may fill up or run dry right after the answer.
    // helperLoop and work decide for real with their own fetch_add.
    bool wantsHelpers() const {
        return nextChunk.load(std::memory_order_relaxed) < chunkCount &&
               joinedHelpers.load(std::memory_order_relaxed) < helperSlots;
    }

    /// Claims and runs chunks until none is left.
    void work(unsigned participant) {
        for (;;) {
            // Each number is handed out once. With chunkCount 3 the claims 0, 1 and 2 run, and
            // every later claim gets 3 or more and ends that participant, so the counter ends
            // above chunkCount.
            const int64_t chunk = nextChunk.fetch_add(1, std::memory_order_relaxed);
            if (chunk >= chunkCount)
                return;
            // A throwing chunk must still reach the doneChunks count below, or run would wait
            // forever; an exception leaving a detached helper would also end the process.
            try {
                (*body)(chunk, participant);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!error)
                    error = std::current_exception();
            }
            // fetch_add returns the old value, so exactly one participant sees the full count and
            // notifies. Taking the mutex keeps the notification from falling between the caller's
            // check and its sleep.
            if (doneChunks.fetch_add(1, std::memory_order_acq_rel) + 1 == chunkCount) {
                std::lock_guard lock(mutex);
                finished.notify_all();
            }
        }
    }
};

class HelperPool {
   public:
    static HelperPool &instance() {
        static HelperPool *pool = new HelperPool;  // never destroyed, see the Note
        return *pool;
    }

    void post(const std::shared_ptr<Loop> &loop) {
        std::call_once(started_, [this] {
            // The calling thread is a participant too, so 8 processors give 7 helpers and 1
            // processor gives none.
            const unsigned helpers = std::max(1, omp_get_num_procs()) - 1;
            for (unsigned i = 0; i < helpers; ++i)
                std::thread([this] { helperLoop(); }).detach();
        });
        {
            std::lock_guard lock(mutex_);
            loops_.push_back(loop);
            // Raised under the mutex, so the value a helper reads under the same lock matches the
            // list it has just searched.
            posted_.fetch_add(1, std::memory_order_release);
        }
        wake_.notify_all();
    }

    void retire(const std::shared_ptr<Loop> &loop) {
        std::lock_guard lock(mutex_);
        // The loop must be in the list, as erasing end() is undefined; run posts and retires each
        // loop once.
        loops_.erase(std::find(loops_.begin(), loops_.end(), loop));
    }

   private:
    std::shared_ptr<Loop> loopWantingHelpers() const {
        for (const std::shared_ptr<Loop> &loop : loops_)
            if (loop->wantsHelpers())
                return loop;
        return nullptr;
    }

    void helperLoop() {
        uint64_t seen = 0;
        for (;;) {
            // Spin on the post counter for a moment before sleeping.
            const auto spinEnd = std::chrono::steady_clock::now() + helperSpin;
            while (posted_.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < spinEnd)
                std::this_thread::yield();
            std::shared_ptr<Loop> loop;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return (loop = loopWantingHelpers()) != nullptr; });
                seen = posted_.load(std::memory_order_relaxed);
            }
            // Several helpers may have picked the same loop, and this ticket settles who joins.
            // With helperSlots 2, tickets 0 and 1 become participants 1 and 2, and ticket 2 goes
            // back to waiting.
            const unsigned joined = loop->joinedHelpers.fetch_add(1, std::memory_order_relaxed);
            if (joined < loop->helperSlots)
                loop->work(joined + 1);
        }
    }

    std::once_flag started_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<uint64_t> posted_{0};
    std::vector<std::shared_ptr<Loop>> loops_;
};

}  // namespace

unsigned HostParallelLoop::maxThreads() {
    return static_cast<unsigned>(std::max(1, std::min(omp_get_max_threads(), omp_get_num_procs())));
}

void HostParallelLoop::run(int64_t chunkCount, unsigned threads, const std::function<void(int64_t, unsigned)> &body) {
    if (chunkCount <= 0)
        return;
    // At least one thread and no more than there are chunks: 8 threads for 3 chunks become 3,
    // which leaves 2 helper slots.
    threads = static_cast<unsigned>(std::min<int64_t>(std::max(1u, threads), chunkCount));
    if (threads == 1) {
        for (int64_t chunk = 0; chunk < chunkCount; ++chunk)
            body(chunk, 0);
        return;
    }
    auto loop = std::make_shared<Loop>();
    loop->chunkCount = chunkCount;
    loop->helperSlots = threads - 1;
    loop->body = &body;
    HelperPool &pool = HelperPool::instance();
    pool.post(loop);
    // The caller works as participant 0, so the loop completes even if no helper ever wakes.
    loop->work(0);
    const auto spinEnd = std::chrono::steady_clock::now() + callerSpin;
    while (loop->doneChunks.load(std::memory_order_acquire) < chunkCount && std::chrono::steady_clock::now() < spinEnd)
        std::this_thread::yield();
    {
        std::unique_lock lock(loop->mutex);
        loop->finished.wait(lock, [&] { return loop->doneChunks.load(std::memory_order_acquire) == chunkCount; });
    }
    pool.retire(loop);
    if (loop->error)
        std::rethrow_exception(loop->error);
}

}  // namespace VexaImplementation
