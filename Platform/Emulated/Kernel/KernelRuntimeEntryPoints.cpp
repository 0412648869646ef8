// The runtime's kernel entry points: launches, kernel handles, function attributes and occupancy.
#include "Kernel/KernelLaunchEngine.h"

#include "Runtime/EmulatedDevices.h"
#include "Runtime/EntryPoint.h"
#include "Runtime/ErrorState.h"

#include <cuda_runtime_api.h>

#include <algorithm>

using namespace VexaEmulation;

namespace {

// Note [Emulated occupancy model]: occupancy answers come from a fixed resource model of a compute
// capability 8.9 multiprocessor, read from the emulated device's properties: at most
// maxThreadsPerMultiProcessor resident threads (1536) in whole warps, maxBlocksPerMultiProcessor
// blocks (24), sharedMemPerMultiprocessor bytes of shared memory (100 KiB) of which each block also
// takes reservedSharedMemPerBlock (1 KiB), and regsPerMultiprocessor registers (65536) at a fixed 32
// registers per thread (the numRegs cudaFuncGetAttributes reports). Static __shared__ sizes are not
// known to the emulation and count as zero.
constexpr int modelRegistersPerThread = 32;

// The per-multiprocessor limits that the occupancy queries share. resourceModel fills it from a
// device's properties, and activeBlocks divides its totals by what a single block needs.
// maxThreadsPerBlock takes no part in that division: the entry points compare the block size with
// it before they call activeBlocks.
struct ResourceModel {
    int threadsPerMultiprocessor;
    int blocksPerMultiprocessor;
    size_t sharedPerMultiprocessor;
    // Charged once per resident block on top of its dynamic shared memory, so even a block that
    // asks for none uses some of the multiprocessor's shared memory.
    size_t reservedSharedPerBlock;
    int registersPerMultiprocessor;
    int maxThreadsPerBlock;
    int warpSize;
};

// Reads the device's properties and puts a fixed default in place of a value that is zero or
// negative. Every field is therefore positive, and activeBlocks relies on that: warpSize and
// reservedSharedPerBlock end up in its divisors.
ResourceModel resourceModel(int device) {
    const cudaDeviceProp &p = emulatedDeviceProperties(device);
    ResourceModel model;
    model.threadsPerMultiprocessor = p.maxThreadsPerMultiProcessor > 0 ? p.maxThreadsPerMultiProcessor : 1536;
    model.blocksPerMultiprocessor = p.maxBlocksPerMultiProcessor > 0 ? p.maxBlocksPerMultiProcessor : 24;
    model.sharedPerMultiprocessor = p.sharedMemPerMultiprocessor > 0 ? p.sharedMemPerMultiprocessor : 102400;
    model.reservedSharedPerBlock = p.reservedSharedMemPerBlock > 0 ? p.reservedSharedMemPerBlock : 1024;
    model.registersPerMultiprocessor = p.regsPerMultiprocessor > 0 ? p.regsPerMultiprocessor : 65536;
    model.maxThreadsPerBlock = p.maxThreadsPerBlock > 0 ? p.maxThreadsPerBlock : 1024;
    model.warpSize = p.warpSize > 0 ? p.warpSize : 32;
    return model;
}

// Resident blocks are the smallest of four quotients: the block limit, threads, registers and
// shared memory. With the default model, a block of 100 threads and no dynamic shared memory gives
// min(24, 1536/128 = 12, 65536/4096 = 16, 102400/1024 = 100) = 12. With 20480 bytes of dynamic
// shared memory the last quotient falls to 102400/21504 = 4, which then decides. blockSize must be
// positive, or the thread count is zero and the divisions fail; the callers check this first.
int activeBlocks(const ResourceModel &model, int blockSize, size_t dynamicShared) {
    // A partly filled warp occupies a whole one: 100 threads at a warp size of 32 take 4 warps, so
    // they count as 128 threads both here and against the registers.
    const int warps = (blockSize + model.warpSize - 1) / model.warpSize;
    const int threads = warps * model.warpSize;
    int blocks = std::min(model.blocksPerMultiprocessor, model.threadsPerMultiprocessor / threads);
    blocks = std::min(blocks, model.registersPerMultiprocessor / (threads * modelRegistersPerThread));
    // The reserved bytes keep this divisor above zero when dynamicShared is 0. A block that needs
    // more than the multiprocessor has makes the quotient, and so the answer, 0.
    const size_t perBlock = dynamicShared + model.reservedSharedPerBlock;
    blocks = std::min<size_t>(blocks, model.sharedPerMultiprocessor / perBlock);
    return std::max(blocks, 0);
}

// Gives cudaFuncSetAttribute a writable view of the entry that findKernel returns as const. A null
// result stays null, so the caller must still test it.
KernelEntry *mutableEntry(const void *func) { return const_cast<KernelEntry *>(findKernel(func)); }

// Shared by both cudaLaunchKernelExC forms. It goes through the whole attribute list before
// launching, so an unsupported attribute anywhere in it returns an error with nothing launched.
// Errors are returned unrecorded; the entry points pass the result through recordError.
cudaError_t launchWithAttributes(const cudaLaunchConfig_t *config, const void *func, void **args) {
    if (!config) return cudaErrorInvalidValue;
    const KernelEntry *entry = findKernel(func);
    if (!entry) return cudaErrorInvalidDeviceFunction;
    // A null list is accepted when the count is zero, since the loop below then reads nothing.
    if (config->numAttrs && !config->attrs) return cudaErrorInvalidValue;
    KernelLaunchOptions options;
    // Attributes are applied in list order into one options object, so if the device-updatable
    // attribute appears twice, the later one decides.
    for (unsigned i = 0; i < config->numAttrs; ++i) {
        const cudaLaunchAttribute &attribute = config->attrs[i];
        switch (attribute.id) {
        case cudaLaunchAttributeIgnore:
        case cudaLaunchAttributeAccessPolicyWindow:
        case cudaLaunchAttributePriority:
        case cudaLaunchAttributeMemSyncDomainMap:
        case cudaLaunchAttributeMemSyncDomain:
        case cudaLaunchAttributePreferredSharedMemoryCarveout:
        case cudaLaunchAttributeClusterSchedulingPolicyPreference:
            break;  // performance hints with no observable effect on the results
        case cudaLaunchAttributeProgrammaticStreamSerialization:
            break;  // launches stay fully serialised, which is always a valid schedule
        case cudaLaunchAttributeCooperative:
            // Grid-wide synchronisation needs every block resident at once, which the emulation does not do.
            if (attribute.val.cooperative) return cudaErrorNotSupported;
            break;
        case cudaLaunchAttributeClusterDimension:
        case cudaLaunchAttributePreferredClusterDimension: {
            // Both cluster attributes keep their dimensions in different members of the
            // attribute's value, so the id picks which member to read. Extents of 0 and 1 pass as
            // a cluster of one block; (2, 1, 1) is refused. A preferred size above one is refused
            // too, although it is a preference.
            const unsigned x = attribute.id == cudaLaunchAttributeClusterDimension ? attribute.val.clusterDim.x
                                                                                    : attribute.val.preferredClusterDim.x;
            const unsigned y = attribute.id == cudaLaunchAttributeClusterDimension ? attribute.val.clusterDim.y
                                                                                    : attribute.val.preferredClusterDim.y;
            const unsigned z = attribute.id == cudaLaunchAttributeClusterDimension ? attribute.val.clusterDim.z
                                                                                    : attribute.val.preferredClusterDim.z;
            if (x > 1 || y > 1 || z > 1) return cudaErrorNotSupported;
            break;
        }
        case cudaLaunchAttributeDeviceUpdatableKernelNode:
            // Graphs-only: capture turns the launch into a device-updatable node and writes its handle
            // back into the caller's attribute.
            options.deviceUpdatable = attribute.val.deviceUpdatableKernelNode.deviceUpdatable != 0;
            // The pointer leads into the caller's own attribute array, not into a copy, so that
            // array has to be alive when the handle is written. The cast drops the const that
            // comes from reading the array through a const config.
            options.deviceNodeOut = const_cast<cudaGraphDeviceNode_t *>(&attribute.val.deviceUpdatableKernelNode.devNode);
            break;
        default:
            return cudaErrorNotSupported;
        }
    }
    return launchKernelOnStream(*entry, config->gridDim, config->blockDim, config->dynamicSmemBytes, config->stream,
                                args, options);
}

}  // namespace

