// cuLaunchKernel, cuLaunchKernelEx and cuOccupancyMaxActiveBlocksPerMultiprocessor of the emulated
// driver: argument checks in the driver's terms, then the kernel engine.
#include "Driver/DriverState.h"

#include "Rtc/RtcLaunch.h"

#include <cstring>
#include <vector>

using namespace VexaEmulatedDriver;

namespace {

// Sets `params` to the parameter addresses for `kernel`: the kernelParams array as it is (null
// for a kernel without parameters), or those in the packed buffer of `extra`
// ({CU_LAUNCH_PARAM_BUFFER_POINTER, p, CU_LAUNCH_PARAM_BUFFER_SIZE, &size, CU_LAUNCH_PARAM_END}), where
// each parameter sits at the next offset aligned for its type, listed in `addresses`.
CUresult parameterAddresses(const VexaEmulation::KernelEntry &kernel, void **kernelParams, void **extra,
                            std::vector<void *> &addresses, void **&params) {
    const size_t count = kernel.parameterSizes.size();
    // The two ways of passing parameters exclude each other, even for a kernel that takes none.
    if (kernelParams != nullptr && extra != nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (extra == nullptr) {
        if (count > 0 && kernelParams == nullptr) return CUDA_ERROR_INVALID_VALUE;
        params = count > 0 ? kernelParams : nullptr;
        return CUDA_SUCCESS;
    }
    char *buffer = nullptr;
    const size_t *bufferSize = nullptr;
    // The list is read as key and value pairs, hence the step of 2, and must end with
    // CU_LAUNCH_PARAM_END in a key position. The keys may come in either order, and a repeated key
    // replaces the earlier value.
    for (size_t i = 0; extra[i] != CU_LAUNCH_PARAM_END; i += 2) {
        if (extra[i] == CU_LAUNCH_PARAM_BUFFER_POINTER) {
            buffer = static_cast<char *>(extra[i + 1]);
        } else if (extra[i] == CU_LAUNCH_PARAM_BUFFER_SIZE) {
            bufferSize = static_cast<const size_t *>(extra[i + 1]);
        } else {
            return CUDA_ERROR_INVALID_VALUE;
        }
    }
    // A kernel without parameters may leave out either entry; the size is dereferenced below only
    // when there are parameters.
    if (count > 0 && (buffer == nullptr || bufferSize == nullptr)) return CUDA_ERROR_INVALID_VALUE;
    size_t offset = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t alignment = kernel.parameterAlignments[i];
        // Rounds up to the next multiple of the alignment. A 4-byte parameter followed by an
        // 8-byte one aligned to 8 gives offsets 0 and 8: after the first, offset is 4, and (4 + 7)
        // / 8 * 8 = 8. The end is then 16.
        offset = (offset + alignment - 1) / alignment * alignment;
        addresses.push_back(buffer + offset);
        offset += kernel.parameterSizes[i];
    }
    // The offset is now the end of the last parameter, without tail padding. A larger buffer is
    // accepted, a shorter one is not.
    if (count > 0 && offset > *bufferSize) return CUDA_ERROR_INVALID_VALUE;
    // Taken only after the last push_back, since growth of the vector would move its storage.
    params = addresses.empty() ? nullptr : addresses.data();
    return CUDA_SUCCESS;
}

// The common path of both launch calls. It does not look at the attributes in `config`;
// cuLaunchKernelEx decodes them first and passes on what they mean.
CUresult launch(const CUlaunchConfig &config, CUfunction f, void **kernelParams, void **extra, bool deviceUpdatable,
                CUgraphDeviceNode *deviceNode) {
    if (const CUresult gate = callGate(); gate != CUDA_SUCCESS) return gate;
    const VexaEmulation::ModuleKernel kernel = VexaEmulation::acquireModuleKernel(f);
    if (!kernel.entry) return CUDA_ERROR_INVALID_HANDLE;
    // Has to outlive the launch call below, because `params` may point into it.
    std::vector<void *> addresses;
    void **params = nullptr;
    if (const CUresult result = parameterAddresses(*kernel.entry, kernelParams, extra, addresses, params);
        result != CUDA_SUCCESS) {
        return result;
    }
    VexaEmulation::ModuleLaunch request;
    request.grid = dim3(config.gridDimX, config.gridDimY, config.gridDimZ);
    request.block = dim3(config.blockDimX, config.blockDimY, config.blockDimZ);
    request.sharedBytes = config.sharedMemBytes;
    request.stream = config.hStream;
    request.kernelParams = params;
    request.deviceUpdatable = deviceUpdatable;
    request.deviceNode = deviceNode;
    return driverResultOf(VexaEmulation::launchModuleKernel(kernel, request));
}

}  // namespace

