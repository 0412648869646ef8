// Ragged <-> padded dense adapters on the emulated GPU: both directions for both offset widths, the
// device validation bits (and that a flagged partition moves nothing), and the host refusals.
#include "DeepLearning/Implementation/Tensor/RaggedTensor.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Ragged/RaggedDenseAdapters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::deviceTensor;
using VexaTest::readTensor;
using VexaTest::thrownText;

/// Offsets of `type` on GPU 0 holding `deviceOffsets`, with `hostOffsets` bound as the batch's host copy.
Tensor offsetsTensor(DataType type, const std::vector<uint64_t> &deviceOffsets, uint64_t capacity,
                     const std::vector<uint64_t> &hostOffsets) {
    // The lists are 64-bit in the tests and are narrowed here for UINT32, so one set of cases
    // serves both widths.
    Tensor offsets = type == DataType::UINT32
                         ? deviceTensor(type, {deviceOffsets.size()},
                                        std::vector<uint32_t>(deviceOffsets.begin(), deviceOffsets.end()))
                         : deviceTensor(type, {deviceOffsets.size()}, deviceOffsets);
    // These values are only there to build a RaggedTensor around the offsets; their first
    // dimension supplies the capacity of the partition.
    const Tensor someValues(VexaTest::gpu0(), TensorDescriptor(DataType::UINT8, {capacity}));
    // The host copy is bound through a temporary RaggedTensor that ends with this statement. The
    // tests rely on the binding staying with the offsets tensor, which they later wrap again or
    // pass on alone. The two lists may differ, which is how bad device offsets get past the host
    // checks.
    RaggedTensor(someValues, offsets).getRowPartitionRuntime().setHostOffsets(hostOffsets);
    return offsets;
}

// No value is set here, so a test that expects 0 needs the adapter to write the word on success
// too.
Tensor errorWord() { return Tensor(VexaTest::gpu0(), TensorDescriptor(DataType::UINT32, {1})); }

TEST(RaggedDenseAdapters, RaggedToDensePadsEveryRow) {
    for (DataType offsetType : {DataType::UINT32, DataType::UINT64}) {
        Stream stream(0);
        const Tensor values = deviceTensor(DataType::FP32, {5}, std::vector<float>{1, 2, 3, 4, 5});
        // Offsets {0, 2, 2, 5} describe rows of 2, 0 and 3 values. The empty middle row must come
        // out as padding only.
        const RaggedTensor ragged(values, offsetsTensor(offsetType, {0, 2, 2, 5}, 5, {0, 2, 2, 5}));
        Tensor dense(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {3, 4}));
        Tensor word = errorWord();
        raggedToDense(ragged, dense, -1.0, word, stream);
        EXPECT_EQ(readTensor<float>(dense), (std::vector<float>{1, 2, -1, -1, -1, -1, -1, -1, 3, 4, 5, -1}));
        EXPECT_EQ(readTensor<uint32_t>(word), std::vector<uint32_t>{0});

        // Row 2 (three values) does not fit a max_length of 2: flagged, and nothing but padding.
        Tensor narrow(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {3, 2}));
        // The first row has two values and would fit, but it must be padding as well: one bad row
        // holds back the whole batch. The word still holds 0 from the call before, so the 8 has to
        // be written by this one.
        raggedToDense(ragged, narrow, -1.0, word, stream);
        EXPECT_EQ(readTensor<float>(narrow), std::vector<float>(6, -1));
        EXPECT_EQ(readTensor<uint32_t>(word), std::vector<uint32_t>{8});
    }
}

