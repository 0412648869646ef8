// Attention-backward gradients scattered by one fused stage into column blocks of a packed tensor are
// found, and every near miss is left alone.
#include "Utilities/Expression/EquationCompiler/CompiledAttentionPlans.h"
#include "Utilities/Expression/EquationCompiler/PackedAttentionBackwardOutputs.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

using namespace VexaImplementation;

// Also serves as the base for nodes that aren't inputs: callers pass kNoExprNode as the slot and
// then fill in operands. FP16 on both types means no conversion takes place anywhere in these
// graphs.
ExprNode leaf(ExprOp op, uint32_t slot) {
    ExprNode node;
    node.op = op;
    node.input_slot = slot;
    node.input_tensor_dtype = DataType::FP16;
    node.output_dtype = DataType::FP16;
    return node;
}

// The gradients of q, k and v (value ids 10, 11, 12) of [4 rows, 8 columns] each.
CompiledExecutionStage attentionBackward() {
    PhysicalExpression expr;
    for (uint32_t slot = 0; slot < 4; ++slot) {
        expr.inputs.push_back({"__arg" + std::to_string(slot), slot, NamedInput::Kind::TENSOR});
        expr.nodes.push_back(leaf(ExprOp::IN, slot));
    }
    // The four input leaves take nodes 0 to 3, so the three routes land on nodes 4, 5 and 6, in
    // the order the stage's outputs name them below.
    for (const ExprOp route : {ExprOp::ATTN_BW_Q, ExprOp::ATTN_BW_K, ExprOp::ATTN_BW_V}) {
        ExprNode node = leaf(route, kNoExprNode);
        // All three routes share the same four operands, so they are gradients of one attention
        // call.
        node.lhs = 0, node.rhs = 1, node.aux = 2, node.alpha_node = 3;
        expr.nodes.push_back(node);
    }
    auto plan = std::make_shared<CompiledAttentionBackward>();
    plan->qDType = plan->kDType = plan->vDType = DataType::FP16;
    return CompiledExecutionStage(expr, plan, {0, 1, 2, 3}, {{"dq", 4, 10, 0}, {"dk", 5, 11, 0}, {"dv", 6, 12, 0}}, {});
}

// One gradient's place in the packed tensor. The offset and strides count elements of a row-major
// [4, 24] tensor, so a row stride of 24 steps to the same column of the next row.
struct ColumnBlock {
    uint64_t offset;
    std::vector<uint64_t> dims;
    std::vector<uint64_t> strides;
};

// A fused stage summing three views of the gradients into a [4, 24] tensor (value id 13).
CompiledExecutionStage packingStage(const std::vector<ColumnBlock> &blocks) {
    PhysicalExpression expr;
    std::vector<uint32_t> views;
    for (uint32_t slot = 0; slot < blocks.size(); ++slot) {
        expr.inputs.push_back({"__arg" + std::to_string(slot), slot, NamedInput::Kind::TENSOR});
        expr.nodes.push_back(leaf(ExprOp::IN, slot));
        ExprNode view = leaf(ExprOp::VIEW_BWD, kNoExprNode);
        // Each slot adds a leaf and then its view, so slot i gives leaf 2i and view 2i + 1.
        view.lhs = static_cast<uint32_t>(expr.nodes.size() - 1);
        view.view_dims = blocks[slot].dims;
        view.view_strides = blocks[slot].strides;
        view.view_element_offset = blocks[slot].offset;
        // The view writes into a tensor of the full packed shape, which is what allows the views
        // to be summed.
        view.fill_dims = {4, 24};
        expr.nodes.push_back(view);
        views.push_back(static_cast<uint32_t>(expr.nodes.size() - 1));
    }
    // Chains the views to the left. With three blocks the views are nodes 1, 3 and 5, node 6 adds
    // 1 and 3, and node 7 adds 6 and 5 and becomes the output.
    uint32_t sum = views[0];
    for (size_t i = 1; i < views.size(); ++i) {
        ExprNode add = leaf(ExprOp::ADD, kNoExprNode);
        add.lhs = sum;
        add.rhs = views[i];
        expr.nodes.push_back(add);
        sum = static_cast<uint32_t>(expr.nodes.size() - 1);
    }
    expr.output_node = sum;
    return CompiledExecutionStage(expr, std::shared_ptr<CompiledEquation>(), {10, 11, 12}, {{"dqkv", sum, 13, 0}}, {},
                                  {});
}

const ColumnBlock kQ{0, {4, 8}, {24, 1}};
// Splits the eight columns into 2 x 4 to show that a block need not be two-dimensional. The last
// element of a row is at 8 + 1 * 4 + 3 = 15, so the block still fills columns 8 to 15 without
// holes.
const ColumnBlock kK{8, {4, 2, 4}, {24, 4, 1}};
const ColumnBlock kV{16, {4, 8}, {24, 1}};

// The plan is a function, so its stages are built inside the test that uses them and not while the
// suite is being registered.
struct PackingCase {
    const char *what;
    std::function<std::vector<CompiledExecutionStage>()> plan;
    bool matches;
};

