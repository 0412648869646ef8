// See KernelRunnerBudget.h.
#include "Kernel/KernelRunnerBudget.h"

#include <atomic>
#include <fstream>

namespace VexaEmulation::RunnerBudget {

// Note [Runner budget]
// Every runner of a block executor is a stack of its own with a guard page below it: two memory
// mappings, and ten under ThreadSanitizer, whose context of a fiber (its shadow stack and its trace)
// takes eight more. Runners persist per OS thread and a block whose threads all wait at a barrier
// needs one per thread, so six blocks of 1024 threads running at once on six workers held 6144
// runners: 62,300 mappings under ThreadSanitizer, against the kernel's default limit of 65,530 per
// process, past which a stack, a thread or an allocation cannot be mapped. So a kernel worker takes
// a launch's blocks only once the budget has room for a runner per thread of a block beyond the
// runners it has; after the launch it keeps what it made and gives back the rest. The launching
// thread always takes its blocks, so a launch never waits for room (and cooperative launches, whose
// blocks would all have to run at once, are refused). The budget is half the limit: 3,276 runners
// under ThreadSanitizer (three threads running blocks of 1024 waiting threads at once), 16,382
// otherwise, which bounds nothing on a machine of up to sixteen hardware threads.

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr size_t kMappingsPerRunner = 10;
#else
constexpr size_t kMappingsPerRunner = 2;
#endif

size_t processMappingLimit() {
    size_t limit = 0;
    std::ifstream setting("/proc/sys/vm/max_map_count");
    if (!(setting >> limit) || limit == 0) limit = 65530;  // the kernel's default
    return limit;
}

std::atomic<size_t> &taken() {
    static std::atomic<size_t> runners{0};
    return runners;
}

}  // namespace

size_t capacity() {
    static const size_t runners = processMappingLimit() / 2 / kMappingsPerRunner;
    return runners;
}

bool take(size_t count, bool always) {
    if (count == 0) return true;
    const size_t before = taken().fetch_add(count, std::memory_order_relaxed);
    if (always || before + count <= capacity()) return true;
    taken().fetch_sub(count, std::memory_order_relaxed);
    return false;
}

void give(size_t count) { taken().fetch_sub(count, std::memory_order_relaxed); }

}  // namespace VexaEmulation::RunnerBudget
