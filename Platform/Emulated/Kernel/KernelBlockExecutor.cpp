// Fiber scheduling of one thread block: barriers, warp collectives and faults. See Note [Block
// execution with fibers] in KernelBlockExecutor.h.
#include "Kernel/KernelBlockExecutor.h"

#include "Kernel/DeviceFaultSignals.h"
#include "Kernel/FiberSanitizer.h"
#include "Kernel/FiberStackSwitch.h"
#include "Kernel/KernelRunnerBudget.h"

#include <boost/context/protected_fixedsize_stack.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>
#include <mutex>

__thread uint3 threadIdx __attribute__((tls_model("initial-exec")));
__thread uint3 blockIdx __attribute__((tls_model("initial-exec")));
__thread uint3 blockDim __attribute__((tls_model("initial-exec")));
__thread uint3 gridDim __attribute__((tls_model("initial-exec")));

namespace VexaEmulation {

namespace Device {
__thread ThreadState currentThreadState __attribute__((tls_model("initial-exec")));
}

namespace {

/// The executor running a block on this OS thread, or null (a plain pointer in static TLS: the hot
/// paths of barriers and collectives read it on every call).
__thread BlockExecutor *activeExecutor __attribute__((tls_model("initial-exec"))) = nullptr;

/// The executor switching to a runner that has not run yet (its entry finds it here).
__thread BlockExecutor *enteringExecutor __attribute__((tls_model("initial-exec"))) = nullptr;

/// Unwinds a CUDA thread of a block that has faulted; never escapes the runner.
struct BlockAbort {};
/// Unwinds a CUDA thread that exits early (PTX exit); it then counts as finished.
struct ThreadExitSignal {};

// Each runner's stack: kernels run ordinary C++ with local arrays and library calls (curand's
// skip-ahead, CUB's per-thread storage), so be generous; pages are only committed when touched.
constexpr size_t runnerStackBytes = 256 * 1024;

std::string hex(unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "0x%08x", value);
    return buffer;
}

const char *operationName(Device::WarpOperation operation) {
    using Op = Device::WarpOperation;
    switch (operation) {
    case Op::ShuffleIndex: return "__shfl_sync";
    case Op::ShuffleUp: return "__shfl_up_sync";
    case Op::ShuffleDown: return "__shfl_down_sync";
    case Op::ShuffleXor: return "__shfl_xor_sync";
    case Op::Synchronize: return "__syncwarp";
    case Op::All: return "__all_sync";
    case Op::Any: return "__any_sync";
    case Op::Ballot: return "__ballot_sync";
    case Op::MatchAny: return "__match_any_sync";
    case Op::MatchAll: return "__match_all_sync";
    case Op::ReduceAddUnsigned: return "__reduce_add_sync";
    case Op::ReduceMinUnsigned:
    case Op::ReduceMinSigned: return "__reduce_min_sync";
    case Op::ReduceMaxUnsigned:
    case Op::ReduceMaxSigned: return "__reduce_max_sync";
    case Op::ReduceAnd: return "__reduce_and_sync";
    case Op::ReduceOr: return "__reduce_or_sync";
    case Op::ReduceXor: return "__reduce_xor_sync";
    }
    return "warp collective";
}

}  // namespace

struct BlockExecutor::Runner {
    // What every switch to or from the runner touches comes first, in two cache lines: a barrier
    // round of a large block visits every runner in turn, so each one's lines are cold again by then.
    FiberContext context;  // where the runner continues while switched out
    unsigned thread = 0;
    uint3 threadIndex{0, 0, 0};
    bool started = false;
    bool landingArmed = false;
    int predicate = 0;
    unsigned long long result = 0;
    boost::context::stack_context stack;
    SanitizedFiber sanitized;         // see Note [Fiber switch annotations]
    DeviceFaultLanding landing;       // see Note [Device fault signals]
};

BlockExecutor::BlockExecutor() : threadFiber_(std::make_unique<SanitizedFiber>()) {
    adoptCurrentThreadFiber(*threadFiber_);
    installDeviceFaultHandlers();
}

BlockExecutor::~BlockExecutor() {
    // Every runner is idle between blocks (or was never entered): let each leave its loop and switch
    // away for good, so that its stack is released after an ordinary switch.
    exiting_ = true;
    for (auto &runner : runners_) switchTo(nullptr, runner.get());
    boost::context::protected_fixedsize_stack stacks(runnerStackBytes);
    for (auto &runner : runners_) {
        destroySanitizedFiber(runner->sanitized);
        stacks.deallocate(runner->stack);
    }
    ready_.clear();
    idle_.clear();
    runners_.clear();
    RunnerBudget::give(budgetedRunners_);
}

bool BlockExecutor::budgetRunnersFor(unsigned threadCount, bool always) {
    if (threadCount <= budgetedRunners_) return true;
    if (!RunnerBudget::take(threadCount - budgetedRunners_, always)) return false;
    budgetedRunners_ = threadCount;
    return true;
}

void BlockExecutor::returnUnusedRunnerBudget() {
    if (budgetedRunners_ <= runners_.size()) return;
    RunnerBudget::give(budgetedRunners_ - runners_.size());
    budgetedRunners_ = runners_.size();
}

namespace {

// Every live executor is also listed in one process-wide table, so that the leak checker finds what
// threads still running at exit hold, whatever it makes of their thread-local storage. Leaked on
// purpose (Note [Emulation lifetime]).
struct ExecutorTable {
    std::mutex mutex;
    std::vector<BlockExecutor *> live;
};

ExecutorTable &executorTable() {
    static auto *table = new ExecutorTable;
    return *table;
}

/// The calling thread's executor, made on first use and released by releaseKernelThreadState() or
/// at the thread's exit.
struct ThreadExecutor {
    BlockExecutor *executor = nullptr;

