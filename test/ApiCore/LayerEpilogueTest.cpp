/*
 * Checks how a layer's epilogue expression is turned into a named definition, validated, and
 * recovered after a JSON round trip. Each refusal is compared by its full text, so both the
 * wording and the order of the checks are pinned. The primary input and output names are shared
 * constants, while auxiliary inputs vary from case to case.
 */
#include "DeepLearning/Api/Layers/LayerEpilogue.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using VexaImplementation::Expression;
using VexaImplementation::ExpressionDefinition;
using VexaTest::thrownText;
using Vexa::LayerEpilogue;

namespace {

const std::string kIn = "__dense_epilogue_input";
const std::string kOut = "__dense_epilogue_output";

// Returns the message makeDefinition throws, or the marker text <no exception> when it accepts the
// expression, so success and refusal can be tested in the same way.
std::string refusal(const Expression &expression, const std::vector<std::string> &auxiliary, const std::string &output = kOut) {
    return thrownText([&] { LayerEpilogue::makeDefinition(expression, kIn, auxiliary, output, "Dense"); });
}

}  // namespace

TEST(LayerEpilogue, ValidationTextsInOrder) {
    const Expression x = Expression::input(kIn);
    EXPECT_EQ(refusal(x.exp(), {}), "<no exception>");
    EXPECT_EQ(refusal(x * Expression::input("scale"), {"scale"}), "<no exception>");
    EXPECT_EQ(refusal(x + Expression::input("bias"), {}),
              "Dense epilogue expression input mismatch. Expected tensor inputs {" + kIn + "}; got {" + kIn + ", bias}.");
    // x uses neither listed name in this case or the next, yet the message is about the name
    // itself: auxiliary names are checked before they are matched against the expression.
    EXPECT_EQ(refusal(x, {""}), "Dense epilogue auxiliary input name cannot be empty.");
    EXPECT_EQ(refusal(x, {kIn}), "Dense epilogue auxiliary input name is duplicated or collides with the primary input: " + kIn + ".");
    // The name s matches, but it belongs to a runtime scalar, and a matching name alone is not
    // enough.
    EXPECT_EQ(refusal(x * Expression::runtimeScalar("s"), {"s"}), "Dense epilogue expression input s must be a tensor input.");
    // The missing primary input is reported on its own, ahead of the general mismatch text.
    EXPECT_EQ(refusal(Expression::input("other").exp(), {"other"}),
              "Dense epilogue expression must include tensor input named " + kIn + ".");
    EXPECT_EQ(refusal(Expression(1.0), {}), "Dense epilogue expression must include tensor input named " + kIn + ".");

    // A definition with another output name (or several outputs) is not this layer's epilogue.
    const ExpressionDefinition renamed = LayerEpilogue::makeDefinition(x.exp(), kIn, {}, "y", "Dense");
    EXPECT_EQ(thrownText([&] { LayerEpilogue::validateDefinition(renamed, kIn, {}, kOut, "Dense"); }),
              "Dense epilogue expression must have exactly one output named " + kOut + ".");
}

TEST(LayerEpilogue, SavedDefinitionGivesTheExpressionBack) {
    // Subtraction depends on operand order, so swapped inputs would show up in the final
    // comparison.
    const Expression epilogue = Expression::input(kIn) - Expression::input("shift");
    const ExpressionDefinition definition = LayerEpilogue::makeDefinition(epilogue, kIn, {"shift"}, kOut, "Dense");
    const ExpressionDefinition loaded = ExpressionDefinition::deserialize(definition.architectureJson());
    const Expression back = LayerEpilogue::expressionFromDefinition(loaded, kIn, {"shift"}, kOut, "Dense");
    const ExpressionDefinition again = LayerEpilogue::makeDefinition(back, kIn, {"shift"}, kOut, "Dense");
    // The rebuilt expression is turned into a definition again so that the two can be compared as
    // JSON.
    EXPECT_EQ(again.architectureJson(), definition.architectureJson());
    // Extraction validates too: leaving out shift from the expected names is refused, although the
    // definition itself is well formed.
    EXPECT_EQ(thrownText([&] { LayerEpilogue::expressionFromDefinition(loaded, kIn, {}, kOut, "Dense"); }),
              "Dense epilogue expression input mismatch. Expected tensor inputs {" + kIn + "}; got {" + kIn + ", shift}.");
}
