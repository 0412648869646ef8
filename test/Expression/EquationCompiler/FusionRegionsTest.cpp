// Fusion regions, logical-transpose boundaries, region predicates and fused-stage construction.
#include "CompiledEquationTestSupport.h"

#include "Utilities/Expression/EquationCompiler/FusedStageBuilder.h"
#include "Utilities/Expression/EquationCompiler/FusionRegions.h"

#include <gtest/gtest.h>

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::StageBuilder;
using VexaTest::thrownText;
using Set = std::unordered_set<uint32_t>;

// Looks at the predicate every region walk depends on: an operation it accepts ends a region and
// needs a stage of its own, while one it rejects may be fused with its neighbours. The operator
// name is streamed so that a failure inside the loop says which operation broke.
TEST(FusionRegions, StageBoundaryOperations) {
    for (const ExprOp op : {ExprOp::SOFTMAX, ExprOp::VIEW, ExprOp::MATMUL, ExprOp::RSUM, ExprOp::CUDA_KERNEL,
                            ExprOp::RSUMSQ, ExprOp::RAGGED_SOFTMAX_BWD})
        EXPECT_TRUE(isStageBoundaryOp(op)) << opName(op);
    // VIEW_BWD is fusable although VIEW above is not, so the two directions of a view can't be
    // treated alike. ROPE is here too, which is why its extra operands have to be walked as part
    // of a region.
    for (const ExprOp op : {ExprOp::ADD, ExprOp::ROPE, ExprOp::RESHAPE, ExprOp::VIEW_BWD, ExprOp::TRANSPOSE,
                            ExprOp::TAKE_ALONG_AXIS, ExprOp::MAX_GR, ExprOp::RAGGED_VALUEWISE_EXTENT,
                            ExprOp::BROADCAST_TO, ExprOp::FILL})
        EXPECT_FALSE(isStageBoundaryOp(op)) << opName(op);
}

