// The kernel worker pool; see Note [Kernel worker pool] in KernelWorkerPool.h.
#include "Kernel/KernelWorkerPool.h"

#include "Kernel/FutexWord.h"
#include "Kernel/KernelBlockExecutor.h"

#include <omp.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <thread>
#include <utility>

namespace VexaEmulation {

namespace {
// How long an idle worker (or a launcher whose blocks are all taken) polls before it sleeps: enough
// for back-to-back launches, short enough to give a busy machine its cores back.
constexpr auto idleSpin = std::chrono::microseconds(50);
// Note [Idle workers between launches]: a worker that finds no blocks left polls for the next
// launch before it sleeps, and a sleeping one costs the next launch its wake-up (a futex wake and,
// on a virtual machine, the wake of an idle processor: some 0.3 ms each on 15 cores, where a grid of
// 65,536 blocks takes 7 ms). Workers run out of blocks while the last chunks of a launch still run
// elsewhere, often longer than the 50 microseconds they poll, while the next launch of a stream
// typically follows the end of the last within some 40 microseconds; so 13 of 14 workers slept
// between every two such launches (1 to 2.5 of 14 since). A worker that has just run blocks
// therefore polls until 50 microseconds after the launches still running have ended, up to a bound,
// so that a launch of one very long block does not keep the others polling while it runs. Workers
// that found nothing to do keep the plain 50 microseconds: a stream of small launches, each taking
// a few of them, does not keep the rest of the pool awake.
constexpr auto longestIdleSpin = std::chrono::milliseconds(2);
// Note [Few polling workers]: every idle worker used to poll, each in a loop of yields, so between
// the launches of a small network's training step the 14 workers of this machine took most of the
// processor time (46% of the samples of a batch-32 step, nearly all of it thread switches in their
// yields), time the stream runners and the product library's threads, which run the step, had to
// share with them. Only `maxPollingWorkers` poll at once now; the others sleep at once and are woken
// by the launches that have use for them (Note [Waking sleeping workers]). A small launch finds the
// pollers awake; a large one costs the wake of the rest, some tens of microseconds of a launch that
// runs for far longer.
constexpr uint32_t maxPollingWorkers = 4;

// Note [Launches that wake sleeping workers]: with few workers polling (Note [Few polling workers]),
// a launch that woke every sleeper it has blocks for would wake ten workers for sixteen blocks of a
// microsecond each, which arrive after the blocks have run. Whether a launch needs them cannot be
// read from its grid (a few blocks may each loop over a long row), but a training step launches the
// same kernels with the same grids again and again: the pool remembers, per kernel and grid, whether
// its last launch ran longer than `shortLaunch`, and wakes sleepers only for a launch whose last run
// was long or that it has not seen. The memo is a fixed table of words read and written without a
// lock; a collision or a lost update only costs speed once. It also says whether the launch ran
// without fibers: a submitting thread runs only such brief launches itself (Note [Work run by its
// submitter] in Streams.h), as every thread that runs blocks on fibers keeps a stack per CUDA thread
// of its own, which host threads should not pile up.
constexpr auto shortLaunch = std::chrono::microseconds(30);

class LaunchLengthMemo {
public:
    /// The key of a launch's shape; never 0, even without its two lowest bits.
    static uint64_t keyOf(const void *work, std::initializer_list<uint64_t> shape) {
        uint64_t key = reinterpret_cast<uintptr_t>(work);
        for (const uint64_t part : shape) key = (key ^ part) * 0x9E3779B97F4A7C15ull;
        return key | 4;
    }
    static uint64_t keyOf(const KernelLaunchDescription &launch) {
        return keyOf(launch.entry, {launch.grid.x, launch.grid.y, launch.grid.z, launch.block.x, launch.block.y,
                                    launch.block.z});
    }
    /// Whether the shape's last launch was seen and short.
    bool wasShort(uint64_t key) const { return lastRunHad(key, shortBit); }
    /// Whether the shape's last launch was seen, short, and ran no thread on fibers.
    bool wasShortWithoutFibers(uint64_t key) const { return lastRunHad(key, shortBit | withoutFibersBit); }
    /// The time the shape's last launch kept its participants busy, summed over them (Note
    /// [Participants of a launch]); zero for a shape not seen.
    std::chrono::nanoseconds lastWork(uint64_t key) const {
        const Entry &entry = entries_[key % entryCount];
        const uint64_t work = entry.workNanoseconds.load(std::memory_order_relaxed);
        if ((entry.tag.load(std::memory_order_relaxed) & ~flagBits) != (key & ~flagBits)) return {};
        return std::chrono::nanoseconds(work);
    }
    void record(uint64_t key, std::chrono::steady_clock::duration length, bool withoutFibers,
                std::chrono::nanoseconds work = {}) {
        Entry &entry = entries_[key % entryCount];
        // The work first: a reader that finds the new tag with the old work only misjudges once.
        entry.workNanoseconds.store(uint64_t(std::max<int64_t>(1, work.count())), std::memory_order_relaxed);
        entry.tag.store((key & ~flagBits) | (length < shortLaunch ? shortBit : 0) | (withoutFibers ? withoutFibersBit : 0),
                        std::memory_order_relaxed);
    }

private:
    bool lastRunHad(uint64_t key, uint64_t flags) const {
        const uint64_t seen = entries_[key % entryCount].tag.load(std::memory_order_relaxed);
        return (seen & ~flagBits) == (key & ~flagBits) && (seen & flags) == flags;
    }
    // The key's bits but the two lowest, which say whether the launch was short and ran without fibers.
    static constexpr uint64_t shortBit = 1, withoutFibersBit = 2, flagBits = 3;
    static constexpr size_t entryCount = 4096;
    struct Entry {
        std::atomic<uint64_t> tag{0};
        std::atomic<uint64_t> workNanoseconds{0};
    };
    Entry entries_[entryCount];
};

LaunchLengthMemo &launchLengthMemo() {
    static auto *memo = new LaunchLengthMemo;  // never destroyed, like the pool
    return *memo;
}
}  // namespace

// Note [The end of a shared launch]: the launcher of a shared launch, once every block is claimed,
// polls a moment for the last chunks to end and then sleeps on the grid's `finished` word (Note
// [Futex words]). It moves the word from `running` to `launcherAsleep` before it sleeps; whoever ends
// the last chunk swaps in `allBlocksRun` and wakes it if the old value says it sleeps. Both change the
// one word with a read-modify-write, so the end cannot slip between the launcher's last look and its
// sleep.
constexpr uint32_t running = 0, allBlocksRun = 1, launcherAsleep = 2;

/// A participant's share of a launch's blocks (Note [Home ranges of a launch]): the next block to
/// claim from it, by its owner first and then by anyone, and its end.
struct alignas(64) BlockRange {
    std::atomic<uint64_t> next{0};
    uint64_t end = 0;
};

struct KernelWorkerPool::Grid {
    // Written by the workers all the time, each on its own cache line.
    BlockRange *ranges = &soleRange;
    BlockRange soleRange;  // a launch in one range, as most run alone, allocates nothing
    std::unique_ptr<BlockRange[]> ownedRanges;
    uint64_t rangeCapacity = 0;
    uint64_t rangeCount = 0;
    alignas(64) std::atomic<uint64_t> doneBlocks{0};
    // Beside doneBlocks, which each chunk's end writes right after it: one line moves, not two.
    std::atomic<int64_t> busyNanoseconds{0};  // the chunks' run time, summed over the participants
    // Written by the launcher before the launch is published, then only read.
    alignas(64) const KernelLaunchContext *context = nullptr;
    const std::function<void(int64_t, int64_t)> *hostBody = nullptr;  // a host loop instead of blocks
    uint64_t totalBlocks = 0;
    uint64_t gridX = 1, gridY = 1;  // copied: a late worker must not read the launcher's frame
    unsigned threadsPerBlock = 1;   // copied too, for the runner budget
    uint64_t chunk = 1;
    bool shared = false;  // handed to the workers, not run by the launcher alone
    std::atomic<bool> live{false};     // blocks of the launch are being handed out
    std::atomic<bool> faulted{false};
    std::atomic<uint32_t> finished{running};  // Note [The end of a shared launch]
    alignas(64) std::atomic<unsigned> users{0};  // workers looking at the slot
    std::atomic<bool> owned{false};              // a launcher holds the slot
    std::mutex faultMutex;
    cudaError_t error = cudaSuccess;
    std::string message;
    std::exception_ptr hostError;

