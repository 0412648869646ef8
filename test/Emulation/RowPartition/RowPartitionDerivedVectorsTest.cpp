// Vectors derived from row-partition offsets on the emulated GPU: lengths, checked INT32 lengths with
// their error word, row ids and rotary-position ids, against the expected values for valid and broken
// offsets of both widths; untouched elements beyond the covered rows; the host refusals.
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Support/ThrownText.h"
#include "Utilities/Common/HostFunctionCleanupQueue.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Ragged/RowPartition.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

// Derives per-row lengths, row numbers and position numbers from row offsets on the GPU and
// compares them with written-out results. Offsets are given as 64-bit host values and narrowed
// where a test needs the 32-bit form, so one table serves both widths. Outputs are prefilled with
// values that the operation should not produce there, which shows both missed writes and writes
// past the covered range. Some tensors are carried from one call to the next, so those calls must
// keep their order.
TensorPlacement gpuRowPartitionDerivedVectors(int n) { return TensorPlacement(TensorPlacement::MemDevices::GPU, n); }

template <typename T>
Tensor tensorOfRowPartitionDerivedVectors(const std::vector<T> &values, DataType type, int device = 0) {
    Tensor tensor(gpuRowPartitionDerivedVectors(device), TensorDescriptor(type, {values.size()}));
    EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), values.data(), values.size() * sizeof(T), cudaMemcpyDefault),
              cudaSuccess);
    return tensor;
}

/// Offsets of either width from 64-bit values.
Tensor offsetsOf(const std::vector<uint64_t> &values, DataType type) {
    // The 32-bit form narrows each value, so offsets of 2^32 or more would lose their high bits;
    // cases that need such values use UINT64.
    if (type == DataType::UINT64)
        return tensorOfRowPartitionDerivedVectors(values, type);
    return tensorOfRowPartitionDerivedVectors(std::vector<uint32_t>(values.begin(), values.end()), type);
}

template <typename T>
std::vector<T> readRowPartitionDerivedVectors(const Tensor &tensor, Stream &stream) {
    // Waits for the queued work before copying; without it the prefilled values could be read.
    stream.synchronize();
    std::vector<T> out(tensor.getTotalNumElements());
    EXPECT_EQ(cudaMemcpy(out.data(), tensor.getMemPtr<void>(), out.size() * sizeof(T), cudaMemcpyDefault),
              cudaSuccess);
    return out;
}

class RowPartitionDerived : public testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(cudaSetDevice(0), cudaSuccess); }
    void TearDown() override { HostFunctionCleanupQueue::instance().waitForEmpty(); }
    Stream stream{0};
};

TEST_F(RowPartitionDerived, LengthsInTheOffsetsType) {
    Tensor offsets32 = offsetsOf({0, 2, 2, 5}, DataType::UINT32);
    Tensor lengths32 = tensorOfRowPartitionDerivedVectors(std::vector<uint32_t>{9, 9, 9, 9}, DataType::UINT32);
    // Each length is the next offset minus this one: 2 - 0, 2 - 2 and 5 - 2. The fourth element
    // lies beyond the three rows and keeps its 9.
    rowPartitionOffsetsToLengths(offsets32, lengths32, 3, stream);
    EXPECT_EQ(readRowPartitionDerivedVectors<uint32_t>(lengths32, stream), (std::vector<uint32_t>{2, 0, 3, 9}));
    // Offsets are trusted: a decrease wraps around in the offsets' width.
    Tensor offsets64 = offsetsOf({0, 3, 2}, DataType::UINT64);
    Tensor lengths64 = tensorOfRowPartitionDerivedVectors(std::vector<uint64_t>{7, 7}, DataType::UINT64);
    // The second row is 2 - 3, which in 64 bits wraps to 2^64 - 1. This form reports no error for
    // it, unlike the checked form.
    rowPartitionOffsetsToLengths(offsets64, lengths64, 2, stream);
    EXPECT_EQ(readRowPartitionDerivedVectors<uint64_t>(lengths64, stream), (std::vector<uint64_t>{3, ~0ull}));
    EXPECT_EQ(thrownText([&] { rowPartitionOffsetsToLengths(offsets32, lengths64, 2, stream); }),
              "row partition offsets and lengths must have the same dtype.");
}

