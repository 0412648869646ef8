// The fp32 device-scalar kernels: values, aliasing, special values, one kernel node per capture,
// and the null-pointer checks that enqueue nothing.
#include "ArithmeticTestSupport.h"

#include "Support/ThrownText.h"
#include "Utilities/TensorOperations/Scalar/MatmulScalarKernel.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

using namespace VexaImplementation;
using ArithmeticTest::GuardedArray;
using VexaTest::thrownText;

namespace {

class DeviceScalarTest : public ::testing::Test {
   protected:
    // Reading the last error also resets it. An error left by an earlier test would otherwise be
    // taken for a failure of the first launch here.
    void SetUp() override {
        (void)cudaGetLastError();
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    }
    void TearDown() override { EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess); }

    // Runs one scaling on fresh arrays and returns the result. The launch is asynchronous, so the
    // stream is synchronized before the value and the guard bands are read back.
    float scale(float input, float factor) {
        GuardedArray<float> in(std::vector<float>{input}), out(1);
        launchScaleFp32DeviceScalar(in.data(), out.data(), factor, stream);
        EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        EXPECT_TRUE(out.guardsIntact());
        return out.values()[0];
    }
    // Records what enqueue puts on the stream into a graph, without running it, and returns the
    // number of nodes. The parameter is a plain function pointer, so callers can pass only lambdas
    // without captures and hand over their data through static variables.
    size_t capturedNodes(void (*enqueue)(cudaStream_t)) {
        EXPECT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal), cudaSuccess);
        // An exception is swallowed so that the capture is still ended below; otherwise the stream
        // would stay in capture mode for the rest of the test. A launcher that throws before
        // launching thus yields a count of 0.
        try {
            enqueue(stream);
        } catch (...) {
        }
        cudaGraph_t graph = nullptr;
        EXPECT_EQ(cudaStreamEndCapture(stream, &graph), cudaSuccess);
        size_t count = 0;
        // With a null node array the call just reports how many nodes there are.
        EXPECT_EQ(cudaGraphGetNodes(graph, nullptr, &count), cudaSuccess);
        EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
        return count;
    }

    cudaStream_t stream = nullptr;
};

TEST_F(DeviceScalarTest, ScaleMultipliesTheDeviceValueInFp32) {
    EXPECT_EQ(scale(3.0f, 0.5f), 1.5f);
    EXPECT_TRUE(std::isnan(scale(std::numeric_limits<float>::quiet_NaN(), 2.0f)));
    // Infinity times zero is NaN, so a factor of 0 must not be short-cut to a result of 0.
    EXPECT_TRUE(std::isnan(scale(std::numeric_limits<float>::infinity(), 0.0f)));
    // Rounded once to nearest: (1 + 2^-23) * (1 + 2^-23) rounds to 1 + 2^-22.
    const float nextAfterOne = std::nextafter(1.0f, 2.0f);
    EXPECT_EQ(scale(nextAfterOne, nextAfterOne), 1.0f + std::ldexp(1.0f, -22));

    // Source and destination are the same address here, so the kernel has to read the value before
    // it stores the product.
    GuardedArray<float> value(std::vector<float>{2.5f});
    launchScaleFp32DeviceScalar(value.data(), value.data(), 2.0f, stream);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(value.values()[0], 5.0f) << "in place";
}

TEST_F(DeviceScalarTest, WriteStoresTheValueBitForBit) {
    GuardedArray<float> out(1);
    // Negative zero compares equal to 0.0f, so a float comparison would miss a lost sign. The bits
    // are compared instead: just the sign bit is set, 0x80000000.
    launchWriteFp32DeviceScalar(out.data(), -0.0f, stream);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    uint32_t bits = 0;
    const float stored = out.values()[0];
    std::memcpy(&bits, &stored, sizeof(bits));
    EXPECT_EQ(bits, 0x80000000u);
    EXPECT_TRUE(out.guardsIntact());
}