class PackedGradients : public ::testing::TestWithParam<PackingCase> {};

// The result is keyed by the index of the attention stage, 0 in these plans. The claimed map must
// grow with a match and stay empty on a miss, or a later search would skip a stage nobody took
// over.
TEST_P(PackedGradients, MatchOnlyAnExactColumnTiling) {
    std::unordered_map<uint32_t, uint32_t> claimed;
    const auto found = findPackedAttentionBackwardDirectOutputs(GetParam().plan(), {}, claimed);
    EXPECT_EQ(found.count(0), GetParam().matches ? 1u : 0u);
    EXPECT_EQ(claimed.size(), GetParam().matches ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    PackedAttentionBackward, PackedGradients,
    ::testing::Values(
        PackingCase{"q, k and v blocks", [] { return std::vector{attentionBackward(), packingStage({kQ, kK, kV})}; },
                    true},
        PackingCase{"k and v blocks swapped",
                    [] {
                        // k now fills columns 16 to 23 and v columns 8 to 15. The blocks still
                        // cover all 24 columns once, so their order in the packed tensor is free.
                        return std::vector{attentionBackward(),
                                           packingStage({kQ, {16, {4, 8}, {24, 1}}, {8, {4, 8}, {24, 1}}})};
                    },
                    true},
        PackingCase{"a gradient read by another stage",
                    [] {
                        // Each gradient now has two readers. Writing it only into the packed
                        // tensor would leave the second reader without its input.
                        std::vector plan{attentionBackward(), packingStage({kQ, kK, kV}), packingStage({kQ, kK, kV})};
                        return plan;
                    },
                    false},
        PackingCase{"a gap between blocks",
                    [] {
                        // Columns 17 to 23 leave column 16 uncovered. The sum would put zero
                        // there, which the attention stage writing directly would not do.
                        return std::vector{attentionBackward(), packingStage({kQ, kK, {17, {4, 7}, {24, 1}}})};
                    },
                    false},
        PackingCase{"overlapping blocks",
                    [] { return std::vector{attentionBackward(), packingStage({kQ, {4, {4, 8}, {24, 1}}, kV})}; },
                    false},
        PackingCase{"a fused stage with two outputs",
                    [] {
                        // The extra output also has to be computed by the fused stage, so that
                        // stage can't be replaced by the direct write.
                        CompiledExecutionStage packing = packingStage({kQ, kK, kV});
                        packing.outputs.push_back({"extra", 0, 14, 0});
                        return std::vector{attentionBackward(), packing};
                    },
                    false},
        PackingCase{"a sum of two views",
                    [] { return std::vector{attentionBackward(), packingStage({kQ, kK})}; }, false}),
    [](const auto &info) {
        // GoogleTest accepts only letters, digits and underscores in parameter names, so "q, k and
        // v blocks" becomes "q__k_and_v_blocks".
        std::string name = info.param.what;
        for (char &c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST(PackedAttentionBackward, RecordsEachSliceAndThePackedTensor) {
    std::unordered_map<uint32_t, uint32_t> claimed;
    const auto found =
        findPackedAttentionBackwardDirectOutputs({attentionBackward(), packingStage({kQ, kK, kV})}, {}, claimed);
    // A fatal check, since the lookup on the next line would throw without an entry for stage 0.
    ASSERT_EQ(found.count(0), 1u);
    const PackedAttentionBackwardDirectOutput &match = found.at(0);
    EXPECT_EQ(match.fusedStage, 1u);
    EXPECT_EQ(match.valueId, 13u);
    EXPECT_EQ(match.name, "dqkv");
    EXPECT_EQ(match.packedDims, (std::vector<uint64_t>{4, 24}));
    // Slices follow the order q, k, v, so index 1 is k, the block given with three dimensions.
    ASSERT_TRUE(match.slices[1].has_value());
    EXPECT_EQ(match.slices[1]->valueId, 11u);
    EXPECT_EQ(match.slices[1]->firstColumn, 8u);
    // The end is exclusive: columns 8 to 15 are recorded as 8 and 16.
    EXPECT_EQ(match.slices[1]->endColumn, 16u);
    // The claim runs from the fused stage (1) to the attention stage that takes over its output
    // (0).
    EXPECT_EQ(claimed.at(1), 0u);

    // A final output naming a gradient is a second consumer; a claimed stage is not matched again.
    std::unordered_map<uint32_t, uint32_t> none;
    // The final output is matched by its value id 10; its node is kNoExprNode and can't identify
    // the gradient.
    EXPECT_TRUE(findPackedAttentionBackwardDirectOutputs({attentionBackward(), packingStage({kQ, kK, kV})},
                                                         {{"dq", kNoExprNode, 10, 0}}, none)
                    .empty());
    // Reuses the map filled by the first search, where stage 1 is already claimed. The plan is the
    // one that matched before, so the claim alone makes the result empty.
    EXPECT_TRUE(
        findPackedAttentionBackwardDirectOutputs({attentionBackward(), packingStage({kQ, kK, kV})}, {}, claimed).empty());
}

}  // namespace