// Follows one small graph, matmul(a, b) + c, through the three steps in the order they depend on
// each other: collect the region, find the values it needs from outside, then build a stage whose
// inputs are the region's own leaves plus those outside values.
TEST(FusionRegions, RegionStopsAtBoundariesAndBuildsAStageWithBoundaryInputs) {
    StageBuilder planned;
    const uint32_t a = planned.input("a");
    const uint32_t b = planned.input("b");
    // The matmul is the boundary here. Its operands a and b must not show up in the fused stage,
    // because the sum needs only the finished product.
    const uint32_t product = planned.op(ExprOp::MATMUL, a, b);
    // The FP16 type sets c apart from the product, so the FP32 check on the boundary leaf below
    // can't pass by picking up the type of the wrong operand.
    const uint32_t c = planned.input("c", DataType::FP16);
    const uint32_t sum = planned.op(ExprOp::ADD, product, c);
    const PhysicalExpression &expr = planned.stage.expr;

    Set region;
    // The walk starts at the sum and goes down through operands. It takes in the input leaf c but
    // stops at the product without adding it, so boundary nodes are found by a separate pass.
    collectFusableRegionStoppingAt(expr, sum, {}, region, false);
    EXPECT_EQ(region, (Set{sum, c}));
    Set dependencies;
    // Dependencies are the operands of region nodes that lie outside the region, which here is the
    // product alone.
    collectBoundaryDependencies(expr, region, dependencies);
    EXPECT_EQ(dependencies, Set{product});

    // A value id names a stage result across stages. The builder has to be told that the product
    // is published as value 7, since nothing in the expression records it.
    const std::unordered_map<uint32_t, uint32_t> valueIds = {{product, 7}};
    // The requested output reads as name, node in the source expression, and value id; the node is
    // remapped to its index in the new stage.
    const PhysicalExecutionStage stage = buildFusedStage(expr, region, {{"out", sum, 9, 0}}, valueIds);
    EXPECT_EQ(stage.kind, 0u);
    ASSERT_EQ(stage.expr.inputs.size(), 2u);
    EXPECT_EQ(stage.expr.inputs[0].name, "c");
    // A boundary value has no name of its own in the source, so it is named after the slot it
    // gets: slot 1 gives "__arg1".
    EXPECT_EQ(stage.expr.inputs[1].name, "__arg1");
    // An original input keeps its old slot as its value id: a, b and c held slots 0, 1 and 2, so c
    // is value 2. The product brings 7 from the map. The order matches the stage's input slots.
    EXPECT_EQ(stage.inputValueIds, (std::vector<uint32_t>{2, 7}));
    ASSERT_EQ(stage.outputs.size(), 1u);
    EXPECT_EQ(stage.outputs[0].name, "out");
    EXPECT_EQ(stage.outputs[0].valueId, 9u);
    const ExprNode &root = stage.expr.nodes[stage.outputs[0].node];
    EXPECT_EQ(root.op, ExprOp::ADD);
    EXPECT_EQ(stage.expr.output_node, stage.outputs[0].node);
    // The left operand of the sum was the matmul; in the new stage an input leaf stands in its
    // place, so the stage reads the product rather than computing it again.
    const ExprNode &boundaryLeaf = stage.expr.nodes[root.lhs];
    EXPECT_EQ(boundaryLeaf.op, ExprOp::IN);
    EXPECT_EQ(boundaryLeaf.input_slot, 1u);
    EXPECT_EQ(boundaryLeaf.input_tensor_dtype, DataType::FP32) << "the boundary's output type";
    EXPECT_EQ(stage.expr.nodes[root.rhs].input_slot, 0u);

    // With an empty map the product has no value id, and the message names the operand position
    // (lhs) where the boundary was met.
    EXPECT_EQ(thrownText([&] { buildFusedStage(expr, region, {{"out", sum, 9, 0}}, {}); }),
              "Missing value id for fused stage lhs boundary input.");
    // The product is outside the region, so it was never copied into the stage and can't be one of
    // its outputs.
    EXPECT_EQ(thrownText([&] { buildFusedStage(expr, region, {{"out", product, 9, 0}}, valueIds); }),
              "Failed to remap fused stage output node.");
    EXPECT_EQ(thrownText([&] { buildFusedStage(expr, region, {}, valueIds); }),
              "buildFusedStage requires at least one requested output.");
    // A root that is also a forced boundary would leave nothing to fuse, so it is refused rather
    // than giving an empty region.
    EXPECT_EQ(thrownText([&] { collectFusableRegionStoppingAt(expr, sum, {sum}, region, false); }),
              "collectFusableRegionStoppingAt root cannot be a forced boundary node.");
    Set fromBoundary;
    EXPECT_EQ(thrownText([&] { collectFusableRegionStoppingAt(expr, product, {}, fromBoundary, false); }),
              "collectFusableRegion called on stage-boundary root.");
}

// Builds view(reshape(view(x))) and collects it from the outer view, once with strided input views
// allowed and once without.
TEST(FusionRegions, StridedInputViewsJoinOnlyWhenAllowedOverAConvertingInput) {
    StageBuilder planned;
    const uint32_t x = planned.input("x", DataType::FP16);
    // The stored type stays FP16 while the node yields FP32, so the leaf does a conversion and
    // isn't a plain read of the buffer.
    planned.stage.expr.nodes[x].output_dtype = DataType::FP32;  // converted on the way in
    ExprNode view;
    view.op = ExprOp::VIEW;
    view.lhs = x;
    const uint32_t inner = planned.add(view);
    const uint32_t reshape = planned.op(ExprOp::RESHAPE, inner);
    view.lhs = reshape;
    const uint32_t root = planned.add(view);
    Set region;
    // The last argument is what lets VIEW nodes join. Both views are accepted, the outer one even
    // as root, since the chain below leads through a reshape to an input.
    collectFusableRegionStoppingAt(planned.stage.expr, root, {}, region, true);
    EXPECT_EQ(region, (Set{root, reshape, inner, x}));
    EXPECT_TRUE(regionContainsShapeOnlyOp(planned.stage.expr, region));
    // The same graph without that permission fails at once, because the root itself then counts as
    // a boundary.
    Set refused;
    EXPECT_EQ(thrownText([&] { collectFusableRegionStoppingAt(planned.stage.expr, root, {}, refused, false); }),
              "collectFusableRegion called on stage-boundary root.");
}

