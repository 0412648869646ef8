// The custom optimizer: construction and update-output rules, the fused dense form's names, and the
// state it creates and keeps.
#include "DeepLearning/Implementation/Layers/Optimizers/Adam.h"
#include "DeepLearning/Implementation/Layers/Optimizers/CustomOptimizer.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Sgd.h"
#include "OptimizerStepHarness.h"
#include "Support/ThrownText.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <gtest/gtest.h>

#include <set>

using namespace VexaImplementation;
using OptimizerTest::readTensorValues;
using OptimizerTest::writeTensor;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

namespace {

using Spec = CustomOptimizerStateSpec;

/// w' = w - lr g, v' = v + g: a builder with one state "v" and one scalar "lr".
CustomOptimizerUpdateExpression plainUpdate(const CustomOptimizerUpdateContext &c) {
    // The scalar name must match what makeOptimizer's callback supplies, "lr" after the prefix. It
    // is a runtime value, not a constant in the expression.
    const Expression lr = c.runtimeScalar("lr", DataType::FP32, DataType::FP32);
    // Both outputs read the values from before the step: the new v does not enter the weight
    // update. The output names, not their positions, tie the expressions to the tensors.
    return {{"weights", c.weights(DataType::FP32, DataType::FP32) - lr * c.gradient()},
            {"v", c.state("v", DataType::FP32, DataType::FP32) + c.gradient()}};
}

// The scalar callback ignores the batch size and returns 0.5 under the prefixed name, so a refusal
// of a batch size in these tests cannot come from it.
std::shared_ptr<CustomOptimizer> makeOptimizer(std::vector<Spec> specs, CustomOptimizerUpdateExpressionBuilder builder) {
    return std::make_shared<CustomOptimizer>(
        5, std::move(specs), std::move(builder),
        [](uint32_t, const std::string &prefix) -> Optimizer::ScalarMap { return {{prefix + "lr", 0.5f}}; }, false);
}

Tensor gpuTensor(std::vector<uint64_t> dims, DataType type = DataType::FP32) {
    return Tensor(VexaTest::gpu0(), TensorDescriptor(type, std::move(dims)));
}

TEST(CustomOptimizer, ConstructionRefusesBadStateSpecs) {
    // A missing shape and an empty shape are different things: nullopt makes the state follow the
    // weights, while an empty vector is refused.
    const std::vector<std::pair<std::vector<Spec>, std::string>> cases = {
        {{{"", DataType::FP32, std::nullopt, false}}, "CustomOptimizer state name cannot be empty."},
        {{{"gradient", DataType::FP32, std::nullopt, false}}, "CustomOptimizer state name 'gradient' is reserved."},
        {{{"weights_in", DataType::FP32, std::nullopt, false}}, "CustomOptimizer state name 'weights_in' is reserved."},
        {{{"__m", DataType::FP32, std::nullopt, false}}, "CustomOptimizer state name cannot start with __: __m"},
        {{{"v", DataType::FP32, std::nullopt, false}, {"v", DataType::FP32, std::nullopt, false}},
         "Duplicate CustomOptimizer state name: v"},
        {{{"v", DataType::FP32, std::vector<uint64_t>{}, false}}, "CustomOptimizer state 'v' shape cannot be empty."},
        {{{"v", DataType::FP32, std::vector<uint64_t>{3, 0}, false}},
         "CustomOptimizer state 'v' shape cannot contain zero dimensions."},
    };
    // The builder is valid throughout, so the state list is the only possible cause, and the
    // refusal comes from construction, before any weights are known.
    for (const auto &[specs, message] : cases) EXPECT_EQ(thrownText([&] { makeOptimizer(specs, plainUpdate); }), message);
    EXPECT_EQ(thrownText([] { makeOptimizer({}, {}); }), "CustomOptimizer requires an update expression builder.");
    // The name "m" passes where "__m" was refused, so it is the leading underscores that matter.
    EXPECT_NO_THROW(makeOptimizer({{"m", DataType::FP32, std::nullopt, false}}, plainUpdate));
}

TEST(CustomOptimizer, UpdateOutputsMustBeWeightsAndKnownStates) {
    // A valid expression for the weights, so in the cases that use it only the output names are
    // wrong.
    const auto w = [](const CustomOptimizerUpdateContext &c) { return c.weights(DataType::FP32, DataType::FP32); };
    const std::vector<std::pair<CustomOptimizerUpdateExpressionBuilder, std::string>> cases = {
        {[](const CustomOptimizerUpdateContext &) { return CustomOptimizerUpdateExpression{}; },
         "CustomOptimizer update expression must produce at least the 'weights' output."},
        {[w](const CustomOptimizerUpdateContext &c) { return CustomOptimizerUpdateExpression{{"velocity", w(c)}}; },
         "CustomOptimizer update expression returned unknown output 'velocity'."},
        {[w](const CustomOptimizerUpdateContext &c) {
             // Both entries reach the check, so the returned outputs are not silently merged by
             // name.
             return CustomOptimizerUpdateExpression{{"weights", w(c)}, {"weights", w(c)}};
         },
         "CustomOptimizer update expression returned duplicate output 'weights'."},
        {[w](const CustomOptimizerUpdateContext &c) { return CustomOptimizerUpdateExpression{{"", w(c)}}; },
         "CustomOptimizer update expression output name cannot be empty."},
        {[w](const CustomOptimizerUpdateContext &c) { return CustomOptimizerUpdateExpression{{"v", w(c)}}; },
         "CustomOptimizer update expression must produce a 'weights' output."},
    };
    Stream stream(0);
    for (const auto &[builder, message] : cases) {
        // Declares "v" so that the last case returns a known state and fails only for lack of
        // "weights". Construction succeeds for each builder here; the outputs are examined when
        // the optimizer is compiled.
        const auto optimizer = makeOptimizer({{"v", DataType::FP32, std::nullopt, false}}, builder);
        EXPECT_EQ(thrownText([&] { optimizer->compile(gpuTensor({4}), stream, true); }), message);
    }
}

TEST(CustomOptimizer, StateTensorsAreZeroedAndShapedFromTheirSpecs) {
    // One state per rule: "v" takes the weights' shape and its own type, "h" sets the flag that
    // makes it take the weights' type, and "s" fixes its own shape.
    const auto optimizer = makeOptimizer({{"v", DataType::FP32, std::nullopt, false},
                                          {"h", DataType::FP16, std::nullopt, true},
                                          {"s", DataType::FP32, std::vector<uint64_t>{2, 1}, false}},
                                         plainUpdate);
    // BF16 differs from every type named in the specs, so the BF16 expected for "h" can only have
    // come from the weights.
    Tensor weights = gpuTensor({2, 3}, DataType::BF16);
    Stream stream(0);
    // Passing false creates the states but no gradient tensor, which is why updateWeights is
    // refused below.
    optimizer->compile(weights, stream, false);
    EXPECT_FALSE(optimizer->getWeightsGradient().has_value());
    const std::vector<std::tuple<std::string, std::vector<uint64_t>, DataType>> expected = {
        {"v", {2, 3}, DataType::FP32}, {"h", {2, 3}, DataType::BF16}, {"s", {2, 1}, DataType::FP32}};
    for (const auto &[name, dims, type] : expected) {
        const std::optional<Tensor> state = optimizer->getStateTensor(name);
        // Asserted, because the lines below dereference the optional.
        ASSERT_TRUE(state.has_value()) << name;
        EXPECT_EQ(state->getDimensions(), dims) << name;
        EXPECT_EQ(state->getDataType(), type) << name;
        EXPECT_EQ(state->getPlacement(), weights.getPlacement()) << name;
    }
    EXPECT_EQ(readTensorValues(*optimizer->getStateTensor("v")), std::vector<double>(6, 0.0));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { optimizer->updateWeights(4); }), "weightsGradient.has_value()"));
    // A second compile is refused even though the first one was made without a gradient.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { optimizer->compile(weights, stream, true); }), "!compiled"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { optimizer->denseUpdateRuntimeScalars(0, ""); }), "batchSize > 0"));

    // The clone takes the specs and the builder but neither the compiled status nor the state
    // tensors. That is why it can be compiled for weights of another shape.
    const std::shared_ptr<Optimizer> copy = optimizer->clone();
    EXPECT_FALSE(copy->isCompiled());
    EXPECT_FALSE(dynamic_cast<CustomOptimizer &>(*copy).getStateTensor("v").has_value());
    EXPECT_NO_THROW(copy->compile(gpuTensor({5, 1}), stream, true));
}

