// The expression-defined interface layer: a user expression with named feature inputs, outputs and
// parameters, applied once or several times (interfaces), over dense or ragged tensors.
#pragma once

#include "DeepLearning/Api/Layers/LayerExpressionSupport.h"
#include "DeepLearning/Api/Layers/Learning/TrainableLayer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Implementation/Layers/CustomLayer.h"
#include "Utilities/Expression/DynamicExpression.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {
class ExpressionDefinition;
class PhysicalParameter;
}  // namespace VexaImplementation

namespace Vexa {

/// The reserved expression input that carries a ragged interface's row offsets.
inline constexpr const char *RAGGED_OFFSETS_INPUT_NAME = "__vexa_ragged_offsets";

// Note [Custom layer interfaces]
// Interface k maps every input name to the tensor that feeds it and produces output interface k.
// All interfaces share the expression and the parameters. Port j of an interface is input name j;
// a ragged interface has one more port, its row offsets. The flat port number of (interface i,
// port j) is i * (ports per interface) + j, the connection type the implementation layer decodes.
//
// Note [Serializable custom layers]
// A layer that can be added to a network can also be saved: construction builds the expression on
// fake tensors of batch 1 and of batch 2 and derives from the two definitions one that holds for
// every batch size (a batch-sized reshape dimension becomes the infer marker, a batch-sized view
// dimension becomes 0), verified against both builds. An expression that captures a batch-derived
// value anywhere else is refused when the layer is defined, not when the network is saved.
class CustomLayer : public TrainableLayer {
   public:
    class Builder;

    /// Zero: the layer's state is its expression (the analysis runs). Non-zero: a derived layer
    /// that saves itself by its own description (the analysis is skipped).
    using SerializationContract = uint32_t;

    /// One place where an input tensor feeds the layer.
    struct InputBinding {
        uint32_t interfaceIndex = 0;
        uint32_t portIndex = 0;
        std::string inputName;
    };

    using Interface = std::unordered_map<std::string, Tensor>;
    using RaggedInterface = std::unordered_map<std::string, RaggedTensor>;

    /// One build of the expression on fake tensors of one batch size.
    struct SerializationProbe {
        VexaImplementation::DynamicExpressionBuild build;
        std::unordered_map<std::string, VexaImplementation::Tensor> inputs;
        std::unordered_map<std::string, VexaImplementation::Tensor> outputs;
    };

    /// Every refusal is std::runtime_error, in the order of construction (see CustomLayer.cpp).
    CustomLayer(VexaImplementation::DynamicExpression expression, std::vector<std::string> inputNames,
                std::vector<std::string> outputNames, const std::vector<Interface> &inputInterfaces,
                const std::vector<Interface> &outputInterfaces,
                std::vector<std::shared_ptr<ParameterSpecification>> parameters, SerializationContract contract,
                bool usesBatchValidity, bool requiresFullBatch, std::set<std::string> batchIncludedInputNames,
                std::set<std::string> batchIncludedOutputNames, std::optional<uint32_t> fixedBatchCapacity);
    CustomLayer(VexaImplementation::DynamicExpression expression, std::vector<std::string> inputNames,
                std::vector<std::string> outputNames, const std::vector<Interface> &inputInterfaces,
                const std::vector<Interface> &outputInterfaces,
                std::vector<std::shared_ptr<ParameterSpecification>> parameters, bool usesBatchValidity,
                bool requiresFullBatch);
    /// Names from the expression, outputs inferred.
    CustomLayer(VexaImplementation::DynamicExpression expression, const std::vector<Interface> &inputInterfaces,
                std::vector<std::shared_ptr<ParameterSpecification>> parameters, bool usesBatchValidity,
                bool requiresFullBatch);
    /// Ragged interfaces: each name is bound to its values tensor and the interface's row offsets
    /// arrive as one more input; refusals are std::invalid_argument (CustomLayerRagged.cpp).
    CustomLayer(VexaImplementation::DynamicExpression expression, std::vector<std::string> inputNames,
                std::vector<std::string> outputNames, const std::vector<RaggedInterface> &inputInterfaces,
                const std::vector<RaggedInterface> &outputInterfaces,
                std::vector<std::shared_ptr<ParameterSpecification>> parameters, bool usesBatchValidity,
                bool requiresFullBatch);
    CustomLayer(const CustomLayer &) = default;

    std::shared_ptr<Layer> clone() const override { return std::make_shared<CustomLayer>(*this); }
    std::string getLayerType() const override { return "CustomLayer"; }
    uint64_t getParameterizableId() const override { return Parameterizable::getParameterizableId(); }

