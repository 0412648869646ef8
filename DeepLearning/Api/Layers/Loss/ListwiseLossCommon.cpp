// See ListwiseLossCommon.h.
#include "DeepLearning/Api/Layers/Loss/ListwiseLossCommon.h"

#include "DeepLearning/Api/Layers/Loss/LossWeightJson.h"

#include <cmath>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::Expression;

// The four element-type checks differ only in the word used for the tensor and the set of types
// allowed.
void ListwiseLossCommon::validatePredictionsDType(const std::string &lossName, DataType type) {
    CompoundLossDetail::validateDType(lossName, "predictions", CompoundDTypes::FLOATING, type);
}

void ListwiseLossCommon::validateLabelsDType(const std::string &lossName, DataType type) {
    CompoundLossDetail::validateDType(lossName, "label", CompoundDTypes::FLOATING, type);
}

void ListwiseLossCommon::validateLossDataType(const std::string &lossName, DataType type) {
    CompoundLossDetail::validateDType(lossName, "loss", CompoundDTypes::FLOATING, type);
}

void ListwiseLossCommon::validateMaskDType(const std::string &lossName, DataType type) {
    CompoundLossDetail::validateDType(lossName, "mask", CompoundDTypes::PADDING_MASK, type);
}

// NaN and infinite temperatures are refused too: dividing the scores by either gives no ranking.
void ListwiseLossCommon::validatePositiveTemperature(const std::string &lossName, const std::string &parameterName,
                                                     float value) {
    // Both tests are needed: isfinite lets 0 and negatives through, and the comparison lets
    // positive infinity through.
    if (std::isfinite(value) && value > 0.0f)
        return;
    throw std::runtime_error(lossName + " requires " + parameterName + " to be greater than zero.");
}

void ListwiseLossCommon::validateFixedSizeListwiseTensors(const std::string &lossName, const Tensor &predictions,
                                                          const Tensor &labels, const std::optional<Tensor> &mask) {
    // Element types are checked before shapes, so a tensor wrong in both ways is reported for its
    // type.
    validatePredictionsDType(lossName, predictions.getDataType());
    validateLabelsDType(lossName, labels.getDataType());
    const std::vector<uint64_t> dims = predictions.getDimensions();
    // The dimensions describe one example, so a list of 10 documents is [10]; the losses then sum
    // over axis 1 of the batched tensor.
    if (dims.size() != 1)
        throw std::runtime_error(lossName + " predictions must be a 1 dimensional fixed-size list score tensor.");
    // With one document the softmax is 1 whatever its score, so the score would get no gradient.
    if (dims[0] < 2)
        throw std::runtime_error(lossName + " predictions must contain more than one document per list.");
    // The whole dimension vectors are compared, so labels of [10, 1] do not match predictions of
    // [10].
    if (labels.getDimensions() != dims)
        throw std::runtime_error(lossName + " labels dimensions must match predictions dimensions.");
    // The mask is optional; without one the losses treat every position as a real document.
    if (!mask.has_value())
        return;
    validateMaskDType(lossName, mask->getDataType());
    if (mask->getDimensions() != dims)
        throw std::runtime_error(lossName + " mask dimensions must match predictions dimensions.");
}

// The input is named after its role, and buildRawListwiseLoss passes the tensors under the same
// roles; a name changed in one place alone would break that pairing.
Expression ListwiseLossCommon::predictionsInput() { return Expression::input(kListPredictionsRole.name, DataType::FP32, DataType::FP32); }

Expression ListwiseLossCommon::labelsInput() { return Expression::input(kListLabelsRole.name, DataType::FP32, DataType::FP32); }

Expression ListwiseLossCommon::maskInput() { return Expression::input(kListMaskRole.name, DataType::FP32, DataType::FP32); }

// The comparison is strict: a mask value of exactly 0.5 counts as padding.
Expression ListwiseLossCommon::validDocumentMask() { return maskInput() > 0.5; }

// Meant for values about to enter a softmax, where the fill must be very negative to leave padded
// documents no weight.
Expression ListwiseLossCommon::maskPaddedDocuments(const Expression &values, const Expression &valid, float fill) {
    return Expression::where(valid, values, static_cast<double>(fill));
}

// Meant for per-document results and for labels used as plain weights, where 0 adds nothing to a
// sum. It does not suit softmax inputs, since a score of 0 still carries weight.
Expression ListwiseLossCommon::zeroPaddedDocuments(const Expression &values, const Expression &valid) {
    return Expression::where(valid, values, 0.0);
}

Tensor ListwiseLossCommon::buildRawListwiseLoss(Network &network, const Tensor &predictions, const Tensor &labels,
                                                const std::optional<Tensor> &mask,
                                                const VexaImplementation::DynamicExpression &lossExpression,
                                                const VexaImplementation::DynamicExpression &gradientExpression,
                                                DataType lossDataType, std::optional<float> lossWeight) {
    // The type is checked before addSupportLoss is given the network, so an unsupported type
    // throws with nothing added by this call.
    validateLossDataType("listwise loss", lossDataType);
    // The pointers refer to static constexpr roles, so they stay valid after this function
    // returns.
    std::vector<std::pair<const CompoundInputRole *, Tensor>> inputs{{&kListPredictionsRole, predictions}, {&kListLabelsRole, labels}};
    // The mask input exists only when a mask is given, so the expressions passed in should use
    // maskInput() only in that case.
    if (mask.has_value())
        inputs.emplace_back(&kListMaskRole, mask.value());
    return CompoundLossDetail::addSupportLoss(network, inputs, lossExpression, gradientExpression, lossDataType,
                                              VexaImplementation::normalizedLossWeight(lossWeight));
}

Tensor ListwiseLossCommon::shapeRawListwiseLoss(Network &network, const Tensor &rawLoss, Loss::LossShape lossShape) {
    return Loss::reportRawLoss(network, rawLoss, lossShape);
}

}  // namespace Vexa