    BlockExecutor &get() {
        if (!executor) {
            auto made = std::make_unique<BlockExecutor>();
            ExecutorTable &table = executorTable();
            std::lock_guard lock(table.mutex);
            table.live.push_back(made.get());
            executor = made.release();
        }
        return *executor;
    }
    void release() {
        if (!executor) return;
        // Listed until destroyed: the destructor switches to the runners' stacks, and meanwhile the
        // leak checker sees the runner's stack only, not the frame holding the executor.
        BlockExecutor *released = std::exchange(executor, nullptr);
        delete released;
        ExecutorTable &table = executorTable();
        std::lock_guard lock(table.mutex);
        table.live.erase(std::find(table.live.begin(), table.live.end(), released));
    }
    ~ThreadExecutor() { release(); }
};

thread_local ThreadExecutor threadExecutor;

}  // namespace

BlockExecutor &BlockExecutor::forThisThread() { return threadExecutor.get(); }

BlockExecutor *BlockExecutor::runningOnThisThread() { return activeExecutor; }

void releaseKernelThreadState() { threadExecutor.release(); }

BlockExecutor::Runner *BlockExecutor::newRunner() {
    auto owned = std::make_unique<Runner>();
    Runner *runner = owned.get();
    runner->stack = boost::context::protected_fixedsize_stack(runnerStackBytes).allocate();
    createSanitizedFiber(runner->sanitized, static_cast<char *>(runner->stack.sp) - runner->stack.size,
                         runner->stack.size);
    // Stacks are allocated at page-aligned addresses, so the hot top of every stack would fall into the
    // same cache sets; starting each a different number of cache lines lower spreads them out.
    const size_t colour = (runners_.size() % 128) * 3 * 64;
    runner->context = prepareFiberContext(static_cast<char *>(runner->stack.sp) - colour, &runnerMain);
    runners_.push_back(std::move(owned));
    return runner;
}

void BlockExecutor::runnerMain(void *previous) {
    BlockExecutor &executor = *enteringExecutor;
    Runner *runner = executor.current_;
    executor.switchedIn(runner, static_cast<Runner *>(previous));
    // A hardware fault of a CUDA thread running here lands here (Note [Device fault signals]); it
    // ends the thread and faults the block. Armed once: this frame lasts as long as the runner.
    if (sigsetjmp(runner->landing.jump, 0) != 0) {
        forgetAbandonedFrames(runner->sanitized);
        executor.findThreadOfLoopFault(runner->landing, runner->sanitized);
        executor.catchUpBeforeFault();
        executor.fault(deviceFaultError(runner->landing),
                       deviceFaultMessage(runner->landing) + " by thread " + std::to_string(runner->thread));
        executor.finishThread(runner->thread);
    }
    while (!executor.exiting_) {
        do executor.runThreads(runner);
        while (executor.startNextBlockOfRange());
        executor.idle_.push_back(runner);
        executor.switchTo(runner, executor.nextRunnable(runner));
    }
    // Back to the destructor, never to return: the stack is released there.
    executor.switchTo(runner, nullptr, /*leavingForGood=*/true);
}

// Note [One stack switch]: every switch between stacks of the engine (the OS thread's own stack,
// where the scheduling loop of runBlock runs, and the runners' stacks) happens in switchTo (or its
// short form resume, for a thread waiting in the ready queue), directly
// from the stack being left to the one that runs next: a CUDA thread that waits hands its OS thread
// to the next ready runner, or to a runner starting the next thread, without a round trip through
// the scheduling loop. The side left saves where it continues itself and writes the built-ins of
// the side entered (its thread index, its fault landing) while the entered stack is still being
// fetched, so the side entered only goes on; the switch passes the runner being left (null: the OS
// thread's stack) so that the side entered can tell the sanitizers whose stack it was. The sanitizer
// annotations sit here as well.
[[gnu::always_inline]] inline void BlockExecutor::switchTo(Runner *from, Runner *to, bool leavingForGood) {
    if (to) {
        if (!to->started) {
            to->started = true;
            enteringExecutor = this;
        }
        // A runner that has not started a thread yet sets these itself before each thread.
        const uint3 index = to->threadIndex;
        ::threadIdx.x = index.x;
        ::threadIdx.y = index.y;
        ::threadIdx.z = index.z;
        Device::currentThreadState.linearThread = to->thread;
        currentDeviceFaultLanding = to->landingArmed ? &to->landing : nullptr;
    } else {
        currentDeviceFaultLanding = nullptr;
    }
    SanitizedFiber &fromFiber = from ? from->sanitized : *threadFiber_;
    const SanitizedFiber &toFiber = to ? to->sanitized : *threadFiber_;
    FiberContext &saved = from ? from->context : schedulerContext_;
    const FiberContext &target = to ? to->context : schedulerContext_;
    current_ = to;
    beforeFiberSwitch(fromFiber, toFiber, leavingForGood);
    switchedIn(from, static_cast<Runner *>(switchFiber(saved, target, from)));
}

[[gnu::always_inline]] inline void BlockExecutor::resume(Runner *from, Runner *to) {
    const uint3 index = to->threadIndex;
    ::threadIdx.x = index.x;
    ::threadIdx.y = index.y;
    ::threadIdx.z = index.z;
    Device::currentThreadState.linearThread = to->thread;
    currentDeviceFaultLanding = &to->landing;
    current_ = to;
    beforeFiberSwitch(from->sanitized, to->sanitized);
    switchedIn(from, static_cast<Runner *>(switchFiber(from->context, to->context, from)));
}

