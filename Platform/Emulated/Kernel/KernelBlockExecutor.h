// Runs the threads of one thread block as fibers on the calling OS thread, so that barriers and
// warp collectives suspend a CUDA thread and let the others of its block reach them.
#pragma once

#include "Kernel/FiberStackSwitch.h"
#include "Kernel/KernelLaunchEngine.h"
#include "VexaEmulation/BlockLoop.h"
#include "VexaEmulation/KernelDeviceInterface.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace VexaEmulation {

struct DeviceFaultLanding;

struct SanitizedFiber;

/// Why a block stopped early; the launch turns it into its error.
struct BlockFault {
    cudaError_t error = cudaSuccess;
    std::string message;
};

// Note [Block execution with fibers]: a block's CUDA threads run on "runner" fibers. A runner starts
// one CUDA thread after another on its own stack, so a block whose threads never wait costs one fiber
// switch plus a loop. When a thread must wait (a barrier, a warp collective whose lanes have not all
// arrived), its runner is suspended with it and switches straight to the next ready runner, or to an
// idle runner that starts the next unstarted thread (Note [One stack switch]). A runner whose thread
// finished picks the next unstarted thread. Runners and their stacks persist
// per OS thread, so the number of fibers ever created is the largest number of threads that waited
// at the same time; the workers that take a launch's blocks keep the process's runners within a
// budget (Note [Runner budget] in KernelRunnerBudget.cpp). Exited threads count as arrived at a block barrier (as on the hardware); a
// collective that can never complete (every remaining thread waiting) faults the launch instead of
// hanging.
// Hidden: the engine's calls from device code reach the executor directly, not through the
// library's symbol table.
class [[gnu::visibility("hidden")]] BlockExecutor {
public:
    BlockExecutor();
    ~BlockExecutor();
    BlockExecutor(const BlockExecutor &) = delete;
    BlockExecutor &operator=(const BlockExecutor &) = delete;

    /// The executor of the calling OS thread (one block at a time per OS thread).
    static BlockExecutor &forThisThread();
    /// The executor running a block on the calling OS thread, or null.
    static BlockExecutor *runningOnThisThread();

    /// Consecutive blocks of a launch, by linear index (x fastest), and what stops the run before
    /// the next block: a fault elsewhere in the grid.
    struct BlockRange {
        uint64_t first = 0;
        uint64_t end = 0;
        uint64_t gridX = 1;
        uint64_t gridY = 1;
        const std::atomic<bool> *stop = nullptr;
    };
    /// Runs the blocks of `range` of `launch` to completion, one after another (Note [Consecutive
    /// blocks on one runner]). Returns false and fills `fault` and `faultedBlock` when a thread
    /// trapped, asserted or a block deadlocked; no block after that one runs.
    bool runBlocks(const KernelLaunchContext &context, const BlockRange &range, BlockFault &fault, uint3 &faultedBlock);
    /// Takes room in the runner budget for blocks of `threadCount` threads here, beyond what this
    /// executor holds (Note [Runner budget]); false, and nothing taken, when it does not fit, unless
    /// `always`.
    bool budgetRunnersFor(unsigned threadCount, bool always);
    /// Gives back the budget this executor holds beyond the runners it made.
    void returnUnusedRunnerBudget();

    // Engine calls from device code running on one of this executor's runners.
    int synchronizeBlock(int mode, int predicate);
    /// __syncthreads: its common case (more threads still to arrive, a released one ready to resume)
    /// without a further call; everything else goes to synchronizeBlock.
    int synchronizePlainBarrier();
    void synchronizeGroup(unsigned long long key, unsigned count);
    unsigned long long warpCollective(Device::WarpOperation operation, unsigned mask, unsigned long long value,
                                      int operand, int width, int *predicate);
    unsigned activeLaneMask();
    /// Puts the running CUDA thread at the back of the ready queue and runs the others.
    void yieldCurrent();
    /// Faults the running block from device code; throws to unwind the calling CUDA thread.
    [[noreturn]] void faultFromDevice(cudaError_t error, std::string message);
    bool running() const { return current_ != nullptr; }