// ROPE refers to nodes through two fields besides lhs, so a walk that followed only the usual
// operands would miss the length and position subtrees and leave them out of the stage.
TEST(FusionRegions, RopeOperandsJoinTheRegion) {
    StageBuilder planned;
    const uint32_t x = planned.input("x");
    const uint32_t length = planned.op(ExprOp::NEG, planned.input("length"));
    const uint32_t positions = planned.op(ExprOp::ABS, planned.input("positions"));
    ExprNode rope;
    rope.op = ExprOp::ROPE;
    rope.lhs = x;
    rope.rope_effective_sequence_length_node = length;
    rope.rope_position_ids_node = positions;
    const uint32_t root = planned.add(rope);
    Set region;
    collectFusableRegionStoppingAt(planned.stage.expr, root, {}, region, false);
    // Six nodes: x, the length input and its NEG, the positions input and its ABS, and the rope
    // itself.
    EXPECT_EQ(region.size(), 6u);
    // Index 99 is past the end of this six-node expression. The walk must check the index before
    // following it.
    planned.stage.expr.nodes[root].rope_position_ids_node = 99;
    Set broken;
    EXPECT_EQ(thrownText([&] { collectFusableRegionStoppingAt(planned.stage.expr, root, {}, broken, false); }),
              "Invalid RoPE position ids node index in expression.");
}

// The graph is transpose(transpose(x) + y), so one logical transpose sits above another with an
// ADD between them.
TEST(FusionRegions, NestedLogicalTransposesAreBoundaries) {
    StageBuilder planned;
    const uint32_t x = planned.input("x");
    const uint32_t inner = planned.op(ExprOp::TRANSPOSE, x);
    const uint32_t sum = planned.op(ExprOp::ADD, inner, planned.input("y"));
    const uint32_t outer = planned.op(ExprOp::TRANSPOSE, sum);
    Set visited, boundaries;
    collectUnsupportedLogicalTransposeBoundaries(planned.stage.expr, outer, visited, boundaries);
    // Only the outer transpose is reported. The inner one works directly on an input and can stay
    // in a fused stage.
    EXPECT_EQ(boundaries, Set{outer});
    Set seen;
    std::vector<uint32_t> transposes;
    collectReachableLogicalTransposeNodes(planned.stage.expr, outer, seen, transposes);
    // The second collector lists all reachable transposes, whether or not they are boundaries,
    // with a node ahead of those found below it. A vector is compared because this order matters
    // to the check.
    EXPECT_EQ(transposes, (std::vector<uint32_t>{outer, inner}));
}

// Checks two kinds of sharing at once: boundary nodes that carry the same value id share an input
// slot, and nodes that become equal once their operands are merged collapse into one.
TEST(FusionRegions, SharedBoundaryValueAndEqualNodesMerge) {
    StageBuilder planned;
    const uint32_t a = planned.input("a");
    const uint32_t b = planned.input("b");
    const uint32_t first = planned.op(ExprOp::MATMUL, a, b);
    const uint32_t second = planned.op(ExprOp::MATMUL, b, a);
    const uint32_t left = planned.op(ExprOp::MUL, first, second);
    const uint32_t right = planned.op(ExprOp::MUL, second, first);  // commutative: equal to `left`
    const uint32_t difference = planned.op(ExprOp::SUB, left, right);
    const Set region = {left, right, difference};
    // Two boundary nodes holding one value: one slot, and after merging one leaf.
    const PhysicalExecutionStage stage =
        buildFusedStage(planned.stage.expr, region, {{"d", difference, 5, 0}}, {{first, 3}, {second, 3}});
    // Both matmuls map to value 3, so the id appears once. Passing it twice would bind the same
    // buffer to two slots.
    EXPECT_EQ(stage.inputValueIds, std::vector<uint32_t>{3});
    ASSERT_EQ(stage.expr.nodes.size(), 3u) << "leaf, product, difference";
    EXPECT_EQ(stage.expr.nodes[0].op, ExprOp::IN);
    EXPECT_EQ(stage.expr.nodes[1].op, ExprOp::MUL);
    EXPECT_EQ(stage.expr.nodes[2].op, ExprOp::SUB);
    // Both operands of the subtraction now point at node 1, the single product that replaced left
    // and right.
    EXPECT_EQ(stage.expr.nodes[2].lhs, 1u);
    EXPECT_EQ(stage.expr.nodes[2].rhs, 1u);
    // Each entry counts how many source nodes a merged node stands for: the leaf covers two
    // boundary nodes, the product covers left and right, and the difference only itself.
    EXPECT_EQ(stage.nodeMultiplicities, (std::vector<uint32_t>{2, 2, 1}));
    EXPECT_EQ(stage.outputs[0].node, 2u);
}