    /// Divides the blocks into `participants` contiguous ranges, one per participant, that start at
    /// multiples of the chunk (so that only the launch's last chunk is short).
    void divide(uint64_t participants) {
        if (participants > 1 && participants > rangeCapacity) {
            ownedRanges.reset(new BlockRange[participants]);
            rangeCapacity = participants;
        }
        ranges = participants > 1 ? ownedRanges.get() : &soleRange;
        rangeCount = participants;
        const uint64_t chunks = (totalBlocks + chunk - 1) / chunk;
        const uint64_t share = chunks / participants, extra = chunks % participants;
        uint64_t start = 0;
        for (uint64_t p = 0; p < participants; ++p) {
            ranges[p].next.store(start, std::memory_order_relaxed);
            start = std::min(totalBlocks, start + (share + (p < extra ? 1 : 0)) * chunk);
            ranges[p].end = start;
        }
    }
    bool hasUnclaimedBlocks() const {
        for (uint64_t p = 0; p < rangeCount; ++p)
            if (ranges[p].next.load(std::memory_order_relaxed) < ranges[p].end) return true;
        return false;
    }
};

namespace {
/// Note [Home ranges of a launch]: a launch's blocks are divided into one contiguous range per
/// participant, and each participant (worker i takes range i + 1, the launcher range 0) claims
/// chunks of its own range before it helps with the others', in turn. A worker thus runs the same
/// blocks in every launch of the same grid, and the blocks of one launch tend to read what the same
/// blocks of the last one wrote: an element-wise kernel over 2^24 floats (192 MiB) finds a good part
/// of its data still in the worker's own caches, where a shared counter handed every worker
/// different blocks each time. A participant that is late or descheduled loses its range to the
/// others, as before. Small launches keep one range for all (homeRangesPay).
///
/// Note [Chunks of a launch]: the participants claim blocks in chunks.
/// The launch ends when the last chunk does, so while the others wait for it, the chunk a worker
/// claimed last is what the launch loses: with eight chunks per participant, a grid of 65,536
/// one-element blocks on 15 cores left the launcher idle for some 8% of every launch. Chunks of
/// 1/32 of a participant's share bound that loss at a few percent; they are never smaller than some
/// 2,048 CUDA threads (microseconds of work even for empty threads), so that the claims, which
/// the participants make on shared cache lines, stay rare against the blocks they hand out, and never larger
/// than 1/8 of a share, so that a grid of few, large blocks still spreads over every participant.
/// A grid of fewer than eight blocks per participant takes claims of some 2,048 CUDA threads too, as
/// many as give each participant one, not claims of one block: Adam's update of the demo network's
/// first layer is 98 blocks of 256 threads, about half a microsecond each, and each claim of one cost
/// its claimer two read-modify-writes on lines every participant writes and the setup of a run of
/// blocks. In claims of seven its best time on the pool, run after run on a busy machine, was 0.33 to
/// 0.35 ns per element, against 0.33 to 0.58 in claims of one.
uint64_t blocksPerChunk(uint64_t totalBlocks, uint64_t participants, uint64_t threadsPerBlock) {
    constexpr uint64_t threadsPerClaim = 2048;
    const uint64_t coarsest = totalBlocks / (participants * 8);
    const uint64_t finest = totalBlocks / (participants * 32);
    const uint64_t worthAClaim = (threadsPerClaim + threadsPerBlock - 1) / std::max<uint64_t>(1, threadsPerBlock);
    if (coarsest == 0)
        return std::max<uint64_t>(1, std::min(worthAClaim, (totalBlocks + participants - 1) / participants));
    return std::max<uint64_t>(1, std::min(coarsest, std::max(finest, worthAClaim)));
}

/// Note [Participants of a launch]: a launch of a few microseconds of work ran slower on the pool
/// than on its launcher alone. Handing blocks to another thread costs each claim two read-modify-writes
/// on lines every participant writes and a setup of its run of blocks, each helper arrives a
/// microsecond or more after the launch is posted, and the blocks it runs read what other processors
/// wrote last, line by line from their caches. Fused element-wise kernels over [256, 128] at a
/// batch-256 training step took 30 to 40 microseconds on the pool, claims of one block on five to
/// eight threads, and 7 alone; the regression network's kernels over [32, 64], with a tanh each,
/// were no faster on four threads than on two. So the pool remembers, per kernel and grid, how long
/// its last launch kept its participants busy, summed over them, and gives the next launch one
/// participant per whole `workPerParticipant` of that work: a launch of less than twice that runs on
/// its launcher alone, in one claim, without a slot, a wake or a join. Shared, the same blocks keep
/// their participants busier than alone (the last writers' lines move between caches), so a launch
/// that spread over two participants a serial run's 5 microseconds measured 10 or more: with one
/// participant per started `workPerParticipant` it never went back to one (half the launches of
/// [256, 128] ran shared). Rounded down, a launch preempted once returns in a launch or two. A shape
/// not seen yet, whose work is unknown, gets every participant it has blocks for.
constexpr auto workPerParticipant = std::chrono::microseconds(8);

uint64_t participantsFor(uint64_t totalBlocks, uint64_t mostParticipants, std::chrono::nanoseconds lastWork) {
    uint64_t participants = std::min(totalBlocks, mostParticipants);
    if (lastWork.count() > 0) participants = std::min<uint64_t>(participants, uint64_t(lastWork / workPerParticipant));
    return std::max<uint64_t>(1, participants);
}

/// Whether a launch is large enough for home ranges (Note [Home ranges of a launch]): each share must
/// hold a few chunks and, for kernels, some 32 thousand CUDA threads. In a smaller one, what the
/// caches could keep is small, and the participants, waking one after another, would each probe
/// every range for what is left instead of one counter. At 65 thousand, a fused element-wise kernel
/// over [4096, 128] (2 MiB in, 2 out) on 15 participants shared one counter: its 256 claims of 8 blocks
/// each moved the counter's line between the processors, and each participant wrote lines of the
/// output that another had written in the last launch. In home ranges, on a machine loaded by 15 to
/// 20 other threads, its best time alone went from 0.08-0.14 to 0.06-0.11 ns per element, and after a
/// copy had written its input from 0.14-0.17 to 0.09-0.13; on a quieter machine the two are alike.
bool homeRangesPay(uint64_t threads, uint64_t blocks, uint64_t participants, uint64_t chunk) {
    constexpr uint64_t threadsPerShare = 32768;
    constexpr uint64_t chunksPerShare = 4;
    return blocks / participants >= chunksPerShare * chunk && (threads == 0 || threads / participants >= threadsPerShare);
}

/// Makes OpenMP regions started on the calling thread use one thread while it runs a host loop's
/// ranges (Note [Host loops on the kernel workers]); restores the thread's setting afterwards.
class SingleThreadedOpenMp {
public:
    SingleThreadedOpenMp() : previous_(omp_get_max_threads()) { omp_set_num_threads(1); }
    ~SingleThreadedOpenMp() { omp_set_num_threads(previous_); }
    SingleThreadedOpenMp(const SingleThreadedOpenMp &) = delete;
    SingleThreadedOpenMp &operator=(const SingleThreadedOpenMp &) = delete;

private:
    int previous_;
};
}  // namespace

KernelWorkerPool &KernelWorkerPool::instance() {
    static KernelWorkerPool *pool = new KernelWorkerPool;  // never destroyed, see the Note
    return *pool;
}

KernelWorkerPool::KernelWorkerPool() : slots_(new Grid[slotCount]) {
    unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    workerCount_ = hardware > 1 ? hardware - 1 : 0;
    if (const char *setting = std::getenv("VEXA_EMULATION_KERNEL_WORKERS")) {
        char *end = nullptr;
        const long value = std::strtol(setting, &end, 10);
        if (end != setting && *end == '\0' && value >= 0 && value <= 4096)
            workerCount_ = static_cast<unsigned>(value);
        else
            std::fprintf(stderr,
                         "Vexa warning: VEXA_EMULATION_KERNEL_WORKERS='%s' is not a whole number from 0 to 4096; "
                         "the kernel engine uses %u workers\n",
                         setting, workerCount_);
    }
}

void KernelWorkerPool::startWorkers() {
    std::call_once(started_, [this] {
        for (unsigned i = 0; i < workerCount_; ++i) std::thread([this, i] { workerLoop(i + 1); }).detach();
    });
}

bool KernelWorkerPool::helpLiveGrid(unsigned lane) {
    uint64_t live = liveSlots_.load(std::memory_order_acquire);
    bool helped = false;
    while (live) {
        Grid &grid = slots_[std::countr_zero(live)];
        live &= live - 1;
        // Announce first, then look (Note [Handing grids to workers without a lock]).
        grid.users.fetch_add(1, std::memory_order_seq_cst);
        if (grid.live.load(std::memory_order_seq_cst) && grid.hasUnclaimedBlocks()) {
            runChunks(grid, lane);
            helped = true;
        }
        grid.users.fetch_sub(1, std::memory_order_release);
    }
    return helped;
}

void KernelWorkerPool::workerLoop(unsigned lane) {
    omp_set_num_threads(1);  // a worker only runs host loops' ranges with OpenMP inside
    bool ranBlocks = false;  // the last look found blocks: their launch may still be running
    for (;;) {
        uint32_t seen = posted_.load(std::memory_order_acquire);
        if (helpLiveGrid(lane)) {
            ranBlocks = true;
            continue;
        }
        // Poll for the next launch a moment before sleeping: launches often follow one another. After
        // running blocks, the moment counts from the end of the launches still running (Note [Idle
        // workers between launches]). Only a few workers poll (Note [Few polling workers]).
        uint32_t polling = pollingWorkers_.load(std::memory_order_relaxed);
        while (polling < maxPollingWorkers &&
               !pollingWorkers_.compare_exchange_weak(polling, polling + 1, std::memory_order_relaxed)) {
        }
        if (polling < maxPollingWorkers) {
            const auto started = std::chrono::steady_clock::now();
            auto spinEnd = started + idleSpin;
            while (posted_.load(std::memory_order_acquire) == seen) {
                const auto now = std::chrono::steady_clock::now();
                if (ranBlocks && liveSlots_.load(std::memory_order_relaxed) != 0)
                    spinEnd = std::min(started + longestIdleSpin, now + idleSpin);
                if (now >= spinEnd) break;
                std::this_thread::yield();
            }
            pollingWorkers_.fetch_sub(1, std::memory_order_seq_cst);
        }
        ranBlocks = false;
        // A launch posted while this worker polled may have left it the wakes of the sleepers it
        // needs (Note [Waking sleeping workers]).
        if (posted_.load(std::memory_order_seq_cst) != seen) {
            passOnWakes(pollerWakesOwed_, 1);
            continue;
        }
        // Counted before the last look, so that a launcher posting meanwhile sees a sleeper to wake.
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        while (posted_.load(std::memory_order_seq_cst) == seen) futexWait(posted_, seen);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        passOnWakes(wakesOwed_, 2);
    }
}

// Note [Waking sleeping workers]: one futex wake of a worker asleep on an idle processor costs the
// waker some 7.5 microseconds on this virtual machine (the kernel wakes the processor as well). Woken
// all by the launcher, 14 sleepers kept it in the call for 105 microseconds, while the workers it had
// woken first ran the launch's blocks without it: an empty launch of 1,024 blocks took 150 instead of
// 22 microseconds after a pause. So the launcher wakes one worker and leaves the rest owed: each
// woken worker wakes up to two more before it looks for blocks, and the wakes spread as a tree,
// about four rounds deep for the whole pool. A wake owed but no longer needed (the worker was awake
// by then) only wakes nobody or a worker that finds nothing to do and sleeps again. In a large
// launch (one in home ranges, Note [Home ranges of a launch]) that finds a worker polling (Note [Few
// polling workers]), the launcher wakes nobody itself: it leaves one wake to each poller it counts
// (`pollerWakesOwed_`), which sees the launch first and passes it on before it looks for blocks, and
// the rest owed as before, so the launcher starts on its blocks at once. Its own wake had kept it 8
// microseconds from its blocks in every such launch, and at times 130, its processor descheduled in
// the call on a busy machine, while the workers ran the launch without it. A smaller launch keeps
// the launcher's wake: there the pollers' help at once is worth more than the launcher's (the
// regression network's batch-32 step measured 5 to 15% longer in three alternated runs with every
// poller's wake before its help).
// The launcher reads the pollers' count after it posts and a poller reads the post count
// after it stops counting itself (both sequentially consistent), so a launcher that counts a poller
// is sure that poller sees the launch.
void KernelWorkerPool::passOnWakes(std::atomic<uint32_t> &wakes, int most) {
    for (int wake = 0; wake < most; ++wake) {
        uint32_t owed = wakes.load(std::memory_order_relaxed);
        while (owed != 0 && !wakes.compare_exchange_weak(owed, owed - 1, std::memory_order_relaxed)) {
        }
        if (owed == 0) return;
        futexWake(posted_, 1);
    }
}

/// Records the first fault of a launch; the others are dropped.
void KernelWorkerPool::recordFault(Grid &grid, cudaError_t error, std::string message) {
    std::lock_guard lock(grid.faultMutex);
    if (!grid.faulted.exchange(true)) {
        grid.error = error;
        grid.message = std::move(message);
    }
}

namespace {
/// Whether the calling participant (`lane`, the launcher being 0) takes blocks of `grid`'s kernel:
/// only while the runner budget has room for a runner per thread of a block (Note [Runner budget]),
/// and always for the launcher, whose claims report an executor it could not make.
bool runnersBudgeted(unsigned threadsPerBlock, unsigned lane, BlockExecutor *&executor) noexcept {
    try {
        executor = &BlockExecutor::forThisThread();
        return executor->budgetRunnersFor(threadsPerBlock, lane == 0);
    } catch (...) {
        executor = nullptr;
        return lane == 0;
    }
}
}  // namespace

void KernelWorkerPool::runChunks(Grid &grid, unsigned lane) {
    const uint64_t gx = grid.gridX, gy = grid.gridY;
    BlockExecutor *executor = nullptr;
    if (!grid.hostBody && !runnersBudgeted(grid.threadsPerBlock, lane, executor)) return;
    // The participant's own range first, then the others' in turn; a range found empty stays empty.
    const uint64_t rangeCount = grid.rangeCount;
    uint64_t current = lane % rangeCount;
    for (uint64_t emptied = 0; emptied < rangeCount;) {
        BlockRange &range = grid.ranges[current];
        const uint64_t first = range.next.fetch_add(grid.chunk, std::memory_order_relaxed);
        if (first >= range.end) {
            current = current + 1 == rangeCount ? 0 : current + 1;
            ++emptied;
            continue;
        }
        const uint64_t last = std::min(range.end, first + grid.chunk);
        // Alone, the launcher's chunk is its launch, which it times itself.
        const auto chunkStart = grid.shared ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        if (grid.hostBody) {
            if (!grid.faulted.load(std::memory_order_relaxed)) {
                try {
                    (*grid.hostBody)(int64_t(first), int64_t(last));
                } catch (...) {
                    std::lock_guard lock(grid.faultMutex);
                    if (!grid.faulted.exchange(true)) grid.hostError = std::current_exception();
                }
            }
        } else if (!grid.faulted.load(std::memory_order_relaxed)) {
            // The engine's own failures (no memory for a thread's stack, say) fail the launch like a
            // fault instead of leaving the thread: every claimed chunk must count as done, or the
            // launcher would wait for it for ever.
            try {
                if (!executor) executor = &BlockExecutor::forThisThread();
                BlockFault fault;
                uint3 index{};
                const BlockExecutor::BlockRange blocks{first, last, gx, gy, &grid.faulted};
                if (!executor->runBlocks(*grid.context, blocks, fault, index))
                    recordFault(grid, fault.error,
                                "block (" + std::to_string(index.x) + ", " + std::to_string(index.y) + ", " +
                                    std::to_string(index.z) + "): " + fault.message);
            } catch (const std::exception &error) {
                recordFault(grid, cudaErrorLaunchFailure,
                            "blocks " + std::to_string(first) + " to " + std::to_string(last - 1) +
                                ": the kernel engine failed: " + error.what());
            } catch (...) {
                recordFault(grid, cudaErrorLaunchFailure,
                            "blocks " + std::to_string(first) + " to " + std::to_string(last - 1) +
                                ": the kernel engine failed");
            }
        }
        // Counted before the chunk is: the launcher reads the sum once every block is done.
        if (grid.shared)
            grid.busyNanoseconds.fetch_add(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - chunkStart).count(),
                std::memory_order_relaxed);
        if (grid.doneBlocks.fetch_add(last - first, std::memory_order_acq_rel) + (last - first) == grid.totalBlocks &&
            grid.finished.exchange(allBlocksRun, std::memory_order_acq_rel) == launcherAsleep)
            futexWake(grid.finished);
    }
    if (executor) executor->returnUnusedRunnerBudget();
}

