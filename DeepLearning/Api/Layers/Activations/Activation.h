// The interface base of every activation: a standalone network node on a dense or ragged input (with
// an optional epilogue reading further named tensors), or a template a learning layer fuses into its
// own expression.
#pragma once

#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Layers/TypeRegistry.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Ragged/RaggedExpression.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Vexa {

// Note [Activation templates and standalone activations]
// An activation built without a feature input is a template: a learning layer fuses its
// toExpression after its own math, and it never becomes a network node. addToNetwork(input, ...)
// records in the network a configured copy with an id of its own and leaves the object itself
// unchanged, also when the call throws, so one template can be added for many inputs. A standalone
// activation computes toExpression of its input, then its epilogue, in one fused layer.
class Activation : public Layer {
   public:
    class Builder;
    using EpilogueInputs = std::vector<std::pair<std::string, Tensor>>;
    using Deserializer = void(const nlohmann::json &, Network *);
    /// Makes an initialized, unconfigured activation from a JSON object's parameters.
    using TemplateFactory = std::shared_ptr<Activation>(const nlohmann::json &);

    Activation() = default;
    Activation(const Activation &) = default;
    Activation &operator=(const Activation &) = default;

    // ---- Graph traversal ----
    /// The output, every call for a dense activation without epilogue inputs; otherwise once per
    /// traversal, after every input was reported connected.
    std::vector<Tensor> getOutputsFromInput(Tensor inputTensor) override;
    bool mustConnectAllInputsToDriveOutput() const override;
    void informThatInputConnectionMade(Tensor tensor) override;
    void resetGraphTraversalState() override;
    /// Feature input 0, row-partition token 1 (ragged), epilogue input j at 1 + j (2 + j ragged),
    /// feature output 0; std::runtime_error for any other tensor.
    int getConnectionType(Tensor connectingTensor) const override;
    /// DEVICE_ACTIVE_COUNT (2) for the row-partition token of a ragged input, else 0.
    int getRaggedPartitionRequirementForInput(const Tensor &tensor) const override;
    std::vector<Tensor> getAllInputTensors() const override { return getFeatureInputs(); }
    std::vector<Tensor> getAllOutputTensors() const override { return getFeatureOutputs(); }
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement) const override {
        return getExpressionBackedActivationMemRequirementInBytes(batchSize);
    }
    /// An activation writes nothing into the archive.
    nlohmann::json serialize(vexa_file::TarWriter &, VexaImplementation::Stream) const override {
        return architectureJson();
    }
    nlohmann::json architectureJson() const override;
    /// The expression-backed layer (stampExpressionBackedActivation), joined to `drivingLayer` when given.
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;

    // ---- Standalone use (Note [Activation templates and standalone activations]) ----
    using Layer::addToNetwork;
    /// Adds a configured copy (a new id) for `input`; returns its output. This object is left unchanged.
    virtual Tensor addToNetwork(Tensor input, Network *network);
    virtual RaggedTensor addToNetwork(RaggedTensor input, Network *network);
    virtual Tensor addToNetwork(Tensor input, Network *network, std::optional<VexaImplementation::Expression> epilogue,
                                EpilogueInputs epilogueInputs);
    virtual RaggedTensor addToNetwork(RaggedTensor input, Network *network,
                                      std::optional<VexaImplementation::Expression> epilogue,
                                      EpilogueInputs epilogueInputs);
    /// The activation applied to `x` (a learning layer's pre-activation result, or the input).
    virtual VexaImplementation::Expression toExpression(const VexaImplementation::Expression &x) const = 0;
    /// toExpression on every value; the row partition is unchanged.
    virtual VexaImplementation::RaggedExpression toRaggedExpression(const VexaImplementation::RaggedExpression &x) const;
    virtual bool supportsRaggedStandalone() const { return true; }
    virtual bool supportsRaggedLearningLayerFusion() const { return supportsRaggedStandalone(); }
    /// Whether a learning layer can fuse toExpression without configuring this object (a gated linear
    /// unit needs its configured input to split it, so it cannot).
    virtual bool supportsLearningLayerFusion() const { return true; }
    /// A new tensor of the input's type and dimensions.
    virtual Tensor standaloneOutputTensorForInput(const Tensor &input) const;

    /// Configures this object as a standalone layer on `input` (the epilogue checks of the family).
    void initializeStandaloneActivation(Tensor input, std::optional<VexaImplementation::Expression> epilogue,
                                        EpilogueInputs epilogueInputs);
    void initializeStandaloneActivation(RaggedTensor input, std::optional<VexaImplementation::Expression> epilogue,
                                        EpilogueInputs epilogueInputs);

    /// The feature input, the row-partition token (ragged) and the epilogue inputs, in port order.
    std::vector<Tensor> getFeatureInputs() const;
    std::vector<Tensor> getFeatureOutputs() const;
    const std::optional<RaggedTensor> &getRaggedFeatureInput() const { return raggedFeatureInput; }
    const std::optional<RaggedTensor> &getRaggedFeatureOutput() const { return raggedFeatureOutput; }
    const std::optional<VexaImplementation::Expression> &getEpilogue() const { return epilogue; }
    const EpilogueInputs &getEpilogueInputs() const { return epilogueInputs; }

    /// The auxiliary-name rules of the activation epilogue (std::invalid_argument).
    static void validateEpilogueAuxInputName(const std::string &name);
    /// Whether `expression` is an epilogue reading "__activation_epilogue_input" and exactly `names`.
    static void validateEpilogueExpression(const VexaImplementation::Expression &expression,
                                           const std::vector<std::string> &names);

    // ---- Stamping ----
    /// One CustomLayer computing the activation, then the epilogue; named getLayerType().
    std::shared_ptr<VexaImplementation::Layer> stampExpressionBackedActivation(
        VexaImplementation::TensorPlacement placement, Tensor connectingApiTensor, bool inferenceOnly) const;
    /// Bytes of the output, the input, the row-partition token and the epilogue inputs; times the
    /// batch size for a dense activation.
    uint64_t getExpressionBackedActivationMemRequirementInBytes(uint32_t batchSize) const;

    // ---- Architecture JSON and registry ----
    static TypeRegistry<Deserializer> &get_registry();
    static void register_layer(std::string layerType, std::function<Deserializer> deserializer);
    static TypeRegistry<TemplateFactory> &get_template_registry();
    static void register_template(std::string layerType, std::function<TemplateFactory> factory);
    /// Rebuilds one standalone activation into `network`.
    static void deserialize(const nlohmann::json &j, Network *network);
    /// A new initialized, unconfigured activation of j's type; empty for null.
    static std::shared_ptr<Activation> deserializeTemplate(const nlohmann::json &j);
    /// Configures this object from j's inputs, outputs and epilogue; the output keeps its stored id.
    void deserializeStandaloneFields(const nlohmann::json &j, Network *network);

   protected:
    /// The common reader of a registered class: "version" and "layer_type" checked against
    /// `className` and `layerType`, then the standalone fields, then added to `network`.
    static void deserializeConfigured(const nlohmann::json &j, Network *network, const std::string &className,
                                      const std::string &layerType, std::shared_ptr<Activation> activation);
    void markInitialized() { initialized = true; }

   private:
    void resetTraversal();
    void storeStandaloneConfiguration(std::optional<VexaImplementation::Expression> newEpilogue,
                                      EpilogueInputs newEpilogueInputs);
    template <typename Input>
    auto addConfiguredCopy(Input input, Network *network, std::optional<VexaImplementation::Expression> newEpilogue,
                           EpilogueInputs newEpilogueInputs);
    std::vector<std::string> epilogueInputNames() const;
    std::shared_ptr<VexaImplementation::Layer> stampRagged(VexaImplementation::TensorPlacement placement,
                                                           bool inferenceOnly) const;

    std::optional<RaggedTensor> raggedFeatureInput;
    std::optional<RaggedTensor> raggedFeatureOutput;
    std::optional<VexaImplementation::Expression> epilogue;
    EpilogueInputs epilogueInputs;
    mutable std::optional<VexaImplementation::ExpressionDefinition> epilogueDefinition;
    std::set<uint32_t> connectedInputTypes;
    bool outputsReturned = false;
};

