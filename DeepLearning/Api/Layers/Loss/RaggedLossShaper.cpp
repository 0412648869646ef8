// See RaggedLossShaper.h.
#include "DeepLearning/Api/Layers/Loss/RaggedLossShaper.h"

#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Api/Layers/Utility/Stub.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Loss/RaggedLossShaper.h"
#include "Utilities/TensorOperations/Cub/CubReduction.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;

namespace {

// Reduces a ragged raw loss to a tensor of feature shape [1], holding either one loss for the
// batch or one per example. addRaggedLossReporting maps a requested shape to this layer or to the
// untouched raw values. The Builder validates the input, creates the output tensor and adds the
// layer to the network; deserialize reaches the same constructor with a saved output tensor. stamp
// later passes the chosen reduction and the input's static sizes to the implementation layer.
const bool raggedLossShaperRegistered =
    (Loss::register_layer("ragged_loss_shaper", RaggedLossShaper::deserialize), true);

constexpr const char *kRaggedLossShaperOwner = "RaggedLossShaper";

// A cast by value, not a mapping: BATCH and PER_EXAMPLE must have the same numbers in both enums.
// deserialize relies on this in the other direction.
Loss::LossShape asLossShape(RaggedLossShaper::OutputLossType type) { return static_cast<Loss::LossShape>(type); }

}  // namespace

// Does no validation; build() and deserialize check the input and output before they call it.
RaggedLossShaper::RaggedLossShaper(RaggedTensor lossInput, Tensor lossOutput, OutputLossType outputLossType)
    : lossInput(std::move(lossInput)), lossOutput(std::move(lossOutput)), outputLossType(outputLossType) {
    // this-> is required, because the bare names refer to the parameters, which have already been
    // moved from.
    featureInputs = {this->lossInput.getValues(), this->lossInput.getRowPartitionToken()};
    featureOutputs = {this->lossOutput};
    initialized = true;
}

uint64_t RaggedLossShaper::getOutputTensorBytes(uint32_t) const {
    // lossOutput is [1] without a batch dimension, so rows are multiplied in here. For a batch of
    // 32 in FP32, PER_EXAMPLE takes 32 * 4 = 128 bytes and BATCH takes 4. The count comes from the
    // ragged input, not from the argument.
    const uint64_t rows = outputLossType == OutputLossType::BATCH ? 1 : lossInput.getBatchSize();
    return rows * checkedTensorBytes(lossOutput.getDimensions(), lossOutput.getDataType(), getLayerType());
}

uint64_t RaggedLossShaper::getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                                 VexaImplementation::TensorPlacement placement) const {
    uint64_t bytes = getOutputTensorBytes(batchSize);
    // What follows is scratch space for the batch loss alone; a per-example loss needs just its
    // output.
    if (outputLossType != OutputLossType::BATCH)
        return bytes;
    const DataType valuesType = lossInput.getValuesDataType();
    const VexaImplementation::TensorDescriptor perExample(valuesType, {lossInput.getBatchSize(), 1});
    // Constructed only to ask how much workspace it needs; nothing is reduced here. The query also
    // needs a stream, taken from the device of the placement.
    const VexaImplementation::CubReduction sum(VexaImplementation::CubReductionOp::Sum, 0u, valuesType, 1.0f);
    const VexaImplementation::Stream stream =
        VexaImplementation::Stream::getNextUploadStream(static_cast<uint32_t>(placement.getDeviceNum()));
    // The middle term is one intermediate value per example: for a batch of 32 in FP32 the total
    // is 4 + 128 bytes plus the workspace.
    return bytes + lossInput.getBatchSize() * Tensor::elementSizeInBytes(valuesType) +
           sum.queryWorkspaceSizeInBytes(perExample, stream);
}

std::optional<std::string> RaggedLossShaper::getInputPortName(const Tensor &tensor) const {
    if (tensor == lossInput.getValues())
        return std::string("raw_loss_values");
    if (tensor == lossInput.getRowPartitionToken())
        return std::string("offsets");
    return std::nullopt;
}

// The port name depends on the chosen reduction, so code that looks ports up by name must know
// which one was built.
std::optional<std::string> RaggedLossShaper::getOutputPortName(const Tensor &tensor) const {
    if (tensor == lossOutput)
        return std::string(outputLossType == OutputLossType::BATCH ? "batch_loss" : "per_example_loss");
    return std::nullopt;
}

std::shared_ptr<VexaImplementation::Layer> RaggedLossShaper::stamp(VexaImplementation::TensorPlacement,
                                                                   std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                                   std::shared_ptr<Layer> drivingApiLayer,
                                                                   Tensor connectingApiTensor, bool) const {
    const int connectionType = getConnectionType(connectingApiTensor);
    VEXA_CHECK(lossInput.isInitialized());
    // Translated by name, unlike the casts to LossShape, so the implementation's enum may be
    // numbered differently.
    const auto type = outputLossType == OutputLossType::BATCH ? VexaImplementation::RaggedLossShaper::OutputLossType::BATCH
                                                              : VexaImplementation::RaggedLossShaper::OutputLossType::PER_EXAMPLE;
    auto physical = std::make_shared<VexaImplementation::RaggedLossShaper>(type, lossInput.getBatchSize(),
                                                                           lossInput.getMaxTotalValues());
    physical->setName(getLayerType());
    // Gets a raw pointer; ownership stays with the shared pointer that is returned.
    connectStampingInput(drivingLayer, physical.get(), drivingApiLayer, connectingApiTensor, connectionType);
    return physical;
}

