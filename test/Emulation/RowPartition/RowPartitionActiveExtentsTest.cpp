// Active extents of a partly filled row partition on the emulated GPU: clamped offsets and the FP32
// active scalar count for both offset widths, and the host refusals.
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Support/ThrownText.h"
#include "Utilities/Common/HostFunctionCleanupQueue.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Ragged/RowPartition.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

// Checks how row offsets are cut down to the valid rows and how the active values are counted, for
// 32-bit and 64-bit offsets. Each check uploads offsets and a prefilled output, calls the
// operation on the fixture's stream, and reads the whole output back, so entries that must stay
// untouched are compared too. The refusal test reuses its outputs across calls and reads them at
// the end to show that no refused call wrote to them.
TensorPlacement gpu(int n) { return TensorPlacement(TensorPlacement::MemDevices::GPU, n); }

// The size of T must match type, because the copy is measured in T while the tensor is sized by
// type. Empty dims mean a vector as long as values.
template <typename T>
Tensor tensorOf(const std::vector<T> &values, DataType type, std::vector<uint64_t> dims = {}) {
    if (dims.empty())
        dims = {values.size()};
    Tensor tensor(gpu(0), TensorDescriptor(type, dims));
    EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), values.data(), values.size() * sizeof(T), cudaMemcpyDefault),
              cudaSuccess);
    return tensor;
}

template <typename T>
std::vector<T> read(const Tensor &tensor, Stream &stream) {
    // Operations are queued on the stream, so it must finish before the copy or old contents could
    // be read.
    stream.synchronize();
    std::vector<T> out(tensor.getTotalNumElements());
    EXPECT_EQ(cudaMemcpy(out.data(), tensor.getMemPtr<void>(), out.size() * sizeof(T), cudaMemcpyDefault),
              cudaSuccess);
    return out;
}

class RowPartitionActiveExtents : public testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(cudaSetDevice(0), cudaSuccess); }
    void TearDown() override { HostFunctionCleanupQueue::instance().waitForEmpty(); }
    Stream stream{0};
};

// T and type must name the same width. The tensors are reused from one call to the next, so the
// order of the checks matters.
template <typename T>
void checkClampAndCount(Stream &stream, DataType type) {
    Tensor offsets = tensorOf(std::vector<T>{0, 3, 5, 9}, type);
    Tensor clamped = tensorOf(std::vector<T>{7, 7, 7, 7, 7}, type);
    // With one valid row, the entries after offsets[1] repeat its value 3, which turns rows 1 and
    // 2 into empty rows.
    rowPartitionClampOffsetsToValidRows(offsets, clamped, 3, 1, stream);
    EXPECT_EQ(read<T>(clamped, stream), (std::vector<T>{0, 3, 3, 3, 7}));  // the entry after batchSize is kept
    // With every row valid the offsets are copied unchanged, over the clamped values left by the
    // previous call.
    rowPartitionClampOffsetsToValidRows(offsets, clamped, 3, 3, stream);
    EXPECT_EQ(read<T>(clamped, stream), (std::vector<T>{0, 3, 5, 9, 7}));
    // Many rows over several blocks.
    std::vector<T> many(1001);
    for (size_t i = 0; i < many.size(); ++i)
        many[i] = static_cast<T>(2 * i);
    Tensor manyOffsets = tensorOf(many, type);
    // The expected offsets are all even, so a prefilled 1 that was never overwritten would show.
    Tensor manyClamped = tensorOf(std::vector<T>(1001, 1), type);
    rowPartitionClampOffsetsToValidRows(manyOffsets, manyClamped, 1000, 600, stream);
    std::vector<T> expected = many;
    // offsets[600] is 2 * 600 = 1200, and it is repeated up to the final entry at index 1000.
    for (size_t i = 600; i < expected.size(); ++i)
        expected[i] = 1200;
    EXPECT_EQ(read<T>(manyClamped, stream), expected);

    // A 1 by 1 tensor is accepted as the scalar, since it holds one element.
    Tensor count = tensorOf(std::vector<float>{-1}, DataType::FP32, {1, 1});
    // The count is offsets[valid rows] times elements per value: offsets[1] = 3, times 4, gives
    // 12.
    rowPartitionActiveScalarCount(offsets, count, 1, 4, stream);
    EXPECT_EQ(read<float>(count, stream), (std::vector<float>{12.0f}));
    // 16777217 is 2^24 + 1, which FP32 cannot hold; it rounds to 16777216. Counts above 2^24 can
    // therefore be inexact.
    Tensor large = tensorOf(std::vector<T>{0, 16777217}, type);
    rowPartitionActiveScalarCount(large, count, 1, 1, stream);
    EXPECT_EQ(read<float>(count, stream), (std::vector<float>{16777216.0f}));
    // Two valid rows without values give a count of 0, not a refusal.
    Tensor empty = tensorOf(std::vector<T>{0, 0, 0}, type);
    rowPartitionActiveScalarCount(empty, count, 2, 3, stream);
    EXPECT_EQ(read<float>(count, stream), (std::vector<float>{0.0f}));
}

