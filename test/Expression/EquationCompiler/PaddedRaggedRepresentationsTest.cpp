// Padded-ragged representations: width capacities, conflicting records, and their propagation
// through extent-marker stages and retained pointwise stages.
#include "CompiledEquationTestSupport.h"

#include "Utilities/Expression/Core/PhysicalOutputs.h"
#include "Utilities/Expression/EquationCompiler/PaddedRaggedRepresentations.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

// A value id, not a slot. Representations are keyed by a value together with its offsets, so one
// value may have different layouts under different offsets.
constexpr uint32_t kOffsets = 1;
constexpr uint64_t kChannels = 8;

// Only the longest row varies, so two layouts conflict exactly when their arguments differ.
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
    // The node index equals the slot here because the input leaves are added first, one for each
    // input.
    const auto offsets = static_cast<uint32_t>(inputs.size() - 1);
    // The chain starts at the first input. Further inputs are listed as read by the stage, though
    // no operation uses them.
    uint32_t last = 0;
    for (const ExprOp op : ops) {
        ExprNode node;
        node.op = op;
        node.lhs = last;
        // Any value but 0 makes the offsets the right operand of each operation, so they are read
        // as data and not just as the partition of the marker.
        node.rhs = readOffsetsAsData != 0 ? offsets : kNoExprNode;
        expr.nodes.push_back(node);
        last = static_cast<uint32_t>(expr.nodes.size() - 1);
    }
    // For inputs {4, 1} and one EXP, nodes 0 and 1 are leaves, node 2 is the EXP, and node 3 is
    // the marker with lhs 2 and rhs 1. Without operations the marker sits directly on leaf 0.
    if (marker) {
        ExprNode extent;
        extent.op = ExprOp::RAGGED_VALUEWISE_EXTENT;
        extent.lhs = last;
        extent.rhs = offsets;
        extent.ragged_runtime_elements_per_value = kChannels;
        expr.nodes.push_back(extent);
        last = static_cast<uint32_t>(expr.nodes.size() - 1);
    }
    // Propagation compares this metadata with the stage's inputs, so it needs one type per input
    // even though nothing is compiled.
    auto equation = std::make_shared<CompiledEquation>();
    equation->inputDTypes.assign(inputs.size(), DataType::FP32);
    equation->outputDTypes = {DataType::FP32};
    return CompiledExecutionStage(expr, equation, inputs, {{"", last, output, 0}}, {}, {});
}

// The starting point of most tests: one value already padded, with rows of up to 5 values.
CompiledOutputs withPaddedValue(uint32_t valueId) {
    CompiledOutputs compiled;
    recordPaddedRaggedSequenceLayout(compiled, valueId, kOffsets, layoutOf(5));
    return compiled;
}

// Capacities grow by doubling from 8 to 128, then in steps of 32 to 256, then in steps of 64.
// Steps below the longest row are kept and that row closes the list, so 200 gives 128, 160, 192,
// 200.
TEST(PaddedRaggedRepresentations, WidthCapacitiesAndConflictingRecords) {
    // Every family ends with the longest row it must hold.
    using Widths = std::vector<uint64_t>;
    EXPECT_EQ(makeRaggedConv1dWidthCapacities(5), Widths{5});
    // A longest row that falls on a step is listed once, and one below the first step, such as 5,
    // stands alone.
    EXPECT_EQ(makeRaggedConv1dWidthCapacities(8), Widths{8});
    EXPECT_EQ(makeRaggedConv1dWidthCapacities(100), (Widths{8, 16, 32, 64, 100}));
    EXPECT_EQ(makeRaggedConv1dWidthCapacities(128), (Widths{8, 16, 32, 64, 128}));
    // One value past a step adds a capacity of its own; it is not rounded up to the next step,
    // 160.
    EXPECT_EQ(makeRaggedConv1dWidthCapacities(129), (Widths{8, 16, 32, 64, 128, 129}));
    EXPECT_EQ(makeRaggedConv1dWidthCapacities(200), (Widths{8, 16, 32, 64, 128, 160, 192, 200}));
    EXPECT_EQ(makeRaggedConv1dWidthCapacities(300), (Widths{8, 16, 32, 64, 128, 160, 192, 224, 256, 300}));
    EXPECT_EQ(makeRaggedConv1dWidthCapacities(512),
              (Widths{8, 16, 32, 64, 128, 160, 192, 224, 256, 320, 384, 448, 512}));
    // A width of zero has no usable capacity and is refused rather than giving an empty list.
    EXPECT_THROW(makeRaggedConv1dWidthCapacities(0), std::invalid_argument);

    CompiledOutputs compiled = withPaddedValue(4);
    // Several stages may pad the same value, so recording the same layout again has to be
    // harmless.
    recordPaddedRaggedSequenceLayout(compiled, 4, kOffsets, layoutOf(5));
    EXPECT_EQ(compiled.paddedRaggedRepresentations.size(), 1u) << "an equal record is accepted";
    EXPECT_EQ(compiled.paddedRaggedRepresentations.at(paddedRaggedRepresentationKey(4, kOffsets)).widthCapacities,
              makeRaggedConv1dWidthCapacities(5));
    // One value under one set of offsets can have only one physical form, so a width of 6 after 5
    // is an error, not an update.
    EXPECT_EQ(thrownText([&] { recordPaddedRaggedSequenceLayout(compiled, 4, kOffsets, layoutOf(6)); }),
              "A logical Expression value was assigned conflicting padded-ragged physical representations.");
    recordPaddedRaggedSequenceLayout(compiled, 4, 2, layoutOf(6));  // other offsets: another key
}