nlohmann::json RaggedLossShaper::architectureJson() const {
    return nlohmann::json{{"factory", Layer::Factory::Loss.value()},
                          {"version", getLayerVersion()},
                          {"layer_type", "ragged_loss_shaper"},
                          {"loss_shape", asLossShape(outputLossType)},
                          {"ragged_loss_input", lossInput.architectureJson()},
                          {"loss_output", lossOutput.architectureJson()}};
}

void RaggedLossShaper::deserialize(const nlohmann::json &j, Network *network) {
    checkSerializedVersionAndType(j, kRaggedLossShaperOwner, "ragged_loss_shaper");
    const RaggedTensor input =
        SegmentedPrimitiveDetail::reconstructInput(j.at("ragged_loss_input"), network, kRaggedLossShaperOwner);
    Loss::LossShape shape;
    from_json(j.at("loss_shape"), shape);
    // Must come before the cast to OutputLossType below, which would accept any number.
    if (shape != Loss::LossShape::BATCH && shape != Loss::LossShape::PER_EXAMPLE)
        throw std::runtime_error("Serialized RaggedLossShaper must be BATCH or PER_EXAMPLE.");
    const Tensor output = Tensor::deserialize(j.at("loss_output"));
    if (output.getDimensions() != std::vector<uint64_t>{1} || output.getDataType() != input.getValuesDataType())
        throw std::runtime_error("Serialized RaggedLossShaper output must be scalar-feature [1] with the raw loss dtype.");
    // The temporary is added to the network and nothing is returned.
    RaggedLossShaper(input, output, static_cast<OutputLossType>(shape)).addToNetwork(network);
}

RaggedLossShaper RaggedLossShaper::Builder::build() {
    if (!_network.has_value() || !_lossInput.has_value() || !_outputLossType.has_value())
        throw std::runtime_error("RaggedLossShaper requires network, ragged loss input, and an output loss type.");
    // Tested before the values type is read from it.
    if (!_lossInput->isInitialized())
        throw std::invalid_argument("RaggedLossShaper input must be an initialized RaggedTensor.");
    const DataType valuesType = _lossInput->getValuesDataType();
    if (valuesType != DataType::FP16 && valuesType != DataType::FP32)
        throw std::invalid_argument("RaggedLossShaper raw loss values must use FP16 or FP32.");
    // The output takes the type of the raw loss and has feature shape [1]; the batch is not part
    // of its dimensions, even for per-example loss.
    RaggedLossShaper shaper(_lossInput.value(), Tensor(valuesType, {1}), _outputLossType.value());
    shaper.addToNetwork(_network.value());
    return shaper;
}

// Keeps a pointer, so the network must still exist when build() runs. A repeated call replaces it,
// unlike the other setters.
RaggedLossShaper::Builder &RaggedLossShaper::Builder::network(Network &network) {
    _network = &network;
    return *this;
}

RaggedLossShaper::Builder &RaggedLossShaper::Builder::lossInput(RaggedTensor lossInput) {
    VEXA_CHECK(!_lossInput.has_value());
    _lossInput = lossInput;
    return *this;
}

// Shares one optional with reportsPerExampleLoss, so calling both fails just as calling one twice
// does.
RaggedLossShaper::Builder &RaggedLossShaper::Builder::reportsBatchLoss() {
    VEXA_CHECK(!_outputLossType.has_value());
    _outputLossType = OutputLossType::BATCH;
    return *this;
}

RaggedLossShaper::Builder &RaggedLossShaper::Builder::reportsPerExampleLoss() {
    VEXA_CHECK(!_outputLossType.has_value());
    _outputLossType = OutputLossType::PER_EXAMPLE;
    return *this;
}

// Returns the tensor that carries the loss in the requested shape, adding a layer where one is
// needed.
Tensor addRaggedLossReporting(Network &network, const RaggedTensor &rawLoss, Loss::LossShape shape) {
    switch (shape) {
        case Loss::LossShape::NONE:
            // The raw values get a Stub as their consumer, and the caller still receives them.
            Stub::Builder().network(network).inputTensor(rawLoss.getValues()).build();
            return rawLoss.getValues();
        case Loss::LossShape::RAW:
            return rawLoss.getValues();
        case Loss::LossShape::BATCH:
            // build() has already added the layer to the network, so the temporary can go and only
            // its output tensor is kept.
            return RaggedLossShaper::Builder().network(network).lossInput(rawLoss).reportsBatchLoss().build().getLossOutput();
        case Loss::LossShape::PER_EXAMPLE:
            return RaggedLossShaper::Builder().network(network).lossInput(rawLoss).reportsPerExampleLoss().build().getLossOutput();
        // This layer has no such reduction, so the case leaves the switch and ends at the
        // unreachable marker.
        case Loss::LossShape::PER_OUTPUT:
            break;
    }
    VEXA_UNREACHABLE();
}

}  // namespace Vexa
