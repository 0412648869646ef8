/*
 * Exercises the expression graph from building to lowering: leaves and operators make shared
 * logical nodes, and expression() turns the graph under a root into a flat node list with numbered
 * input slots. Tests of structure look at that flat list, where operands are indices, while tests
 * of input substitution compare logical node pointers to tell a reused node from a rebuilt one.
 * Kernel applications are built through the support header, since several output nodes can refer
 * to one application. Refusals are matched by exception type and complete message.
 */
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/ExpressionInternalAccess.h"
#include "Utilities/Expression/Logical/UserInputName.h"

#include "ExpressionTestSupport.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

using namespace VexaImplementation;
using ExpressionTest::messageOf;
using Kind = LogicalDependencyKind;

namespace {

// Gives the tests the logical node under an expression. Comparing two of these pointers asks
// whether they are the same node, not whether two graphs look alike.
const LogicalNodePtr &rootOf(const Expression &e) { return ExpressionInternalAccess::root(e); }

}  // namespace

TEST(ExpressionLeaves, ConstantsAndFills) {
    const PhysicalExpression a = Expression(2.5).expression();
    const PhysicalExpression b = Expression::constantScalar(2.5).expression();
    // The converting constructor and constantScalar must lower to the same single node. It has no
    // output type of its own and takes no input slot.
    for (const PhysicalExpression *p : {&a, &b}) {
        ASSERT_EQ(p->nodes.size(), 1u);
        EXPECT_EQ(p->nodes[0].op, ExprOp::F32);
        EXPECT_EQ(p->nodes[0].scalar_fp, 2.5);
        EXPECT_FALSE(p->nodes[0].output_dtype.has_value());
        EXPECT_EQ(p->output_node, 0u);
        EXPECT_TRUE(p->inputs.empty());
    }

    const PhysicalExpression f = Expression::fill(0.0, {2, 3}, DataType::FP16).expression();
    ASSERT_EQ(f.nodes.size(), 1u);
    EXPECT_EQ(f.nodes[0].op, ExprOp::FILL);
    EXPECT_EQ(f.nodes[0].fill_dims, (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(f.nodes[0].output_dtype, DataType::FP16);

    // An empty shape is not read as a scalar: it is refused, and the message sends the caller to
    // constantScalar.
    EXPECT_EQ(messageOf<std::invalid_argument>([] { Expression::fill(1.0, {}); }),
              "Expression::fill requires non-empty concrete dimensions; use constantScalar for a scalar.");
    // The largest uint64_t is refused just like zero. The valid 4 in front of it shows that later
    // dimensions are checked too.
    for (const uint64_t bad : {uint64_t{0}, std::numeric_limits<uint64_t>::max()})
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { Expression::fill(1.0, {4, bad}); }),
                  "Expression::fill requires concrete non-zero dimensions.");
}

TEST(ExpressionLeaves, InputsCarryTheirBindingAndDTypes) {
    struct Case {
        Expression expression;
        ExprOp op;
        NamedInput::Kind kind;
    };
    // The compute type and the output type differ on purpose, FP32 against BF16, so that swapping
    // the two arguments on the way to the node would be noticed.
    const Case cases[] = {
        {Expression::input("x", DataType::FP32, DataType::BF16), ExprOp::IN, NamedInput::Kind::TENSOR},
        {Expression::runtimeScalar("x", DataType::FP32, DataType::BF16), ExprOp::RIN, NamedInput::Kind::RUNTIME_SCALAR},
        {Expression::tensorRuntimeScalar("x", DataType::FP32, DataType::BF16), ExprOp::TRIN,
         NamedInput::Kind::TENSOR_RUNTIME_SCALAR},
    };
    // The three kinds of leaf differ in their operation and in the kind recorded on the slot;
    // types and slot count must be the same for all.
    for (const Case &c : cases) {
        const PhysicalExpression p = c.expression.expression();
        ASSERT_EQ(p.nodes.size(), 1u);
        EXPECT_EQ(p.nodes[0].op, c.op);
        EXPECT_EQ(p.nodes[0].compute_dtype, DataType::FP32);
        EXPECT_EQ(p.nodes[0].output_dtype, DataType::BF16);
        EXPECT_FALSE(p.nodes[0].input_tensor_dtype.has_value());
        ASSERT_EQ(p.inputs.size(), 1u);
        EXPECT_EQ(p.inputs[0].kind, c.kind);
    }
}

