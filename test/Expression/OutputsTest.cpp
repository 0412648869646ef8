/*
 * Checks how named output bundles are built, lowered to their physical form and imported back.
 * Plain bundles are compared by root identity and by node index, conditional ones by their nested
 * predicate, then and else records and by the merged input list of the outer expression. Refusals
 * are compared by exact message text through messageOf, so a reworded error fails here. The final
 * tests call the input merge directly and check which parts of a copied physical value are shared
 * and which are owned.
 */
#include "Utilities/Expression/Outputs.h"

#include "Utilities/Expression/ExpressionInternalAccess.h"

#include "ExpressionTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace VexaImplementation;
using ExpressionTest::messageOf;

namespace {

// Keeps list order and repeats, unlike the sets returned by getInputNames, so comparing its result
// also checks the slot order.
std::vector<std::string> namesOf(const std::vector<NamedInput> &inputs) {
    std::vector<std::string> names;
    for (const NamedInput &input : inputs)
        names.push_back(input.name);
    return names;
}

/// A branch bundle whose outputs carry the given materialization contracts (the logical bundles of
/// Expression::outputs have none, so they are made through a lowered form).
Outputs withContracts(const Outputs &bundle, std::vector<OutputMaterializationContract> contracts) {
    // The lowered form is a local copy of the output list, so changing the contracts below leaves
    // the caller's bundle as it was.
    PhysicalOutputs physical = bundle.physicalOutputs();
    // The list may be shorter than the outputs: {distinct} on a two-output bundle changes only the
    // first and leaves the second as lowered. It must not be longer, since each entry indexes an
    // existing output.
    for (size_t i = 0; i < contracts.size(); ++i)
        physical.outputs[i].materialization = contracts[i];
    return Outputs::fromPhysicalOutputs(physical);
}

}  // namespace

TEST(Outputs, BundlesKeepTheirOrderAndShareNodes) {
    const Expression a = Expression::input("a");
    const Expression b = Expression::input("b");
    // Built once and used by both outputs, so the checks below can tell a shared node from an
    // equal copy.
    const Expression shared = a * b;
    // "z" comes before "y" on purpose: a bundle that sorted its names would fail the order check
    // on the next line.
    const Outputs bundle = Expression::outputs({{"z", shared + a}, {"y", shared}});
    EXPECT_EQ(bundle.outputNames(), (std::vector<std::string>{"z", "y"}));
    EXPECT_EQ(bundle.getInputNames(), (std::set<std::string>{"a", "b"}));
    // Compares node identity, not structure. Access by index 1 and by name "y" must both lead to
    // the very node that the shared expression holds.
    EXPECT_EQ(ExpressionInternalAccess::root(bundle.outputExpression(1)), ExpressionInternalAccess::root(shared));
    EXPECT_EQ(ExpressionInternalAccess::root(bundle.outputExpression("y")), ExpressionInternalAccess::root(shared));

    const PhysicalOutputs physical = bundle.physicalOutputs();
    // The product counts once although both outputs reach it. Lowering each output on its own
    // would repeat it and its inputs and give more than four nodes.
    EXPECT_EQ(physical.expression->nodes.size(), 4u);  // a, b, a*b, (a*b)+a
    // An output's node is an index into nodes, and operands come before their users: the product
    // sits at 2 and the sum that uses it at 3. The output order z, y is therefore independent of
    // the node order.
    EXPECT_EQ(physical.outputs[0].node, 3u);
    EXPECT_EQ(physical.outputs[1].node, 2u);

    // Two outputs have the indices 0 and 1, so 2 is the first index that must be refused.
    EXPECT_EQ(messageOf<std::out_of_range>([&] { bundle.outputExpression(2); }),
              "Outputs::outputExpression index is out of range.");
    EXPECT_EQ(messageOf<std::out_of_range>([&] { bundle.outputExpression("q"); }), "Outputs has no output named 'q'.");
}