TEST(RaggedDenseAdapters, RaggedFromDenseCopiesRowFronts) {
    for (DataType offsetType : {DataType::UINT32, DataType::UINT64}) {
        Stream stream(0);
        // BF16 [2, 3, 2]: four bytes per value; the elements are tagged by position.
        std::vector<uint16_t> denseBits(12);
        // Element e of value c in row r holds 0x100 + 6r + 2c + e, so a misplaced copy shows where
        // it came from.
        for (uint16_t i = 0; i < 12; ++i) denseBits[i] = 0x100 + i;
        const Tensor dense = deviceTensor(DataType::BF16, {2, 3, 2}, denseBits);
        // Row 0 gives all three of its values and row 1 only its first, 4 of the 6 that the output
        // can hold.
        const Tensor offsets = offsetsTensor(offsetType, {0, 3, 4}, 6, {0, 3, 4});
        Tensor values = deviceTensor(DataType::BF16, {6, 2}, std::vector<uint16_t>(12, 0xAAAA));
        Tensor word = errorWord();
        const RaggedTensor result = raggedFromDense(dense, offsets, values, word, stream);
        // 0x100 to 0x105 are row 0, and 0x106 and 0x107 the front of row 1. The rest of row 1 is
        // dropped, and the last two values keep 0xAAAA because they lie past the final offset.
        EXPECT_EQ(readTensor<uint16_t>(values),
                  (std::vector<uint16_t>{0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107, 0xAAAA, 0xAAAA,
                                         0xAAAA, 0xAAAA}));
        EXPECT_EQ(readTensor<uint32_t>(word), std::vector<uint32_t>{0});
        EXPECT_EQ(result.getRowPartitionRuntime().getBatchSize(), 2u);
        // This is the capacity of the values tensor, not the 4 values in use.
        EXPECT_EQ(result.getRowPartitionRuntime().getMaxTotalValues(), 6u);
        // The result wraps the caller's tensor; the pointers match because no second buffer is
        // made.
        EXPECT_EQ(result.getValues().getMemPtr<void>(), values.getMemPtr<void>());
    }
}

TEST(RaggedDenseAdapters, DeviceOffsetsAreValidatedAndAFlaggedBatchMovesNothing) {
    // batchSize 2, maxLength 4, capacity 6. The host copy is valid; the device offsets are not.
    const struct {
        // Bit 1 marks a first offset other than 0, 2 a decrease, 4 an end above the capacity of 6
        // and 8 a row longer than 4. They combine: {1, 0, 2} gives 1 + 2 = 3. {0, 5, 6} ends
        // exactly at the capacity, so only its row of 5 is flagged. {0, 2, 9} also has a row of 7,
        // yet only bit 4 is expected.
        std::vector<uint64_t> offsets;
        uint32_t bits;
    } cases[] = {
        {{1, 3, 4}, 1}, {{0, 3, 2}, 2}, {{1, 0, 2}, 3}, {{0, 3, 7}, 4}, {{0, 5, 6}, 8}, {{0, 2, 9}, 4},
    };
    for (DataType offsetType : {DataType::UINT32, DataType::UINT64})
        for (const auto &c : cases) {
            SCOPED_TRACE(::testing::Message() << c.bits);
            Stream stream(0);
            const Tensor dense = deviceTensor(DataType::FP32, {2, 4}, std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8});
            // The bound host copy {0, 3, 4} is valid for these shapes, so the call gets through
            // the host checks and the error must come from reading the device offsets.
            const Tensor offsets = offsetsTensor(offsetType, c.offsets, 6, {0, 3, 4});
            Tensor values = deviceTensor(DataType::FP32, {6}, std::vector<float>(6, -7));
            Tensor word = errorWord();
            raggedFromDense(dense, offsets, values, word, stream);
            EXPECT_EQ(readTensor<uint32_t>(word), std::vector<uint32_t>{c.bits});
            // The values were filled with -7 beforehand, so even a partial copy of the valid rows
            // would be noticed.
            EXPECT_EQ(readTensor<float>(values), std::vector<float>(6, -7));
        }
}

