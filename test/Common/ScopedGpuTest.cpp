/*
 * Checks that switching the active CUDA device reports the previous one, that a scoped switch
 * leaves that device active when it ends, and that a refused switch changes nothing. The tests
 * expect device 0 to be active when they start.
 */
#include "Utilities/Common/ScopedGpu.h"

#include "Support/ThrownText.h"

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {
int activeDevice() {
    // Starts at a number no device has, so a failed query cannot pass for device 0.
    int device = -1;
    EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
    return device;
}
}  // namespace

TEST(ScopedGpu, SwitchToTheActiveDeviceReturnsIt) {
    EXPECT_EQ(ScopedGpu::swapActiveDevice(0), 0);
    {
        ScopedGpu scoped(0);
        EXPECT_EQ(scoped.getPreviousDeviceNum(), 0);
        EXPECT_EQ(activeDevice(), 0);
    }
    EXPECT_EQ(activeDevice(), 0);
}

TEST(ScopedGpu, RefusesDevicesTheMachineDoesNotHave) {
    int numGpus = 0;
    ASSERT_EQ(cudaGetDeviceCount(&numGpus), cudaSuccess);
    const std::string beyond = thrownText([&] { ScopedGpu::swapActiveDevice(numGpus); });
    EXPECT_TRUE(isFailedCheck(beyond, "newDeviceNum < numGpus")) << beyond;
    EXPECT_TRUE(contains(beyond, " in swapActiveDevice()")) << beyond;
    // A negative number passes the count check and is refused by CUDA.
    const std::string negative = thrownText([] { ScopedGpu::swapActiveDevice(-1); });
    EXPECT_TRUE(isStatusFailure(negative, "cudaSetDevice(newDeviceNum)")) << negative;
    // Neither refused switch may leave another device active.
    EXPECT_EQ(activeDevice(), 0);
}