KernelWorkerPool::Grid *KernelWorkerPool::claimSlot() {
    for (unsigned i = 0; i < slotCount; ++i) {
        Grid &grid = slots_[i];
        bool expected = false;
        if (grid.owned.load(std::memory_order_relaxed) ||
            !grid.owned.compare_exchange_strong(expected, true, std::memory_order_acquire))
            continue;
        // A worker late for the slot's previous launch leaves it at once (no blocks are left there).
        while (grid.users.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
        return &grid;
    }
    return nullptr;
}

namespace {
void resetGridCounters(std::atomic<uint64_t> &doneBlocks, std::atomic<int64_t> &busyNanoseconds,
                       std::atomic<bool> &faulted, std::atomic<uint32_t> &finished) {
    doneBlocks.store(0, std::memory_order_relaxed);
    busyNanoseconds.store(0, std::memory_order_relaxed);
    faulted.store(false, std::memory_order_relaxed);
    finished.store(running, std::memory_order_relaxed);
}
}  // namespace

void KernelWorkerPool::runShared(Grid &grid, uint64_t participants, bool wakeSleepers) {
    const uint64_t bit = uint64_t(1) << (&grid - slots_.get());
    startWorkers();
    grid.live.store(true, std::memory_order_seq_cst);
    liveSlots_.fetch_or(bit, std::memory_order_seq_cst);
    posted_.fetch_add(1, std::memory_order_seq_cst);
    // Wake as many sleepers as the launch has use for (a small grid need not wake every core), in a
    // tree (Note [Waking sleeping workers]).
    const uint32_t sleeping = sleepers_.load(std::memory_order_seq_cst);
    if (sleeping != 0 && wakeSleepers) {
        const uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(participants - 1, sleeping));
        const uint32_t polling = grid.rangeCount > 1 ? pollingWorkers_.load(std::memory_order_seq_cst) : 0;
        if (polling != 0) {
            const uint32_t forPollers = std::min(polling, wanted);
            wakesOwed_.fetch_add(wanted - forPollers, std::memory_order_relaxed);
            pollerWakesOwed_.fetch_add(forPollers, std::memory_order_relaxed);
        } else {
            wakesOwed_.fetch_add(wanted - 1, std::memory_order_relaxed);
            futexWake(posted_, 1);
        }
    }
    runChunks(grid, 0);
    const auto spinEnd = std::chrono::steady_clock::now() + idleSpin;
    while (grid.finished.load(std::memory_order_acquire) == running && std::chrono::steady_clock::now() < spinEnd)
        std::this_thread::yield();
    // Note [The end of a shared launch].
    uint32_t state = running;
    if (grid.finished.compare_exchange_strong(state, launcherAsleep, std::memory_order_acq_rel))
        while (grid.finished.load(std::memory_order_acquire) == launcherAsleep) futexWait(grid.finished, launcherAsleep);
    liveSlots_.fetch_and(~bit, std::memory_order_relaxed);
    grid.live.store(false, std::memory_order_seq_cst);
}