TEST(ExpressionLeaves, ReservedInputPrefix) {
    const char *reserved = "Input names may not start with reserved prefix '__arg'.";
    // A bare prefix, a prefix with a number and a longer word that merely starts with it are all
    // refused, by each of the three input builders.
    for (const char *name : {"__arg", "__arg0", "__argument"}) {
        EXPECT_EQ(messageOf<std::runtime_error>([&] { Expression::input(name); }), reserved) << name;
        EXPECT_EQ(messageOf<std::runtime_error>([&] { Expression::runtimeScalar(name); }), reserved) << name;
        EXPECT_EQ(messageOf<std::runtime_error>([&] { Expression::tensorRuntimeScalar(name); }), reserved) << name;
    }
    // Only a match at the very start counts: "x__arg" holds the text later on, and "__ar" is
    // shorter than the prefix. The empty name passes this check, although substituteInput refuses
    // it as a name to replace.
    for (const char *name : {"__ar", "x__arg", "_arg", ""})
        EXPECT_NO_THROW(validateUserInputName(name)) << name;
    EXPECT_NO_THROW(Expression::input("x__arg"));
}

TEST(ExpressionInspection, InputNamesAreSortedAndUnique) {
    const Expression a = Expression::input("a");
    const Expression b = Expression::input("b");
    // Here b is read twice and comes first in the expression, yet the result is a, b: order and
    // uniqueness come from the set, not from the graph walk.
    const std::set<std::string> names = (b + a * b).getInputNames();
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), (std::vector<std::string>{"a", "b"}));
    // An expression without a graph and one holding only a constant both give an empty set rather
    // than an error.
    EXPECT_TRUE(Expression().getInputNames().empty());
    EXPECT_TRUE(Expression(1.0).getInputNames().empty());
}

TEST(ExpressionInspection, InputNamesIncludeKernelInputsAndRaggedOffsets) {
    const Expression t = Expression::input("t");
    // The kernel declares one input, so the application is given exactly one node; the list of
    // nodes follows the order of the declared inputs.
    const auto kernel = ExpressionTest::makeKernel({{"t", DataType::FP32, 0}});
    const Expression k(ExpressionTest::makeKernelOutput(LogicalCudaKernelApplication::create(kernel, {rootOf(t)}), 0));
    // This node is assembled by hand to carry two sources of names at once: a left operand that
    // reaches "t" through a kernel application, and an input binding on a node that is not an
    // input leaf.
    ExprNode neg;
    neg.op = ExprOp::NEG;
    const Expression ragged(LogicalExpressionNode::create(neg, {{Kind::Lhs, 0, rootOf(k)}}, std::nullopt,
                                                          LogicalInputBinding{"offsets", NamedInput::Kind::TENSOR},
                                                          nullptr));
    const std::set<std::string> names = ragged.getInputNames();
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), (std::vector<std::string>{"offsets", "t"}));

    // The offsets binding lowers to its own slot, recorded on the node.
    const PhysicalExpression p = ragged.expression();
    // Slot 1 shows that the binding is appended after the slot of the other input instead of
    // sharing it.
    EXPECT_EQ(p.nodes[p.output_node].ragged_runtime_offset_slot, 1u);
    EXPECT_EQ(p.inputs[1].name, "offsets");
}

TEST(ExpressionSubstitution, UnusedNameReturnsTheSameNode) {
    const Expression x = Expression::input("x");
    const Expression y = x * Expression(2.0);
    // With "z" absent from the graph nothing is rebuilt, and the original root comes back. Code
    // that compares nodes by pointer can rely on this.
    EXPECT_EQ(rootOf(y.substituteInput("z", Expression::input("w"))), rootOf(y));
}

