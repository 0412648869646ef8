// Helpers of the emulated run-time compilation tests: a test-owned compile cache, the emulated
// NVRTC/nvJitLink round trip, and the emulated driver opened the way the library opens it.
#pragma once

#include <gtest/gtest.h>

#include <cuda.h>
#include <nvJitLink.h>
#include <nvrtc.h>

#include <cstdlib>
#include <dlfcn.h>
#include <limits.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace VexaTest {

/// Points the compile cache at a directory beside the test program (kept between runs, so only the
/// first run pays for the precompiled prelude) unless the caller chose one.
inline void useTestCompileCache() {
    if (std::getenv("VEXA_EMULATION_RTC_CACHE_DIR") != nullptr) return;
    char executable[PATH_MAX] = {};
    const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof(executable) - 1);
    std::string directory = length > 0 ? std::string(executable, static_cast<size_t>(length)) : std::string("/tmp/x");
    directory = directory.substr(0, directory.rfind('/')) + "/rtc-test-cache";
    ::setenv("VEXA_EMULATION_RTC_CACHE_DIR", directory.c_str(), 1);
}

/// The cache is chosen while the program loads: setenv from a test's threads would race with the
/// getenv of compiles running on the others.
inline const bool testCompileCacheChosen = (useTestCompileCache(), true);

/// The options the equation compiler passes, in the dialect the installed NVRTC accepts.
inline std::vector<std::string> libraryCompileOptions() {
    return {"--gpu-architecture=compute_89", "-dlto", "--std=c++20", "-fmad=true"};
}

struct CompileResult {
    nvrtcResult status = NVRTC_SUCCESS;
    std::string log;
    std::vector<char> ltoir;
};

inline CompileResult compileProgram(const std::string &source, const std::vector<std::string> &options,
                                    const char *name = "fused.cu") {
    useTestCompileCache();
    CompileResult result;
    nvrtcProgram program = nullptr;
    EXPECT_EQ(nvrtcCreateProgram(&program, source.c_str(), name, 0, nullptr, nullptr), NVRTC_SUCCESS);
    std::vector<const char *> pointers;
    for (const std::string &option : options) pointers.push_back(option.c_str());
    result.status = nvrtcCompileProgram(program, static_cast<int>(pointers.size()), pointers.data());
    size_t logSize = 0;
    EXPECT_EQ(nvrtcGetProgramLogSize(program, &logSize), NVRTC_SUCCESS);
    std::string log(logSize, '\0');
    EXPECT_EQ(nvrtcGetProgramLog(program, log.data()), NVRTC_SUCCESS);
    result.log = log.c_str();
    size_t ltoSize = 0;
    EXPECT_EQ(nvrtcGetLTOIRSize(program, &ltoSize), NVRTC_SUCCESS);
    result.ltoir.resize(ltoSize);
    if (ltoSize > 0) EXPECT_EQ(nvrtcGetLTOIR(program, result.ltoir.data()), NVRTC_SUCCESS);
    EXPECT_EQ(nvrtcDestroyProgram(&program), NVRTC_SUCCESS);
    return result;
}

/// nvJitLink as the equation compiler calls it; empty on failure (with a test failure).
inline std::vector<char> linkProgram(const std::vector<char> &ltoir, const char *architecture = "-arch=sm_89") {
    nvJitLinkHandle linker = nullptr;
    const char *options[] = {architecture, "-lto", "-O3"};
    std::vector<char> cubin;
    EXPECT_EQ(nvJitLinkCreate(&linker, 3, options), NVJITLINK_SUCCESS);
    EXPECT_EQ(nvJitLinkAddData(linker, NVJITLINK_INPUT_LTOIR, ltoir.data(), ltoir.size(), "fused.ltoir"),
              NVJITLINK_SUCCESS);
    EXPECT_EQ(nvJitLinkComplete(linker), NVJITLINK_SUCCESS);
    size_t size = 0;
    if (nvJitLinkGetLinkedCubinSize(linker, &size) == NVJITLINK_SUCCESS) {
        cubin.resize(size);
        EXPECT_EQ(nvJitLinkGetLinkedCubin(linker, cubin.data()), NVJITLINK_SUCCESS);
    } else {
        ADD_FAILURE() << "no linked image";
    }
    EXPECT_EQ(nvJitLinkDestroy(&linker), NVJITLINK_SUCCESS);
    return cubin;
}

/// Compile and link with the library's options; empty on failure (with a test failure).
inline std::vector<char> buildModuleImage(const std::string &source) {
    const CompileResult compiled = compileProgram(source, libraryCompileOptions());
    EXPECT_EQ(compiled.status, NVRTC_SUCCESS) << compiled.log;
    if (compiled.status != NVRTC_SUCCESS) return {};
    return linkProgram(compiled.ltoir);
}