    // The engine's side of a block loop (Note [Block loops], Kernel/KernelBlockLoop.cpp).
    /// Sets up the arrays of the running block loop; null when no block loop is running.
    BlockLoopContext *beginBlockLoop(unsigned frameBytes);
    void arriveInBlockLoop(unsigned thread, unsigned kind, unsigned long long a0, unsigned long long a1,
                           unsigned long long a2, unsigned long long a3, unsigned long long a4);
    bool scheduleBlockLoop();
    bool releaseUniformWarps();
    /// Releases a phase whose every thread stopped at a warp collective, at whatever words, when the
    /// lanes of each warp agree; false (and nothing changed) otherwise.
    bool releaseWarpsStoppedApart();
    /// The executor running the block loop of `context`.
    static BlockExecutor &ofBlockLoop(BlockLoopContext *context) {
        return *reinterpret_cast<BlockLoopRun *>(context)->executor;
    }

private:
    struct Runner;
    struct Collective {
        Device::WarpOperation operation{};
        unsigned mask = 0;
        unsigned arrived = 0;
        int width = 32;
        unsigned long long value[32];
        int operand[32];
        Runner *waiter[32];  // on fibers
    };
    struct WarpState {
        unsigned existingLanes = 0;  // lanes that are threads of the block
        std::vector<Collective *> pending;
    };