// With no operations, the stage only attaches an extent to value 4. Its output 7 holds the same
// data, so it takes over the representation unchanged.
TEST(PaddedRaggedRepresentations, ExtentMarkerStageHandsTheValuesRepresentationOn) {
    CompiledOutputs compiled = withPaddedValue(4);
    compiled.stages.push_back(fusedStage({4, kOffsets}, {}, true, 7));
    // The set goes in with the values known to be padded and comes back with those found by
    // propagation.
    std::unordered_set<uint32_t> padded = {4};
    propagatePaddedRaggedRepresentations(compiled, padded);
    EXPECT_EQ(compiled.paddedRaggedRepresentations.at(paddedRaggedRepresentationKey(7, kOffsets)),
              compiled.paddedRaggedRepresentations.at(paddedRaggedRepresentationKey(4, kOffsets)));
    EXPECT_EQ(padded, (std::unordered_set<uint32_t>{4, 7}));
    EXPECT_TRUE(compiled.paddedRaggedStageOffsets.empty()) << "a forwarding stage computes nothing";

    CompiledOutputs conflicting = withPaddedValue(4);
    // Output 7 already has rows of up to 6, while input 4 would hand on 5. The clash is reported
    // rather than one layout overwriting the other.
    recordPaddedRaggedSequenceLayout(conflicting, 7, kOffsets, layoutOf(6));
    conflicting.stages.push_back(fusedStage({4, kOffsets}, {}, true, 7));
    EXPECT_EQ(thrownText([&] { propagatePaddedRaggedRepresentations(conflicting, padded); }),
              "T8A extent-marker output already has a conflicting padded-ragged representation.");
}

TEST(PaddedRaggedRepresentations, PointwiseStagesAdoptFromPaddedInputsAndFromTheirReaders) {
    // Stage 0 computes 9 from an unpadded input; stage 1 reads 9 and the padded 4. Stage 1 adopts
    // 4's representation first and then offers it to stage 0, which produces its input.
    CompiledOutputs compiled = withPaddedValue(4);
    // Nothing this stage reads is padded, so it can't adopt in a forward pass. It gets its layout
    // only from the stage that reads 9.
    compiled.stages.push_back(fusedStage({0, kOffsets}, {ExprOp::NEG}, true, 9));
    // The EXP works on 4 alone. Value 9 counts merely by being in the stage's input list, which is
    // enough for the layout to be offered to its producer.
    CompiledExecutionStage reader = fusedStage({4, 9, kOffsets}, {ExprOp::EXP}, true, 10);
    compiled.stages.push_back(reader);
    std::unordered_set<uint32_t> padded = {4};
    propagatePaddedRaggedRepresentations(compiled, padded);
    const CompiledPaddedRaggedValueRepresentation &source =
        compiled.paddedRaggedRepresentations.at(paddedRaggedRepresentationKey(4, kOffsets));
    EXPECT_EQ(compiled.paddedRaggedRepresentations.at(paddedRaggedRepresentationKey(10, kOffsets)), source);
    EXPECT_EQ(compiled.paddedRaggedRepresentations.at(paddedRaggedRepresentationKey(9, kOffsets)), source);
    // Maps a stage index to the offsets value its padding follows. Both stages are listed because
    // both compute values and must run over the padded form.
    EXPECT_EQ(compiled.paddedRaggedStageOffsets, (std::unordered_map<uint32_t, uint32_t>{{0, kOffsets}, {1, kOffsets}}));
}

