// The embedding layer: one trainable table "weights" [vocabularySize, embeddingDim]; every index of
// its input selects a table row. It trains through sparse row gradients only.
#pragma once

#include "DeepLearning/Implementation/Layers/TrainableLayer.h"
#include "DeepLearning/Implementation/Tensor/RaggedRuntimeExtent.h"
#include "Utilities/CudaDriver/CudaGraph.h"
#include "Utilities/TensorOperations/Embedding/SparseRowGradient.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace VexaImplementation {

struct PreparedEmbeddingForward;
struct PreparedEmbeddingSparseGradient;
struct CapturedEmbeddingSparseGradient;

/// What an embedding over the packed values of a ragged tensor needs to know of it.
struct RaggedEmbeddingConfig {
    /// Rows of the batch; non-zero, at most 4294967295 at run time.
    uint64_t batchSize = 0;
    /// Dimension 0 of every values input.
    uint64_t maxTotalValues = 0;
    /// Indices per packed value (product of the values' trailing dimensions).
    uint64_t elementsPerValue = 0;
    /// Type of the partition offsets and of the active-count input: UINT32 or UINT64.
    DataType offsetsDataType = DataType::UINT32;
};

// Note [Ragged embedding applications]
// In ragged mode one layer serves several applications of the same table (the token ids of several
// ragged sequences). Application a has two inputs, its packed indices on connection 2a and the
// device active count on 2a+1, and one output on connection a. Each application keeps its own
// arrival bookkeeping and fires once both inputs of the pass are in; its lookup is prepared at
// compile and reads the active count on the device, so one plan serves every batch.

// Note [Embedding sparse training]
// The embedding never forms a dense weight gradient. Compile prepares a sparse-gradient producer
// that reduces the upstream gradient to one row per distinct index and applies the optimizer's row
// update in the same fused work, and captures it once into a graph on the gradient-update stream;
// every backward call refreshes the optimizer's per-step scalars in the graph and replays it.

class Embedding : public TrainableLayer {
   public:
    /// std::invalid_argument for a zero size, a weights type other than FP16, BF16 or FP32, a padding
    /// index outside the table, dense gradients, bad ragged metadata, or parameters other than one
    /// named "weights".
    Embedding(TensorPlacement placement, std::vector<std::shared_ptr<PhysicalParameter>> parameters,
              uint64_t vocabularySize, uint64_t embeddingDim, DataType weightsDataType,
              std::optional<uint64_t> paddingIndex, bool sparseGradients, bool inferenceOnly, int64_t layerId,
              std::optional<RaggedEmbeddingConfig> raggedConfig = std::nullopt);
    ~Embedding() override;

    /// 0 in dense mode; otherwise the applications the connections address.
    uint32_t raggedApplicationCount() const;
    void ensureRaggedApplicationStorage(uint32_t applicationIndex);
    /// Starts a new arrival pass (ragged mode only).
    void resetRaggedForwardArrivalBookkeeping();

    std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                 Stream stream, bool backPropagateError,
                                                 int connectionType = 0) override;
    void connectToNextLayer(Layer *nextLayer, int connectionType = 0, int nextLayerConnectionType = 0) override;
    std::optional<Tensor> createFeatureOutputTensor() override;
    /// Indices have no gradient.
    std::optional<Tensor> createErrorOutputTensor(bool, uint32_t) override { return std::nullopt; }
    void initialize() override;
    void cleanup() override;
    void forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t validExampleCount) override;
    /// Replays the captured sparse update (when the layer trains) and does the connection accounting.
    void backward(std::optional<Tensor> errorInput, uint32_t exampleCount) override;

    /// The storage of the single parameter.
    Tensor weights() const;
    std::string getLayerType() override { return "Embedding"; }
    std::string getType() override { return "Embedding"; }
    uint64_t flopCountForward() override { return 0; }
    uint64_t flopCountBackward() override { return 0; }
    uint64_t logicalByteCountForward(uint64_t rows) override;
    uint64_t logicalByteCountBackward(uint64_t rows) override;
    uint64_t logicalByteCountForward() override { return logicalByteCountForward(0); }
    uint64_t logicalByteCountBackward() override { return logicalByteCountBackward(0); }

   protected:
    void compileImpl() override;
    void computeFeatureOut(uint32_t index) override;

   private:
    bool trains() const;
    void compileTraining();
    void releaseTrainingState();
    /// The active values of the first `rows` rows published on an active-count input.
    std::optional<uint64_t> publishedActiveValues(const Tensor &activeCount, uint64_t rows) const;

    uint64_t vocabularySize;
    uint64_t embeddingDim;
    DataType weightsDataType;
    std::optional<uint64_t> paddingIndex;
    bool sparseGradients;
    std::optional<RaggedEmbeddingConfig> raggedConfig;
    std::vector<RaggedRuntimeExtent> raggedRuntimeExtents;
    std::vector<std::shared_ptr<PreparedEmbeddingForward>> preparedRaggedForwards;
    std::vector<std::set<uint64_t>> raggedExpectedInputIds;
    std::vector<std::set<uint64_t>> raggedPendingInputIds;
    std::vector<uint32_t> raggedCurrentValidExampleCounts;
    std::vector<bool> raggedValidExampleCountSet;
    std::vector<Event> raggedInputJoinEvents;
    std::optional<SparseRowGradient> weightsSparseGradient;
    std::shared_ptr<PreparedEmbeddingSparseGradient> weightsSparseGradientProducer;
    std::unique_ptr<CapturedEmbeddingSparseGradient> weightsSparseGradientCapturedGraph;
    std::optional<CudaGraphExecutable> weightsSparseGradientGraphExecutable;
};

}  // namespace VexaImplementation