TEST_F(RowPartitionActiveExtents, ClampedOffsetsAndActiveScalarCount) {
    checkClampAndCount<uint32_t>(stream, DataType::UINT32);
    checkClampAndCount<uint64_t>(stream, DataType::UINT64);
}

TEST_F(RowPartitionActiveExtents, HostChecksRefuseBeforeAnyLaunch) {
    Tensor offsets = tensorOf(std::vector<uint32_t>{0, 3, 5, 9}, DataType::UINT32);
    Tensor clamped = tensorOf(std::vector<uint32_t>{7, 7, 7, 7}, DataType::UINT32);
    Tensor clamped64 = tensorOf(std::vector<uint64_t>{7, 7, 7, 7}, DataType::UINT64);
    Tensor count = tensorOf(std::vector<float>{-1}, DataType::FP32);
    Tensor twoCounts = tensorOf(std::vector<float>{-1, -1}, DataType::FP32);
    Tensor halfCount = tensorOf(std::vector<uint16_t>{0}, DataType::FP16);
    const std::string range = "row partition valid_row_count must be in [1, batch_size].";
    // Zero and batch size + 1 are the values just outside the allowed range.
    EXPECT_EQ(thrownText([&] { rowPartitionClampOffsetsToValidRows(offsets, clamped, 3, 0, stream); }), range);
    EXPECT_EQ(thrownText([&] { rowPartitionClampOffsetsToValidRows(offsets, clamped, 3, 4, stream); }), range);
    EXPECT_EQ(thrownText([&] { rowPartitionClampOffsetsToValidRows(offsets, clamped64, 3, 1, stream); }),
              "clamped row partition offsets must preserve the offsets dtype.");
    // Four rows need five offsets and the tensor has four.
    EXPECT_EQ(thrownText([&] { rowPartitionClampOffsetsToValidRows(offsets, clamped, 4, 1, stream); }),
              "row partition offsets has fewer elements than num_items.");
    EXPECT_EQ(read<uint32_t>(clamped, stream), (std::vector<uint32_t>{7, 7, 7, 7}));
    const std::string scalar = "row partition active scalar count output must be one FP32 scalar.";
    // One output has the right type but two elements, the other one element but the wrong type, so
    // each half of the rule is tested by itself.
    EXPECT_EQ(thrownText([&] { rowPartitionActiveScalarCount(offsets, twoCounts, 1, 1, stream); }), scalar);
    EXPECT_EQ(thrownText([&] { rowPartitionActiveScalarCount(offsets, halfCount, 1, 1, stream); }), scalar);
    EXPECT_EQ(thrownText([&] { rowPartitionActiveScalarCount(offsets, count, 0, 1, stream); }),
              "row partition valid_row_count must be non-zero.");
    EXPECT_EQ(thrownText([&] { rowPartitionActiveScalarCount(offsets, count, 1, 0, stream); }),
              "row partition elements_per_value must be non-zero.");
    // The count for four valid rows would read offsets[4], one past the end of this tensor.
    EXPECT_EQ(thrownText([&] { rowPartitionActiveScalarCount(offsets, count, 4, 1, stream); }),
              "row partition offsets has fewer elements than num_items.");
    EXPECT_EQ(read<float>(count, stream), (std::vector<float>{-1}));
}

}  // namespace
