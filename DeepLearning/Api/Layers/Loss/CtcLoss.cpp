// See CtcLoss.h.
#include "DeepLearning/Api/Layers/Loss/CtcLoss.h"

#include "DeepLearning/Api/Layers/Loss/LossWeightJson.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Implementation/Layers/Loss.h"
#include "DeepLearning/Implementation/Layers/Loss/CtcLoss.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionDescriptor.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;

namespace {
// Builds, saves, restores and stamps a CTC loss. Builder::build() either makes the raw loss that
// is itself added to the network, or an outer loss that builds such a raw loss through a second
// Builder and reports from its output. Stamping turns the API layer into an implementation layer
// and connects it to whichever input drives it. Throughout, tensor identity decides which role an
// input plays, so the four inputs must be different tensors. The registration below runs during
// static initialization and uses the same layer type string that architectureJson() writes and
// deserialize() demands.
const bool ctcLossRegistered = (Loss::register_layer("ctc_loss", CtcLoss::deserialize), true);

// The two strings are part of the saved format: deserialize() accepts exactly these and maps them
// back to the mode.
std::string oobGradientModeName(CtcLoss::OobGradientMode mode) {
    return mode == CtcLoss::OobGradientMode::Skip ? "skip" : "zero";
}
}  // namespace

// Matches by tensor identity, first hit wins. The labels count as two inputs, values and row
// partition, and are read through the optional, so the loss must already have its labels.
int CtcLoss::getConnectionType(Tensor connectingTensor) const {
    if (connectingTensor == predictionsTensor)
        return kPredictionsConnectionType;
    if (connectingTensor == labelsRaggedTensor->getValues())
        return kLabelsConnectionType;
    if (connectingTensor == labelsRaggedTensor->getRowPartitionToken())
        return kLabelOffsetsConnectionType;
    if (connectingTensor == inputLengthsTensor)
        return kInputLengthsConnectionType;
    // The raw loss tensor stays uninitialized until build() or deserialize() sets it, hence the
    // test before comparing.
    if (lossShaperInput.isInitialized() && connectingTensor == lossShaperInput)
        return 0;
    throw std::runtime_error("Tensor is not connected to this CtcLoss.");
}

// Unlike getConnectionType(), a tensor that is not one of the four inputs, such as the raw loss,
// gives nullopt and no exception.
std::optional<std::string> CtcLoss::getInputPortName(const Tensor &tensor) const {
    if (tensor == predictionsTensor)
        return "predictions";
    if (tensor == labelsRaggedTensor->getValues())
        return "labels.values";
    if (tensor == labelsRaggedTensor->getRowPartitionToken())
        return "labels.offsets";
    if (tensor == inputLengthsTensor)
        return "input_lengths";
    return std::nullopt;
}

int CtcLoss::getRaggedPartitionRequirementForInput(const Tensor &tensor) const {
    // The presence test lets this be asked of a loss without labels, which then reports no
    // requirement.
    if (labelsRaggedTensor.has_value() && tensor == labelsRaggedTensor->getRowPartitionToken())
        return VexaImplementation::RaggedPartitionRequirement::DEVICE_OFFSETS;
    return VexaImplementation::RaggedPartitionRequirement::NONE;
}

std::vector<Tensor> CtcLoss::getLossInputTensors() const {
    return {predictionsTensor, labelsRaggedTensor->getValues(), labelsRaggedTensor->getRowPartitionToken(), inputLengthsTensor};
}

std::shared_ptr<VexaImplementation::Layer> CtcLoss::stamp(VexaImplementation::TensorPlacement,
                                                          std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                          std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                          bool inferenceOnly) const {
    VEXA_CHECK(initialized);
    // Only the four inputs may drive stamping. The raw loss tensor has a connection type too, but
    // it is refused here.
    VEXA_CHECK(connectingApiTensor == predictionsTensor || connectingApiTensor == labelsRaggedTensor->getValues() ||
               connectingApiTensor == labelsRaggedTensor->getRowPartitionToken() || connectingApiTensor == inputLengthsTensor);
    // The implementation layer gets just the gradient mode and the weight; the tensors reach it
    // through the connection made below.
    const auto physical = std::make_shared<VexaImplementation::CtcLoss>(oobGradientMode, lossWeight);
    physical->setConstructForInferenceOnly(inferenceOnly);
    connectStampedLoss(drivingLayer, physical, drivingApiLayer, connectingApiTensor);
    return physical;
}

