// The graph routines of the custom layer's fused loss gradient: input nodes, the subgraph copy with
// replaced inputs (shared operands copied once, unknown inputs refused) and the stage-boundary search.
#include "DeepLearning/Implementation/Layers/ExpressionGraphRewriting.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using namespace VexaImplementation;
using VexaTest::thrownText;

namespace {

// Small expressions are built by hand here and passed to three graph routines: adding input nodes,
// copying a subgraph, and searching one for a stage boundary. Nodes sit in a vector and name their
// operands by index, so an operand is appended before its user, except where a test rewires a node
// afterwards to form a cycle or a bad index. Inputs go in through appendInputNode, other nodes
// through this helper, whose returned index serves as a later operand. Refusals are compared with
// their full text, so rewording a message in the implementation fails these tests.
uint32_t append(PhysicalExpression &expression, ExprOp op, uint32_t lhs = kNoExprNode, uint32_t rhs = kNoExprNode) {
    ExprNode node;
    node.op = op;
    node.lhs = lhs;
    node.rhs = rhs;
    expression.nodes.push_back(node);
    return static_cast<uint32_t>(expression.nodes.size() - 1);
}

}  // namespace

TEST(ExpressionGraphRewriting, InputNodesCarryTheDefaultsAndShareTheirSlot) {
    PhysicalExpression expression;
    // The name is what ties the two nodes together: each call appends a node of its own, but the
    // second "x" must find the slot of the first rather than open another.
    const uint32_t a = appendInputNode(expression, "x", NamedInput::Kind::TENSOR);
    const uint32_t b = appendInputNode(expression, "x", NamedInput::Kind::TENSOR);
    const uint32_t s = appendInputNode(expression, "eta", NamedInput::Kind::RUNTIME_SCALAR);
    EXPECT_NE(a, b);
    EXPECT_EQ(expression.nodes[a].input_slot, expression.nodes[b].input_slot);
    EXPECT_EQ(expression.nodes[s].op, ExprOp::RIN);
    // Fields that mean nothing for an input are pinned too, a few from different operator
    // families, so a changed default shows up here.
    const ExprNode &node = expression.nodes[a];
    EXPECT_EQ(node.op, ExprOp::IN);
    EXPECT_EQ(node.lhs, kNoExprNode);
    EXPECT_EQ(node.attention_amax_o_node, kNoExprNode);
    EXPECT_EQ(node.alpha_fp, 1.0);
    EXPECT_EQ(node.rope_base, 10000.0);
    EXPECT_EQ(node.rms_norm_epsilon, 1e-5);
    EXPECT_EQ(node.conv_stride_h, 1);
    // One slot has one kind, so reusing "x" as a runtime scalar has to fail instead of changing
    // the slot for the nodes already using it.
    EXPECT_EQ(thrownText([&] { appendInputNode(expression, "x", NamedInput::Kind::RUNTIME_SCALAR); }),
              "Input kind mismatch for input: x");
    EXPECT_EQ(inputBySlot(expression).at(expression.nodes[s].input_slot).name, "eta");
}