    Runner *newRunner();
    static void runnerMain(void *previous);
    /// Switches from the running stack (`from`, null: the OS thread's) to `to` (null: the OS
    /// thread's); see Note [One stack switch] and Note [Stack switch by a jump].
    void switchTo(Runner *from, Runner *to, bool leavingForGood = false);
    /// switchTo from a running thread's runner to one whose thread waits in the ready queue (started,
    /// its fault landing armed).
    void resume(Runner *from, Runner *to);
    void switchedIn(Runner *self, Runner *previous);
    /// The runner to switch to when `self` (null: the scheduling loop) cannot go on: the first ready
    /// one, else one to start the next thread, else null (the scheduling loop decides).
    Runner *nextRunnable(Runner *self);
    Runner *popReady();
    bool readyEmpty() const { return readyHead_ == readyTail_; }
    void pushReady(Runner *runner) { ready_[readyTail_++ & readyMask_] = runner; }
    void runThreads(Runner *runner);
    /// Starts the next block of the range on the calling runner when the running block finished
    /// cleanly; false when the run goes back to the scheduling loop instead.
    bool startNextBlockOfRange();
    /// Starts the next block of the range after one the thread loop ran whole (Note [Thread-loop
    /// blocks back to back]); false at the range's end or when a fault elsewhere stops it.
    bool startNextThreadLoopBlock();
    /// The index of the range's next block, counted as taken; false at the range's end or when a
    /// fault elsewhere stops the run.
    bool takeNextBlockOfRange(uint3 &index);
    /// Makes block `index` the block being run, its threads unstarted.
    void beginBlock(uint3 index);
    /// Raises the launch's path (Note [Kernel paths]) to the running block's.
    void recordPathOfBlock();
    /// Ends the running CUDA thread after its kernel left by an exception (inside the handler).
    void endThreadByException();
    /// Brings the block's record up to date while a kernel's thread loop runs (Note [Thread loops of
    /// known kernels]): every call from device code that may wait makes it first. A block loop stops
    /// at every such call by itself, so reaching one directly there faults the block.
    void catchUpWithThreadLoop() {
        if (threadLoopAttached_ | blockLoopRunning_) [[unlikely]]
            detachLoop(/*faulting=*/false);
    }
    /// The same before a fault of the running thread; a block loop is left for good.
    void catchUpBeforeFault() {
        if (threadLoopAttached_ | blockLoopRunning_) [[unlikely]]
            detachLoop(/*faulting=*/true);
    }
    void detachLoop(bool faulting);
    void detachThreadLoop();
    /// At the landing of a hardware fault on `fiber`: while a thread loop ran, makes the record name
    /// the thread that faulted, and `landing` hold its fault (Note [The thread of a fault in a thread
    /// loop]).
    void findThreadOfLoopFault(DeviceFaultLanding &landing, const SanitizedFiber &fiber);
    /// Ends that search from a call of device code into the engine.
    [[noreturn]] void abandonFaultSearch();
    /// Makes the running runner's record name the thread device code runs (for a fault's report).
    void recordRunningThread();
    /// Runs the block as `blockLoop` (Note [Block loops]) when the block starts.
    void runBlockLoop(KernelThreadLoopFunction blockLoop);
    /// Drops what the block loop had under way; its frames are abandoned.
    void leaveBlockLoop();
    [[gnu::noinline]] void arriveInBlockLoopGenerally(unsigned thread, unsigned kind, unsigned long long a0,
                                                      unsigned long long a1, unsigned long long a2,
                                                      unsigned long long a3, unsigned long long a4);
    /// Threads [begin, end) of the phase that ran and did not stop: they finished.
    void noteFinishedLoopThreads(unsigned begin, unsigned end);
    void finishLoopThread(unsigned thread);
    void joinLoopCollective(unsigned thread, const BlockLoopWarpRecord &record);
    void arriveAtLoopGroup(unsigned thread, unsigned long long key, unsigned count);
    /// One thread's arrival at __syncthreads in `mode` (0 plain, 1 count, 2 and, 3 or): the first to
    /// arrive sets the mode, every arrival votes with `predicate`.
    void voteAtBarrier(int mode, int predicate) {
        if (barrierArrivals_ == 0) {
            barrierMode_ = mode;
            barrierAccumulator_ = mode == 2 ? 1 : 0;
        }
        if (mode != 0) [[unlikely]] {
            const int vote = predicate != 0;
            if (mode == 1) barrierAccumulator_ += vote;
            else if (mode == 2) barrierAccumulator_ &= vote;
            else if (mode == 3) barrierAccumulator_ |= vote;
        }
    }
    void releaseLoopThread(unsigned thread) { loopReleased_[loopReleasedCount_++] = thread; }
    [[noreturn]] void faultBlockLoopProtocol(const std::string &what);
    [[noreturn]] void abortFaultedBlock();
    /// Counts the threads from nextThread_ up to `end` as finished.
    void finishThreadsOfLoop(unsigned end);
    void finishThread(unsigned thread);
    /// Raises the block's path (Note [Kernel paths]) to at least `path`.
    void notePath(KernelPath path) { path_ = path > path_ ? path : path_; }
    void finishThreadBesideWaiters(unsigned thread);
    /// Faults the block when lanes of `thread`'s warp wait in a collective that includes it; true then.
    bool faultIfAwaitedInCollective(unsigned thread);
    void suspendCurrent();
    void releaseBarrier();
    /// The lane `thread` of its warp joins the warp's collective over `mask` (checked as the hardware
    /// would check it): the pending one it has not joined yet, or a new one.
    Collective *joinCollective(Device::WarpOperation operation, unsigned mask, unsigned long long value, int operand,
                               int width, unsigned thread);
    /// Each member lane's result of the complete collective `collective`; returns the predicate.
    static int collectiveResults(const Collective &collective, unsigned long long results[32]);
    static bool isShuffle(Device::WarpOperation operation) {
        using Op = Device::WarpOperation;
        return operation == Op::ShuffleIndex || operation == Op::ShuffleUp || operation == Op::ShuffleDown ||
               operation == Op::ShuffleXor;
    }
    void completeCollective(Collective *collective, unsigned warp);
    void retireCollective(Collective *collective, unsigned warp);
    void fault(cudaError_t error, std::string message);
    static std::string groupSizeMismatchText(unsigned count, unsigned other);
    std::string describeWaiting() const;

    std::unique_ptr<SanitizedFiber> threadFiber_;  // the OS thread's own stack, where the scheduler runs
    bool exiting_ = false;
    std::vector<std::unique_ptr<Runner>> runners_;
    size_t budgetedRunners_ = 0;  // taken from the runner budget, never fewer than runners_
    std::vector<Runner *> idle_;
    // The ready queue: a ring whose size (a power of two, readyMask_ + 1) is at least the block's
    // thread count, as a thread is queued at most once; the positions run freely and wrap.
    std::vector<Runner *> ready_;
    unsigned readyHead_ = 0;
    unsigned readyTail_ = 0;
    unsigned readyMask_ = 0;
    Runner *current_ = nullptr;
    Runner *yieldingRunner_ = nullptr;  // yielded for the next thread to start; queued by its starter
    FiberContext schedulerContext_;  // the OS thread's stack while a runner runs