// Builds a second CtcLoss over the same inputs, marked raw and added to the network. That
// combination takes the other branch of build(), so the nesting ends after one level.
void CtcLoss::buildSupportLayersAndAddToNetwork() {
    Builder raw;
    raw.network(*network).predictions(predictionsTensor).labels(labelsRaggedTensor.value()).inputLengths(inputLengthsTensor);
    // An absent weight is passed as 1, which the setter drops again, so an unweighted loss stays
    // unweighted in the raw layer.
    raw.lossDataType(lossDataType).rawLossAddedToNetwork().reportsRawLoss().lossWeight(lossWeight.value_or(1.0f));
    if (oobGradientMode == OobGradientMode::Skip)
        raw.skipOutOfBoundsGradients();
    else
        raw.zeroOutOfBoundsGradients();
    // The raw layer's output becomes this loss's shaper input, which must be set before the
    // reporting is finalized.
    lossShaperInput = raw.build().getLoss();
    finalizeLossReporting();
}

// Writes the fields deserialize() reads back, so a key renamed here must be renamed there, and a
// change of format needs the version checked there to follow getLayerVersion().
nlohmann::json CtcLoss::architectureJson() const {
    nlohmann::json j;
    j["factory"] = Layer::Factory::Loss.value();
    j["version"] = getLayerVersion();
    j["layer_type"] = "ctc_loss";
    j["layer_name"] = "layer" + std::to_string(getId());
    j["loss_shape"] = lossShape;
    j["loss_data_type"] = dataTypeToJson(lossDataType);
    VexaImplementation::addLossWeightToJson(j, lossWeight);
    j["predictions_tensor"] = predictionsTensor.architectureJson();
    j["labels_ragged_tensor"] = labelsRaggedTensor->architectureJson();
    j["input_lengths_tensor"] = inputLengthsTensor.architectureJson();
    j["loss_shaper_input_tensor"] = lossShaperInput.architectureJson();
    j["loss_tensor"] = lossTensor.architectureJson();
    j["oob_gradient_mode"] = oobGradientModeName(oobGradientMode);
    return j;
}