extern "C" {

// Looks the kernel up by its host-side address and passes the stream on unchanged, so a null
// stream reaches launchKernelOnStream as null. The result goes through recordError whether the
// launch succeeded or not.
cudaError_t CUDARTAPI cudaLaunchKernel(const void *func, dim3 gridDim, dim3 blockDim, void **args, size_t sharedMem,
                                       cudaStream_t stream) {
    VEXA_CUDA_ENTRY_POINT();
    const KernelEntry *entry = findKernel(func);
    if (!entry) return recordError(cudaErrorInvalidDeviceFunction);
    return recordError(launchKernelOnStream(*entry, gridDim, blockDim, sharedMem, stream, args));
}

// Differs from cudaLaunchKernel in the default stream alone: a null stream becomes
// cudaStreamPerThread, while a stream the caller names is used as it is.
cudaError_t CUDARTAPI cudaLaunchKernel_ptsz(const void *func, dim3 gridDim, dim3 blockDim, void **args,
                                            size_t sharedMem, cudaStream_t stream) {
    VEXA_CUDA_ENTRY_POINT();
    const KernelEntry *entry = findKernel(func);
    if (!entry) return recordError(cudaErrorInvalidDeviceFunction);
    return recordError(launchKernelOnStream(*entry, gridDim, blockDim, sharedMem, stream ? stream : cudaStreamPerThread, args));
}

cudaError_t CUDARTAPI cudaLaunchKernelExC(const cudaLaunchConfig_t *config, const void *func, void **args) {
    VEXA_CUDA_ENTRY_POINT();
    return recordError(launchWithAttributes(config, func, args));
}

// The per-thread-stream form of cudaLaunchKernelExC. It checks config itself because it
// dereferences it before launchWithAttributes could.
cudaError_t CUDARTAPI cudaLaunchKernelExC_ptsz(const cudaLaunchConfig_t *config, const void *func, void **args) {
    VEXA_CUDA_ENTRY_POINT();
    if (!config) return recordError(cudaErrorInvalidValue);
    // The config is copied because the caller's is const and its stream may have to change. The
    // copy is shallow: attrs still points to the caller's array, so a device node handle written
    // through it reaches the caller and not this local.
    cudaLaunchConfig_t perThread = *config;
    if (!perThread.stream) perThread.stream = cudaStreamPerThread;
    return recordError(launchWithAttributes(&perThread, func, args));
}

// Refuses every launch, but looks the kernel up first, so an unregistered function reports
// cudaErrorInvalidDeviceFunction rather than cudaErrorNotSupported.
cudaError_t CUDARTAPI cudaLaunchCooperativeKernel(const void *func, dim3, dim3, void **, size_t, cudaStream_t) {
    VEXA_CUDA_ENTRY_POINT();
    if (!findKernel(func)) return recordError(cudaErrorInvalidDeviceFunction);
    return recordError(cudaErrorNotSupported);
}

// The handle is the address of the kernel's entry, cast to the opaque type. Nothing is allocated
// for it, and repeated calls that find the same entry give the same handle.
cudaError_t CUDARTAPI cudaGetKernel(cudaKernel_t *kernelPtr, const void *entryFuncAddr) {
    VEXA_CUDA_ENTRY_POINT();
    if (!kernelPtr) return recordError(cudaErrorInvalidValue);
    const KernelEntry *entry = findKernel(entryFuncAddr);
    if (!entry) return recordError(cudaErrorInvalidDeviceFunction);
    *kernelPtr = reinterpret_cast<cudaKernel_t>(const_cast<KernelEntry *>(entry));
    return cudaSuccess;
}

// Hands out the same entry address as cudaGetKernel, typed as a cudaFunction_t. Code that changes
// what one handle stands for must change the other with it.
cudaError_t CUDARTAPI cudaGetFuncBySymbol(cudaFunction_t *functionPtr, const void *symbolPtr) {
    VEXA_CUDA_ENTRY_POINT();
    if (!functionPtr) return recordError(cudaErrorInvalidValue);
    const KernelEntry *entry = findKernel(symbolPtr);
    if (!entry) return recordError(cudaErrorInvalidDeviceFunction);
    *functionPtr = reinterpret_cast<cudaFunction_t>(const_cast<KernelEntry *>(entry));
    return cudaSuccess;
}

// Gives the caller a pointer into the entry's name string instead of a copy, so the caller must
// not free it or write to it.
cudaError_t CUDARTAPI cudaFuncGetName(const char **name, const void *func) {
    VEXA_CUDA_ENTRY_POINT();
    if (!name) return recordError(cudaErrorInvalidValue);
    const KernelEntry *entry = findKernel(func);
    if (!entry) return recordError(cudaErrorInvalidDeviceFunction);
    *name = entry->name().c_str();
    return cudaSuccess;
}

// Computes a parameter's offset by laying out the ones before it, as a C struct would. For sizes
// 4, 8, 1 with alignments 4, 8, 1, the offsets are 0, 8 and 16: the second parameter is moved up
// from 4 to 8. Either output pointer may be null when the caller wants only the other value.
cudaError_t CUDARTAPI cudaFuncGetParamInfo(const void *func, size_t paramIndex, size_t *paramOffset,
                                           size_t *paramSize) {
    VEXA_CUDA_ENTRY_POINT();
    const KernelEntry *entry = findKernel(func);
    if (!entry) return recordError(cudaErrorInvalidDeviceFunction);
    if (paramIndex >= entry->parameterSizes.size()) return recordError(cudaErrorInvalidValue);
    // The offsets of the kernel's parameter buffer, laid out with each parameter's alignment.
    size_t offset = 0;
    // The loop needs no bound of its own, because paramIndex was checked against the number of
    // sizes and the break comes at that index. parameterAlignments must hold an element for each
    // size.
    for (size_t i = 0;; ++i) {
        // An alignment of zero counts as 1, which keeps the rounding below from dividing by zero.
        const size_t alignment = std::max<size_t>(1, entry->parameterAlignments[i]);
        offset = (offset + alignment - 1) / alignment * alignment;
        // Leaves after aligning but before adding the size, so offset is where this parameter
        // starts and not where it ends.
        if (i == paramIndex) break;
        offset += entry->parameterSizes[i];
    }
    if (paramOffset) *paramOffset = offset;
    if (paramSize) *paramSize = entry->parameterSizes[paramIndex];
    return cudaSuccess;
}

// Checks the value, then stores it in the kernel's entry, where cudaFuncGetAttributes reads it
// back. A rejected value leaves the old setting in place.
cudaError_t CUDARTAPI cudaFuncSetAttribute(const void *func, enum cudaFuncAttribute attr, int value) {
    VEXA_CUDA_ENTRY_POINT();
    KernelEntry *entry = mutableEntry(func);
    if (!entry) return recordError(cudaErrorInvalidDeviceFunction);
    // Declares `device`, whose properties bound the shared memory size below. The setting itself
    // belongs to the entry and not to a device, so a value accepted under one device also holds
    // when another is current.
    VEXA_REQUIRE_CURRENT_DEVICE(device);
    const cudaDeviceProp &properties = emulatedDeviceProperties(device);
    switch (attr) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize:
        if (value < 0 || size_t(value) > properties.sharedMemPerBlockOptin) return recordError(cudaErrorInvalidValue);
        // This does more than report back: the occupancy queries answer 0 blocks for a larger
        // request and cap the available dynamic shared memory at it.
        entry->maxDynamicSharedBytes.store(value);
        return cudaSuccess;
    case cudaFuncAttributePreferredSharedMemoryCarveout:
        // Accepts -1 beside the percentages 0 to 100.
        if (value < -1 || value > 100) return recordError(cudaErrorInvalidValue);
        entry->preferredSharedCarveout.store(value);
        return cudaSuccess;
    case cudaFuncAttributeRequiredClusterWidth:
    case cudaFuncAttributeRequiredClusterHeight:
    case cudaFuncAttributeRequiredClusterDepth:
        // Clusters of more than one block are not emulated.
        if (value < 0 || value > 1) return recordError(cudaErrorNotSupported);
        (attr == cudaFuncAttributeRequiredClusterWidth    ? entry->requiredClusterWidth
         : attr == cudaFuncAttributeRequiredClusterHeight ? entry->requiredClusterHeight
                                                          : entry->requiredClusterDepth)
            .store(value);
        return cudaSuccess;
    case cudaFuncAttributeNonPortableClusterSizeAllowed:
        if (value != 0 && value != 1) return recordError(cudaErrorInvalidValue);
        entry->nonPortableClusterSizeAllowed.store(value);
        return cudaSuccess;
    case cudaFuncAttributeClusterSchedulingPolicyPreference:
        if (value < 0 || value > 2) return recordError(cudaErrorInvalidValue);
        entry->clusterSchedulingPolicyPreference.store(value);
        return cudaSuccess;
    default:
        return recordError(cudaErrorInvalidValue);
    }
}

