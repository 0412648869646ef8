/*
 * Tests the conversion between the logical graph, whose nodes point to each other, and the
 * physical expression, a flat array whose nodes refer to each other by index. Lowering starts at
 * the named outputs, emits each distinct node once after its dependencies and assigns input slots
 * by name. Importing turns indices back into shared logical nodes and checks the physical data on
 * the way. Exact node numbers are compared, so a change in visiting order breaks these tests, and
 * a round trip must reproduce the same numbering.
 */
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/ExpressionInternalAccess.h"
#include "Utilities/Expression/Logical/LogicalExpressionImporter.h"
#include "Utilities/Expression/Logical/LogicalExpressionLowerer.h"

#include "ExpressionTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace VexaImplementation;
using ExpressionTest::messageOf;
using Kind = LogicalDependencyKind;

namespace {

LogicalNodePtr rootOf(const Expression &e) { return ExpressionInternalAccess::root(e); }

// Lowers all roots in one call, so that they share nodes, input slots and kernel entries. The
// outputs in the result keep the order of the roots, which the tests use to find each root's node.
PhysicalOutputs lowerRoots(std::vector<std::pair<std::string, LogicalNodePtr>> roots) {
    std::vector<LogicalNamedOutput> outputs;
    for (auto &[name, root] : roots)
        outputs.push_back({name, root, {}});
    return LogicalExpressionLowerer::lower(outputs);
}

}  // namespace

TEST(Lowering, AnInputUsedTwiceIsOneNode) {
    const Expression x = Expression::input("x");
    // The leaf is emitted once as node 0 and ADD refers to it twice, giving two nodes and not
    // three.
    const PhysicalExpression p = (x + x).expression();
    ASSERT_EQ(p.nodes.size(), 2u);
    EXPECT_EQ(p.nodes[0].op, ExprOp::IN);
    EXPECT_EQ(p.nodes[0].input_slot, 0u);
    EXPECT_EQ(p.nodes[1].op, ExprOp::ADD);
    EXPECT_EQ(p.nodes[1].lhs, 0u);
    EXPECT_EQ(p.nodes[1].rhs, 0u);
    EXPECT_EQ(p.output_node, 1u);
    ASSERT_EQ(p.inputs.size(), 1u);
    EXPECT_EQ(p.inputs[0].name, "x");
    EXPECT_EQ(p.inputs[0].slot, 0u);
}

// Golden graph: (b * a) + (c - b), post-order with operands by kind, slots in emission order.
TEST(Lowering, PostOrderNodesAndSlotsInEmissionOrder) {
    const Expression a = Expression::input("a");
    const Expression b = Expression::input("b");
    const Expression c = Expression::runtimeScalar("c");
    // Traced: the product emits b as 0, a as 1 and MUL as 2. The difference then emits c as 3,
    // finds b already at 0 and emits SUB as 4, and ADD follows as 5.
    const PhysicalExpression p = ((b * a) + (c - b)).expression();
    struct Golden {
        ExprOp op;
        uint32_t lhs, rhs, slot;
    };
    const Golden golden[] = {
        {ExprOp::IN, kNoExprNode, kNoExprNode, 0},  // b
        {ExprOp::IN, kNoExprNode, kNoExprNode, 1},  // a
        {ExprOp::MUL, 0, 1, kNoExprNode},
        {ExprOp::RIN, kNoExprNode, kNoExprNode, 2},  // c
        {ExprOp::SUB, 3, 0, kNoExprNode},
        {ExprOp::ADD, 2, 4, kNoExprNode},
    };
    // Has to stop the test on a mismatch, because the loop below indexes the nodes up to the
    // golden length.
    ASSERT_EQ(p.nodes.size(), std::size(golden));
    for (size_t i = 0; i < std::size(golden); ++i) {
        EXPECT_EQ(p.nodes[i].op, golden[i].op) << i;
        EXPECT_EQ(p.nodes[i].lhs, golden[i].lhs) << i;
        EXPECT_EQ(p.nodes[i].rhs, golden[i].rhs) << i;
        EXPECT_EQ(p.nodes[i].input_slot, golden[i].slot) << i;
    }
    // Slots count inputs only, so c has slot 2 although it is node 3. The order is that of first
    // use in the walk, which puts b before a although a was created first.
    ASSERT_EQ(p.inputs.size(), 3u);
    EXPECT_EQ(p.inputs[0].name, "b");
    EXPECT_EQ(p.inputs[1].name, "a");
    EXPECT_EQ(p.inputs[2].name, "c");
    EXPECT_EQ(p.inputs[2].kind, NamedInput::Kind::RUNTIME_SCALAR);
    EXPECT_EQ(p.output_node, 5u);
}