// Value 9 has no representation when propagation begins. Stage 1 can adopt only after stage 0 has
// recorded one for its output, so a result has to feed later decisions.
TEST(PaddedRaggedRepresentations, AStageReadingAnAdoptingStageAdoptsToo) {
    // 4 (padded) -> stage 0 -> 9 -> stage 1 -> 10: stage 1 reads only the output of stage 0, which
    // will be written padded.
    CompiledOutputs compiled = withPaddedValue(4);
    compiled.stages.push_back(fusedStage({4, kOffsets}, {ExprOp::EXP}, true, 9));
    compiled.stages.push_back(fusedStage({9, kOffsets}, {ExprOp::NEG}, true, 10));
    std::unordered_set<uint32_t> padded = {4};
    propagatePaddedRaggedRepresentations(compiled, padded);
    EXPECT_EQ(compiled.paddedRaggedStageOffsets, (std::unordered_map<uint32_t, uint32_t>{{0, kOffsets}, {1, kOffsets}}));
    EXPECT_EQ(compiled.paddedRaggedRepresentations.at(paddedRaggedRepresentationKey(10, kOffsets)),
              compiled.paddedRaggedRepresentations.at(paddedRaggedRepresentationKey(4, kOffsets)));
}

TEST(PaddedRaggedRepresentations, AnUnmarkedStageTakesTheLayoutAConvolutionReadsItsOutputIn) {
    // A convolution reads 9 padded: the stage producing it from the packed 0 writes it padded, and
    // one producing it from a padded value of another layout is left alone.
    CompiledOutputs compiled = withPaddedValue(9);
    compiled.stages.push_back(fusedStage({0, kOffsets}, {ExprOp::EXP}, false, 9));
    std::unordered_set<uint32_t> padded;
    propagatePaddedRaggedRepresentations(compiled, padded);
    // Stage 0 is accepted without an extent marker because the layout of its output is already
    // fixed.
    EXPECT_EQ(compiled.paddedRaggedStageOffsets, (std::unordered_map<uint32_t, uint32_t>{{0, kOffsets}}));

    CompiledOutputs otherLayout = withPaddedValue(9);
    // Input 4 has rows of up to 6 and output 9 needs up to 5. One pointwise pass can't walk both
    // layouts, so the stage is left as it is and no error is raised.
    recordPaddedRaggedSequenceLayout(otherLayout, 4, kOffsets, layoutOf(6));
    otherLayout.stages.push_back(fusedStage({4, kOffsets}, {ExprOp::EXP}, false, 9));
    std::unordered_set<uint32_t> paddedFour = {4};
    propagatePaddedRaggedRepresentations(otherLayout, paddedFour);
    EXPECT_TRUE(otherLayout.paddedRaggedStageOffsets.empty());
}

// Each of the three plans breaks one condition for staying padded. Being unsuitable is no error:
// the stage keeps its packed form and the records stay as they were.
TEST(PaddedRaggedRepresentations, StagesThatCannotStayPaddedAreLeftAlone) {
    std::unordered_set<uint32_t> padded = {4, 5};
    // Reading the offsets as data, two different padded inputs, and no output marker.
    CompiledOutputs readsOffsets = withPaddedValue(4);
    // The final 1 makes the ADD take the offsets as its right operand.
    readsOffsets.stages.push_back(fusedStage({4, kOffsets}, {ExprOp::ADD}, true, 9, 1));
    CompiledOutputs twoLayouts = withPaddedValue(4);
    recordPaddedRaggedSequenceLayout(twoLayouts, 5, kOffsets, layoutOf(6));
    // Values 4 and 5 are both padded, but to 5 and 6 values per row, so there is no single layout
    // to adopt.
    twoLayouts.stages.push_back(fusedStage({4, 5, kOffsets}, {ExprOp::EXP}, true, 9));
    CompiledOutputs unmarked = withPaddedValue(4);
    // Unlike the unmarked stage that adopts above, output 9 has no representation of its own here,
    // so nothing ties the result to the offsets.
    unmarked.stages.push_back(fusedStage({4, kOffsets}, {ExprOp::EXP}, false, 9));
    for (CompiledOutputs *compiled : {&readsOffsets, &twoLayouts, &unmarked}) {
        // The starting count differs between plans, two for the one with two layouts and one for
        // the others, so each is compared with its own.
        const size_t before = compiled->paddedRaggedRepresentations.size();
        propagatePaddedRaggedRepresentations(*compiled, padded);
        EXPECT_EQ(compiled->paddedRaggedRepresentations.size(), before);
        EXPECT_TRUE(compiled->paddedRaggedStageOffsets.empty());
    }

    CompiledOutputs inconsistent = withPaddedValue(4);
    inconsistent.stages.push_back(fusedStage({4, kOffsets}, {ExprOp::EXP}, true, 9));
    // Leaves one type for two inputs. Unlike the cases above this is broken metadata, so it throws
    // instead of being passed over.
    inconsistent.stages[0].compiledEquation->inputDTypes.pop_back();
    EXPECT_EQ(thrownText([&] { propagatePaddedRaggedRepresentations(inconsistent, padded); }),
              "T8B fused stage input dtype metadata is inconsistent.");
}

}  // namespace

