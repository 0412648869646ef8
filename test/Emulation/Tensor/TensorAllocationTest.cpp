// Allocation and release paths of tensors as the emulated runtime sees them: which CUDA calls are
// made, what they allocate, and how their failures are reported.
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include "Runtime/PointerClassification.h"
#include "Tensor/TensorTestSupport.h"
#include "Utilities/Common/GpuMemoryDiagnostics.h"
#include "Utilities/ComputeTopology/MachineEvaluator.h"

#include <VexaEmulation/TestHooks.h>

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <stdexcept>

using namespace VexaImplementation;
using VexaEmulation::callCount;
using VexaTest::contains;
using VexaTest::gpuPlacement;
using VexaTest::hostPlacement;

namespace {

// The variable is set during the static initialization of this test program, ahead of the test
// bodies. The last argument 0 keeps a value that is already in the environment, so another count
// can be chosen from outside. The tests below place tensors on GPU 1, so a count of 1 would break
// them.
[[maybe_unused]] const bool twoDevices = [] {
    setenv("VEXA_EMULATED_GPU_COUNT", "2", 0);
    return true;
}();

// Gives each test device 0 active, no armed failures and call counts at zero, which is why the
// tests can compare counts with absolute numbers.
class TensorAllocation : public testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        // Built once per process, switching devices as it reads them; not part of what is counted.
        MachineEvaluator::instance();
        VexaEmulation::clearInjectedFailures();
        // Reset last, so that the cudaSetDevice above and the calls of the evaluator stay out of
        // the counts.
        VexaEmulation::resetCallCounts();
    }
    // A test that stops before its injected failure is consumed would otherwise pass it on to
    // whatever runs next in the process.
    void TearDown() override { VexaEmulation::clearInjectedFailures(); }
};

// Alignments 0 and 256 are served by cudaHostAlloc, while 4096 goes through cudaHostRegister, so
// both ways of obtaining pinned host memory are covered.
TEST_F(TensorAllocation, HostMemoryIsPortablePinnedWithSpareBytes) {
    struct Case {
        uint32_t alignment;
        VexaEmulation::PointerKind kind;
        // Kept per case because allocated and registered memory name their portable flag with
        // different constants.
        unsigned portableFlag;
    };
    const Case cases[] = {{0, VexaEmulation::PointerKind::PinnedHost, cudaHostAllocPortable},
                          {256, VexaEmulation::PointerKind::PinnedHost, cudaHostAllocPortable},
                          {4096, VexaEmulation::PointerKind::RegisteredHost, cudaHostRegisterPortable}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.alignment);
        Tensor tensor(hostPlacement(), TensorDescriptor(DataType::FP32, {1}), c.alignment);
        const VexaEmulation::PointerInfo info = VexaEmulation::classifyPointer(tensor.getBaseMemPtr());
        EXPECT_EQ(info.kind, c.kind);
        EXPECT_EQ(info.base, tensor.getBaseMemPtr());
        // One FP32 element is 4 bytes, followed by 128 spare bytes. The size is the same for
        // alignment 4096, so the registered range is not rounded up to the alignment.
        EXPECT_EQ(info.size, 4u + 128u);
        EXPECT_NE(info.flags & c.portableFlag, 0u);
        // The maximum holds alignment 0 to 16 bytes and also avoids a modulo by zero.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(tensor.getBaseMemPtr()) % std::max(c.alignment, 16u), 0u);
    }
    // Each tensor dies at the end of its pass, so the releases are already counted here: two
    // allocated and freed, one registered and unregistered.
    EXPECT_EQ(callCount("cudaHostAlloc"), 2u);
    EXPECT_EQ(callCount("cudaFreeHost"), 2u);
    EXPECT_EQ(callCount("cudaHostRegister"), 1u);
    EXPECT_EQ(callCount("cudaHostUnregister"), 1u);
}

// Copying a Tensor shares its allocation. Dropping the first handle frees nothing, and dropping
// the second one frees the memory.
TEST_F(TensorAllocation, LastHandleReleasesAtOnceAndExactlyOnce) {
    Tensor tensor(gpuPlacement(0), TensorDescriptor(DataType::FP16, {64}));
    // 64 FP16 elements of 2 bytes are 128 bytes, plus the 128 spare bytes.
    EXPECT_EQ(VexaEmulation::classifyPointer(tensor.getBaseMemPtr()).size, 128u + 128u);
    Tensor copy = tensor;
    tensor.dropReference();
    EXPECT_EQ(callCount("cudaFree"), 0u);
    copy.dropReference();
    // Both Tensor objects are still in scope, so the free comes from dropReference itself and not
    // from a destructor.
    EXPECT_EQ(callCount("cudaFree"), 1u);
    // On the current device no switch is needed, for allocation or release.
    EXPECT_EQ(callCount("cudaSetDevice"), 0u);
}

TEST_F(TensorAllocation, OtherGpuIsActiveOnlyDuringAllocationAndRelease) {
    {
        Tensor tensor(gpuPlacement(1), TensorDescriptor(DataType::FP32, {8}));
        EXPECT_EQ(VexaEmulation::classifyPointer(tensor.getBaseMemPtr()).device, 1);
        EXPECT_EQ(VexaTest::currentGpu(), 0);
    }
    // Two switches for the allocation, to GPU 1 and back, and two more for the release at the end
    // of the block above.
    EXPECT_EQ(callCount("cudaSetDevice"), 4u);
    EXPECT_EQ(VexaTest::currentGpu(), 0);
}

