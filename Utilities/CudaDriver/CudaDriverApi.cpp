// Opening the driver library and resolving its entries; the driver's failure text.
#include "Utilities/CudaDriver/CudaDriverApi.h"

#include "Utilities/CudaDriver/CudaDriverStatus.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace VexaImplementation {

const CudaDriverApi &CudaDriverApi::instance() {
    // A constructor that throws leaves the static unbuilt; the next call constructs again.
    static const CudaDriverApi api;
    return api;
}

CudaDriverApi::CudaDriverApi() : CudaDriverApi(VEXA_CUDA_DRIVER_LIBRARY) {}

CudaDriverApi::CudaDriverApi(const char *libraryName) {
    // Not RTLD_GLOBAL: the driver's symbols stay out of the global namespace. A handle opened by a
    // failed attempt is kept open (the loader counts references, so a retry reuses it).
    libraryHandle = ::dlopen(libraryName, RTLD_NOW);
    if (libraryHandle == nullptr) {
        const char *loaderText = ::dlerror();
        throw std::runtime_error(std::string("CUDA driver library ") + libraryName +
                                 " is not available: " + (loaderText != nullptr ? loaderText : "<no detail>"));
    }
    cuInit = load<decltype(cuInit)>("cuInit");
    cuDeviceGet = load<decltype(cuDeviceGet)>("cuDeviceGet");
    cuCtxGetCurrent = load<decltype(cuCtxGetCurrent)>("cuCtxGetCurrent");
    cuCtxSetCurrent = load<decltype(cuCtxSetCurrent)>("cuCtxSetCurrent");
    cuCtxGetDevice = load<decltype(cuCtxGetDevice)>("cuCtxGetDevice");
    cuDevicePrimaryCtxRetain = load<decltype(cuDevicePrimaryCtxRetain)>("cuDevicePrimaryCtxRetain");
    cuModuleLoadData = load<decltype(cuModuleLoadData)>("cuModuleLoadData");
    cuModuleGetFunction = load<decltype(cuModuleGetFunction)>("cuModuleGetFunction");
    cuModuleUnload = load<decltype(cuModuleUnload)>("cuModuleUnload");
    cuOccupancyMaxActiveBlocksPerMultiprocessor =
        load<decltype(cuOccupancyMaxActiveBlocksPerMultiprocessor)>("cuOccupancyMaxActiveBlocksPerMultiprocessor");
    cuLaunchKernel = load<decltype(cuLaunchKernel)>("cuLaunchKernel");
    cuLaunchKernelEx = load<decltype(cuLaunchKernelEx)>("cuLaunchKernelEx");
    // The versioned names take the version-2 kernel-node parameter record.
    graphKernelNodeGetParams = load<decltype(graphKernelNodeGetParams)>("cuGraphKernelNodeGetParams_v2");
    graphExecKernelNodeSetParams =
        load<decltype(graphExecKernelNodeSetParams)>("cuGraphExecKernelNodeSetParams_v2");
    cuGetErrorName = load<decltype(cuGetErrorName)>("cuGetErrorName");
    cuGetErrorString = load<decltype(cuGetErrorString)>("cuGetErrorString");
}

template <typename Fn>
Fn CudaDriverApi::load(const char *name) const {
    (void)::dlerror();
    void *address = ::dlsym(libraryHandle, name);
    if (::dlerror() != nullptr || address == nullptr)
        throw std::runtime_error(std::string("Missing CUDA driver symbol: ") + name);
    return reinterpret_cast<Fn>(address);
}

StatusText StatusTraits<CUresult>::describe(CUresult status) {
    const char *name = nullptr;
    const char *description = nullptr;
    // Only reached after a driver call, so the table exists; its own statuses are ignored.
    const CudaDriverApi &driver = CudaDriverApi::instance();
    (void)driver.cuGetErrorName(status, &name);
    (void)driver.cuGetErrorString(status, &description);
    return StatusText{name != nullptr ? name : "<unknown>", std::nullopt,
                      description != nullptr ? std::string(description) : std::string("<no description>")};
}

std::string StatusTraits<CUresult>::cleanupDetail(CUresult status) {
    const StatusText text = describe(status);
    return text.name + ": " + *text.description;
}

}  // namespace VexaImplementation
