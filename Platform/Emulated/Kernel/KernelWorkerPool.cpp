// The kernel worker pool; see Note [Kernel worker pool] in KernelWorkerPool.h.
#include "Kernel/KernelWorkerPool.h"

#include "Kernel/KernelBlockExecutor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace VexaEmulation {

namespace {
// How long an idle worker (or a launcher whose blocks are all taken) polls before it sleeps: enough
// for back-to-back launches, short enough to give a busy machine its cores back.
constexpr auto idleSpin = std::chrono::microseconds(50);
}  // namespace

struct KernelWorkerPool::Grid {
    const KernelLaunchContext *context = nullptr;
    uint64_t totalBlocks = 0;
    uint64_t gridX = 1, gridY = 1;  // copied: a late worker must not read the launcher's frame
    uint64_t chunk = 1;
    std::atomic<uint64_t> nextBlock{0};
    std::atomic<uint64_t> doneBlocks{0};
    std::atomic<bool> faulted{false};
    std::mutex mutex;
    std::condition_variable finished;
    cudaError_t error = cudaSuccess;
    std::string message;
};

KernelWorkerPool &KernelWorkerPool::instance() {
    static KernelWorkerPool *pool = new KernelWorkerPool;  // never destroyed, see the Note
    return *pool;
}

KernelWorkerPool::KernelWorkerPool() {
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
        workers_.reserve(workerCount_);
        for (unsigned i = 0; i < workerCount_; ++i) workers_.emplace_back([this] { workerLoop(); });
        for (std::thread &worker : workers_) worker.detach();
    });
}

void KernelWorkerPool::workerLoop() {
    uint64_t seen = 0;
    for (;;) {
        // Spin for the next launch a moment before sleeping: launches often follow one another.
        const auto spinEnd = std::chrono::steady_clock::now() + idleSpin;
        while (posted_.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < spinEnd)
            std::this_thread::yield();
        std::shared_ptr<Grid> grid;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return !grids_.empty(); });
            grid = grids_.front();
            seen = posted_.load(std::memory_order_relaxed);
        }
        runChunks(*grid);
        std::lock_guard lock(mutex_);
        if (!grids_.empty() && grids_.front() == grid) grids_.pop_front();
    }
}

void KernelWorkerPool::runChunks(Grid &grid) {
    const uint64_t gx = grid.gridX, gy = grid.gridY;
    BlockExecutor &executor = BlockExecutor::forThisThread();
    for (;;) {
        const uint64_t first = grid.nextBlock.fetch_add(grid.chunk, std::memory_order_relaxed);
        if (first >= grid.totalBlocks) return;
        const uint64_t last = std::min(grid.totalBlocks, first + grid.chunk);
        for (uint64_t block = first; block < last; ++block) {
            if (grid.faulted.load(std::memory_order_relaxed)) break;
            const uint3 index{static_cast<unsigned>(block % gx), static_cast<unsigned>(block / gx % gy),
                              static_cast<unsigned>(block / (gx * gy))};
            BlockFault fault;
            if (!executor.runBlock(*grid.context, index, fault)) {
                std::lock_guard lock(grid.mutex);
                if (!grid.faulted.exchange(true)) {
                    grid.error = fault.error;
                    grid.message = "block (" + std::to_string(index.x) + ", " + std::to_string(index.y) + ", " +
                                   std::to_string(index.z) + "): " + fault.message;
                }
            }
        }
        if (grid.doneBlocks.fetch_add(last - first, std::memory_order_acq_rel) + (last - first) == grid.totalBlocks) {
            std::lock_guard lock(grid.mutex);
            grid.finished.notify_all();
        }
    }
}

cudaError_t KernelWorkerPool::run(const KernelLaunchContext &context, std::string &faultMessage) {
    const KernelLaunchDescription &launch = *context.launch;
    auto grid = std::make_shared<Grid>();
    grid->context = &context;
    grid->totalBlocks = uint64_t(launch.grid.x) * launch.grid.y * launch.grid.z;
    grid->gridX = launch.grid.x;
    grid->gridY = launch.grid.y;
    if (grid->totalBlocks == 0) return cudaSuccess;

    const uint64_t participants = std::min<uint64_t>(grid->totalBlocks, uint64_t(workerCount_) + 1);
    // Several chunks per participant balance uneven blocks; few enough to keep the counter cold.
    grid->chunk = std::max<uint64_t>(1, grid->totalBlocks / (participants * 8));
    const bool shared = participants > 1 && grid->totalBlocks > grid->chunk;
    if (shared) {
        startWorkers();
        {
            std::lock_guard lock(mutex_);
            grids_.push_back(grid);
            posted_.fetch_add(1, std::memory_order_release);
        }
        if (participants - 1 >= workerCount_) wake_.notify_all();
        else
            for (uint64_t i = 0; i + 1 < participants; ++i) wake_.notify_one();
    }
    runChunks(*grid);
    if (shared) {
        const auto spinEnd = std::chrono::steady_clock::now() + idleSpin;
        while (grid->doneBlocks.load(std::memory_order_acquire) != grid->totalBlocks &&
               std::chrono::steady_clock::now() < spinEnd)
            std::this_thread::yield();
        {
            std::unique_lock lock(grid->mutex);
            grid->finished.wait(lock, [&] { return grid->doneBlocks.load() == grid->totalBlocks; });
        }
        std::lock_guard lock(mutex_);
        auto it = std::find(grids_.begin(), grids_.end(), grid);
        if (it != grids_.end()) grids_.erase(it);
    }
    std::lock_guard lock(grid->mutex);
    faultMessage = grid->message;
    return grid->error;
}

}  // namespace VexaEmulation
