// The interface base of the trainable normalisation layers: one output per feature input (same type
// and dimensions), the shared configuration rules, the ports of dense and ragged applications and of
// further (epilogue) inputs, the stamped parameters, and the JSON pieces their architecture objects
// and loaders share.
#pragma once

#include "DeepLearning/Api/Initializers/Initializer.h"
#include "DeepLearning/Api/Layers/Learning/TrainableLayer.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace VexaImplementation {
class PhysicalParameter;
}  // namespace VexaImplementation

namespace Vexa {

// Note [Normalisation ports]
// A dense application k is port k. A ragged application k has port 2k (its packed values) and port
// 2k + 1 (its row-partition token); one tensor may sit at several ports (a token shared by several
// applications), and its k-th connection takes the k-th of its ports, round robin. Auxiliary inputs
// (an epilogue's) follow the feature ports. Without auxiliary inputs every dense application's output
// is released at once and every ragged one's once both its ports are connected; with them the single
// output is released once every port is connected.
class NormalizationLayer : public TrainableLayer {
   public:
    // ---- Configuration rules shared by the family (std::invalid_argument, messages start with `layer`) ----
    /// fp16, fp32 and bf16.
    static bool isNormalizationInputDataType(VexaImplementation::DataType dataType);
    /// The product of `dims`: "<layer> <label> must contain at least one dimension.", "... dimensions must be
    /// non-zero." and "... feature count overflows uint64_t.".
    static uint64_t checkedFeatureCount(const std::string &layer, const std::vector<uint64_t> &dims, const std::string &label);
    /// `normalizedShape` must be the trailing dimensions of `inputDims`.
    static void validateNormalizedShapeForInput(const std::string &layer, const std::vector<uint64_t> &inputDims,
                                                const std::vector<uint64_t> &normalizedShape);

    // ---- Ports (Note [Normalisation ports]) ----
    bool isRagged() const { return !raggedFeatureInputs.empty(); }
    const std::vector<RaggedTensor> &getRaggedFeatureInputs() const { return raggedFeatureInputs; }
    const std::vector<RaggedTensor> &getRaggedFeatureOutputs() const { return raggedFeatureOutputs; }
    /// Every port of `tensor`, ascending.
    std::vector<uint32_t> inputPortIndicesForTensor(const Tensor &tensor) const;
    /// In port order.
    std::vector<Tensor> getFeatureInputs() const override;
    std::vector<Tensor> getAllInputTensors() const override { return getFeatureInputs(); }
    /// The output of `input`'s application; an auxiliary input's is the first output.
    Tensor getFeatureOutput(Tensor input) const override;
    using TrainableLayer::getFeatureOutput;
    bool mustConnectAllInputsToDriveOutput() const override { return isRagged() || !auxiliaryInputs().empty(); }
    void informThatInputConnectionMade(Tensor tensor) override;
    std::vector<Tensor> getOutputsFromInput(Tensor tensor) override;
    int getConnectionType(Tensor connectingTensor) const override;
    void resetGraphTraversalState() override;
    /// The device active count for a ragged application's row-partition token.
    int getRaggedPartitionRequirementForInput(const Tensor &tensor) const override;
    /// True for the outputs of a ragged layer: its packed values already hold the batch.
    bool outputTensorDimensionsIncludeBatch(const Tensor &tensor) const override;
    uint64_t getOutputTensorBytes(uint32_t batchSize) const override;

   protected:
    /// Further inputs after the feature ports, in port order (the epilogue's).
    virtual std::vector<Tensor> auxiliaryInputs() const { return {}; }

    /// The architecture JSON header ("factory" "learning", "version", `layerType`, "layer_name",
    /// "parameters") with "inputs" and "outputs" appended.
    nlohmann::json normalizationArchitectureJson(const std::string &layerType) const;
    /// "use_ragged", and with ragged inputs "ragged_inputs" and "ragged_outputs".
    void writeRaggedMetadata(nlohmann::json &j) const;

