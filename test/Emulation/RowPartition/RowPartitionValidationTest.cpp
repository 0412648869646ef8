// The device check of row-partition offsets on the emulated GPU: the error word for valid and broken
// offsets of both widths, the word's zeroing, and the host refusals in their fixed order.
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Support/ThrownText.h"
#include "Utilities/Common/HostFunctionCleanupQueue.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Ragged/RowPartition.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

TensorPlacement gpuRowPartitionValidation(int n) { return TensorPlacement(TensorPlacement::MemDevices::GPU, n); }

// Uploads the values to a new rank-1 tensor on the given GPU. UINT64 is copied as it stands. For
// another type the values are first narrowed to 32 bits, so that type must be four bytes wide and
// the values must fit it. INT32 works this way too, which the refusal cases below rely on.
Tensor offsetsTensor(const std::vector<uint64_t> &values, DataType type, int device = 0) {
    Tensor tensor(gpuRowPartitionValidation(device), TensorDescriptor(type, {values.size()}));
    if (type == DataType::UINT64) {
        EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), values.data(), values.size() * 8, cudaMemcpyDefault),
                  cudaSuccess);
    } else {
        std::vector<uint32_t> narrow(values.begin(), values.end());
        EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), narrow.data(), narrow.size() * 4, cudaMemcpyDefault),
                  cudaSuccess);
    }
    return tensor;
}

/// An error word of `elements` entries that all hold stale bits.
Tensor staleErrorWord(uint64_t elements, int device = 0) {
    Tensor word(gpuRowPartitionValidation(device), TensorDescriptor(DataType::UINT32, {elements}));
    // All ones cannot be mistaken for a result: a zero read back later shows that the check
    // cleared the entry, and unchanged ones show that nothing was written.
    const std::vector<uint32_t> stale(elements, 0xFFFFFFFFu);
    EXPECT_EQ(cudaMemcpy(word.getMemPtr<void>(), stale.data(), elements * 4, cudaMemcpyDefault), cudaSuccess);
    return word;
}

std::vector<uint32_t> readWords(const Tensor &word, Stream &stream) {
    // The validation runs on the stream, so the host has to wait for it here. Without the wait the
    // copy below could still read the stale bits.
    stream.synchronize();
    std::vector<uint32_t> out(word.getTotalNumElements());
    EXPECT_EQ(cudaMemcpy(out.data(), word.getMemPtr<void>(), out.size() * 4, cudaMemcpyDefault), cudaSuccess);
    return out;
}

class RowPartitionValidation : public testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(cudaSetDevice(0), cudaSuccess); }
    // Waits for queued host cleanup functions, so that work left over from one test does not run
    // into the next.
    void TearDown() override { HostFunctionCleanupQueue::instance().waitForEmpty(); }
};

TEST_F(RowPartitionValidation, ErrorWordNamesEveryViolation) {
    // A batch of batchSize rows uses batchSize + 1 offsets. The expected word is made of bits: 1
    // for a first offset other than 0, 2 for an offset below its predecessor, 4 for
    // offsets[batchSize] above maxTotalValues. For {4, 2, 9} with 2 rows and a limit of 8 all
    // three hold, which gives 7.
    struct Case {
        std::vector<uint64_t> offsets;
        uint64_t batchSize, maxTotalValues;
        uint32_t word;
    };
    std::vector<uint64_t> longValid(1000), longBroken;
    for (uint64_t i = 0; i < longValid.size(); ++i)
        longValid[i] = 3 * i;
    longBroken = longValid;
    // Entry 776 holds 2328, so a 1 here is a decrease. The first entry stays 0 and the last stays
    // 3 * 999 = 2997, equal to the limit, so bit 2 must appear alone.
    longBroken[777] = 1;  // a decrease far from thread 0, in the fourth block
    const Case cases[] = {
        {{0}, 0, 0, 0},
        {{5}, 0, 3, 1 | 4},
        {{0, 3, 2, 6}, 3, 6, 2},
        {{0, 3, 7}, 2, 6, 4},
        {{1, 3, 7}, 2, 6, 1 | 4},
        {{0, 2, 4, 9, 1}, 3, 9, 0},  // the entry after offsets[batchSize] is ignored
        {{0, 0, 0}, 2, 0, 0},
        {longValid, 999, 2997, 0},
        {longBroken, 999, 2997, 2},
        {{4, 2, 9}, 2, 8, 1 | 2 | 4},
    };
    Stream stream(0);
    for (DataType type : {DataType::UINT32, DataType::UINT64}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(c.batchSize) + " rows, capacity " + std::to_string(c.maxTotalValues));
            Tensor offsets = offsetsTensor(c.offsets, type);
            // The word has four entries although the code needs one: the expected zeros after it
            // show that the whole tensor is cleared.
            Tensor word = staleErrorWord(4);
            rowPartitionValidateOffsetsDebug(offsets, word, c.batchSize, c.maxTotalValues, stream);
            EXPECT_EQ(readWords(word, stream), (std::vector<uint32_t>{c.word, 0, 0, 0}));
        }
    }
}

TEST_F(RowPartitionValidation, HostChecksRefuseInTheirOrder) {
    Stream stream(0);
    // Valid for a batch size of 2, so a case below is refused for the one thing it changes.
    Tensor offsets = offsetsTensor({0, 1, 2}, DataType::UINT32);
    Tensor word = staleErrorWord(1);
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string message;
    };
    // The closure keeps its own tensors, so a case can outlive the temporaries it was built from.
    // The stream is held by reference and must outlive the table.
    auto validate = [&](Tensor o, Tensor w, uint64_t batchSize) {
        return [&stream, o, w, batchSize]() mutable { rowPartitionValidateOffsetsDebug(o, w, batchSize, 10, stream); };
    };
    // With UINT64_MAX rows the needed count, batchSize + 1, wraps to 0, and a plain comparison
    // with the 3 offsets present would let it pass. With 3 rows 4 offsets are needed, one more
    // than there are. The case with the error word on device 1 needs a second GPU.
    const Case cases[] = {
        {"int32 offsets", validate(offsetsTensor({0, 1, 2}, DataType::INT32), word, 2),
         "row partition offsets dtype must be UINT32 or UINT64."},
        {"host offsets",
         validate(Tensor(TensorPlacement(TensorPlacement::MemDevices::CPU, 0), TensorDescriptor(DataType::UINT32, {3})),
                  word, 2),
         "row partition offsets must be a GPU tensor."},
        {"rank-2 offsets",
         validate(Tensor(gpuRowPartitionValidation(0), TensorDescriptor(DataType::UINT32, {3, 1})), word, 2),
         "row partition offsets must be a rank-1 tensor."},
        {"error word on the second GPU", validate(offsets, staleErrorWord(1, 1), 2),
         "row partition offsets and row partition validation_error_bits must live on the same GPU placement."},
        {"batch size that wraps", validate(offsets, word, UINT64_MAX),
         "row partition batch_size overflows offsets element count."},
        {"offsets one short", validate(offsets, word, 3), "row partition offsets has fewer elements than num_items."},
        {"int32 error word", validate(offsets, offsetsTensor({0}, DataType::INT32), 2),
         "row partition validation_error_bits dtype must be UINT32."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(thrownText(c.call), c.message) << c.name;
    // A refused call enqueues nothing: the stale word is still there.
    EXPECT_EQ(readWords(word, stream), (std::vector<uint32_t>{0xFFFFFFFFu}));
    EXPECT_TRUE(isRowPartitionOffsetDTypeSupported(DataType::UINT64));
    EXPECT_FALSE(isRowPartitionOffsetDTypeSupported(DataType::INT64));
}

}  // namespace
