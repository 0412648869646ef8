// Which path launches took, counted and optionally named; see Note [Kernel paths].
#include "Kernel/KernelLaunchEngine.h"

#include <VexaEmulation/TestHooks.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace VexaEmulation {

namespace {

// Counts launches by the path they took and, on request, names kernels that ran on fibers.
// recordKernelPath adds to one of three process-wide counters, folding all fiber paths into one;
// the functions at the end read and zero them. The counters are independent relaxed atomics, so a
// snapshot or reset taken while launches finish may mix old and new values.
std::atomic<uint64_t> threadLoopLaunches{0};
std::atomic<uint64_t> blockLoopLaunches{0};
std::atomic<uint64_t> fiberLaunches{0};

// The environment is read once, at the first launch recorded on fibers, so later changes to the
// variable have no effect.
bool reportFiberKernels() {
    static const bool report = [] {
        const char *setting = std::getenv("VEXA_EMULATION_REPORT_FIBER_KERNELS");
        if (setting == nullptr || std::strcmp(setting, "0") == 0) return false;
        if (std::strcmp(setting, "1") == 0) return true;
        std::fprintf(stderr,
                     "Vexa warning: VEXA_EMULATION_REPORT_FIBER_KERNELS='%s' is neither 0 nor 1; kernels on fibers "
                     "are not named\n",
                     setting);
        return false;
    }();
    return report;
}

const char *reasonOf(KernelPath path) {
    switch (path) {
    case KernelPath::ThreadLoop:
    case KernelPath::BlockLoop: break;
    case KernelPath::FibersForEngineCalls:
        return "its threads call into the engine (barriers, warp collectives, __activemask, traps or exits)";
    case KernelPath::FibersForMisalignedArgument: return "a pointer argument is not aligned for the type it points to";
    case KernelPath::FibersWithoutThreadLoop: return "it has no thread loop (it is launched through a pointer only)";
    }
    return "";
}

}  // namespace

void recordKernelPath(const KernelEntry &entry, KernelPath path) {
    if (path == KernelPath::ThreadLoop) {
        threadLoopLaunches.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (path == KernelPath::BlockLoop) {
        blockLoopLaunches.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    fiberLaunches.fetch_add(1, std::memory_order_relaxed);
    // The setting is tested first, so the flag is set only while reporting is on. The exchange
    // lets just one of several concurrent launches print.
    if (reportFiberKernels() && !entry.namedForFibers.exchange(true, std::memory_order_relaxed))
        std::fprintf(stderr, "Vexa note: emulated kernel %s runs on fibers: %s\n", entry.name().c_str(), reasonOf(path));
}

KernelPathCounts kernelPathCounts() {
    // Filled by position: the fiber count comes before the block loop count.
    return KernelPathCounts{threadLoopLaunches.load(std::memory_order_relaxed),
                            fiberLaunches.load(std::memory_order_relaxed),
                            blockLoopLaunches.load(std::memory_order_relaxed)};
}

void resetKernelPathCounts() {
    threadLoopLaunches.store(0, std::memory_order_relaxed);
    blockLoopLaunches.store(0, std::memory_order_relaxed);
    fiberLaunches.store(0, std::memory_order_relaxed);
}

}  // namespace VexaEmulation
