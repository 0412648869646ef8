/*
 * Follows a parameter through its life: storage is created on an input's device, an initializer or
 * optimizer is compiled against it, and updates are then applied and clamped. The tests also cover
 * the flags that stop training, the named inputs that decide placement, and the copying of
 * constraints. The last test covers the registry that holds parameters by name. Order matters
 * throughout, as several calls are refused until storage, an initializer or an optimizer is in
 * place.
 */
#include "DeepLearning/Implementation/Initializers/UniformRandom.h"
#include "DeepLearning/Implementation/Parameter/Parameterizable.h"
#include "DeepLearning/Implementation/Parameter/PhysicalParameter.h"
#include "Utilities/Expression/Canonical/CanonicalForm.h"

#include "Support/ConstantUpdateOptimizer.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

// Each call builds a separate parameter of four FP32 values with no storage yet, so tests do not
// share state through it.
std::shared_ptr<PhysicalParameter> parameter(const std::string &name, bool trainable = true) {
    return std::make_shared<PhysicalParameter>(name, trainable, std::vector<uint64_t>{4}, DataType::FP32);
}

// Differs from the parameter in both type and shape, so storage that copied either from the input
// would be noticed.
Tensor gpuInput() { return Tensor(gpu0(), TensorDescriptor(DataType::FP16, {8, 3})); }

}  // namespace

TEST(PhysicalParameter, ApplyGradientUpdatesThenClampsOnTheGradientUpdateStream) {
    Stream updates(0);
    auto weights = parameter("weights");
    weights->compileStorage(gpuInput());
    EXPECT_EQ(weights->getStorage()->getDescriptor(), TensorDescriptor(DataType::FP32, {4}))
        << "the parameter's own shape and type, on the input's device";
    EXPECT_EQ(weights->getStorage()->getPlacement(), gpu0());
    auto optimizer = std::make_shared<ConstantUpdateOptimizer>(5.0);
    // The optimizer has to be set before compileOptimizer(), which is refused without one when
    // training is wanted.
    weights->setOptimizer(optimizer);
    weights->addConstraint(std::make_shared<MaxParameterConstraint>(1.0));
    weights->compileOptimizer(updates, false, true);
    weights->compileOptimizer(updates, false, true);
    EXPECT_EQ(optimizer->compileCount, 1) << "a compiled optimizer is not compiled again";
    EXPECT_TRUE(optimizer->streamUsed() == updates);

    // True reports that an update was made; parameters that do not train return false instead.
    EXPECT_TRUE(weights->applyGradient(24));
    // The batch size reaches the optimizer unchanged and in a single call.
    EXPECT_EQ(optimizer->batchSizes, std::vector<uint32_t>{24});
    EXPECT_EQ(readTensor<float>(weights->getStorage().value()), std::vector<float>(4, 1.0f))
        << "the clamp ran after the update";
}