    uint32_t encodeInputConnection(uint32_t interfaceIndex, uint32_t portIndex) const;
    uint32_t encodeOutputConnection(uint32_t interfaceIndex, uint32_t portIndex) const;
    uint32_t physicalInputPortCount() const;

    const std::vector<std::string> &getInputNames() const { return _inputNames; }
    const std::vector<std::string> &getOutputNames() const { return _outputNames; }
    uint32_t getNumInterfaces() const { return static_cast<uint32_t>(_inputInterfaces.size()); }
    Interface getInputInterface(uint32_t index) const;
    Interface getOutputInterfaceByIndex(uint32_t index) const;
    Tensor getOutput(const std::string &name, uint32_t interfaceIndex = 0) const;
    /// The output interface of the application the given input interface describes.
    Interface getOutputInterface(const Interface &inputInterface) const;
    /// Same size and every name with a tensor of the same id.
    static bool interfaceMatches(const Interface &a, const Interface &b);
    /// "<none>" for an empty set, else the names ascending, joined by ", ".
    static std::string joinNames(const std::set<std::string> &names);

    // ---- Ragged queries (CustomLayerRagged.cpp) ----
    bool isRagged() const { return _raggedInterfacesEnabled; }
    RaggedInterface getRaggedInputInterface(uint32_t index) const;
    RaggedInterface getRaggedOutputInterfaceByIndex(uint32_t index) const;
    RaggedInterface getRaggedOutputInterface(const RaggedInterface &inputInterface) const;
    RaggedTensor getRaggedOutput(const std::string &name, uint32_t interfaceIndex = 0) const;
    /// Whether training may need the full device offsets of the row partition (a trainable parameter).
    bool raggedTrainingMayNeedFullOffsets(bool inferenceOnly) const;

    // ---- Output inference (CustomLayerOutputInference.cpp) ----
    /// The expression compiled over fake host tensors of this batch size; `outputs` (may be null)
    /// become the build's requested outputs as fake tensors of that batch.
    SerializationProbe buildExpressionForBatch(const Interface &inputInterface, uint64_t batchSize,
                                               const Interface *outputs) const;
    Interface inferOutputInterfaceFromInputInterface(const Interface &inputInterface) const;

    // ---- Graph connection and stamping (CustomLayerGraph.cpp) ----
    bool outputTensorDimensionsIncludeBatch(const Tensor &tensor) const override;
    bool mustConnectAllInputsToDriveOutput() const override { return true; }
    void resetGraphTraversalState() override;
    std::optional<std::string> getInputPortName(const Tensor &tensor) const override;
    std::optional<std::string> getOutputPortName(const Tensor &tensor) const override;
    int getRaggedPartitionRequirementForInput(const Tensor &tensor) const override;
    int getRaggedPartitionRequirementForPlacement(const Tensor &tensor, bool inferenceOnly) const override;
    /// A tensor that feeds several ports is handed out round-robin, one port per call.
    int getConnectionType(Tensor connectingTensor) const override;
    void informThatInputConnectionMade(Tensor tensor) override;
    std::vector<Tensor> getOutputsFromInput(Tensor inputTensor) override;
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    uint64_t getNonFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                      VexaImplementation::TensorPlacement placement) const override {
        return getFirstInstanceMemRequirementInBytes(batchSize, placement);
    }
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    /// The dense implementation layer; a derived layer may make another.
    virtual std::shared_ptr<VexaImplementation::Layer> createPhysicalLayer(
        VexaImplementation::DynamicExpression expression, std::vector<std::string> inputNames,
        std::vector<std::string> outputNames, VexaImplementation::TensorPlacement placement,
        std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>> parameters, bool inferenceOnly, int64_t id,
        std::vector<VexaImplementation::CustomLayer::DeclaredOutputDescriptor> declaredOutputs, bool usesBatchValidity,
        bool requiresFullBatch, std::vector<bool> batchIncludedInputs,
        std::optional<uint32_t> fixedBatchCapacity) const;

    // ---- Serializable expression (CustomLayerSerializableExpression.cpp) ----
    std::shared_ptr<VexaImplementation::ExpressionDefinition> getSerializableExpressionDefinition() const {
        return serializableExpressionDefinition;
    }
    const std::string &getSerializationFailureReason() const { return _serializationFailureReason; }

