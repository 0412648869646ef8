// The stamped pack, unpack and tail-zeroing stages over batches whose widths change between runs,
// against host references; then what each stage refuses at construction and at run time.
#include "Utilities/Expression/StampedEquation/StampedPaddedRaggedConversions.h"
#include "Utilities/Expression/StampedEquation/StampedSanitizePaddedRaggedTail.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Support/ThrownText.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedWidthSelection.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

// Checks the stages that turn a dense packed value array into a padded row-by-channel-by-width
// block, zero the unused end of each row, and turn the block back. The fixture owns one shared
// sequence, and the stages act on its storage and its current plan. A batch starts by publishing
// row offsets on device and host; pack then selects the width and copies, and the tail stage and
// unpack follow at that width. Expected values are computed on the host from the same offsets. The
// remaining tests compare exact refusal texts and check the width choice and the overflow checks
// directly.
TensorPlacement gpuPaddedRaggedStages(int n) { return TensorPlacement(TensorPlacement::MemDevices::GPU, n); }

// The capacity of 24 is a limit on values per batch, not rows times the longest row: 4 rows of 9
// would need 36. A test batch must therefore keep both its total at or below 24 and each row at or
// below 9.
constexpr uint64_t kRows = 4, kPaddedRaggedStagesCapacity = 24, kMaxPerRow = 9, kChannels = 3;
// The last member equals kMaxPerRow. Pack and unpack refuse a family whose last width falls short
// of the longest row, so changing one constant means changing the other.
const std::vector<uint64_t> kFamily{4, 8, 9};

CompiledPaddedRaggedSequenceLayout fp32Layout() {
    CompiledPaddedRaggedSequenceLayout layout;
    layout.valueDType = static_cast<uint32_t>(DataType::FP32);
    layout.offsetsDType = static_cast<uint32_t>(DataType::UINT32);
    layout.batchSize = kRows;
    layout.maxTotalValues = kPaddedRaggedStagesCapacity;
    layout.maxValuesPerRow = kMaxPerRow;
    layout.channelsPerValue = kChannels;
    return layout;
}

// The size check makes a wrongly sized vector fail instead of copying out of bounds. A failing
// ASSERT returns only from this helper, so the calling test carries on with the old tensor
// contents.
template <typename T>
void upload(Tensor tensor, const std::vector<T> &values) {
    ASSERT_EQ(values.size() * sizeof(T), tensor.getArraySizeInBytes());
    ASSERT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), values.data(), tensor.getArraySizeInBytes(), cudaMemcpyDefault),
              cudaSuccess);
}

// EXPECT is used here because gtest's ASSERT macros need a function returning void.
template <typename T>
std::vector<T> download(const Tensor &tensor) {
    // The stages may still have work queued on their stream, so the device is drained before its
    // memory is read.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<T> values(tensor.getArraySizeInBytes() / sizeof(T));
    EXPECT_EQ(cudaMemcpy(values.data(), tensor.getMemPtr<void>(), tensor.getArraySizeInBytes(), cudaMemcpyDefault),
              cudaSuccess);
    return values;
}

/// One padded value: its offsets (device and published host copy), its packed source, the shared
/// sequence and an unpack destination.
class PaddedRaggedStages : public ::testing::Test {
   protected:
    // Members are initialised in the order they are declared, and the sequence is built from the
    // layout and the offsets. Those two must stay above it.
    CompiledPaddedRaggedSequenceLayout layout = fp32Layout();
    Stream stream{0};
    // Four rows need five offsets, since the last entry holds the total number of values.
    Tensor offsets{gpuPaddedRaggedStages(0), TensorDescriptor(DataType::UINT32, {kRows + 1})};
    Tensor packed{gpuPaddedRaggedStages(0), TensorDescriptor(DataType::FP32, {kPaddedRaggedStagesCapacity, kChannels})};
    Tensor unpacked{gpuPaddedRaggedStages(0),
                    TensorDescriptor(DataType::FP32, {kPaddedRaggedStagesCapacity, kChannels})};
    // Starting at the widest member makes the value storage 4 * 3 * 9 = 108 floats, enough for any
    // width pack may select later. It also makes 9 the current width until the first pack run.
    std::shared_ptr<PaddedRaggedSequence> sequence = std::make_shared<PaddedRaggedSequence>(
        makeStructuralPaddedPlan(layout, kFamily.back()), offsets, gpuPaddedRaggedStages(0), kFamily.back());

