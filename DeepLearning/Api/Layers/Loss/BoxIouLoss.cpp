// See BoxIouLoss.h.
#include "DeepLearning/Api/Layers/Loss/BoxIouLoss.h"

#include "DeepLearning/Api/Layers/Loss/LossWeightJson.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Losses/FloatingDTypeCheck.h"
#include "DeepLearning/Implementation/Layers/Loss.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;

namespace {
// Validates, builds, stamps, saves and restores the box overlap losses, with the four kinds
// sharing one frame. Building and loading both fill a loss object and then branch on
// isMultiLayer(): a RAW loss gets its own output tensor and joins the network itself, while any
// other shape adds a raw copy followed by the reporting layer. stamp() then turns a raw loss into
// the implementation layer of its kind. The initializer here registers each kind's deserializer
// under the same string its trait writes as "layer_type", so the two must stay equal.
const bool boxIouLossRegistered =
    (Loss::register_layer("iou_loss", IoULoss::deserialize), Loss::register_layer("giou_loss", GIoULoss::deserialize),
     Loss::register_layer("diou_loss", DIoULoss::deserialize), Loss::register_layer("ciou_loss", CIoULoss::deserialize),
     true);

// Maps a box shape to its raw loss shape, one value per box: [4] gives [1], [7, 4] gives [7], and
// [1, 4] also gives [1]. The role only names the offending tensor in the error.
std::vector<uint64_t> boxDimensions(const std::vector<uint64_t> &dimensions, const std::string &role) {
    if ((dimensions.size() == 1 && dimensions[0] == 4) || (dimensions.size() == 2 && dimensions[1] == 4))
        return dimensions.size() == 1 ? std::vector<uint64_t>{1} : std::vector<uint64_t>{dimensions[0]};
    throw std::runtime_error("BoxIouLoss " + role + " must have API dimensions [4] or [boxes, 4].");
}
}  // namespace

std::vector<uint64_t> BoxIouLoss::rawLossDimensionsForBoxes(const std::vector<uint64_t> &dimensions) {
    return boxDimensions(dimensions, "boxes");
}

uint64_t BoxIouLoss::getFirstInstanceMemRequirementInBytes(uint32_t batchSize, VexaImplementation::TensorPlacement placement) const {
    return builtInLossMemoryInBytes(batchSize, placement, isMultiLayer());
}

// Finds the connection by tensor equality. populateAndAdd() refuses equal predictions and labels,
// so the first two tests cannot both match for a loss built there; a tensor that is none of the
// three throws.
int BoxIouLoss::getConnectionType(Tensor connectingTensor) const {
    if (connectingTensor == labelsTensor)
        return kLabelsConnectionType;
    if (connectingTensor == predictionsTensor)
        return kPredictionsConnectionType;
    if (connectingTensor == getRawLoss())
        return 0;
    VexaImplementation::VexaError::throwUnreachable("DeepLearning/Api/Layers/Loss/BoxIouLoss", __LINE__, "getConnectionType");
}