// The counterpart of the merge test: x - y and y - x have the same operands in another order, and
// the two products differ only in their constant, so nothing may be merged.
TEST(FusionRegions, DeduplicationKeepsOperandOrderOfNonCommutativeOperations) {
    StageBuilder builder;
    const uint32_t x = builder.input("x");
    const uint32_t y = builder.input("y");
    const uint32_t forward = builder.op(ExprOp::SUB, x, y);
    const uint32_t backward = builder.op(ExprOp::SUB, y, x);
    const uint32_t scaledA = builder.op(ExprOp::MUL, forward, builder.scalar(2.0));
    const uint32_t scaledB = builder.op(ExprOp::MUL, forward, builder.scalar(3.0));
    std::vector<uint32_t> outputs = {backward, scaledA, scaledB};
    // Works on a copy, leaving the builder's expression as it was.
    PhysicalExpression expr = builder.stage.expr;
    deduplicateFusedStageExpr(expr, outputs);
    // Two inputs, two subtractions, two constants and two products make eight. A smaller count
    // would mean that different values had been merged.
    EXPECT_EQ(expr.nodes.size(), 8u) << "nothing equal";
    std::vector<uint32_t> none;
    EXPECT_EQ(thrownText([&] { deduplicateFusedStageExpr(expr, none); }),
              "deduplicateFusedStageExpr requires at least one stage output.");
}

// Covers three separate predicates on one growing expression. Each is first shown a matching graph
// and then one changed in a single respect.
TEST(FusionRegions, RegionPredicates) {
    StageBuilder planned;
    const uint32_t x = planned.input("x");
    const uint32_t y = planned.input("y", DataType::FP16);
    ExprNode product;
    product.op = ExprOp::MATMUL;
    product.lhs = x;
    product.rhs = y;
    // The epilogue is what makes this matmul a candidate: the same reduction over a matmul with
    // the default epilogue is rejected below.
    product.matmul_backward_epilogue = MatmulBackwardEpilogue::DRelu;
    const uint32_t m = planned.add(product);
    ExprNode bias;
    bias.op = ExprOp::RSUM;
    bias.lhs = m;
    // Reducing and squeezing axis 0 leaves one value per column, which is the shape of a bias
    // gradient.
    bias.reduction_axes = {0};
    bias.squeeze_axes = {0};
    const uint32_t reduction = planned.add(bias);
    uint32_t found = kNoExprNode;
    EXPECT_TRUE(isMatmulBiasGradientReduction(planned.stage.expr, reduction, found));
    EXPECT_EQ(found, m);
    planned.stage.expr.nodes[m].matmul_backward_epilogue = MatmulBackwardEpilogue::Default;
    EXPECT_FALSE(isMatmulBiasGradientReduction(planned.stage.expr, reduction, found));
    // An index outside the expression gives false here, whereas the region walk throws for a bad
    // RoPE index.
    EXPECT_FALSE(isMatmulBiasGradientReduction(planned.stage.expr, 99, found));

    // A reshape can alias its operand's storage only while the element type stays FP16. Changing
    // the output to FP32 calls for a conversion, and an input leaf is no reshape at all.
    const uint32_t reshape = planned.op(ExprOp::RESHAPE, y, kNoExprNode, DataType::FP16);
    EXPECT_TRUE(reshapeAliasPreservesDType(planned.stage.expr, reshape));
    planned.stage.expr.nodes[reshape].output_dtype = DataType::FP32;
    EXPECT_FALSE(reshapeAliasPreservesDType(planned.stage.expr, reshape));
    EXPECT_FALSE(reshapeAliasPreservesDType(planned.stage.expr, x));

    ExprNode lookup;
    lookup.op = ExprOp::EMBEDDING_LOOKUP;
    lookup.lhs = x;
    lookup.rhs = y;
    const uint32_t e = planned.add(lookup);
    const uint32_t scaled = planned.op(ExprOp::MUL, e, planned.scalar(2.0));
    const uint32_t negated = planned.op(ExprOp::NEG, scaled);
    uint32_t embedding = kNoExprNode;
    Set nodes;
    // Walks from the negation down to the lookup, returning the lookup and the nodes fused with
    // it. The lookup's inputs x and y and the constant 2.0 are left out of the set.
    EXPECT_TRUE(collectEmbeddingRootFusionNodes(planned.stage.expr, negated, embedding, nodes));
    EXPECT_EQ(embedding, e);
    EXPECT_EQ(nodes, (Set{e, scaled, negated}));
    uint32_t noLookup = kNoExprNode;
    Set none;
    EXPECT_FALSE(collectEmbeddingRootFusionNodes(planned.stage.expr, planned.op(ExprOp::ADD, x, y), noLookup, none));
}