    /// Publishes a batch of these row lengths, on the host and the device.
    std::vector<uint64_t> publish(const std::vector<uint64_t> &lengths) {
        // A running sum with a leading zero: lengths {0, 1, 7, 3} become {0, 0, 1, 8, 11}. Exactly
        // kRows lengths are needed, or the size check in upload fails.
        std::vector<uint64_t> host{0};
        for (uint64_t length : lengths)
            host.push_back(host.back() + length);
        upload(offsets, std::vector<uint32_t>(host.begin(), host.end()));
        // The runtime object is a temporary, yet pack looks up the host offsets later. What ties
        // the two together is the offsets tensor, so both must use the same one.
        RowPartitionRuntime(offsets,
                            RowPartitionDescriptor(kRows, kPaddedRaggedStagesCapacity, kMaxPerRow, DataType::UINT32))
            .setHostOffsets(host);
        return host;
    }
};

TEST_F(PaddedRaggedStages, BatchesOfChangingWidthsRoundTripWithZeroTails) {
    // The stages are built once, before any batch is published, and reused for all of them. That
    // is what shows the width being chosen per run rather than fixed at construction.
    const StampedPaddedRaggedPack pack(layout, kFamily, packed, sequence, stream);
    const StampedSanitizePaddedRaggedTail sanitize(sequence, kFamily, stream);
    const StampedPaddedRaggedUnpack unpack(layout, kFamily, sequence, unpacked, stream);
    struct Batch {
        const char *what;
        std::vector<uint64_t> lengths;
        uint64_t width;
    };
    // Rows of length 0, 1 and odd; a longest row exactly a member, one past it, the largest.
    const std::vector<Batch> batches{
        {"mixed, longest 7", {0, 1, 7, 3}, 8},   {"longest exactly a member", {4, 2, 0, 1}, 4},
        {"one past a member", {5, 1, 1, 0}, 8},  {"the largest width", {9, 9, 3, 3}, 9},
        {"a narrower batch after a wide one", {1, 0, 3, 1}, 4},
    };
    // The counter runs on across batches, so each batch gets new values. They are all positive and
    // can't be mistaken for a zero tail or for the -7 sentinel.
    uint32_t seed = 1;
    for (const Batch &batch : batches) {
        SCOPED_TRACE(batch.what);
        const std::vector<uint64_t> host = publish(batch.lengths);
        // The source is filled to capacity, beyond the active values too. If unpack copied more
        // than the active part, the -7 sentinel behind it would be overwritten.
        std::vector<float> source(kPaddedRaggedStagesCapacity * kChannels),
            sentinel(kPaddedRaggedStagesCapacity * kChannels, -7.0f);
        for (float &value : source)
            value = static_cast<float>(seed++);
        upload(packed, source);
        upload(unpacked, sentinel);
        // Stale data everywhere in the storage, so the tails must be written.
        upload(sequence->getValueStorage(), std::vector<float>(kRows * kChannels * kFamily.back(), 99.0f));

        // Pack has to come first, because it moves the shared plan to this batch's width and the
        // other two stages work on that plan.
        pack.run();
        // This is an ASSERT because the width is used below to index the downloaded storage.
        ASSERT_EQ(sequence->getPlan().widthCapacity, batch.width);
        EXPECT_EQ(sequence->getPlan().activeValueCount, host.back());
        EXPECT_EQ(sequence->getPlan().paddedElementCount, kRows * kChannels * batch.width);
        sanitize.run();
        unpack.run();

        const uint64_t w = batch.width;
        const std::vector<float> padded = download<float>(sequence->getValueStorage());
        for (uint64_t b = 0; b < kRows; ++b)
            for (uint64_t c = 0; c < kChannels; ++c)
                for (uint64_t t = 0; t < w; ++t) {
                    // Packed data is laid out value by channel, padded data row by channel by
                    // position. In the first batch, row 2, channel 1, position 0 comes from
                    // source[(1 + 0) * 3 + 1] = source[4] and lands at 2 * 3 * 8 + 1 * 8 + 0 = 56.
                    const float expected = t < batch.lengths[b] ? source[(host[b] + t) * kChannels + c] : 0.0f;
                    ASSERT_EQ(padded[b * kChannels * w + c * w + t], expected) << b << " " << c << " " << t;
                }
        // Everything past the batch's view is left alone.
        for (uint64_t e = kRows * kChannels * w; e < padded.size(); ++e)
            ASSERT_EQ(padded[e], 99.0f) << e;
        const std::vector<float> back = download<float>(unpacked);
        // The first batch has 11 active values, so 33 floats come back and the other 39 keep the
        // sentinel.
        for (uint64_t e = 0; e < back.size(); ++e)
            ASSERT_EQ(back[e], e < host.back() * kChannels ? source[e] : -7.0f) << e;
    }
}