TEST(Outputs, NamedOutputRefusals) {
    const Expression x = Expression::input("x");
    EXPECT_EQ(messageOf<std::runtime_error>([] { Expression::outputs(std::vector<std::pair<std::string, Expression>>{}); }),
              "Expression::outputs requires at least one named output.");
    // The third pair repeats the first name. All three share one expression, which is allowed;
    // only the names must be unique.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { Expression::outputs({{"a", x}, {"b", x}, {"a", x}}); }),
              "Duplicate output name: a");
    // The empty name is reported when its pair is reached, before a later duplicate.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { Expression::outputs({{"a", x}, {"", x}, {"a", x}}); }),
              "Output name cannot be empty.");
    // A default-constructed Expression has no root, so it is refused when the bundle is made and
    // not later at lowering.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { Expression::outputs({{"a", Expression()}}); }),
              "Output expression has no logical root.");
    // An empty Outputs can be constructed; the error comes only when it is lowered.
    EXPECT_EQ(messageOf<std::runtime_error>([] { Outputs().physicalOutputs(); }),
              "Outputs has no logical roots or conditional outputs.");
    EXPECT_EQ(messageOf<std::runtime_error>([] { Outputs::fromPhysicalOutputs(PhysicalOutputs{}); }),
              "Outputs::fromPhysicalOutputs requires a non-null PhysicalExpression or conditional outputs.");
}

TEST(Outputs, FromPhysicalOutputsComesBackLogical) {
    const Expression x = Expression::input("x");
    const Outputs bundle = Expression::outputs({{"p", x * x}, {"q", x}});
    // A full round trip: lower the bundle, then rebuild a logical one from the physical form.
    const Outputs back = Outputs::fromPhysicalOutputs(bundle.physicalOutputs());
    EXPECT_FALSE(back.isConditional());
    EXPECT_EQ(back.outputNames(), bundle.outputNames());
    // The imported roots combine with new expressions again.
    const Expression again = back.outputExpression("p") + Expression::input("y");
    // The rebuilt "p" is x * x, so it still brings its input x, and the sum adds y. This works
    // only if the import restored real logical roots.
    EXPECT_EQ(again.getInputNames(), (std::set<std::string>{"x", "y"}));
}

// Golden conditional: predicate uses p; then uses a and p; else uses b.
TEST(OutputsConditional, SlotsMergeInFirstAppearanceOrder) {
    const Expression p = Expression::input("p");
    const Expression a = Expression::input("a");
    const Expression b = Expression::input("b");
    // The then branch mentions a before p, yet p must get the first slot, because the predicate's
    // inputs are merged before those of either branch.
    const Outputs thenBranch = Expression::outputs({{"x", a + p}, {"y", a}});
    const Outputs elseBranch = Expression::outputs({{"x", b}, {"y", b * b}});
    const Outputs bundle = Outputs::conditional(p, thenBranch, elseBranch);

    ASSERT_TRUE(bundle.isConditional());
    const PhysicalOutputs physical = bundle.physicalOutputs();
    // The outer expression of a conditional computes nothing itself. It only carries the merged
    // inputs, while the nodes live in the predicate and branch records, hence no output node
    // either.
    EXPECT_TRUE(physical.expression->nodes.empty());
    EXPECT_EQ(physical.expression->output_node, kNoExprNode);
    // The predicate gives p slot 0; the then branch adds a as slot 1 and finds p already present;
    // the else branch adds b as slot 2.
    EXPECT_EQ(namesOf(physical.expression->inputs), (std::vector<std::string>{"p", "a", "b"}));
    for (uint32_t slot = 0; slot < 3; ++slot)
        EXPECT_EQ(physical.expression->inputs[slot].slot, slot);
    ASSERT_EQ(physical.outputs.size(), 2u);
    EXPECT_EQ(physical.outputs[0].name, "x");
    // With no outer nodes to point at, node holds the output's position in the bundle: 0 for x and
    // 1 for y.
    EXPECT_EQ(physical.outputs[0].node, 0u);
    EXPECT_EQ(physical.outputs[1].name, "y");
    EXPECT_EQ(physical.outputs[1].node, 1u);
    // The predicate is lowered as a bundle of its own, whose first output has this fixed name.
    EXPECT_EQ(physical.conditional->predicate.outputs.at(0).name, "predicate");
    EXPECT_EQ(physical.conditional->then_branch.outputs.size(), 2u);
    // Each branch keeps its own input list. The else branch reads only b, although the outer list
    // has three inputs.
    EXPECT_EQ(namesOf(physical.conditional->else_branch.expression->inputs), (std::vector<std::string>{"b"}));

    EXPECT_EQ(bundle.outputNames(), (std::vector<std::string>{"x", "y"}));
    // The set is sorted by name, so it says nothing about the slot order p, a, b checked above.
    EXPECT_EQ(bundle.getInputNames(), (std::set<std::string>{"a", "b", "p"}));
    const char *noSingle = "Conditional Outputs do not have a single logical output Expression.";
    // Each output has one expression per branch, so neither form of access, by index or by name,
    // can return a single one.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { bundle.outputExpression(0); }), noSingle);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { bundle.outputExpression("x"); }), noSingle);

    // Lowering a conditional shares its records; importing it keeps it physical.
    EXPECT_EQ(bundle.physicalOutputs().conditional, physical.conditional);
    EXPECT_TRUE(Outputs::fromPhysicalOutputs(physical).isConditional());
}

