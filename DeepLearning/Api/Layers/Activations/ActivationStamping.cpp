// The expression-backed stamping and memory estimate of the activations (see Activation.h).
#include "DeepLearning/Api/Layers/Activations/Activation.h"

#include "DeepLearning/Api/Layers/EpilogueNameRules.h"
#include "DeepLearning/Implementation/Layers/CustomLayer.h"
#include "DeepLearning/Implementation/Layers/RaggedCustomLayer.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/DynamicExpression.h"
#include "Utilities/Expression/Outputs.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::Expression;
using VexaImplementation::RaggedExpression;

namespace {
// Turns an activation's expression and optional epilogue into an executable layer, and estimates
// the memory of its tensors. stamp first has stampExpressionBackedActivation build the layer, then
// connects it to the driving layer. Dense input becomes a CustomLayer; ragged input is passed on
// to stampRagged, which builds a RaggedCustomLayer. Both paths apply the epilogue through the same
// name rules and put the epilogue inputs after the activation's own ports. The feature input and
// output must be bound before stamping or estimating.
const EpilogueNameRules &rulesActivationStamping() { return epilogueNameRules(EpilogueOwner::ACTIVATION); }
}  // namespace

std::shared_ptr<VexaImplementation::Layer> Activation::stamp(VexaImplementation::TensorPlacement placement,
                                                             std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                             std::shared_ptr<Layer> drivingApiLayer,
                                                             Tensor connectingApiTensor, bool inferenceOnly) const {
    // Building comes first because its checks cover the connecting tensor, so a tensor that does
    // not belong to this activation is rejected before any connection is made.
    std::shared_ptr<VexaImplementation::Layer> layer =
        stampExpressionBackedActivation(placement, connectingApiTensor, inferenceOnly);
    connectStampedLayer(drivingLayer, layer, drivingApiLayer, connectingApiTensor);
    return layer;
}

// Note [Activation then epilogue]
// A standalone activation with an epilogue computes the activation first and hands its result to
// the epilogue as "__activation_epilogue_input", exactly as a learning layer applies its fused
// activation before its own epilogue. Substituting the raw input instead would skip the activation
// (a Relu with epilogue x + b would compute input + b).
std::shared_ptr<VexaImplementation::Layer> Activation::stampExpressionBackedActivation(
    VexaImplementation::TensorPlacement placement, Tensor connectingApiTensor, bool inferenceOnly) const {
    VEXA_CHECK(initialized);
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    // Any tensor listed by getFeatureInputs may be the connecting one, not only featureInput. An
    // empty list leaves the flag false and fails the check.
    bool knownInput = false;
    for (const Tensor &input : getFeatureInputs())
        knownInput = knownInput || input == connectingApiTensor;
    VEXA_CHECK(knownInput);
    if (raggedFeatureInput.has_value()) {
        // stampRagged leaves its layer unnamed, so the name is set here.
        std::shared_ptr<VexaImplementation::Layer> layer = stampRagged(placement, inferenceOnly);
        layer->setName(getLayerType());
        return layer;
    }

    // Port numbers follow the order of this list: epilogue inputs a and b give ports feature_input
    // 0, a 1 and b 2. The first name must match the one used in Expression::input below.
    std::vector<std::string> inputNames = {"feature_input"};
    for (const std::string &name : epilogueInputNames())
        inputNames.push_back(name);
    const VexaImplementation::DataType dataType = featureInput->getDataType();
    const Expression x = Expression::input("feature_input", dataType, dataType);
    // toExpression is the derived class's formula, with settings such as Elu's alpha already built
    // in as constants. That is why the layer below gets an empty parameter list.
    Expression result = toExpression(x);
    if (epilogue.has_value())
        result = rulesActivationStamping().applyTo(*epilogue, result);
    // The output type is taken from the API output tensor, so it does not depend on the type that
    // the activation or epilogue arithmetic happens to yield.
    const VexaImplementation::ExpressionDefinition definition = VexaImplementation::ExpressionDefinition::fromOutputs(
        Expression::outputs({{"feature_output", result.withOutputDType(featureOutput->getDataType())}}));
    auto layer = std::make_shared<VexaImplementation::CustomLayer>(
        VexaImplementation::DynamicExpression::fromExpressionDefinition(definition), inputNames,
        std::vector<std::string>{"feature_output"}, placement, std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>>{},
        inferenceOnly, -1);
    layer->setName(getLayerType());
    return layer;
}

