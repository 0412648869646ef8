// The softmax activation over each example's channel axis; when a loss computes the combined
// gradient it stamps the implementation softmax, whose backward pass that loss replaces.
#pragma once

#include "DeepLearning/Api/Layers/Activations/Activation.h"

namespace Vexa {

/// fp16, fp32 and bf16 inputs only. `backwardComputedExternally` is copied by clone and, when set,
/// saved and read back: a loss that computes the combined gradient (categorical cross entropy over
/// logits) is loaded with this softmax in front of it, and an ordinary softmax there would apply its
/// own derivative to that gradient a second time.
class Softmax : public Activation {
   public:
    class Builder;

    Softmax() { markInitialized(); }

    /// std::invalid_argument for every type but fp16, fp32 and bf16 (fp8 with its own message).
    static void validateFeatureInputDataType(VexaImplementation::DataType dataType);

    bool isBackwardComputedExternally() const { return backwardComputedExternally; }
    std::string getLayerType() const override { return "Softmax"; }
    std::shared_ptr<Layer> clone() const override { return std::make_shared<Softmax>(*this); }
    VexaImplementation::Expression toExpression(const VexaImplementation::Expression &x) const override;
    VexaImplementation::RaggedExpression toRaggedExpression(const VexaImplementation::RaggedExpression &x) const override;
    /// A ragged softmax runs standalone only.
    bool supportsRaggedLearningLayerFusion() const override { return false; }
    /// Expression-backed, or with the backward computed externally the implementation softmax.
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;

    nlohmann::json architectureJson() const override;
    static void deserialize(const nlohmann::json &j, Network *network);
    static std::shared_ptr<Activation> deserializeTemplate(const nlohmann::json &j);

   private:
    bool backwardComputedExternally = false;
};

/// The activation builder that checks the input type first and sets the external-backward option.
class Softmax::Builder : public ActivationBuilder<Softmax> {
   public:
    Builder &network(Network &network) override {
        ActivationBuilder<Softmax>::network(network);
        return *this;
    }
    Builder &epilogue(const VexaImplementation::Expression &expression) override {
        ActivationBuilder<Softmax>::epilogue(expression);
        return *this;
    }
    Builder &epilogueInput(const std::string &name, Tensor tensor) override {
        ActivationBuilder<Softmax>::epilogueInput(name, tensor);
        return *this;
    }
    /// The type is refused before any other check.
    Builder &featureInput(Tensor input) override;
    Builder &featureInput(RaggedTensor input) override;
    /// A second call is a failed check.
    Builder &backwardComputedExternally(bool value);
    std::shared_ptr<Activation> build() override;

   private:
    std::optional<bool> _backwardComputedExternally;
};

}  // namespace Vexa
