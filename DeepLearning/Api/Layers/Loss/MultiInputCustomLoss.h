// The loss whose raw loss and gradients are user expressions over any number of named inputs, each
// differentiable (it receives a gradient) or auxiliary (it is only read).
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

/// The loss expression yields the raw loss under the loss name; the gradient expression yields one
/// output per differentiable input, under its gradient name, in that input's type and dimensions.
/// Inputs keep their order: input i connects as port i. Like CustomLoss, a shaped loss adds an inner
/// raw loss and a LossShaper and never enters the network.
class MultiInputCustomLoss : public Loss {
   public:
    class Builder;

    struct InputSpec {
        std::string name;
        Tensor tensor;
        /// Present exactly for a differentiable input.
        std::optional<std::string> gradientName;
    };

    /// Validates every name and both expressions and infers the raw loss (Note [Loss outputs
    /// follow the batch]); the loss shape is RAW until the builder sets it.
    MultiInputCustomLoss(VexaImplementation::DynamicExpression lossExpression,
                         VexaImplementation::DynamicExpression gradientExpression, std::vector<InputSpec> inputs,
                         std::string lossName, std::optional<Tensor> lossTensor,
                         std::optional<VexaImplementation::DataType> lossDataType, std::optional<float> lossWeight,
                         bool usesBatchValidity, bool requiresFullBatch);

    std::optional<Tensor> getFeatureInput() const override;
    /// 4 + per input B·bytes (twice for a differentiable one) + B·bytes of the loss, + 4·B with batch
    /// validity.
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    /// The input's index; 0 for the raw loss; std::runtime_error for any other tensor.
    int getConnectionType(Tensor connectingTensor) const override;
    /// The auxiliary (not differentiable) inputs are read only to train; the differentiable ones are
    /// predictions.
    bool readsOnlyForTraining(const Tensor &tensor) const override;
    std::optional<std::string> getInputPortName(const Tensor &tensor) const override;
    std::optional<std::string> getOutputPortName(const Tensor &tensor) const override;
    std::shared_ptr<Layer> clone() const override { return std::make_shared<MultiInputCustomLoss>(*this); }
    std::string getLayerType() const override { return "MultiInputCustomLoss"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    /// The first input's tensor.
    Tensor getPredictions() const override;
    /// There are no labels: std::runtime_error.
    Tensor getLabels() const override;
    std::vector<Tensor> getLossInputTensors() const override;

    virtual bool isMultiLayer() const;
    virtual void buildSupportLayersAndAddToNetwork();

    const std::vector<InputSpec> &getInputs() const { return inputs; }
    const std::string &getLossName() const { return lossName; }

    static void deserialize(const nlohmann::json &j, Network *network);
    static void validateName(const std::string &name, const std::string &what);
    static std::set<std::string> gradientNameSet(const std::vector<InputSpec> &inputs);

   private:
    void validateInputSpecs() const;
    void validateExpressionNames(const VexaImplementation::DynamicExpression &expression,
                                 const std::set<std::string> &expectedOutputNames, const std::string &role) const;
    Tensor inferExpressionTensor(const VexaImplementation::DynamicExpression &expression, const std::string &outputName,
                                 const std::string &role) const;
    void validateGradientTensors() const;

    VexaImplementation::DynamicExpression lossExpression;
    VexaImplementation::DynamicExpression gradientExpression;
    std::vector<InputSpec> inputs;
    std::string lossName;
    bool usesBatchValidity = false;
    bool requiresFullBatch = false;
};

/// Once-only setters as in CustomLoss::Builder; `input` and `auxiliaryInput` append. Defaults: loss
/// name "loss", gradient name "<input>_grad", shape BATCH.
class MultiInputCustomLoss::Builder : public ExpressionLossBuilder<MultiInputCustomLoss::Builder> {
   public:
    virtual MultiInputCustomLoss build();
    /// A differentiable input.
    virtual Builder &input(const std::string &name, Tensor tensor, std::optional<std::string> gradientName = std::nullopt);
    /// An input that is read but receives no gradient.
    virtual Builder &auxiliaryInput(const std::string &name, Tensor tensor);

   private:
    std::vector<InputSpec> _inputs;
};

}  // namespace Vexa
