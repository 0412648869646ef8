// The engine's side of block loops (Note [Block loops] in VexaEmulation/BlockLoop.h): the block
// executor runs a kernel's block loop when a block starts, records where each stopped thread waits,
// and between phases releases what the fiber engine would release.
#include "Kernel/KernelBlockExecutor.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace VexaEmulation {

// Note [Block loop scheduling]: a phase runs the runnable threads in increasing linear order, and
// each either stops at an engine call (vexaBlockLoopArrive) or finishes. So when thread t arrives,
// every runnable thread between the previous arrival and t has finished: the arrival notes those
// first (loopCursor_ marks how far the phase has been accounted for), which keeps the exited lanes
// as current as they are on fibers for the checks of a warp collective, and costs nothing while the
// threads arrive one after another. What an arrival completes (a warp collective whose lanes have
// all arrived, a full group, a yield) is released at once into loopReleased_, its results written;
// a __syncthreads is released after the phase, once every thread that has not finished is there.
// The scheduler then clears the waiting bits of what it released; a phase that released nothing with
// threads still unfinished is a block that can never finish. A thread's record is its resume word and
// a byte that says whether it finished, and nothing is allocated per phase: a plain __syncthreads
// costs an arrival that stores the thread's number and a release that clears its waiting bit.

void BlockExecutor::runBlockLoop(KernelThreadLoopFunction blockLoop) {
    blockLoopRunning_ = true;
    const ThreadLoopState state{&threadLoopAttached_, 0, threadCount_, blockDimension_};
    unsigned outcome = 0;
    try {
        outcome = blockLoop(parameters_, state);
    } catch (...) {
        // A fault from device code (named by its thread, as on the thread loop) or an exception of
        // the kernel's own; either ends the block.
        catchUpBeforeFault();
        endThreadByException();
        if (!faulted_) fault(cudaErrorLaunchFailure, "kernel " + entry_->name() + " left its block loop by an early exit");
        return;
    }
    blockLoopRunning_ = false;
    if (outcome == noThreadToFinish) {
        notePath(KernelPath::BlockLoop);
        nextThread_ = threadCount_;
        finishedThreads_ = threadCount_;
    } else if (outcome == blockLoopUnavailable) {
        // Not resumable: the thread loop and fibers run it, from this block on.
        entry_->blockLoop.store(nullptr, std::memory_order_relaxed);
    } else if (outcome == threadLoopDeclined) {
        notePath(KernelPath::FibersForMisalignedArgument);
    } else {
        fault(cudaErrorLaunchFailure, "the block loop of kernel " + entry_->name() + " ended with an unknown outcome");
    }
}

BlockLoopContext *BlockExecutor::beginBlockLoop(unsigned frameBytes) {
    if (!blockLoopRunning_) return nullptr;
    const unsigned count = threadCount_;
    if (loopResume_.size() < count) {
        loopResume_.resize(count);
        loopResults_.resize(count);
        loopPredicates_.resize(count);
        loopWarpRecords_.resize(count);
        loopThreads_.resize(count);
        loopBarrierWaiters_.resize(count);
        loopReleased_.resize(count);
    }
    const size_t frameStorage = size_t(count) * frameBytes + 64;
    if (loopFrames_.size() < frameStorage) loopFrames_.resize(frameStorage);
    std::fill_n(loopResume_.data(), count, 0u);
    std::fill_n(loopThreads_.data(), count, LoopThread::Unfinished);
    loopReleasedCount_ = 0;
    loopCursor_ = 0;
    loopGroupCount_ = 0;
    barrierArrivals_ = 0;
    barrierMode_ = 0;
    barrierAccumulator_ = 0;
    const auto address = reinterpret_cast<uintptr_t>(loopFrames_.data());
    blockLoopRun_.executor = this;
    blockLoopRun_.context = BlockLoopContext{loopResume_.data(),
                                             reinterpret_cast<unsigned char *>((address + 63) & ~uintptr_t(63)),
                                             loopResults_.data(),
                                             loopPredicates_.data(),
                                             count,
                                             frameBytes,
                                             loopWarpRecords_.data()};
    return &blockLoopRun_.context;
}

void BlockExecutor::leaveBlockLoop() {
    blockLoopRunning_ = false;
    notePath(KernelPath::BlockLoop);
    if (current_) recordRunningThread();
    // Nothing of the block runs after a fault, and no runner waits in what the loop had under way.
    nextThread_ = threadCount_;
    barrierArrivals_ = 0;
    loopReleasedCount_ = 0;
    for (unsigned g = 0; g < loopGroupCount_; ++g) loopGroups_[g].waiters.clear();
    loopGroupCount_ = 0;
    for (WarpState &warp : warps_) {
        for (Collective *c : warp.pending) freeCollectives_.push_back(c);
        warp.pending.clear();
    }
}

