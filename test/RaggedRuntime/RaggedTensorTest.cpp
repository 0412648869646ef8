/*
 * Checks how a values tensor and an offsets tensor combine into a ragged tensor, and how the
 * active part of it becomes a launch size. The offsets give the batch size, the values give the
 * capacity, and the last offset on the device serves as the active value count. That count, its
 * upper bound and the elements per value form a runtime extent, from which grid limits and a
 * dynamic-grid descriptor are computed. An extent taken from a ragged tensor needs host offsets
 * published first. The last test covers the capacity buckets that row counts are rounded up to.
 */
#include "DeepLearning/Implementation/Tensor/RaggedRuntimeExtent.h"
#include "DeepLearning/Implementation/Tensor/RaggedTensor.h"
#include "Utilities/CudaDriver/CudaGraph.h"
#include "Utilities/Expression/StampedEquation/Normalization/NormalizationExecutableFamily.h"
#include "Utilities/TensorOperations/Matmul/RaggedCapacityBuckets.h"

#include "Support/ThrownText.h"
#include "RaggedRuntime/Placements.h"

#include <gtest/gtest.h>

using namespace VexaImplementation;
using VexaTest::gpuPlacement;
using VexaTest::hostPlacement;

namespace {

// Builds a tensor from placement and shape alone; no contents are written, so the tests that use
// it rely on metadata and on host offsets set separately.
Tensor gpuTensor(DataType dataType, std::vector<uint64_t> dimensions, int gpu = 0) {
    return Tensor(gpuPlacement(gpu), TensorDescriptor(dataType, dimensions));
}

}  // namespace

TEST(RaggedTensor, BuildsItsDescriptorAndTexts) {
    // Five offsets delimit 4 rows, and the first values dimension, 100, becomes the total
    // capacity. Without a third argument the per-row limit stays unspecified.
    const RaggedTensor ragged(gpuTensor(DataType::FP16, {100, 64}), gpuTensor(DataType::UINT32, {5}));
    const RaggedTensorDescriptor &descriptor = ragged.getDescriptor();
    EXPECT_EQ(descriptor.getRowPartition().getBatchSize(), 4u);
    EXPECT_EQ(descriptor.getRowPartition().getMaxTotalValues(), 100u);
    EXPECT_EQ(descriptor.toString(),
              "RaggedTensorDescriptor(ragged_rank=1, batch_size=4, max_total_values=100, "
              "max_values_per_row=unspecified, values_data_type=fp16, offsets_data_type=uint32, "
              "values_dimensions=[100 64])");
    EXPECT_EQ(RowPartitionDescriptor(4, 100, 25, DataType::UINT64).toString(),
              "RowPartitionDescriptor(batch_size=4, max_total_values=100, max_values_per_row=25, "
              "offsets_data_type=uint64)");
    EXPECT_EQ(ragged.getHostActiveValueCountIfAvailable(), std::nullopt);

    // A single offset is a valid partition of zero rows, and one-dimensional values leave no
    // trailing dimensions.
    const RaggedTensor empty(gpuTensor(DataType::FP32, {3}), gpuTensor(DataType::UINT64, {1}));
    EXPECT_EQ(empty.getRowPartitionRuntime().getBatchSize(), 0u);
    EXPECT_TRUE(empty.getDescriptor().getTrailingDimensions().empty());
    const RaggedTensor bounded(gpuTensor(DataType::FP32, {100, 8, 2}), gpuTensor(DataType::UINT64, {3}), 25);
    EXPECT_EQ(bounded.getDescriptor().getTrailingDimensions(), (std::vector<uint64_t>{8, 2}));
    // Both sides have the same shapes and types; the per-row limit of 25 alone makes the
    // descriptors differ.
    EXPECT_FALSE(bounded.getDescriptor() == RaggedTensor(gpuTensor(DataType::FP32, {100, 8, 2}),
                                                        gpuTensor(DataType::UINT64, {3}))
                                                .getDescriptor());
}