TEST_F(PaddedRaggedStages, AnAllEmptyBatchSelectsWidthZeroAndEnqueuesNothing) {
    const StampedPaddedRaggedPack pack(layout, kFamily, packed, sequence, stream);
    const StampedSanitizePaddedRaggedTail sanitize(sequence, kFamily, stream);
    const StampedPaddedRaggedUnpack unpack(layout, kFamily, sequence, unpacked, stream);
    publish({0, 0, 0, 0});
    // With no rows to fill, even the tail stage must not write: the stale 5s have to survive
    // instead of turning into zeros.
    const std::vector<float> stale(kRows * kChannels * kFamily.back(), 5.0f);
    upload(sequence->getValueStorage(), stale);
    upload(unpacked, std::vector<float>(kPaddedRaggedStagesCapacity * kChannels, -1.0f));
    pack.run();
    // Zero is not a member of the family, but it is the accepted width for a batch with no values.
    EXPECT_EQ(sequence->getPlan().widthCapacity, 0u);
    EXPECT_EQ(sequence->getPlan().paddedElementCount, 0u);
    sanitize.run();
    unpack.run();
    EXPECT_EQ(download<float>(sequence->getValueStorage()), stale);
    EXPECT_EQ(download<float>(unpacked), std::vector<float>(kPaddedRaggedStagesCapacity * kChannels, -1.0f));
}

// Construction succeeds without host offsets, since they belong to a batch. Only running the stage
// needs them.
TEST_F(PaddedRaggedStages, ABatchWithoutPublishedHostOffsetsIsRefused) {
    const StampedPaddedRaggedPack pack(layout, kFamily, packed, sequence, stream);
    EXPECT_EQ(thrownText([&] { pack.run(); }),
              "RowPartitionRuntime has no authoritative host row partition bound for this batch.");
}

