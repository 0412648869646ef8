// The worker threads that run the blocks of emulated kernel launches.
#pragma once

#include "Kernel/KernelLaunchEngine.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

namespace VexaEmulation {

// Note [Kernel worker pool]: the pool starts on the first launch with more than one block, never at
// load. It has one worker per hardware thread less one, because the thread that runs a launch (a
// stream's worker) takes blocks too; VEXA_EMULATION_KERNEL_WORKERS overrides the count (0 runs
// every block on the launching thread, a serial mode for debugging). Idle workers poll for about 50
// microseconds after the last running launch ends before they sleep (Note [Idle workers between
// launches] in KernelWorkerPool.cpp), at most four at once (Note [Few polling workers]). Blocks are handed out in chunks (Note [Chunks of a launch]),
// each participant's from its own range first (Note [Home ranges of a launch]); a block never moves between OS threads, so its static __shared__ data (per
// OS thread) and its fibers stay on one worker. The pool is never destroyed: launches may still run
// while other libraries' static destructors run at exit.
//
// Note [Handing grids to workers without a lock]: a launch is published in one of a fixed set of
// grid slots that live as long as the pool. Every worker polling for work notices a new launch at
// the same moment, so anything they all had to take in turn (a mutex, a shared pointer's count)
// would make them start one after another, each waiting for the last to be woken; instead each one
// reads the slots' bit mask and claims chunks from the slot's counter. A worker announces itself in
// the slot (`users`) before it looks at the launch, and a launcher refills a slot only once no
// worker is left in it, so a worker late for one launch never takes blocks of the next. Sleeping
// workers wait on the launch counter itself (Note [Futex words] in FutexWord.h).
// Note [Host loops on the kernel workers]: the emulated libraries' host loops (normalisation,
// pooling, the unfolding of convolutions) run on the same workers as kernel blocks, in ranges claimed
// from a counter: the calling thread takes ranges too, so a loop finishes even if no worker joins, and
// a core another process keeps busy costs the ranges it would have run, where a fixed team of OpenMP
// threads waits at its closing barrier for a thread that is not scheduled (milliseconds per loop).
// OpenMP regions started inside a range (a product of the CPU library) run on one thread: the loop
// already occupies the cores.
class KernelWorkerPool {
public:
    static KernelWorkerPool &instance();

    /// Runs every block of the launch; returns the first fault's error (and its message).
    cudaError_t run(const KernelLaunchContext &context, std::string &faultMessage);
    /// Runs body(begin, end) over [0, count) in ranges of at least `grain` on the calling thread and
    /// the workers (see Note [Host loops on the kernel workers]); rethrows the first exception a
    /// range threw once every range has ended.
    void runHostLoop(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)> &body);
    /// The grain of a host loop whose items each touch `elementsPerItem` elements: ranges of some ten
    /// thousand elements, enough to be worth handing to another thread.
    static int64_t itemsPerRange(int64_t elementsPerItem) {
        return elementsPerItem >= 16384 ? 1 : 16384 / (elementsPerItem < 1 ? 1 : elementsPerItem);
    }
    /// Whether the last launch of this kernel with this grid and block ran briefly (under some 30
    /// microseconds) and without fibers; false for a shape not seen (Note [Launches that wake
    /// sleeping workers]).
    static bool lastRunWasBrief(const KernelLaunchDescription &launch);
    /// The same memo for other work: `work` and `shape` name it (a library call and its problem size).
    static uint64_t workKey(const void *work, std::initializer_list<uint64_t> shape);
    static bool lastRunWasBrief(uint64_t key);
    static void recordRunLength(uint64_t key, std::chrono::steady_clock::duration length);
    /// Worker threads (not counting launching threads).
    unsigned workerCount() const { return workerCount_; }

private:
    struct Grid;
    static constexpr unsigned slotCount = 64;  // one bit each in liveSlots_

    KernelWorkerPool();
    void startWorkers();
    /// A worker's loop; `lane` is its place among a launch's participants (the launcher is 0).
    void workerLoop(unsigned lane);
    /// Wakes up to `most` of the sleepers still owed a wake in `wakes` (Note [Waking sleeping workers]).
    void passOnWakes(std::atomic<uint32_t> &wakes, int most);
    /// Runs chunks of some live grid; false when none had blocks left.
    bool helpLiveGrid(unsigned lane);
    static void runChunks(Grid &grid, unsigned lane);
    static void recordFault(Grid &grid, cudaError_t error, std::string message);
    Grid *claimSlot();
    /// Runs `grid` (filled but for its counters) with the workers, the calling thread taking part.
    /// Sleeping workers are woken only when `wakeSleepers` (Note [Launches that wake sleeping workers]).
    void runShared(Grid &grid, uint64_t participants, bool wakeSleepers);

    unsigned workerCount_ = 0;
    std::once_flag started_;
    std::unique_ptr<Grid[]> slots_;
    std::atomic<uint64_t> liveSlots_{0};  // slots holding a launch whose blocks are being handed out
    std::atomic<uint32_t> posted_{0};     // launches handed to the workers so far (wraps)
    std::atomic<uint32_t> sleepers_{0};   // workers waiting on posted_
    std::atomic<uint32_t> pollingWorkers_{0};  // idle workers polling for the next launch
    std::atomic<uint32_t> wakesOwed_{0};  // sleepers still to be woken (Note [Waking sleeping workers])
    std::atomic<uint32_t> pollerWakesOwed_{0};  // of those, the wakes left to polling workers
};

}  // namespace VexaEmulation
