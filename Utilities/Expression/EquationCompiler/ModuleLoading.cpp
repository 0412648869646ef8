// Loading cubins as driver modules, the calling thread's context, and the occupancy grid of ragged
// fused kernels.
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"

#include "Utilities/CudaDriver/CudaDriverStatus.h"

#include <cuda_runtime_api.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Calls one entry of the driver table and throws the driver failure text, naming the call as the
// driver's own function would be written.
#define VEXA_CHECK_DRIVER(entry, ...)                                                               \
    do {                                                                                            \
        const CUresult driverStatus = driver.entry(__VA_ARGS__);                                    \
        if (driverStatus != CUDA_SUCCESS) [[unlikely]]                                              \
            throwFailedStatus(driverStatus, __FILE__, __LINE__, #entry "(" #__VA_ARGS__ ")");       \
    } while (0)

/// Counts loadCubin calls; never reset.
std::atomic<uint64_t> compiledEquationBuildCounterForTests{0};

}  // namespace

std::shared_ptr<CompiledEquation> EquationCompiler::loadCubin(const EquationCacheKey &key,
                                                              const std::vector<char> &cubin,
                                                              const std::string &kernel_name,
                                                              const std::vector<NamedInput::Kind> &inputKinds,
                                                              const std::vector<DataType> &inputDTypes,
                                                              const std::vector<DataType> &outputDTypes,
                                                              int32_t deviceNum) {
    compiledEquationBuildCounterForTests.fetch_add(1);
    const CudaDriverApi &driver = CudaDriverApi::instance();
    // The object owns the module from the moment it is loaded, so every later failure unloads it.
    auto compiled = std::make_shared<CompiledEquation>();
    CUmodule module = nullptr;
    VEXA_CHECK_DRIVER(cuModuleLoadData, &module, cubin.data());
    compiled->module = module;
    CUfunction fn = nullptr;
    VEXA_CHECK_DRIVER(cuModuleGetFunction, &fn, module, kernel_name.c_str());
    compiled->key = key;
    compiled->kernel = fn;
    compiled->kernelName = kernel_name;
    compiled->inputKinds = inputKinds;
    compiled->inputDTypes = inputDTypes;
    compiled->outputDTypes = outputDTypes;
    compiled->deviceNum = deviceNum;
    return compiled;
}

uint64_t EquationCompiler::compiledEquationBuildCountForTests() { return compiledEquationBuildCounterForTests.load(); }

namespace {

// Per device, the primary context this process retained (never released, so the handle stays the
// device's primary context); null until the first launch on that device asks for it.
constexpr int32_t kRememberedPrimaryContexts = 64;
std::array<std::atomic<CUcontext>, kRememberedPrimaryContexts> rememberedPrimaryContexts{};

CUcontext rememberedPrimaryContext(const CudaDriverApi &driver, int32_t device_num) {
    if (device_num < 0 || device_num >= kRememberedPrimaryContexts)
        return nullptr;
    CUcontext primary = rememberedPrimaryContexts[device_num].load(std::memory_order_acquire);
    if (primary != nullptr)
        return primary;
    VEXA_CHECK_DRIVER(cuInit, 0);
    CUdevice device = 0;
    VEXA_CHECK_DRIVER(cuDeviceGet, &device, device_num);
    VEXA_CHECK_DRIVER(cuDevicePrimaryCtxRetain, &primary, device);
    // Another thread may have retained it too: the primary context is one per device either way.
    rememberedPrimaryContexts[device_num].store(primary, std::memory_order_release);
    return primary;
}

}  // namespace

// Every launch asks for this, so the common case (the device's primary context is current, as the
// runtime leaves it) is one driver call.
void ensureCudaContextCurrent(int32_t device_num) {
    const CudaDriverApi &driver = CudaDriverApi::instance();
    if (const CUcontext primary = rememberedPrimaryContext(driver, device_num); primary != nullptr) {
        CUcontext current = nullptr;
        VEXA_CHECK_DRIVER(cuCtxGetCurrent, &current);
        if (current == primary)
            return;
    }
    VEXA_CHECK_DRIVER(cuInit, 0);
    CUdevice device = 0;
    VEXA_CHECK_DRIVER(cuDeviceGet, &device, device_num);
    CUcontext ctx = nullptr;
    VEXA_CHECK_DRIVER(cuCtxGetCurrent, &ctx);
    if (ctx != nullptr) {
        CUdevice currentDevice = 0;
        VEXA_CHECK_DRIVER(cuCtxGetDevice, &currentDevice);
        if (currentDevice == device)
            return;
    }
    CUcontext primary = nullptr;
    VEXA_CHECK_DRIVER(cuDevicePrimaryCtxRetain, &primary, device);
    VEXA_CHECK_DRIVER(cuCtxSetCurrent, primary);
}

void stampDeviceRuntimeExtentOccupancyGrid(CompiledEquation &equation) {
    CompiledEquation *compiled = &equation;
    if (!compiled->deviceRuntimeExtent || compiled->launchKind == 3)
        return;
    if (compiled->kernel == nullptr)
        throw std::runtime_error("Cannot stamp ragged fused occupancy grid without a loaded CUDA kernel.");
    const CudaDriverApi &driver = CudaDriverApi::instance();
    int active_blocks_per_sm = 0;
    VEXA_CHECK_DRIVER(cuOccupancyMaxActiveBlocksPerMultiprocessor, &active_blocks_per_sm, compiled->kernel, FLAT_BLOCK_THREADS, 0);
    if (active_blocks_per_sm < 1)
        throw std::runtime_error("Ragged fused occupancy query returned no active blocks per multiprocessor.");
    cudaDeviceProp device_properties{};
    VEXA_CHECK_STATUS(cudaGetDeviceProperties(&device_properties, compiled->deviceNum));
    if (device_properties.multiProcessorCount < 1)
        throw std::runtime_error("CUDA reported no multiprocessors while stamping ragged fused occupancy grid.");
    const uint64_t grid = static_cast<uint64_t>(active_blocks_per_sm) *
                          static_cast<uint64_t>(device_properties.multiProcessorCount);
    if (grid > std::numeric_limits<uint32_t>::max())
        throw std::runtime_error("Ragged fused occupancy grid exceeds the supported launch range.");
    compiled->occupancyGridBlocks = static_cast<uint32_t>(grid);
}

}  // namespace VexaImplementation
