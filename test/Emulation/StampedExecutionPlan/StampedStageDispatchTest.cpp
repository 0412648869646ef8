// The dispatch of one stage by kind: refusals of unknown kinds and missing operations, which kinds
// receive runtime scalars, and the names of the scalars each kind consumes.
#include "Utilities/Expression/StampedEquation/StampedConditional.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionStage.h"
#include "Utilities/Expression/StampedEquation/StampedInPlaceRope.h"
#include "Utilities/Expression/StampedEquation/StampedPaddedRaggedConversions.h"
#include "Utilities/Expression/StampedEquation/StampedSanitizePaddedRaggedTail.h"

#include "PlanTestSupport.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using Kind = StampedExecutionStageKind;
using VexaTest::thrownText;

// One stage object goes through all the kinds with every operation handle left null, so each kind
// has to be caught by its own check.
TEST(StampedStageDispatch, RefusesUnknownKindsAndMissingOperations) {
    Stream stream(0);
    StampedExecutionStage stage;
    // The valid codes run from 0 to 29, which makes 30 the first one without a meaning.
    stage.kind = static_cast<Kind>(30);
    EXPECT_EQ(thrownText([&] { stage.runOn(stream, {}); }), "Unknown StampedExecutionStage kind: 30");

    // Indexed by kind code; the barrier has no operation.
    const std::vector<std::string> handles = {
        "kernel", "cuda_kernel", "reduction", "arg_minmax", "segmented_reduction", "segmented_broadcast",
        "padded_ragged_pack", "padded_ragged_pointwise", "ragged_conv1d_causal", "ragged_conv1d_causal_backward_data",
        "padded_ragged_unpack", "scan", "softmax", "sanitize_packed_tail", "sanitize_padded_ragged_tail", "rms_norm",
        "layer_norm", "rms_norm_backward", "embedding_lookup", "matmul", "", "in_place_rope", "attention",
        "attention_backward", "convolution", "convolution_backward", "reduce_minmax_backward", "scan_minmax_backward",
        "conditional", "ragged_conv1d_causal_backward_filter"};
    // Stops the test when a kind is added without an entry here; continuing would pair codes with
    // the wrong names or skip the new kind.
    ASSERT_EQ(handles.size(), kLastStampedExecutionStageKind + 1);
    for (uint32_t code = 0; code < handles.size(); ++code) {
        SCOPED_TRACE(StampedExecutionStage::kindToString(static_cast<Kind>(code)));
        stage.kind = static_cast<Kind>(code);
        // Passes a scalar so that kinds which take scalars are dispatched with a map that isn't
        // empty.
        const std::string text = thrownText([&] { stage.runOn(stream, {{"alpha", 1.0f}}); });
        if (handles[code].empty())
            EXPECT_EQ(text, "<no exception>");
        else
            EXPECT_TRUE(VexaTest::isFailedCheck(text, handles[code] + " != nullptr")) << text;
    }
}

// Compares a kind that takes scalars with one that doesn't, both given the same map.
TEST(StampedStageDispatch, OnlyScalarKindsReceiveTheScalarMap) {
    Stream stream(0);
    StampedExecutionStage pointwise;
    pointwise.kind = Kind::PaddedRaggedPointwise;
    pointwise.padded_ragged_pointwise = std::make_shared<VexaTest::RecordingPaddedPointwise>(0);
    pointwise.runOn(stream, {});
    pointwise.runOn(stream, {{"alpha", 2.0f}});
    // Stops here if a call is missing, since the next lines index both entries.
    ASSERT_EQ(VexaTest::recorder(pointwise.padded_ragged_pointwise)->calls().size(), 2u);
    EXPECT_TRUE(VexaTest::recorder(pointwise.padded_ragged_pointwise)->calls()[0].scalars.empty());
    EXPECT_EQ(VexaTest::recorder(pointwise.padded_ragged_pointwise)->calls()[1].scalars, (RuntimeScalars{{"alpha", 2.0f}}));

    // A kind without scalars runs on the stream alone: a tail-zeroing stage of an all-empty batch.
    CompiledPaddedRaggedSequenceLayout layout{static_cast<uint32_t>(DataType::FP32),
                                              static_cast<uint32_t>(DataType::UINT32), 2, 8, 4, 1};
    const Tensor offsets(TensorPlacement(TensorPlacement::MemDevices::GPU, 0), TensorDescriptor(DataType::UINT32, {3}));
    auto padded = std::make_shared<PaddedRaggedSequence>(makeStructuralPaddedPlan(layout, 0), offsets,
                                                         TensorPlacement(TensorPlacement::MemDevices::GPU, 0), 4);
    StampedExecutionStage tail;
    tail.kind = Kind::SanitizePaddedRaggedTail;
    tail.sanitize_padded_ragged_tail =
        std::make_shared<StampedSanitizePaddedRaggedTail>(padded, std::vector<uint64_t>{4}, stream);
    // The map is ignored and not refused. Dispatch leaves it to the plan to notice names that no
    // stage consumed.
    EXPECT_EQ(thrownText([&] { tail.runOn(stream, {{"alpha", 2.0f}}); }), "<no exception>");
}