[[gnu::always_inline]] inline void BlockExecutor::switchedIn(Runner *self, Runner *previous) {
    afterFiberSwitch(self ? self->sanitized : *threadFiber_, previous ? &previous->sanitized : threadFiber_.get());
}

[[gnu::always_inline]] inline BlockExecutor::Runner *BlockExecutor::nextRunnable(Runner *self) {
    if (faulted_) [[unlikely]]
        return nullptr;
    if (!readyEmpty()) return popReady();
    if (nextThread_ < threadCount_) {
        if (idle_.empty()) return newRunner();
        Runner *runner = idle_.back();
        if (runner == self) return nullptr;  // cannot happen: a runner goes idle only when others are ready
        idle_.pop_back();
        // The threads of a block start one after another on idle runners: fetch the next one's
        // stack while this one runs (see popReady).
        if (idle_.size() >= 2) {
            const char *stack = static_cast<const char *>(idle_.back()->context.stackPointer);
            __builtin_prefetch(stack);
            __builtin_prefetch(stack + 64);
            __builtin_prefetch(stack + 128);
            __builtin_prefetch(idle_[idle_.size() - 2]);
        }
        return runner;
    }
    return nullptr;
}

[[gnu::always_inline]] inline BlockExecutor::Runner *BlockExecutor::popReady() {
    Runner *runner = ready_[readyHead_++ & readyMask_];
    // Resuming a thread first touches its runner and the top of its stack, cold again in a large
    // block by the time its turn comes: fetch them one turn ahead (the runner after that two ahead,
    // so that reading where its stack stands does not wait either).
    if (readyTail_ - readyHead_ >= 2) {
        const char *stack = static_cast<const char *>(ready_[readyHead_ & readyMask_]->context.stackPointer);
        __builtin_prefetch(stack);
        __builtin_prefetch(stack + 64);
        const char *afterNext = reinterpret_cast<const char *>(ready_[(readyHead_ + 1) & readyMask_]);
        __builtin_prefetch(afterNext);
        __builtin_prefetch(afterNext + 64);
    }
    return runner;
}

void BlockExecutor::runThreads(Runner *runner) {
    runner->landingArmed = true;
    currentDeviceFaultLanding = &runner->landing;
    // A kernel compiled as a block loop runs the whole block there (Note [Block loops]), from its start.
    if (nextThread_ == 0 && !faulted_)
        if (const KernelThreadLoopFunction blockLoop = entry_->blockLoop.load(std::memory_order_relaxed))
            runBlockLoop(blockLoop);
    // With every started thread finished, a kernel with its own thread loop runs the next threads
    // there (Note [Thread loops of known kernels]); it hands back a thread that called into the
    // engine or threw, and is entered again once the block is quiet. It declines a block whose
    // pointer arguments are not aligned for their types; the general path below runs that.
    if (const KernelThreadLoopFunction threadLoop = entry_->threadLoop.load(std::memory_order_relaxed)) {
        while (!faulted_ && nextThread_ < threadCount_ && nextThread_ == finishedThreads_ && readyEmpty()) {
            threadLoopAttached_ = true;
            const ThreadLoopState state{&threadLoopAttached_, nextThread_, threadCount_, blockDimension_};
            try {
                unsigned called = threadLoop(parameters_, state);
                // Note [Thread-loop blocks back to back].
                while (called == noThreadToFinish && state.firstThread == 0 && startNextThreadLoopBlock())
                    called = threadLoop(parameters_, state);
                if (called == threadLoopDeclined) {
                    threadLoopAttached_ = false;
                    notePath(KernelPath::FibersForMisalignedArgument);
                    break;
                }
                if (called == noThreadToFinish) {
                    // Every thread of the block has finished: no lane needs marking for a thread that
                    // still runs, and the next block starts with none marked.
                    threadLoopAttached_ = false;
                    finishedThreads_ = threadCount_;
                    nextThread_ = threadCount_;
                } else {
                    notePath(KernelPath::FibersForEngineCalls);
                    finishThread(called);
                }
            } catch (...) {
                catchUpBeforeFault();
                notePath(KernelPath::FibersForEngineCalls);
                endThreadByException();
                finishThread(runner->thread);
            }
        }
    }
    if (!faulted_ && nextThread_ < threadCount_ && readyEmpty())
        notePath(entry_->threadLoop.load(std::memory_order_relaxed) ? KernelPath::FibersForEngineCalls
                                                                    : KernelPath::FibersWithoutThreadLoop);
    // The fast path: with nothing waiting to be resumed, keep starting threads on this stack. What
    // the launch fixes is read once: the members are read again after every opaque call.
    const bool oneDimensional = blockDimension_.y == 1 && blockDimension_.z == 1;
    const KernelTrampoline trampoline = entry_->trampoline;
    const void *const function = entry_->function;
    void *const *const parameters = parameters_;
    // A runner chosen to start a thread for one that yielded starts it before anything that is ready.
    bool startFirst = false;
    if (yieldingRunner_) [[unlikely]] {
        pushReady(std::exchange(yieldingRunner_, nullptr));
        startFirst = true;
    }
    while (!faulted_ && nextThread_ < threadCount_ && (readyEmpty() || std::exchange(startFirst, false))) {
        const unsigned thread = nextThread_++;
        runner->thread = thread;
        // Written field by field from registers: read back whole right after two narrower stores, the
        // index would stall the loop on a failed store-to-load forward.
        unsigned x = thread, y = 0, z = 0;
        if (!oneDimensional) [[unlikely]] {
            x = thread % blockDimension_.x;
            y = thread / blockDimension_.x % blockDimension_.y;
            z = thread / blockDimension_.x / blockDimension_.y;
        }
        runner->threadIndex.x = x;
        runner->threadIndex.y = y;
        runner->threadIndex.z = z;
        ::threadIdx.x = x;
        ::threadIdx.y = y;
        ::threadIdx.z = z;
        Device::currentThreadState.linearThread = thread;
        try {
            trampoline(function, parameters);
        } catch (...) {
            endThreadByException();
        }
        finishThread(thread);
    }
    runner->landingArmed = false;
    currentDeviceFaultLanding = nullptr;
}