TEST(Lowering, SharedRootsAndDistinctLeavesOfOneName) {
    const Expression x1 = Expression::input("x");
    const Expression x2 = Expression::input("x");
    const Expression sum = x1 + x2;
    // Both outputs name the same root, so the second one adds nothing: two leaves and one sum
    // remain.
    const PhysicalOutputs lowered = lowerRoots({{"a", rootOf(sum)}, {"b", rootOf(sum)}});
    ASSERT_EQ(lowered.expression->nodes.size(), 3u);
    // Two distinct leaves stay two nodes (identity, not structure), reading one slot.
    EXPECT_EQ(lowered.expression->nodes[0].input_slot, 0u);
    EXPECT_EQ(lowered.expression->nodes[1].input_slot, 0u);
    EXPECT_EQ(lowered.expression->inputs.size(), 1u);
    ASSERT_EQ(lowered.outputs.size(), 2u);
    EXPECT_EQ(lowered.outputs[0].node, 2u);
    EXPECT_EQ(lowered.outputs[1].node, 2u);
    // Lowering named outputs reports the root nodes through the outputs list and leaves
    // output_node unset. In the tests above, expression() on a single root does set it.
    EXPECT_EQ(lowered.expression->output_node, kNoExprNode);
    EXPECT_EQ(lowered.conditional, nullptr);
}

TEST(Lowering, OneKernelEntryPerApplication) {
    const Expression x = Expression::input("x");
    const Expression s = Expression::runtimeScalar("s");
    const auto kernel = ExpressionTest::makeKernel({{"x", DataType::FP32, 0}, {"s", DataType::FP32, 2}}, 2);
    // Both output nodes below hold this same application object, and that identity is what puts
    // them under one kernel entry.
    const auto application = LogicalCudaKernelApplication::create(kernel, {rootOf(x), rootOf(s)});
    const LogicalNodePtr out0 = ExpressionTest::makeKernelOutput(application, 0);
    const LogicalNodePtr out1 = ExpressionTest::makeKernelOutput(application, 1);
    const PhysicalOutputs lowered = lowerRoots({{"o0", out0}, {"o1", out1}});
    const PhysicalExpression &p = *lowered.expression;
    ASSERT_EQ(p.cuda_kernels.size(), 1u);
    EXPECT_EQ(p.cuda_kernels[0], kernel);
    // x, s and one node for each of the two outputs; sharing the kernel entry does not merge the
    // output nodes.
    ASSERT_EQ(p.nodes.size(), 4u);
    const ExprNode &n0 = p.nodes[lowered.outputs[0].node];
    const ExprNode &n1 = p.nodes[lowered.outputs[1].node];
    EXPECT_EQ(n0.cuda_kernel_spec_index, 0u);
    EXPECT_EQ(n1.cuda_kernel_spec_index, 0u);
    // Node indices in ABI order: x is node 0 and s is node 1.
    EXPECT_EQ(n0.cuda_kernel_input_nodes, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(n1.cuda_kernel_input_nodes, n0.cuda_kernel_input_nodes);
    EXPECT_EQ(n0.cuda_kernel_output_index, 0u);
    EXPECT_EQ(n1.cuda_kernel_output_index, 1u);

    // A second application of the same kernel is a second launch, so a second entry.
    const auto again = LogicalCudaKernelApplication::create(kernel, {rootOf(x), rootOf(s)});
    const PhysicalOutputs two = lowerRoots({{"a", out0}, {"b", ExpressionTest::makeKernelOutput(again, 0)}});
    EXPECT_EQ(two.expression->cuda_kernels.size(), 2u);
}

TEST(Lowering, SideInputEdgesLandInTheirIndexFields) {
    const Expression q = Expression::input("q");
    const Expression bias = Expression::input("bias");
    ExprNode attention;
    attention.op = ExprOp::ATTENTION;
    attention.attention_use_bias = true;
    // Alpha is listed first on purpose. If lowering followed this list, bias would become node 0
    // and the checks below would fail.
    const LogicalNodePtr node = LogicalExpressionNode::create(
        attention, {{Kind::Alpha, 0, rootOf(bias)}, {Kind::Lhs, 0, rootOf(q)}, {Kind::Rhs, 0, rootOf(q)}, {Kind::Aux, 0, rootOf(q)}},
        std::nullopt, std::nullopt, nullptr);
    const PhysicalExpression p = Expression(node).expression();
    // Edges lower in kind order: the operands (q) first, then the alpha side input (bias).
    ASSERT_EQ(p.nodes.size(), 3u);
    const ExprNode &root = p.nodes[2];
    EXPECT_EQ(root.lhs, 0u);
    EXPECT_EQ(root.rhs, 0u);
    EXPECT_EQ(root.aux, 0u);
    EXPECT_EQ(root.alpha_node, 1u);
    EXPECT_EQ(p.inputs[p.nodes[1].input_slot].name, "bias");
    EXPECT_EQ(p.inputs[1].name, "bias");
}

TEST(Lowering, Refusals) {
    const Expression x = Expression::input("x");
    EXPECT_EQ(messageOf<std::invalid_argument>([] { LogicalExpressionLowerer::lower({}); }),
              "LogicalExpressionLowerer requires at least one named output.");
    // The first output is valid in both naming cases, so the check has to look at later names as
    // well.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { lowerRoots({{"a", rootOf(x)}, {"", rootOf(x)}}); }),
              "Logical output name cannot be empty.");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { lowerRoots({{"a", rootOf(x)}, {"a", rootOf(x)}}); }),
              "Logical output names must be unique.");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { lowerRoots({{"a", nullptr}}); }),
              "Cannot lower a null logical expression node.");
    const Expression scalar = Expression::runtimeScalar("x");
    // Slots are found by name, so the tensor x and the runtime scalar x would end up on one slot
    // with two kinds. Lowering throws instead of letting one kind win.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { (x + scalar).expression(); }), "Input kind mismatch for input: x");
    EXPECT_EQ(messageOf<std::runtime_error>([] { Expression().expression(); }), "Expr has no underlying expression");

    // Node creation lets unknown edge kinds through (validation refuses them); lowering cannot place them.
    ExprNode neg;
    neg.op = ExprOp::NEG;
    const LogicalNodePtr odd = LogicalExpressionNode::create(
        neg, {{Kind::Lhs, 0, rootOf(x)}, {static_cast<Kind>(25), 0, rootOf(x)}}, std::nullopt, std::nullopt, nullptr);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { lowerRoots({{"a", odd}}); }),
              "Logical dependency descriptor table is incomplete or out of order.");
}

