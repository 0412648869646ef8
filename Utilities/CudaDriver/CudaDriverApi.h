// The CUDA driver entry points the library uses, resolved at run time from the driver library.
#pragma once

#include <cuda.h>

namespace VexaImplementation {

/// A process-wide table of driver entry points. The library links the CUDA runtime but not the
/// driver: the table opens the driver library (VEXA_CUDA_DRIVER_LIBRARY, "libcuda.so.1" on real
/// hardware) once and resolves every entry by name. Callers invoke the entries directly, test the
/// returned CUresult and throw the driver failure text on failure (VEXA_CHECK_STATUS with
/// CudaDriverStatus.h). The table never changes once built; the library is never closed.
struct CudaDriverApi {
    /// The table, built on the first call (concurrent first calls build it once). Throws
    /// std::runtime_error when the library or any entry is missing; a failed build leaves nothing
    /// behind, so the next call makes a complete new attempt.
    static const CudaDriverApi &instance();

    /// Opens the driver library and resolves all sixteen entries, in table order.
    CudaDriverApi();
    /// The same from another library file; tests use it to open incomplete drivers.
    explicit CudaDriverApi(const char *libraryName);
    /// Does nothing: the library stays loaded until the process ends.
    ~CudaDriverApi() = default;
    CudaDriverApi(const CudaDriverApi &) = delete;
    CudaDriverApi &operator=(const CudaDriverApi &) = delete;

    /// Resolves `name` in the open library; throws "Missing CUDA driver symbol: <name>".
    template <typename Fn>
    Fn load(const char *name) const;

    void *libraryHandle = nullptr;
    CUresult (*cuInit)(unsigned int flags) = nullptr;
    CUresult (*cuDeviceGet)(CUdevice *device, int ordinal) = nullptr;
    CUresult (*cuCtxGetCurrent)(CUcontext *context) = nullptr;
    CUresult (*cuCtxSetCurrent)(CUcontext context) = nullptr;
    CUresult (*cuCtxGetDevice)(CUdevice *device) = nullptr;
    CUresult (*cuDevicePrimaryCtxRetain)(CUcontext *context, CUdevice device) = nullptr;
    CUresult (*cuModuleLoadData)(CUmodule *module, const void *image) = nullptr;
    CUresult (*cuModuleGetFunction)(CUfunction *function, CUmodule module, const char *name) = nullptr;
    CUresult (*cuModuleUnload)(CUmodule module) = nullptr;
    CUresult (*cuOccupancyMaxActiveBlocksPerMultiprocessor)(int *numBlocks, CUfunction function, int blockSize,
                                                           size_t dynamicSharedBytes) = nullptr;
    CUresult (*cuLaunchKernel)(CUfunction function, unsigned int gridDimX, unsigned int gridDimY,
                               unsigned int gridDimZ, unsigned int blockDimX, unsigned int blockDimY,
                               unsigned int blockDimZ, unsigned int sharedMemBytes, CUstream stream,
                               void **kernelParams, void **extra) = nullptr;
    CUresult (*cuLaunchKernelEx)(const CUlaunchConfig *config, CUfunction function, void **kernelParams,
                                 void **extra) = nullptr;
    CUresult (*graphKernelNodeGetParams)(CUgraphNode node, CUDA_KERNEL_NODE_PARAMS_v2 *params) = nullptr;
    CUresult (*graphExecKernelNodeSetParams)(CUgraphExec graphExec, CUgraphNode node,
                                             const CUDA_KERNEL_NODE_PARAMS_v2 *params) = nullptr;
    CUresult (*cuGetErrorName)(CUresult status, const char **text) = nullptr;
    CUresult (*cuGetErrorString)(CUresult status, const char **text) = nullptr;
};

}  // namespace VexaImplementation