// Covers operands that must exist as stage values before a boundary operation can read them, and
// the extents whose partition must come straight from an input.
TEST(FusionRegions, BoundaryOperandsAndTerminalExtents) {
    StageBuilder planned;
    const uint32_t plain = planned.input("x");
    const uint32_t converting = planned.input("h", DataType::FP16);
    planned.stage.expr.nodes[converting].output_dtype = DataType::FP32;
    const uint32_t computed = planned.op(ExprOp::EXP, plain);
    std::vector<uint32_t> materialized;
    // Records the calls instead of planning stages, so the test sees exactly which operands ask
    // for materialization and in what order.
    const EnsureMaterialized record = [&materialized](uint32_t node) { materialized.push_back(node); };
    for (const uint32_t node : {plain, converting, computed})
        materializeRequiredBoundaryOperand(planned.stage.expr, node, "lhs", record);
    for (const uint32_t node : {kNoExprNode, plain, converting, computed})
        materializeOptionalBoundaryOperand(planned.stage.expr, node, "bias", record);
    // The required loop asks for the converting input and the computed node; the optional loop
    // asks for the computed node only. A plain input is already in memory, and an absent optional
    // operand is skipped.
    EXPECT_EQ(materialized, (std::vector<uint32_t>{converting, computed, computed}));
    EXPECT_EQ(thrownText([&] { materializeRequiredBoundaryOperand(planned.stage.expr, 42, "weights", record); }),
              "Stage-boundary weights out of range.");

    ExprNode extent;
    extent.op = ExprOp::RAGGED_VALUEWISE_EXTENT;
    extent.lhs = computed;
    extent.rhs = plain;
    extent.ragged_runtime_batch_size = 4;
    // The node is added with rhs set to the plain input, then the same variable is changed and
    // added again, giving two extents that differ only in their partition carrier.
    const uint32_t direct = planned.add(extent);
    extent.rhs = computed;
    const uint32_t indirect = planned.add(extent);
    // The EXP node in the list is no extent and adds no key. The extent gives one key, made from
    // the slot of x (0) and its batch size (4).
    const std::set<TerminalRaggedExtentKey> keys = collectTerminalRaggedExtentKeys(planned.stage.expr, {direct, computed});
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys.begin()->partitionInputSlot, 0u);
    EXPECT_EQ(keys.begin()->raggedRuntimeBatchSize, 4u);
    EXPECT_EQ(thrownText([&] { collectTerminalRaggedExtentKeys(planned.stage.expr, {indirect}); }),
              "Terminal ragged runtime extent partition carrier must be a direct input.");
}

}  // namespace
