// Stamping prepared dynamic expressions, and the public names of ragged custom losses.
#include "DeepLearning/Implementation/Layers/Loss/RaggedCustomLossNames.h"
#include "ExpressionPiecesSupport.h"
#include "Support/ThrownText.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/PreparedDynamicExpression.h"

#include <gtest/gtest.h>

namespace {

using namespace VexaImplementation;
using ExpressionPiecesTest::fp32Tensor;
using ExpressionPiecesTest::readFloats;

/// y = 2x and z = x + 1 over a [2] input, with y preallocated by the build.
PreparedDynamicExpression preparedDoubling(const Tensor &x, const Tensor &y) {
    // Only y is bound to a tensor of the caller. z gets none here, so it has to be read from the
    // outputs of the stamped plan.
    DynamicExpressionBuild build = DynamicExpressionBuild::compiled(
        Expression::outputs({{"y", Expression::input("x") * 2.0}, {"z", Expression::input("x") + 1.0}}).physicalOutputs(),
        {{"x", x}}, {{"y", y}}, Stream(0));
    return PreparedDynamicExpression(std::move(build), Stream(0));
}

TEST(PreparedDynamicExpression, StampUsesTheBuildsOutputsUnlessOverridden) {
    // z is allocated now but stays out of the build; it comes into play only as an override
    // further down.
    const Tensor x = fp32Tensor({2}, {1, 2}), y = fp32Tensor({2}, {0, 0}), z = fp32Tensor({2}, {0, 0});
    const PreparedDynamicExpression prepared = preparedDoubling(x, y);
    Stream stream(0);

    const StampedExecutionPlan own = prepared.stamp();
    own.runOn(stream);
    // The results appear in the caller's own y, which shows that the plan wrote to the
    // preallocated tensor and not to one of its own.
    EXPECT_EQ(readFloats(y), (std::vector<float>{2, 4}));
    EXPECT_EQ(readFloats(own.getOutputs().at("z")), (std::vector<float>{2, 3}));

    // An override adds an output tensor; the prepared expression keeps its own map.
    const StampedExecutionPlan overridden = prepared.stamp({{"z", z}});
    overridden.runOn(stream);
    // Reading z directly, not through the plan's outputs, shows that the override tensor itself
    // was written: 1 + 1 and 2 + 1.
    EXPECT_EQ(readFloats(z), (std::vector<float>{2, 3}));
    EXPECT_EQ(prepared.preallocatedOutputs.size(), 1u);

    // Type and shape fit the output, so the placement is the only thing left to refuse.
    const Tensor onHost(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::FP32, {2}));
    EXPECT_EQ(VexaTest::thrownText([&] { prepared.stamp({{"z", onHost}}); }),
              "PreparedDynamicExpression preallocated output override 'z' is not on GPU.");
    EXPECT_EQ(VexaTest::thrownText([&] { prepared.stamp({{"z", Tensor()}}); }),
              "PreparedDynamicExpression preallocated output override 'z' is not initialized.");
    // The validator is called directly with an empty map. The flag makes emptiness an error, and
    // the last argument is the wording used for the entries in the message.
    EXPECT_EQ(VexaTest::thrownText([&] { PreparedDynamicExpression::validateTensorMap({}, stream, true, "stamp input"); }),
              "PreparedDynamicExpression requires at least one stamp input.");
}

TEST(PreparedDynamicExpression, StandaloneBackwardNeedingForwardStateIsRefused) {
    const Tensor x = fp32Tensor({2}, {1, 2}), dy = fp32Tensor({2}, {1, 1});
    const FusedEquation forward =
        FusedEquation::compile(Expression::outputs({{"y", Expression::input("x").sigmoid()}}).physicalOutputs(), 0);
    DynamicExpressionBuild build;
    // The derivative of a sigmoid is y * (1 - y), which uses the computed output y. A backward
    // equation compiled from it therefore depends on a value of the forward run.
    build.equation = std::make_shared<FusedEquation>(forward.compileBackward({"x"}, std::string("dy")));
    // Both x and the incoming gradient dy are supplied, so the refusal cannot come from a missing
    // input.
    build.stampInputs = {{"x", x}, {"dy", dy}};
    // Construction stands outside thrownText, so it has to succeed; the refusal belongs to
    // stamp().
    const PreparedDynamicExpression prepared(std::move(build), Stream(0));
    EXPECT_EQ(VexaTest::thrownText([&] { prepared.stamp(); }),
              "This FusedEquation backward requires retained values and/or backend state from its matching real "
              "forward execution and cannot be stamped, compiled for execution, or run standalone. Backward never "
              "reconstructs computed forward state. Use stampForwardBackwardPair() (Python: "
              "stamp_forward_backward_pair()) or a training path that binds retained-forward state.");
}

TEST(RaggedCustomLossNames, OnlyTheDoubleUnderscorePrefixIsReserved) {
    // Near misses of the reserved prefix: one leading underscore, two trailing ones, and a name
    // shorter than the prefix itself.
    for (const char *name : {"_x", "x__", "_", "x"})
        EXPECT_EQ(VexaTest::thrownText([&] { validateRaggedCustomLossPublicName(name, "loss output"); }), "<no exception>")
            << name;
    // The empty name has a message of its own. The second argument is the role of the name, and it
    // is inserted into the text.
    EXPECT_EQ(VexaTest::thrownText([] { validateRaggedCustomLossPublicName("", "labels input"); }),
              "RaggedCustomLoss labels input name cannot be empty.");
    EXPECT_EQ(VexaTest::thrownText([] { validateRaggedCustomLossPublicName("__x", "loss output"); }),
              "RaggedCustomLoss loss output names cannot begin with '__'; that prefix is reserved by Vexa.");
}

}  // namespace