void BlockExecutor::detachLoop(bool faulting) {
    if (!blockLoopRunning_) {
        detachThreadLoop();
        return;
    }
    leaveBlockLoop();
    if (!faulting) {
        fault(cudaErrorLaunchFailure, "kernel " + entry_->name() + " reached an engine call its block loop does not stop at");
        throw BlockAbort{};
    }
}

void BlockExecutor::abortFaultedBlock() {
    catchUpBeforeFault();
    throw BlockAbort{};
}

void BlockExecutor::recordRunningThread() {
    current_->thread = Device::currentThreadState.linearThread;
    current_->threadIndex = ::threadIdx;
}

void BlockExecutor::detachThreadLoop() {
    if (searchingLoopFault_) [[unlikely]]
        abandonFaultSearch();
    // The running thread is the loop's; every thread before it, from where the loop began, finished.
    const unsigned thread = Device::currentThreadState.linearThread;
    threadLoopAttached_ = false;
    finishThreadsOfLoop(thread);
    nextThread_ = thread + 1;
    current_->thread = thread;
    current_->threadIndex = ::threadIdx;
}

void BlockExecutor::finishThreadsOfLoop(unsigned end) {
    // No thread of the block waits meanwhile, so none needs more than its lane marked.
    finishedThreads_ = end;
    for (unsigned thread = nextThread_; thread < end;) {
        const unsigned lane = thread & 31;
        const unsigned count = std::min(32 - lane, end - thread);
        exitedLanes_[thread >> 5] |= (count == 32 ? ~0u : (1u << count) - 1) << lane;
        thread += count;
    }
}

void BlockExecutor::endThreadByException() {
    try {
        throw;
    } catch (const BlockAbort &) {
    } catch (const ThreadExitSignal &) {
    } catch (const std::exception &error) {
        fault(cudaErrorLaunchFailure, std::string("a CUDA thread threw an exception: ") + error.what());
    } catch (...) {
        fault(cudaErrorLaunchFailure, "a CUDA thread threw an exception");
    }
}

inline void BlockExecutor::finishThread(unsigned thread) {
    ++finishedThreads_;
    if (faulted_) [[unlikely]]
        return;
    WarpState &warp = warps_[thread >> 5];
    exitedLanes_[thread >> 5] |= 1u << (thread & 31);
    // Lanes of the warp waiting in a collective, or threads at a barrier, are the rare cases.
    if (!warp.pending.empty() || barrierArrivals_ != 0) [[unlikely]]
        finishThreadBesideWaiters(thread);
}

void BlockExecutor::finishThreadBesideWaiters(unsigned thread) {
    if (faultIfAwaitedInCollective(thread)) return;
    if (barrierArrivals_ != 0 && barrierArrivals_ + finishedThreads_ == threadCount_) releaseBarrier();
}

bool BlockExecutor::faultIfAwaitedInCollective(unsigned thread) {
    const unsigned lane = thread & 31;
    for (const Collective *collective : warps_[thread >> 5].pending) {
        if ((collective->mask >> lane & 1u) && !(collective->arrived >> lane & 1u)) {
            fault(cudaErrorLaunchFailure, std::string("thread ") + std::to_string(thread) + " exited while lanes " +
                                              hex(collective->arrived) + " of its warp wait in " +
                                              operationName(collective->operation) + " with mask " +
                                              hex(collective->mask));
            return true;
        }
    }
    return false;
}

[[gnu::always_inline]] inline void BlockExecutor::suspendCurrent() {
    Runner *self = current_;
    switchTo(self, nextRunnable(self));
    if (faulted_) throw BlockAbort{};
}

void BlockExecutor::fault(cudaError_t error, std::string message) {
    if (faulted_) return;
    faulted_ = true;
    fault_.error = error;
    fault_.message = std::move(message);
}

void BlockExecutor::faultFromDevice(cudaError_t error, std::string message) {
    catchUpBeforeFault();
    fault(error, std::move(message));
    throw BlockAbort{};
}

int BlockExecutor::synchronizeBlock(int mode, int predicate) {
    catchUpWithThreadLoop();
    voteAtBarrier(mode, predicate);
    const unsigned arrivals = barrierArrivals_ + 1;
    if (arrivals + finishedThreads_ == threadCount_) {
        releaseBarrier();
        return barrierResult_;
    }
    barrierWaiters_[readyMask_ - barrierArrivals_] = current_;
    barrierArrivals_ = arrivals;
    suspendCurrent();
    return barrierResult_;
}

[[gnu::always_inline]] inline int BlockExecutor::synchronizePlainBarrier() {
    Runner *self = current_;
    const unsigned arrivals = barrierArrivals_;
    // Device code called from host code (no runner), the last thread to arrive, a block whose next
    // thread has to start first, and a faulted block take the general path. So does a thread of a
    // kernel's thread loop, which runs only while nothing is ready: the general path catches up
    // with the loop before it reads the block's counts.
    if (self == nullptr || arrivals + 1 + finishedThreads_ == threadCount_ || readyEmpty() || faulted_) [[unlikely]]
        return self == nullptr ? 0 : synchronizeBlock(0, 0);
    if (arrivals == 0) {
        barrierMode_ = 0;
        barrierAccumulator_ = 0;
    }
    barrierWaiters_[readyMask_ - arrivals] = self;
    barrierArrivals_ = arrivals + 1;
    resume(self, popReady());
    if (faulted_) [[unlikely]]
        throw BlockAbort{};
    return barrierResult_;
}

