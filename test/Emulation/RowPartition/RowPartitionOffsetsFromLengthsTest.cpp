// Offsets from lengths (planned and unplanned) and from an authoritative host vector on the emulated
// GPU, for both offset widths, with the host refusals.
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

// Builds row offsets on the GPU, either by summing lengths or by uploading a host vector, and
// checks the results and refusals for both widths. The summing path has a fixed order: prepare a
// plan or ask for the byte count, allocate temporary storage of that size, then run with tensors
// that match. The upload path checks the host vector before anything is written. Outputs are
// prefilled and often longer than needed, so entries beyond the last offset can be seen to
// survive.
TensorPlacement gpuRowPartitionOffsetsFromLengths(int n) {
    return TensorPlacement(TensorPlacement::MemDevices::GPU, n);
}

// T must have the width that type names, since the copy is measured in T and the tensor in type.
template <typename T>
Tensor tensorOfRowPartitionOffsetsFromLengths(const std::vector<T> &values, DataType type, int device = 0) {
    Tensor tensor(gpuRowPartitionOffsetsFromLengths(device), TensorDescriptor(type, {values.size()}));
    EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), values.data(), values.size() * sizeof(T), cudaMemcpyDefault),
              cudaSuccess);
    return tensor;
}

template <typename T>
std::vector<T> readRowPartitionOffsetsFromLengths(const Tensor &tensor, Stream &stream) {
    // The stream is drained first because the sums and uploads are queued on it.
    stream.synchronize();
    std::vector<T> out(tensor.getTotalNumElements());
    EXPECT_EQ(cudaMemcpy(out.data(), tensor.getMemPtr<void>(), out.size() * sizeof(T), cudaMemcpyDefault),
              cudaSuccess);
    return out;
}

// A byte count of zero is raised to one so that the storage tensor has at least one element.
Tensor tempStorageOf(uint64_t bytes) {
    return Tensor(gpuRowPartitionOffsetsFromLengths(0), TensorDescriptor(DataType::UINT8, {bytes == 0 ? 1 : bytes}));
}

class RowPartitionOffsets : public testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(cudaSetDevice(0), cudaSuccess); }
    void TearDown() override { HostFunctionCleanupQueue::instance().waitForEmpty(); }
    Stream stream{0};
};

// The small tensors are used again for the empty plan at the end, which relies on the offsets
// written by the first run.
template <typename T>
void checkLengthsToOffsets(Stream &stream, DataType type) {
    Tensor lengths =
        tensorOfRowPartitionOffsetsFromLengths(std::vector<T>{2, 0, 3, 99}, type);  // the fourth length is not read
    Tensor offsets = tensorOfRowPartitionOffsetsFromLengths(std::vector<T>{7, 7, 7, 7, 7}, type);
    // The plan fixes the batch size, so the run below takes no row count. Its byte count must
    // agree with the separate query, which the unplanned callers use.
    const RowPartitionLengthsToOffsetsPlan plan = prepareRowPartitionLengthsToOffsets(lengths, offsets, 3);
    EXPECT_EQ(plan.batch_size, 3u);
    EXPECT_EQ(plan.temp_storage_bytes, rowPartitionLengthsToOffsetsTempBytes(lengths, offsets, 3));
    Tensor temp = tempStorageOf(plan.temp_storage_bytes);
    rowPartitionLengthsToOffsets(plan, temp, lengths, offsets, stream);
    // Three lengths give four offsets: 0, then the running sums 2, 2 and 5. The fifth entry is
    // past the end and keeps its 7.
    EXPECT_EQ(readRowPartitionOffsetsFromLengths<T>(offsets, stream), (std::vector<T>{0, 2, 2, 5, 7}));

    // Many rows through the unplanned form with more storage than needed.
    std::vector<T> many(5000, 3);
    Tensor manyLengths = tensorOfRowPartitionOffsetsFromLengths(many, type);
    // A prefilled 1 is not a multiple of 3, so any offset that was left unwritten would differ
    // from the expected value.
    Tensor manyOffsets = tensorOfRowPartitionOffsetsFromLengths(std::vector<T>(5001, 1), type);
    const uint64_t bytes = rowPartitionLengthsToOffsetsTempBytes(manyLengths, manyOffsets, 5000) + 64;
    Tensor manyTemp = tempStorageOf(bytes);
    // The unplanned form takes the byte count and the row count directly; a count above the
    // requirement is accepted.
    rowPartitionLengthsToOffsets(manyTemp, bytes, manyLengths, manyOffsets, 5000, stream);
    std::vector<T> expected(5001);
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = static_cast<T>(3 * i);
    EXPECT_EQ(readRowPartitionOffsetsFromLengths<T>(manyOffsets, stream), expected);

    // No rows: only offsets[0] is written and the temporary storage is not examined.
    const RowPartitionLengthsToOffsetsPlan empty = prepareRowPartitionLengthsToOffsets(lengths, offsets, 0);
    EXPECT_EQ(empty.temp_storage_bytes, 0u);
    // An FP32 tensor is refused as storage when there are rows, as the refusal test shows, so
    // passing it here proves that the check is skipped for an empty plan.
    Tensor notStorage = tensorOfRowPartitionOffsetsFromLengths(std::vector<float>{0}, DataType::FP32);
    rowPartitionLengthsToOffsets(empty, notStorage, lengths, offsets, stream);
    // offsets[0] was already 0, so the unchanged sums after it are what this comparison adds.
    EXPECT_EQ(readRowPartitionOffsetsFromLengths<T>(offsets, stream), (std::vector<T>{0, 2, 2, 5, 7}));
}