TEST(PhysicalParameter, FlagsDecideWhetherItTrains) {
    Stream updates(0);
    // For a non-trainable parameter, applyGradient() quietly returns false, while compiling an
    // optimizer or switching training is a failed check.
    auto frozen = parameter("frozen", false);
    EXPECT_FALSE(frozen->applyGradient(1)) << "no optimizer needed";
    EXPECT_TRUE(isFailedCheck(thrownText([&] { frozen->compileOptimizer(updates, false, true); }), "trainable == true"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { frozen->setTrainingEnabled(false); }), "isTrainable()"));
    EXPECT_FALSE(frozen->isTrainingStateEnabled());

    auto inferenceOnly = parameter("inferenceOnly");
    // With the second argument true, the absence of an optimizer is no error, unlike for the
    // parameter 'missing' below.
    inferenceOnly->compileOptimizer(updates, true, true);
    EXPECT_TRUE(inferenceOnly->getGradientUpdateStream().has_value()) << "the stream is stored, nothing compiled";
    EXPECT_FALSE(inferenceOnly->applyGradient(1));
    // Two different questions: the parameter does not train in this setup, yet its own training
    // switch is still on.
    EXPECT_FALSE(inferenceOnly->isTrainingEnabled());
    EXPECT_TRUE(inferenceOnly->isTrainingStateEnabled());

    // Without an optimizer both steps fail, so a trainable parameter cannot silently skip its
    // updates.
    auto missing = parameter("missing");
    missing->compileStorage(gpuInput());
    EXPECT_TRUE(isFailedCheck(thrownText([&] { missing->compileOptimizer(updates, false, true); }), "hasOptimizer()"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { missing->applyGradient(1); }), "optimizer != nullptr"));

    auto expression = parameter("expression");
    expression->setExpressionBased(true);
    // Turning training off on an expression-based parameter is allowed, but it marks the
    // expression as outdated, and applyGradient() is refused while that mark is set.
    expression->setTrainingEnabled(false);
    EXPECT_TRUE(expression->needsExpressionRecompile());
    EXPECT_TRUE(isFailedCheck(thrownText([&] { expression->applyGradient(1); }), "!needExpressionRecompile"));

    auto placed = parameter("placed");
    placed->compileStorage(gpuInput());
    // Clearing drops the tensor but not the record that storage was once created, so the parameter
    // still counts as placed and its training state stays locked.
    placed->clearStorage();
    EXPECT_FALSE(placed->getStorage().has_value());
    EXPECT_TRUE(placed->isStorageInitialized());
    placed->setTrainingEnabled(true);  // no change: accepted
    EXPECT_EQ(thrownText([&] { placed->setTrainingEnabled(false); }),
              "Cannot change the training-enabled state of placed legacy parameter 'placed'. Re-place the network so "
              "backward requirements, optimizer storage, and stream assignment can be rebuilt.");
    // The refused call left the switch as it was.
    EXPECT_TRUE(placed->isTrainingStateEnabled());
    EXPECT_FALSE(placed->applyConstraints()) << "no constraints: needs neither storage nor stream";
}

TEST(PhysicalParameter, StorageCreationAndContexts) {
    // A context maps names to input tensors. Empty, it prints as <None> and cannot place a
    // parameter.
    PhysicalParameter::StorageContext context;
    EXPECT_EQ(context.getInputNamesString(), "<None>");
    EXPECT_TRUE(isFailedCheck(thrownText([&] { parameter("p")->compileStorage(context); }), "!inputNames.empty()"));
    // "b" is added first and lives on the CPU, while "a" lives on the GPU. The placement checked
    // below therefore shows that name order decides, not insertion order.
    context.inputs.emplace("b", Tensor(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::FP32, {1})));
    context.inputs.emplace("a", gpuInput());
    EXPECT_EQ(context.getInputNamesString(), "[\"a\", \"b\"]");
    // The unnamed accessor works only for exactly one input; with two it refuses and lists the
    // names to choose from.
    EXPECT_EQ(thrownText([&] { (void)context.getFeatureInput(); }),
              "Parameter::StorageContext::getFeatureInput: There is not exactly 1 input available; use "
              "Parameter::StorageContext::getInput(name) instead. Available inputs: [\"a\", \"b\"]");
    EXPECT_EQ(thrownText([&] { (void)context.getInput("c"); }),
              "Parameter::StorageContext: No input named \"c\". Available inputs: [\"a\", \"b\"]");
    auto fromContext = parameter("p");
    fromContext->compileStorage(context);
    EXPECT_EQ(fromContext->getStorage()->getPlacement(), gpu0()) << "the input whose name sorts first";

    // A parameter may be constructed without a shape, but storage cannot be created until it has
    // one.
    PhysicalParameter shapeless("shapeless", true);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { shapeless.compileStorage(gpuInput()); }), "shape.has_value()"));
    EXPECT_TRUE(isFailedCheck(thrownText([] { PhysicalParameter("", true); }), "!name.empty()"));

    Stream stream(0);
    auto filled = parameter("filled");
    EXPECT_TRUE(isFailedCheck(thrownText([&] { filled->initialize(stream); }), "hasInitializer()"));
    filled->setInitializer(std::make_shared<ConstantInitializer>(3.0f));
    // The initializer is bound to the storage tensor, so compiling it before compileStorage()
    // finds an empty optional.
    EXPECT_THROW(filled->compileInitializer(), std::bad_optional_access);
    filled->compileStorage(gpuInput());
    // The two numbers are the fan counts handed on to the initializer, fan-in first.
    filled->compileInitializer(2, 3);
    EXPECT_EQ(filled->getInitializer()->getLayerFanOut(), 3u);
    filled->initialize(stream);
    EXPECT_EQ(readTensor<float>(filled->getStorage().value()), std::vector<float>(4, 3.0f));
}