/// The sixteen driver entry points, resolved from the driver library by name as the library does.
struct DriverEntryPoints {
    void *library = nullptr;
    CUresult (*cuInit)(unsigned) = nullptr;
    CUresult (*cuDeviceGet)(CUdevice *, int) = nullptr;
    CUresult (*cuCtxGetCurrent)(CUcontext *) = nullptr;
    CUresult (*cuCtxSetCurrent)(CUcontext) = nullptr;
    CUresult (*cuCtxGetDevice)(CUdevice *) = nullptr;
    CUresult (*cuDevicePrimaryCtxRetain)(CUcontext *, CUdevice) = nullptr;
    CUresult (*cuModuleLoadData)(CUmodule *, const void *) = nullptr;
    CUresult (*cuModuleGetFunction)(CUfunction *, CUmodule, const char *) = nullptr;
    CUresult (*cuModuleUnload)(CUmodule) = nullptr;
    CUresult (*cuOccupancyMaxActiveBlocksPerMultiprocessor)(int *, CUfunction, int, size_t) = nullptr;
    CUresult (*cuLaunchKernel)(CUfunction, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
                               CUstream, void **, void **) = nullptr;
    CUresult (*cuLaunchKernelEx)(const CUlaunchConfig *, CUfunction, void **, void **) = nullptr;
    CUresult (*graphKernelNodeGetParams)(CUgraphNode, CUDA_KERNEL_NODE_PARAMS_v2 *) = nullptr;
    CUresult (*graphExecKernelNodeSetParams)(CUgraphExec, CUgraphNode, const CUDA_KERNEL_NODE_PARAMS_v2 *) = nullptr;
    CUresult (*cuGetErrorName)(CUresult, const char **) = nullptr;
    CUresult (*cuGetErrorString)(CUresult, const char **) = nullptr;
};

template <class Fn>
void resolve(void *library, const char *name, Fn &entry) {
    entry = reinterpret_cast<Fn>(::dlsym(library, name));
    EXPECT_NE(entry, nullptr) << "missing driver symbol " << name;
}

/// The emulated driver, opened once per process by the path the build gives the library.
inline const DriverEntryPoints &driver() {
    static const DriverEntryPoints entries = [] {
        DriverEntryPoints d;
        d.library = ::dlopen(VEXA_CUDA_DRIVER_LIBRARY, RTLD_NOW);
        EXPECT_NE(d.library, nullptr) << ::dlerror();
        if (d.library == nullptr) return d;
        resolve(d.library, "cuInit", d.cuInit);
        resolve(d.library, "cuDeviceGet", d.cuDeviceGet);
        resolve(d.library, "cuCtxGetCurrent", d.cuCtxGetCurrent);
        resolve(d.library, "cuCtxSetCurrent", d.cuCtxSetCurrent);
        resolve(d.library, "cuCtxGetDevice", d.cuCtxGetDevice);
        resolve(d.library, "cuDevicePrimaryCtxRetain", d.cuDevicePrimaryCtxRetain);
        resolve(d.library, "cuModuleLoadData", d.cuModuleLoadData);
        resolve(d.library, "cuModuleGetFunction", d.cuModuleGetFunction);
        resolve(d.library, "cuModuleUnload", d.cuModuleUnload);
        resolve(d.library, "cuOccupancyMaxActiveBlocksPerMultiprocessor", d.cuOccupancyMaxActiveBlocksPerMultiprocessor);
        resolve(d.library, "cuLaunchKernel", d.cuLaunchKernel);
        resolve(d.library, "cuLaunchKernelEx", d.cuLaunchKernelEx);
        resolve(d.library, "cuGraphKernelNodeGetParams_v2", d.graphKernelNodeGetParams);
        resolve(d.library, "cuGraphExecKernelNodeSetParams_v2", d.graphExecKernelNodeSetParams);
        resolve(d.library, "cuGetErrorName", d.cuGetErrorName);
        resolve(d.library, "cuGetErrorString", d.cuGetErrorString);
        return d;
    }();
    return entries;
}

/// A launch configuration of one block of `blockX` threads on `stream` carrying the
/// device-updatable kernel-node attribute set to `deviceUpdatable`. It points at its own attribute,
/// so it stays where it was built.
struct DeviceUpdatableLaunch {
    CUlaunchAttribute attribute{};
    CUlaunchConfig config{};

    DeviceUpdatableLaunch(unsigned blockX, CUstream stream, int deviceUpdatable = 1) {
        attribute.id = CU_LAUNCH_ATTRIBUTE_DEVICE_UPDATABLE_KERNEL_NODE;
        attribute.value.deviceUpdatableKernelNode.deviceUpdatable = deviceUpdatable;
        config.gridDimX = config.gridDimY = config.gridDimZ = 1;
        config.blockDimX = blockX;
        config.blockDimY = config.blockDimZ = 1;
        config.hStream = stream;
        config.attrs = &attribute;
        config.numAttrs = 1;
    }
    DeviceUpdatableLaunch(const DeviceUpdatableLaunch &) = delete;
    DeviceUpdatableLaunch &operator=(const DeviceUpdatableLaunch &) = delete;
};

/// Initialises the driver and makes device 0's primary context current on the calling thread, as
/// the equation compiler does before loading modules.
inline void makePrimaryContextCurrent() {
    const DriverEntryPoints &d = driver();
    ASSERT_EQ(d.cuInit(0), CUDA_SUCCESS);
    CUcontext primary = nullptr;
    ASSERT_EQ(d.cuDevicePrimaryCtxRetain(&primary, 0), CUDA_SUCCESS);
    ASSERT_EQ(d.cuCtxSetCurrent(primary), CUDA_SUCCESS);
}

}  // namespace VexaTest
