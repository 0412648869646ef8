// The typed registration and launch path behind vexaLaunch in emulated builds.
#include "VexaEmulation/KernelRegistration.h"

#include "Kernel/KernelLaunchEngine.h"
#include "Runtime/ErrorState.h"

namespace VexaEmulation {

const KernelEntry *registerRuntimeKernel(const void *function, KernelTrampolineFunction trampoline,
                                         const size_t *parameterSizes, const size_t *parameterAlignments,
                                         size_t parameterCount, const char *name,
                                         KernelThreadLoopFunction threadLoop, KernelThreadLoopFunction blockLoop) {
    const KernelEntry *entry = findKernel(function);
    if (!entry)
        entry = &registerKernel(function, trampoline, std::vector<size_t>(parameterSizes, parameterSizes + parameterCount),
                                std::vector<size_t>(parameterAlignments, parameterAlignments + parameterCount), name);
    // A kernel first registered by its address (cudaLaunchKernel, an attribute query) gains its
    // thread loop, and its block loop, when it is first launched by name. Every loop of one kernel does
    // the same. The block loop comes only with the thread loop, so that one the engine dropped (the
    // kernel is not resumable) stays dropped.
    if (threadLoop && !entry->threadLoop.load(std::memory_order_relaxed)) {
        if (blockLoop) entry->blockLoop.store(blockLoop, std::memory_order_relaxed);
        const_cast<KernelEntry *>(entry)->threadLoop.store(threadLoop, std::memory_order_relaxed);
    }
    return entry;
}

void launchRegisteredKernel(const KernelEntry *entry, dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream,
                            void **kernelParams) {
    recordError(launchKernelOnStream(*entry, grid, block, sharedBytes, stream, kernelParams));
}

}  // namespace VexaEmulation
