// Connectionist temporal classification: per example a score sequence over time and classes, a
// label sequence (one ragged tensor for the batch, class 0 is the blank) and its valid input length.
#pragma once

#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "Utilities/TensorOperations/Loss/CudnnCtcLossPlan.h"

#include <optional>
#include <string>
#include <vector>

namespace Vexa {

/// Predictions fp32 [maxTime, numClasses] (numClasses > 1, scores that the loss normalises), labels
/// int32 class indices ragged over the batch (uint32 or uint64 offsets), input lengths int32 [1]; the
/// raw loss is fp32 [1] per example. A loss marked rawLossAddedToNetwork() reporting the raw loss is
/// the network's layer; any other adds such a raw loss and the reporting layer of its shape.
class CtcLoss : public Loss {
   public:
    class Builder;
    using OobGradientMode = VexaImplementation::CtcLossOobGradientMode;
    static constexpr int kLabelOffsetsConnectionType = 11941;
    static constexpr int kInputLengthsConnectionType = 11942;

    std::string getLayerVersion() const override { return "2.0.0"; }
    /// Predictions 4289, label values 4290, label offsets 11941, input lengths 11942, the raw loss 0;
    /// any other tensor std::runtime_error.
    int getConnectionType(Tensor connectingTensor) const override;
    std::optional<std::string> getInputPortName(const Tensor &tensor) const override;
    /// The label offsets need the device row offsets.
    int getRaggedPartitionRequirementForInput(const Tensor &tensor) const override;
    std::shared_ptr<Layer> clone() const override { return std::make_shared<CtcLoss>(*this); }
    std::string getLayerType() const override { return "CtcLoss"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    /// Predictions, label values, label offsets, input lengths.
    std::vector<Tensor> getLossInputTensors() const override;

    /// Adds the raw CTC loss and the reporting layer of the shape.
    void buildSupportLayersAndAddToNetwork();

    RaggedTensor getLabelsRagged() const { return labelsRaggedTensor.value(); }
    Tensor getInputLengths() const { return inputLengthsTensor; }
    OobGradientMode getOobGradientMode() const { return oobGradientMode; }
    bool isRawLossAddedToNetwork() const { return rawLossAddedToNetwork; }

    /// Rebuilds a raw CTC loss (the layer a saved network holds).
    static void deserialize(const nlohmann::json &j, Network *network);

   private:
    /// Always present once built (a ragged tensor has no empty state).
    std::optional<RaggedTensor> labelsRaggedTensor;
    Tensor inputLengthsTensor;
    bool rawLossAddedToNetwork = false;
    OobGradientMode oobGradientMode = OobGradientMode::Zero;
};

/// Each setter may be called once (a weight of exactly 1 is no weight and may be followed by
/// another). Defaults: shape BATCH, loss type FP32, out-of-range gradients zeroed.
class CtcLoss::Builder {
   public:
    virtual ~Builder() = default;
    virtual CtcLoss build();
    virtual Builder &network(Network &network);
    virtual Builder &predictions(Tensor predictions);
    virtual Builder &labels(RaggedTensor labels);
    virtual Builder &inputLengths(Tensor inputLengths);
    virtual Builder &reportsBatchLoss();
    virtual Builder &reportsPerExampleLoss();
    virtual Builder &reportsNoLoss();
    virtual Builder &reportsRawLoss();
    virtual Builder &lossWeight(float lossWeight);
    /// FP32 only.
    virtual Builder &lossDataType(VexaImplementation::DataType lossDataType);
    /// Time steps at or after an example's input length get a zero gradient (the default).
    virtual Builder &zeroOutOfBoundsGradients();
    /// Time steps at or after an example's input length keep their gradient untouched.
    virtual Builder &skipOutOfBoundsGradients();
    /// The built loss is itself the raw layer of the network (with reportsRawLoss()).
    virtual Builder &rawLossAddedToNetwork();

   private:
    Builder &setLossShape(LossShape shape);

    std::optional<Network *> _network;
    std::optional<Tensor> _predictions;
    std::optional<RaggedTensor> _labels;
    std::optional<Tensor> _inputLengths;
    std::optional<LossShape> _lossShape;
    std::optional<float> _lossWeight;
    std::optional<VexaImplementation::DataType> _lossDataType;
    std::optional<OobGradientMode> _oobGradientMode;
    std::optional<bool> _rawLossAddedToNetwork;
};

}  // namespace Vexa
