// The interface adaptive layer normalisation: a feature input layer-normalised over its trailing
// `normalizedShape` dimensions, then multiplied by a per-example scale input and shifted by a
// per-example bias input that other layers compute; dense or ragged feature input.
#pragma once

#include "DeepLearning/Api/Layers/MultiConnectionLayer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Vexa {

/// Three ports (feature, scale, bias; a ragged feature adds its row-partition token after its values)
/// and one output, released once every input is connected. The dense form stamps the implementation
/// AdaptiveLayerNorm, the ragged one a ragged expression layer.
class AdaptiveLayerNorm : public MultiConnectionLayer {
   public:
    class Builder;
    static constexpr uint32_t NUM_INPUT_PORTS = 3;

    AdaptiveLayerNorm() = default;

    /// "feature_input", "scale_input", "bias_input", or "unknown".
    static std::string portName(uint32_t index);
    static bool isAdaptiveLayerNormInputDataType(VexaImplementation::DataType dataType);
    /// For fp32 features the count must be a multiple of 32 (the primary engines').
    static void validateCudnnFrontendContract(uint64_t featureCount, VexaImplementation::DataType dataType);

    std::shared_ptr<Layer> clone() const override { return std::make_shared<AdaptiveLayerNorm>(*this); }
    std::string getLayerType() const override { return "AdaptiveLayerNorm"; }
    const std::vector<uint64_t> &getNormalizedShape() const { return normalizedShape; }
    double getEpsilon() const { return epsilon; }
    VexaImplementation::DataType getScaleBiasDataType() const { return scaleBiasDataType; }
    bool isRagged() const { return raggedFeatureInput.has_value(); }

    std::vector<Tensor> getFeatureInputs() const override;
    std::vector<Tensor> getAllInputTensors() const override { return getFeatureInputs(); }
    std::optional<Tensor> getFeatureOutput() const override;
    Tensor getFeatureOutput(Tensor inputTensor) const override;
    bool mustConnectAllInputsToDriveOutput() const override { return true; }
    std::vector<Tensor> getOutputsFromInput(Tensor inputTensor) override;
    void informThatInputConnectionMade(Tensor tensor) override;
    void resetGraphTraversalState() override { connectedInputIds.clear(); }
    int getConnectionType(Tensor connectingTensor) const override;
    std::optional<std::string> getInputPortName(const Tensor &tensor) const override;
    /// The device row offsets for the ragged feature's row-partition token.
    int getRaggedPartitionRequirementForInput(const Tensor &tensor) const override;
    bool outputTensorDimensionsIncludeBatch(const Tensor &tensor) const override;
    uint64_t getOutputTensorBytes(uint32_t batchSize) const override;

    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    /// Repeats the builder's checks on the loaded settings (std::runtime_error).
    static void deserialize(const nlohmann::json &j, Network *network);

   private:
    std::vector<uint64_t> normalizedShape;
    std::optional<RaggedTensor> raggedFeatureInput;
    std::optional<RaggedTensor> raggedFeatureOutput;
    double epsilon = 1e-5;
    VexaImplementation::DataType scaleBiasDataType = VexaImplementation::DataType::FP32;
    std::set<uint64_t> connectedInputIds;
};

/// Feature, scale and bias are required; the normalized shape defaults to the feature's last
/// dimension, epsilon to 1e-5, the scale/bias type to fp32.
class AdaptiveLayerNorm::Builder {
   public:
    virtual ~Builder() = default;
    virtual AdaptiveLayerNorm build();
    virtual Builder &network(Network &network);
    /// A later call replaces the feature input.
    virtual Builder &featureInput(Tensor featureInput);
    Builder &featureInput(RaggedTensor featureInput);
    virtual Builder &scaleInput(Tensor scaleInput);
    virtual Builder &biasInput(Tensor biasInput);
    /// Once (std::invalid_argument), non-empty and non-zero.
    virtual Builder &normalizedShape(const std::vector<uint64_t> &shape);
    virtual Builder &epsilon(double epsilon);
    virtual Builder &scaleBiasDataType(VexaImplementation::DataType dataType);
    /// std::invalid_argument at the first broken rule, in a fixed order.
    void verifyConfig() const;

   private:
    friend class AdaptiveLayerNorm;

    std::optional<Network *> _network;
    std::optional<Tensor> _featureInput;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<Tensor> _scaleInput;
    std::optional<Tensor> _biasInput;
    std::vector<uint64_t> _normalizedShape;
    std::optional<double> _epsilon;
    std::optional<VexaImplementation::DataType> _scaleBiasDataType;
};

}  // namespace Vexa
