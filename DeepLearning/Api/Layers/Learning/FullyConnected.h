// The public dense layer: each feature input times one weights matrix, an optional bias, a fused
// activation, and either a residual input with output dropout or a user epilogue; its builder, its
// graph ports, its stamp over the expression-defined layer and its architecture JSON.
#pragma once

#include "DeepLearning/Api/Initializers/Initializer.h"
#include "DeepLearning/Api/Layers/EpilogueNameRules.h"
#include "DeepLearning/Api/Layers/Learning/LearningLayerBuilderSetters.h"
#include "DeepLearning/Api/Layers/Learning/TrainableLayer.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Api/Parameter/ParameterConstraint.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Api/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Expression.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Vexa {

class Activation;
class Network;

/// Tensors carry no batch dimension. A dense layer with one feature input and nothing else drives
/// each output from its input alone; a residual, epilogue inputs or ragged inputs make it a
/// multi-port layer that releases its output once every port is connected (ports: the feature
/// input (ragged: values and row partition per input), the residual, then the epilogue inputs).
class FullyConnected : public TrainableLayer, public TrainingDropoutControllable {
   public:
    class Builder;
    using EpilogueBinding = std::pair<std::string, Tensor>;
    using RaggedEpilogueBinding = std::pair<std::string, RaggedTensor>;

    FullyConnected() = default;

    // ---- Data types and feature counts (FullyConnected.cpp); std::invalid_argument on violation ----
    /// fp16, fp32, fp8_e4m3, fp8_e5m2 and bf16.
    static bool isFullyConnectedFloatingDataType(VexaImplementation::DataType type);
    static void verifyFullyConnectedDataType(VexaImplementation::DataType type, const std::string &what);
    static void verifyFullyConnectedComputeDataType(VexaImplementation::DataType type);
    /// fp32 when any of the three is an fp8 type, else the input type.
    static VexaImplementation::DataType defaultFullyConnectedComputeDataType(VexaImplementation::DataType input,
                                                                             VexaImplementation::DataType weights,
                                                                             VexaImplementation::DataType output);
    static std::string dataTypeName(VexaImplementation::DataType type);
    /// The product of the dimensions, which must fit the int32 GEMM interface.
    static uint64_t checkedFeatureCount(const std::vector<uint64_t> &dimensions, const std::string &what);
    /// The features of one row: all dimensions, or the last alone with prefix preservation.
    static uint64_t checkedInputFeatureCount(const std::vector<uint64_t> &dimensions, bool preserveInputPrefixDimensions,
                                             const std::string &what);
    static std::vector<uint64_t> fullyConnectedOutputDimensions(const std::vector<uint64_t> &inputDimensions,
                                                                uint32_t numOutputFeatures,
                                                                bool preserveInputPrefixDimensions);

    // ---- Epilogue ----
    /// The names, label and reserved auxiliary names of this layer's epilogue.
    static const EpilogueNameRules &epilogueNames() { return epilogueNameRules(EpilogueOwner::FULLY_CONNECTED); }
    static void validateEpilogueAuxInputName(const std::string &name);
    static void validateEpilogueExpression(const VexaImplementation::Expression &expression,
                                           const std::vector<std::string> &auxiliaryInputNames);
    /// In declaration order.
    std::vector<std::string> epilogueAuxInputNames() const;

    // ---- Graph ports (FullyConnectedPorts.cpp) ----
    /// The ports `tensor` feeds (matched by original id), increasing.
    std::vector<uint32_t> inputPortIndicesForTensor(const Tensor &tensor) const;
    /// Every input port's tensor in port order.
    std::vector<Tensor> getFeatureInputs() const override;
    std::vector<Tensor> getAllInputTensors() const override { return getFeatureInputs(); }
    bool mustConnectAllInputsToDriveOutput() const override;
    void informThatInputConnectionMade(Tensor tensor) override;
    std::vector<Tensor> getOutputsFromInput(Tensor tensor) override;
    int getConnectionType(Tensor tensor) const override;
    void resetGraphTraversalState() override;
    int getRaggedPartitionRequirementForInput(const Tensor &tensor) const override;
    int getRaggedPartitionRequirementForPlacement(const Tensor &tensor, bool inferenceOnly) const override;
    bool outputTensorDimensionsIncludeBatch(const Tensor &tensor) const override;

    // ---- Layer ----
    std::shared_ptr<Layer> clone() const override { return std::make_shared<FullyConnected>(*this); }
    std::string getLayerType() const override { return "FullyConnected"; }
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;