TEST_F(RowPartitionDerived, CheckedInt32LengthsZeroEverythingOnAnyViolation) {
    // word is the expected error word, a sum of bits: 1 for a first offset other than zero, 2 for
    // a decrease, 4 for a total above the limit, 8 for a row above its limit. Any set bit goes
    // with lengths that are all zero.
    struct Case {
        std::vector<uint64_t> offsets;
        uint64_t batchSize, maxTotalValues, maxValuesPerRow;
        std::vector<int32_t> lengths;
        uint32_t word;
    };
    std::vector<uint64_t> many(600);
    std::vector<int32_t> manyLengths(599, 1), manyZero(599, 0);
    for (uint64_t i = 0; i < many.size(); ++i)
        many[i] = i;
    std::vector<uint64_t> manyBroken = many;
    // Row 449 becomes 460 - 449 = 11 values against a limit of 1, and row 450 runs from 460 back
    // to 451, so bits 8 and 2 are both set.
    manyBroken[450] = 460;  // row 449 too long, row 450 decreases, far from thread 0
    // Limits are inclusive: in the first case the total of 5 and the longest row of 3 both equal
    // their limits and pass. In {0, 3, 2} the decreasing row sets bit 2 alone; its wrapped length
    // is not also reported as too long. In {0, 4, 9} both rows fit the limit of 5, but the total
    // of 9 exceeds 8.
    const Case cases[] = {
        {{0, 2, 2, 5}, 3, 5, 3, {2, 0, 3}, 0},
        {{0, 2, 2, 5}, 3, 5, 2, {0, 0, 0}, 8},
        {{1, 2, 4}, 2, 5, 3, {0, 0}, 1},
        {{0, 3, 2}, 2, 5, 3, {0, 0}, 2},
        {{0, 4, 9}, 2, 8, 5, {0, 0}, 4},
        {many, 599, 599, 1, manyLengths, 0},
        {manyBroken, 599, 599, 1, manyZero, 2 | 8},
    };
    for (DataType type : {DataType::UINT32, DataType::UINT64}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(c.batchSize) + " rows, max per row " + std::to_string(c.maxValuesPerRow));
            Tensor offsets = offsetsOf(c.offsets, type);
            // -5 is neither a valid length nor the zero of a refused batch, so a row that was not
            // written would show.
            Tensor lengths = tensorOfRowPartitionDerivedVectors(std::vector<int32_t>(c.batchSize, -5), DataType::INT32);
            // The word tensor has a spare second element. Both start nonzero, and the second must
            // end at 0, so the whole tensor is cleared and not just the element that receives the
            // bits.
            Tensor word = tensorOfRowPartitionDerivedVectors(std::vector<uint32_t>{0xFFFFFFFFu, 7u}, DataType::UINT32);
            rowPartitionOffsetsToInt32LengthsChecked(offsets, lengths, word, c.batchSize, c.maxTotalValues,
                                                     c.maxValuesPerRow, stream);
            EXPECT_EQ(readRowPartitionDerivedVectors<int32_t>(lengths, stream), c.lengths);
            EXPECT_EQ(readRowPartitionDerivedVectors<uint32_t>(word, stream), (std::vector<uint32_t>{c.word, 0}));
        }
    }
    // A row of 2^31 values or more does not fit INT32.
    Tensor offsets = offsetsOf({0, 3000000000ull}, DataType::UINT64);
    Tensor lengths = tensorOfRowPartitionDerivedVectors(std::vector<int32_t>{-5}, DataType::INT32);
    Tensor word = tensorOfRowPartitionDerivedVectors(std::vector<uint32_t>{0}, DataType::UINT32);
    // Both limits are set to the row's own length, so neither bit 4 nor bit 8 applies. 3000000000
    // is above 2147483647, the largest INT32, which gives bit 16 alone.
    rowPartitionOffsetsToInt32LengthsChecked(offsets, lengths, word, 1, 3000000000ull, 3000000000ull, stream);
    EXPECT_EQ(readRowPartitionDerivedVectors<int32_t>(lengths, stream), (std::vector<int32_t>{0}));
    EXPECT_EQ(readRowPartitionDerivedVectors<uint32_t>(word, stream), (std::vector<uint32_t>{16}));
    // No rows: no kernel, the word is only cleared.
    Tensor seven = offsetsOf({7}, DataType::UINT32);
    Tensor stale = tensorOfRowPartitionDerivedVectors(std::vector<uint32_t>{3}, DataType::UINT32);
    rowPartitionOffsetsToInt32LengthsChecked(seven, lengths, stale, 0, 10, 10, stream);
    EXPECT_EQ(readRowPartitionDerivedVectors<uint32_t>(stale, stream), (std::vector<uint32_t>{0}));

    // The limit itself is refused when the offsets type cannot hold it, even with zero rows: 2^32
    // is one more than the largest UINT32.
    EXPECT_EQ(thrownText([&] {
                  rowPartitionOffsetsToInt32LengthsChecked(seven, lengths, stale, 0, 1ull << 32, 1, stream);
              }),
              "row partition offsets dtype cannot represent max_total_values.");
    Tensor int64Lengths = tensorOfRowPartitionDerivedVectors(std::vector<int64_t>{0}, DataType::INT64);
    EXPECT_EQ(thrownText([&] { rowPartitionOffsetsToInt32LengthsChecked(seven, int64Lengths, stale, 0, 1, 1, stream); }),
              "row partition checked lengths output dtype must be INT32.");
}