#define VEXA_DRIVER_API extern "C" __attribute__((visibility("default")))

VEXA_DRIVER_API CUresult cuLaunchKernel(CUfunction f, unsigned int gridDimX, unsigned int gridDimY,
                                        unsigned int gridDimZ, unsigned int blockDimX, unsigned int blockDimY,
                                        unsigned int blockDimZ, unsigned int sharedMemBytes, CUstream hStream,
                                        void **kernelParams, void **extra) {
    VEXA_DRIVER_ENTRY_POINT();
    if (!driverInitialized()) return CUDA_ERROR_NOT_INITIALIZED;
    // Value-initialised, so the attribute count is zero and the attribute pointer null.
    CUlaunchConfig config{};
    config.gridDimX = gridDimX;
    config.gridDimY = gridDimY;
    config.gridDimZ = gridDimZ;
    config.blockDimX = blockDimX;
    config.blockDimY = blockDimY;
    config.blockDimZ = blockDimZ;
    config.sharedMemBytes = sharedMemBytes;
    config.hStream = hStream;
    return launch(config, f, kernelParams, extra, false, nullptr);
}

VEXA_DRIVER_API CUresult cuLaunchKernelEx(const CUlaunchConfig *config, CUfunction f, void **kernelParams,
                                          void **extra) {
    VEXA_DRIVER_ENTRY_POINT();
    if (!driverInitialized()) return CUDA_ERROR_NOT_INITIALIZED;
    // A null attribute array is fine as long as the count is zero.
    if (config == nullptr || (config->numAttrs > 0 && config->attrs == nullptr)) return CUDA_ERROR_INVALID_VALUE;
    bool deviceUpdatable = false;
    CUgraphDeviceNode *deviceNode = nullptr;
    for (unsigned i = 0; i < config->numAttrs; ++i) {
        // A reference, not a copy, because the address of its devNode field is kept after the loop
        // body ends.
        CUlaunchAttribute &attribute = config->attrs[i];
        switch (attribute.id) {
            case CU_LAUNCH_ATTRIBUTE_IGNORE:
                break;
            case CU_LAUNCH_ATTRIBUTE_DEVICE_UPDATABLE_KERNEL_NODE: {
                const int value = attribute.value.deviceUpdatableKernelNode.deviceUpdatable;
                // Only 0 and 1 are accepted. If the attribute appears twice, the later one
                // decides.
                if (value != 0 && value != 1) return CUDA_ERROR_INVALID_VALUE;
                deviceUpdatable = value == 1;
                deviceNode = &attribute.value.deviceUpdatableKernelNode.devNode;
                break;
            }
            default:
                // Other launch attributes change scheduling the emulation does not model.
                return CUDA_ERROR_NOT_SUPPORTED;
        }
    }
    // An attribute with the value 0 asks for an ordinary launch, so its node address is dropped.
    return launch(*config, f, kernelParams, extra, deviceUpdatable, deviceUpdatable ? deviceNode : nullptr);
}

VEXA_DRIVER_API CUresult cuOccupancyMaxActiveBlocksPerMultiprocessor(int *numBlocks, CUfunction func, int blockSize,
                                                                      size_t dynamicSMemSize) {
    VEXA_DRIVER_ENTRY_POINT();
    if (!driverInitialized()) return CUDA_ERROR_NOT_INITIALIZED;
    if (numBlocks == nullptr) return CUDA_ERROR_INVALID_VALUE;
    const VexaEmulation::ModuleKernel kernel = VexaEmulation::acquireModuleKernel(func);
    if (!kernel.entry) return CUDA_ERROR_INVALID_HANDLE;
    // The engine receives the caller's pointer for the block count, and its result is translated
    // just as for a launch.
    return driverResultOf(VexaEmulation::moduleKernelOccupancy(kernel, blockSize, dynamicSMemSize, numBlocks));
}