TEST(Import, LoweringThenImportingGivesTheSameGraph) {
    const Expression a = Expression::input("a");
    const Expression b = Expression::tensorRuntimeScalar("b");
    // This product is used by both outputs and as a kernel input, and b reaches the kernel
    // directly as well as through it. An import that copied nodes instead of sharing them would
    // show up in the checks below.
    const Expression shared = a * b;
    const auto kernel = ExpressionTest::makeKernel({{"x", DataType::FP32, 0}, {"b", DataType::FP32, 1}}, 2);
    const auto application = LogicalCudaKernelApplication::create(kernel, {rootOf(shared), rootOf(b)});
    const Expression k0(ExpressionTest::makeKernelOutput(application, 0));
    const Expression k1(ExpressionTest::makeKernelOutput(application, 1));
    const PhysicalOutputs first = lowerRoots({{"y", rootOf(shared + k0)}, {"z", rootOf(k1 - shared)}});

    LogicalExpressionImporter importer(*first.expression);
    const std::vector<LogicalNamedOutput> imported = importer.importOutputs(first.outputs);
    ASSERT_EQ(imported.size(), 2u);
    EXPECT_EQ(imported[0].name, "y");

    // Both kernel outputs share one rebuilt application; the shared product is one node.
    const LogicalNodePtr &k0Imported = imported[0].root->dependency(Kind::Rhs, 0);
    const LogicalNodePtr &k1Imported = imported[1].root->dependency(Kind::Lhs, 0);
    EXPECT_EQ(k0Imported->cudaApplication, k1Imported->cudaApplication);
    EXPECT_EQ(imported[0].root->dependency(Kind::Lhs, 0), imported[1].root->dependency(Kind::Rhs, 0));
    EXPECT_EQ(k0Imported->cudaApplication->inputs[0], imported[0].root->dependency(Kind::Lhs, 0));
    // A logical node may not hold physical indices, so importing has to clear the spec index and
    // the input list, or create would refuse the node. The application link takes their place. The
    // output index stays, because it selects one of the kernel's results.
    EXPECT_EQ(k0Imported->expr.cuda_kernel_spec_index, kNoExprNode);
    EXPECT_TRUE(k0Imported->expr.cuda_kernel_input_nodes.empty());
    EXPECT_EQ(k1Imported->expr.cuda_kernel_output_index, 1u);

    // Lowering again must give equal indices, since import keeps the operand roles, the sharing
    // and the output order that decide the numbering. Losing any sharing would already change the
    // node count.
    const PhysicalOutputs second = LogicalExpressionLowerer::lower(imported);
    const PhysicalExpression &p1 = *first.expression;
    const PhysicalExpression &p2 = *second.expression;
    ASSERT_EQ(p1.nodes.size(), p2.nodes.size());
    for (size_t i = 0; i < p1.nodes.size(); ++i) {
        EXPECT_EQ(p1.nodes[i].op, p2.nodes[i].op) << i;
        EXPECT_EQ(p1.nodes[i].lhs, p2.nodes[i].lhs) << i;
        EXPECT_EQ(p1.nodes[i].rhs, p2.nodes[i].rhs) << i;
        EXPECT_EQ(p1.nodes[i].input_slot, p2.nodes[i].input_slot) << i;
        EXPECT_EQ(p1.nodes[i].cuda_kernel_spec_index, p2.nodes[i].cuda_kernel_spec_index) << i;
        EXPECT_EQ(p1.nodes[i].cuda_kernel_input_nodes, p2.nodes[i].cuda_kernel_input_nodes) << i;
        EXPECT_EQ(p1.nodes[i].cuda_kernel_output_index, p2.nodes[i].cuda_kernel_output_index) << i;
    }
    ASSERT_EQ(p1.inputs.size(), p2.inputs.size());
    for (size_t i = 0; i < p1.inputs.size(); ++i) {
        EXPECT_EQ(p1.inputs[i].name, p2.inputs[i].name);
        EXPECT_EQ(p1.inputs[i].kind, p2.inputs[i].kind);
    }
    // The kernel handles must come through the import unchanged, so both expressions list the same
    // ones.
    EXPECT_EQ(p2.cuda_kernels, p1.cuda_kernels);
    EXPECT_EQ(second.outputs[0].node, first.outputs[0].node);
    EXPECT_EQ(second.outputs[1].node, first.outputs[1].node);
}

