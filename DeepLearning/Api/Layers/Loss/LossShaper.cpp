// See LossShaper.h.
#include "DeepLearning/Api/Layers/Loss/LossShaper.h"

#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Utility/MetadataOnlyReshape.h"
#include "Utilities/TensorOperations/Cub/CubReduction.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::TensorDescriptor;

namespace {
// Defines the layer that reduces a raw loss to its reported shape, and registers its deserializer
// during static initialization so that saved networks can rebuild it. The Builder takes each
// setting once, construct turns them into a shaper outside any network, and build adds that shaper
// to one. Shapes come from the implementation LossShaper's rule, which needs a batch extent in
// front that the interface tensors lack. Both stamp and the memory estimate compare the dimensions
// before and after that rule, and treat unchanged dimensions as nothing to reduce.
const bool lossShaperRegistered = (Loss::register_layer("loss_shaper", LossShaper::deserialize), true);

// The interface has no batch dimension; the implementation shapes need one, so a placeholder
// stands in where only the shape's rule matters.
constexpr uint64_t kPlaceholderBatch = 10;

std::vector<uint64_t> withBatch(uint64_t batchSize, const std::vector<uint64_t> &dimensions) {
    std::vector<uint64_t> withBatchDimension{batchSize};
    withBatchDimension.insert(withBatchDimension.end(), dimensions.begin(), dimensions.end());
    return withBatchDimension;
}

// These names go into the saved JSON and deserialize compares against the same strings, so the two
// must change together.
const char *outputLossTypeName(LossShaper::OutputLossType type) {
    switch (type) {
        case LossShaper::OutputLossType::BATCH:
            return "batch";
        case LossShaper::OutputLossType::PER_EXAMPLE:
            return "per_example";
        case LossShaper::OutputLossType::PER_OUTPUT:
            return "per_output";
    }
    throw std::invalid_argument("Unsupported OutputLossType enum value.");
}
}  // namespace

// Asks the implementation's rule with a placeholder batch and strips the leading extent again, so
// that the result is an interface shape like its input.
std::vector<uint64_t> LossShaper::getApiOutputDimensions(const std::vector<uint64_t> &lossInputDimensions,
                                                         OutputLossType outputLossType) {
    std::vector<uint64_t> implementationOutputLossDimensions = VexaImplementation::LossShaper::getOutputDimensions(
        withBatch(kPlaceholderBatch, lossInputDimensions), outputLossType);
    VEXA_CHECK(!implementationOutputLossDimensions.empty());
    implementationOutputLossDimensions.erase(implementationOutputLossDimensions.begin());
    // A one-dimensional result is empty once its leading extent is gone. An interface tensor of
    // one value is written [1], not [].
    if (implementationOutputLossDimensions.empty())
        return {1};
    return implementationOutputLossDimensions;
}

uint64_t LossShaper::getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                           VexaImplementation::TensorPlacement placement) const {
    VEXA_CHECK(batchSize > 0);
    // The real batch size is used here and not the placeholder, because the byte counts depend on
    // it.
    const std::vector<uint64_t> inputDimensions = withBatch(batchSize, lossInput.getDimensions());
    const std::vector<uint64_t> outputDimensions =
        VexaImplementation::LossShaper::getOutputDimensions(inputDimensions, outputLossType);
    // With nothing to reduce, neither an output buffer nor a workspace is counted.
    if (outputDimensions == inputDimensions)
        return 0;
    // Built only to ask for its workspace size, with the axes the implementation gives for this
    // shape. No reduction is run.
    const VexaImplementation::CubReduction reduction(
        VexaImplementation::CubReductionOp::Sum, VexaImplementation::LossShaper::getReductionAxes(inputDimensions, outputLossType),
        lossOutput.getDataType(), 1.0f);
    const TensorDescriptor input(lossInput.getDataType(), inputDimensions);
    const TensorDescriptor output(lossOutput.getDataType(), outputDimensions);
    const VexaImplementation::Stream stream =
        VexaImplementation::Stream::getNextUploadStream(static_cast<uint32_t>(placement.getDeviceNum()));
    // Output buffer plus reduction workspace. The raw loss itself is not part of this sum.
    return output.getTotalNumElements() * Tensor::elementSizeInBytes(lossOutput.getDataType()) +
           reduction.queryWorkspaceSizeInBytes(input, stream);
}

