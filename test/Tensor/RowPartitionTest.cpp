/*
 * Checks how rows of varying length are described and bound to memory. A partition descriptor
 * fixes the batch size, the value capacity and the offsets type; a ragged descriptor pairs it with
 * a values shape, and a runtime pairs it with an actual offsets tensor. Each refusal is matched
 * against the text of the condition that failed, so the tests pin down which rule fires as well as
 * the fact that one does.
 */
#include "DeepLearning/Implementation/Tensor/RaggedTensor.h"
#include "DeepLearning/Implementation/Tensor/RaggedTensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionDescriptor.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include "Tensor/TensorTestSupport.h"

#include <gtest/gtest.h>

using namespace VexaImplementation;
using VexaTest::hostPlacement;

TEST(RowPartitionDescriptor, ValidatesInOrder) {
    struct Case {
        uint64_t batchSize, maxTotalValues, maxValuesPerRow;
        DataType offsets;
        std::string condition;  // empty: valid
    };
    // Rows that break two rules show which is checked first: UINT16 offsets with a capacity of 0
    // report the data type, not the capacity. The 32-bit limit sits between 4294967295, which
    // UINT32 can hold, and 4294967296, which needs UINT64. A batch size of UINT64_MAX fails
    // because adding 1 wraps to 0.
    const Case cases[] = {
        {4, 100, 30, DataType::UINT32, ""},
        {0, 1, 1, DataType::UINT64, ""},
        {1, 4294967295ull, 0, DataType::UINT32, ""},
        {1, 4294967296ull, 0, DataType::UINT64, ""},
        {4, 100, 101, DataType::UINT32, "maxValuesPerRow <= maxTotalValues"},
        {4, 4294967296ull, 0, DataType::UINT32, "canonicalRowPartitionOffsetCanRepresent(offsetsDataType, maxTotalValues)"},
        {4, 100, 30, DataType::INT32, "isValidOffsetsDataType(offsetsDataType)"},
        {4, 0, 0, DataType::UINT16, "isValidOffsetsDataType(offsetsDataType)"},
        {4, 0, 0, DataType::UINT64, "maxTotalValues > 0"},
        {UINT64_MAX, 10, 1, DataType::UINT64, "batchSize + 1 > batchSize"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.condition);
        if (c.condition.empty())
            EXPECT_NO_THROW(RowPartitionDescriptor(c.batchSize, c.maxTotalValues, c.maxValuesPerRow, c.offsets));
        else
            EXPECT_FAILED_CHECK(RowPartitionDescriptor(c.batchSize, c.maxTotalValues, c.maxValuesPerRow, c.offsets),
                                c.condition);
    }
    // Offsets mark row boundaries, so 4 rows need 4 + 1 = 5 entries.
    EXPECT_EQ(RowPartitionDescriptor(4, 100, 30, DataType::UINT32).getOffsetsDescriptor(),
              TensorDescriptor(DataType::UINT32, {5}));
}

TEST(RaggedTensorDescriptor, ValuesCapacityMatchesThePartition) {
    const TensorDescriptor values(DataType::FP32, {100, 8});
    const RaggedTensorDescriptor valid(values, RowPartitionDescriptor(4, 100, 30, DataType::UINT32));
    EXPECT_EQ(valid.getTrailingDimensions(), std::vector<uint64_t>{8});
    // The first values dimension must equal the capacity exactly: 100 against 99 is refused even
    // though the values tensor is the larger one.
    EXPECT_FAILED_CHECK(RaggedTensorDescriptor(values, RowPartitionDescriptor(4, 99, 30, DataType::UINT32)),
                        "valuesDescriptor.getDimensions()[0] == rowPartition.getMaxTotalValues()");
    EXPECT_FAILED_CHECK(RaggedTensorDescriptor(values, RowPartitionDescriptor(4, 100, 30, DataType::UINT32), 2),
                        "raggedRank == 1");
    EXPECT_FAILED_CHECK(RaggedTensorDescriptor(TensorDescriptor(), RowPartitionDescriptor(4, 100, 30, DataType::UINT32)),
                        "valuesDescriptor.getNumDimensions() >= 1");
}

TEST(RowPartitionRuntime, BindsToDenseOffsets) {
    const RowPartitionDescriptor partition(3, 12, 6, DataType::UINT64);
    // A batch of 3 gives offsets of shape {4}, which the aliased views further down must also have
    // to get past the descriptor comparison.
    Tensor offsets(hostPlacement(), partition.getOffsetsDescriptor());
    RowPartitionRuntime runtime(offsets, partition);
    EXPECT_EQ(runtime.getRowPartitionId(), offsets.getTensorId());
    EXPECT_TRUE(runtime.getHostStateCarrier() == offsets);
    EXPECT_EQ(runtime.getBatchSize(), 3u);
    EXPECT_EQ(runtime.getPlacement(), hostPlacement());

    RaggedTensor ragged(Tensor(hostPlacement(), TensorDescriptor(DataType::FP32, {12, 2})), runtime);
    EXPECT_TRUE(ragged.getRowPartitionRuntime().getOffsets() == offsets);

    EXPECT_FAILED_CHECK(RowPartitionRuntime(Tensor(), partition), "offsets.isInitialized()");
    EXPECT_FAILED_CHECK(RowPartitionRuntime(Tensor(hostPlacement(), TensorDescriptor(DataType::UINT32, {4})), partition),
                        "offsets.getDescriptor() == descriptor.getOffsetsDescriptor()");
    Tensor wide(hostPlacement(), TensorDescriptor(DataType::UINT64, {8}));
    // Stride 2 picks elements 0, 2, 4 and 6 of the eight, so type and shape match and only density
    // fails.
    EXPECT_FAILED_CHECK(RowPartitionRuntime(wide.aliasView({4}, {2}, 0), partition), "offsets.isDenseContiguous()");
    // Elements 1 to 4 are dense, but they do not begin at the start of the storage.
    EXPECT_FAILED_CHECK(RowPartitionRuntime(wide.aliasView({4}, {1}, 1), partition),
                        "offsets.getStorageElementOffset() == 0");
    // This view addresses the same elements as a plain tensor would, yet it is still refused,
    // because its strides were given explicitly.
    EXPECT_FAILED_CHECK(RowPartitionRuntime(wide.aliasView({4}, {1}, 0), partition), "!offsets.hasCustomStrides()");
}
