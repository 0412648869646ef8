// Binary cross entropy of logits (the sigmoid is part of the loss) against binary or soft labels,
// dense or ragged.
#pragma once

#include "DeepLearning/Api/Layers/Loss/LossBuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "Utilities/Expression/DynamicExpression.h"

#include <optional>

namespace Vexa {

/// Note [Binary cross entropy: support layers or one layer]
/// Normally the loss expands into an expression-defined CustomLoss (ragged: a RaggedCustomLoss)
/// computing the element-wise loss max(x, 0) - x y + log1p(exp(-|x|)) and its gradient
/// sigmoid(x) - y, then the reporting layer of the shape, and the handle never enters the network. With rawLossAddedToNetwork() (dense, shape
/// PER_EXAMPLE) the loss itself is the network's layer reporting the element-wise loss, stamped as
/// the implementation loss; that loss applies no weight, so the mode refuses a loss weight rather
/// than save one it would ignore.
class BinaryCrossEntropy : public Loss {
   public:
    class Builder;

    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    std::shared_ptr<Layer> clone() const override { return std::make_shared<BinaryCrossEntropy>(*this); }
    std::string getLayerType() const override { return "BinaryCrossEntropy"; }
    /// Dense: always written as the one-layer form ("loss_shape" "raw"); the shaping layers of a
    /// support-layer loss are layers of their own.
    nlohmann::json architectureJson() const override;
    /// The one-layer form only.
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;

    virtual void buildSupportLayersAndAddToNetwork();

    bool isRagged() const { return raggedPredictions.has_value(); }
    bool isRawLossAddedToNetwork() const { return rawLossAddedToNetwork; }
    std::optional<RaggedTensor> getRaggedRawLoss() const { return raggedRawLoss; }

    static void deserialize(const nlohmann::json &j, Network *network);
    /// The loss under "loss" over inputs "predictions" (logits) and "labels".
    static VexaImplementation::DynamicExpression makeLossExpression(VexaImplementation::DataType lossDataType);
    /// "predictions_grad" in the predictions' type (FP16 or FP32).
    static VexaImplementation::DynamicExpression makeGradientExpression(VexaImplementation::DataType predictionsDataType);

   private:
    std::optional<RaggedTensor> raggedPredictions;
    std::optional<RaggedTensor> raggedLabels;
    std::optional<RaggedTensor> raggedRawLoss;
    bool rawLossAddedToNetwork = false;
};

/// Each setter may be called once (a weight of exactly 1 is no weight and may be followed by
/// another). Defaults: shape BATCH, loss type FP32.
class BinaryCrossEntropy::Builder : public InputLossSetters<BinaryCrossEntropy::Builder> {
   public:
    virtual BinaryCrossEntropy build();
    /// The loss itself is the network's layer (Note [Binary cross entropy: support layers or one
    /// layer]).
    virtual Builder &rawLossAddedToNetwork();

   protected:
    void checkLossDataType(VexaImplementation::DataType lossDataType) const override;

   private:
    friend class BinaryCrossEntropy;

    std::optional<bool> _rawLossAddedToNetwork;
};

}  // namespace Vexa
