/*
 * Pins down what the logical node factories and LogicalExpressionNode::create build and what they
 * refuse. A node keeps its edges as a list of kind, ordinal and target, so the tests look operands
 * up by role, and its payload must leave the physical index fields unset. Refusals are compared by
 * exact text, which also fixes the order of the checks where a node breaks two rules. The table
 * that ties each dependency kind to its payload field, and the creation of kernel applications,
 * are tested here too.
 */
#include "Utilities/Expression/Logical/LogicalExpressionNode.h"

#include "ExpressionTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace VexaImplementation;
using ExpressionTest::messageOf;
using Kind = LogicalDependencyKind;

namespace {

// A scalar needs neither edges nor a binding, which makes it the simplest valid operand for the
// cases below.
LogicalNodePtr leafLogicalNode(double value = 1.0) { return makeLogicalScalar(value, std::nullopt, std::nullopt); }

ExprNode nodeOf(ExprOp op) {
    ExprNode node;
    node.op = op;
    return node;
}

// Bindings and application default to absent, so a case spells out only the part it is about. The
// helper checks nothing itself; each refusal comes from LogicalExpressionNode::create.
LogicalNodePtr create(ExprNode node, std::vector<LogicalDependency> dependencies,
                      std::optional<LogicalInputBinding> binding = std::nullopt,
                      std::optional<LogicalInputBinding> raggedBinding = std::nullopt,
                      std::shared_ptr<const LogicalCudaKernelApplication> application = nullptr) {
    return LogicalExpressionNode::create(std::move(node), std::move(dependencies), std::move(binding),
                                         std::move(raggedBinding), std::move(application));
}

}  // namespace

TEST(LogicalNode, EdgesAreSortedByKindAndLookedUpByKindAndOrdinal) {
    const LogicalNodePtr a = leafLogicalNode(1.0);
    const LogicalNodePtr b = leafLogicalNode(2.0);
    // Rhs is listed first on purpose. The checks below expect Lhs at index 0, so create has to
    // order the edges by kind and not keep the caller's order.
    const LogicalNodePtr add = create(nodeOf(ExprOp::ADD), {{Kind::Rhs, 0, b}, {Kind::Lhs, 0, a}});
    ASSERT_EQ(add->dependencies.size(), 2u);
    EXPECT_EQ(add->dependencies[0].kind, Kind::Lhs);
    EXPECT_EQ(add->dependency(Kind::Lhs, 0), a);
    EXPECT_EQ(add->dependency(Kind::Rhs, 0), b);
    EXPECT_TRUE(add->hasDependency(Kind::Lhs, 0));
    // hasDependency answers false for an absent edge, while dependency throws and names the kind,
    // so a role that may be absent has to be probed first.
    EXPECT_FALSE(add->hasDependency(Kind::Lhs, 1));
    EXPECT_EQ(messageOf<std::out_of_range>([&] { add->dependency(Kind::Beta, 0); }),
              "Logical dependency not present: beta");
}

TEST(LogicalNode, FactoriesBuildLeavesAndOperandEdges) {
    // Three different dtypes are passed so that a swap would show: they are the tensor, compute
    // and output dtype, in that order.
    const LogicalNodePtr x = makeLogicalInput("x", NamedInput::Kind::RUNTIME_SCALAR, DataType::FP16, DataType::FP32,
                                              DataType::BF16);
    // The binding kind selects the op: RUNTIME_SCALAR gives RIN. The two must agree, and create
    // refuses a RIN node with a TENSOR binding.
    EXPECT_EQ(x->expr.op, ExprOp::RIN);
    ASSERT_TRUE(x->inputBinding.has_value());
    EXPECT_EQ(x->inputBinding->name, "x");
    EXPECT_EQ(x->inputBinding->kind, NamedInput::Kind::RUNTIME_SCALAR);
    EXPECT_EQ(x->expr.input_tensor_dtype, DataType::FP16);
    EXPECT_EQ(x->expr.compute_dtype, DataType::FP32);
    EXPECT_EQ(x->expr.output_dtype, DataType::BF16);

    const LogicalNodePtr s = makeLogicalScalar(2.5, DataType::FP32, std::nullopt);
    EXPECT_EQ(s->expr.op, ExprOp::F32);
    EXPECT_EQ(s->expr.scalar_fp, 2.5);
    EXPECT_EQ(s->expr.compute_dtype, DataType::FP32);

    ExprNode params;
    params.op = ExprOp::SUB;  // overwritten by the factory
    params.alpha_fp = 3.0;
    const LogicalNodePtr w = makeLogicalTernary(ExprOp::WHERE, x, s, x, params);
    EXPECT_EQ(w->expr.op, ExprOp::WHERE);
    // Only the op is replaced; the other parameters in the payload must survive, as this is how a
    // caller passes them to the factory.
    EXPECT_EQ(w->expr.alpha_fp, 3.0);
    EXPECT_EQ(w->dependency(Kind::Lhs, 0), x);
    EXPECT_EQ(w->dependency(Kind::Rhs, 0), s);
    // x fills both the Lhs and the Aux role, which is allowed because duplicates are judged by
    // role and not by target.
    EXPECT_EQ(w->dependency(Kind::Aux, 0), x);

    EXPECT_EQ(messageOf<std::invalid_argument>([] {
                  // A value outside the known kinds has to throw, as there is no op to select for
                  // it.
                  makeLogicalInput("x", static_cast<NamedInput::Kind>(3), std::nullopt, std::nullopt, std::nullopt);
              }),
              "Unknown logical input kind.");
}

