// Stamping of padded ragged values: the sequence a compiled representation is stamped into, and one
// tail-zeroing stage per padded storage and producer.
#include "Utilities/Expression/StampedEquation/PaddedRaggedStageStamping.h"

#include "Utilities/Expression/StampedEquation/StampedSanitizePaddedRaggedTail.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

// Stamps a compiled padded ragged representation into a sequence with storage for its widest
// width, then adds stages that zero the padded tails. The first tests check the reserved sizes and
// the refusals of makePaddedRaggedSequence. The later ones pass one sequence to
// sanitizePaddedRaggedTail along with shared lists of stages and records and a map of producers; a
// call either appends a stage, reuses a recorded one or throws. The checks look at metadata and
// stage indices, so the tensors are never filled and no stage is run.
const TensorPlacement gpu0(TensorPlacement::MemDevices::GPU, 0);

Tensor gpuTensor(DataType dtype, std::vector<uint64_t> dims) {
    return Tensor(gpu0, TensorDescriptor(dtype, std::move(dims)));
}

/// Two rows of up to 5 values of 3 fp16 channels, partitioned by uint32 offsets (value 3); padded
/// widths 4 or 8.
CompiledPaddedRaggedValueRepresentation twoRowRepresentation() {
    CompiledPaddedRaggedSequenceLayout layout;
    layout.valueDType = static_cast<uint32_t>(DataType::FP16);
    layout.offsetsDType = static_cast<uint32_t>(DataType::UINT32);
    layout.batchSize = 2;
    // Both rows at their full length: 2 rows of 5 values.
    layout.maxTotalValues = 10;
    layout.maxValuesPerRow = 5;
    layout.channelsPerValue = 3;
    // The leading 3 is the value id of the offsets, the key under which the fixture's producers
    // map finds their stage.
    return {3, layout, {4, 8}};
}

TEST(PaddedRaggedStageStamping, StampsARepresentationIntoStorageOfItsWidestWidth) {
    // Two rows need three offsets, a start for each row plus the final end.
    const Tensor offsets = gpuTensor(DataType::UINT32, {3});
    const std::shared_ptr<PaddedRaggedSequence> sequence =
        makePaddedRaggedSequence(twoRowRepresentation(), offsets, gpu0);
    const PaddedRaggedSequencePlan &plan = sequence->getPlan();
    EXPECT_EQ(plan.valueDataType, DataType::FP16);
    EXPECT_EQ(plan.offsetsDataType, DataType::UINT32);
    EXPECT_EQ(plan.batchSize, 2u);
    EXPECT_EQ(plan.maxTotalValues, 10u);
    EXPECT_EQ(plan.maxValuesPerRow, 5u);
    EXPECT_EQ(plan.channels, 3u);
    // Stamping only reserves room, so no values are counted yet.
    EXPECT_EQ(plan.activeValueCount, 0u);
    EXPECT_EQ(plan.widthCapacity, 8u);
    // 2 rows * 3 channels * width 8 = 48 elements, and at 2 bytes per fp16 that makes 96 bytes.
    EXPECT_EQ(plan.paddedElementCount, 48u);
    EXPECT_EQ(plan.valueBytes, 96u);
    EXPECT_EQ(sequence->getReservedWidth(), 8u);
    EXPECT_EQ(sequence->getRowOffsets(), offsets);
    // The storage is one flat dimension sized for the widest width, not a shape of rows, channels
    // and width.
    EXPECT_EQ(sequence->getValueStorage().getDimensions(), std::vector<uint64_t>{48});
    EXPECT_EQ(sequence->getValueStorage().getDataType(), DataType::FP16);
}

