// Padded-ragged representations: width capacities, conflicting records, and their propagation
// through extent-marker stages and retained pointwise stages.
#include "CompiledEquationTestSupport.h"

#include "Utilities/Expression/EquationCompiler/PaddedRaggedRepresentations.h"

#include <gtest/gtest.h>

#include <memory>
#include <unordered_set>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

constexpr uint32_t kOffsets = 1;
constexpr uint64_t kChannels = 8;

CompiledPaddedRaggedSequenceLayout layoutOf(uint64_t maxValuesPerRow) {
    return {static_cast<uint32_t>(DataType::FP32), static_cast<uint32_t>(DataType::UINT32), 4, 64, maxValuesPerRow,
            kChannels};
}

// A compiled fused stage over the value ids `inputs` (the last being the offsets) whose nodes are
// input leaves, then `ops` applied one after another to the first input, ending in an extent marker
// over the offsets when `marker`.
CompiledExecutionStage fusedStage(std::vector<uint32_t> inputs, std::vector<ExprOp> ops, bool marker, uint32_t output,
                                  uint32_t readOffsetsAsData = 0) {
    PhysicalExpression expr;
    for (uint32_t slot = 0; slot < inputs.size(); ++slot) {
        ExprNode leaf;
        leaf.op = ExprOp::IN;
        leaf.input_slot = slot;
        expr.nodes.push_back(leaf);
        expr.inputs.push_back({"__arg" + std::to_string(slot), slot, NamedInput::Kind::TENSOR});
    }
    const auto offsets = static_cast<uint32_t>(inputs.size() - 1);
    uint32_t last = 0;
    for (const ExprOp op : ops) {
        ExprNode node;
        node.op = op;
        node.lhs = last;
        node.rhs = readOffsetsAsData != 0 ? offsets : kNoExprNode;
        expr.nodes.push_back(node);
        last = static_cast<uint32_t>(expr.nodes.size() - 1);
    }
    if (marker) {
        ExprNode extent;
        extent.op = ExprOp::RAGGED_VALUEWISE_EXTENT;
        extent.lhs = last;
        extent.rhs = offsets;
        extent.ragged_runtime_elements_per_value = kChannels;
        expr.nodes.push_back(extent);
        last = static_cast<uint32_t>(expr.nodes.size() - 1);
    }
    auto equation = std::make_shared<CompiledEquation>();
    equation->inputDTypes.assign(inputs.size(), DataType::FP32);
    equation->outputDTypes = {DataType::FP32};
    return CompiledExecutionStage(expr, equation, inputs, {{"", last, output, 0}}, {}, {});
}

CompiledOutputs withPaddedValue(uint32_t valueId) {
    CompiledOutputs compiled;
    recordPaddedRaggedSequenceLayout(compiled, valueId, kOffsets, layoutOf(5));
    return compiled;
}

TEST(PaddedRaggedRepresentations, WidthCapacitiesAndConflictingRecords) {
    EXPECT_EQ(makeRaggedConv1dWidthCapacities(5), (std::vector<uint64_t>{5, 8, 16, 32, 64, 128}));
    EXPECT_EQ(makeRaggedConv1dWidthCapacities(300), (std::vector<uint64_t>{8, 16, 32, 64, 128}));

    CompiledOutputs compiled = withPaddedValue(4);
    recordPaddedRaggedSequenceLayout(compiled, 4, kOffsets, layoutOf(5));
    EXPECT_EQ(compiled.paddedRaggedRepresentations.size(), 1u) << "an equal record is accepted";
    EXPECT_EQ(compiled.paddedRaggedRepresentations.at(paddedRaggedRepresentationKey(4, kOffsets)).widthCapacities,
              makeRaggedConv1dWidthCapacities(5));
    EXPECT_EQ(thrownText([&] { recordPaddedRaggedSequenceLayout(compiled, 4, kOffsets, layoutOf(6)); }),
              "A logical Expression value was assigned conflicting padded-ragged physical representations.");
    recordPaddedRaggedSequenceLayout(compiled, 4, 2, layoutOf(6));  // other offsets: another key
}