namespace {

// Compiles ragged causal conv1d stages over x (slot 0), one filter per entry of `maxValuesPerRow`
// and the offsets, each with its own output; the entries set each stage's longest row.
std::shared_ptr<CompiledOutputs> compileRaggedConvolutions(const std::vector<uint64_t> &maxValuesPerRow,
                                                           ExprOp op = ExprOp::RAGGED_CONV1D_CAUSAL) {
    auto expr = std::make_shared<PhysicalExpression>();
    const auto input = [&](const std::string &name, DataType dtype) {
        ExprNode leaf;
        leaf.op = ExprOp::IN;
        // Slots are given out in order of first use: x is 0, w is 1 and offsets is 2. The tests
        // below use these numbers as value ids.
        leaf.input_slot = expr->getOrCreateInputSlot(name, NamedInput::Kind::TENSOR);
        leaf.input_tensor_dtype = dtype;
        leaf.output_dtype = dtype;
        expr->nodes.push_back(leaf);
        return static_cast<uint32_t>(expr->nodes.size() - 1);
    };
    const uint32_t x = input("x", DataType::FP32), w = input("w", DataType::FP32);
    const uint32_t offsets = input("offsets", DataType::UINT32);
    PhysicalOutputs outputs;
    // All convolutions read the same x and offsets, so every one records a layout under the same
    // key for x and under a separate key for its own output.
    for (size_t i = 0; i < maxValuesPerRow.size(); ++i) {
        ExprNode conv;
        conv.op = op;
        // Backward-data takes the filter on the left and the gradient on the right. Swapping them
        // keeps x, slot 0, as the padded operand for both operations.
        conv.lhs = op == ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA ? w : x;
        conv.rhs = op == ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA ? x : w;
        conv.aux = offsets;
        conv.output_dtype = DataType::FP32;
        conv.compute_dtype = DataType::FP32;
        conv.ragged_runtime_batch_size = 4;
        conv.ragged_runtime_max_active_values = 64;
        conv.ragged_runtime_max_values_per_row = maxValuesPerRow[i];
        conv.ragged_runtime_elements_per_value = 8;
        conv.ragged_conv1d_input_channels = 8;
        conv.ragged_conv1d_output_channels = 8;
        conv.ragged_conv1d_kernel_width = 3;
        // Kernel width 3 less 1, so each output sees its own position and the two before it, and
        // none after it.
        conv.ragged_conv_pre_padding = 2;
        expr->nodes.push_back(conv);
        outputs.outputs.push_back({"y" + std::to_string(i), static_cast<uint32_t>(expr->nodes.size() - 1), {}});
    }
    outputs.expression = expr;
    return EquationCompiler::compile(outputs, VexaTest::signatureOf(0, 3), true);
}

// Here the layouts come from a real compile and aren't written by hand, which ties the keys used
// in the tests above to what the compiler records.
TEST(PaddedRaggedRepresentations, RaggedConvolutionsRecordTheLayoutsTheyPad) {
    const auto compiled = compileRaggedConvolutions({16});
    ASSERT_EQ(compiled->stages.size(), 1u);
    const uint32_t output = compiled->stages[0].outputs[0].valueId;
    // One record for x and one for the output. The filter is not ragged and gets none.
    ASSERT_EQ(compiled->paddedRaggedRepresentations.size(), 2u);
    const CompiledPaddedRaggedValueRepresentation &values =
        compiled->paddedRaggedRepresentations.at(paddedRaggedRepresentationKey(0, 2));
    EXPECT_EQ(values.layout.maxValuesPerRow, 16u);
    EXPECT_EQ(values.widthCapacities, makeRaggedConv1dWidthCapacities(16));
    EXPECT_EQ(compiled->paddedRaggedRepresentations.count(paddedRaggedRepresentationKey(output, 2)), 1u);

    // Backward-data pads its gradient input (slot 0 here) and its output.
    const auto backward = compileRaggedConvolutions({16}, ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA);
    EXPECT_EQ(backward->paddedRaggedRepresentations.count(paddedRaggedRepresentationKey(0, 2)), 1u);

    // The two stages agree on x, which is recorded once, and each adds its own output: 1 + 2 = 3.
    EXPECT_EQ(compileRaggedConvolutions({16, 16})->paddedRaggedRepresentations.size(), 3u) << "an equal layout twice";
    // x would have to be padded for rows of 16 and of 32 at once. The second record hits the
    // conflict check and the compile fails.
    EXPECT_EQ(thrownText([] { compileRaggedConvolutions({16, 32}); }),
              "A logical Expression value was assigned conflicting padded-ragged physical representations.");
}

}  // namespace