TEST(ExpressionGraphRewriting, CloningReplacesInputsAndCopiesASharedOperandOnce) {
    // d = (p + l) * (p + l): the sum is one node used twice.
    PhysicalExpression source;
    const uint32_t p = appendInputNode(source, "p", NamedInput::Kind::TENSOR);
    const uint32_t l = appendInputNode(source, "l", NamedInput::Kind::TENSOR);
    const uint32_t sum = append(source, ExprOp::ADD, p, l);
    const uint32_t root = append(source, ExprOp::MUL, sum, sum);

    PhysicalExpression target;
    // Replacements are indices into the target, so these nodes must exist before the copy starts:
    // saved is node 0 and labels node 1.
    const uint32_t saved = appendInputNode(target, "saved", NamedInput::Kind::TENSOR);
    const uint32_t labels = appendInputNode(target, "labels", NamedInput::Kind::TENSOR);
    std::map<uint32_t, uint32_t> cloned;
    const uint32_t copy = cloneExpressionNodeWithInputReplacements(source, root, target, {{"p", saved}, {"l", labels}},
                                                                   inputBySlot(source), 0, cloned);
    // With the replacements at 0 and 1, the sum becomes node 2 and the product node 3. Copying the
    // sum once per operand would give five nodes, and copying the inputs would add still more.
    ASSERT_EQ(target.nodes.size(), 4u) << "two inputs, one sum, one product: no input node is copied";
    EXPECT_EQ(copy, 3u);
    EXPECT_EQ(target.nodes[copy].lhs, target.nodes[copy].rhs) << "the shared sum stays shared";
    EXPECT_EQ(target.nodes[target.nodes[copy].lhs].lhs, saved);
    EXPECT_EQ(target.nodes[target.nodes[copy].lhs].rhs, labels);

    PhysicalExpression other;
    // A separate map for the other target: entries in `cloned` hold node indices of `target`,
    // which mean nothing in `other`.
    std::map<uint32_t, uint32_t> none;
    // Only "p" has a replacement, so the copy has to stop at "l" and name it.
    EXPECT_EQ(thrownText([&] { cloneExpressionNodeWithInputReplacements(source, root, other, {{"p", 0}}, inputBySlot(source), 0, none); }),
              "CustomLayer fused CustomLoss gradient expression contains unsupported input 'l'. Only the predictions and "
              "labels inputs are supported for fused CustomLoss gradients.");
    // The source holds nodes 0 to 3, so index 9 lies outside. The range message must come out
    // although the replacement map is empty.
    EXPECT_EQ(thrownText([&] { cloneExpressionNodeWithInputReplacements(source, 9, other, {}, inputBySlot(source), 0, none); }),
              "CustomLayer fused CustomLoss gradient expression has a node index out of range.");
}

TEST(ExpressionGraphRewriting, StageBoundarySearch) {
    PhysicalExpression expression;
    const uint32_t x = appendInputNode(expression, "x", NamedInput::Kind::TENSOR);
    const uint32_t product = append(expression, ExprOp::MATMUL, x, x);
    const uint32_t reshaped = append(expression, ExprOp::RESHAPE, product);
    const uint32_t elementwise = append(expression, ExprOp::ADD, x, x);
    EXPECT_FALSE(expressionSubgraphContainsStageBoundary(expression, x));
    // The root here is a RESHAPE, so the answer depends on following its operand down to the
    // MATMUL.
    EXPECT_TRUE(expressionSubgraphContainsStageBoundary(expression, reshaped));
    // The MATMUL is in the same expression but cannot be reached from this node: the search covers
    // the operands of its root, not the whole node list.
    EXPECT_FALSE(expressionSubgraphContainsStageBoundary(expression, elementwise));

    // A user kernel's output searches its kernel inputs; another op's kernel inputs are not read.
    const uint32_t kernel = append(expression, ExprOp::CUDA_KERNEL);
    expression.nodes[kernel].cuda_kernel_input_nodes = {product};
    const uint32_t notKernel = append(expression, ExprOp::EXP);
    expression.nodes[notKernel].cuda_kernel_input_nodes = {product};
    EXPECT_TRUE(expressionSubgraphContainsStageBoundary(expression, kernel));
    EXPECT_FALSE(expressionSubgraphContainsStageBoundary(expression, notKernel));

    // A node's index is known only after it is appended, so the self-reference is set in a second
    // step. The left operand x holds no boundary, so the search cannot end there with a result
    // before it meets the cycle.
    const uint32_t loop = append(expression, ExprOp::ADD, x);
    expression.nodes[loop].rhs = loop;
    EXPECT_EQ(thrownText([&] { expressionSubgraphContainsStageBoundary(expression, loop); }),
              "Expression subgraph contains a cycle.");
    // The expression has seven nodes by now, so operand 99 points past the end.
    expression.nodes[loop].rhs = 99;
    EXPECT_EQ(thrownText([&] { expressionSubgraphContainsStageBoundary(expression, loop); }),
              "Expression subgraph references an out-of-range node.");
}