TEST_F(RowPartitionDerived, RowIdsAndRopePositionsStayInsideTheCoveredValues) {
    // Row ids are checked in both widths for each offsets width, since the two types need not
    // match.
    for (DataType offsetsType : {DataType::UINT32, DataType::UINT64}) {
        Tensor offsets = offsetsOf({0, 2, 2, 5}, offsetsType);
        Tensor rowIds32 = tensorOfRowPartitionDerivedVectors(std::vector<uint32_t>(7, 9), DataType::UINT32);
        // Row 1 is empty, so id 1 does not appear. The offsets cover 5 values, and the last two of
        // the 7 keep their 9.
        rowPartitionOffsetsToRowIds(offsets, rowIds32, 3, 7, stream);
        EXPECT_EQ(readRowPartitionDerivedVectors<uint32_t>(rowIds32, stream),
                  (std::vector<uint32_t>{0, 0, 2, 2, 2, 9, 9}));
        Tensor rowIds64 = tensorOfRowPartitionDerivedVectors(std::vector<uint64_t>(5, 9), DataType::UINT64);
        // The value count may be smaller than what the offsets cover: row 2 is cut after index 3
        // and the fifth element is kept.
        rowPartitionOffsetsToRowIds(offsets, rowIds64, 3, 4, stream);
        EXPECT_EQ(readRowPartitionDerivedVectors<uint64_t>(rowIds64, stream), (std::vector<uint64_t>{0, 0, 2, 2, 9}));
        rowPartitionOffsetsToRowIds(offsets, rowIds64, 0, 4, stream);  // nothing to do
        EXPECT_EQ(readRowPartitionDerivedVectors<uint64_t>(rowIds64, stream), (std::vector<uint64_t>{0, 0, 2, 2, 9}));

        Tensor ropeOffsets = offsetsOf({0, 3, 5}, offsetsType);
        Tensor positions = tensorOfRowPartitionDerivedVectors(std::vector<float>(6, 0.5f), DataType::FP32);
        // Each position is the base plus the index inside the row, so it starts again at 10 for
        // the second row. The sixth element is outside both rows.
        rowPartitionOffsetsToRopePositionIds(ropeOffsets, nullptr, 10, positions, 2, 5, stream);
        EXPECT_EQ(readRowPartitionDerivedVectors<float>(positions, stream),
                  (std::vector<float>{10, 11, 12, 10, 11, 0.5f}));
        // The base is signed, and positions may run from below zero.
        rowPartitionOffsetsToRopePositionIds(ropeOffsets, nullptr, -2, positions, 2, 5, stream);
        EXPECT_EQ(readRowPartitionDerivedVectors<float>(positions, stream),
                  (std::vector<float>{-2, -1, 0, -2, -1, 0.5f}));
        Tensor perRow = tensorOfRowPartitionDerivedVectors(std::vector<int32_t>{100, 7}, DataType::INT32);
        // A tensor of bases gives each row its own start, 100 and 7. With a value count of 4 the
        // second row writes index 3 only, and index 4 keeps the -1 left by the previous call.
        rowPartitionOffsetsToRopePositionIds(ropeOffsets, &perRow, 0, positions, 2, 4, stream);
        EXPECT_EQ(readRowPartitionDerivedVectors<float>(positions, stream),
                  (std::vector<float>{100, 101, 102, 7, -1, 0.5f}));
    }
    // A long row is written by the whole block.
    Tensor longOffsets = offsetsOf({0, 1000, 1001}, DataType::UINT32);
    Tensor rowIds = tensorOfRowPartitionDerivedVectors(std::vector<uint32_t>(1001, 9), DataType::UINT32);
    rowPartitionOffsetsToRowIds(longOffsets, rowIds, 2, 1001, stream);
    std::vector<uint32_t> expected(1001, 0);
    expected[1000] = 1;
    EXPECT_EQ(readRowPartitionDerivedVectors<uint32_t>(rowIds, stream), expected);
}