// The names decide which values a plan hands to a stage, so a name left out here would never reach
// the operation.
TEST(StampedStageDispatch, NamesTheScalarsEachKindConsumes) {
    StampedExecutionStage matmul;
    matmul.kind = Kind::Matmul;
    EXPECT_TRUE(runtimeScalarNamesForStage(matmul).empty());

    StampedExecutionStage conditional;
    conditional.kind = Kind::Conditional;
    // Built with two names, and the stage has to report both, since which branch will run isn't
    // known when the names are collected.
    conditional.conditional = VexaTest::deferredConditional(0, "p", "q");
    EXPECT_EQ(runtimeScalarNamesForStage(conditional), (std::unordered_set<std::string>{"p", "q"}));

    StampedExecutionStage pointwise;
    pointwise.kind = Kind::PaddedRaggedPointwise;
    pointwise.padded_ragged_pointwise = std::make_shared<VexaTest::RecordingPaddedPointwise>(0);
    EXPECT_TRUE(runtimeScalarNamesForStage(pointwise).empty());
    // Changed after the first query, which returned nothing; the next call sees beta because the
    // names are asked of the operation each time.
    VexaTest::recorder(pointwise.padded_ragged_pointwise)->consumedScalarNames = {"beta"};
    // Every consumed name is given the value 1 as placeholder.
    EXPECT_EQ(placeholderRuntimeScalarsForStage(pointwise), (RuntimeScalars{{"beta", 1.0f}}));

    // A stage of a kind without scalars names none, whatever its handle holds.
    StampedExecutionStage scan;
    scan.kind = Kind::Scan;
    // Fills a handle that belongs to another kind. It would name beta, so the empty result shows
    // that the kind is looked at first.
    scan.padded_ragged_pointwise = pointwise.padded_ragged_pointwise;
    EXPECT_TRUE(runtimeScalarNamesForStage(scan).empty());
}

// Callers pass only the operation, its dependencies and counts; the constructor must fill in kind
// and GPU correctly, because dispatch and stream choice build on them.
TEST(StampedStageDispatch, OperationConstructorsTakeKindAndGpuFromTheOperation) {
    // The operation sits on GPU 1, so a gpu_num left at zero would be noticed.
    const StampedExecutionStage pointwise(std::make_shared<VexaTest::RecordingPaddedPointwise>(1), {0}, 40, std::nullopt,
                                          std::nullopt, std::nullopt);
    EXPECT_EQ(pointwise.kind, Kind::PaddedRaggedPointwise);
    EXPECT_EQ(pointwise.gpu_num, 1u);
    EXPECT_EQ(pointwise.dependency_stage_indices, std::vector<uint32_t>{0});
    EXPECT_EQ(pointwise.logical_flop_count, 40u);
    EXPECT_NE(pointwise.padded_ragged_pointwise, nullptr);
    // Leaves out the dependencies, which must then be empty.
    const StampedExecutionStage conditional(VexaTest::deferredConditional(1, "p", "q"));
    EXPECT_EQ(conditional.kind, Kind::Conditional);
    EXPECT_EQ(conditional.gpu_num, 1u);
    EXPECT_TRUE(conditional.dependency_stage_indices.empty());
}

// Options and tensors are matched by position, so their numbers must agree.
TEST(StampedStageDispatch, InPlaceRopeNeedsOneOptionsEntryPerTensor) {
    Stream stream(0);
    // With both lists empty the counts agree, so the lack of tensors has to be a check of its own.
    EXPECT_EQ(thrownText([&] { StampedInPlaceRope({}, {}, stream); }), "StampedInPlaceRope has no tensors.");
    Tensor query(TensorPlacement(TensorPlacement::MemDevices::GPU, 1), TensorDescriptor(DataType::FP32, {1, 2, 1, 4}));
    EXPECT_EQ(thrownText([&] { StampedInPlaceRope({}, {query}, stream); }),
              "StampedInPlaceRope requires one rotary options entry per tensor.");
    // The stream is on GPU 0 and the tensor on GPU 1. The stage reports 1, so its GPU follows the
    // tensor and not the stream.
    const StampedExecutionStage stage(
        std::make_shared<StampedInPlaceRope>(std::vector<RotaryPositionEmbeddingOptions>(1), std::vector<Tensor>{query},
                                             stream),
        {}, 5, 7);
    EXPECT_EQ(stage.kind, Kind::InPlaceRope);
    EXPECT_EQ(stage.gpu_num, 1u);
}

}  // namespace