void BlockExecutor::faultBlockLoopProtocol(const std::string &what) {
    faultFromDevice(cudaErrorLaunchFailure, "the block loop of kernel " + entry_->name() + " broke its protocol: " + what);
}

void BlockExecutor::noteFinishedLoopThreads(unsigned begin, unsigned end) {
    if (end < begin || end > threadCount_) [[unlikely]]
        faultBlockLoopProtocol("thread " + std::to_string(end) + " arrived out of turn");
    for (unsigned thread = begin; thread < end; ++thread) {
        // A thread between two arrivals ran and finished or stopped at a plain barrier (below); or it
        // was not runnable (it waits, with the waiting bit set, or finished before).
        if (loopThreads_[thread] == LoopThread::Finished) continue;
        const unsigned word = loopResume_[thread];
        if (!(word & blockLoopWaiting)) [[unlikely]]
            faultBlockLoopProtocol("thread " + std::to_string(thread) + " returned without stopping");
        if (word == blockLoopFinished) {
            finishLoopThread(thread);
        } else if (word & blockLoopAtPlainBarrier) {
            // Stopped at a plain __syncthreads, which the body returns without calling the engine.
            // The bit goes, so that the thread counts once; a plain arrival votes nothing (the
            // barrier's mode is plain while no one waits there).
            loopResume_[thread] = word & ~blockLoopAtPlainBarrier;
            loopBarrierWaiters_[barrierArrivals_++] = thread;
        } else if (word & blockLoopAtWarpCollective) {
            loopResume_[thread] = word & ~blockLoopAtWarpCollective;
            joinLoopCollective(thread, loopWarpRecords_[thread]);
        }
    }
}

void BlockExecutor::finishLoopThread(unsigned thread) {
    loopThreads_[thread] = LoopThread::Finished;
    ++finishedThreads_;
    exitedLanes_[thread >> 5] |= 1u << (thread & 31);
    if (!warps_[thread >> 5].pending.empty() && faultIfAwaitedInCollective(thread)) abortFaultedBlock();
}

inline void BlockExecutor::arriveInBlockLoop(unsigned thread, unsigned kind, unsigned long long a0,
                                             unsigned long long a1, unsigned long long a2, unsigned long long a3,
                                             unsigned long long a4) {
    // The common case, a plain __syncthreads reached right after the thread before, stays a leaf
    // with nothing to save; everything else takes the general path.
    // (The barrier's mode is plain whenever no thread waits there: begun so, and reset on release.)
    if (thread == loopCursor_ && kind == static_cast<unsigned>(BlockLoopCall::Barrier) && a0 == 0) [[likely]] {
        loopCursor_ = thread + 1;
        loopBarrierWaiters_[barrierArrivals_++] = thread;
        return;
    }
    arriveInBlockLoopGenerally(thread, kind, a0, a1, a2, a3, a4);
}

void BlockExecutor::arriveInBlockLoopGenerally(unsigned thread, unsigned kind, unsigned long long a0,
                                               unsigned long long a1, unsigned long long a2, unsigned long long a3,
                                               unsigned long long a4) {
    if (thread != loopCursor_) [[unlikely]]
        noteFinishedLoopThreads(loopCursor_, thread);
    loopCursor_ = thread + 1;
    switch (static_cast<BlockLoopCall>(kind)) {
    case BlockLoopCall::Barrier: {
        // As synchronizeBlock.
        voteAtBarrier(static_cast<int>(a0), a1 != 0);
        loopBarrierWaiters_[barrierArrivals_++] = thread;
        return;
    }
    case BlockLoopCall::Group: arriveAtLoopGroup(thread, a0, static_cast<unsigned>(a1)); return;
    case BlockLoopCall::Warp: {
        const BlockLoopWarpRecord record{a2, static_cast<int>(static_cast<long long>(a3)), static_cast<unsigned>(a1),
                                         static_cast<int>(a0), static_cast<int>(static_cast<long long>(a4))};
        joinLoopCollective(thread, record);
        return;
    }
    case BlockLoopCall::Yield: releaseLoopThread(thread); return;
    }
    faultBlockLoopProtocol("thread " + std::to_string(thread) + " recorded an engine call of unknown kind " +
                           std::to_string(kind));
}

