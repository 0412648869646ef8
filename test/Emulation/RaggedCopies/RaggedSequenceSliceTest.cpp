// The ragged sequence slice on the emulated GPU: windows of uneven rows forward, the zeroed and
// scattered gradient backward, a batch beyond the grid limit, bad device offsets, and the refusals in
// their order.
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Ragged/RaggedSequenceSlice.h"
#include "Utilities/TensorOperations/Ragged/RowPartitionValidationError.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::deviceTensor;
using VexaTest::readTensor;
using VexaTest::thrownText;

// Narrows the host's 64-bit offsets to OffsetT. Any type that is not 4 bytes wide is labelled
// UINT64, so OffsetT has to be uint32_t or uint64_t.
template <typename OffsetT>
Tensor offsetsOf(const std::vector<uint64_t> &offsets) {
    const DataType type = sizeof(OffsetT) == 4 ? DataType::UINT32 : DataType::UINT64;
    return deviceTensor(type, {offsets.size()}, std::vector<OffsetT>(offsets.begin(), offsets.end()));
}

/// Rows of lengths [5, 2, 0, 9, 4] of two 16-bit elements each, sliced at start 2 for 3 values.
template <typename OffsetT>
void checkWindows() {
    const std::vector<uint64_t> inputOffsets{0, 5, 7, 7, 16, 20};
    // Each window has min(3, length - 2) values, or none when the row ends at or before the start.
    // Lengths 5, 2, 0, 9 and 4 give 3, 0, 0, 3 and 2, whose running sum is this array.
    const std::vector<uint64_t> outputOffsets{0, 3, 3, 3, 6, 8};
    std::vector<uint16_t> input(20 * 2);
    // Counting from 1 makes element e of value v equal 2 * v + e + 1, so each element names its
    // origin. The numbers are used as bit patterns of the 16-bit type; the slice copies them
    // without arithmetic.
    std::iota(input.begin(), input.end(), 1);
    Stream stream(0);
    const Tensor in = deviceTensor(DataType::FP16, {20, 2}, input);
    // Room for 10 values although the windows fill 8; the 0xFFFF fill shows whether the last two
    // were touched.
    Tensor out = deviceTensor(DataType::FP16, {10, 2}, std::vector<uint16_t>(20, 0xFFFF));
    const Tensor inOffsets = offsetsOf<OffsetT>(inputOffsets), outOffsets = offsetsOf<OffsetT>(outputOffsets);
    // The trailing numbers are start 2, length 3 and 5 rows.
    launchRaggedSequenceSliceValues(in, inOffsets, outOffsets, out, 2, 3, 5, stream);
    // Row 0 keeps its values 2-4, row 3 (values 7..15) its values 9-11, row 4 (values 16..19) 18-19.
    std::vector<uint16_t> expected;
    // Value 2 contributes 5 and 6, value 19 contributes 39 and 40.
    for (uint64_t value : {2, 3, 4, 9, 10, 11, 18, 19})
        for (uint16_t e = 0; e < 2; ++e) expected.push_back(static_cast<uint16_t>(value * 2 + e + 1));
    expected.resize(20, 0xFFFF);  // positions no window covers keep their contents
    EXPECT_EQ(readTensor<uint16_t>(out), expected);

    // Backward: active input rows become 0 except the windows, which take the output gradient; the
    // two positions past the last offset keep their contents.
    std::vector<uint16_t> outputGradient(20);
    // Starting at 101 keeps the gradient apart from both the cleared zeros and the 0xEEEE fill.
    std::iota(outputGradient.begin(), outputGradient.end(), 101);
    const Tensor gradOut = deviceTensor(DataType::FP16, {10, 2}, outputGradient);
    // 22 values against a last offset of 20, so elements 40 to 43 belong to no row.
    Tensor gradIn = deviceTensor(DataType::FP16, {22, 2}, std::vector<uint16_t>(44, 0xEEEE));
    launchRaggedSequenceSliceBackward(inOffsets, outOffsets, gradOut, gradIn, 2, 3, 5, stream);
    std::vector<uint16_t> expectedGradient(44, 0);
    // The starts are the row begins 0, 7 and 16 plus the slice start 2. The outputs are the output
    // offsets of rows 0, 3 and 4, the rows whose windows are not empty.
    const uint64_t windowStarts[] = {2, 9, 18}, windowOutputs[] = {0, 3, 6}, windowCounts[] = {3, 3, 2};
    for (int w = 0; w < 3; ++w)
        for (uint64_t i = 0; i < windowCounts[w] * 2; ++i)
            expectedGradient[windowStarts[w] * 2 + i] = outputGradient[windowOutputs[w] * 2 + i];
    for (int i = 40; i < 44; ++i) expectedGradient[i] = 0xEEEE;
    EXPECT_EQ(readTensor<uint16_t>(gradIn), expectedGradient);
}