cudaError_t CUDARTAPI cudaFuncSetCacheConfig(const void *func, enum cudaFuncCache cacheConfig) {
    VEXA_CUDA_ENTRY_POINT();
    if (!findKernel(func)) return recordError(cudaErrorInvalidDeviceFunction);
    // The range test relies on the cache preferences being consecutive enumerators, with None
    // first and Equal last.
    if (cacheConfig < cudaFuncCachePreferNone || cacheConfig > cudaFuncCachePreferEqual)
        return recordError(cudaErrorInvalidValue);
    return cudaSuccess;  // a cache preference has no observable effect
}

// Combines device properties, constants of the model and the settings stored by
// cudaFuncSetAttribute. The settings are loaded one by one, so a call that changes several at the
// same time may be seen half done.
cudaError_t CUDARTAPI cudaFuncGetAttributes(struct cudaFuncAttributes *attr, const void *func) {
    VEXA_CUDA_ENTRY_POINT();
    if (!attr) return recordError(cudaErrorInvalidValue);
    const KernelEntry *entry = findKernel(func);
    if (!entry) return recordError(cudaErrorInvalidDeviceFunction);
    VEXA_REQUIRE_CURRENT_DEVICE(device);
    const cudaDeviceProp &properties = emulatedDeviceProperties(device);
    *attr = cudaFuncAttributes{};
    // These three sizes are constants, not measurements: a zero does not show that the kernel uses
    // no such memory.
    attr->sharedSizeBytes = 0;
    attr->constSizeBytes = 0;
    attr->localSizeBytes = 0;
    attr->maxThreadsPerBlock = properties.maxThreadsPerBlock > 0 ? properties.maxThreadsPerBlock : 1024;
    attr->numRegs = modelRegistersPerThread;
    // Major and minor are packed into one decimal number, so compute capability 8.9 reads 89.
    attr->ptxVersion = properties.major * 10 + properties.minor;
    attr->binaryVersion = properties.major * 10 + properties.minor;
    attr->cacheModeCA = 0;
    attr->maxDynamicSharedSizeBytes = entry->maxDynamicSharedBytes.load();
    attr->preferredShmemCarveout = entry->preferredSharedCarveout.load();
    // Stays 0 even after a required cluster extent of 1 has been stored.
    attr->clusterDimMustBeSet = 0;
    attr->requiredClusterWidth = entry->requiredClusterWidth.load();
    attr->requiredClusterHeight = entry->requiredClusterHeight.load();
    attr->requiredClusterDepth = entry->requiredClusterDepth.load();
    attr->clusterSchedulingPolicyPreference = entry->clusterSchedulingPolicyPreference.load();
    attr->nonPortableClusterSizeAllowed = entry->nonPortableClusterSizeAllowed.load();
    return cudaSuccess;
}