std::optional<std::string> LossShaper::getInputPortName(const Tensor &tensor) const {
    if (lossInput.isInitialized() && tensor == lossInput)
        return "raw_loss";
    return std::nullopt;
}

std::optional<std::string> LossShaper::getOutputPortName(const Tensor &tensor) const {
    // A shaper without an initialized output names no port, and the test comes before the
    // comparison so that an uninitialized tensor is not matched.
    if (!lossOutput.isInitialized() || tensor != lossOutput)
        return std::nullopt;
    switch (outputLossType) {
        case OutputLossType::BATCH:
            return "batch_loss";
        case OutputLossType::PER_EXAMPLE:
            return "per_example_loss";
        case OutputLossType::PER_OUTPUT:
            return "per_output_loss";
    }
    // construct and deserialize let only the three shapes above through.
    VEXA_UNREACHABLE();
}

nlohmann::json LossShaper::architectureJson() const {
    nlohmann::json j;
    j["factory"] = Layer::Factory::Loss.value();
    // deserialize accepts only version "1.0.0" and layer type "loss_shaper", so a change to either
    // written value needs a matching change there.
    j["version"] = getLayerVersion();
    j["layer_type"] = Layer::to_snake_case(getLayerType());
    j["layer_name"] = "layer" + std::to_string(getId());
    j["loss_shape"] = outputLossTypeName(outputLossType);
    // Of this entry deserialize reads only the id, to find the tensor in the network, whereas the
    // output below is rebuilt from its whole JSON.
    j["loss_input"] = lossInput.architectureJson();
    j["loss_output"] = lossOutput.architectureJson();
    return j;
}

bool LossShaper::outputTensorDimensionsIncludeBatch(const Tensor &tensor) const {
    // The question is valid only for the output; passing the raw loss fails this check.
    VEXA_CHECK(tensor == lossOutput);
    return outputLossType == OutputLossType::BATCH || outputLossType == OutputLossType::PER_OUTPUT;
}

// Creates the physical layer: a reducing LossShaper when the shape changes, otherwise a Reshape.
// The placement and the last argument are not used.
std::shared_ptr<VexaImplementation::Layer> LossShaper::stamp(VexaImplementation::TensorPlacement,
                                                             std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                             std::shared_ptr<Layer> drivingApiLayer,
                                                             Tensor connectingApiTensor, bool) const {
    VEXA_CHECK(initialized);
    VEXA_CHECK(connectingApiTensor == lossInput || connectingApiTensor == lossOutput);
    // The placeholder batch is enough here, since only whether the rule changes the dimensions
    // decides which layer is made.
    const std::vector<uint64_t> inputDimensions = withBatch(kPlaceholderBatch, lossInput.getDimensions());
    std::vector<uint64_t> outputDimensions =
        VexaImplementation::LossShaper::getOutputDimensions(inputDimensions, outputLossType);
    std::shared_ptr<VexaImplementation::Layer> physical;
    if (outputDimensions != inputDimensions) {
        physical = std::make_shared<VexaImplementation::LossShaper>(outputLossType);
    } else {
        // The placeholder must not reach the physical layer, whose real batch can have another
        // size, so [10, 1] is passed as [0, 1].
        outputDimensions[0] = 0;
        physical = std::make_shared<VexaImplementation::Reshape>(outputDimensions);
    }
    // Without a driving layer the new layer is returned unconnected, and connecting it is left to
    // the caller.
    if (drivingLayer != nullptr)
        Layer::connectTwoLayers(drivingLayer, physical, drivingApiLayer, nullptr, connectingApiTensor);
    return physical;
}