TEST(RaggedSequenceSlice, WindowsAndTheirGradients) {
    checkWindows<uint32_t>();
    checkWindows<uint64_t>();
}

// More rows than a grid with one block per row may hold, so blocks have to serve several rows. A
// row dropped in that division would leave a 0 in the output.
TEST(RaggedSequenceSlice, EveryRowOfABatchBeyondTheGridLimit) {
    const uint64_t rows = 100000;
    std::vector<uint64_t> offsets(rows + 1);
    // Offsets 0, 1, 2 and so on give each row exactly one value.
    std::iota(offsets.begin(), offsets.end(), 0);
    std::vector<uint32_t> input(rows);
    // Starting at 7 keeps 0 out of the input, so the output's zero fill cannot pass for a copied
    // value.
    std::iota(input.begin(), input.end(), 7);
    Stream stream(0);
    const Tensor in = deviceTensor(DataType::UINT32, {rows}, input);
    Tensor out = deviceTensor(DataType::UINT32, {rows}, std::vector<uint32_t>(rows, 0));
    const Tensor rowOffsets = offsetsOf<uint32_t>(offsets);
    // The length of 4 is longer than any row, so each window is cut to its single value. Output
    // and input offsets are then the same and one tensor serves as both.
    launchRaggedSequenceSliceValues(in, rowOffsets, rowOffsets, out, 0, 4, rows, stream);
    EXPECT_EQ(readTensor<uint32_t>(out), input);
}