namespace {

// A hand-made physical expression: two inputs and whatever nodes a case appends.
PhysicalExpression twoInputs() {
    PhysicalExpression p;
    for (const char *name : {"a", "b"}) {
        ExprNode node;
        node.op = ExprOp::IN;
        // This call also fills p.inputs, so node and slot numbers coincide: a is 0 and b is 1. The
        // first node that a case appends is therefore node 2.
        node.input_slot = p.getOrCreateInputSlot(name, NamedInput::Kind::TENSOR);
        p.nodes.push_back(node);
    }
    return p;
}

// Does not check the indices, so that cases can build links that are out of range or point back at
// the node itself.
ExprNode binary(ExprOp op, uint32_t lhs, uint32_t rhs) {
    ExprNode node;
    node.op = op;
    node.lhs = lhs;
    node.rhs = rhs;
    return node;
}

}  // namespace

TEST(Import, SharedNodesAndOutputsImportOnce) {
    PhysicalExpression p = twoInputs();
    p.nodes.push_back(binary(ExprOp::ADD, 0, 1));
    LogicalExpressionImporter importer(p);
    const auto roots = importer.importOutputs({{"u", 2, {}}, {"v", 2, {}}});
    EXPECT_EQ(roots[0].root, roots[1].root);
    // A later importNode call must return the node already built by importOutputs, so the importer
    // has to keep its results across calls.
    EXPECT_EQ(importer.importNode(0), roots[0].root->dependency(Kind::Lhs, 0));
}