// Bad pointers, flags and kernels are errors, but a block that cannot fit is a valid question with
// the answer 0 and cudaSuccess. The flags are checked and then have no influence on the count.
cudaError_t CUDARTAPI cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int *numBlocks, const void *func,
                                                                            int blockSize, size_t dynamicSMemSize,
                                                                            unsigned int flags) {
    VEXA_CUDA_ENTRY_POINT();
    if (!numBlocks) return recordError(cudaErrorInvalidValue);
    if (flags != cudaOccupancyDefault && flags != cudaOccupancyDisableCachingOverride)
        return recordError(cudaErrorInvalidValue);
    const KernelEntry *entry = findKernel(func);
    if (!entry) return recordError(cudaErrorInvalidDeviceFunction);
    VEXA_REQUIRE_CURRENT_DEVICE(device);
    const ResourceModel model = resourceModel(device);
    // Besides giving the answer 0, this keeps a zero block size from reaching the divisions in
    // activeBlocks.
    if (blockSize <= 0 || blockSize > model.maxThreadsPerBlock) {
        *numBlocks = 0;
        return cudaSuccess;
    }
    // A request above the kernel's own limit fits nowhere, even if the multiprocessor has the
    // memory. The limit is raised with cudaFuncSetAttribute.
    if (dynamicSMemSize > size_t(entry->maxDynamicSharedBytes.load())) {
        *numBlocks = 0;
        return cudaSuccess;
    }
    *numBlocks = activeBlocks(model, blockSize, dynamicSMemSize);
    return cudaSuccess;
}