void BlockExecutor::joinLoopCollective(unsigned thread, const BlockLoopWarpRecord &record) {
    // A stop taken up after the thread ran (Note [Block loops]): a fault here names that thread, as
    // it would have when the thread made the call.
    const unsigned running = Device::currentThreadState.linearThread;
    const uint3 runningIndex = ::threadIdx;
    Device::currentThreadState.linearThread = thread;
    ::threadIdx = uint3{thread % blockDimension_.x, thread / blockDimension_.x % blockDimension_.y,
                        thread / blockDimension_.x / blockDimension_.y};
    Collective *collective = joinCollective(static_cast<Device::WarpOperation>(record.operation), record.mask,
                                            record.value, record.operand, record.width, thread);
    Device::currentThreadState.linearThread = running;
    ::threadIdx = runningIndex;
    if (collective->arrived != collective->mask) return;
    unsigned long long results[32];
    const int predicate = collectiveResults(*collective, results);
    const unsigned first = thread & ~31u;
    for (unsigned lane = 0; lane < 32; ++lane) {
        if (!(collective->mask >> lane & 1u)) continue;
        loopResults_[first + lane] = results[lane];
        loopPredicates_[first + lane] = predicate;
        releaseLoopThread(first + lane);
    }
    retireCollective(collective, thread >> 5);
}

namespace {

/// The results of a shuffle every lane of a warp called with the full mask and one width (a power of
/// two), straight from the lanes' records: collectiveResults' rules for that case, without copying
/// the records into a collective first.
void shuffleWholeWarp(const BlockLoopWarpRecord *records, Device::WarpOperation operation, unsigned width,
                      unsigned long long *results) {
    using Op = Device::WarpOperation;
    for (unsigned lane = 0; lane < 32; ++lane) {
        const unsigned base = lane & ~(width - 1), end = base + width;
        const auto operand = static_cast<unsigned>(records[lane].operand);
        long long source = lane;
        switch (operation) {
        case Op::ShuffleIndex: source = base + (operand & (width - 1)); break;
        case Op::ShuffleUp:
            source = static_cast<long long>(lane) - operand;
            if (source < static_cast<long long>(base)) source = lane;
            break;
        case Op::ShuffleDown:
            source = static_cast<long long>(lane) + operand;
            if (source >= static_cast<long long>(end)) source = lane;
            break;
        default:  // ShuffleXor
            source = lane ^ operand;
            if (source >= static_cast<long long>(end)) source = lane;
            break;
        }
        results[lane] = records[source >= 0 && source < 32 ? source : lane].value;
    }
}

}  // namespace

bool BlockExecutor::releaseUniformWarps() {
    // Only whole warps of lanes that all took part alike; anything else (a partial warp, another mask,
    // lanes disagreeing) the ordinary path takes up thread by thread, with its checks and messages.
    if (threadCount_ % 32 != 0 || finishedThreads_ != 0) return false;
    const BlockLoopWarpRecord *const records = loopWarpRecords_.data();
    for (unsigned first = 0; first < threadCount_; first += 32) {
        const BlockLoopWarpRecord &leader = records[first];
        const auto operation = static_cast<Device::WarpOperation>(leader.operation);
        if (!warps_[first >> 5].pending.empty() || leader.operation < 0 ||
            leader.operation > static_cast<int>(Device::WarpOperation::ReduceXor) ||
            (isShuffle(operation) && (leader.width < 1 || leader.width > 32 || (leader.width & (leader.width - 1)) != 0)))
            return false;
        for (unsigned lane = 0; lane < 32; ++lane) {
            const BlockLoopWarpRecord &record = records[first + lane];
            if (record.mask != ~0u || record.operation != leader.operation || (isShuffle(operation) && record.width != leader.width))
                return false;
        }
    }
    Collective &collective = uniformCollective_;
    collective.mask = ~0u;
    collective.arrived = ~0u;
    unsigned long long results[32];
    for (unsigned first = 0; first < threadCount_; first += 32) {
        collective.operation = static_cast<Device::WarpOperation>(records[first].operation);
        if (isShuffle(collective.operation)) {
            shuffleWholeWarp(records + first, collective.operation, static_cast<unsigned>(records[first].width),
                             loopResults_.data() + first);
            std::fill_n(loopPredicates_.data() + first, 32, 0);
            continue;
        }
        if (collective.operation == Device::WarpOperation::Synchronize) {
            // __syncwarp: nothing to exchange, every lane gets 0 (as collectiveResults gives it).
            std::fill_n(loopResults_.data() + first, 32, 0ull);
            std::fill_n(loopPredicates_.data() + first, 32, 0);
            continue;
        }
        collective.width = records[first].width;
        for (unsigned lane = 0; lane < 32; ++lane) {
            collective.value[lane] = records[first + lane].value;
            collective.operand[lane] = records[first + lane].operand;
        }
        const int predicate = collectiveResults(collective, results);
        std::copy_n(results, 32, loopResults_.data() + first);
        std::fill_n(loopPredicates_.data() + first, 32, predicate);
    }
    return true;
}

