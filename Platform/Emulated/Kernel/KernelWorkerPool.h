// The worker threads that run the blocks of emulated kernel launches.
#pragma once

#include "Kernel/KernelLaunchEngine.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace VexaEmulation {

// Note [Kernel worker pool]: the pool starts on the first launch with more than one block, never at
// load. It has one worker per hardware thread less one, because the thread that runs a launch (a
// stream's worker) takes blocks too; VEXA_EMULATION_KERNEL_WORKERS overrides the count (0 runs
// every block on the launching thread, a serial mode for debugging). Idle workers poll for about 50
// microseconds before they sleep, as the stream workers do. Blocks are handed out in chunks
// from a shared counter; a block never moves between OS threads, so its static __shared__ data (per
// OS thread) and its fibers stay on one worker. The pool is never destroyed: launches may still run
// while other libraries' static destructors run at exit.
class KernelWorkerPool {
public:
    static KernelWorkerPool &instance();

    /// Runs every block of the launch; returns the first fault's error (and its message).
    cudaError_t run(const KernelLaunchContext &context, std::string &faultMessage);
    /// Worker threads (not counting launching threads).
    unsigned workerCount() const { return workerCount_; }

private:
    struct Grid;
    KernelWorkerPool();
    void startWorkers();
    void workerLoop();
    static void runChunks(Grid &grid);

    unsigned workerCount_ = 0;
    std::once_flag started_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<uint64_t> posted_{0};  // grids handed to the workers so far
    std::deque<std::shared_ptr<Grid>> grids_;
    std::vector<std::thread> workers_;
};

}  // namespace VexaEmulation