// Needs no entry-point macro or checks of its own, because the form with flags does both.
cudaError_t CUDARTAPI cudaOccupancyMaxActiveBlocksPerMultiprocessor(int *numBlocks, const void *func, int blockSize,
                                                                    size_t dynamicSMemSize) {
    return cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(numBlocks, func, blockSize, dynamicSMemSize,
                                                                  cudaOccupancyDefault);
}

// The inverse of the block count: how much dynamic shared memory each block may take so that
// numBlocks still fit. Unlike the block count query, it treats a block size out of range as an
// error.
cudaError_t CUDARTAPI cudaOccupancyAvailableDynamicSMemPerBlock(size_t *dynamicSmemSize, const void *func,
                                                                int numBlocks, int blockSize) {
    VEXA_CUDA_ENTRY_POINT();
    if (!dynamicSmemSize) return recordError(cudaErrorInvalidValue);
    const KernelEntry *entry = findKernel(func);
    if (!entry) return recordError(cudaErrorInvalidDeviceFunction);
    VEXA_REQUIRE_CURRENT_DEVICE(device);
    const ResourceModel model = resourceModel(device);
    if (numBlocks <= 0 || blockSize <= 0 || blockSize > model.maxThreadsPerBlock) return recordError(cudaErrorInvalidValue);
    // Asks first with no dynamic shared memory: if threads, registers or the block limit already
    // rule out numBlocks, no amount of memory helps and the answer is 0.
    if (activeBlocks(model, blockSize, 0) < numBlocks) {
        *dynamicSmemSize = 0;
        return cudaSuccess;
    }
    // Splits the memory evenly and takes off each block's reserve. With the default model, 4
    // blocks get 102400/4 - 1024 = 24576 bytes each, before the cap by the kernel's own limit. The
    // comparison keeps the unsigned subtraction from wrapping when a share is no larger than the
    // reserve.
    size_t perBlock = model.sharedPerMultiprocessor / size_t(numBlocks);
    perBlock = perBlock > model.reservedSharedPerBlock ? perBlock - model.reservedSharedPerBlock : 0;
    *dynamicSmemSize = std::min<size_t>(perBlock, size_t(entry->maxDynamicSharedBytes.load()));
    return cudaSuccess;
}

