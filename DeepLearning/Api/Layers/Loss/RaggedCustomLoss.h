// The loss over ragged tensors whose raw loss (one value per packed value) and gradients are user
// expressions: predictions against labels on one row partition, with optional per-value example
// weights and further differentiable ragged inputs of the predictions' geometry.
#pragma once

#include "DeepLearning/Api/Layers/Loss/LossBuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "Utilities/Expression/DynamicExpression.h"

#include <optional>
#include <string>
#include <vector>

namespace Vexa {

/// Always reports its raw loss (a RaggedLossShaper reduces it). Connection types: 0 predictions
/// values, 1 labels values, 2 the predictions' row-partition token (as a device active count),
/// 3 example-weights values, 4 + i secondary input i. The expressions' names are checked when the
/// loss is stamped.
class RaggedCustomLoss : public Loss {
   public:
    class Builder;

    RaggedCustomLoss(VexaImplementation::DynamicExpression lossExpression,
                     VexaImplementation::DynamicExpression gradientExpression);

    /// The raw-loss values bytes; the batch is inside the packed capacity.
    uint64_t getOutputTensorBytes(uint32_t batchSize) const override;
    /// Raw loss, prediction gradient and one gradient per secondary input.
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    int getConnectionType(Tensor connectingTensor) const override;
    /// The labels, example weights and secondary inputs are read only to train; the predictions and
    /// their row partition are not.
    bool readsOnlyForTraining(const Tensor &tensor) const override;
    std::optional<std::string> getInputPortName(const Tensor &tensor) const override;
    std::optional<std::string> getOutputPortName(const Tensor &tensor) const override;
    /// DEVICE_ACTIVE_COUNT for the predictions' row-partition token.
    int getRaggedPartitionRequirementForInput(const Tensor &tensor) const override;
    bool outputTensorDimensionsIncludeBatch(const Tensor &tensor) const override;
    std::shared_ptr<Layer> clone() const override { return std::make_shared<RaggedCustomLoss>(*this); }
    std::string getLayerType() const override { return "RaggedCustomLoss"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    /// Predictions, labels, the row-partition token, the secondary inputs, then the example weights.
    std::vector<Tensor> getLossInputTensors() const override;

    const RaggedTensor &getRaggedPredictions() const { return raggedPredictions; }
    const RaggedTensor &getRaggedLabels() const { return raggedLabels; }
    const RaggedTensor &getRaggedRawLoss() const { return raggedRawLoss; }

    static void deserialize(const nlohmann::json &j, Network *network);
    /// std::invalid_argument unless both are initialised, of distinct values, on one row partition
    /// and of one value geometry.
    static void requireSamePartitionAndShape(const RaggedTensor &predictions, const RaggedTensor &labels);
    static void requireSecondaryCompatible(const RaggedTensor &predictions, const RaggedTensor &labels,
                                           const RaggedTensor &secondary);
    static void requireExampleWeightsCompatible(const RaggedTensor &predictions, const RaggedTensor &labels,
                                                const std::vector<RaggedTensor> &secondaries,
                                                const RaggedTensor &exampleWeights);

   private:
    VexaImplementation::DynamicExpression lossExpression;
    VexaImplementation::DynamicExpression gradientExpression;
    RaggedTensor raggedPredictions;
    RaggedTensor raggedLabels;
    RaggedTensor raggedRawLoss;
    std::optional<RaggedTensor> raggedExampleWeights;
    std::vector<RaggedTensor> secondaryInputs;
    std::string predictionsName = "predictions";
    std::string labelsName = "labels";
    std::string lossName = "loss";
    std::string gradientName = "predictions_grad";
    std::string exampleWeightsName = "example_weights";
    std::vector<std::string> secondaryInputNames;
    std::vector<std::string> secondaryGradientNames;
};

/// Once-only setters fail an internal check when repeated (a weight of exactly 1 is no weight); the
/// name setters replace, and `secondaryInput` appends. Defaults: "predictions", "labels", "loss", "predictions_grad",
/// "example_weights"; the loss type follows the predictions.
class RaggedCustomLoss::Builder : public LossSetters<RaggedCustomLoss::Builder> {
   public:
    virtual RaggedCustomLoss build();
    virtual Builder &lossExpression(VexaImplementation::DynamicExpression expression);
    virtual Builder &gradientExpression(VexaImplementation::DynamicExpression expression);
    virtual Builder &predictions(RaggedTensor predictions);
    virtual Builder &labels(RaggedTensor labels);
    virtual Builder &secondaryInput(RaggedTensor input, std::string inputName, std::string gradientName);
    virtual Builder &exampleWeights(RaggedTensor exampleWeights);
    virtual Builder &predictionsName(std::string name);
    virtual Builder &labelsName(std::string name);
    virtual Builder &lossName(std::string name);
    virtual Builder &gradientName(std::string name);
    virtual Builder &exampleWeightsName(std::string name);

   protected:
    /// Any type here: build() refuses one the predictions do not allow with a sentence of its own.
    void checkLossDataType(VexaImplementation::DataType) const override {}

   private:
    std::optional<VexaImplementation::DynamicExpression> _lossExpression;
    std::optional<VexaImplementation::DynamicExpression> _gradientExpression;
    std::optional<RaggedTensor> _predictions;
    std::optional<RaggedTensor> _labels;
    std::optional<RaggedTensor> _exampleWeights;
    std::vector<RaggedTensor> _secondaryInputs;
    std::string _predictionsName = "predictions";
    std::string _labelsName = "labels";
    std::string _lossName = "loss";
    std::string _gradientName = "predictions_grad";
    std::string _exampleWeightsName = "example_weights";
    std::vector<std::string> _secondaryInputNames;
    std::vector<std::string> _secondaryGradientNames;
};

}  // namespace Vexa