TEST(RaggedTensor, RefusesTensorsThatDoNotFormOne) {
    // Pairs a construction that must fail with the source text of the check expected to stop it,
    // so changing the wording of a checked expression also breaks the test.
    struct Case {
        const char *condition;
        std::function<void()> build;
    };
    const Case cases[] = {
        {"RowPartitionDescriptor::isValidOffsetsDataType(offsets.getDataType())",
         [] { RaggedTensor(gpuTensor(DataType::FP32, {10}), gpuTensor(DataType::INT32, {3})); }},
        {"offsetDimensions.size() == 1",
         [] { RaggedTensor(gpuTensor(DataType::FP32, {10}), gpuTensor(DataType::UINT32, {3, 1})); }},
        {"values.getPlacement() == offsets.getPlacement()",
         [] { RaggedTensor(gpuTensor(DataType::FP32, {10}, 1), gpuTensor(DataType::UINT32, {3})); }},
        {"valueDimensions[0] == rowPartition.getMaxTotalValues()",
         [] {
             // The partition is built separately because the constructor taking two tensors
             // derives the capacity from the values and could not produce a mismatch of 99 against
             // 100.
             const RowPartitionDescriptor partition(4, 100, 0, DataType::UINT32);
             RaggedTensor(gpuTensor(DataType::FP32, {99, 64}),
                          RowPartitionRuntime(gpuTensor(DataType::UINT32, {5}), partition));
         }},
        {"maxValuesPerRow == 0 || maxValuesPerRow <= maxTotalValues",
         [] { RaggedTensor(gpuTensor(DataType::FP32, {100}), gpuTensor(DataType::UINT32, {5}), 101); }},
        {"maxValuesPerRow > 0", [] { RaggedTensor(gpuTensor(DataType::FP32, {100}), gpuTensor(DataType::UINT32, {5}), 0); }},
        {"initialized", [] { RaggedTensor().getValues(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.condition);
        // The text on the right is evaluated only when the expectation fails, so a passing case
        // runs its builder once.
        EXPECT_TRUE(VexaTest::isFailedCheck(VexaTest::thrownText(c.build), c.condition)) << VexaTest::thrownText(c.build);
    }
}

TEST(RaggedRuntimeExtent, FromPartitionsAndOffsets) {
    // This handle is kept so that the extent's count can be compared with the tensor it was taken
    // from.
    const Tensor offsets = gpuTensor(DataType::UINT64, {5});
    const RaggedTensor flat(gpuTensor(DataType::FP32, {100}), offsets);
    const RaggedTensor deep(gpuTensor(DataType::FP32, {100, 8, 2}), gpuTensor(DataType::UINT32, {5}));
    // The device offsets exist already, but the extent also requires a host publication for the
    // batch and refuses without one.
    EXPECT_EQ(VexaTest::thrownText([&] { flat.getRuntimeExtent(); }),
              "RowPartitionRuntime has no authoritative host row partition bound for this batch.");
    flat.getRowPartitionRuntime().setHostOffsets({0, 1, 2, 3, 4});
    deep.getRowPartitionRuntime().setHostOffsets({0, 1, 2, 3, 4});
    const RaggedRuntimeExtent flatExtent = flat.getRuntimeExtent();
    EXPECT_EQ(flatExtent.elementsPerValue, 1u);
    EXPECT_EQ(flatExtent.maxActiveValues, 100u);
    EXPECT_TRUE(flatExtent.activeValueCount == offsets);
    // The count is not a new tensor: it views element 4 of the offsets, the last of batch size +
    // 1, which holds the total number of values. The equality above holds despite the different
    // starting element, so the position needs its own check.
    EXPECT_EQ(flatExtent.activeValueCount.getStorageElementOffset(), 4u);
    // The trailing dimensions multiply to 8 * 2 = 16 elements per value; with none, as in the flat
    // tensor, the product is 1. An explicit argument replaces the product.
    EXPECT_EQ(deep.getRuntimeExtent().elementsPerValue, 16u);
    EXPECT_EQ(deep.getRuntimeExtent(3).elementsPerValue, 3u);

    // This runtime is built from the host state alone. It knows the row lengths but has no device
    // tensor from which a kernel could read the count.
    const RowPartitionRuntime hostOnly =
        RowPartitionRuntime::fromHostStateCarrier(flat.getRowPartitionRuntime().getHostStateCarrier(), 100);
    EXPECT_EQ(VexaTest::thrownText([&] { hostOnly.getRuntimeExtent(1); }),
              "RowPartitionRuntime has no device active-count/offsets representation for runtime extent execution.");

    // The launch bound is 10 values * 2 elements = 20. The offsets tensor holds 5 elements, so
    // batch size 4 fits exactly and 5 would need a sixth.
    EXPECT_EQ(raggedRuntimeExtentFromOffsets(offsets, 4, 10, 2).maxLaunchElements(), 20u);
    EXPECT_EQ(VexaTest::thrownText([&] { raggedRuntimeExtentFromOffsets(offsets, 5, 10, 2); }),
              "ragged runtime extent offsets tensor does not contain batch_size + 1 elements.");
    EXPECT_EQ(VexaTest::thrownText([&] { raggedRuntimeExtentFromOffsets(offsets, 4, 0, 2); }),
              "ragged runtime extent max_total_values must be non-zero.");
    EXPECT_EQ(VexaTest::thrownText([&] { rowPartitionActiveValueCount(Tensor(hostPlacement(), offsets.getDescriptor()), 4); }),
              "ragged runtime extent offsets tensor must live on GPU memory.");
    // The required element count is batch size + 1, which would wrap to 0 for UINT64_MAX and pass
    // a plain size comparison.
    EXPECT_EQ(VexaTest::thrownText([&] { rowPartitionActiveValueCount(offsets, UINT64_MAX); }),
              "ragged runtime extent batch_size overflows offsets element count.");
    EXPECT_EQ(VexaTest::thrownText([&] { rowPartitionActiveValueCount(gpuTensor(DataType::INT32, {5}), 4); }),
              "ragged runtime extent offsets dtype must be UINT32 or UINT64.");
}

TEST(RaggedRuntimeExtent, ValidationGridsAndDynamicGridDescriptor) {
    const Tensor count = gpuTensor(DataType::UINT32, {1});
    struct Case {
        RaggedRuntimeExtent extent;
        const char *message;
    };
    // Each entry spoils one property and keeps the others valid, so the expected message can come
    // only from that property. The aliased view has shape [1] but stride 2, which makes it fail on
    // density and not on shape.
    const Case cases[] = {
        {{Tensor(), 4, 1}, "ragged runtime extent activeValueCount tensor is not initialized."},
        {{count, 0, 1}, "ragged runtime extent maxActiveValues must be non-zero."},
        {{count, 4, 0}, "ragged runtime extent elementsPerValue must be non-zero."},
        {{Tensor(hostPlacement(), TensorDescriptor(DataType::UINT32, {1})), 4, 1},
         "ragged runtime extent activeValueCount tensor must live on GPU memory."},
        {{gpuTensor(DataType::UINT32, {4}).aliasView({1}, {2}, 0), 4, 1},
         "ragged runtime extent activeValueCount tensor must be dense contiguous."},
        {{gpuTensor(DataType::UINT32, {2}), 4, 1}, "ragged runtime extent activeValueCount tensor must have shape [1]."},
        {{gpuTensor(DataType::INT64, {1}), 4, 1}, "ragged runtime extent activeValueCount dtype must be UINT32 or UINT64."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(VexaTest::thrownText([&] { raggedRuntimeExtentFromActiveValueCount(c.extent.activeValueCount, c.extent.maxActiveValues, c.extent.elementsPerValue); }),
                  c.message);

    const RaggedRuntimeExtent extent = raggedRuntimeExtentFromActiveValueCount(count, 1000, 64);
    // 1000 values * 64 elements = 64000 elements, and 64000 / 256 = 250 blocks.
    EXPECT_EQ(extent.maxGridDimX(256), 250u);
    EXPECT_EQ(VexaTest::thrownText([&] { extent.maxGridDimX(0); }), "ragged runtime extent blockDimX must be non-zero.");
    const char *const gridRange = "ragged runtime extent max gridDim.x exceeds CUDA 1D grid range.";
    // Filling the struct directly skips the factory's zero check. Zero values give zero blocks,
    // which is refused as outside the grid range.
    EXPECT_EQ(VexaTest::thrownText([&] { RaggedRuntimeExtent{count, 0, 64}.maxGridDimX(256); }), gridRange);
    // Above the device's 2147483647 blocks: refused, although the 32-bit field could hold it.
    EXPECT_EQ(RaggedRuntimeExtent({count, 2147483647ull, 1}).maxGridDimX(1), 2147483647u);
    EXPECT_EQ(VexaTest::thrownText([&] { RaggedRuntimeExtent{count, 2147483648ull, 1}.maxGridDimX(1); }), gridRange);
    // The product is 2^66, which would wrap to 0 in 64 bits; it is refused before it can be used.
    EXPECT_EQ(VexaTest::thrownText([&] { RaggedRuntimeExtent{count, uint64_t{1} << 33, uint64_t{1} << 33}.maxLaunchElements(); }),
              "ragged runtime extent max launch elements overflows uint64_t.");

    // The two handles belong to GPU 0 and GPU 1. The count tensor lives on GPU 0, so only the
    // first can be the target of a grid driven by it.
    const DeviceUpdatableKernelNodeDeviceHandle node0(0);
    const DeviceUpdatableKernelNodeDeviceHandle node1(1);
    const DynamicGrid1DFromScalarDescriptor grid = raggedRuntimeExtentDynamicGrid1DDescriptor(extent, &node0, 128, 2);
    // The descriptor stores the caller's pointer, not a copy of the handle, so the handle must
    // stay alive while the descriptor is in use.
    EXPECT_EQ(grid.targetNode, &node0);
    EXPECT_TRUE(grid.countTensor == count);
    EXPECT_EQ(grid.itemsPerCount, 64u);
    EXPECT_EQ(grid.targetBlockDimX, 128u);
    EXPECT_EQ(grid.minGridDimX, 2u);
    // The upper limit follows from the extent's bound and the target's block size: 64000 / 128 =
    // 500. The lower limit of 2 is passed through unchanged.
    EXPECT_EQ(grid.maxGridDimX, 500u);
    EXPECT_EQ(VexaTest::thrownText([&] { raggedRuntimeExtentDynamicGrid1DDescriptor(extent, &node1, 128, 1); }),
              "ragged runtime extent dynamic-grid target-node handle must live on the active-count GPU.");
    EXPECT_EQ(VexaTest::thrownText([&] { raggedRuntimeExtentDynamicGrid1DDescriptor(extent, nullptr, 128, 1); }),
              "ragged runtime extent dynamic-grid descriptor requires an initialized target-node handle.");
    EXPECT_EQ(VexaTest::thrownText([&] { raggedRuntimeExtentDynamicGrid1DDescriptor(extent, &node0, 0, 1); }),
              "ragged runtime extent dynamic-grid target blockDim.x must be non-zero.");
    EXPECT_EQ(VexaTest::thrownText([&] { raggedRuntimeExtentDynamicGrid1DDescriptor(extent, &node0, 128, 0); }),
              "ragged runtime extent dynamic-grid min gridDim.x must be non-zero.");
}

TEST(RaggedCapacityBuckets, SequencesAndChoice) {
    // Below 16 there is just one bucket, the full capacity; from 16 on the sequence starts at 8.
    EXPECT_EQ(makeRaggedMatmulCapacityBuckets(15), (std::vector<uint64_t>{15}));
    EXPECT_EQ(makeRaggedMatmulCapacityBuckets(16), (std::vector<uint64_t>{8, 16}));
    EXPECT_EQ(makeRaggedMatmulCapacityBuckets(1000), (std::vector<uint64_t>{8, 16, 32, 64, 128, 256, 512, 768, 1000}));
    // Buckets double up to 512, then grow by 256 up to 2048 and by 512 up to 4096. The full
    // capacity ends the list even when it falls between regular steps, so that a full batch still
    // finds a bucket.
    EXPECT_EQ(makeRaggedMatmulCapacityBuckets(5000),
              (std::vector<uint64_t>{8, 16, 32, 64, 128, 256, 512, 768, 1024, 1280, 1536, 1792, 2048, 2560, 3072, 3584,
                                     4096, 5000}));
    const std::vector<uint64_t> buckets{8, 16, 32, 64, 100};
    // The choice is the smallest bucket that holds the count: 16 stays at 16, while 17 moves up to
    // 32.
    EXPECT_EQ(chooseRaggedMatmulCapacityBucket(1, buckets), 8u);
    EXPECT_EQ(chooseRaggedMatmulCapacityBucket(16, buckets), 16u);
    EXPECT_EQ(chooseRaggedMatmulCapacityBucket(17, buckets), 32u);
    EXPECT_EQ(chooseRaggedMatmulCapacityBucket(100, buckets), 100u);
    EXPECT_EQ(VexaTest::thrownText([&] { chooseRaggedMatmulCapacityBucket(101, buckets); }),
              "Ragged matmul active row count exceeds the full cached row capacity.");
    // Zero rows are refused here, unlike in the convolution width choice, so a caller has to
    // handle an empty batch before selecting a bucket.
    EXPECT_EQ(VexaTest::thrownText([&] { chooseRaggedMatmulCapacityBucket(0, buckets); }),
              "Ragged matmul active row count must be non-zero when selecting a GEMM capacity bucket.");
    EXPECT_EQ(VexaTest::thrownText([&] { makeRaggedMatmulCapacityBuckets(0); }),
              "Ragged matmul full row capacity must be non-zero.");
    EXPECT_EQ(makeRaggedRmsNormCapacityBuckets(100), (std::vector<uint64_t>{8, 16, 32, 64, 100}));
    EXPECT_EQ(VexaTest::thrownText([&] { makeRaggedRmsNormCapacityBuckets(0); }),
              "Ragged RMSNorm full row capacity must be non-zero.");
}