// The graph is ((x + 1) * (o * 3)) / ((x + 1) - 4), where x + 1 is one node reached along two
// paths. Substitution has to remember what it has already rebuilt, or that node would come back as
// two copies.
TEST(ExpressionSubstitution, SharedNodesAreRebuiltOnceAndUntouchedSubgraphsStay) {
    const Expression x = Expression::input("x");
    const Expression other = Expression::input("o") * Expression(3.0);
    const Expression shared = x + Expression(1.0);
    const Expression left = shared * other;
    const Expression right = shared - Expression(4.0);
    const Expression root = left / right;

    const Expression replacement = Expression::runtimeScalar("r");
    const Expression result = root.substituteInput("x", replacement);
    // The result is walked by operand: left is the product, right is the difference, and the left
    // operand of each is the shared sum.
    const LogicalNodePtr &newLeft = rootOf(result)->dependency(Kind::Lhs, 0);
    const LogicalNodePtr &newRight = rootOf(result)->dependency(Kind::Rhs, 0);
    const LogicalNodePtr &sharedViaLeft = newLeft->dependency(Kind::Lhs, 0);
    const LogicalNodePtr &sharedViaRight = newRight->dependency(Kind::Lhs, 0);
    // Equal pointers prove that the sum was rebuilt once; the next check proves that it was
    // rebuilt at all, since the old node still reads x.
    EXPECT_EQ(sharedViaLeft, sharedViaRight);
    EXPECT_NE(sharedViaLeft, rootOf(shared));
    EXPECT_EQ(sharedViaLeft->dependency(Kind::Lhs, 0), rootOf(replacement));
    EXPECT_EQ(newLeft->dependency(Kind::Rhs, 0), rootOf(other));  // untouched: the very same node
    EXPECT_EQ(rootOf(x)->inputBinding->name, "x");                 // the source graph is unchanged
    // The replacement's own name takes the place of "x" in the result, while the source expression
    // still reports its old names.
    EXPECT_EQ(result.getInputNames(), (std::set<std::string>{"o", "r"}));
    EXPECT_EQ(root.getInputNames(), (std::set<std::string>{"o", "x"}));
}

TEST(ExpressionSubstitution, KernelApplicationsAreRebuiltOnce) {
    const Expression x = Expression::input("x");
    const Expression keep = Expression::input("keep");
    // Two outputs of one application are added, so the application is shared in the same way as a
    // node. Rebuilding it once per output would split it in two.
    const auto kernel = ExpressionTest::makeKernel({{"x", DataType::FP32, 0}, {"k", DataType::FP32, 0}}, 2);
    const auto application = LogicalCudaKernelApplication::create(kernel, {rootOf(x), rootOf(keep)});
    const Expression k0(ExpressionTest::makeKernelOutput(application, 0));
    const Expression k1(ExpressionTest::makeKernelOutput(application, 1));
    const Expression sum = k0 + k1;

    const Expression y = Expression::input("y");
    const Expression result = sum.substituteInput("x", y);
    const auto &app0 = rootOf(result)->dependency(Kind::Lhs, 0)->cudaApplication;
    const auto &app1 = rootOf(result)->dependency(Kind::Rhs, 0)->cudaApplication;
    EXPECT_EQ(app0, app1);
    EXPECT_NE(app0, application);
    // Only the operand list is new: the kernel object is carried over, and the operand that does
    // not depend on x remains the same node.
    EXPECT_EQ(app0->kernel, kernel);
    EXPECT_EQ(app0->inputs[0], rootOf(y));
    EXPECT_EQ(app0->inputs[1], rootOf(keep));

    // A name not used keeps the application itself.
    EXPECT_EQ(rootOf(sum.substituteInput("none", y)), rootOf(sum));
}