// Checks version, type, shape and ragged format before touching any tensor, then fills the fields
// directly instead of going through Builder. The checks made by the setters are therefore repeated
// here for the types and ranks it relies on.
void CtcLoss::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    const std::string version = j.at("version").get<std::string>();
    if (version != "2.0.0")
        throw std::runtime_error("Unsupported version in CtcLoss::deserialize: " + version);
    const std::string layerType = j.at("layer_type").get<std::string>();
    if (layerType != "ctc_loss")
        throw std::runtime_error("Layer type mismatch in CtcLoss::deserialize: " + layerType);
    checkSavedRawLossShape(j, "CtcLoss");
    const nlohmann::json &labelsJson = j.at("labels_ragged_tensor");
    const std::string raggedVersion = labelsJson.at("version").get<std::string>();
    if (raggedVersion != "1.0.0" && raggedVersion != "1.1.0")
        throw std::runtime_error("Unsupported RaggedTensor version in CtcLoss::deserialize: " + raggedVersion);
    if (VexaImplementation::checkedJsonMember<uint32_t>(labelsJson, "ragged_rank", "Saved CtcLoss loss document") != 1)
        throw std::runtime_error("CtcLoss requires ragged_rank 1 labels.");

    CtcLoss ctcLoss;
    // Finds an input by the id it had when saved, so the restored loss refers to the network's own
    // tensors and not to copies described in the document.
    auto tensorById = [&](const nlohmann::json &tensorJson) {
        return network->getApiTensorByOriginalId(
            VexaImplementation::checkedJsonMember<uint64_t>(tensorJson, "id", "Saved CtcLoss loss document"));
    };
    ctcLoss.predictionsTensor = tensorById(j.at("predictions_tensor"));
    const Tensor values = tensorById(labelsJson.at("values"));
    const Tensor offsets = tensorById(labelsJson.at("offsets"));
    // The row limit is optional in the document; without it the ragged tensor is made from values
    // and offsets alone.
    ctcLoss.labelsRaggedTensor =
        labelsJson.contains("max_values_per_row")
            ? RaggedTensor(values, offsets,
                           VexaImplementation::checkedJsonMember<uint64_t>(labelsJson, "max_values_per_row",
                                                                           "Saved CtcLoss loss document"))
            : RaggedTensor(values, offsets);
    // labelsTensor mirrors the ragged values, just as build() sets it.
    ctcLoss.labelsTensor = values;
    ctcLoss.inputLengthsTensor = tensorById(j.at("input_lengths_tensor"));
    // The batch size and total value count are not used to build the ragged tensor. They are
    // compared with what the restored tensors yield, so a document that disagrees with its own
    // tensors is refused.
    VEXA_CHECK(
        ctcLoss.labelsRaggedTensor->getBatchSize() ==
        VexaImplementation::checkedJsonMember<uint64_t>(labelsJson, "batch_size", "Saved CtcLoss loss document"));
    VEXA_CHECK(
        ctcLoss.labelsRaggedTensor->getMaxTotalValues() ==
        VexaImplementation::checkedJsonMember<uint64_t>(labelsJson, "max_total_values", "Saved CtcLoss loss document"));
    VEXA_CHECK(ctcLoss.predictionsTensor.getDataType() == DataType::FP32);
    VEXA_CHECK(ctcLoss.predictionsTensor.getDimensions().size() == 2);
    VEXA_CHECK(ctcLoss.labelsRaggedTensor->getValuesDataType() == DataType::INT32);
    VEXA_CHECK(ctcLoss.labelsRaggedTensor->getTrailingDimensions().empty());
    VEXA_CHECK(ctcLoss.inputLengthsTensor.getDataType() == DataType::INT32);
    VEXA_CHECK(ctcLoss.inputLengthsTensor.getDimensions() == std::vector<uint64_t>{1});
    ctcLoss.lossDataType = dataTypeFromJson(j.at("loss_data_type"));
    // The type is stored in the document although FP32 is the one value accepted.
    VEXA_CHECK(ctcLoss.lossDataType == DataType::FP32);
    ctcLoss.lossWeight = VexaImplementation::lossWeightFromJson(j);
    ctcLoss.lossShape = LossShape::RAW;
    // The loss tensor is this layer's own output, so it is rebuilt from its saved description and
    // not looked up among the inputs. Both members must name the same tensor, as in the raw branch
    // of build().
    ctcLoss.lossShaperInput = Tensor::deserialize(j.at("loss_shaper_input_tensor"));
    ctcLoss.lossTensor = ctcLoss.lossShaperInput;
    const std::string mode = j.at("oob_gradient_mode").get<std::string>();
    // Any other string is refused here, so the conditional below can treat everything that is not
    // "skip" as "zero".
    if (mode != "zero" && mode != "skip")
        throw std::runtime_error("Unsupported CtcLoss oob_gradient_mode: " + mode);
    ctcLoss.oobGradientMode = mode == "skip" ? OobGradientMode::Skip : OobGradientMode::Zero;
    ctcLoss.rawLossAddedToNetwork = true;
    ctcLoss.network = network;
    ctcLoss.featureInput = ctcLoss.predictionsTensor;
    ctcLoss.initialized = true;
    // Comes last because the network should receive a loss whose inputs, output and flags are all
    // set.
    ctcLoss.addToNetwork(network);
}