// Training state restored into the optimizer's parameters before compilation is checked, never reset.
TEST(CustomOptimizer, RestoredStateMustMatchItsSpec) {
    const auto optimizer = makeOptimizer({{"v", DataType::FP32, std::nullopt, false}}, plainUpdate);
    const Tensor weights = gpuTensor({4});
    // Name and shape agree with the spec and only the type differs, FP16 against FP32, so the type
    // check is the one reached.
    auto restored = std::make_shared<PhysicalParameter>("v", false, std::vector<uint64_t>{4}, DataType::FP16);
    restored->compileStorage(weights);
    // Must come before compile, which then finds a parameter called "v" and checks it in place of
    // creating a new one.
    optimizer->addParameter(restored);
    Stream stream(0);
    EXPECT_EQ(thrownText([&] { optimizer->compile(weights, stream, true); }),
              "CustomOptimizer state 'v' storage dtype does not match the requested dtype.");
}

TEST(CustomOptimizer, WeightsMustBeOnTheGpu) {
    const auto optimizer = makeOptimizer({}, plainUpdate);
    Stream stream(0);
    // Compiled with weights on the GPU first, so the refusal below concerns the tensor passed to
    // toDenseUpdateExpression and not the one used for compiling.
    optimizer->compile(gpuTensor({4}), stream, false);
    Tensor hostWeights(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::FP32, {4}));
    // The optimizer has no state "v", yet plainUpdate would ask for it; the expected message shows
    // that the placement is checked before the builder's expression matters.
    EXPECT_EQ(thrownText([&] { optimizer->toDenseUpdateExpression(hostWeights, Expression::input("g"), ""); }),
              "CustomOptimizer weights tensor must be on GPU.");
}

