// A padded ragged sequence reserves its storage once, for its widest width, on the offsets' GPU, and
// refuses offsets, placements and widths that do not fit its plan before allocating anything.
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequence.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

// Builds padded ragged sequences from a small hand-filled plan and checks what they reserve and
// which arguments they refuse. The helpers supply placements, offset tensors and a valid two-row
// plan; each test passes these to the constructor, changing what it wants to examine. The first
// test reads the plan, offsets and storage back through the getters, and the second compares the
// constructor's thrown text with the expected message. The plan's fields are set by hand and must
// stay consistent with each other.
TensorPlacement gpuPaddedRaggedSequenceStorage(int32_t device) {
    return TensorPlacement(TensorPlacement::MemDevices::GPU, device);
}

// Writes no offset values; the checks below depend on the placement, type and shape given here.
Tensor offsetsOn(TensorPlacement placement, DataType dtype, std::vector<uint64_t> dims) {
    return Tensor(placement, TensorDescriptor(dtype, std::move(dims)));
}

/// Two rows of three channels, width 4 in this batch.
PaddedRaggedSequencePlan twoRowPlan() {
    // The derived fields follow from the others: 2 rows * 3 channels * width 4 = 24 elements, and
    // at two bytes per FP16 value 48 bytes. Change them together.
    PaddedRaggedSequencePlan plan;
    plan.valueDataType = DataType::FP16;
    plan.offsetsDataType = DataType::UINT32;
    plan.batchSize = 2;
    plan.maxTotalValues = 10;
    plan.maxValuesPerRow = 6;
    plan.channels = 3;
    plan.activeValueCount = 5;
    plan.widthCapacity = 4;
    plan.paddedElementCount = 24;
    plan.valueBytes = 48;
    return plan;
}

TEST(PaddedRaggedSequenceStorage, ReservesTheWidestWidthOnTheOffsetsGpu) {
    // Two rows need three offsets, one more than the batch size. Using device 1 exposes storage
    // that lands on device 0 regardless of the request.
    const Tensor offsets = offsetsOn(gpuPaddedRaggedSequenceStorage(1), DataType::UINT32, {3});
    const PaddedRaggedSequence sequence(twoRowPlan(), offsets, gpuPaddedRaggedSequenceStorage(1), 8);
    // The plan keeps the batch's own width of 4; the wider reservation of 8 is reported
    // separately.
    EXPECT_EQ(sequence.getPlan(), twoRowPlan());
    EXPECT_EQ(sequence.getReservedWidth(), 8u);
    EXPECT_EQ(sequence.getRowOffsets(), offsets);
    const Tensor &storage = sequence.getValueStorage();
    // A failed assertion ends the test here, so the getters below only read an initialized tensor.
    ASSERT_TRUE(storage.isInitialized());
    // Storage is one flat dimension of 48 elements, sized by the reserved width 8 and not by the
    // plan's 24 padded elements.
    EXPECT_EQ(storage.getDimensions(), std::vector<uint64_t>{2 * 3 * 8});
    EXPECT_EQ(storage.getDataType(), DataType::FP16);
    EXPECT_EQ(storage.getPlacement(), gpuPaddedRaggedSequenceStorage(1));

    // Nothing to hold: no storage.
    PaddedRaggedSequencePlan empty = twoRowPlan();
    // Batch size and channels stay nonzero; the zero width alone brings the reserved element count
    // to 0.
    empty.activeValueCount = empty.widthCapacity = empty.paddedElementCount = empty.valueBytes = 0;
    EXPECT_TRUE(
        PaddedRaggedSequence(empty, offsets, gpuPaddedRaggedSequenceStorage(1), 0).getValueStorage().uninitialized());
}

TEST(PaddedRaggedSequenceStorage, RefusesWhatDoesNotFitThePlan) {
    const Tensor offsets = offsetsOn(gpuPaddedRaggedSequenceStorage(0), DataType::UINT32, {3});
    PaddedRaggedSequencePlan huge = twoRowPlan();
    // 2 rows * 2^63 channels is 2^64, so the product overflows before any width is applied. The
    // zero width capacity lets a reserved width of 1 pass the width rule.
    huge.channels = uint64_t{1} << 63;
    huge.widthCapacity = 0;
    PaddedRaggedSequencePlan wide = twoRowPlan();
    wide.widthCapacity = 0;
    struct Case {
        const char *what;
        PaddedRaggedSequencePlan plan;
        Tensor offsets;
        TensorPlacement storage;
        uint64_t reservedWidth;
        std::string expected;
    };
    // Each case breaks one requirement, so its message identifies the check that fired. Width 3 is
    // one below the plan's 4. In the last case 2 * 3 = 6 fits, but 6 * 2^62 exceeds 2^64, which
    // separates the second multiplication from the first.
    const std::vector<Case> cases{
        {"no offsets", twoRowPlan(), Tensor(), gpuPaddedRaggedSequenceStorage(0), 8,
         "PaddedRaggedSequence requires initialized row offsets."},
        {"host offsets", twoRowPlan(),
         offsetsOn(TensorPlacement(TensorPlacement::MemDevices::CPU), DataType::UINT32, {3}),
         gpuPaddedRaggedSequenceStorage(0), 8, "PaddedRaggedSequence requires offsets and storage on one GPU."},
        {"host storage", twoRowPlan(), offsets, TensorPlacement(TensorPlacement::MemDevices::CPU), 8,
         "PaddedRaggedSequence requires offsets and storage on one GPU."},
        {"another GPU", twoRowPlan(), offsets, gpuPaddedRaggedSequenceStorage(1), 8,
         "PaddedRaggedSequence requires offsets and storage on one GPU."},
        {"one offset per row", twoRowPlan(), offsetsOn(gpuPaddedRaggedSequenceStorage(0), DataType::UINT32, {2}),
         gpuPaddedRaggedSequenceStorage(0), 8, "PaddedRaggedSequence row offsets do not match the prepared plan."},
        {"offsets of rank 2", twoRowPlan(), offsetsOn(gpuPaddedRaggedSequenceStorage(0), DataType::UINT32, {3, 1}),
         gpuPaddedRaggedSequenceStorage(0), 8, "PaddedRaggedSequence row offsets do not match the prepared plan."},
        {"another offsets type", twoRowPlan(), offsetsOn(gpuPaddedRaggedSequenceStorage(0), DataType::UINT64, {3}),
         gpuPaddedRaggedSequenceStorage(0), 8, "PaddedRaggedSequence row offsets do not match the prepared plan."},
        {"narrower than the batch", twoRowPlan(), offsets, gpuPaddedRaggedSequenceStorage(0), 3,
         "PaddedRaggedSequence reserved width is smaller than the prepared plan."},
        {"B*C overflows", huge, offsets, gpuPaddedRaggedSequenceStorage(0), 1,
         "padded ragged reserved B*C overflows uint64_t."},
        {"B*C*W overflows", wide, offsets, gpuPaddedRaggedSequenceStorage(0), uint64_t{1} << 62,
         "padded ragged reserved B*C*W overflows uint64_t."},
    };
    // The constructor itself must throw, as the lambda does nothing else; the streamed label tells
    // which case failed.
    for (const Case &c : cases)
        EXPECT_EQ(thrownText([&] { PaddedRaggedSequence(c.plan, c.offsets, c.storage, c.reservedWidth); }), c.expected)
            << c.what;
}

}  // namespace