// Offsets that decrease or reach past a tensor: the row is neither read nor written, the other row
// still is, and the error word names the fault. Values and gradients are views at the front of
// larger buffers, whose rest must keep its contents.
TEST(RaggedSequenceSlice, BadOffsetsAreSkippedAndReported) {
    constexpr uint32_t guard = 0xAAAAAAAAu;
    // The views cover the first 8 and 10 elements of 64-element buffers. The bad offsets 20 and 13
    // lie past the views but still inside the buffers, so a stray write would change a guard value
    // that the test reads back.
    constexpr uint64_t buffer = 64, inputCapacity = 8, outputCapacity = 10;
    const uint32_t decrease = rowPartitionErrorBit(RowPartitionValidationError::OffsetsDecrease);
    const uint32_t beyond = rowPartitionErrorBit(RowPartitionValidationError::OffsetExceedsMaxTotalValues);
    // inputRowValid tells whether row 1's input range is sound on its own. The backward still
    // clears such a row even when the matching output range is refused.
    struct Case {
        const char *fault;
        std::vector<uint64_t> inputOffsets, outputOffsets;
        uint32_t error;
        bool inputRowValid;
    };
    // Row 0 is valid in each case and row 1 carries the fault. In the third case row 0 owns output
    // positions 0 to 6 but has two input values, so positions 2 to 6 keep the guard.
    const Case cases[] = {
        {"input offsets decrease", {0, 2, 1}, {0, 2, 8}, decrease, false},
        {"input row past the input", {0, 2, 20}, {0, 2, 8}, beyond, false},
        {"window past the output", {0, 2, 8}, {0, 7, 13}, beyond, true},
        {"output offsets decrease", {0, 2, 8}, {0, 2, 1}, decrease, true},
    };
    // Holds 100, 101 and so on. It is the input of the forward and, through a 10-element view, the
    // output gradient of the backward.
    std::vector<uint32_t> source(buffer);
    std::iota(source.begin(), source.end(), 100);
    Stream stream(0);
    // One word is reused for all cases without being reset here. The second case expects the range
    // bit alone although the first left the decrease bit, so each launch has to write the word
    // afresh instead of adding to it.
    Tensor errorWord = deviceTensor(DataType::UINT32, {1}, std::vector<uint32_t>{0});
    for (const Case &c : cases) {
        for (DataType offsetType : {DataType::UINT32, DataType::UINT64}) {
            SCOPED_TRACE(std::string(c.fault) + (offsetType == DataType::UINT32 ? " uint32" : " uint64"));
            const Tensor inOffsets = offsetType == DataType::UINT32 ? offsetsOf<uint32_t>(c.inputOffsets)
                                                                    : offsetsOf<uint64_t>(c.inputOffsets);
            const Tensor outOffsets = offsetType == DataType::UINT32 ? offsetsOf<uint32_t>(c.outputOffsets)
                                                                     : offsetsOf<uint64_t>(c.outputOffsets);
            const Tensor inputBuffer = deviceTensor(DataType::UINT32, {buffer}, source);
            Tensor outputBuffer = deviceTensor(DataType::UINT32, {buffer}, std::vector<uint32_t>(buffer, guard));
            Tensor out = outputBuffer.aliasView({outputCapacity}, {1}, 0);
            // Start 0 and length 100 make each window the whole row, so the outcome depends on the
            // offsets alone.
            launchRaggedSequenceSliceValues(inputBuffer.aliasView({inputCapacity}, {1}, 0), inOffsets, outOffsets, out, 0,
                                            100, 2, stream, &errorWord);
            std::vector<uint32_t> expected(buffer, guard);
            // The two values of row 0, from source positions 0 and 1.
            expected[0] = 100, expected[1] = 101;
            EXPECT_EQ(readTensor<uint32_t>(outputBuffer), expected) << "forward";
            EXPECT_EQ(readTensor<uint32_t>(errorWord), std::vector<uint32_t>{c.error}) << "forward";

            Tensor gradientBuffer = deviceTensor(DataType::UINT32, {buffer}, std::vector<uint32_t>(buffer, guard));
            Tensor gradIn = gradientBuffer.aliasView({inputCapacity}, {1}, 0);
            // Takes the first 10 elements of the source as output gradient, so row 0 receives 100
            // and 101 again.
            launchRaggedSequenceSliceBackward(inOffsets, outOffsets, inputBuffer.aliasView({outputCapacity}, {1}, 0),
                                              gradIn, 0, 100, 2, stream, &errorWord);
            expected.assign(buffer, guard);
            expected[0] = 100, expected[1] = 101;
            // Row 1 spans input values 2 to 7. With a sound input range they are cleared and get
            // no gradient, because their output range was refused; with a bad input range they
            // keep the guard.
            if (c.inputRowValid)
                std::fill(expected.begin() + 2, expected.begin() + 8, 0u);
            EXPECT_EQ(readTensor<uint32_t>(gradientBuffer), expected) << "backward";
            EXPECT_EQ(readTensor<uint32_t>(errorWord), std::vector<uint32_t>{c.error}) << "backward";
        }
    }
}