TEST(PhysicalParameter, ConstraintsAreOwnedClonesAndFoldIntoDenseUpdates) {
    auto weights = parameter("weights");
    EXPECT_EQ(thrownText([&] { weights->addConstraint(nullptr); }),
              "Cannot add a null ParameterConstraint to parameter weights.");
    auto minimum = std::make_shared<MinParameterConstraint>(0.0);
    // The parameter stores clones, so the caller's objects stay independent of it.
    weights->setConstraints({minimum, std::make_shared<MaxParameterConstraint>(1.0)});
    const auto first = weights->getConstraints();
    const auto second = weights->getConstraints();
    ASSERT_EQ(first.size(), 2u);
    // Each call to getConstraints() returns new copies, so changing a returned constraint does not
    // affect the parameter.
    EXPECT_NE(first[0].get(), second[0].get());
    EXPECT_NE(first[0].get(), minimum.get());
    EXPECT_EQ(first[1]->getConstraintType(), "max");
    EXPECT_TRUE(weights->supportsDenseExpressionConstraintFusion());

    const Expression update = Expression::input("updated");
    const auto text = [](const Expression &expression) { return canonicalize(expression.expression()); };
    // The constraints wrap the update in list order: the lower bound 0 becomes the inner max and
    // the upper bound 1 the outer min.
    EXPECT_EQ(text(weights->applyDenseExpressionConstraints(update, "layer_weights_constraints__")),
              text(update.max(Expression::constantScalar(0)).min(Expression::constantScalar(1))));
    // With no constraints the expression comes back unchanged.
    EXPECT_EQ(text(parameter("plain")->applyDenseExpressionConstraints(update, "x")), text(update));
}

TEST(Parameterizable, RegistryKeepsNamesUniqueAndDropsBySwapping) {
    Parameterizable registry;
    EXPECT_TRUE(registry.listParameters().empty());
    registry.addParameter(parameter("a"));
    registry.addParameter(parameter("b"));
    registry.addParameter(parameter("c"));
    EXPECT_EQ(thrownText([&] { registry.addParameter(parameter("b")); }),
              "Parameter b listed more than once in parameterizable layer.");
    EXPECT_EQ(thrownText([&] { registry.addParameter(nullptr); }), "Null parameter encountered.");
    // Neither refused addition left a trace, and the order is that of insertion.
    EXPECT_EQ(registry.listParameters(), (std::vector<std::string>{"a", "b", "c"}));

    // Dropping moves the last entry into the gap: removing "a" from {a, b, c} puts "c" first and
    // gives {c, b}. An unknown name changes nothing, and dropping the last entry just shortens the
    // list.
    const struct {
        const char *drop;
        std::vector<std::string> remaining;
    } steps[] = {{"a", {"c", "b"}}, {"missing", {"c", "b"}}, {"b", {"c"}}, {"c", {}}};
    for (const auto &step : steps) {
        registry.dropParameter(step.drop);
        EXPECT_EQ(registry.listParameters(), step.remaining) << "after dropping " << step.drop;
        // Lookup by name must follow the moved entry. A stale position for "c" after dropping "a"
        // would fail here.
        for (const std::string &name : step.remaining)
            EXPECT_EQ(registry.getParameter(name)->getName(), name);
    }
    // The emptied registry accepts the dropped names again and lists them as added, not sorted.
    registry.addParameter(parameter("b"));
    registry.addParameter(parameter("a"));
    EXPECT_EQ(registry.listParameters(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(registry.getParameters().size(), 2u);
    EXPECT_EQ(thrownText([&] { (void)registry.getParameter("z"); }),
              "Parameter z is not a parameter of the parameterizable layer.");
    // A registered parameter without storage is found by name, but reading its storage throws
    // until compileStorage() has run.
    EXPECT_THROW((void)registry.getParameterStorage("a"), std::bad_optional_access);
    registry.getParameter("a")->compileStorage(gpuInput());
    EXPECT_TRUE(registry.getParameterStorage("a") == registry.getParameter("a")->getStorage().value());
}