TEST_F(RowPartitionOffsets, LengthsToOffsetsIsAnInclusiveSumAfterZero) {
    checkLengthsToOffsets<uint32_t>(stream, DataType::UINT32);
    checkLengthsToOffsets<uint64_t>(stream, DataType::UINT64);
    // UINT32 totals wrap without an error.
    Tensor lengths = tensorOfRowPartitionOffsetsFromLengths(std::vector<uint32_t>{0xFFFFFFFFu, 2}, DataType::UINT32);
    Tensor offsets = tensorOfRowPartitionOffsetsFromLengths(std::vector<uint32_t>{7, 7, 7}, DataType::UINT32);
    const uint64_t bytes = rowPartitionLengthsToOffsetsTempBytes(lengths, offsets, 2);
    Tensor temp = tempStorageOf(bytes);
    rowPartitionLengthsToOffsets(temp, bytes, lengths, offsets, 2, stream);
    EXPECT_EQ(readRowPartitionOffsetsFromLengths<uint32_t>(offsets, stream),
              (std::vector<uint32_t>{0, 0xFFFFFFFFu, 1}));
}

TEST_F(RowPartitionOffsets, LengthsToOffsetsRefusals) {
    Tensor lengths32 = tensorOfRowPartitionOffsetsFromLengths(std::vector<uint32_t>{1, 2}, DataType::UINT32);
    Tensor offsets32 = tensorOfRowPartitionOffsetsFromLengths(std::vector<uint32_t>{0, 0, 0}, DataType::UINT32);
    Tensor lengths64 = tensorOfRowPartitionOffsetsFromLengths(std::vector<uint64_t>{1, 2}, DataType::UINT64);
    Tensor offsets64 = tensorOfRowPartitionOffsetsFromLengths(std::vector<uint64_t>{0, 0, 0}, DataType::UINT64);
    const RowPartitionLengthsToOffsetsPlan plan = prepareRowPartitionLengthsToOffsets(lengths32, offsets32, 2);
    Tensor temp = tempStorageOf(plan.temp_storage_bytes);
    // These two tensors agree with each other in type, so the refusal comes from comparing them
    // with the 32-bit plan.
    EXPECT_EQ(thrownText([&] { rowPartitionLengthsToOffsets(plan, temp, lengths64, offsets64, stream); }),
              "row partition lengthsToOffsets tensors do not match prepared plan.");
    // Mixed widths also differ from the plan, yet the message names the types, so that check comes
    // before the comparison with the plan.
    EXPECT_EQ(thrownText([&] { rowPartitionLengthsToOffsets(plan, temp, lengths32, offsets64, stream); }),
              "row partition lengths and offsets must have the same dtype.");
    // 2147483648 is 2^31, far more than the two lengths present.
    EXPECT_EQ(thrownText([&] { prepareRowPartitionLengthsToOffsets(lengths32, offsets32, 2147483648ull); }),
              "row partition lengths has fewer elements than num_items.");
    // The storage refusals need a nonzero requirement: with zero, subtracting one would wrap to a
    // huge byte count.
    if (plan.temp_storage_bytes > 0) {
        Tensor small = tempStorageOf(plan.temp_storage_bytes - 1);
        EXPECT_EQ(thrownText([&] { rowPartitionLengthsToOffsets(plan, small, lengths32, offsets32, stream); }),
                  "temp_storage has fewer bytes than temp_storage_bytes.");
        // This tensor has as many elements as the bytes required, and four times the bytes, so its
        // type is what gets it refused.
        Tensor floats =
            tensorOfRowPartitionOffsetsFromLengths(std::vector<float>(plan.temp_storage_bytes), DataType::FP32);
        EXPECT_EQ(thrownText([&] { rowPartitionLengthsToOffsets(plan, floats, lengths32, offsets32, stream); }),
                  "temp_storage must have dtype uint8.");
        // The tensor itself is large enough here; the stated byte count is one short, and that
        // number is checked as well.
        EXPECT_EQ(thrownText([&] {
                      rowPartitionLengthsToOffsets(temp, plan.temp_storage_bytes - 1, lengths32, offsets32, 2, stream);
                  }),
                  "row partition lengthsToOffsets temp_storage_bytes is smaller than the prepared requirement.");
    }
    // The offsets must still hold their initial zeros after the refused calls; a run would have
    // written 0, 1, 3.
    EXPECT_EQ(readRowPartitionOffsetsFromLengths<uint32_t>(offsets32, stream), (std::vector<uint32_t>{0, 0, 0}));
}