cudaError_t KernelWorkerPool::run(const KernelLaunchContext &context, std::string &faultMessage) {
    const KernelLaunchDescription &launch = *context.launch;
    const uint64_t totalBlocks = uint64_t(launch.grid.x) * launch.grid.y * launch.grid.z;
    if (totalBlocks == 0) return cudaSuccess;
    // Note [Launches that wake sleeping workers]; the memo also tells submitters which launches are
    // brief (Note [Work run by its submitter] in Streams.h), so launches run on one thread count too.
    const uint64_t shape = LaunchLengthMemo::keyOf(launch);
    const uint64_t participants =
        participantsFor(totalBlocks, uint64_t(workerCount_) + 1, launchLengthMemo().lastWork(shape));
    const uint64_t threadsPerBlock = uint64_t(launch.block.x) * launch.block.y * launch.block.z;
    const bool shared = participants > 1 && totalBlocks > blocksPerChunk(totalBlocks, participants, threadsPerBlock);

    // More launches at once than there are slots (or a serial pool): this one runs on its own thread.
    Grid *slot = shared ? claimSlot() : nullptr;
    Grid local;
    Grid &grid = slot ? *slot : local;
    grid.context = &context;
    grid.hostBody = nullptr;
    grid.totalBlocks = totalBlocks;
    grid.gridX = launch.grid.x;
    grid.gridY = launch.grid.y;
    grid.threadsPerBlock = launch.block.x * launch.block.y * launch.block.z;
    // Alone, the launcher runs every block in one claim: one setup for the launch.
    grid.chunk = slot ? blocksPerChunk(totalBlocks, participants, threadsPerBlock) : totalBlocks;
    grid.shared = slot != nullptr;
    grid.divide(slot && homeRangesPay(totalBlocks * threadsPerBlock, totalBlocks, participants, grid.chunk) ? participants : 1);
    resetGridCounters(grid.doneBlocks, grid.busyNanoseconds, grid.faulted, grid.finished);
    grid.error = cudaSuccess;
    grid.message.clear();
    const auto started = std::chrono::steady_clock::now();
    if (slot)
        runShared(grid, participants, !launchLengthMemo().wasShort(shape));
    else
        runChunks(grid, 0);
    const auto length = std::chrono::steady_clock::now() - started;
    launchLengthMemo().record(shape, length, context.path.load(std::memory_order_relaxed) <= uint8_t(KernelPath::BlockLoop),
                              slot ? std::chrono::nanoseconds(grid.busyNanoseconds.load(std::memory_order_relaxed))
                                   : std::chrono::duration_cast<std::chrono::nanoseconds>(length));
    {
        std::lock_guard lock(grid.faultMutex);
        faultMessage = grid.message;
    }
    const cudaError_t error = grid.error;
    if (slot) slot->owned.store(false, std::memory_order_release);
    return error;
}