void BlockExecutor::synchronizeGroup(unsigned long long key, unsigned count) {
    catchUpWithThreadLoop();
    if (count <= 1) return;
    auto group = std::find_if(groupBarriers_.begin(), groupBarriers_.end(),
                              [&](const GroupBarrier &g) { return g.key == key; });
    if (group == groupBarriers_.end()) {
        groupBarriers_.push_back(GroupBarrier{key, count, {}});
        group = groupBarriers_.end() - 1;
    } else if (group->count != count) {
        faultFromDevice(cudaErrorLaunchFailure, groupSizeMismatchText(group->count, count));
    }
    if (group->waiters.size() + 1 == count) {
        for (Runner *waiter : group->waiters) pushReady(waiter);
        groupBarriers_.erase(group);
        return;
    }
    group->waiters.push_back(current_);
    suspendCurrent();
}

std::string BlockExecutor::groupSizeMismatchText(unsigned count, unsigned other) {
    return "threads of one group synchronise with different group sizes (" + std::to_string(count) + " and " +
           std::to_string(other) + ")";
}

void BlockExecutor::releaseBarrier() {
    // Every released thread reads barrierResult_ when it resumes; the next barrier cannot complete
    // (and change it) before all of them have resumed and arrived there.
    barrierResult_ = barrierMode_ == 0 ? 0 : barrierAccumulator_;
    // The waiters resume last come, first served: a round over a large block visits more stacks
    // than the cache holds, and the ones that waited last are the ones still in it. They are listed
    // from the end of their array down, so that array, in the common case of an empty ready queue,
    // becomes the queue as it stands.
    const unsigned first = readyMask_ + 1 - barrierArrivals_;
    if (readyEmpty()) {
        ready_.swap(barrierWaiters_);
        readyHead_ = first;
        readyTail_ = readyMask_ + 1;
    } else {
        for (unsigned i = first; i <= readyMask_; ++i) pushReady(barrierWaiters_[i]);
    }
    barrierArrivals_ = 0;
    barrierAccumulator_ = 0;
}

unsigned long long BlockExecutor::warpCollective(Device::WarpOperation operation, unsigned mask,
                                                 unsigned long long value, int operand, int width,
                                                 int *predicate) {
    catchUpWithThreadLoop();
    const unsigned thread = Device::currentThreadState.linearThread;
    Collective *collective = joinCollective(operation, mask, value, operand, width, thread);
    collective->waiter[thread & 31] = current_;
    if (collective->arrived == mask) {
        completeCollective(collective, thread >> 5);
        if (predicate) *predicate = current_->predicate;
        return current_->result;
    }
    Runner *self = current_;
    suspendCurrent();
    if (predicate) *predicate = self->predicate;
    return self->result;
}

BlockExecutor::Collective *BlockExecutor::joinCollective(Device::WarpOperation operation, unsigned mask,
                                                         unsigned long long value, int operand, int width,
                                                         unsigned thread) {
    const unsigned lane = thread & 31;
    const unsigned bit = 1u << lane;
    WarpState &warp = warps_[thread >> 5];
    if (!(mask & bit))
        faultFromDevice(cudaErrorLaunchFailure, std::string(operationName(operation)) + " called by lane " + std::to_string(lane) +
                                                    " with a member mask " + hex(mask) + " that excludes it");
    if (mask & ~warp.existingLanes)
        faultFromDevice(cudaErrorLaunchFailure, std::string(operationName(operation)) + " member mask " + hex(mask) +
                                                    " names lanes that are not threads of the block (" +
                                                    hex(warp.existingLanes) + ")");
    if (mask & exitedLanes_[thread >> 5])
        faultFromDevice(cudaErrorLaunchFailure, std::string(operationName(operation)) + " member mask " + hex(mask) +
                                                    " names lanes that have exited (" + hex(exitedLanes_[thread >> 5]) + ")");
    if (isShuffle(operation) && (width < 1 || width > 32 || (width & (width - 1)) != 0))
        faultFromDevice(cudaErrorLaunchFailure,
                        std::string(operationName(operation)) + " width " + std::to_string(width) + " is not a power of two up to 32");

    Collective *collective = nullptr;
    for (Collective *candidate : warp.pending)
        if (candidate->mask == mask && !(candidate->arrived & bit)) {
            collective = candidate;
            break;
        }
    if (!collective) {
        if (freeCollectives_.empty()) {
            collectivePool_.push_back(std::make_unique<Collective>());
            freeCollectives_.push_back(collectivePool_.back().get());
        }
        collective = freeCollectives_.back();
        freeCollectives_.pop_back();
        collective->operation = operation;
        collective->mask = mask;
        collective->arrived = 0;
        collective->width = width;
        warp.pending.push_back(collective);
    }
    if (collective->operation != operation || (isShuffle(operation) && collective->width != width))
        faultFromDevice(cudaErrorLaunchFailure, std::string("lanes of warp ") + std::to_string(thread >> 5) +
                                                    " with member mask " + hex(mask) + " reached different collectives (" +
                                                    operationName(collective->operation) + " and " + operationName(operation) + ")");
    collective->value[lane] = value;
    collective->operand[lane] = operand;
    collective->arrived |= bit;
    return collective;
}

void BlockExecutor::completeCollective(Collective *c, unsigned warpIndex) {
    unsigned long long results[32];
    const int predicate = collectiveResults(*c, results);
    for (unsigned lane = 0; lane < 32; ++lane) {
        if (!(c->mask >> lane & 1u)) continue;
        Runner *waiter = c->waiter[lane];
        waiter->result = results[lane];
        waiter->predicate = predicate;
        if (waiter != current_) pushReady(waiter);
    }
    retireCollective(c, warpIndex);
}

