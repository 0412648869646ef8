/*
 * Covers the life of a tensor handle: construction, copying, cloning, moving, dropping and
 * release. Copies share memory and an id, and comparisons work on that identity rather than on
 * contents. Allocation validates placement and alignment, uses pinned memory on the host, and must
 * leave the caller's active GPU and CUDA error state undisturbed, even when it fails. Several
 * tests depend on the machine, and one is skipped with fewer than two GPUs.
 */
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include "Tensor/TensorTestSupport.h"
#include "Utilities/Common/GpuMemoryDiagnostics.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <stdexcept>

using namespace VexaImplementation;
using VexaTest::contains;
using VexaTest::gpuPlacement;
using VexaTest::hostPlacement;
using VexaTest::startsWith;

namespace {

TensorDescriptor fp32(std::vector<uint64_t> dimensions) { return TensorDescriptor(DataType::FP32, dimensions); }

}  // namespace

TEST(Tensor, CopiesShareMemoryAndIdentityWhileClonesDoNot) {
    Tensor original(hostPlacement(), fp32({2, 3}));
    Tensor copy = original;
    Tensor assigned;
    assigned = original;
    EXPECT_TRUE(copy == original);
    EXPECT_TRUE(assigned == original);
    EXPECT_EQ(copy.getBaseMemPtr(), original.getBaseMemPtr());

    Tensor clone = original.clone();
    EXPECT_TRUE(clone != original);
    // Ids grow with each construction, so a clone made later has the larger one.
    EXPECT_GT(clone.getTensorId(), original.getTensorId());
    EXPECT_NE(clone.getBaseMemPtr(), original.getBaseMemPtr());
    EXPECT_EQ(clone.getDescriptor(), original.getDescriptor());
    EXPECT_EQ(clone.getPlacement(), original.getPlacement());
    // Cloning an empty handle gives another empty handle instead of failing.
    EXPECT_TRUE(Tensor().clone().uninitialized());
}

TEST(Tensor, SuccessiveConstructionsTakeConsecutiveIds) {
    Tensor first(hostPlacement(), fp32({1}));
    Tensor second(hostPlacement(), fp32({1}));
    // This holds only while nothing else constructs a tensor between the two lines, so inserting
    // one here would break it.
    EXPECT_EQ(second.getTensorId(), first.getTensorId() + 1);
    EXPECT_TRUE(first < second);
    EXPECT_FALSE(second < first);
    // 0 is the id of a handle without a tensor.
    EXPECT_EQ(Tensor().getTensorId(), 0u);
}

// A moved-from handle loses its memory but keeps its id, while a dropped one also returns to id 0
// and the default placement. An id alone therefore does not prove that a handle is usable.
TEST(Tensor, MovedFromAndDroppedHandlesAreUninitialized) {
    Tensor source(hostPlacement(), fp32({4}));
    const uint64_t id = source.getTensorId();
    Tensor destination = std::move(source);
    EXPECT_TRUE(source.uninitialized());
    EXPECT_EQ(source.getTensorId(), id);
    EXPECT_FAILED_CHECK(source.getDimensions(), "!uninitialized()");
    EXPECT_FAILED_CHECK(source.getDescriptor(), "!uninitialized()");
    EXPECT_EQ(destination.getDimensions(), std::vector<uint64_t>{4});

    destination.dropReference();
    EXPECT_TRUE(destination.uninitialized());
    EXPECT_EQ(destination.getTensorId(), 0u);
    EXPECT_EQ(static_cast<int>(destination.getPlacement().getMemDevice()), 0);
    EXPECT_FAILED_CHECK(destination.getArraySizeInBytes(), "!uninitialized()");
}

TEST(Tensor, ComparisonsNeedTwoInitializedHandles) {
    Tensor tensor(hostPlacement(), fp32({1}));
    // The left operand is reported as the object itself and the right one as other, so the text
    // tells which side was empty. Comparing two handles is refused rather than answered with
    // false.
    EXPECT_FAILED_CHECK((void)(Tensor() == tensor), "!uninitialized()");
    EXPECT_FAILED_CHECK((void)(tensor == Tensor()), "!other.uninitialized()");
    EXPECT_FAILED_CHECK((void)(tensor < Tensor()), "!other.uninitialized()");
}

