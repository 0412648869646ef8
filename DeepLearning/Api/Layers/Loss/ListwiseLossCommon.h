// The helpers shared by the listwise ranking losses: their tensors' checks, the named expression
// inputs, hiding padded documents, and the support layers of their raw loss.
#pragma once

#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"
#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <optional>
#include <string>

namespace Vexa {

/// Every check throws std::runtime_error naming the loss; the element-type checks accept FP16 and
/// FP32 only (masks also UINT8 and BOOL).
struct ListwiseLossCommon {
    /// The inputs of every listwise loss: scores, relevance labels, and the optional mask marking
    /// the real documents of a padded list.
    static constexpr CompoundInputRole kListPredictionsRole = kPredictionsRole;
    static constexpr CompoundInputRole kListLabelsRole = labelsRole(CompoundDTypes::FLOATING);
    static constexpr CompoundInputRole kListMaskRole{"mask", "mask", "mask_tensor", false, CompoundDTypes::PADDING_MASK, "mask", "has_mask"};
    /// The score of a padded document: its softmax weight is zero.
    static constexpr float kPaddingScore = -1e20f;

    static void validatePredictionsDType(const std::string &lossName, VexaImplementation::DataType type);
    static void validateLabelsDType(const std::string &lossName, VexaImplementation::DataType type);
    static void validateLossDataType(const std::string &lossName, VexaImplementation::DataType type);
    static void validateMaskDType(const std::string &lossName, VexaImplementation::DataType type);
    /// A temperature must be finite and above zero (a NaN divides every score into NaN).
    static void validatePositiveTemperature(const std::string &lossName, const std::string &parameterName, float value);
    /// One list of at least two documents per example, labels (and mask) of the same dimensions.
    static void validateFixedSizeListwiseTensors(const std::string &lossName, const Tensor &predictions, const Tensor &labels,
                                                 const std::optional<Tensor> &mask);

    static VexaImplementation::Expression predictionsInput();
    static VexaImplementation::Expression labelsInput();
    static VexaImplementation::Expression maskInput();
    /// mask > 0.5: true for a real document.
    static VexaImplementation::Expression validDocumentMask();
    static VexaImplementation::Expression maskPaddedDocuments(const VexaImplementation::Expression &values,
                                                              const VexaImplementation::Expression &valid, float fill);
    static VexaImplementation::Expression zeroPaddedDocuments(const VexaImplementation::Expression &values,
                                                              const VexaImplementation::Expression &valid);

    /// Adds the custom loss computing the raw loss (a MultiInputCustomLoss with a mask, a CustomLoss
    /// without) and returns its raw loss.
    static Tensor buildRawListwiseLoss(Network &network, const Tensor &predictions, const Tensor &labels,
                                       const std::optional<Tensor> &mask, const VexaImplementation::DynamicExpression &lossExpression,
                                       const VexaImplementation::DynamicExpression &gradientExpression,
                                       VexaImplementation::DataType lossDataType, std::optional<float> lossWeight);
    /// The loss a listwise loss reports for its raw loss (Loss::reportRawLoss).
    static Tensor shapeRawListwiseLoss(Network &network, const Tensor &rawLoss, Loss::LossShape lossShape);
};

}  // namespace Vexa