// The config has to be present, but its contents do not affect the answer.
cudaError_t CUDARTAPI cudaOccupancyMaxPotentialClusterSize(int *clusterSize, const void *func,
                                                           const cudaLaunchConfig_t *launchConfig) {
    VEXA_CUDA_ENTRY_POINT();
    if (!clusterSize || !launchConfig) return recordError(cudaErrorInvalidValue);
    if (!findKernel(func)) return recordError(cudaErrorInvalidDeviceFunction);
    *clusterSize = 1;  // clusters of one block only
    return cudaSuccess;
}

// A cluster is one block here, so the count is the resident blocks of one multiprocessor times the
// number of multiprocessors: 12 blocks on each of 128 would give 1536. It covers the whole device,
// unlike the per-multiprocessor block queries.
cudaError_t CUDARTAPI cudaOccupancyMaxActiveClusters(int *numClusters, const void *func,
                                                     const cudaLaunchConfig_t *launchConfig) {
    VEXA_CUDA_ENTRY_POINT();
    if (!numClusters || !launchConfig) return recordError(cudaErrorInvalidValue);
    const KernelEntry *entry = findKernel(func);
    if (!entry) return recordError(cudaErrorInvalidDeviceFunction);
    VEXA_REQUIRE_CURRENT_DEVICE(device);
    const ResourceModel model = resourceModel(device);
    const dim3 block = launchConfig->blockDim;
    const int blockSize = int(block.x * block.y * block.z);
    // A block with a zero dimension has a product of 0 and is refused here, before activeBlocks
    // would divide by it.
    if (blockSize <= 0 || blockSize > model.maxThreadsPerBlock) return recordError(cudaErrorInvalidValue);
    *numClusters = activeBlocks(model, blockSize, launchConfig->dynamicSmemBytes) *
                   emulatedDeviceProperties(device).multiProcessorCount;
    return cudaSuccess;
}

}  // extern "C"