TEST_F(DeviceScalarTest, OneCallIsOneKernelNodeCarryingItsArguments) {
    // Static, because a lambda that converts to a function pointer cannot capture a local
    // variable.
    static float *target = nullptr;
    GuardedArray<float> out(1);
    target = out.data();
    EXPECT_EQ(capturedNodes([](cudaStream_t s) { launchWriteFp32DeviceScalar(target, 6.5f, s); }), 1u);
    EXPECT_EQ(capturedNodes([](cudaStream_t s) { launchScaleFp32DeviceScalar(target, target, 2.0f, s); }), 1u);

    // Captured by hand this time, since capturedNodes destroys its graph and the node's parameters
    // are needed here.
    ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal), cudaSuccess);
    launchWriteFp32DeviceScalar(target, 6.5f, stream);
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(stream, &graph), cudaSuccess);
    cudaGraphNode_t node = nullptr;
    // On input the capacity of the node array, which is the single variable node; the check above
    // has established that one launch makes one node.
    size_t count = 1;
    ASSERT_EQ(cudaGraphGetNodes(graph, &node, &count), cudaSuccess);
    cudaKernelNodeParams params{};
    ASSERT_EQ(cudaGraphKernelNodeGetParams(node, &params), cudaSuccess);
    // kernelParams holds pointers to the argument values in the order of the kernel's parameters:
    // first the destination, then the value.
    EXPECT_EQ(*static_cast<float **>(params.kernelParams[0]), target);
    EXPECT_EQ(*static_cast<float *>(params.kernelParams[1]), 6.5f);
    EXPECT_EQ(params.gridDim.x * params.gridDim.y * params.gridDim.z, 1u);
    EXPECT_EQ(params.blockDim.x * params.blockDim.y * params.blockDim.z, 1u);
    // The argument pointers in params belong to the graph's node, so the graph is destroyed after
    // they have been read.
    EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
}

TEST_F(DeviceScalarTest, NullPointersThrowAndEnqueueNothing) {
    static GuardedArray<float> *valid = nullptr;
    GuardedArray<float> array(1);
    valid = &array;
    EXPECT_EQ(thrownText([&] { launchScaleFp32DeviceScalar(nullptr, array.data(), 1.0f, stream); }),
              "launchScaleFp32DeviceScalar received null pointer.");
    EXPECT_EQ(thrownText([&] { launchScaleFp32DeviceScalar(array.data(), nullptr, 1.0f, stream); }),
              "launchScaleFp32DeviceScalar received null pointer.");
    EXPECT_EQ(thrownText([&] { launchWriteFp32DeviceScalar(nullptr, 1.0f, stream); }),
              "launchWriteFp32DeviceScalar received null output pointer.");
    // Repeats the refused calls under capture: a count of 0 shows that the check comes before the
    // launch and not after it.
    EXPECT_EQ(capturedNodes([](cudaStream_t s) { launchScaleFp32DeviceScalar(valid->data(), nullptr, 1.0f, s); }), 0u);
    EXPECT_EQ(capturedNodes([](cudaStream_t s) { launchWriteFp32DeviceScalar(nullptr, 1.0f, s); }), 0u);
}

TEST_F(DeviceScalarTest, AFailedLaunchIsReportedByTheLauncher) {
    GuardedArray<float> out(1);
    // A handle that did not come from cudaStreamCreate, so the launch itself has to fail although
    // the destination pointer is valid.
    const cudaStream_t notAStream = reinterpret_cast<cudaStream_t>(0x10);
    const std::string text = thrownText([&] { launchWriteFp32DeviceScalar(out.data(), 1.0f, notAStream); });
    // A kernel launch returns no status; its error is fetched with cudaGetLastError, which is why
    // the text names that call. Fetching also resets the error, so the last check finds success.
    EXPECT_TRUE(VexaTest::isStatusFailure(text, "cudaGetLastError()")) << text;
    EXPECT_TRUE(VexaTest::contains(text, "cudaErrorInvalidResourceHandle (400)")) << text;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the launcher consumed the launch error";
}

}  // namespace
