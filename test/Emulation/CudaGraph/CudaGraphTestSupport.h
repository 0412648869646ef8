// Helpers of the graph-wrapper tests: module kernels loaded through the library's driver table and
// launch records for them, and the fixture the graph tests share.
#pragma once

#include "Emulation/Graphs/GraphTestSupport.h"
#include "Emulation/Rtc/RtcTestSupport.h"
#include "Utilities/CudaDriver/CudaDriverApi.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/CudaDriver/CudaGraph.h"

#include <gtest/gtest.h>

#include <cuda.h>

namespace CudaGraphTestSupport {

inline const char *const moduleSource = R"(
extern "C" __global__ void fillValue(unsigned *out, unsigned value, unsigned count) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < count) out[i] = value;
}
// Counts the blocks that ran and records the grid they ran with.
extern "C" __global__ void countBlocks(unsigned *blocks, unsigned *grid) {
    if (threadIdx.x != 0 || threadIdx.y != 0 || threadIdx.z != 0) return;
    atomicAdd(blocks, 1u);
    if (blockIdx.x == 0 && blockIdx.y == 0 && blockIdx.z == 0) {
        grid[0] = gridDim.x;
        grid[1] = gridDim.y;
        grid[2] = gridDim.z;
    }
}
)";

/// The two module kernels on GPU 0, loaded once per process through CudaDriverApi.
struct ModuleKernels {
    CUfunction fillValue = nullptr;
    CUfunction countBlocks = nullptr;
};

inline void makePrimaryContextCurrent() {
    const VexaImplementation::CudaDriverApi &driver = VexaImplementation::CudaDriverApi::instance();
    ASSERT_EQ(driver.cuInit(0), CUDA_SUCCESS);
    CUcontext primary = nullptr;
    ASSERT_EQ(driver.cuDevicePrimaryCtxRetain(&primary, 0), CUDA_SUCCESS);
    ASSERT_EQ(driver.cuCtxSetCurrent(primary), CUDA_SUCCESS);
}

inline const ModuleKernels &moduleKernels() {
    static const ModuleKernels kernels = [] {
        ModuleKernels loaded;
        makePrimaryContextCurrent();
        const std::vector<char> image = VexaTest::buildModuleImage(moduleSource);
        const VexaImplementation::CudaDriverApi &driver = VexaImplementation::CudaDriverApi::instance();
        CUmodule module = nullptr;
        EXPECT_EQ(driver.cuModuleLoadData(&module, image.data()), CUDA_SUCCESS);
        EXPECT_EQ(driver.cuModuleGetFunction(&loaded.fillValue, module, "fillValue"), CUDA_SUCCESS);
        EXPECT_EQ(driver.cuModuleGetFunction(&loaded.countBlocks, module, "countBlocks"), CUDA_SUCCESS);
        return loaded;  // the module stays loaded for the process
    }();
    return kernels;
}

/// Arguments and launch record of fillValue(out, value, count) with blocks of 32 threads.
struct FillLaunch {
    unsigned *out;
    unsigned value;
    unsigned count;
    void *args[3];
    VexaImplementation::CudaGraphKernelLaunch launch;

    FillLaunch(unsigned *out, unsigned value, unsigned count) : out(out), value(value), count(count) {
        args[0] = &this->out;
        args[1] = &this->value;
        args[2] = &this->count;
        launch.function = moduleKernels().fillValue;
        launch.gridDim = dim3((count + 31) / 32);
        launch.blockDim = dim3(32);
        launch.kernelParams = args;
    }
    FillLaunch(const FillLaunch &) = delete;
};

/// Arguments and launch record of countBlocks(blocks, grid) with blocks of 32 threads.
struct CountLaunch {
    unsigned *blocks;
    unsigned *grid;
    void *args[2];
    VexaImplementation::CudaGraphKernelLaunch launch;

    CountLaunch(unsigned *blocks, unsigned *grid, dim3 gridDim) : blocks(blocks), grid(grid) {
        args[0] = &this->blocks;
        args[1] = &this->grid;
        launch.function = moduleKernels().countBlocks;
        launch.gridDim = gridDim;
        launch.blockDim = dim3(32);
        launch.kernelParams = args;
    }
    CountLaunch(const CountLaunch &) = delete;
};

/// The graph tests' fixture: the module kernels loaded, no launch error pending, GPU 0 current with a
/// stream on it; no launch error may be left at the end.
class GraphFixture : public ::testing::Test {
   protected:
    void SetUp() override {
        (void)moduleKernels();
        (void)cudaGetLastError();
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        stream = VexaImplementation::Stream(0);
    }
    void TearDown() override { EXPECT_EQ(cudaGetLastError(), cudaSuccess); }

    VexaImplementation::Stream stream;
};

inline int activeDevice() {
    int device = -1;
    EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
    return device;
}

inline cudaStreamCaptureStatus captureStatus(cudaStream_t stream) {
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
    EXPECT_EQ(cudaStreamIsCapturing(stream, &status), cudaSuccess);
    return status;
}

}  // namespace CudaGraphTestSupport