// A fusing owner binds the expression under its own prefix, supplies the gradient as an expression
// and runs the update in a plan of its own.
TEST(CustomOptimizer, FusedDenseUpdateCarriesThePrefixOnInputsAndScalarsOnly) {
    const std::string prefix = "__optimizer_fused_kernel__";
    const auto optimizer = std::make_shared<Adam>(7, 0.01f, 0.9f, 0.999f, 1e-8f, false);
    Tensor weights = gpuTensor({2, 3});
    writeTensor(weights, {1, 2, 3, 4, 5, 6});
    Stream stream(0);
    // No gradient tensor is created, since the owner supplies the gradient as an expression.
    optimizer->compile(weights, stream, false);
    ASSERT_TRUE(optimizer->supportsDenseUpdateFusion());

    const DenseOptimizerExpression fused =
        optimizer->toDenseUpdateExpression(weights, Expression::input("owner_gradient", DataType::FP32, DataType::FP32), prefix);
    std::set<std::string> inputNames;
    for (const auto &[name, tensor] : fused.inputTensors) inputNames.insert(name);
    // The owner's gradient is not among these tensors, so the owner has to bind it itself before
    // stamping. The prefix keeps the optimizer's inputs from colliding with the owner's names.
    EXPECT_EQ(inputNames, (std::set<std::string>{prefix + "weights_in", prefix + "m_in", prefix + "v_in"}));
    std::vector<std::string> outputNames;
    for (const NamedOutput &output : fused.outputs.outputs) outputNames.push_back(output.name);
    // Compared as a vector because order counts here: weights first, then the states, all without
    // the prefix.
    EXPECT_EQ(outputNames, (std::vector<std::string>{"weights", "m", "v"}));
    // The outputs are written into the optimizer's own tensors, so running the owner's plan
    // updates weights and moments in place with no copy back.
    EXPECT_EQ(fused.preallocatedOutputTensors.at("weights"), weights);
    EXPECT_EQ(fused.preallocatedOutputTensors.at("m"), *optimizer->getStateTensor("m"));

    const Optimizer::ScalarMap scalars = optimizer->denseUpdateRuntimeScalars(2, prefix);
    for (const auto &[name, value] : scalars) EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
    // The reciprocal of the batch size of 2, which turns a summed gradient into a mean.
    EXPECT_FLOAT_EQ(scalars.at(prefix + "invBatchLossScale"), 0.5f);

    // A step of the owner's plan moves the weights by about alpha against the gradient's sign.
    Tensor ownerGradient = gpuTensor({2, 3});
    // Magnitude 2 with a batch of 2 gives a mean gradient of 1 or -1. On Adam's first step the
    // corrected moments cancel to the sign, so each weight moves by alpha = 0.01: 1 becomes 0.99
    // and 2 becomes 2.01.
    writeTensor(ownerGradient, {2, -2, 2, -2, 2, -2});
    FusedEquation::TensorMap inputs = fused.inputTensors;
    inputs.emplace("owner_gradient", ownerGradient);
    const FusedEquation equation = FusedEquation::compileWithOptions(fused.outputs, 0, false);
    // Binds the preallocated tensors as outputs; leaving them out would leave the weights read
    // below unconnected to the plan's results.
    StampedExecutionPlan plan = equation.stamp(inputs, stream, {}, fused.preallocatedOutputTensors, {});
    plan.runOn(stream, scalars);
    // The run is queued on the stream, so it has to finish before the weights are read.
    stream.synchronize();
    const std::vector<double> updated = readTensorValues(weights);
    const std::vector<double> expected = {0.99, 2.01, 2.99, 4.01, 4.99, 6.01};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(updated[i], expected[i], 1e-5) << i;
}