TEST_F(TensorAllocation, FailedGpuAllocationReportsContextAndMemory) {
    ScopedGpuAllocationContext label("workspace");
    // Arms the next cudaMalloc only; the failure is used up by that one call.
    VexaEmulation::injectFailure("cudaMalloc", cudaErrorMemoryAllocation);
    std::string message = VexaTest::thrownText<std::runtime_error>(
        [] { Tensor(gpuPlacement(1), TensorDescriptor(DataType::INT8, {10})); });
    // The request is the 10 payload bytes plus 128 spare bytes, 138 in all. The compared prefix
    // stops before the free memory, whose amount is not fixed by this test.
    EXPECT_PRED2(VexaTest::startsWith, message,
                 "GPU tensor allocation failed with cudaErrorMemoryAllocation (2): out of memory; gpu=1; "
                 "requested=138 B (138.00 B); tensor_payload=10 B (10.00 B); dtype=int8; dims=DataType int8\n"
                 "Dimensions [10]\n; free_before_failure=");
    EXPECT_TRUE(message.ends_with("; allocation_context=\"workspace\"")) << message;
    EXPECT_FALSE(contains(message, "additionally failed"));
    // The tensor was meant for GPU 1, so the device has to be restored on the throwing path too.
    EXPECT_EQ(VexaTest::currentGpu(), 0);
    // cudaGetLastError returns the pending error and clears it. Success here means the failed
    // allocation left no error for a later, unrelated check to pick up.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    // Without memory information and without a label, those pieces are left out.
    ScopedGpuAllocationContext noLabel("");
    VexaEmulation::injectFailure("cudaMalloc", cudaErrorMemoryAllocation);
    // Both failures are armed together: the allocation fails first, then the memory query made for
    // its message.
    VexaEmulation::injectFailure("cudaMemGetInfo", cudaErrorUnknown);
    message = VexaTest::thrownText<std::runtime_error>([] { Tensor(gpuPlacement(0), TensorDescriptor(DataType::INT8, {10})); });
    EXPECT_TRUE(message.ends_with("Dimensions [10]\n")) << message;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(TensorAllocation, FailedHostAllocationsThrowTheCudaFailureText) {
    // Alignment 4096 selects the registration path, so this failure strikes after the plain host
    // memory exists but before it is registered.
    VexaEmulation::injectFailure("cudaHostRegister", cudaErrorInvalidValue);
    std::string message = VexaTest::thrownText<std::runtime_error>(
        [] { Tensor(hostPlacement(), TensorDescriptor(DataType::FP32, {4}), 4096); });
    EXPECT_PRED2(contains, message, ": registerStatus failed with cudaErrorInvalidValue (1): ");
    // Memory whose registration failed must not be unregistered.
    EXPECT_EQ(callCount("cudaHostUnregister"), 0u);

    VexaEmulation::injectFailure("cudaHostAlloc", cudaErrorMemoryAllocation);
    message = VexaTest::thrownText<std::runtime_error>([] { Tensor(hostPlacement(), TensorDescriptor(DataType::FP32, {4})); });
    EXPECT_PRED2(contains, message,
                 ": cudaHostAlloc(&backingMemory->mem, memBytes, cudaHostAllocPortable) failed with "
                 "cudaErrorMemoryAllocation (2): ");
    EXPECT_EQ(callCount("cudaFreeHost"), 0u);
}

// The release runs inside a destructor, where an escaping exception would end the process, so a
// failure is written to stderr instead.
TEST_F(TensorAllocation, ReleaseFailuresAreReportedNotThrown) {
    struct Case {
        TensorPlacement placement;
        uint32_t alignment;
        const char *entryPoint;
        // The expression quoted in the report, which for several cases is a status variable and
        // not the CUDA call named in entryPoint.
        const char *callText;
    };
    const Case cases[] = {{gpuPlacement(0), 0, "cudaFree", "freeStatus"},
                          {gpuPlacement(1), 0, "cudaFree", "freeStatus"},
                          {hostPlacement(), 0, "cudaFreeHost", "cudaFreeHost(memory)"},
                          {hostPlacement(), 4096, "cudaHostUnregister", "unregisterStatus"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.callText);
        // Allocated before the failure is armed, and held by pointer so that destruction happens
        // exactly between the start and end of the stderr capture.
        auto tensor = std::make_unique<Tensor>(c.placement, TensorDescriptor(DataType::FP32, {4}), c.alignment);
        VexaEmulation::injectFailure(c.entryPoint, cudaErrorInvalidValue);
        testing::internal::CaptureStderr();
        EXPECT_NO_THROW(tensor.reset());
        const std::string line = testing::internal::GetCapturedStderr();
        EXPECT_PRED2(VexaTest::startsWith, line, "Vexa resource cleanup failure [Tensor] release backing memory: ");
        EXPECT_PRED2(contains, line, std::string(": ") + c.callText + " failed with cudaErrorInvalidValue (1): ");
        // For the GPU 1 case this shows that the device is restored although cudaFree failed.
        EXPECT_EQ(VexaTest::currentGpu(), 0);
        (void)cudaGetLastError();
    }
}

}  // namespace
