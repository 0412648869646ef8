/*
 * Checks how a DynamicExpression refuses bad names and bad builds, mostly by comparing the full
 * text of the exception it throws. Name lists and tensor maps go straight into the static checks,
 * while validateBuild receives hand-made builds that are each spoiled in a chosen way. The last
 * test follows the longer path, in which a definition becomes an expression, or a builder lambda
 * runs through build and its result is validated before its definition is adopted. equationWith
 * and gpuTensor supply the equations and tensors for these builds.
 */
#include "Utilities/Expression/DynamicExpression.h"

#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"

#include "ExpressionTestSupport.h"
#include "Support/DeviceTensors.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace VexaImplementation;
using ExpressionTest::messageOf;

// The names are wrong too, with a repeated input and an empty output name, so the message proves
// that the missing builder is reported ahead of them.
TEST(DynamicExpression, EmptyBuilderIsRefusedBeforeAnyNameCheck) {
    EXPECT_EQ(messageOf<std::invalid_argument>([] { DynamicExpression({"x", "x"}, {""}, {}); }),
              "DynamicExpression requires a non-empty builder.");
}

TEST(DynamicExpression, ExpectedNameChecks) {
    EXPECT_EQ(messageOf<std::invalid_argument>([] { DynamicExpression::validateExpectedNames({"x", "x"}, "input"); }),
              "DynamicExpression duplicate expected input name: x");
    // Two faults compete here: the empty name at index 1 is reported, not the "a" repeated at
    // index 2.
    EXPECT_EQ(messageOf<std::invalid_argument>([] { DynamicExpression::validateExpectedNames({"a", "", "a"}, "output"); }),
              "DynamicExpression expected output name cannot be empty.");
    EXPECT_NO_THROW(DynamicExpression::validateExpectedNames({}, "input"));
    // Expected names need not be sorted.
    EXPECT_NO_THROW(DynamicExpression::validateExpectedNames({"b", "a"}, "input"));
}

TEST(DynamicExpression, JoinNames) {
    EXPECT_EQ(DynamicExpression::joinNames({}), "<none>");
    // Names come out sorted, so a message does not depend on the iteration order of the unordered
    // maps that names are often taken from.
    EXPECT_EQ(DynamicExpression::joinNames({"b", "a"}), "a, b");
    EXPECT_EQ(DynamicExpression::joinNames({"x"}), "x");
}

namespace {

// Equations over input "x" with the given output names; compiling generates nothing yet.
std::shared_ptr<FusedEquation> equationWith(const std::vector<std::string> &names) {
    std::vector<std::pair<std::string, Expression>> outputs;
    // Output i is x * (i + 1), so {"loss", "extra"} gives x * 1 and x * 2, a different expression
    // for each name.
    for (size_t i = 0; i < names.size(); ++i)
        outputs.emplace_back(names[i], Expression::input("x") * Expression(double(i + 1)));
    return std::make_shared<FusedEquation>(
        FusedEquation::compileWithOptions(Expression::outputs(outputs).physicalOutputs(), 0, false));
}

// Each call makes a new tensor of two FP32 values. Two calls therefore count as different tensors,
// which the last refused case of validateBuild relies on.
Tensor gpuTensor() { return Tensor(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {2})); }

}  // namespace

TEST(DynamicExpression, ExpectedTensorNamesMustMatchExactly) {
    // Against the expected {a, b} this map both lacks "a" and has a surplus "c"; one message
    // covers both by printing the two full name sets.
    const std::unordered_map<std::string, Tensor> tensors{{"b", gpuTensor()}, {"c", gpuTensor()}};
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { DynamicExpression::validateExpectedTensorNames(tensors, {"a", "b"}, "input"); }),
              "DynamicExpression input name mismatch. Expected {a, b}, got {b, c}.");
    // An empty expected list switches the check off, so two unexpected tensors pass.
    EXPECT_NO_THROW(DynamicExpression::validateExpectedTensorNames(tensors, {}, "output"));
    EXPECT_NO_THROW(DynamicExpression::validateExpectedTensorNames(tensors, {"c", "b"}, "output"));
}