    /// Appends one output per feature input, of the input's type and dimensions (a ragged one keeps
    /// its input's row partition), and pairs them.
    void createOutputsForInputs();
    /// Reads "inputs" (live tensors by original id) and "outputs" (rebuilt) and pairs them; unequal
    /// counts are "<className> deserialize expected equal numbers of inputs and outputs.".
    void readInputsAndOutputs(const nlohmann::json &j, Network *network, const std::string &className);
    /// With "use_ragged" (false when absent) rebuilds the ragged inputs over the read inputs and their
    /// outputs, refusing metadata that does not describe them (std::runtime_error).
    void readRaggedMetadata(const nlohmann::json &j, Network *network, const std::string &className);
    /// Adds every member of the "parameters" object, those named in `order` first and in that order
    /// (the layer's own parameter order), the rest by key. Anything but an object is "<className>
    /// parameters must be an object keyed by parameter name."; a member whose parameter names itself
    /// differently is "<className> parameter key/name mismatch for '<key>'.".
    void readParameters(const nlohmann::json &j, std::shared_ptr<vexa_file::TarReader> &archiveReader,
                        const std::string &className, const std::vector<std::string> &order);

    /// The stamp checks common to the family, then every parameter stamped, in order.
    std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>> stampParameters(const Tensor &connectingApiTensor) const;

    std::vector<RaggedTensor> raggedFeatureInputs;
    std::vector<RaggedTensor> raggedFeatureOutputs;

   private:
    /// The port of the tensor's next connection (advancing `cursors`), or none.
    std::optional<uint32_t> nextPort(const Tensor &tensor, std::map<uint64_t, uint32_t> &cursors) const;
    uint32_t featurePortCount() const;

    std::set<uint32_t> connectedPorts;
    std::set<uint32_t> emittedApplications;
    bool auxiliaryOutputEmitted = false;
    mutable std::map<uint64_t, uint32_t> connectionTypeCursor;
    std::map<uint64_t, uint32_t> connectionMadeCursor;
};

/// The setters the normalisation builders share, each allowed once (a failed check); `Derived` is the
/// builder, `WithBiases` adds the biases' initializer and optimizer, `WithRagged` ragged feature inputs.
template <typename Derived, bool WithBiases, bool WithRagged>
class NormalizationBuilderOptions {
   public:
    virtual ~NormalizationBuilderOptions() = default;
    virtual Derived &network(Network &network);
    /// Later inputs have the first one's type and dimensions.
    virtual Derived &featureInput(Tensor featureInput);
    /// The values take the place of a dense input; later ragged inputs share the first one's batch,
    /// capacity and offsets type. Dense and ragged inputs do not mix.
    Derived &featureInput(RaggedTensor featureInput)
        requires WithRagged;
    virtual Derived &epsilon(double epsilon);
    virtual Derived &parameterDataType(VexaImplementation::DataType dataType);
    virtual Derived &weightsInitializer(std::shared_ptr<Initializer> initializer);
    virtual Derived &weightsOptimizer(std::shared_ptr<Optimizer> optimizer);
    Derived &biasesInitializer(std::shared_ptr<Initializer> initializer)
        requires WithBiases;
    Derived &biasesOptimizer(std::shared_ptr<Optimizer> optimizer)
        requires WithBiases;

   protected:
    /// Epsilon 1e-5, fp32 parameters, weights starting at 1 and biases at 0, where unset.
    void fillDefaults();
    /// Adds "weights" (and with biases "biases") of `shape` with the configured types, initializers
    /// and optimizers.
    void addParameters(TrainableLayer &layer, const std::vector<uint64_t> &shape) const;

    std::optional<Network *> _network;
    std::vector<Tensor> _featureInputs;
    std::vector<RaggedTensor> _raggedFeatureInputs;
    std::optional<double> _epsilon;
    std::optional<VexaImplementation::DataType> _parameterDataType;
    std::shared_ptr<Initializer> _weightsInitializer;
    std::shared_ptr<Initializer> _biasesInitializer;
    std::shared_ptr<Optimizer> _weightsOptimizer;
    std::shared_ptr<Optimizer> _biasesOptimizer;

   private:
    Derived &self() { return static_cast<Derived &>(*this); }
};

}  // namespace Vexa