    // ---- Architecture JSON (FullyConnectedJson.cpp) ----
    nlohmann::json architectureJson() const override;
    using TrainableLayer::serialize;
    static void deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const nlohmann::json &j,
                            Network *network);

    // ---- Settings ----
    uint32_t getNumOutputFeatures() const { return numOutputFeatures; }
    bool getHasBias() const { return hasBias; }
    bool getPreserveInputPrefixDimensions() const { return preserveInputPrefixDimensions; }
    std::shared_ptr<Activation> getActivation() const { return activation; }
    VexaImplementation::DataType getWeightsDataType() const { return weightsDataType; }
    VexaImplementation::DataType getComputeDataType() const { return computeDataType; }
    VexaImplementation::DataType getOutputDataType() const { return outputDataType; }
    float getOutputDropoutProbability() const { return outputDropoutProbability; }
    int64_t getOutputDropoutSeed() const { return outputDropoutSeed; }
    const std::optional<Tensor> &getResidualInput() const { return residualInput; }
    const std::optional<VexaImplementation::Expression> &getEpilogue() const { return epilogue; }
    const std::vector<EpilogueBinding> &getEpilogueInputs() const { return epilogueInputBindings; }
    const std::vector<RaggedTensor> &getRaggedFeatureInputs() const { return raggedFeatureInputs; }
    const std::vector<RaggedTensor> &getRaggedFeatureOutputs() const { return raggedFeatureOutputs; }
    bool isRagged() const { return !raggedFeatureInputs.empty(); }

   private:
    bool isMultiPort() const { return isRagged() || residualInput.has_value() || !epilogueInputBindings.empty(); }
    /// The number of ports that must be connected before the single output of a multi-port layer.
    uint32_t multiPortCount() const;
    /// Maps input i to output i, and the residual and epilogue inputs to output 0.
    void mapTensors();
    /// The builder's configuration rules over loaded settings, as std::runtime_error.
    void verifyLoadedSettings() const;

    std::vector<RaggedTensor> raggedFeatureInputs;
    std::vector<RaggedTensor> raggedFeatureOutputs;
    uint32_t numOutputFeatures = 0;
    bool hasBias = false;
    bool preserveInputPrefixDimensions = false;
    std::shared_ptr<Activation> activation;
    VexaImplementation::DataType weightsDataType = VexaImplementation::DataType::FP32;
    VexaImplementation::DataType computeDataType = VexaImplementation::DataType::FP32;
    VexaImplementation::DataType outputDataType = VexaImplementation::DataType::FP32;
    std::optional<VexaImplementation::Expression> epilogue;
    /// Made on the first architecture JSON write and kept for later ones.
    mutable std::optional<VexaImplementation::ExpressionDefinition> epilogueDefinition;
    std::vector<EpilogueBinding> epilogueInputBindings;
    std::vector<RaggedEpilogueBinding> raggedEpilogueInputBindings;
    float outputDropoutProbability = 0.0f;
    int64_t outputDropoutSeed = 0;
    std::optional<Tensor> residualInput;
    std::optional<RaggedTensor> raggedResidualInput;

    // Graph traversal bookkeeping: one traversal, the traversing thread only.
    std::set<uint32_t> connectedInputPorts;
    std::set<uint32_t> emittedApplications;
    bool outputsEmitted = false;
    mutable std::unordered_map<uint64_t, uint32_t> connectionTypeCursor;
    std::unordered_map<uint64_t, uint32_t> connectionAnnouncementCursor;
};

/// Every setter may be called once (a second call is a failed check) and returns the builder; a
/// failed setter leaves the builder as it was. build() fills the defaults, checks the configuration
/// with verifyConfig() and adds the layer to the network.
class FullyConnected::Builder : public ProjectionLayerSetters<FullyConnected::Builder> {
   public:
    virtual ~Builder() = default;

    /// The built layer, already added to the network. On failure nothing is added and the builder
    /// is unchanged; on success the builder holds the defaults it filled in.
    virtual FullyConnected build();
    virtual Builder &featureInput(Tensor featureInput);
    virtual Builder &featureInput(RaggedTensor featureInput);
    virtual Builder &numOutputFeatures(uint32_t numOutputFeatures);
    virtual Builder &preserveInputPrefixDimensions(bool preserve);
    virtual Builder &weightsInitializer(std::shared_ptr<Initializer> &initializer);
    virtual Builder &weightsInitializer(std::shared_ptr<Initializer> &&initializer);
    virtual Builder &biasInitializer(std::shared_ptr<Initializer> &initializer);
    virtual Builder &biasInitializer(std::shared_ptr<Initializer> &&initializer);
    virtual Builder &activation(std::shared_ptr<Activation> &activation);
    virtual Builder &activation(std::shared_ptr<Activation> &&activation);
    virtual Builder &noActivation();
    virtual Builder &epilogue(VexaImplementation::Expression expression);
    virtual Builder &epilogueInput(const std::string &name, Tensor tensor);
    virtual Builder &epilogueInput(const std::string &name, RaggedTensor tensor);
    virtual Builder &weightsOptimizer(std::shared_ptr<Optimizer> optimizer);
    virtual Builder &biasesOptimizer(std::shared_ptr<Optimizer> optimizer);
    /// A null constraint throws std::invalid_argument; a clone is appended.
    virtual Builder &weightsConstraint(std::shared_ptr<ParameterConstraint> constraint);
    virtual Builder &biasesConstraint(std::shared_ptr<ParameterConstraint> constraint);
    /// Each element through weightsConstraint in order: a null one throws after the earlier ones.
    virtual Builder &weightsConstraints(const std::vector<std::shared_ptr<ParameterConstraint>> &constraints);
    virtual Builder &biasesConstraints(const std::vector<std::shared_ptr<ParameterConstraint>> &constraints);

    /// The configuration rules in order; the first violated one throws std::invalid_argument.
    void verifyConfig() const;

   private:
    friend class FullyConnected;

    /// The unset options of this builder with their defaults.
    Builder withDefaults() const;

    std::vector<Tensor> _featureInputs;
    std::vector<RaggedTensor> _raggedFeatureInputs;
    std::optional<uint32_t> _numOutputFeatures;
    std::optional<bool> _preserveInputPrefixDimensions;
    std::shared_ptr<Activation> _activation;
    std::shared_ptr<Initializer> _weightsInitializer;
    std::shared_ptr<Initializer> _biasInitializer;
    std::shared_ptr<Optimizer> _weightsOptimizer;
    std::shared_ptr<Optimizer> _biasesOptimizer;
    std::vector<std::shared_ptr<ParameterConstraint>> _weightsConstraints;
    std::vector<std::shared_ptr<ParameterConstraint>> _biasesConstraints;
    bool _activationExplicitlyRemoved = false;
    std::optional<VexaImplementation::Expression> _epilogue;
    std::vector<EpilogueBinding> _epilogueInputs;
    std::vector<RaggedEpilogueBinding> _raggedEpilogueInputs;
};

}  // namespace Vexa