// A default-constructed expression has no graph, which is refused both as the target and as the
// replacement. An empty name is an invalid argument, whereas a missing graph is a runtime error,
// so callers can catch them apart.
TEST(ExpressionSubstitution, Refusals) {
    const Expression x = Expression::input("x");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { x.substituteInput("", x); }),
              "Expression::substituteInput requires a non-empty input name.");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { Expression().substituteInput("x", x); }),
              "Expression::substituteInput called on an expression with no underlying graph.");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { x.substituteInput("x", Expression()); }),
              "Expression::substituteInput replacement has no underlying graph.");
}

TEST(ExpressionBuilders, EmptyOperandsAreRefused) {
    const Expression x = Expression::input("x");
    EXPECT_EQ(messageOf<std::runtime_error>([] { Expression::unaryOp(Expression(), ExprOp::NEG); }),
              "Cannot apply unary op to empty expression");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { x + Expression(); }), "Cannot combine empty expressions");
    // The empty operand stands last, which shows that the ternary builder looks at all the way to
    // its third argument.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { Expression::ternaryOp(x, x, Expression(), ExprOp::WHERE); }),
              "Cannot combine empty expressions");
    // The composite has no message of its own: the refusal comes from the first unary operation it
    // tries to build.
    EXPECT_EQ(messageOf<std::runtime_error>([] { Expression().sigmoid(); }), "Cannot apply unary op to empty expression");
}

TEST(ExpressionBuilders, SigmoidIsTheOverflowFreeComposite) {
    // The graph computes exp(-max(-x, 0)) / (1 + exp(-|x|)). For x = -1000 that is exp(-1000) / (1
    // + exp(-1000)), about 0 / 1, where exp(1000) would have overflowed; for x = 2 it is 1 / (1 +
    // exp(-2)). Neither exponent is ever positive.
    const PhysicalExpression p = Expression::input("x").sigmoid().expression();
    // x, neg, 0, max, neg, exp | 1, abs, neg, exp, add | div
    const ExprOp golden[] = {ExprOp::IN,  ExprOp::NEG, ExprOp::F32, ExprOp::MAX, ExprOp::NEG, ExprOp::EXP,
                             ExprOp::F32, ExprOp::ABS, ExprOp::NEG, ExprOp::EXP, ExprOp::ADD, ExprOp::DIV};
    // The size is asserted before the loop because the indices below would otherwise read past the
    // node list.
    ASSERT_EQ(p.nodes.size(), std::size(golden));
    for (size_t i = 0; i < std::size(golden); ++i)
        EXPECT_EQ(p.nodes[i].op, golden[i]) << i;
    // Operands come before the node that uses them, so the list order fixes these indices: 0 to 5
    // build the numerator, 6 to 10 the denominator, and 11 divides them.
    EXPECT_EQ(p.nodes[2].scalar_fp, 0.0);
    EXPECT_EQ(p.nodes[6].scalar_fp, 1.0);
    EXPECT_EQ(p.nodes[10].lhs, 6u);  // the constant 1 is the left operand of the sum
    EXPECT_EQ(p.nodes[11].lhs, 5u);
    EXPECT_EQ(p.nodes[11].rhs, 10u);
}

TEST(PhysicalExpressionSlots, GetOrCreateInputSlot) {
    PhysicalExpression p;
    // Slots are numbered in order of first use, and asking again with the same name and kind
    // returns the existing one.
    EXPECT_EQ(p.getOrCreateInputSlot("a", NamedInput::Kind::TENSOR), 0u);
    EXPECT_EQ(p.getOrCreateInputSlot("b", NamedInput::Kind::TENSOR_RUNTIME_SCALAR), 1u);
    EXPECT_EQ(p.getOrCreateInputSlot("a", NamedInput::Kind::TENSOR), 0u);
    // A name is tied to the kind it was first given. The refused call adds no slot, as the final
    // count of 2 shows.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { p.getOrCreateInputSlot("a", NamedInput::Kind::RUNTIME_SCALAR); }),
              "Input kind mismatch for input: a");
    EXPECT_EQ(p.inputs.size(), 2u);
}