TEST(LogicalNode, CreateRefusals) {
    const LogicalNodePtr a = leafLogicalNode();
    const LogicalNodePtr b = leafLogicalNode();
    const auto kernel = ExpressionTest::makeKernel({{"x", DataType::FP32, 0}});
    // A complete and valid application, so that the last case fails only for being attached to an
    // F32 node.
    const auto application = LogicalCudaKernelApplication::create(kernel, {a});

    struct Case {
        const char *what;
        std::function<void()> build;
        std::string message;
    };
    // Takes a pointer to member so that one helper can fill any of the index fields. F32 is a leaf
    // and would be valid without edges, so the 7 in that field is the only cause of the refusal.
    auto withField = [](uint32_t ExprNode::*field) {
        ExprNode node = nodeOf(ExprOp::F32);
        node.*field = 7;
        return node;
    };
    // Where a case has two faults, its message shows which check comes first. A CUDA_KERNEL node
    // with an Lhs edge and no application is refused for the edge, and the missing application is
    // not reported. Likewise, two Lhs edges with ordinals 0 and 1 fail on the ordinal rule, not as
    // a repeated role.
    const Case cases[] = {
        {"alpha_node set", [&] { create(withField(&ExprNode::alpha_node), {}); },
         "LogicalExpressionNode semantic field 'alpha_node' must not contain a physical node index."},
        {"lhs set", [&] { create(withField(&ExprNode::lhs), {}); },
         "LogicalExpressionNode semantic field 'lhs' must not contain a physical node index."},
        {"input_slot set", [&] { create(withField(&ExprNode::input_slot), {}); },
         "LogicalExpressionNode semantic input_slot must be represented by a logical input binding."},
        {"kernel spec set", [&] { create(withField(&ExprNode::cuda_kernel_spec_index), {}); },
         "LogicalExpressionNode semantic CUDA spec index must be represented by a logical CUDA application."},
        {"ragged slot set", [&] { create(withField(&ExprNode::ragged_runtime_offset_slot), {}); },
         "LogicalExpressionNode semantic ragged runtime-offset slot must be represented by a logical input binding."},
        {"kernel inputs set",
         [&] {
             ExprNode node = nodeOf(ExprOp::F32);
             // Even one index is too many: this list must be empty in a logical node, because
             // kernel inputs are held as links to other logical nodes.
             node.cuda_kernel_input_nodes = {0};
             create(node, {});
         },
         "LogicalExpressionNode semantic CUDA input indices must be represented as logical dependencies."},
        {"Count kind", [&] { create(nodeOf(ExprOp::NEG), {{Kind::Count, 0, a}}); },
         "Logical dependency kind cannot be the Count sentinel."},
        {"null edge", [&] { create(nodeOf(ExprOp::NEG), {{Kind::Lhs, 0, nullptr}}); }, "Logical dependency cannot be null."},
        {"ordinal 1 before duplicate",
         [&] { create(nodeOf(ExprOp::NEG), {{Kind::Lhs, 0, a}, {Kind::Lhs, 1, b}}); },
         "Logical scalar dependency ordinals must be zero."},
        {"two lhs", [&] { create(nodeOf(ExprOp::ADD), {{Kind::Lhs, 0, a}, {Kind::Lhs, 0, b}}); },
         "Logical node contains duplicate dependency roles."},
        {"unary with rhs", [&] { create(nodeOf(ExprOp::NEG), {{Kind::Lhs, 0, a}, {Kind::Rhs, 0, b}}); },
         "Logical unary operation must have exactly its lhs main dependency."},
        {"binary with lhs only", [&] { create(nodeOf(ExprOp::ADD), {{Kind::Lhs, 0, a}}); },
         "Logical binary operation must have lhs/rhs and no aux main dependency."},
        {"ternary without aux", [&] { create(nodeOf(ExprOp::WHERE), {{Kind::Lhs, 0, a}, {Kind::Rhs, 0, b}}); },
         "Logical ternary operation must have lhs/rhs/aux main dependencies."},
        {"fill with operand", [&] { create(nodeOf(ExprOp::FILL), {{Kind::Lhs, 0, a}}); },
         "Logical leaf operation cannot have lhs/rhs/aux dependencies."},
        {"kernel output with lhs (before application check)",
         [&] { create(nodeOf(ExprOp::CUDA_KERNEL), {{Kind::Lhs, 0, a}}); },
         "Logical CUDA kernel output uses ordered CUDA input dependencies, not lhs/rhs/aux."},
        {"op 0", [&] { create(nodeOf(static_cast<ExprOp>(0)), {}); }, "Unsupported ExprOp in logical DAG core."},
        {"input without binding", [&] { create(nodeOf(ExprOp::IN), {}); },
         "Logical input nodes require exactly one logical input binding; non-input nodes must not have one."},
        {"add with binding",
         [&] {
             // Both operands are present, so the binding on an op that is not an input is the only
             // fault.
             create(nodeOf(ExprOp::ADD), {{Kind::Lhs, 0, a}, {Kind::Rhs, 0, b}},
                    LogicalInputBinding{"x", NamedInput::Kind::TENSOR});
         },
         "Logical input nodes require exactly one logical input binding; non-input nodes must not have one."},
        {"empty input name", [&] { create(nodeOf(ExprOp::IN), {}, LogicalInputBinding{"", NamedInput::Kind::TENSOR}); },
         "Logical input name cannot be empty."},
        {"RIN with tensor kind",
         [&] { create(nodeOf(ExprOp::RIN), {}, LogicalInputBinding{"x", NamedInput::Kind::TENSOR}); },
         "Logical input binding kind does not match ExprOp."},
        {"empty ragged binding name",
         [&] { create(nodeOf(ExprOp::F32), {}, std::nullopt, LogicalInputBinding{"", NamedInput::Kind::TENSOR}); },
         "Logical ragged runtime-offset input name cannot be empty."},
        {"kernel output without application", [&] { create(nodeOf(ExprOp::CUDA_KERNEL), {}); },
         "Logical CUDA kernel output nodes require exactly one logical CUDA application."},
        {"application on non-kernel node",
         [&] { create(nodeOf(ExprOp::F32), {}, std::nullopt, std::nullopt, application); },
         "Logical CUDA kernel output nodes require exactly one logical CUDA application."},
    };
    // Creation refusals are all expected as invalid_argument, whereas the kernel mismatches found
    // by graph validation are expected as runtime_error.
    for (const Case &c : cases)
        EXPECT_EQ(messageOf<std::invalid_argument>(c.build), c.message) << c.what;
}