void BlockExecutor::retireCollective(Collective *c, unsigned warpIndex) {
    WarpState &warp = warps_[warpIndex];
    warp.pending.erase(std::find(warp.pending.begin(), warp.pending.end(), c));
    freeCollectives_.push_back(c);
}

int BlockExecutor::collectiveResults(const Collective &collective, unsigned long long results[32]) {
    using Op = Device::WarpOperation;
    const Collective *const c = &collective;
    int predicate = 0;
    const unsigned mask = c->mask;
    const int width = c->width;
    unsigned ballot = 0;
    if (c->operation == Op::All || c->operation == Op::Any || c->operation == Op::Ballot)
        for (unsigned lane = 0; lane < 32; ++lane)
            if ((mask >> lane & 1u) && c->value[lane] != 0) ballot |= 1u << lane;
    auto fold32 = [&](auto combine, auto start) {
        auto accumulator = start;
        for (unsigned lane = 0; lane < 32; ++lane)
            if (mask >> lane & 1u) accumulator = combine(accumulator, static_cast<decltype(start)>(c->value[lane]));
        return static_cast<unsigned long long>(static_cast<unsigned>(accumulator));
    };
    unsigned long long folded = 0;
    switch (c->operation) {
    case Op::ReduceAddUnsigned: folded = fold32([](unsigned a, unsigned b) { return a + b; }, 0u); break;
    case Op::ReduceMinUnsigned: folded = fold32([](unsigned a, unsigned b) { return std::min(a, b); }, ~0u); break;
    case Op::ReduceMaxUnsigned: folded = fold32([](unsigned a, unsigned b) { return std::max(a, b); }, 0u); break;
    case Op::ReduceMinSigned: folded = fold32([](int a, int b) { return std::min(a, b); }, 0x7fffffff); break;
    case Op::ReduceMaxSigned: folded = fold32([](int a, int b) { return std::max(a, b); }, static_cast<int>(0x80000000u)); break;
    case Op::ReduceAnd: folded = fold32([](unsigned a, unsigned b) { return a & b; }, ~0u); break;
    case Op::ReduceOr: folded = fold32([](unsigned a, unsigned b) { return a | b; }, 0u); break;
    case Op::ReduceXor: folded = fold32([](unsigned a, unsigned b) { return a ^ b; }, 0u); break;
    default: break;
    }
    bool allEqual = true;
    if (c->operation == Op::MatchAll) {
        const unsigned first = static_cast<unsigned>(std::countr_zero(mask));
        for (unsigned lane = 0; lane < 32; ++lane)
            if ((mask >> lane & 1u) && c->value[lane] != c->value[first]) allEqual = false;
        predicate = allEqual ? 1 : 0;
    }
    for (unsigned lane = 0; lane < 32; ++lane) {
        if (!(mask >> lane & 1u)) continue;
        const unsigned base = lane & ~static_cast<unsigned>(width - 1);
        const unsigned end = base + static_cast<unsigned>(width);
        long long source = lane;
        switch (c->operation) {
        case Op::ShuffleIndex:
            source = base + (static_cast<unsigned>(c->operand[lane]) & static_cast<unsigned>(width - 1));
            break;
        case Op::ShuffleUp:
            source = static_cast<long long>(lane) - static_cast<unsigned>(c->operand[lane]);
            if (source < static_cast<long long>(base)) source = lane;
            break;
        case Op::ShuffleDown:
            source = static_cast<long long>(lane) + static_cast<unsigned>(c->operand[lane]);
            if (source >= static_cast<long long>(end)) source = lane;
            break;
        case Op::ShuffleXor:
            source = lane ^ static_cast<unsigned>(c->operand[lane]);
            if (source >= static_cast<long long>(end)) source = lane;
            break;
        default: break;
        }
        unsigned long long result = 0;
        switch (c->operation) {
        case Op::ShuffleIndex:
        case Op::ShuffleUp:
        case Op::ShuffleDown:
        case Op::ShuffleXor:
            // A source lane outside the member mask is undefined on the hardware; give the caller's own.
            result = (source >= 0 && source < 32 && (mask >> source & 1u)) ? c->value[source] : c->value[lane];
            break;
        case Op::Synchronize: result = 0; break;
        case Op::All: result = ballot == mask; break;
        case Op::Any: result = ballot != 0; break;
        case Op::Ballot: result = ballot; break;
        case Op::MatchAny: {
            unsigned same = 0;
            for (unsigned other = 0; other < 32; ++other)
                if ((mask >> other & 1u) && c->value[other] == c->value[lane]) same |= 1u << other;
            result = same;
            break;
        }
        case Op::MatchAll: result = allEqual ? mask : 0; break;
        default: result = folded; break;
        }
        results[lane] = result;
    }
    return predicate;
}

void BlockExecutor::yieldCurrent() {
    catchUpWithThreadLoop();
    Runner *self = current_;
    if (readyEmpty() && nextThread_ < threadCount_ && !faulted_) {
        // Nothing is ready, but the block's next thread has not started (a thread spinning may wait
        // for it): a runner starts it first and queues this one (runThreads).
        yieldingRunner_ = self;
        switchTo(self, nextRunnable(self));
    } else {
        pushReady(self);
        Runner *next = nextRunnable(self);
        if (next != self) switchTo(self, next);
    }
    if (faulted_) throw BlockAbort{};
}

unsigned BlockExecutor::activeLaneMask() {
    catchUpWithThreadLoop();
    const unsigned warp = Device::currentThreadState.linearThread >> 5;
    return warps_[warp].existingLanes & ~exitedLanes_[warp];
}

