// Helpers of the loss kernel tests: device buffers filled from host vectors and read back.
#pragma once

#include "Support/DeviceBuffer.h"
#include "Utilities/Common/HostFunctionCleanupQueue.h"
#include "Utilities/Common/Stream.h"

#include <gtest/gtest.h>

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cstdint>
#include <type_traits>
#include <vector>

namespace LossTest {

using VexaImplementation::Stream;

using VexaTest::DeviceBuffer;

// Gives the loss tests one float view of fp32 and fp16 values, a converter for fp16 inputs, and a
// fixture that selects device 0 and owns the stream.
inline float asFloat(float value) { return value; }
inline float asFloat(__half value) { return __half2float(value); }

// Rounds to the nearest fp16 value, so inputs that fp16 cannot hold exactly change here.
inline std::vector<__half> halves(const std::vector<float> &values) {
    std::vector<__half> out;
    for (float value : values)
        out.push_back(__float2half_rn(value));
    return out;
}

class LossFixture : public testing::Test {
   protected:
    // A fatal failure in SetUp makes googletest skip the test body.
    void SetUp() override { ASSERT_EQ(cudaSetDevice(0), cudaSuccess); }
    // Waits for queued host cleanups, so that one test's work does not run on into the next.
    void TearDown() override { VexaImplementation::HostFunctionCleanupQueue::instance().waitForEmpty(); }
    Stream stream{0};
};

}  // namespace LossTest