TEST_F(RowPartitionOffsets, HostOffsetsUploadThroughAStagingCopy) {
    Tensor offsets32 = tensorOfRowPartitionOffsetsFromLengths(std::vector<uint32_t>{9, 9, 9, 9, 9}, DataType::UINT32);
    // 0xFFFFFFFF is the largest offset that fits UINT32, and the repeated 2 is an empty row, which
    // the order check allows.
    std::vector<uint64_t> host{0, 2, 2, 0xFFFFFFFFull};
    rowPartitionUploadHostOffsets(host, offsets32, 3, stream);
    host.assign(4, 1234);  // the caller may change its vector at once
    // Any 1234 here would mean the upload read the caller's vector after returning. The fifth
    // entry is beyond batch size + 1 and keeps its 9.
    EXPECT_EQ(readRowPartitionOffsetsFromLengths<uint32_t>(offsets32, stream),
              (std::vector<uint32_t>{0, 2, 2, 0xFFFFFFFFu, 9}));
    Tensor offsets64 = tensorOfRowPartitionOffsetsFromLengths(std::vector<uint64_t>{9, 9}, DataType::UINT64);
    // The host vector is a temporary that is destroyed when this statement ends, so the upload
    // must not depend on it afterwards. 2^40 shows that the high half of a 64-bit offset is kept.
    rowPartitionUploadHostOffsets({0, 1ull << 40}, offsets64, 1, stream);
    EXPECT_EQ(readRowPartitionOffsetsFromLengths<uint64_t>(offsets64, stream), (std::vector<uint64_t>{0, 1ull << 40}));

    EXPECT_EQ(thrownText([&] { rowPartitionUploadHostOffsets({0, 2, 1}, offsets32, 2, stream); }),
              "authoritative host row partition must be monotonic.");
    EXPECT_EQ(thrownText([&] { rowPartitionUploadHostOffsets({1, 2}, offsets32, 1, stream); }),
              "authoritative host row partition must start at zero.");
    // Three entries describe two rows, while a batch of three needs four.
    EXPECT_EQ(thrownText([&] { rowPartitionUploadHostOffsets({0, 1, 2}, offsets32, 3, stream); }),
              "authoritative host row partition size must equal batch_size + 1.");
    // 2^32 is one above the largest UINT32, so it is refused rather than cut to 0.
    EXPECT_EQ(thrownText([&] { rowPartitionUploadHostOffsets({0, 1ull << 32}, offsets32, 1, stream); }),
              "authoritative host row partition does not fit UINT32 offsets storage.");
    // The offsets are on device 0 and this stream belongs to device 1, so the test needs two
    // devices to be present.
    Stream other(1);
    EXPECT_EQ(thrownText([&] { rowPartitionUploadHostOffsets({0, 1}, offsets32, 1, other); }),
              "row partition offsets upload stream must target the offsets GPU.");
    // The tensor still holds the first upload, so none of the refused calls wrote part of its
    // data.
    EXPECT_EQ(readRowPartitionOffsetsFromLengths<uint32_t>(offsets32, stream),
              (std::vector<uint32_t>{0, 2, 2, 0xFFFFFFFFu, 9}));
}

}  // namespace