void BlockExecutor::arriveAtLoopGroup(unsigned thread, unsigned long long key, unsigned count) {
    // As synchronizeGroup: a group of one does not wait; exited threads do not count.
    if (count <= 1) {
        releaseLoopThread(thread);
        return;
    }
    const auto active = loopGroups_.begin() + loopGroupCount_;
    auto group = std::find_if(loopGroups_.begin(), active, [&](const auto &g) { return g.key == key; });
    if (group == active) {
        if (loopGroupCount_ == loopGroups_.size()) loopGroups_.emplace_back();
        group = loopGroups_.begin() + loopGroupCount_++;
        group->key = key;
        group->count = count;
    } else if (group->count != count) {
        faultFromDevice(cudaErrorLaunchFailure, groupSizeMismatchText(group->count, count));
    }
    group->waiters.push_back(thread);
    if (group->waiters.size() < count) return;
    for (const unsigned waiter : group->waiters) releaseLoopThread(waiter);
    group->waiters.clear();
    // The groups still waited at keep their order (it is the order the deadlock message lists them in).
    std::rotate(group, group + 1, loopGroups_.begin() + loopGroupCount_);
    --loopGroupCount_;
}

bool BlockExecutor::releaseWarpsStoppedApart() {
    // Every thread ran in the phase and stopped at a warp collective, and the collectives agree
    // warp by warp (releaseUniformWarps checks that): taken up thread by thread they would release
    // the same lanes with the same results.
    constexpr unsigned atCollective = blockLoopWaiting | blockLoopAtWarpCollective;
    unsigned *const resume = loopResume_.data();
    for (unsigned thread = 0; thread < threadCount_; ++thread)
        if ((resume[thread] & atCollective) != atCollective || resume[thread] == blockLoopFinished) return false;
    if (!releaseUniformWarps()) return false;
    for (unsigned thread = 0; thread < threadCount_; ++thread) resume[thread] &= ~atCollective;
    return true;
}

bool BlockExecutor::scheduleBlockLoop() {
    // A warp collective the compiler copied into several places (one per way through an `if`
    // before it) stops the lanes of a warp at different words: the skeleton leaves such a phase to
    // the scheduler, which still releases the whole block at once when every warp's lanes agree.
    if (loopCursor_ == 0 && loopReleasedCount_ == 0 && barrierArrivals_ == 0 && releaseWarpsStoppedApart()) return true;
    if (loopCursor_ != threadCount_) noteFinishedLoopThreads(loopCursor_, threadCount_);
    loopCursor_ = 0;
    unsigned *const resume = loopResume_.data();
    unsigned released = loopReleasedCount_;
    for (unsigned i = 0; i < loopReleasedCount_; ++i) resume[loopReleased_[i]] &= ~blockLoopWaiting;
    loopReleasedCount_ = 0;
    // Exited threads count as arrived at __syncthreads, as on fibers.
    if (barrierArrivals_ != 0 && barrierArrivals_ + finishedThreads_ == threadCount_) {
        const unsigned long long result = static_cast<unsigned>(barrierMode_ == 0 ? 0 : barrierAccumulator_);
        unsigned long long *const results = loopResults_.data();
        const unsigned *const waiters = loopBarrierWaiters_.data();
        for (unsigned i = 0; i < barrierArrivals_; ++i) {
            const unsigned thread = waiters[i];
            resume[thread] &= ~blockLoopWaiting;
            results[thread] = result;
        }
        released += barrierArrivals_;
        barrierArrivals_ = 0;
        barrierMode_ = 0;
        barrierAccumulator_ = 0;
    }
    if (released != 0) return true;
    if (finishedThreads_ == threadCount_) return false;
    faultFromDevice(cudaErrorLaunchFailure, "the block can never finish: " + describeWaiting());
}

}  // namespace VexaEmulation

// ---- The engine calls of block loops ----------------------------------------------------------

using VexaEmulation::BlockExecutor;
using VexaEmulation::BlockLoopContext;

extern "C" BlockLoopContext *vexaBeginBlockLoop(unsigned frameBytes) {
    BlockExecutor *executor = BlockExecutor::runningOnThisThread();
    BlockLoopContext *context = executor ? executor->beginBlockLoop(frameBytes) : nullptr;
    if (!context) throw std::logic_error("vexaBeginBlockLoop called outside the block loop of a running block");
    return context;
}

extern "C" void vexaBlockLoopArrive(BlockLoopContext *context, unsigned thread, unsigned kind, unsigned long long a0,
                                    unsigned long long a1, unsigned long long a2, unsigned long long a3,
                                    unsigned long long a4) {
    BlockExecutor::ofBlockLoop(context).arriveInBlockLoop(thread, kind, a0, a1, a2, a3, a4);
}

extern "C" bool vexaBlockLoopReleaseWarps(BlockLoopContext *context) {
    return BlockExecutor::ofBlockLoop(context).releaseUniformWarps();
}

extern "C" bool vexaScheduleBlockLoop(BlockLoopContext *context) {
    return BlockExecutor::ofBlockLoop(context).scheduleBlockLoop();
}