TEST(Import, Refusals) {
    // corrupt edits a fresh two-input expression, and root is the node where the import starts,
    // chosen so that the damage is reached from there.
    struct Case {
        const char *what;
        std::function<void(PhysicalExpression &)> corrupt;
        uint32_t root;
        std::string message;
    };
    // In the self-reference case the appended ADD is node 2 and names 2 as its own rhs, the
    // smallest possible cycle. In the slot case inputs[1] claims slot 0, so the entry no longer
    // agrees with its position, although node 1 itself is untouched.
    const Case cases[] = {
        {"lhs out of range", [](PhysicalExpression &p) { p.nodes.push_back(binary(ExprOp::ADD, 5, 1)); }, 2,
         "Physical expression dependency 'lhs' is out of range."},
        {"self reference", [](PhysicalExpression &p) { p.nodes.push_back(binary(ExprOp::ADD, 0, 2)); }, 2,
         "Physical expression graph contains a cycle."},
        {"slot not self-consistent", [](PhysicalExpression &p) { p.inputs[1].slot = 0; }, 1,
         "Physical expression input node input table is not self-consistent."},
        {"invalid slot", [](PhysicalExpression &p) { p.nodes[0].input_slot = kNoExprNode; }, 0,
         "Physical expression input node references an invalid input slot."},
        {"ragged slot invalid",
         [](PhysicalExpression &p) {
             p.nodes.push_back(binary(ExprOp::ADD, 0, 1));
             // The operands are valid and only two inputs exist, so slot 9 is the single fault.
             p.nodes.back().ragged_runtime_offset_slot = 9;
         },
         2, "Physical expression ragged runtime-offset metadata references an invalid input slot."},
        {"kernel index on a plain node",
         [](PhysicalExpression &p) {
             p.nodes.push_back(binary(ExprOp::ADD, 0, 1));
             // The kernel table is empty as well, but the message must be about the op: an ADD may
             // not carry a kernel index, whatever its value.
             p.nodes.back().cuda_kernel_spec_index = 0;
         },
         2, "Non-CUDA physical expression node unexpectedly references CUDA application state."},
        {"kernel output without kernel",
         [](PhysicalExpression &p) {
             ExprNode node;
             node.op = ExprOp::CUDA_KERNEL;
             // No kernel has been added to the expression, so even index 0 is out of range.
             node.cuda_kernel_spec_index = 0;
             p.nodes.push_back(node);
         },
         2, "Physical CUDA kernel output references an invalid kernel application/specification index."},
        {"kernel input out of range",
         [](PhysicalExpression &p) {
             p.cuda_kernels.push_back(ExpressionTest::makeKernel({{"x", DataType::FP32, 0}}));
             ExprNode node;
             node.op = ExprOp::CUDA_KERNEL;
             node.cuda_kernel_spec_index = 0;
             node.cuda_kernel_output_index = 0;
             // Kernel, output index and input count are all valid; only node 7 does not exist, as
             // the expression ends at node 2.
             node.cuda_kernel_input_nodes = {7};
             p.nodes.push_back(node);
         },
         2, "Physical CUDA kernel application references an out-of-range ABI input node."},
        {"outputs of one application with different inputs",
         [](PhysicalExpression &p) {
             p.cuda_kernels.push_back(ExpressionTest::makeKernel({{"x", DataType::FP32, 0}}, 2));
             ExprNode node;
             node.op = ExprOp::CUDA_KERNEL;
             node.cuda_kernel_spec_index = 0;
             node.cuda_kernel_output_index = 0;
             node.cuda_kernel_input_nodes = {0};
             p.nodes.push_back(node);
             node.cuda_kernel_output_index = 1;
             node.cuda_kernel_input_nodes = {1};
             p.nodes.push_back(node);
             // Joins nodes 2 and 3 so that a single import reaches both kernel outputs. They share
             // spec index 0, which stands for one application, yet list {0} and {1} as inputs, so
             // no single application could be rebuilt for them.
             p.nodes.push_back(binary(ExprOp::ADD, 2, 3));
         },
         4, "Physical CUDA outputs sharing one application index must have identical ABI input nodes."},
    };
    for (const Case &c : cases) {
        // Each case gets its own expression and importer, so neither the damage nor nodes already
        // imported carry over to the next.
        PhysicalExpression p = twoInputs();
        c.corrupt(p);
        LogicalExpressionImporter importer(p);
        std::string message;
        try {
            importer.importNode(c.root);
            // Reached only if the import returns, so a case that fails to throw shows up as a text
            // mismatch.
            message = "<no exception>";
        } catch (const std::exception &error) {
            message = error.what();
        }
        EXPECT_EQ(message, c.message) << c.what;
    }

    PhysicalExpression p = twoInputs();
    LogicalExpressionImporter importer(p);
    // Only nodes 0 and 1 exist, so 2 is the first index past the end.
    EXPECT_EQ(messageOf<std::out_of_range>([&] { importer.importNode(2); }),
              "LogicalExpressionImporter node index is out of range.");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { importer.importOutputs({}); }),
              "LogicalExpressionImporter requires at least one named output.");
    // The two outputs refer to different nodes, so the repeated name is the only fault.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { importer.importOutputs({{"a", 0, {}}, {"a", 1, {}}}); }),
              "Physical output names must be non-empty and unique while importing.");
    // A physical node that breaks the node rules is refused with the node's own message.
    p.nodes.push_back(binary(ExprOp::NEG, 0, 1));
    // Both indices of the appended NEG are in range, so the physical checks pass and the refusal
    // comes from creating the logical node, which allows a unary op no rhs.
    LogicalExpressionImporter strict(p);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { strict.importNode(2); }),
              "Logical unary operation must have exactly its lhs main dependency.");
}