TEST(PaddedRaggedRepresentations, ExtentMarkerStageHandsTheValuesRepresentationOn) {
    CompiledOutputs compiled = withPaddedValue(4);
    compiled.stages.push_back(fusedStage({4, kOffsets}, {}, true, 7));
    std::unordered_set<uint32_t> padded = {4};
    propagatePaddedRaggedRepresentations(compiled, padded);
    EXPECT_EQ(compiled.paddedRaggedRepresentations.at(paddedRaggedRepresentationKey(7, kOffsets)),
              compiled.paddedRaggedRepresentations.at(paddedRaggedRepresentationKey(4, kOffsets)));
    EXPECT_EQ(padded, (std::unordered_set<uint32_t>{4, 7}));
    EXPECT_TRUE(compiled.paddedRaggedStageOffsets.empty()) << "a forwarding stage computes nothing";

    CompiledOutputs conflicting = withPaddedValue(4);
    recordPaddedRaggedSequenceLayout(conflicting, 7, kOffsets, layoutOf(6));
    conflicting.stages.push_back(fusedStage({4, kOffsets}, {}, true, 7));
    EXPECT_EQ(thrownText([&] { propagatePaddedRaggedRepresentations(conflicting, padded); }),
              "T8A extent-marker output already has a conflicting padded-ragged representation.");
}

TEST(PaddedRaggedRepresentations, PointwiseStagesAdoptFromPaddedInputsAndFromTheirReaders) {
    // Stage 0 computes 9 from an unpadded input; stage 1 reads 9 and the padded 4. Stage 1 adopts
    // 4's representation first and then offers it to stage 0, which produces its input.
    CompiledOutputs compiled = withPaddedValue(4);
    compiled.stages.push_back(fusedStage({0, kOffsets}, {ExprOp::NEG}, true, 9));
    CompiledExecutionStage reader = fusedStage({4, 9, kOffsets}, {ExprOp::EXP}, true, 10);
    compiled.stages.push_back(reader);
    std::unordered_set<uint32_t> padded = {4};
    propagatePaddedRaggedRepresentations(compiled, padded);
    const CompiledPaddedRaggedValueRepresentation &source =
        compiled.paddedRaggedRepresentations.at(paddedRaggedRepresentationKey(4, kOffsets));
    EXPECT_EQ(compiled.paddedRaggedRepresentations.at(paddedRaggedRepresentationKey(10, kOffsets)), source);
    EXPECT_EQ(compiled.paddedRaggedRepresentations.at(paddedRaggedRepresentationKey(9, kOffsets)), source);
    EXPECT_EQ(compiled.paddedRaggedStageOffsets, (std::unordered_map<uint32_t, uint32_t>{{0, kOffsets}, {1, kOffsets}}));
}

TEST(PaddedRaggedRepresentations, StagesThatCannotStayPaddedAreLeftAlone) {
    std::unordered_set<uint32_t> padded = {4, 5};
    // Reading the offsets as data, two different padded inputs, and no output marker.
    CompiledOutputs readsOffsets = withPaddedValue(4);
    readsOffsets.stages.push_back(fusedStage({4, kOffsets}, {ExprOp::ADD}, true, 9, 1));
    CompiledOutputs twoLayouts = withPaddedValue(4);
    recordPaddedRaggedSequenceLayout(twoLayouts, 5, kOffsets, layoutOf(6));
    twoLayouts.stages.push_back(fusedStage({4, 5, kOffsets}, {ExprOp::EXP}, true, 9));
    CompiledOutputs unmarked = withPaddedValue(4);
    unmarked.stages.push_back(fusedStage({4, kOffsets}, {ExprOp::EXP}, false, 9));
    for (CompiledOutputs *compiled : {&readsOffsets, &twoLayouts, &unmarked}) {
        const size_t before = compiled->paddedRaggedRepresentations.size();
        propagatePaddedRaggedRepresentations(*compiled, padded);
        EXPECT_EQ(compiled->paddedRaggedRepresentations.size(), before);
        EXPECT_TRUE(compiled->paddedRaggedStageOffsets.empty());
    }

    CompiledOutputs inconsistent = withPaddedValue(4);
    inconsistent.stages.push_back(fusedStage({4, kOffsets}, {ExprOp::EXP}, true, 9));
    inconsistent.stages[0].compiledEquation->inputDTypes.pop_back();
    EXPECT_EQ(thrownText([&] { propagatePaddedRaggedRepresentations(inconsistent, padded); }),
              "T8B fused stage input dtype metadata is inconsistent.");
}

}  // namespace