// A check can be seen to come first where a call breaks several rules at once, as the first
// forward call does. The tensors below each differ from a valid argument in one respect.
TEST(RaggedSequenceSlice, RefusalsInOrder) {
    Stream stream(0);
    const Tensor values = deviceTensor(DataType::FP32, {100, 4}, std::vector<float>(400));
    Tensor outputValues = deviceTensor(DataType::FP32, {60, 4}, std::vector<float>(240));
    const Tensor offsets = offsetsOf<uint32_t>({0, 1, 2});
    const Tensor wideOffsets = offsetsOf<uint64_t>({0, 1, 2});
    // Two entries, while the batch of 2 used below needs three.
    const Tensor shortOffsets = offsetsOf<uint32_t>({0, 1});
    // Has the three entries a batch of 2 needs but is of rank 2, so it is the shape that is
    // refused and not the count.
    const Tensor columnOffsets = deviceTensor(DataType::UINT32, {3, 1}, std::vector<uint32_t>{0, 1, 2});
    const Tensor signedOffsets = deviceTensor(DataType::INT32, {3}, std::vector<int32_t>{0, 1, 2});
    Tensor narrow = deviceTensor(DataType::FP32, {100, 2}, std::vector<float>(200));
    Tensor flat = deviceTensor(DataType::FP32, {100}, std::vector<float>(100));
    const Tensor hostValues(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::FP32, {100, 4}));
    const Tensor valuesOnGpu1(TensorPlacement(TensorPlacement::MemDevices::GPU, 1), TensorDescriptor(DataType::FP32, {100, 4}));
    // Start 1 and batch size 2 are fixed, so a case varies just the tensors and the length.
    auto forward = [&](const Tensor &in, const Tensor &inOffsets, const Tensor &outOffsets, Tensor &out, uint64_t length) {
        return thrownText([&] { launchRaggedSequenceSliceValues(in, inOffsets, outOffsets, out, 1, length, 2, stream); });
    };
    // Breaks three rules together: length 0, signed offsets and values on the host. The length is
    // reported.
    EXPECT_EQ(forward(hostValues, signedOffsets, offsets, outputValues, 0), "RaggedSequenceSlice length must be greater than zero.");
    EXPECT_EQ(forward(values, signedOffsets, offsets, outputValues, 3),
              "RaggedSequenceSlice input offsets must use UINT32 or UINT64 offsets.");
    EXPECT_EQ(forward(values, offsets, shortOffsets, outputValues, 3),
              "RaggedSequenceSlice output offsets must have shape [batch_size + 1].");
    EXPECT_EQ(forward(values, columnOffsets, offsets, outputValues, 3),
              "RaggedSequenceSlice input offsets must have shape [batch_size + 1].");
    EXPECT_EQ(forward(values, offsets, wideOffsets, outputValues, 3),
              "RaggedSequenceSlice input/output offsets must share dtype.");
    EXPECT_EQ(forward(hostValues, offsets, offsets, outputValues, 3),
              "RaggedSequenceSlice input values must be an initialized GPU tensor.");
    EXPECT_EQ(forward(values, offsets, offsets, narrow, 3),
              "RaggedSequenceSlice input/output values must share identical trailing dimensions.");
    EXPECT_EQ(forward(values, offsets, offsets, flat, 3),
              "RaggedSequenceSlice input/output values must share dtype and trailing rank.");
    // Input and output values both sit on GPU 1, so they agree with each other and the mismatch is
    // with the offsets on GPU 0.
    Tensor outOnGpu1(TensorPlacement(TensorPlacement::MemDevices::GPU, 1), TensorDescriptor(DataType::FP32, {60, 4}));
    EXPECT_EQ(forward(valuesOnGpu1, offsets, offsets, outOnGpu1, 3),
              "RaggedSequenceSlice values/offsets must share one GPU placement.");
    EXPECT_EQ(forward(values, offsets, offsets, outputValues, 3), "<no exception>");  // dimension 0 may differ

    // The argument order follows the backward launch: offsets first, then the gradient it reads
    // and the one it writes.
    auto backward = [&](const Tensor &inOffsets, const Tensor &outOffsets, const Tensor &gradOut, Tensor &gradIn,
                        uint64_t length) {
        return thrownText(
            [&] { launchRaggedSequenceSliceBackward(inOffsets, outOffsets, gradOut, gradIn, 1, length, 2, stream); });
    };
    Tensor gradient = deviceTensor(DataType::FP32, {100, 4}, std::vector<float>(400));
    EXPECT_EQ(backward(offsets, offsets, outputValues, gradient, 0),
              "RaggedSequenceSlice backward length must be greater than zero.");
    EXPECT_EQ(backward(offsets, wideOffsets, outputValues, gradient, 3),
              "RaggedSequenceSlice backward input/output offsets must share dtype.");
    // Paired with outOnGpu1, so the two gradients share a device and differ from the offsets.
    Tensor gradientOnGpu1(TensorPlacement(TensorPlacement::MemDevices::GPU, 1), TensorDescriptor(DataType::FP32, {100, 4}));
    EXPECT_EQ(backward(offsets, offsets, outOnGpu1, gradientOnGpu1, 3),
              "RaggedSequenceSlice gradient/offsets must share one GPU placement.");
}

}  // namespace