TEST_F(PaddedRaggedStages, ConversionsRefuseWhatDoesNotMatchTheirRepresentation) {
    CompiledPaddedRaggedSequenceLayout otherChannels = layout;
    otherChannels.channelsPerValue = 2;
    const Tensor shortPacked(gpuPaddedRaggedStages(0),
                             TensorDescriptor(DataType::FP32, {kPaddedRaggedStagesCapacity - 1, kChannels}));
    const Tensor halfPacked(gpuPaddedRaggedStages(0),
                            TensorDescriptor(DataType::FP16, {kPaddedRaggedStagesCapacity, kChannels}));
    const Tensor otherGpuPacked(gpuPaddedRaggedStages(1),
                                TensorDescriptor(DataType::FP32, {kPaddedRaggedStagesCapacity, kChannels}));
    // The view has the expected shape and type, but its row stride is 6 instead of 3. Density is
    // the only thing left to refuse it for.
    const Tensor strided =
        Tensor(gpuPaddedRaggedStages(0), TensorDescriptor(DataType::FP32, {kPaddedRaggedStagesCapacity, 2 * kChannels}))
            .aliasView({kPaddedRaggedStagesCapacity, kChannels}, {2 * kChannels, 1}, 0);
    struct Case {
        const char *what;
        CompiledPaddedRaggedSequenceLayout layout;
        std::vector<uint64_t> family;
        // One tensor serves both directions: it is the source given to pack and the destination
        // given to unpack.
        Tensor packed;
        bool withSequence;
        std::string packText, unpackText;
    };
    const std::string packMismatch =
        "StampedPaddedRaggedPack packed source must be a dense tensor matching its compiled representation.";
    const std::string unpackMismatch =
        "StampedPaddedRaggedUnpack packed destination must be a dense tensor matching its compiled representation.";
    const std::string packIncomplete = "StampedPaddedRaggedPack requires a complete placement-time width family.";
    const std::string unpackIncomplete = "StampedPaddedRaggedUnpack requires a complete placement-time width family.";
    const std::string packInvalid = "StampedPaddedRaggedPack width family contains an invalid capacity.";
    const std::string unpackInvalid = "StampedPaddedRaggedUnpack width family contains an invalid capacity.";
    // Families meant to reach the later checks end in 9, so they pass the completeness check
    // first. {0, 9} and {12, 9} are then refused for a bad member, and {4, 4, 9} for the repeat.
    const std::vector<Case> cases{
        {"no sequence", layout, kFamily, packed, false, "StampedPaddedRaggedPack requires a padded destination.",
         "StampedPaddedRaggedUnpack requires a padded source."},
        {"another layout", otherChannels, kFamily, packed, true,
         "T8A padded ragged pack destination does not match its compiled representation.",
         "T8A padded ragged unpack source does not match its compiled representation."},
        {"too few packed rows", layout, kFamily, shortPacked, true, packMismatch, unpackMismatch},
        {"another value type", layout, kFamily, halfPacked, true, packMismatch, unpackMismatch},
        {"packed on another GPU", layout, kFamily, otherGpuPacked, true, packMismatch, unpackMismatch},
        {"a strided packed view", layout, kFamily, strided, true, packMismatch, unpackMismatch},
        {"no widths", layout, {}, packed, true, packIncomplete, unpackIncomplete},
        {"last width below the longest row", layout, {4, 8}, packed, true, packIncomplete, unpackIncomplete},
        {"a zero width", layout, {0, 9}, packed, true, packInvalid, unpackInvalid},
        {"a width above the longest row", layout, {12, 9}, packed, true, packInvalid, unpackInvalid},
        {"a repeated width", layout, {4, 4, 9}, packed, true,
         "StampedPaddedRaggedPack width family contains duplicate capacities.",
         "StampedPaddedRaggedUnpack width family contains duplicate capacities."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::shared_ptr<PaddedRaggedSequence> padded = c.withSequence ? sequence : nullptr;
        // Nothing is run here, so the constructors themselves must throw.
        EXPECT_EQ(thrownText([&] { StampedPaddedRaggedPack(c.layout, c.family, c.packed, padded, stream); }),
                  c.packText);
        EXPECT_EQ(thrownText([&] { StampedPaddedRaggedUnpack(c.layout, c.family, padded, c.packed, stream); }),
                  c.unpackText);
    }
}

TEST_F(PaddedRaggedStages, StagesRefuseAStreamOfAnotherGpuBeforeTouchingTheSequence) {
    const StampedPaddedRaggedPack pack(layout, kFamily, packed, sequence, stream);
    const StampedSanitizePaddedRaggedTail sanitize(sequence, kFamily, stream);
    const StampedPaddedRaggedUnpack unpack(layout, kFamily, sequence, unpacked, stream);
    // These lengths would make pack select width 4, while the sequence still stands at 9. An
    // unchanged plan therefore proves that the stream was checked before the width was selected.
    publish({1, 1, 1, 1});
    const PaddedRaggedSequencePlan before = sequence->getPlan();
    Stream other(1);
    EXPECT_EQ(thrownText([&] { pack.runOn(other); }), "Padded ragged pack stream GPU does not match tensor placement.");
    EXPECT_EQ(sequence->getPlan(), before);
    EXPECT_EQ(thrownText([&] { sanitize.runOn(other); }),
              "Padded ragged tail sanitation stream GPU does not match tensor placement.");
    EXPECT_EQ(thrownText([&] { unpack.runOn(other); }),
              "Padded ragged unpack stream GPU does not match tensor placement.");
    EXPECT_EQ(pack.gpuNum(), 0u);
    EXPECT_EQ(unpack.gpuNum(), 0u);
    EXPECT_EQ(sanitize.gpuNum(), 0u);
}

TEST_F(PaddedRaggedStages, TailSanitiserNormalisesItsFamilyAndRefusesIncompleteOnes) {
    // Order and repeats are accepted here and cleaned up by sorting and removing duplicates,
    // whereas pack and unpack refuse a repeated width.
    const StampedSanitizePaddedRaggedTail sanitize(sequence, {9, 4, 9, 8, 4}, stream);
    EXPECT_EQ(sanitize.getWidthFamily(), (std::vector<uint64_t>{4, 8, 9}));
    const std::string incomplete =
        "StampedSanitizePaddedRaggedTail requires a complete positive placement-time width family.";
    // A zero member and a family that is too narrow share one message here, while the conversions
    // report them separately.
    EXPECT_EQ(thrownText([&] { StampedSanitizePaddedRaggedTail(sequence, {0, 9}, stream); }), incomplete);
    EXPECT_EQ(thrownText([&] { StampedSanitizePaddedRaggedTail(sequence, {4, 8}, stream); }), incomplete);
    EXPECT_EQ(thrownText([&] { StampedSanitizePaddedRaggedTail(sequence, {}, stream); }), incomplete);
    // The sequence's current width (9, from its construction) must be a member.
    EXPECT_EQ(thrownText([&] { StampedSanitizePaddedRaggedTail(sequence, {4, 10}, stream); }),
              "StampedSanitizePaddedRaggedTail current selected width is outside its placement-time family.");
    EXPECT_EQ(thrownText([&] { StampedSanitizePaddedRaggedTail(nullptr, kFamily, stream); }),
              "StampedSanitizePaddedRaggedTail requires a padded value.");
    EXPECT_EQ(thrownText([&] { StampedSanitizePaddedRaggedTail(sequence, kFamily, Stream(1)); }),
              "StampedSanitizePaddedRaggedTail requires initialized padded storage, offsets, and stream on one GPU.");
}

TEST(PaddedRaggedWidths, TheSmallestMemberThatHoldsTheLongestRow) {
    const std::vector<uint64_t> family{8, 16, 32, 64, 128, 160, 192, 224, 256, 300};
    // A longest row of zero gives width zero, not the smallest member.
    EXPECT_EQ(chooseRaggedConv1dWidthCapacity(0, family), 0u);
    EXPECT_EQ(chooseRaggedConv1dWidthCapacity(1, family), 8u);
    EXPECT_EQ(chooseRaggedConv1dWidthCapacity(16, family), 16u);
    EXPECT_EQ(chooseRaggedConv1dWidthCapacity(17, family), 32u);
    // Members are not evenly spaced, so the result has to come from the list itself: 170 is above
    // 160 and goes to 192.
    EXPECT_EQ(chooseRaggedConv1dWidthCapacity(170, family), 192u);
    EXPECT_EQ(chooseRaggedConv1dWidthCapacity(300, family), 300u);
    EXPECT_EQ(thrownText([&] { chooseRaggedConv1dWidthCapacity(301, family); }),
              "Ragged Conv1D max_active_row_length exceeds the placement-time max_values_per_row capacity family.");
    // Zero is answered before the family is looked at, so an empty family is refused only when
    // there is a row to hold.
    EXPECT_EQ(chooseRaggedConv1dWidthCapacity(0, {}), 0u);
    EXPECT_EQ(thrownText([&] { chooseRaggedConv1dWidthCapacity(1, {}); }),
              "Ragged Conv1D width-capacity family must be non-empty.");
}

TEST(PaddedRaggedWidths, StructuralPlansCheckTheirProducts) {
    const PaddedRaggedSequencePlan plan = makeStructuralPaddedPlan(fp32Layout(), 8);
    EXPECT_EQ(plan.widthCapacity, 8u);
    EXPECT_EQ(plan.activeValueCount, 0u);
    // 4 * 3 * 8 = 96 elements, and at 4 bytes for each FP32 value 384 bytes.
    EXPECT_EQ(plan.paddedElementCount, kRows * kChannels * 8);
    EXPECT_EQ(plan.valueBytes, kRows * kChannels * 8 * 4);
    CompiledPaddedRaggedSequenceLayout huge = fp32Layout();
    // Rows times channels is 2^60. Width 32 brings the element count to 2^65, which overflows at
    // once; width 8 gives 2^63, which fits, and only the factor of 4 bytes overflows. Each check
    // is thus reached on its own.
    huge.batchSize = uint64_t{1} << 40;
    huge.channelsPerValue = uint64_t{1} << 20;
    EXPECT_EQ(thrownText([&] { makeStructuralPaddedPlan(huge, 32); }), "padded ragged B*C*W overflows uint64_t.");
    EXPECT_EQ(thrownText([&] { makeStructuralPaddedPlan(huge, 8); }), "padded ragged value bytes overflows uint64_t.");
}

}  // namespace