// ---- Builder ----

CtcLoss CtcLoss::Builder::build() {
    VEXA_CHECK(_network.has_value());
    VEXA_CHECK(_predictions.has_value());
    VEXA_CHECK(_labels.has_value());
    VEXA_CHECK(_inputLengths.has_value());
    const Tensor labelValues = _labels->getValues();
    const Tensor labelOffsets = _labels->getRowPartitionToken();
    // The four tensors must differ pairwise, which takes six comparisons. getConnectionType() and
    // getInputPortName() return the first match, so a tensor used in two roles could never be
    // recognised in the second one.
    VEXA_CHECK(_predictions.value() != labelValues);
    VEXA_CHECK(_predictions.value() != labelOffsets);
    VEXA_CHECK(_predictions.value() != _inputLengths.value());
    VEXA_CHECK(labelValues != labelOffsets);
    VEXA_CHECK(labelValues != _inputLengths.value());
    VEXA_CHECK(labelOffsets != _inputLengths.value());
    const std::vector<uint64_t> predictionDims = _predictions->getDimensions();
    VEXA_CHECK(predictionDims.size() == 2);
    VEXA_CHECK(predictionDims[0] > 0);
    if (!_lossShape.has_value())
        _lossShape = LossShape::BATCH;
    // PER_OUTPUT is not in this list and is therefore rejected.
    VEXA_CHECK(_lossShape.value() == LossShape::NONE || _lossShape.value() == LossShape::BATCH ||
               _lossShape.value() == LossShape::PER_EXAMPLE || _lossShape.value() == LossShape::RAW);
    if (!_lossDataType.has_value())
        _lossDataType = DataType::FP32;
    VEXA_CHECK(_lossDataType.value() == DataType::FP32);

    CtcLoss loss;
    loss.predictionsTensor = _predictions.value();
    loss.labelsRaggedTensor = _labels.value();
    loss.labelsTensor = labelValues;
    loss.inputLengthsTensor = _inputLengths.value();
    loss.lossShape = _lossShape.value();
    loss.lossDataType = _lossDataType.value();
    // Works on the optional as stored by lossWeight(), where a weight of exactly 1 was never
    // recorded.
    loss.lossWeight = VexaImplementation::normalizedLossWeight(_lossWeight);
    loss.oobGradientMode = _oobGradientMode.value_or(OobGradientMode::Zero);
    loss.rawLossAddedToNetwork = _rawLossAddedToNetwork.value_or(false);
    loss.network = _network.value();
    loss.featureInput = loss.predictionsTensor;
    loss.initialized = true;
    // Both conditions are needed. RAW without the flag goes to the else branch, which creates a
    // flagged raw loss and reports from it; this is also what stops the recursion.
    if (loss.lossShape == LossShape::RAW && loss.rawLossAddedToNetwork) {
        // One fp32 value per example. Being raw, the loss uses its own output as shaper input.
        loss.lossTensor = Tensor(DataType::FP32, {1});
        loss.lossShaperInput = loss.lossTensor;
        loss.addToNetwork(loss.network);
    } else {
        loss.buildSupportLayersAndAddToNetwork();
    }
    return loss;
}

CtcLoss::Builder &CtcLoss::Builder::network(Network &network) {
    VEXA_CHECK(!this->_network.has_value());
    // Keeps a pointer, so the network must still exist when build() runs and while the loss uses
    // it.
    this->_network = &network;
    return *this;
}

CtcLoss::Builder &CtcLoss::Builder::predictions(Tensor predictions) {
    VEXA_CHECK(!this->_predictions.has_value());
    VEXA_CHECK(predictions.getDataType() == DataType::FP32);
    const std::vector<uint64_t> dims = predictions.getDimensions();
    VEXA_CHECK(dims.size() == 2);
    VEXA_CHECK(dims[0] > 0);
    // At least two classes are needed, because class 0 is the blank and a single class would leave
    // no label to predict.
    VEXA_CHECK(dims[1] > 1);
    this->_predictions = predictions;
    return *this;
}