void BoxIouLoss::populateAndAdd(BoxIouLoss &loss, Network *network, Tensor predictions, Tensor labels, LossShape lossShape,
                                DataType lossDataType, float eps, std::optional<float> lossWeight) {
    VEXA_CHECK(network != nullptr);
    VEXA_CHECK(predictions != labels);
    // Called for its check alone; the result is dropped, and the role makes the error name the
    // predictions.
    boxDimensions(predictions.getDimensions(), "predictions");
    // Exact equality also carries the box check over to the labels. It is stricter than the box
    // count: predictions of [4] with labels of [1, 4] are refused although both hold one box.
    if (labels.getDimensions() != predictions.getDimensions())
        throw std::runtime_error("BoxIouLoss labels dimensions must match predictions dimensions.");
    validateFloatingDType("BoxIouLoss", "predictions", predictions.getDataType());
    validateFloatingDType("BoxIouLoss", "labels", labels.getDataType());
    VEXA_CHECK(lossDataType == DataType::FP16 || lossDataType == DataType::FP32);
    VEXA_CHECK(lossShape == LossShape::NONE || lossShape == LossShape::BATCH || lossShape == LossShape::PER_OUTPUT ||
               lossShape == LossShape::PER_EXAMPLE || lossShape == LossShape::RAW);
    VEXA_CHECK(eps > 0.0f);
    // Checks come before this point, so a refused setting leaves both the loss and the network
    // untouched by this method.
    loss.lossWeight = VexaImplementation::normalizedLossWeight(lossWeight);
    loss.predictionsTensor = predictions;
    loss.labelsTensor = labels;
    loss.lossShape = lossShape;
    loss.lossDataType = lossDataType;
    loss.eps = eps;
    loss.network = network;
    loss.featureInput = predictions;
    loss.initialized = true;
    // The shape was stored above because isMultiLayer() reads it, and the support layers copy the
    // other fields from this object, so the branch has to follow the assignments.
    if (loss.isMultiLayer()) {
        loss.buildSupportLayersAndAddToNetwork();
        return;
    }
    loss.lossTensor = Tensor(lossDataType, rawLossDimensionsForBoxes(predictions.getDimensions()));
    // In the one-layer form the raw output is also the shaper input, with no layer between them.
    loss.lossShaperInput = loss.lossTensor;
    loss.addToNetwork(network);
}

void BoxIouLoss::buildSupportLayersAndAddToNetwork() {
    // The virtual factory yields a loss of the same kind with default settings, so each setting
    // has to be copied by hand below. A new setting left out here would silently keep its default
    // in every shape but RAW.
    const std::shared_ptr<BoxIouLoss> raw = makeRawSupportLoss();
    raw->predictionsTensor = predictionsTensor;
    raw->labelsTensor = labelsTensor;
    raw->lossDataType = lossDataType;
    // The weight travels with the raw copy, since its stamp() hands it to the implementation loss;
    // the reported value is therefore shaped from losses that already had the weight passed in.
    raw->lossWeight = lossWeight;
    raw->eps = eps;
    raw->network = network;
    // RAW makes isMultiLayer() false for the copy, so it is a network layer in its own right and
    // does not expand again.
    raw->lossShape = LossShape::RAW;
    raw->featureInput = predictionsTensor;
    raw->initialized = true;
    raw->lossTensor = Tensor(lossDataType, rawLossDimensionsForBoxes(predictionsTensor.getDimensions()));
    raw->lossShaperInput = raw->lossTensor;
    raw->addToNetwork(network);
    // The raw copy must be in place first: its loss becomes the input from which the reporting
    // layer is made.
    lossShaperInput = raw->getLoss();
    finalizeLossReporting();
}

std::shared_ptr<VexaImplementation::Layer> BoxIouLoss::stamp(VexaImplementation::TensorPlacement,
                                                             std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                             std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                             bool inferenceOnly) const {
    VEXA_CHECK(initialized);
    // Either input may drive the stamping, but the loss tensor may not, although
    // getConnectionType() knows it.
    VEXA_CHECK(connectingApiTensor == predictionsTensor || connectingApiTensor == labelsTensor);
    const auto physical = std::make_shared<VexaImplementation::BoxIouLoss>(getKind(), lossDataType, eps, lossWeight);
    physical->setConstructForInferenceOnly(inferenceOnly);
    connectStampedLoss(drivingLayer, physical, drivingApiLayer, connectingApiTensor);
    return physical;
}

nlohmann::json BoxIouLoss::architectureJson() const {
    nlohmann::json j;
    j["factory"] = Layer::Factory::Loss.value();
    j["version"] = getLayerVersion();
    j["layer_type"] = getSerializedLayerType();
    j["layer_name"] = "layer" + std::to_string(getId());
    j["loss_shape"] = lossShape;
    j["loss_data_type"] = dataTypeToJson(lossDataType);
    j["predictions_tensor"] = predictionsTensor.architectureJson();
    j["labels_tensor"] = labelsTensor.architectureJson();
    j["loss_shaper_input_tensor"] = lossShaperInput.architectureJson();
    j["loss_tensor"] = lossTensor.architectureJson();
    j["box_format"] = "xyxy";
    // Widening float to double is exact, so the saved eps reads back as the same float.
    j["eps"] = static_cast<double>(eps);
    VexaImplementation::addLossWeightToJson(j, lossWeight);
    return j;
}

