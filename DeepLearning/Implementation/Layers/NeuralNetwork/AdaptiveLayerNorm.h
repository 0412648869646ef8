// Adaptive layer normalisation: the data normalized over its trailing `normalizedShape`, then scaled
// and shifted by per-example scale and bias tensors that other layers compute (ports 0, 1 and 2).
#pragma once

#include "DeepLearning/Implementation/Layers/Layer.h"
#include "Utilities/Common/Event.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnAdaptiveLayerNorm.h"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace VexaImplementation {

/// Owns no parameters: dscale and dbias go back to the layers that produced the scale and bias. The
/// layer runs once per batch, on the third distinct input arrival, on the data producer's stream
/// (the compute stream), which first joins the scale and bias producers' streams; after backward the
/// gradients are forked back to the producers' streams with one completion event.
class AdaptiveLayerNorm : public Layer {
   public:
    enum Port : uint32_t { DATA = 0, SCALE = 1, BIAS = 2 };

    AdaptiveLayerNorm(const TensorPlacement &placement, bool inferenceOnly, std::vector<uint64_t> normalizedShape,
                      std::optional<double> epsilon, std::optional<DataType> scaleBiasDataType, int64_t id);
    ~AdaptiveLayerNorm() override;

    static uint64_t checkedNormalizedFeatureCount(const std::vector<uint64_t> &normalizedShape);
    /// 0, 1, 2 → DATA, SCALE, BIAS; std::runtime_error otherwise.
    static Port decodeInputConnectionType(int connectionType);
    void setEpsilon(double epsilon);

    void initialize() override;
    void cleanup() override;
    std::optional<Tensor> createFeatureOutputTensor() override;
    void forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) override;
    void dropPartialForwardInputs() override;
    void backward(std::optional<Tensor> errorInput, uint32_t batchSize) override;
    void connectToNextLayer(Layer *nextLayer, int driverConnectionType = 0, int nextLayerConnectionType = 0) override;
    std::optional<Tensor> createErrorOutputTensor(bool backPropagateError) override;
    std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput, Stream stream,
                                                 bool backPropagateError, int connectionType = 0) override;
    void replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) override;
    TensorPlacement getPlacement() override;
    bool isBackPropStub() override { return !anyErrorOutput(); }
    std::vector<Stream> getProcessingStreams() override;
    std::vector<Stream> getSynchronizeStreams() override;
    uint64_t floatingPointOperationsPerExampleForward() override;
    uint64_t floatingPointOperationsPerExampleBackward() override;
    uint64_t logicalByteCountForward(uint64_t validExampleCount) override;
    uint64_t logicalByteCountBackward(uint64_t validExampleCount) override;
    std::string getType() override { return "AdaptiveLayerNorm"; }

    Stream computeStream() const;
    bool anyErrorOutput() const;
    /// The data rules: rank, type, trailing dimensions, and for fp32 a feature count the primary
    /// engines take (a multiple of 32).
    void validateConfiguredInput(const Tensor &input) const;
    uint64_t computeBatchSize(const Tensor &input) const;
    uint64_t computeLeadingFeatureCount(const Tensor &input) const;
    void validateScaleBiasInput(const Tensor &tensor, const Tensor &data, const char *name) const;
    void validateAllConnectedInputs() const;
    uint64_t getLeadingFeatureCount() const { return leadingFeatureCount; }

   protected:
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override;
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override;
    void compileImpl() override;

   private:
    void resetForwardArrivalBookkeeping();
    void pruneUpstreamErrorOutputs();
    std::optional<Tensor> allocateWorkspace(uint64_t bytes) const;

    TensorPlacement placement;
    int64_t id;
    std::vector<uint64_t> normalizedShape;
    uint64_t normalizedFeatureCount;
    uint64_t batchSize = 0;
    uint64_t leadingFeatureCount = 0;
    double epsilon;
    DataType scaleBiasDataType;
    std::array<std::optional<Tensor>, 3> adaptiveFeatureInputs;
    std::array<std::optional<Tensor>, 3> adaptiveErrorOutputs;
    std::array<std::optional<Layer *>, 3> adaptivePreviousLayers;
    std::array<std::optional<Stream>, 3> adaptiveStreams;
    std::vector<Event> adaptiveProducerEvents = std::vector<Event>(3);
    Event backwardCompletionEvent;
    std::set<uint64_t> allForwardInputTensorIds;
    std::set<uint64_t> stillWaitingForForwardInputTensorIds;
    Tensor savedMean;
    Tensor savedInvVariance;
    std::array<std::optional<Tensor>, 3> scratchErrorOutputs;
    std::optional<CudnnAdaptiveLayerNormExecutablePlan> forwardPlan;
    std::optional<CudnnAdaptiveLayerNormExecutablePlan> backwardPlan;
    std::optional<Tensor> forwardWorkspace;
    std::optional<Tensor> backwardWorkspace;
};

}  // namespace VexaImplementation