std::string BlockExecutor::describeWaiting() const {
    std::string text;
    if (barrierArrivals_ != 0) text += std::to_string(barrierArrivals_) + " thread(s) wait at __syncthreads";
    auto describeGroup = [&](size_t waiting, unsigned count) {
        if (!text.empty()) text += "; ";
        text += std::to_string(waiting) + " of " + std::to_string(count) + " thread(s) of a group wait at its barrier";
    };
    for (const GroupBarrier &group : groupBarriers_) describeGroup(group.waiters.size(), group.count);
    for (unsigned g = 0; g < loopGroupCount_; ++g) describeGroup(loopGroups_[g].waiters.size(), loopGroups_[g].count);
    for (size_t w = 0; w < warps_.size(); ++w)
        for (const Collective *c : warps_[w].pending) {
            if (!text.empty()) text += "; ";
            text += "warp " + std::to_string(w) + " waits in " + operationName(c->operation) + " with mask " +
                    hex(c->mask) + " (arrived " + hex(c->arrived) + ")";
        }
    return text;
}

// Note [Consecutive blocks on one runner]: the blocks of a worker's chunk run one after another on
// the same executor. What the launch fixes (the kernel, its arguments, the block's shape and the
// queues sized for it) is set up once per chunk. And a block that finished cleanly on a runner (every
// thread done, nothing waiting, no fault) hands over to the next block there: the runner starts the
// next block's threads on its own stack instead of going back to the scheduling loop, so a block of
// a kernel that runs as a thread loop or a block loop costs its loop and a few stores, not two stack
// switches and the block's setup. Only a block that faults, deadlocks or ends the range goes back;
// a fault elsewhere in the grid stops the run before the next block.
void BlockExecutor::beginBlock(uint3 index) {
    blockIndex_ = index;
    ::blockIdx = index;
    nextThread_ = 0;
    finishedThreads_ = 0;
    threadLoopAttached_ = false;
    blockLoopRunning_ = false;
    yieldingRunner_ = nullptr;
    readyHead_ = readyTail_ = 0;
    barrierArrivals_ = 0;
    barrierAccumulator_ = 0;
    groupBarriers_.clear();
    path_ = KernelPath::ThreadLoop;
    std::fill(exitedLanes_.begin(), exitedLanes_.end(), 0u);
}

void BlockExecutor::recordPathOfBlock() {
    if (path_ == KernelPath::ThreadLoop) return;
    const auto path = static_cast<uint8_t>(path_);
    uint8_t known = context_->path.load(std::memory_order_relaxed);
    while (known < path && !context_->path.compare_exchange_weak(known, path, std::memory_order_relaxed)) {
    }
}

// Note [Thread-loop blocks back to back]: a block that its kernel's thread loop ran whole, from its
// first thread to its last in one call, leaves the executor as the block found it but for its index
// and thread counts: no thread waited, exited early or called into the engine, so no runner, queue,
// barrier, lane mark or path of it needs resetting. The next block of the range then starts with
// those few stores and runs in the same call of the loop, without the trip back through the runner's
// loop and the block's full setup, which cost a [256, 128] element-wise launch's 128 blocks about as
// much as their threads. A block that ends otherwise goes the usual way, and so does the next.
bool BlockExecutor::startNextThreadLoopBlock() {
    uint3 index;
    if (!takeNextBlockOfRange(index)) return false;
    blockIndex_ = index;
    ::blockIdx = index;
    nextThread_ = 0;
    finishedThreads_ = 0;
    return true;
}

bool BlockExecutor::takeNextBlockOfRange(uint3 &index) {
    if (nextBlock_ >= range_.end || (range_.stop && range_.stop->load(std::memory_order_relaxed))) return false;
    ++nextBlock_;
    // The next linear index, x fastest, without dividing.
    index = blockIndex_;
    if (++index.x == range_.gridX) {
        index.x = 0;
        if (++index.y == range_.gridY) {
            index.y = 0;
            ++index.z;
        }
    }
    return true;
}

bool BlockExecutor::startNextBlockOfRange() {
    // A block that finished cleanly leaves nothing behind: no thread waits, so no collective is
    // pending and no barrier holds anyone.
    uint3 index;
    if (faulted_ || finishedThreads_ != threadCount_ || !takeNextBlockOfRange(index)) return false;
    recordPathOfBlock();
    beginBlock(index);
    return true;
}