    // ---- Architecture JSON (CustomLayerJson.cpp) ----
    /// std::logic_error for a layer without a verified definition.
    nlohmann::json architectureJson() const override;
    static void deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const nlohmann::json &j,
                            Network *network);

   protected:
    void validateInputInterfacesMatchExpression() const;
    void validateOutputInterfacesMatchExpression() const;
    void validateParameterNames(const std::vector<std::shared_ptr<ParameterSpecification>> &parameters) const;
    void validateExpressionCanBindFeatureAndParameterInputs(
        const std::vector<std::shared_ptr<ParameterSpecification>> &parameters) const;
    static void validateTensorInterface(const Interface &interface, const std::string &kind);
    static void validateInterfaceNames(const Interface &interface, const std::vector<std::string> &names,
                                       const std::string &kind);
    void assignInputInterfaces(const std::vector<Interface> &interfaces);
    void assignOutputInterfaces(const std::vector<Interface> &interfaces);
    void materializeOutputInterfacesFromInputInterfaces();
    void analyzeSerializableExpression(const Interface &inputInterface) const;
    void analyzeSerializableExpression(const SerializationProbe &probe1, const SerializationProbe &probe2) const;

    VexaImplementation::DynamicExpression _expression;
    bool _usesBatchValidity = false;
    bool _requiresFullBatch = false;
    mutable std::shared_ptr<VexaImplementation::ExpressionDefinition> serializableExpressionDefinition;
    mutable std::string _serializationFailureReason;
    mutable bool _serializationAnalyzed = false;
    std::vector<std::string> _inputNames;
    std::vector<std::string> _outputNames;
    std::vector<Interface> _inputInterfaces;
    std::vector<Interface> _outputInterfaces;
    bool _raggedInterfacesEnabled = false;
    std::vector<RaggedInterface> raggedInputInterfaces;
    std::vector<RaggedInterface> raggedOutputInterfaces;
    std::vector<std::set<uint32_t>> connectedInputPortIndicesByInterface;
    std::vector<bool> _interfaceOutputsEmitted;
    std::map<uint64_t, std::vector<InputBinding>> _inputBindings;
    std::set<std::string> _batchIncludedInputNames;
    std::set<std::string> _batchIncludedOutputNames;
    std::optional<uint32_t> _fixedBatchCapacity;
    /// Connection-type queries made per input tensor (original id) in this graph walk.
    mutable std::map<uint64_t, uint32_t> _outputTensorBindings;

   private:
    bool probeCheck(const SerializationProbe &probe, uint64_t batchSize) const;
    void verifyCandidate(const VexaImplementation::ExpressionDefinition &candidate, const SerializationProbe &probe,
                         uint64_t batchSize) const;
    void enableRaggedInterfaces(const std::vector<RaggedInterface> &inputs, const std::vector<RaggedInterface> &outputs);
    std::shared_ptr<VexaImplementation::Layer> stampRagged(
        VexaImplementation::TensorPlacement placement,
        std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>> parameters, bool inferenceOnly,
        std::vector<VexaImplementation::CustomLayer::DeclaredOutputDescriptor> declaredOutputs) const;
    bool hasTrainableParameter() const;
};

/// Collects a custom layer's options; misuse of a setter is a failed check.
class CustomLayer::Builder {
   public:
    virtual ~Builder() = default;
    virtual Builder &network(Network &network);
    virtual Builder &expression(VexaImplementation::DynamicExpression expression);
    virtual Builder &inputNames(std::vector<std::string> names);
    virtual Builder &outputNames(std::vector<std::string> names);
    virtual Builder &inputInterface(Interface interface);
    virtual Builder &outputInterface(Interface interface);
    virtual Builder &inputInterface(RaggedInterface interface);
    virtual Builder &outputInterface(RaggedInterface interface);
    /// Stores a copy of the definition.
    virtual Builder &parameter(std::shared_ptr<ParameterSpecification> parameter);
    /// A null entry throws std::runtime_error.
    virtual Builder &parameters(std::vector<std::shared_ptr<ParameterSpecification>> parameters);
    virtual Builder &optimizer(std::shared_ptr<Optimizer> optimizer);
    virtual Builder &usesBatchValidity();
    virtual Builder &requiresFullBatch();
    /// Builds the layer (dense or ragged constructor) and adds it to the network.
    virtual CustomLayer build();

   private:
    std::optional<Network *> _network;
    std::shared_ptr<VexaImplementation::DynamicExpression> _expr;
    std::vector<std::string> _inputNames;
    std::vector<std::string> _outputNames;
    std::vector<Interface> _inputInterfaces;
    std::vector<Interface> _outputInterfaces;
    std::vector<RaggedInterface> _raggedInputInterfaces;
    std::vector<RaggedInterface> _raggedOutputInterfaces;
    std::vector<std::shared_ptr<ParameterSpecification>> _parameters;
    std::shared_ptr<Optimizer> _layerOptimizer;
    bool _usesBatchValidity = false;
    bool _requiresFullBatch = false;
};

}  // namespace Vexa
