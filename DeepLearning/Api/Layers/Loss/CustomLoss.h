// The loss whose raw loss and gradient are user expressions over its predictions and labels.
#pragma once

#include "DeepLearning/Api/Layers/Loss/ExpressionLossBuilder.h"
#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "Utilities/Expression/DynamicExpression.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Vexa {

/// The loss expression yields the raw loss under the loss name; the gradient expression yields the
/// gradient with respect to the predictions under the gradient name, in the predictions' type and
/// dimensions. Both read the inputs under the predictions and labels names (and the batch-validity
/// mask when asked). A custom loss that reports RAW or NONE is itself the network's layer; one that
/// reports a shaped loss adds an inner raw custom loss and a LossShaper and never enters the network.
class CustomLoss : public Loss {
   public:
    class Builder;

    /// Checks every name and both expressions and infers the raw loss (Note [Loss outputs follow the
    /// batch]). The loss shape is RAW until the builder sets it.
    CustomLoss(VexaImplementation::DynamicExpression lossExpression, VexaImplementation::DynamicExpression gradientExpression,
               Tensor predictions, Tensor labels, std::string predictionsName, std::string labelsName,
               std::string lossName, std::string gradientName, std::optional<Tensor> lossTensor,
               std::optional<VexaImplementation::DataType> lossDataType, std::optional<float> lossWeight,
               bool usesBatchValidity, bool requiresFullBatch);

    /// Base(B) plus, for a shaped loss, the shaper's estimate, plus 4 bytes per example and position
    /// of the batch-validity mask; std::overflow_error when a product passes 64 bits.
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    std::optional<std::string> getInputPortName(const Tensor &tensor) const override;
    std::optional<std::string> getOutputPortName(const Tensor &tensor) const override;
    std::shared_ptr<Layer> clone() const override { return std::make_shared<CustomLoss>(*this); }
    std::string getLayerType() const override { return "CustomLoss"; }
    /// The common keys, the names, the flags and both expressions' definitions; std::runtime_error
    /// for an expression that was not made from a definition.
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;

    /// True for the three shaped loss shapes.
    virtual bool isMultiLayer() const;
    /// Adds the inner raw custom loss and the shaper that reports it.
    virtual void buildSupportLayersAndAddToNetwork();

    const std::string &getPredictionsName() const { return _predictionsName; }
    const std::string &getLabelsName() const { return _labelsName; }
    const std::string &getLossName() const { return _lossName; }
    const std::string &getGradientName() const { return _gradientName; }
    bool usesBatchValidity() const { return _usesBatchValidity; }
    bool requiresFullBatch() const { return _requiresFullBatch; }

    /// Rebuilds a raw custom loss and adds it to `network`.
    static void deserialize(const nlohmann::json &j, Network *network);
    /// Empty names and names starting with "__" (reserved) are refused; `what` names the role.
    static void validateName(const std::string &name, const std::string &what);

   private:
    void validateExpressionNames(const VexaImplementation::DynamicExpression &expression, const std::string &outputName,
                                 const std::string &role) const;
    Tensor inferExpressionTensor(const VexaImplementation::DynamicExpression &expression, const std::string &outputName,
                                 const std::string &role) const;
    void validateGradientTensor() const;

    VexaImplementation::DynamicExpression _lossExpression;
    VexaImplementation::DynamicExpression _gradientExpression;
    std::string _predictionsName;
    std::string _labelsName;
    std::string _lossName;
    std::string _gradientName;
    bool _usesBatchValidity = false;
    bool _requiresFullBatch = false;
};

/// Each setter may be called once; a loss weight of exactly 1 is no weight and may be followed by
/// another. Defaults: names "predictions", "labels", "loss", "<predictions>_grad" (or the names
/// the expressions declare), shape BATCH, loss type inferred.
class CustomLoss::Builder : public ExpressionLossBuilder<CustomLoss::Builder> {
   public:
    /// Adds the loss (or its inner loss and shaper) to the network and returns it.
    virtual CustomLoss build();
    virtual Builder &predictions(Tensor predictions);
    virtual Builder &labels(Tensor labels);
    virtual Builder &predictionsName(std::string name);
    virtual Builder &labelsName(std::string name);
    virtual Builder &gradientName(std::string name);

   private:
    std::optional<Tensor> _predictions;
    std::optional<Tensor> _labels;
    std::optional<std::string> _predictionsName;
    std::optional<std::string> _labelsName;
    std::optional<std::string> _gradientName;
};

}  // namespace Vexa