// The checks run in a fixed order, and a build with several faults gets the message of the first.
// A new case must therefore satisfy the checks that come before the one it aims at.
TEST(DynamicExpression, ValidateBuildChecksInOrder) {
    const Tensor loss = gpuTensor();
    const std::unordered_map<std::string, Tensor> requested{{"loss", loss}};
    // bend alters a build that starts with outputs "loss" and "extra"; requested is what the
    // caller asks for, and an empty map means no particular outputs.
    struct Case {
        std::function<void(DynamicExpressionBuild &)> bend;
        std::unordered_map<std::string, Tensor> requested;
        std::string message;
    };
    // Variant 0 is refused even when it holds the primary equation itself. For variant 3 the bare
    // subscript is enough, since it inserts an entry whose equation is null. Where names are
    // compared, the unknown ones are listed separately: {loss, y} against {extra, loss} leaves
    // {y}.
    const std::vector<Case> cases = {
        {[](DynamicExpressionBuild &b) { b.equation = nullptr; }, {}, "DynamicExpression builder returned no equation."},
        {[](DynamicExpressionBuild &b) { b.executionVariants[0].equation = b.equation; },
         {},
         "DynamicExpression execution variant zero is reserved for the primary equation."},
        {[](DynamicExpressionBuild &b) { b.executionVariants[3]; }, {}, "DynamicExpression execution variant 3 has no equation."},
        {[](DynamicExpressionBuild &b) { b.executionVariants[2].equation = equationWith({"other"}); },
         {},
         "DynamicExpression execution variant 2 outputs {other} do not match primary equation outputs {extra, loss}."},
        {[](DynamicExpressionBuild &b) { b.evaluationVariant = 5; }, {}, "DynamicExpression evaluation variant 5 is not defined."},
        {[](DynamicExpressionBuild &) {},
         requested,
         "DynamicExpression builder returned equation outputs {extra, loss} but caller requested outputs {loss}. Prune "
         "the equation outputs in the builder or provide matching outputs."},
        {[](DynamicExpressionBuild &b) { b.preallocatedOutputs = {{"y", gpuTensor()}, {"loss", gpuTensor()}}; },
         {},
         "DynamicExpression builder returned preallocated outputs {loss, y} but the equation only produces {extra, "
         "loss}. Unknown preallocated outputs: {y}."},
        {[](DynamicExpressionBuild &b) { b.requestedOutputShapes = {{"z", {1}}}; },
         {},
         "DynamicExpression builder returned requested output shapes for names {z} but the equation only produces "
         "{extra, loss}. Unknown requested output shape names: {z}."},
        {[](DynamicExpressionBuild &b) { b.equation = equationWith({"loss"}); },
         requested,
         "DynamicExpression builder must return preallocated outputs exactly matching the caller-requested outputs. "
         "Requested outputs: {loss} Builder returned preallocated outputs: {<none>}."},
        {[](DynamicExpressionBuild &b) {
             // With "loss" as the only output the name checks pass, so validation gets as far as
             // comparing the tensors.
             b.equation = equationWith({"loss"});
             // The name is right but the tensor is a fresh one, not the caller's.
             b.preallocatedOutputs = {{"loss", gpuTensor()}};
         },
         requested,
         "DynamicExpression builder returned a different tensor for caller-requested output 'loss'. Reuse the "
         "caller-provided tensor or prune the output in the builder."},
    };
    for (const Case &c : cases) {
        DynamicExpressionBuild build;
        // The names are given unsorted, while the messages print them sorted as {extra, loss}.
        build.equation = equationWith({"loss", "extra"});
        // The change comes after the default equation is set, so a case can replace or clear it.
        c.bend(build);
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { DynamicExpression::validateBuild(build, c.requested); }), c.message);
    }
    DynamicExpressionBuild good;
    good.equation = equationWith({"loss"});
    // Copying the caller's map still counts as returning the caller's tensor.
    good.preallocatedOutputs = requested;
    good.executionVariants[1].equation = equationWith({"loss"});
    // Variant 1 has to exist for this to be accepted; choosing the undefined variant 5 is refused
    // above.
    good.evaluationVariant = 1;
    EXPECT_NO_THROW(DynamicExpression::validateBuild(good, requested));
}

TEST(DynamicExpression, FromDefinitionNamesItsInputsAndAdoptsBuildDefinitions) {
    const Outputs outputs = Expression::outputs({{"y", Expression::input("b") + Expression::input("a")}, {"z", Expression::input("a")}});
    // Without expected names the physical inputs and the outputs name the expression, in order.
    ExpressionDefinition definition = ExpressionDefinition::fromOutputs(outputs);
    definition.expected_input_names.clear();
    definition.expected_output_names.clear();
    const DynamicExpression dynamic = DynamicExpression::fromExpressionDefinition(definition);
    std::vector<std::string> physicalInputs;
    // The input order is read back from the physical expression, so the test does not assume
    // whether "a" or "b" comes first.
    for (const NamedInput &input : definition.physical_outputs.expression->inputs)
        physicalInputs.push_back(input.name);
    EXPECT_EQ(dynamic.inputNames(), physicalInputs);
    EXPECT_EQ(dynamic.outputNames(), (std::vector<std::string>{"y", "z"}));
    EXPECT_NE(dynamic.getExpressionDefinition(), nullptr);

    // "a" is a tensor input and "s" a runtime scalar, so only "s" is named in the refusal.
    const Outputs scaled = Expression::outputs({{"y", Expression::input("a") * Expression::runtimeScalar("s")}});
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { DynamicExpression::fromExpressionDefinition(ExpressionDefinition::fromOutputs(scaled)); }),
              "DynamicExpression::fromExpressionDefinition currently supports tensor inputs only. Unsupported input 's'.");

    // A hand-written expression without a definition takes the first one a build carries, and a
    // failing build changes nothing.
    auto carried = std::make_shared<ExpressionDefinition>(definition);
    // The lambda captures this flag by reference, so flipping it later changes what the same
    // expression builds.
    bool fail = true;
    const DynamicExpression handWritten({"x"}, {}, [&](const auto &, const auto &, Stream &) {
        DynamicExpressionBuild build;
        if (!fail)
            build.equation = equationWith({"out"});
        // The definition is attached to the failing build as well; otherwise the null check after
        // the first call would prove nothing.
        build.expressionDefinition = carried;
        return build;
    });
    Stream stream(0);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { handWritten.build({{"x", gpuTensor()}}, {}, stream); }),
              "DynamicExpression builder returned no equation.");
    // Validation threw before the definition was taken over, so the expression is as it was.
    EXPECT_EQ(handWritten.getExpressionDefinition(), nullptr);
    fail = false;
    handWritten.build({{"x", gpuTensor()}}, {}, stream);
    // The very same shared object is adopted, and this happens through a const expression.
    EXPECT_EQ(handWritten.getExpressionDefinition(), carried);
}