TEST(Tensor, RefusesInvalidPlacementsAndAlignments) {
    struct Case {
        TensorPlacement placement;
        uint32_t alignment;
        std::string condition;
    };
    // The placement rows pass alignment 0, which is accepted, so only the placement can fail; the
    // last rows pair a valid placement with 3, which is not a power of two. gpuCount() is the
    // first GPU number past the end.
    const Case cases[] = {
        {TensorPlacement(), 0,
         "placement.getMemDevice() == TensorPlacement::MemDevices::CPU || placement.getMemDevice() == "
         "TensorPlacement::MemDevices::GPU"},
        {TensorPlacement(TensorPlacement::MemDevices::GPU, -1), 0, "placement.getDeviceNum() >= 0"},
        {TensorPlacement(TensorPlacement::MemDevices::CPU, 1), 0, "placement.getDeviceNum() == 0"},
        {gpuPlacement(VexaTest::gpuCount()), 0, "placement.getDeviceNum() < (int)MachineEvaluator::instance().getNumGpus()"},
        {hostPlacement(), 3, "isPow2(alignmentBytes)"},
        {gpuPlacement(0), 3, "isPow2(alignmentBytes)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.condition);
        EXPECT_FAILED_CHECK(Tensor(c.placement, fp32({8}), c.alignment), c.condition);
    }
    for (uint32_t alignment : {0u, 1u, 16u, 256u, 4096u})
        EXPECT_NO_THROW(Tensor(hostPlacement(), fp32({8}), alignment)) << alignment;
}

TEST(Tensor, HostMemoryIsPinnedAndAligned) {
    for (uint32_t alignment : {0u, 256u, 4096u}) {
        Tensor tensor(hostPlacement(), fp32({3, 5}), alignment);
        cudaPointerAttributes attributes{};
        ASSERT_EQ(cudaPointerGetAttributes(&attributes, tensor.getBaseMemPtr()), cudaSuccess);
        // CUDA reports ordinary pageable memory as unregistered, so the host type shows that the
        // allocation is pinned.
        EXPECT_EQ(attributes.type, cudaMemoryTypeHost) << alignment;
        // An alignment of 0 still promises 16 bytes, hence the lower bound of 16.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(tensor.getBaseMemPtr()) % std::max(alignment, 16u), 0u) << alignment;
    }
}

TEST(Tensor, GpuAllocationRestoresTheActiveDevice) {
    if (VexaTest::gpuCount() < 2)
        GTEST_SKIP() << "needs two GPUs";
    // GPU 0 is made active and the tensor goes to GPU 1, so a device switch that was not undone
    // would be visible.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    {
        // The inner block ends the tensor's life before the final checks, which therefore cover
        // release as well as allocation.
        Tensor onOtherGpu(gpuPlacement(1), fp32({16}));
        EXPECT_EQ(VexaTest::currentGpu(), 0);
        cudaPointerAttributes attributes{};
        ASSERT_EQ(cudaPointerGetAttributes(&attributes, onOtherGpu.getBaseMemPtr()), cudaSuccess);
        EXPECT_EQ(attributes.type, cudaMemoryTypeDevice);
        EXPECT_EQ(attributes.device, 1);
    }
    // Released with its own GPU active, then switched back.
    EXPECT_EQ(VexaTest::currentGpu(), 0);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(Tensor, GpuAllocationFailureNamesEveryPiece) {
    // The label must still be in scope when the allocation throws. Its inner quotes appear
    // unescaped in the message, which the ending checked below spells out.
    ScopedGpuAllocationContext label("stamp \"x\"");
    // 2^50 fp32 elements: no GPU has 4 PiB.
    const TensorDescriptor huge(DataType::FP32, {uint64_t{1} << 25, uint64_t{1} << 25});
    // The payload is 2^50 * 4 = 4503599627370496 bytes, or 4194304 GiB; the requested size in the
    // message is 128 bytes larger because the allocation adds spare room.
    const std::string message = VexaTest::thrownText<std::runtime_error>([&] { Tensor(gpuPlacement(0), huge); });
    EXPECT_PRED2(startsWith, message, "GPU tensor allocation failed with cudaErrorMemoryAllocation (2): ");
    EXPECT_PRED2(contains, message,
                 "; gpu=0; requested=4503599627370624 B (4194304.00 GiB); tensor_payload=4503599627370496 B "
                 "(4194304.00 GiB); dtype=fp32; dims=DataType fp32\nDimensions [33554432 33554432]\n"
                 "; free_before_failure=");
    EXPECT_PRED2(contains, message, "; total=");
    EXPECT_TRUE(message.ends_with("; allocation_context=\"stamp \"x\"\"")) << message;
    // The failure is reported by the exception, not left pending for the next launch check.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Overflow is caught at three stages. The element count 2^32 * 2^32 = 2^64 fails in the
// descriptor, 2^62 elements of 8 bytes fail when the byte size is computed, and UINT64_MAX - 64
// bytes fail when the allocation adds its extra.
TEST(Tensor, SizesThatDoNotFit64BitsAreRefused) {
    EXPECT_PRED2(contains,
                 VexaTest::thrownText<std::overflow_error>(
                     [] { TensorDescriptor(DataType::FP32, {uint64_t{1} << 32, uint64_t{1} << 32}); }),
                 "does not fit in 64 bits");
    // The element count fits; its byte size does not.
    const TensorDescriptor wide(DataType::FP64, {uint64_t{1} << 62});
    EXPECT_THROW(wide.getArraySizeInBytes(), std::overflow_error);
    // Construction must report the overflow itself; a wrapped byte size would allocate far too
    // little memory.
    EXPECT_THROW(Tensor(hostPlacement(), wide), std::overflow_error);
    // The byte size fits, with no room for the spare bytes.
    EXPECT_THROW(Tensor(hostPlacement(), TensorDescriptor(DataType::UINT8, {UINT64_MAX - 64})), std::overflow_error);
}