    // The blocks being run, and the one running.
    BlockRange range_{};
    uint64_t nextBlock_ = 0;
    uint3 blockIndex_{0, 0, 0};
    const KernelLaunchContext *context_ = nullptr;
    const KernelEntry *entry_ = nullptr;
    void *const *parameters_ = nullptr;
    uint3 blockDimension_{1, 1, 1};
    unsigned threadCount_ = 0;
    unsigned nextThread_ = 0;
    unsigned finishedThreads_ = 0;
    // The threads waiting at __syncthreads: the last barrierArrivals_ of the queue's size (readyMask_
    // + 1), the first to arrive last.
    std::vector<Runner *> barrierWaiters_;
    unsigned barrierArrivals_ = 0;
    template <typename Waiter>
    struct GroupBarrierOf {
        unsigned long long key;
        unsigned count;
        std::vector<Waiter> waiters;
    };
    using GroupBarrier = GroupBarrierOf<Runner *>;
    std::vector<GroupBarrier> groupBarriers_;
    int barrierMode_ = 0;
    int barrierAccumulator_ = 0;
    int barrierResult_ = 0;
    std::vector<WarpState> warps_;
    std::vector<unsigned> exitedLanes_;  // per warp; apart from warps_, for the kernels' thread loops
    std::vector<std::unique_ptr<Collective>> collectivePool_;
    std::vector<Collective *> freeCollectives_;
    bool faulted_ = false;
    // While set, a kernel's thread loop runs threads from nextThread_ on and records none of them.
    bool threadLoopAttached_ = false;
    // While set, the threads of a faulted thread loop run again to find the one that faulted, the
    // next at faultSearchThread_; the landing's jump ends the search with one of the two outcomes.
    bool searchingLoopFault_ = false;
    unsigned faultSearchThread_ = 0;
    DeviceFaultLanding *faultSearchLanding_ = nullptr;
    static constexpr int faultSearchFaulted = 1;  // the value the fault handlers jump with
    static constexpr int faultSearchCalledTheEngine = 2;
    // While set, the block runs as a block loop: the state below, not the runners, holds its threads.
    bool blockLoopRunning_ = false;

    // The block loop being run (Note [Block loops]); the arrays grow as needed and stay between blocks.
    // Its threads arriving at __syncthreads are counted by barrierArrivals_ (and vote into the same
    // accumulator), and its warp collectives are warps_' pending ones, as on fibers.
    struct BlockLoopRun {
        BlockLoopContext context;  // first: the engine calls find the run from the context
        BlockExecutor *executor;
    };
    enum class LoopThread : unsigned char { Unfinished, Finished };
    BlockLoopRun blockLoopRun_{};
    std::vector<unsigned> loopResume_;
    std::vector<unsigned char> loopFrames_;
    std::vector<unsigned long long> loopResults_;
    std::vector<int> loopPredicates_;
    std::vector<BlockLoopWarpRecord> loopWarpRecords_;
    Collective uniformCollective_{};  // releaseUniformWarps' scratch
    std::vector<LoopThread> loopThreads_;
    std::vector<unsigned> loopBarrierWaiters_;  // the first barrierArrivals_
    std::vector<unsigned> loopReleased_;        // released since the last phase: the first loopReleasedCount_
    unsigned loopReleasedCount_ = 0;
    // Every thread before it has run in this phase (or was not runnable).
    unsigned loopCursor_ = 0;
    std::vector<GroupBarrierOf<unsigned>> loopGroups_;  // the first loopGroupCount_ are waited at
    unsigned loopGroupCount_ = 0;
    BlockFault fault_;
    KernelPath path_ = KernelPath::ThreadLoop;
    std::vector<unsigned char> dynamicShared_;
    unsigned char *dynamicSharedAligned_ = nullptr;
};

}  // namespace VexaEmulation