// Mirrors populateAndAdd() from a saved document, but takes the two inputs from tensors the
// network already knows. Version, layer type and box format are tested before the loss is filled
// or anything is added.
void BoxIouLoss::deserializeInto(const nlohmann::json &j, Network *network, BoxIouLoss &loss, const std::string &expectedLayerType) {
    VEXA_CHECK(network != nullptr);
    const std::string version = j.at("version").get<std::string>();
    if (version != "1.0.0")
        throw std::runtime_error("Unsupported version in BoxIouLoss::deserialize: " + version);
    const std::string layerType = j.at("layer_type").get<std::string>();
    if (layerType != expectedLayerType)
        throw std::runtime_error("Layer type mismatch in BoxIouLoss::deserialize: " + layerType);
    // A document without the key is read as "xyxy"; any other format is refused.
    const std::string boxFormat = j.value("box_format", std::string("xyxy"));
    if (boxFormat != "xyxy")
        throw std::runtime_error("Unsupported BoxIouLoss box_format: " + boxFormat);
    loss.predictionsTensor = network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
        j.at("predictions_tensor"), "id", "Saved BoxIouLoss loss document"));
    loss.labelsTensor = network->getApiTensorByOriginalId(
        VexaImplementation::checkedJsonMember<uint64_t>(j.at("labels_tensor"), "id", "Saved BoxIouLoss loss document"));
    loss.lossShape = j.at("loss_shape").get<LossShape>();
    loss.lossDataType = dataTypeFromJson(j.at("loss_data_type"));
    loss.lossWeight = VexaImplementation::lossWeightFromJson(j);
    loss.eps = VexaImplementation::checkedJsonMemberOr(j, "eps", kDefaultEps, "Saved BoxIouLoss loss document");
    loss.network = network;
    loss.featureInput = loss.predictionsTensor;
    loss.initialized = true;
    // For a shape other than RAW the support layers are rebuilt from the settings, and the saved
    // "loss_tensor" is not read.
    if (loss.isMultiLayer()) {
        loss.buildSupportLayersAndAddToNetwork();
        return;
    }
    // The one-layer form restores its saved output tensor instead of creating a fresh one as
    // populateAndAdd() does.
    loss.lossTensor = Tensor::deserialize(j.at("loss_tensor"));
    loss.lossShaperInput = loss.lossTensor;
    loss.addToNetwork(network);
}

// ---- Builder ----

template <typename Trait>
BoxIouLossOf<Trait> BoxIouLossOf<Trait>::Builder::build() {
    VEXA_CHECK(_network.has_value());
    VEXA_CHECK(_predictions.has_value());
    VEXA_CHECK(_labels.has_value());
    BoxIouLossOf loss;
    // Unset options get their defaults here. As the shape falls back to BATCH, a builder without a
    // shape takes the multi-layer road; an unset weight is passed on as empty.
    populateAndAdd(loss, _network.value(), _predictions.value(), _labels.value(), _lossShape.value_or(LossShape::BATCH),
                   _lossDataType.value_or(DataType::FP32), _eps.value_or(kDefaultEps), _lossWeight);
    return loss;
}

template <typename Trait>
typename BoxIouLossOf<Trait>::Builder &BoxIouLossOf<Trait>::Builder::eps(float _eps) {
    // The parameter hides the member of the same name, so this-> is what reaches the stored
    // option. A second call fails even with an equal value.
    VEXA_CHECK(!this->_eps.has_value());
    VEXA_CHECK(_eps > 0.0f);
    this->_eps = _eps;
    return *this;
}

// The builder's methods are defined in this source and the header declares these instantiations
// extern, so a new kind needs its own line here as well as a registration above.
template class BoxIouLossOf<IoULossTrait>;
template class BoxIouLossOf<GIoULossTrait>;
template class BoxIouLossOf<DIoULossTrait>;
template class BoxIouLossOf<CIoULossTrait>;

}  // namespace Vexa