TEST(RaggedDenseAdapters, HostChecksRefuseBadTensors) {
    Stream stream(0);
    // dense, offsets, values and word fit together. Each case below swaps in one wrong tensor, so
    // only one check can be the cause of its message.
    const Tensor dense = deviceTensor(DataType::FP32, {2, 3, 5}, std::vector<float>(30));
    const Tensor offsets = offsetsTensor(DataType::UINT32, {0, 1, 2}, 10, {0, 1, 2});
    Tensor values(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {10, 5}));
    Tensor word = errorWord();
    // The output tensors are taken by non-const reference, which is why the faulty ones below are
    // named variables instead of temporaries.
    auto fromDense = [&](const Tensor &d, const Tensor &o, Tensor &v, Tensor &w) {
        return thrownText([&] { raggedFromDense(d, o, v, w, stream); });
    };
    Tensor rank1Values(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {10}));
    Tensor wrongTrailing(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {10, 6}));
    Tensor halfValues(VexaTest::gpu0(), TensorDescriptor(DataType::FP16, {10, 5}));
    // This tensor and the next two have no host copy bound, so their messages also show that shape
    // and dtype are checked before the binding.
    const Tensor shortOffsets = deviceTensor(DataType::UINT32, {2}, std::vector<uint32_t>{0, 1});
    const Tensor signedOffsets = deviceTensor(DataType::INT64, {3}, std::vector<int64_t>{0, 1, 2});
    const Tensor matrixOffsets = deviceTensor(DataType::UINT32, {3, 1}, std::vector<uint32_t>{0, 1, 2});
    Tensor twoWords(VexaTest::gpu0(), TensorDescriptor(DataType::UINT32, {2}));
    Tensor signedWord(VexaTest::gpu0(), TensorDescriptor(DataType::INT32, {1}));
    Tensor hostWord(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::UINT32, {1}));
    EXPECT_EQ(fromDense(dense, offsets, rank1Values, word),
              "ragged dense adapter ragged values rank must equal dense rank - 1.");
    EXPECT_EQ(fromDense(dense, offsets, wrongTrailing, word),
              "ragged dense adapter ragged values dimensions must be [max_total_values] + dense trailing dimensions.");
    EXPECT_EQ(fromDense(dense, offsets, halfValues, word),
              "ragged dense adapter dense input and ragged values output must have the same dtype.");
    // Two dense rows need three offsets, and this tensor has two.
    EXPECT_EQ(fromDense(dense, shortOffsets, values, word), "ragged dense adapter offsets must have shape [B + 1].");
    EXPECT_EQ(fromDense(dense, signedOffsets, values, word), "ragged dense adapter offsets dtype must be UINT32 or UINT64.");
    EXPECT_EQ(fromDense(dense, matrixOffsets, values, word), "ragged dense adapter offsets must be rank 1.");
    EXPECT_EQ(fromDense(dense, offsets, values, twoWords),
              "ragged dense adapter validation_error_bits must be a UINT32 scalar tensor.");
    EXPECT_EQ(fromDense(dense, offsets, values, signedWord),
              "ragged dense adapter validation_error_bits must be a UINT32 scalar tensor.");
    EXPECT_EQ(fromDense(dense, offsets, values, hostWord),
              "ragged dense adapter validation_error_bits must be a GPU tensor.");
    // A [1, 1] word is accepted while [2] is refused: one element is what counts, not the rank.
    Tensor squareWord(VexaTest::gpu0(), TensorDescriptor(DataType::UINT32, {1, 1}));
    EXPECT_EQ(fromDense(dense, offsets, values, squareWord), "<no exception>");

    // Offsets without a bound host copy are refused before anything is queued.
    const Tensor unboundOffsets = deviceTensor(DataType::UINT32, {3}, std::vector<uint32_t>{0, 1, 2});
    // Dtype and shape are right here, so the absent host copy is the only reason left to refuse.
    EXPECT_EQ(fromDense(dense, unboundOffsets, values, word),
              "RowPartitionRuntime has no authoritative host row partition bound for this batch.");

    // Two rows of [5] values. For the reverse direction each dense tensor below differs from the
    // fitting [2, 3, 5] FP32 shape in one respect.
    const RaggedTensor ragged(values, offsets);
    auto toDense = [&](const RaggedTensor &r, Tensor &d) { return thrownText([&] { raggedToDense(r, d, 0.0, word, stream); }); };
    Tensor tooManyRows(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {3, 3, 5}));
    Tensor otherTrailing(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {2, 3, 4}));
    Tensor halfDense(VexaTest::gpu0(), TensorDescriptor(DataType::FP16, {2, 3, 5}));
    // The dense tensor passed here has a dtype that is refused further down, but an uninitialized
    // RaggedTensor must be reported first.
    EXPECT_EQ(toDense(RaggedTensor(), halfDense), "raggedToDense requires an initialized RaggedTensor.");
    EXPECT_EQ(toDense(ragged, tooManyRows), "raggedToDense dense output batch dimension must match ragged batch size.");
    EXPECT_EQ(toDense(ragged, otherTrailing),
              "raggedToDense dense output trailing dimensions must match ragged values trailing dimensions.");
    EXPECT_EQ(toDense(ragged, halfDense), "raggedToDense dense output dtype must match ragged values dtype.");
}

}  // namespace