std::shared_ptr<VexaImplementation::Layer> Activation::stampRagged(VexaImplementation::TensorPlacement placement,
                                                                   bool inferenceOnly) const {
    // The two names must equal the first two entries of inputNames below, the packed values and
    // the row offsets.
    const RaggedExpression x = RaggedExpression::input("feature_input", "feature_offsets", raggedFeatureInput->getDescriptor(),
                                                       VexaImplementation::RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT);
    // See Note [Activation then epilogue].
    RaggedExpression result = toRaggedExpression(x);
    // The epilogue is applied to the packed values only. Whatever it does to the descriptor is
    // caught by the comparison below.
    if (epilogue.has_value())
        result = result.mapValues(
            [this](const Expression &values) { return rulesActivationStamping().applyTo(*epilogue, values); });
    // This test has to precede the comparison, which dereferences the optional.
    if (!raggedFeatureOutput.has_value())
        throw std::runtime_error("Ragged activation is missing its logical ragged output.");
    // The expression and the API output must agree on the layout. For example, a gated unit that
    // halves a trailing width of 8 needs an API output whose trailing width is 4.
    if (!(result.getDescriptor() == raggedFeatureOutput->getDescriptor()))
        throw std::runtime_error("Ragged activation expression output descriptor does not match its API output.");

    // Port 0 and the epilogue inputs (ports 2, 3, ...) hold packed values; port 1 the row partition.
    std::vector<std::string> inputNames = {"feature_input", "feature_offsets"};
    const uint64_t inputWidth = RaggedExpression::elementsPerValue(raggedFeatureInput->getDescriptor());
    // Port 1 is left out because it carries offsets, not packed values. inputWidths runs parallel
    // to this list, not to inputNames.
    std::vector<uint32_t> packedPorts = {0};
    std::vector<uint64_t> inputWidths = {inputWidth};
    for (const std::string &name : epilogueInputNames()) {
        // The size is read before the name is appended, so it is the index the name will get. With
        // two epilogue inputs the ports are 2 and 3, packedPorts ends as {0, 2, 3} and inputWidths
        // has three entries. Appending the name first would shift every port by one.
        packedPorts.push_back(static_cast<uint32_t>(inputNames.size()));
        // An epilogue input is declared with the feature input's width, so it must hold as many
        // elements per value as the feature input.
        inputWidths.push_back(inputWidth);
        inputNames.push_back(name);
    }
    const VexaImplementation::ExpressionDefinition definition = VexaImplementation::ExpressionDefinition::fromOutputs(
        Expression::outputs({{"feature_output", result.getValues()}}));
    const Tensor output = raggedFeatureOutput->getValues();
    // The layer is sized by the ragged input's maximum total of values. The 1u after packedPorts
    // is the port of the row partition, matching feature_offsets in inputNames.
    auto layer = std::make_shared<VexaImplementation::RaggedCustomLayer>(
        VexaImplementation::DynamicExpression::fromExpressionDefinition(definition), inputNames,
        std::vector<std::string>{"feature_output"}, placement, std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>>{},
        inferenceOnly, raggedFeatureInput->getMaxTotalValues(), inputWidths,
        std::vector<uint64_t>{RaggedExpression::elementsPerValue(raggedFeatureOutput->getDescriptor())}, packedPorts, 1u,
        static_cast<int64_t>(getId()),
        std::vector<VexaImplementation::CustomLayer::DeclaredOutputDescriptor>{{output.getDataType(), output.getDimensions(), true}});
    return layer;
}

// Adds up the output, the input, the row partition of a ragged input and all epilogue inputs. The
// expression's intermediate results are not counted.
uint64_t Activation::getExpressionBackedActivationMemRequirementInBytes(uint32_t batchSize) const {
    VEXA_CHECK(featureInput.has_value() && featureInput->isInitialized());
    VEXA_CHECK(featureOutput.has_value() && featureOutput->isInitialized());
    uint64_t bytes = featureOutput->getTotalSizeInBytes() + featureInput->getTotalSizeInBytes();
    if (raggedFeatureInput.has_value())
        bytes += raggedFeatureInput->getRowPartitionToken().getTotalSizeInBytes();
    for (const auto &[name, tensor] : epilogueInputs)
        bytes += tensor.getTotalSizeInBytes();
    // Dense sizes are per example and are scaled by the batch; ragged sizes are used as they are.
    // Input, output and one epilogue input of 64 bytes each give 192, so a dense batch of 8 needs
    // 1536 bytes.
    return raggedFeatureInput.has_value() ? bytes : bytes * batchSize;
}

}  // namespace Vexa