/// The options every activation builder shares. build() of a concrete builder makes the activation;
/// with a feature input it configures it, marks it initialized and adds it to the network, without
/// one it returns an initialized template.
class Activation::Builder {
   public:
    virtual ~Builder() = default;
    virtual Builder &network(Network &network);
    virtual Builder &featureInput(Tensor input);
    virtual Builder &featureInput(RaggedTensor input);
    /// Validated against the epilogue inputs declared so far.
    virtual Builder &epilogue(const VexaImplementation::Expression &expression);
    virtual Builder &epilogueInput(const std::string &name, Tensor tensor);
    /// Configures `activation` as a standalone layer on this builder's input.
    void applyStandaloneConfiguration(Activation &activation) const;

   protected:
    /// The build steps shared by every concrete builder.
    std::shared_ptr<Activation> finishBuild(std::shared_ptr<Activation> activation) const;

    std::optional<Network *> _network;
    std::optional<Tensor> _featureInput;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<VexaImplementation::Expression> _epilogue;
    EpilogueInputs _epilogueInputs;
};

/// The builder of one concrete activation class: the shared setters returning this type.
template <typename Concrete>
class ActivationBuilder : public Activation::Builder {
   public:
    ActivationBuilder &network(Network &network) override {
        Activation::Builder::network(network);
        return *this;
    }
    ActivationBuilder &featureInput(Tensor input) override {
        Activation::Builder::featureInput(input);
        return *this;
    }
    ActivationBuilder &featureInput(RaggedTensor input) override {
        Activation::Builder::featureInput(input);
        return *this;
    }
    ActivationBuilder &epilogue(const VexaImplementation::Expression &expression) override {
        Activation::Builder::epilogue(expression);
        return *this;
    }
    ActivationBuilder &epilogueInput(const std::string &name, Tensor tensor) override {
        Activation::Builder::epilogueInput(name, tensor);
        return *this;
    }
    virtual std::shared_ptr<Activation> build() { return finishBuild(std::make_shared<Concrete>()); }
};

}  // namespace Vexa