// Note [Moment constants as runtime scalars]: a new beta1 reaches a compiled plan at the next step.
TEST(CustomOptimizer, AdamMomentDecayChangesWithoutARebuild) {
    const auto optimizer = std::make_shared<Adam>(7, 0.01f, 0.9f, 0.999f, 1e-8f, false);
    Tensor weights = gpuTensor({2});
    writeTensor(weights, {0, 0});
    Stream stream(0);
    optimizer->compile(weights, stream, true);
    // The gradient tensor exists only because compile was given true, and it can be filled only
    // after that. With a batch of 1 its values are used undivided.
    writeTensor(*optimizer->getWeightsGradient(), {1, 1});
    optimizer->updateWeights(1);
    // Set between two steps of the same compiled optimizer. The value expected below tells the
    // cases apart: 0.9 for both steps would give 0.19, and 0.5 for both would give 0.75.
    optimizer->setBeta1(0.5f);
    optimizer->updateWeights(1);
    stream.synchronize();
    // m after two steps: 0.1 with beta1 = 0.9, then 0.5 * 0.1 + 0.5 * 1 = 0.55.
    EXPECT_NEAR(readTensorValues(*optimizer->getStateTensor("m"))[0], 0.55, 1e-6);
    // A beta1 of 1 would make the bias correction 1 - beta1^t zero, and that is a divisor.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { optimizer->setBeta1(1.0f); }), "beta1 < 1.0f"));
    // The refused call left the earlier value in place.
    EXPECT_FLOAT_EQ(optimizer->getBeta1(), 0.5f);
    EXPECT_TRUE(isFailedCheck(thrownText([] { Adam(1, 0.01f, 1.0f, 0.999f, 1e-8f, false); }), "state->beta1 < 1.0f"));
}

TEST(Sgd, LearningRateDecaysPerEpoch) {
    // Rate 0.1, decay 0.5, starting at epoch 2: 0.1 * (1 - 0.5)^2 = 0.025.
    Sgd sgd(1, 0.1f, 0.5f, 0.0f, false, 2);
    EXPECT_FLOAT_EQ(sgd.getCurrentLearningRate(), 0.025f);
    // The scalar is the learning rate already divided by the batch size, the same quotient
    // sgdReference forms in float.
    EXPECT_FLOAT_EQ(sgd.denseUpdateRuntimeScalars(32, "").at("step"), 0.025f / 32);
    // Moving to epoch 3 recomputes the rate from the initial one: 0.1 * 0.5^3 = 0.0125.
    EXPECT_FLOAT_EQ(sgd.updateHyperParameters(3, 7, 100).at("currentLearningRate"), 0.0125f);
    // A restored learning rate survives a report of the same epoch, and a clone follows the formula.
    sgd.restoreHyperParameters({{"currentLearningRate", 0.3f}});
    // Only a change of epoch recomputes the rate, so another step within epoch 3 keeps the
    // restored 0.3.
    EXPECT_FLOAT_EQ(sgd.updateHyperParameters(3, 8, 100).at("currentLearningRate"), 0.3f);
    // The clone works the rate out again for epoch 3 and does not inherit the override.
    EXPECT_FLOAT_EQ(dynamic_cast<Sgd &>(*sgd.clone()).getCurrentLearningRate(), 0.0125f);
    sgd.restoreHyperParameters({{"epoch", 1.0f}});
    // Restoring an epoch without a rate recomputes it, 0.1 * 0.5 = 0.05, and drops the 0.3
    // restored earlier.
    EXPECT_FLOAT_EQ(sgd.getCurrentLearningRate(), 0.05f);
    // Tells (1 - decay)^epoch from decay^epoch, which the 0.5 used above cannot: a decay of 1
    // gives 0 here, not 0.1.
    EXPECT_FLOAT_EQ(Sgd::learningRateForEpoch(0.1f, 1.0f, 1), 0.0f);
    // A decay above 1 would make the base 1 - decay negative, and the rate would change sign from
    // epoch to epoch.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { sgd.setDecay(1.5f); }), "decay <= 1.0f"));
    EXPECT_FLOAT_EQ(sgd.getDecay(), 0.5f);

    // Momentum given after construction has no velocity state to write.
    Sgd late(1, 0.1f, 0.0f, 0.0f, false, 0);
    // The states are fixed at construction, where a momentum of 0 declared none, but the update
    // expression is built at compile and then sees 0.9. It returns a "velocity" output that
    // matches no state.
    late.setMomentum(0.9f);
    Stream stream(0);
    EXPECT_EQ(thrownText([&] { late.compile(gpuTensor({3}), stream, true); }),
              "CustomOptimizer update expression returned unknown output 'velocity'.");
}

}  // namespace