// Each call breaks one rule with the other arguments acceptable, so the message identifies the
// check that refused it.
TEST_F(RowPartitionDerived, HostChecksOfRowIdsAndPositions) {
    Tensor offsets = offsetsOf({0, 1, 2}, DataType::UINT32);
    Tensor signedIds = tensorOfRowPartitionDerivedVectors(std::vector<int32_t>{0, 0}, DataType::INT32);
    Tensor shortIds = tensorOfRowPartitionDerivedVectors(std::vector<uint32_t>{0}, DataType::UINT32);
    Tensor halfPositions = tensorOfRowPartitionDerivedVectors(std::vector<uint16_t>{0, 0}, DataType::FP16);
    Tensor positions = tensorOfRowPartitionDerivedVectors(std::vector<float>{0, 0}, DataType::FP32);
    Tensor int64PerRow = tensorOfRowPartitionDerivedVectors(std::vector<int64_t>{0, 0}, DataType::INT64);
    EXPECT_EQ(thrownText([&] { rowPartitionOffsetsToRowIds(offsets, signedIds, 2, 2, stream); }),
              "row partition row_ids dtype must be UINT32 or UINT64.");
    // Two values are requested but the output has room for one.
    EXPECT_EQ(thrownText([&] { rowPartitionOffsetsToRowIds(offsets, shortIds, 2, 2, stream); }),
              "row partition row_ids has fewer elements than num_items.");
    EXPECT_EQ(thrownText([&] { rowPartitionOffsetsToRopePositionIds(offsets, nullptr, 0, halfPositions, 2, 2, stream); }),
              "ragged RoPE position ids output dtype must be FP32.");
    EXPECT_EQ(
        thrownText([&] { rowPartitionOffsetsToRopePositionIds(offsets, &int64PerRow, 0, positions, 2, 2, stream); }),
        "ragged RoPE row position offsets dtype must be INT32.");
    // Two rows need three offsets, so the check computes batch size + 1. For UINT64_MAX that sum
    // would wrap to 0 and pass a plain size comparison, hence the separate refusal. The
    // one-element tensor has the offsets' type, so the type check is not what stops the call.
    EXPECT_EQ(thrownText([&] { rowPartitionOffsetsToLengths(offsets, shortIds, UINT64_MAX, stream); }),
              "row partition batch_size overflows offsets element count.");
}

}  // namespace