TEST(LogicalNode, UnknownKindsAreAcceptedByCreateAndNamedUnknown) {
    const LogicalNodePtr a = leafLogicalNode();
    // 25 is neither a named kind nor the Count sentinel, which create does refuse. Creation does
    // not look further into the kind, so such an edge survives until graph validation or lowering
    // rejects it.
    const LogicalNodePtr node = create(nodeOf(ExprOp::F32), {{static_cast<Kind>(25), 0, a}});
    EXPECT_EQ(node->dependencies.size(), 1u);
    EXPECT_STREQ(logicalDependencyKindName(static_cast<Kind>(25)), "unknown");
    EXPECT_STREQ(logicalDependencyKindName(Kind::Count), "count");
    EXPECT_STREQ(logicalDependencyKindName(Kind::RopePositionIds), "rope_position_ids");
    EXPECT_STREQ(logicalDependencyKindName(Kind::AttentionAmaxO), "attention_amax_o");
}

TEST(LogicalNode, DescriptorTableNamesTheIndexFieldOfEveryKind) {
    // The size is fixed at 24, with row i describing kind i, so the numeric value of a kind can
    // serve as its index into the table. A new kind needs its row at the matching position and a
    // new count here.
    ASSERT_EQ(kScalarDependencyDescriptors.size(), 24u);
    for (size_t i = 0; i < kScalarDependencyDescriptors.size(); ++i) {
        const ScalarDependencyDescriptor &row = kScalarDependencyDescriptors[i];
        EXPECT_EQ(static_cast<size_t>(row.kind), i);
        ExprNode node;
        // Default payloads must hold kNoExprNode in each of these fields, because 0 is a valid
        // node index and could not mean unset.
        EXPECT_EQ(node.*row.field, kNoExprNode) << row.fieldName;
        const std::string kindName = logicalDependencyKindName(row.kind);
        const std::string field = row.fieldName;
        // Operand and epilogue fields carry the kind's name; every other side input adds "_node".
        EXPECT_TRUE(field == kindName || field == kindName + "_node") << field;
    }
}

TEST(LogicalNode, KernelApplicationRefusals) {
    const LogicalNodePtr a = leafLogicalNode();
    // The kernel takes two inputs. {a} supplies one and fails the count check, while {a, nullptr}
    // has the right count and so reaches the null check.
    const auto kernel = ExpressionTest::makeKernel({{"x", DataType::FP32, 0}, {"y", DataType::FP32, 0}});
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { LogicalCudaKernelApplication::create(nullptr, {a}); }),
              "Logical CUDA kernel application requires a kernel specification.");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { LogicalCudaKernelApplication::create(kernel, {a}); }),
              "Logical CUDA kernel application input count must match the kernel ABI input count.");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { LogicalCudaKernelApplication::create(kernel, {a, nullptr}); }),
              "Logical CUDA kernel application inputs cannot be null.");
}
