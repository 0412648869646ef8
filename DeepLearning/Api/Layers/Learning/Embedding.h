// The embedding layer: rows of a trainable [vocabulary size, embedding dimension] table looked up by
// unsigned indices, for one or more dense or ragged index tensors that share the table.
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

namespace Vexa {

/// Output i is input i's dimensions with the embedding dimension appended, of the weights type; a
/// ragged output keeps its input's row partition. Ragged input n has ports 2n (values) and 2n + 1
/// (row-partition token), and its output is released once both are connected.
class Embedding : public TrainableLayer {
   public:
    class Builder;

    Embedding() = default;

    std::string getLayerType() const override { return "Embedding"; }
    std::string getLayerVersion() const override { return "1.1.0"; }
    std::shared_ptr<Layer> clone() const override { return std::make_shared<Embedding>(*this); }

    /// uint8, uint16, uint32 and uint64.
    static bool isSupportedIndexDataType(VexaImplementation::DataType dataType);
    /// fp16, fp32 and bf16.
    static bool isSupportedWeightsDataType(VexaImplementation::DataType dataType);
    static std::string dataTypeName(VexaImplementation::DataType dataType);
    /// std::invalid_argument "Embedding <what> tensor ..." for an uninitialized, dimensionless or
    /// non-index tensor.
    static void validateIndexTensor(const Tensor &tensor, const std::string &what);

    std::vector<uint32_t> inputPortIndicesForTensor(const Tensor &tensor) const;
    std::vector<Tensor> getFeatureInputs() const override;
    std::vector<Tensor> getAllInputTensors() const override { return getFeatureInputs(); }
    bool mustConnectAllInputsToDriveOutput() const override { return !raggedFeatureInputs.empty(); }
    void informThatInputConnectionMade(Tensor tensor) override;
    std::vector<Tensor> getOutputsFromInput(Tensor input) override;
    int getConnectionType(Tensor tensor) const override;
    void resetGraphTraversalState() override;
    /// 2 (DEVICE_ACTIVE_COUNT) for the row-partition token of a ragged input, else 0.
    int getRaggedPartitionRequirementForInput(const Tensor &tensor) const override;
    bool outputTensorDimensionsIncludeBatch(const Tensor &tensor) const override;
    /// Ragged outputs already cover the batch: outputs x element size x the first output's elements.
    uint64_t getOutputTensorBytes(uint32_t batchSize) const override;

    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    nlohmann::json architectureJson() const override;
    /// Reads versions "1.0.0" (dense only) and "1.1.0"; the stored configuration passes the builder's
    /// checks and the stored weights match it.
    static void deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const nlohmann::json &j,
                            Network *network);

    uint64_t getVocabularySize() const { return vocabularySize; }
    uint64_t getEmbeddingDim() const { return embeddingDim; }
    VexaImplementation::DataType getWeightsDataType() const { return weightsDataType; }
    std::optional<uint64_t> getPaddingIndex() const { return paddingIndex; }
    bool getSparseGradients() const { return sparseGradients; }
    const std::vector<RaggedTensor> &getRaggedFeatureInputs() const { return raggedFeatureInputs; }
    const std::vector<RaggedTensor> &getRaggedFeatureOutputs() const { return raggedFeatureOutputs; }

   private:
    uint64_t vocabularySize = 0;
    uint64_t embeddingDim = 0;
    VexaImplementation::DataType weightsDataType = VexaImplementation::DataType::FP32;
    std::optional<uint64_t> paddingIndex;
    bool sparseGradients = true;
    std::vector<RaggedTensor> raggedFeatureInputs;
    std::vector<RaggedTensor> raggedFeatureOutputs;
    std::set<uint32_t> connectedRaggedPorts;
    std::set<uint32_t> emittedRaggedOutputs;
    mutable std::map<uint64_t, uint32_t> connectionTypeCursor;
    std::map<uint64_t, uint32_t> connectionMadeCursor;
};

/// Every option once (a second call is a failed check); build() fills the defaults into the builder,
/// runs verifyConfig and adds the layer to the network.
class Embedding::Builder {
   public:
    virtual ~Builder() = default;
    virtual Embedding build();
    virtual Builder &network(Network &network);
    virtual Builder &featureInput(Tensor featureInput);
    virtual Builder &featureInput(RaggedTensor featureInput);
    virtual Builder &vocabularySize(uint64_t value);
    virtual Builder &embeddingDim(uint64_t value);
    virtual Builder &weightsDataType(VexaImplementation::DataType value);
    virtual Builder &paddingIndex(uint64_t value);
    /// Only true is accepted by build().
    virtual Builder &sparseGradients(bool value);
    /// Stores a clone; a null pointer leaves the option unset.
    virtual Builder &weightsInitializer(std::shared_ptr<Initializer> initializer);
    virtual Builder &weightsOptimizer(std::shared_ptr<Optimizer> optimizer);
    /// std::invalid_argument at the first fault, in a fixed order.
    void verifyConfig() const;

   private:
    /// The loader checks stored configurations with verifyConfig.
    friend class Embedding;

    std::optional<Network *> _network;
    std::vector<Tensor> _featureInputs;
    std::vector<RaggedTensor> _raggedFeatureInputs;
    std::optional<uint64_t> _vocabularySize;
    std::optional<uint64_t> _embeddingDim;
    std::optional<VexaImplementation::DataType> _weightsDataType;
    std::optional<uint64_t> _paddingIndex;
    std::optional<bool> _sparseGradients;
    std::shared_ptr<Initializer> _weightsInitializer;
    std::shared_ptr<Optimizer> _weightsOptimizer;
};

}  // namespace Vexa