bool BlockExecutor::runBlocks(const KernelLaunchContext &context, const BlockRange &range, BlockFault &fault,
                              uint3 &faultedBlock) {
    if (range.first >= range.end) return true;
    const KernelLaunchDescription &launch = *context.launch;
    context_ = &context;
    entry_ = launch.entry;
    parameters_ = launch.arguments.pointers();
    blockDimension_ = uint3{launch.block.x, launch.block.y, launch.block.z};
    threadCount_ = launch.block.x * launch.block.y * launch.block.z;
    const size_t queueSize = std::bit_ceil(std::max(threadCount_, 1u));
    if (ready_.size() < queueSize) ready_.resize(queueSize);
    readyMask_ = static_cast<unsigned>(queueSize - 1);
    // The barrier's waiters may trade places with the ready queue: both have the queue's size.
    if (barrierWaiters_.size() < queueSize) barrierWaiters_.resize(queueSize);
    faulted_ = false;
    fault_ = BlockFault{};

    const unsigned warpCount = (threadCount_ + 31) / 32;
    warps_.resize(warpCount);
    exitedLanes_.assign(warpCount, 0);
    for (unsigned w = 0; w < warpCount; ++w) {
        const unsigned lanes = std::min(32u, threadCount_ - w * 32);
        warps_[w].existingLanes = lanes == 32 ? ~0u : ((1u << lanes) - 1);
        warps_[w].pending.clear();
    }

    const size_t sharedBytes = launch.dynamicSharedBytes;
    if (dynamicShared_.size() < sharedBytes + 128) dynamicShared_.resize(sharedBytes + 128);
    auto address = reinterpret_cast<uintptr_t>(dynamicShared_.data());
    dynamicSharedAligned_ = reinterpret_cast<unsigned char *>((address + 127) & ~uintptr_t(127));

    Device::ThreadState &state = Device::currentThreadState;
    ::blockDim = blockDimension_;
    ::gridDim = uint3{launch.grid.x, launch.grid.y, launch.grid.z};
    state.dynamicShared = dynamicSharedAligned_;
    state.launch = &context;
    activeExecutor = this;
    range_ = range;
    nextBlock_ = range.first + 1;
    const uint64_t gx = range.gridX, gy = range.gridY;
    beginBlock(uint3{static_cast<unsigned>(range.first % gx), static_cast<unsigned>(range.first / gx % gy),
                     static_cast<unsigned>(range.first / (gx * gy))});

    // The scheduling loop runs whenever no runner has another to switch to: at the start, when a
    // block has finished (and the range with it) or can never finish, and after a fault.
    for (;;) {
        if (faulted_) break;
        if (Runner *runner = nextRunnable(nullptr)) {
            switchTo(nullptr, runner);
            continue;
        }
        if (finishedThreads_ == threadCount_) {
            // A block that ended on the scheduling loop's side (its last runner could not go on)
            // hands over here.
            if (startNextBlockOfRange()) continue;
            break;
        }
        this->fault(cudaErrorLaunchFailure, "the block can never finish: " + describeWaiting());
        break;
    }

    if (faulted_) {
        // Unwind every CUDA thread still suspended in the block: each is in exactly one of the ready
        // queue (released or yielded, not yet resumed) and the lists of what it waits in; each ends up
        // idle in its runner.
        std::vector<Runner *> suspended;
        for (unsigned position = readyHead_; position != readyTail_; ++position)
            suspended.push_back(ready_[position & readyMask_]);
        readyHead_ = readyTail_ = 0;
        suspended.insert(suspended.end(), barrierWaiters_.begin() + (readyMask_ + 1 - barrierArrivals_),
                         barrierWaiters_.begin() + (readyMask_ + 1));
        for (const GroupBarrier &group : groupBarriers_)
            suspended.insert(suspended.end(), group.waiters.begin(), group.waiters.end());
        for (const WarpState &warp : warps_)
            for (const Collective *c : warp.pending)
                for (unsigned lane = 0; lane < 32; ++lane)
                    if (c->arrived >> lane & 1u) suspended.push_back(c->waiter[lane]);
        for (Runner *runner : suspended) switchTo(nullptr, runner);
        for (WarpState &warp : warps_) {
            for (Collective *c : warp.pending) freeCollectives_.push_back(c);
            warp.pending.clear();
        }
        barrierArrivals_ = 0;
        groupBarriers_.clear();
        fault = fault_;
        faultedBlock = blockIndex_;
    }
    state.launch = nullptr;
    state.dynamicShared = nullptr;
    activeExecutor = nullptr;
    recordPathOfBlock();
    context_ = nullptr;
    return !faulted_;
}

// ---- Engine calls from device code ----------------------------------------------------------

namespace Device {

namespace {
/// The executor of the block the calling thread runs, or null outside kernels (device functions
/// called from host code then act on the calling thread alone).
BlockExecutor *runningExecutor() { return activeExecutor && activeExecutor->running() ? activeExecutor : nullptr; }
}  // namespace

int synchronizeBlock(int mode, int predicate) {
    if (mode == 0 && activeExecutor != nullptr) [[likely]]
        return activeExecutor->synchronizePlainBarrier();
    BlockExecutor *executor = runningExecutor();
    if (!executor) return mode == 0 ? 0 : (predicate != 0);
    return executor->synchronizeBlock(mode, predicate);
}

void synchronizeGroup(unsigned long long key, unsigned count) {
    if (BlockExecutor *executor = runningExecutor()) executor->synchronizeGroup(key, count);
}

unsigned long long warpCollective(WarpOperation operation, unsigned mask, unsigned long long value, int operand,
                                  int width, int *predicate) {
    BlockExecutor *executor = runningExecutor();
    if (!executor) {
        if (predicate) *predicate = 1;
        return value;
    }
    return executor->warpCollective(operation, mask, value, operand, width, predicate);
}

unsigned activeLaneMask() {
    BlockExecutor *executor = runningExecutor();
    return executor ? executor->activeLaneMask() : 1u;
}

void raiseKernelTrap(const char *reason) {
    BlockExecutor *executor = runningExecutor();
    std::string message = reason ? reason : "__trap()";
    if (!executor) throw std::runtime_error("Device trap outside an emulated kernel: " + message);
    executor->faultFromDevice(cudaErrorLaunchFailure, message);
}

void raiseKernelAssertion(const char *expression, const char *file, unsigned line, const char *function) {
    std::string message = std::string("device-side assertion `") + (expression ? expression : "") + "` failed in " +
                          (function ? function : "?") + " at " + (file ? file : "?") + ":" + std::to_string(line);
    BlockExecutor *executor = runningExecutor();
    if (!executor) throw std::runtime_error(message);
    executor->faultFromDevice(cudaErrorAssert, message);
}

void yieldThread() {
    if (BlockExecutor *executor = runningExecutor()) executor->yieldCurrent();
}

void exitThread() {
    if (!runningExecutor()) throw std::runtime_error("exitThread called outside an emulated kernel");
    throw ThreadExitSignal{};
}

unsigned long long deviceClock() {
    return static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace Device

}  // namespace VexaEmulation
