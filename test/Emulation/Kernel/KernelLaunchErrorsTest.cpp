// Launch validation and the kernel entry points: configuration limits, shared-memory opt-ins, unknown
// functions, attributes and the occupancy model.
#include "KernelTestSupport.h"
#include "KernelTestKernels.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

namespace {

// The runtime's C entry points identify a kernel by the address of its host function.
const void *kernelAddress() { return reinterpret_cast<const void *>(&KernelTest::incrementKernel); }

struct ConfigurationCase {
    const char *what;
    dim3 grid;
    dim3 block;
    size_t sharedBytes;
    cudaError_t expected;
};

class KernelLaunchConfigurationTest : public ::testing::TestWithParam<ConfigurationCase> {};

TEST_P(KernelLaunchConfigurationTest, ReportsTheRuntimesError) {
    const ConfigurationCase c = GetParam();
    int value = 0;
    int *pointer = &value;
    // Each entry points to an argument's value, and here that value is itself a pointer, hence the
    // address of pointer.
    void *args[] = {&pointer};
    EXPECT_EQ(cudaLaunchKernel(kernelAddress(), c.grid, c.block, args, c.sharedBytes, nullptr), c.expected) << c.what;
    EXPECT_EQ(cudaGetLastError(), c.expected) << c.what;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the last error is cleared by reading it";
    // The last error must be read before this call, because synchronize asserts that none is
    // pending. It also waits for the kernel to finish with value, which lives on this stack frame.
    KernelTest::synchronize();
    // Only a valid configuration runs the kernel (one increment per thread).
    const size_t threads = size_t(c.grid.x) * c.grid.y * c.grid.z * c.block.x * c.block.y * c.block.z;
    EXPECT_EQ(value, c.expected == cudaSuccess ? int(threads) : 0) << c.what;
}

// Each rejected case breaks one rule: 32x33 is 1056 threads, over the limit of 1024 although both
// sides are small, while z 65 has few threads but exceeds the limit of 64 for that dimension. The
// shared-memory pair sits on either side of the 48 KiB default.
INSTANTIATE_TEST_SUITE_P(
    Limits, KernelLaunchConfigurationTest,
    ::testing::Values(ConfigurationCase{"valid", dim3(2), dim3(32), 0, cudaSuccess},
                      ConfigurationCase{"largest block", dim3(1), dim3(1024), 0, cudaSuccess},
                      ConfigurationCase{"block of 1025", dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
                      ConfigurationCase{"block 32x33", dim3(1), dim3(32, 33), 0, cudaErrorInvalidConfiguration},
                      ConfigurationCase{"block z 65", dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
                      ConfigurationCase{"empty block", dim3(1), dim3(0), 0, cudaErrorInvalidConfiguration},
                      ConfigurationCase{"empty grid", dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
                      ConfigurationCase{"grid y 65536", dim3(1, 65536), dim3(1), 0, cudaErrorInvalidConfiguration},
                      ConfigurationCase{"grid z 65536", dim3(1, 1, 65536), dim3(1), 0, cudaErrorInvalidConfiguration},
                      ConfigurationCase{"48 KiB shared", dim3(1), dim3(1), 48 * 1024, cudaSuccess},
                      ConfigurationCase{"48 KiB + 1 shared", dim3(1), dim3(1), 48 * 1024 + 1, cudaErrorInvalidValue}));

TEST(KernelLaunchErrorsTest, VexaLaunchReportsThroughTheLastError) {
    int value = 0;
    // This launch returns no status, so the last error is the only way to see that 2048 threads
    // per block were refused.
    KernelTest::launchIncrement(dim3(1), dim3(2048), &value);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    KernelTest::launchIncrement(dim3(3), dim3(5), &value);
    KernelTest::synchronize();
    // 3 blocks of 5 threads give 15, so the refused launch added nothing.
    EXPECT_EQ(value, 15);
}

TEST(KernelLaunchErrorsTest, SharedMemoryOptInRaisesTheLimitUpToTheDeviceMaximum) {
    const void *kernel = reinterpret_cast<const void *>(&KernelTest::sharedTouchKernel);
    int device = 0;
    ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
    cudaDeviceProp properties{};
    ASSERT_EQ(cudaGetDeviceProperties(&properties, device), cudaSuccess);
    const int optIn = int(properties.sharedMemPerBlockOptin);
    int out = 0;
    int *pointer = &out;
    int bytes = optIn;
    void *args[] = {&pointer, &bytes};
    // 64 KiB is over the default limit, so the launch is refused until the kernel's own limit is
    // raised.
    EXPECT_EQ(cudaLaunchKernel(kernel, dim3(1), dim3(64), args, 64 * 1024, nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, optIn + 1), cudaErrorInvalidValue);
    // Reading the error here also clears it, which the later synchronize relies on.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    ASSERT_EQ(cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, optIn), cudaSuccess);
    cudaFuncAttributes attributes{};
    ASSERT_EQ(cudaFuncGetAttributes(&attributes, kernel), cudaSuccess);
    EXPECT_EQ(attributes.maxDynamicSharedSizeBytes, optIn);
    EXPECT_EQ(cudaLaunchKernel(kernel, dim3(1), dim3(64), args, size_t(optIn), nullptr), cudaSuccess);
    KernelTest::synchronize();
    // The kernel reports how many bytes read back intact, so equality shows that the whole raised
    // size is usable.
    EXPECT_EQ(out, optIn);
    EXPECT_EQ(cudaLaunchKernel(kernel, dim3(1), dim3(64), args, size_t(optIn) + 1, nullptr), cudaErrorInvalidValue);
    // The limit belongs to the kernel, not to one launch, so the default is put back for whatever
    // uses it next.
    ASSERT_EQ(cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 48 * 1024), cudaSuccess);
    // Drops the error left by the launch one byte over the limit.
    cudaGetLastError();
}

TEST(KernelLaunchErrorsTest, UnknownFunctionsAreInvalidDeviceFunctions) {
    // A real address that was never registered as a kernel, so each lookup has to fail on the
    // registration and not on a null pointer.
    static int notAKernel = 0;
    const void *bogus = &notAKernel;
    void *args[] = {nullptr};
    EXPECT_EQ(cudaLaunchKernel(bogus, dim3(1), dim3(1), args, 0, nullptr), cudaErrorInvalidDeviceFunction);
    cudaFuncAttributes attributes{};
    EXPECT_EQ(cudaFuncGetAttributes(&attributes, bogus), cudaErrorInvalidDeviceFunction);
    EXPECT_EQ(cudaFuncSetAttribute(bogus, cudaFuncAttributeMaxDynamicSharedMemorySize, 0), cudaErrorInvalidDeviceFunction);
    int blocks = 0;
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, bogus, 128, 0), cudaErrorInvalidDeviceFunction);
    cudaKernel_t handle = nullptr;
    EXPECT_EQ(cudaGetKernel(&handle, bogus), cudaErrorInvalidDeviceFunction);
    // The failures above leave a last error that would otherwise reach the next check of it on
    // this thread.
    cudaGetLastError();
}

TEST(KernelLaunchErrorsTest, KernelHandlesLaunchTheSameKernel) {
    cudaKernel_t kernel = nullptr;
    ASSERT_EQ(cudaGetKernel(&kernel, kernelAddress()), cudaSuccess);
    cudaFunction_t function = nullptr;
    ASSERT_EQ(cudaGetFuncBySymbol(&function, kernelAddress()), cudaSuccess);
    ASSERT_NE(kernel, nullptr);
    int value = 0;
    int *pointer = &value;
    void *args[] = {&pointer};
    cudaLaunchConfig_t config{};
    config.gridDim = dim3(2);
    config.blockDim = dim3(3);
    cudaLaunchAttribute attribute{};
    attribute.id = cudaLaunchAttributePriority;
    attribute.val.priority = 1;
    // The configuration holds a pointer to attribute, so later changes to it take effect without
    // setting this again.
    config.attrs = &attribute;
    config.numAttrs = 1;
    ASSERT_EQ(cudaLaunchKernelExC(&config, reinterpret_cast<const void *>(kernel), args), cudaSuccess);
    ASSERT_EQ(cudaLaunchKernel(reinterpret_cast<const void *>(function), dim3(1), dim3(4), args, 0, nullptr), cudaSuccess);
    KernelTest::synchronize();
    // The first handle adds 2 * 3 = 6 and the second 1 * 4 = 4, both to the same counter.
    EXPECT_EQ(value, 10);
    const char *name = nullptr;
    ASSERT_EQ(cudaFuncGetName(&name, kernelAddress()), cudaSuccess);
    // A substring search, since the reported name may be the mangled C++ one.
    EXPECT_NE(std::string(name).find("incrementKernel"), std::string::npos) << name;

    // The same configuration is launched again with only the attribute changed, so the refusal
    // comes from the cooperative request.
    attribute.id = cudaLaunchAttributeCooperative;
    attribute.val.cooperative = 1;
    EXPECT_EQ(cudaLaunchKernelExC(&config, kernelAddress(), args), cudaErrorNotSupported);
    cudaGetLastError();
}

TEST(KernelLaunchErrorsTest, OccupancyFollowsTheDocumentedResourceModel) {
    struct Case { int blockSize; size_t shared; int blocks; };
    // 1536 threads, 24 blocks and 100 KiB of shared memory (1 KiB reserved per block) per multiprocessor.
    for (const Case &c : {Case{32, 0, 24}, Case{64, 0, 24}, Case{128, 0, 12}, Case{256, 0, 6}, Case{1024, 0, 1},
                          Case{97, 0, 12}, Case{128, 20 * 1024, 4}, Case{32, 48 * 1024, 2}, Case{2048, 0, 0}}) {
        // Starting at -1 exposes a query that succeeds without writing its result, even where 0 is
        // expected.
        int blocks = -1;
        ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, kernelAddress(), c.blockSize, c.shared), cudaSuccess);
        EXPECT_EQ(blocks, c.blocks) << "block " << c.blockSize << " shared " << c.shared;
    }
    size_t available = 0;
    ASSERT_EQ(cudaOccupancyAvailableDynamicSMemPerBlock(&available, kernelAddress(), 2, 128), cudaSuccess);
    // Two blocks share 100 KiB, so each could have 50 - 1 = 49 KiB, just above the cap.
    EXPECT_EQ(available, size_t(48 * 1024));  // capped by the kernel's default limit




}

}  // namespace