TEST(OutputsConditional, Refusals) {
    const Expression p = Expression::input("p");
    const Expression a = Expression::input("a");
    // The three bundles differ only in the order or number of their names and share the expression
    // a, so a refusal can come only from the names.
    const Outputs xy = Expression::outputs({{"x", a}, {"y", a}});
    const Outputs yx = Expression::outputs({{"y", a}, {"x", a}});
    const Outputs x = Expression::outputs({{"x", a}});
    const OutputMaterializationContract fp16{DataType::FP16, false};
    const OutputMaterializationContract fp32{DataType::FP32, false};
    // Leaves the storage type unset and sets only the flag, so that the flag alone causes the
    // mismatch in its case.
    const OutputMaterializationContract distinct{std::nullopt, true};

    // One refusal: a label printed on failure, the call to make and the exact message expected.
    // The calls capture the locals above by reference, so they must run inside this test.
    struct Case {
        const char *what;
        std::function<void()> run;
        std::string message;
    };
    const Case cases[] = {
        {"empty predicate", [&] { Outputs::conditional(Expression(), xy, xy); }, "Output expression has no logical root."},
        {"empty branch", [&] { Outputs::conditional(p, Outputs(), xy); },
         "Outputs has no logical roots or conditional outputs."},
        {"names in another order", [&] { Outputs::conditional(p, xy, yx); },
         "Outputs::conditional requires then/else branches to expose the same output names in the same order."},
        {"fewer names", [&] { Outputs::conditional(p, xy, x); },
         "Outputs::conditional requires then/else branches to expose the same output names in the same order."},
        {"storage dtypes differ",
         [&] { Outputs::conditional(p, withContracts(xy, {{}, fp16}), withContracts(xy, {{}, fp32})); },
         "Outputs::conditional requires then/else branches to expose matching output materialization contracts."},
        {"distinct storage differs", [&] { Outputs::conditional(p, withContracts(xy, {distinct}), xy); },
         "Outputs::conditional requires then/else branches to expose matching output materialization contracts."},
        {"input kinds differ",
         [&] {
             // Both branches read an input named "s", once as an ordinary input and once as a
             // runtime scalar. Slots are merged by name, so one slot would need two kinds, which
             // is refused.
             Outputs::conditional(p, Expression::outputs({{"x", Expression::input("s")}}),
                                  Expression::outputs({{"x", Expression::runtimeScalar("s")}}));
         },
         "Conditional branch input kind mismatch for input: s"},
        {"no elif", [&] { Outputs::ifElifElse(p, xy, {}, xy); }, "Outputs::ifElifElse requires at least one elif branch."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(messageOf<std::runtime_error>(c.run), c.message) << c.what;

    // Matching contracts pass, and the then branch's contract is the bundle's.
    const Outputs typed = Outputs::conditional(p, withContracts(xy, {{}, fp16}), withContracts(xy, {{}, fp16}));
    EXPECT_EQ(typed.physicalOutputs().outputs[1].materialization, fp16);
}

TEST(OutputsConditional, IfElifElseNestsInWrittenOrder) {
    const Expression p = Expression::input("p");
    const Expression q1 = Expression::input("q1");
    const Expression q2 = Expression::input("q2");
    // Every branch exposes the same single name "out", as the branches must agree on names at each
    // level. The input name is what tells the branches apart in the checks.
    auto branch = [](const char *name) { return Expression::outputs({{"out", Expression::input(name)}}); };
    const Outputs bundle = Outputs::ifElifElse(p, branch("A"), {{q1, branch("B1")}, {q2, branch("B2")}}, branch("E"));

    const PhysicalOutputs top = bundle.physicalOutputs();
    EXPECT_EQ(namesOf(top.conditional->predicate.expression->inputs), (std::vector<std::string>{"p"}));
    EXPECT_EQ(namesOf(top.conditional->then_branch.expression->inputs), (std::vector<std::string>{"A"}));
    // inner and innermost are references into records reached through top, so top has to stay in
    // scope while they are used.
    const PhysicalOutputs &inner = top.conditional->else_branch;
    ASSERT_NE(inner.conditional, nullptr);
    EXPECT_EQ(namesOf(inner.conditional->predicate.expression->inputs), (std::vector<std::string>{"q1"}));
    EXPECT_EQ(namesOf(inner.conditional->then_branch.expression->inputs), (std::vector<std::string>{"B1"}));
    const PhysicalOutputs &innermost = inner.conditional->else_branch;
    ASSERT_NE(innermost.conditional, nullptr);
    EXPECT_EQ(namesOf(innermost.conditional->predicate.expression->inputs), (std::vector<std::string>{"q2"}));
    EXPECT_EQ(namesOf(innermost.conditional->then_branch.expression->inputs), (std::vector<std::string>{"B2"}));
    EXPECT_EQ(namesOf(innermost.conditional->else_branch.expression->inputs), (std::vector<std::string>{"E"}));
    // The written else is the end of the chain: a plain bundle with no further conditional below
    // it.
    EXPECT_EQ(innermost.conditional->else_branch.conditional, nullptr);
    // Each level merges predicate, then branch and else branch in turn, and the else branch
    // carries the next level. So p and A come first, then q1 and B1, then q2, B2 and E.
    EXPECT_EQ(namesOf(top.expression->inputs), (std::vector<std::string>{"p", "A", "q1", "B1", "q2", "B2", "E"}));
}

TEST(PhysicalOutputsMerge, InvalidSlotMapIsRefused) {
    PhysicalExpression target;
    // The map claims slot 3 for "a" while the target has no inputs at all. A mapped slot must
    // refer to an existing input of the target, so the merge throws instead of indexing with it.
    std::unordered_map<std::string, uint32_t> slotByName{{"a", 3}};
    const PhysicalOutputs source = Expression::outputs({{"x", Expression::input("a")}}).physicalOutputs();
    EXPECT_EQ(messageOf<std::runtime_error>([&] { mergePhysicalOutputInputsInto(target, source, slotByName); }),
              "Conditional output input slot map is invalid.");
    // The same bad map does no harm with an empty source, because there is no input to look up.
    EXPECT_NO_THROW(mergePhysicalOutputInputsInto(target, PhysicalOutputs{}, slotByName));
}

TEST(PhysicalValueTypes, CopiesShareTheExpressionAndCopyTheOutputList) {
    const Outputs bundle = Outputs::conditional(Expression::input("p"), Expression::outputs({{"x", Expression::input("a")}}),
                                                Expression::outputs({{"x", Expression::input("b")}}));
    const PhysicalOutputs original = bundle.physicalOutputs();
    PhysicalOutputs copy = original;
    // Equal pointers: copying the struct does not clone the expression or the conditional records,
    // only the list of outputs, as the rename below shows.
    EXPECT_EQ(copy.expression, original.expression);
    EXPECT_EQ(copy.conditional, original.conditional);
    copy.outputs[0].name = "renamed";
    EXPECT_EQ(original.outputs[0].name, "x");

    // A PhysicalExpression is a plain value: a copy owns its nodes and inputs.
    PhysicalExpression expression = Expression::input("a").expression();
    PhysicalExpression assigned;
    // Assigning to an existing object exercises copy assignment, whereas the PhysicalOutputs copy
    // above used the copy constructor.
    assigned = expression;
    // Writes through the copy must not reach the source, whose scalar stays 0.0 and whose input
    // name stays "a".
    assigned.nodes[0].scalar_fp = 9.0;
    assigned.inputs[0].name = "z";
    EXPECT_EQ(expression.nodes[0].scalar_fp, 0.0);
    EXPECT_EQ(expression.inputs[0].name, "a");
    EXPECT_EQ(assigned.output_node, expression.output_node);
}