TEST(PaddedRaggedStageStamping, RefusesRepresentationsItCannotReserve) {
    // Starts from a fresh valid representation for each case, so a change made for one case cannot
    // leak into another.
    auto with = [](auto change) {
        CompiledPaddedRaggedValueRepresentation representation = twoRowRepresentation();
        change(representation);
        return representation;
    };
    const Tensor offsets = gpuTensor(DataType::UINT32, {3});
    // Shared by the cases with a wrong type, length or rank, which are all refused with the same
    // text.
    const std::string offsetsMismatch = "T8A padded ragged representation offsets do not match its compiled layout.";
    struct Case {
        const char *what;
        CompiledPaddedRaggedValueRepresentation representation;
        Tensor offsets;
        TensorPlacement placement;
        std::string expected;
    };
    // The products are checked one factor at a time, and each overflow case fails at a different
    // step. With 2^63 channels, B*C is already 2 * 2^63 = 2^64. With width 2^62, B*C is only 6,
    // but 6 * 2^62 exceeds 64 bits.
    const std::vector<Case> cases{
        {"no widths", with([](auto &r) { r.widthCapacities.clear(); }), offsets, gpu0,
         "T8A padded ragged representation has no placement-time width capacities."},
        {"another offsets type", twoRowRepresentation(), gpuTensor(DataType::UINT64, {3}), gpu0, offsetsMismatch},
        {"one offset per row", twoRowRepresentation(), gpuTensor(DataType::UINT32, {2}), gpu0, offsetsMismatch},
        {"offsets of rank 2", twoRowRepresentation(), gpuTensor(DataType::UINT32, {3, 1}), gpu0, offsetsMismatch},
        {"B*C overflows", with([](auto &r) { r.layout.channelsPerValue = uint64_t{1} << 63; }), offsets, gpu0,
         "FLOP count overflow in T8A padded-ragged reserved B*C."},
        {"B*C*W overflows", with([](auto &r) { r.widthCapacities = {uint64_t{1} << 62}; }), offsets, gpu0,
         "FLOP count overflow in T8A padded-ragged reserved B*C*W."},
        {"bytes overflow",
         with([](auto &r) {
             // One channel keeps the element count at 2 * 1 * 2^62 = 2^63, which still fits; only
             // the 2 bytes per fp16 value push it to 2^64.
             r.layout.channelsPerValue = 1;
             r.widthCapacities = {uint64_t{1} << 62};
         }),
         offsets, gpu0, "FLOP count overflow in T8A padded-ragged reserved value bytes."},
        {"storage on the host", twoRowRepresentation(), offsets, TensorPlacement(TensorPlacement::MemDevices::CPU),
         "PaddedRaggedSequence requires offsets and storage on one GPU."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(thrownText([&] { makePaddedRaggedSequence(c.representation, c.offsets, c.placement); }), c.expected)
            << c.what;
}

// Holds the state that successive calls share: the stage list, the records that let a later call
// find an existing stage, and the producers by value id. Members are initialized in declaration
// order, so the offsets and the representation must stay above the sequence built from them.
class SanitizePaddedRaggedTail : public ::testing::Test {
   protected:
    Stream stream{0};
    Tensor offsets = gpuTensor(DataType::UINT32, {3});
    CompiledPaddedRaggedValueRepresentation representation = twoRowRepresentation();
    std::shared_ptr<PaddedRaggedSequence> sequence = makePaddedRaggedSequence(representation, offsets, gpu0);
    // Three empty stages take indices 0 to 2, so the first stage appended by a call gets index 3.
    std::vector<StampedExecutionStage> stages = std::vector<StampedExecutionStage>(3);
    std::vector<SanitizedPaddedRaggedTailRecord> records;
    // The offsets (value 3) come from stage 1.
    std::unordered_map<uint32_t, uint32_t> producers{{3, 1}};

    // Keeps the shared state fixed and varies only the producer, the consumer's dependency list
    // and the representation.
    void sanitize(uint32_t producer, std::vector<uint32_t> &consumer,
                  const CompiledPaddedRaggedValueRepresentation &asCompiled) {
        sanitizePaddedRaggedTail(stages, records, producers, sequence, asCompiled, producer, offsets, stream, consumer);
    }
};

TEST_F(SanitizePaddedRaggedTail, OneStagePerPaddedStorageAndProducer) {
    // Unsorted and with a duplicate on purpose: the stage must report the family as 4, 8. The
    // sequence was already built with the original widths, and its widest is also 8.
    representation.widthCapacities = {8, 4, 8};
    std::vector<uint32_t> firstConsumer{0};
    sanitize(2, firstConsumer, representation);
    ASSERT_EQ(stages.size(), 4u);
    // The dependency already listed stays, and the new stage is appended after it.
    EXPECT_EQ(firstConsumer, (std::vector<uint32_t>{0, 3}));
    const StampedExecutionStage &stage = stages[3];
    EXPECT_EQ(stage.kind, StampedExecutionStageKind::SanitizePaddedRaggedTail);
    // The stage waits for both the offsets from stage 1 and the padded value from stage 2.
    EXPECT_EQ(stage.dependency_stage_indices, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(stage.gpu_num, 0u);
    ASSERT_NE(stage.sanitize_padded_ragged_tail, nullptr);
    EXPECT_EQ(stage.sanitize_padded_ragged_tail->getPadded(), sequence);
    EXPECT_EQ(stage.sanitize_padded_ragged_tail->getWidthFamily(), (std::vector<uint64_t>{4, 8}));
    ASSERT_EQ(records.size(), 1u);
    // The record ties the stage to the producer it cleans up after, which is how the next call
    // recognizes the same generation.
    EXPECT_EQ(records[0].stageIndex, 3u);
    EXPECT_EQ(records[0].producerStageIndex, 2u);

    // Another consumer of the same generation reuses the stage, listing it once.
    std::vector<uint32_t> secondConsumer{3};
    // The list already holds stage 3, so neither the stage list nor this list may grow.
    sanitize(2, secondConsumer, representation);
    EXPECT_EQ(stages.size(), 4u);
    EXPECT_EQ(secondConsumer, (std::vector<uint32_t>{3}));

    // The same generation under another width family is a contradiction.
    CompiledPaddedRaggedValueRepresentation otherWidths = representation;
    // The widest width is still 8, so the storage would fit; the differing family alone causes the
    // refusal.
    otherWidths.widthCapacities = {2, 8};
    EXPECT_EQ(thrownText([&] {
                  std::vector<uint32_t> consumer;
                  sanitize(2, consumer, otherWidths);
              }),
              "One padded physical generation cannot be sanitized against conflicting ragged representation metadata.");
    EXPECT_EQ(stages.size(), 4u);

    // A later producer writing the same storage makes a new generation; without a producer of the
    // offsets the stage waits for the value's producer alone.
    producers.clear();
    std::vector<uint32_t> laterConsumer;
    // Producer 3 is the zeroing stage added above, a valid index now that there are four stages.
    // The widths refused for producer 2 are accepted here, because a different producer starts a
    // new record.
    sanitize(3, laterConsumer, otherWidths);
    ASSERT_EQ(stages.size(), 5u);
    EXPECT_EQ(stages[4].dependency_stage_indices, (std::vector<uint32_t>{3}));
    EXPECT_EQ(laterConsumer, (std::vector<uint32_t>{4}));
}

TEST_F(SanitizePaddedRaggedTail, RefusesRequestsThatDoNotDescribeTheSequence) {
    CompiledPaddedRaggedValueRepresentation noWidths = representation;
    noWidths.widthCapacities.clear();
    CompiledPaddedRaggedValueRepresentation otherChannels = representation;
    otherChannels.layout.channelsPerValue = 4;
    // Same type and shape as the fixture's offsets but a separate tensor, so a match in layout
    // alone is not enough.
    const Tensor otherOffsets = gpuTensor(DataType::UINT32, {3});
    struct Case {
        const char *what;
        bool withSequence;
        uint32_t producer;
        // These point at the locals above and at fixture members, which must outlive the case
        // list.
        const CompiledPaddedRaggedValueRepresentation *asCompiled;
        const Tensor *offsets;
        std::string expected;
    };
    // Producer 3 equals the number of stages, the smallest index that is not stamped yet.
    const std::vector<Case> cases{
        {"no sequence", false, 2, &representation, &offsets,
         "SANITIZE_PADDED_RAGGED_TAIL requires a physical padded value."},
        {"producer not stamped yet", true, 3, &representation, &offsets,
         "SANITIZE_PADDED_RAGGED_TAIL requires the padded producer to precede sanitation."},
        {"no width family", true, 2, &noWidths, &offsets,
         "SANITIZE_PADDED_RAGGED_TAIL requires a placement-time width family."},
        {"other offsets", true, 2, &representation, &otherOffsets,
         "SANITIZE_PADDED_RAGGED_TAIL padded value does not use the requested canonical offsets slice."},
        {"other layout", true, 2, &otherChannels, &offsets,
         "SANITIZE_PADDED_RAGGED_TAIL physical value does not match its compiler representation."},
    };
    // The cases share one fixture, so a refusal that left a stage behind would make producer 3
    // valid and disturb the cases after it.
    for (const Case &c : cases) {
        std::vector<uint32_t> consumer{0};
        EXPECT_EQ(thrownText([&] {
                      sanitizePaddedRaggedTail(stages, records, producers, c.withSequence ? sequence : nullptr,
                                               *c.asCompiled, c.producer, *c.offsets, stream, consumer);
                  }),
                  c.expected)
            << c.what;
        EXPECT_EQ(stages.size(), 3u) << c.what;
        // The consumer must not gain a dependency on a stage that was never added.
        EXPECT_EQ(consumer, std::vector<uint32_t>{0}) << c.what;
    }
    // A record left by a refused call would let a later request reuse a stage that does not exist.
    EXPECT_TRUE(records.empty());
}

}  // namespace
