/*
 * Builds a table of ragged expressions and checks that each passes logical-graph validation and
 * lowers without duplicated nodes or inputs. One loop validates, lowers and compares the result
 * with the input names and output operation listed in the row. The expected node count is taken
 * from the logical graph itself by a separate walk, so the table needs no hand-counted sizes.
 */
#include "RaggedTestSupport.h"

#include "Utilities/Expression/Core/PhysicalExpression.h"
#include "Utilities/Expression/Logical/LogicalGraphValidation.h"
#include "Utilities/Expression/Logical/LogicalNamedOutput.h"

namespace RaggedTest {
namespace {

// Depth-first walk from the root with an explicit stack. A node used by two parents is pushed
// twice, but only its first insertion expands its dependencies, so it is counted once.
size_t distinctNodeCount(const Expression &e) {
    std::set<const LogicalExpressionNode *> seen;
    std::vector<const LogicalExpressionNode *> stack{rootPtr(e)};
    while (!stack.empty()) {
        const LogicalExpressionNode *node = stack.back();
        stack.pop_back();
        if (seen.insert(node).second)
            for (const LogicalDependency &d : node->dependencies)
                stack.push_back(d.node.get());
    }
    return seen.size();
}

TEST(RaggedLowering, EveryOperationLowersOverOneCarrierSlot) {
    const RaggedExpression scalar = RaggedExpression::input("x", descriptorOf(2, 6, {}, DataType::FP32, 4));
    const RaggedExpression channels = RaggedExpression::input("x", descriptorOf(2, 6, {4}, DataType::FP32, 4));
    const Expression w = Expression::input("w");
    const Expression b = Expression::input("b");
    struct Row {
        const char *label;
        Expression built;
        std::set<std::string> inputs;
        ExprOp root;
    };
    const std::set<std::string> xs{"x.offsets", "x.values"};
    const std::set<std::string> xw{"w", "x.offsets", "x.values"};
    // Operations that yield ragged values end in the extent node that marks them. segment_sum
    // yields one dense result per row, so the reduction itself is the root, and the live count is
    // a view that reads only the offsets.
    const Row rows[] = {
        {"relu + abs", (relu(scalar) + abs(scalar)).getValues(), xs, ExprOp::RAGGED_VALUEWISE_EXTENT},
        {"softmax", softmax(channels).getValues(), xs, ExprOp::RAGGED_VALUEWISE_EXTENT},
        {"slice of transpose",
         RaggedExpression::input("x", descriptorOf(2, 6, {4, 3}))
             .transposeTrailingDimensions()
             .sliceLastDimension(1, 2)
             .getValues(),
         xs, ExprOp::RAGGED_VALUEWISE_EXTENT},
        {"rms norm", channels.rmsNorm(w, 1e-5).getValues(), xw, ExprOp::RAGGED_VALUEWISE_EXTENT},
        {"layer norm", channels.layerNorm(w, b, 1e-5).getValues(), {"b", "w", "x.offsets", "x.values"},
         ExprOp::RAGGED_VALUEWISE_EXTENT},
        {"conv1d", channels.causalConv1d(w, 8, 3, 1).getValues(), xw, ExprOp::RAGGED_VALUEWISE_EXTENT},
        {"segment sum", segment_sum(channels), xs, ExprOp::SEGMENTED_REDUCE_SUM},
        {"scalar segment softmax", segment_softmax(scalar).getValues(), xs, ExprOp::RAGGED_VALUEWISE_EXTENT},
        {"segment log softmax", segment_log_softmax(channels).getValues(), xs, ExprOp::RAGGED_VALUEWISE_EXTENT},
        {"live count", channels.getRuntimeExtent().activeValueCount, {"x.offsets"}, ExprOp::VIEW},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_NO_THROW(validateLogicalGraph({LogicalNamedOutput{"out", ExpressionInternalAccess::root(row.built), {}}}));
        const PhysicalExpression lowered = row.built.expression();
        // Shared sub-graphs lower once: one physical node per distinct logical node, one slot per input.
        EXPECT_EQ(lowered.nodes.size(), distinctNodeCount(row.built));
        std::set<std::string> names;
        for (const NamedInput &input : lowered.inputs)
            names.insert(input.name);
        EXPECT_EQ(names, row.inputs);
        // The set would hide a name that got two slots, so the slot count is compared as well.
        EXPECT_EQ(lowered.inputs.size(), row.inputs.size());
        EXPECT_EQ(lowered.nodes.at(lowered.output_node).op, row.root);
    }
}

}  // namespace
}  // namespace RaggedTest