CtcLoss::Builder &CtcLoss::Builder::labels(RaggedTensor labels) {
    VEXA_CHECK(!this->_labels.has_value());
    VEXA_CHECK(labels.isInitialized());
    // Class indices are int32 and each one is a scalar, so trailing dimensions must be empty.
    VEXA_CHECK(labels.getValuesDataType() == DataType::INT32);
    VEXA_CHECK(labels.getTrailingDimensions().empty());
    VEXA_CHECK(labels.getBatchSize() > 0);
    VEXA_CHECK(labels.getMaxTotalValues() > 0);
    VEXA_CHECK(VexaImplementation::RowPartitionDescriptor::isValidOffsetsDataType(labels.getOffsetsDataType()));
    this->_labels = labels;
    return *this;
}

CtcLoss::Builder &CtcLoss::Builder::inputLengths(Tensor inputLengths) {
    VEXA_CHECK(!this->_inputLengths.has_value());
    // cuDNN takes int32 lengths only.
    VEXA_CHECK(inputLengths.getDataType() == DataType::INT32);
    // Exactly one length per example; the batch dimension is not part of the API shape.
    VEXA_CHECK(inputLengths.getDimensions() == std::vector<uint64_t>{1});
    this->_inputLengths = inputLengths;
    return *this;
}

// The four reports...() setters share this slot, so calling any two of them on one builder fails,
// even with the same shape.
CtcLoss::Builder &CtcLoss::Builder::setLossShape(LossShape shape) {
    VEXA_CHECK(!_lossShape.has_value());
    this->_lossShape = shape;
    return *this;
}

CtcLoss::Builder &CtcLoss::Builder::reportsBatchLoss() { return setLossShape(LossShape::BATCH); }
CtcLoss::Builder &CtcLoss::Builder::reportsPerExampleLoss() { return setLossShape(LossShape::PER_EXAMPLE); }
CtcLoss::Builder &CtcLoss::Builder::reportsNoLoss() { return setLossShape(LossShape::NONE); }
CtcLoss::Builder &CtcLoss::Builder::reportsRawLoss() { return setLossShape(LossShape::RAW); }

CtcLoss::Builder &CtcLoss::Builder::lossWeight(float lossWeight) {
    VEXA_CHECK(!this->_lossWeight.has_value());
    VexaImplementation::validateLossWeight(lossWeight);
    // Validation comes first, so a bad weight is refused in every case. A weight of 1 leaves the
    // slot empty, which is why a later call can still set another weight.
    if (lossWeight != 1.0f)
        this->_lossWeight = lossWeight;
    return *this;
}

CtcLoss::Builder &CtcLoss::Builder::lossDataType(DataType lossDataType) {
    VEXA_CHECK(!this->_lossDataType.has_value());
    VEXA_CHECK(lossDataType == DataType::FP32);
    this->_lossDataType = lossDataType;
    return *this;
}

CtcLoss::Builder &CtcLoss::Builder::zeroOutOfBoundsGradients() {
    // Shares its slot with skipOutOfBoundsGradients(), so a builder can choose one mode once and
    // cannot switch.
    VEXA_CHECK(!_oobGradientMode.has_value());
    _oobGradientMode = OobGradientMode::Zero;
    return *this;
}

CtcLoss::Builder &CtcLoss::Builder::skipOutOfBoundsGradients() {
    VEXA_CHECK(!_oobGradientMode.has_value());
    _oobGradientMode = OobGradientMode::Skip;
    return *this;
}

CtcLoss::Builder &CtcLoss::Builder::rawLossAddedToNetwork() {
    // Has an effect only together with the RAW shape; with any other shape build() still creates a
    // separate raw loss.
    VEXA_CHECK(!_rawLossAddedToNetwork.has_value());
    _rawLossAddedToNetwork = true;
    return *this;
}

}  // namespace Vexa