void LossShaper::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    const std::string version = j.at("version").get<std::string>();
    if (version != "1.0.0")
        throw std::runtime_error("Unsupported version in LossShaper::deserialize: " + version);
    const std::string layerType = j.at("layer_type").get<std::string>();
    if (layerType != "loss_shaper")
        throw std::runtime_error("Layer type mismatch in LossShaper::deserialize: " + layerType);
    LossShaper shaper;
    const std::string shape = j.at("loss_shape").get<std::string>();
    if (shape == "batch")
        shaper.outputLossType = OutputLossType::BATCH;
    else if (shape == "per_output")
        shaper.outputLossType = OutputLossType::PER_OUTPUT;
    else if (shape == "per_example")
        shaper.outputLossType = OutputLossType::PER_EXAMPLE;
    else
        throw std::invalid_argument("Unsupported output loss type '" + shape +
                                    "'. Expected batch, per_example, or per_output.");
    // The raw loss is looked up and not created, so the layer that produces it must already have
    // been loaded into the network.
    shaper.lossInput = network->getApiTensorByOriginalId(
        VexaImplementation::checkedJsonMember<uint64_t>(j.at("loss_input"), "id", "Saved LossShaper layer document"));
    // Restored from the document, where construct would derive a new tensor from the input's
    // dimensions.
    shaper.lossOutput = Tensor::deserialize(j.at("loss_output"));
    shaper.featureInput = shaper.lossInput;
    shaper.featureOutput = shaper.lossOutput;
    // stamp refuses a shaper without this flag, so it is set once the tensors and the shape are in
    // place and before the shaper joins the network.
    shaper.initialized = true;
    shaper.addToNetwork(network);
}

// Needs no network and adds nothing to one, which lets the builder's memory estimate use a
// temporary shaper without changing the model.
LossShaper LossShaper::Builder::construct() const {
    VEXA_CHECK(_lossInput.has_value());
    VEXA_CHECK(!_lossInput.value().getDimensions().empty());
    VEXA_CHECK(_outputLossType.has_value());
    VEXA_CHECK(_outputLossType.value() == VexaImplementation::LossShaper::OutputLossType::BATCH ||
               _outputLossType.value() == VexaImplementation::LossShaper::OutputLossType::PER_OUTPUT ||
               _outputLossType.value() == VexaImplementation::LossShaper::OutputLossType::PER_EXAMPLE);
    LossShaper shaper;
    shaper.lossInput = _lossInput.value();
    shaper.outputLossType = _outputLossType.value();
    // The output takes the raw loss's data type; there is no separate setting for it.
    shaper.lossOutput = Tensor(shaper.lossInput.getDataType(),
                               getApiOutputDimensions(shaper.lossInput.getDimensions(), shaper.outputLossType));
    shaper.featureInput = shaper.lossInput;
    shaper.featureOutput = shaper.lossOutput;
    shaper.initialized = true;
    return shaper;
}

LossShaper LossShaper::Builder::build() {
    // Only build needs a network, so this is checked here and not in construct.
    VEXA_CHECK(_network.has_value());
    LossShaper shaper = construct();
    shaper.addToNetwork(_network.value());
    return shaper;
}

uint64_t LossShaper::Builder::getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                                    VexaImplementation::TensorPlacement placement) const {
    return construct().getFirstInstanceMemRequirementInBytes(batchSize, placement);
}

LossShaper::Builder &LossShaper::Builder::network(Network &network) {
    VEXA_CHECK(!this->_network.has_value());
    this->_network = &network;
    return *this;
}

LossShaper::Builder &LossShaper::Builder::lossInput(Tensor lossInput) {
    VEXA_CHECK(!this->_lossInput.has_value());
    // A raw loss without dimensions is one value per example, written [1]. Without this step
    // construct would refuse it.
    if (lossInput.getDimensions().empty())
        lossInput.reshape({1});
    this->_lossInput = lossInput;
    return *this;
}

// The three shape setters fill the same field and there is no default, so exactly one of them must
// be called before construct.
LossShaper::Builder &LossShaper::Builder::reportsBatchLoss() {
    VEXA_CHECK(!_outputLossType.has_value());
    _outputLossType = OutputLossType::BATCH;
    return *this;
}

LossShaper::Builder &LossShaper::Builder::reportsPerOutputLoss() {
    VEXA_CHECK(!_outputLossType.has_value());
    _outputLossType = OutputLossType::PER_OUTPUT;
    return *this;
}

LossShaper::Builder &LossShaper::Builder::reportsPerExampleLoss() {
    // Also fails after either of the other two shape setters, so a shape once chosen cannot be
    // replaced.
    VEXA_CHECK(!_outputLossType.has_value());
    _outputLossType = OutputLossType::PER_EXAMPLE;
    return *this;
}

}  // namespace Vexa