bool KernelWorkerPool::lastRunWasBrief(const KernelLaunchDescription &launch) {
    return launchLengthMemo().wasShortWithoutFibers(LaunchLengthMemo::keyOf(launch));
}

uint64_t KernelWorkerPool::workKey(const void *work, std::initializer_list<uint64_t> shape) {
    return LaunchLengthMemo::keyOf(work, shape);
}

bool KernelWorkerPool::lastRunWasBrief(uint64_t key) { return launchLengthMemo().wasShort(key); }

void KernelWorkerPool::recordRunLength(uint64_t key, std::chrono::steady_clock::duration length) {
    launchLengthMemo().record(key, length, true, std::chrono::duration_cast<std::chrono::nanoseconds>(length));
}

void KernelWorkerPool::runHostLoop(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)> &body) {
    if (count <= 0) return;
    grain = std::max<int64_t>(1, grain);
    const uint64_t ranges = uint64_t((count + grain - 1) / grain);
    const uint64_t participants = std::min<uint64_t>(ranges, uint64_t(workerCount_) + 1);
    SingleThreadedOpenMp oneThread;
    Grid *slot = participants > 1 ? claimSlot() : nullptr;
    if (!slot) {
        body(0, count);
        return;
    }
    Grid &grid = *slot;
    grid.context = nullptr;
    grid.hostBody = &body;
    grid.shared = true;
    grid.totalBlocks = uint64_t(count);
    grid.gridX = grid.gridY = 1;
    grid.chunk = std::max<uint64_t>(uint64_t(grain), uint64_t(count) / (participants * 8));
    grid.divide(homeRangesPay(0, uint64_t(count), participants, grid.chunk) ? participants : 1);
    resetGridCounters(grid.doneBlocks, grid.busyNanoseconds, grid.faulted, grid.finished);
    grid.hostError = nullptr;
    runShared(grid, participants, true);
    std::exception_ptr error = std::exchange(grid.hostError, nullptr);
    slot->owned.store(false, std::memory_order_release);
    if (error) std::rethrow_exception(error);
}

}  // namespace VexaEmulation
