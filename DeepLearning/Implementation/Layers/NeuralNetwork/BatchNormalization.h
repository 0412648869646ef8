// Batch normalisation over [N, C], [N, C, H, W] or [N, C, D, H, W] through cuDNN's legacy spatial
// batch-normalisation calls: every channel normalized over the batch and the spatial positions, then
// scaled ("weights") and shifted ("biases"), with running statistics ("running_mean",
// "running_variance") for inference and partial batches.
#pragma once

#include "DeepLearning/Implementation/Layers/TrainableLayer.h"
#include "Utilities/Common/Event.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

/// Note [Running statistics across connections]: the connections share the running mean and
/// variance; a training forward writes them on its connection's stream, and inference forwards and
/// the inference-mode backward read them on theirs. Every such use waits for the previous one when it
/// ran on another stream, and marks its own end with runningStatisticsUsed, so no connection reads
/// statistics while another writes them.
class BatchNormalization : public TrainableLayer {
   public:
    static constexpr float ALPHA_NO_SCALE = 1.0f;
    static constexpr float BETA_CLEAR = 0.0f;

    /// Missing parameters of the four names are created as fp32 [C] and initialized to 1, 0, 0 and 1.
    /// `parameterDataType` is ignored: parameters and statistics are always fp32.
    BatchNormalization(const TensorPlacement &placement, bool inferenceOnly, uint64_t numItemsObserved,
                       std::optional<double> exponentialRunningAverageFactor, std::optional<double> epsilon,
                       std::optional<DataType> parameterDataType,
                       const std::vector<std::shared_ptr<PhysicalParameter>> &parameters, int64_t id);
    ~BatchNormalization() override;

    /// Batch statistics only for a full training batch; otherwise the running statistics, unchanged.
    void forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t validExampleCount) override;
    /// False for a partial batch and when a connection with an error input used running statistics.
    bool shouldApplyParameterUpdatesForBatch(uint32_t exampleCount) const override;

    void cleanup() override;
    std::optional<Tensor> createFeatureOutputTensor() override;
    std::optional<Tensor> createErrorOutputTensor(bool backPropagateError, uint32_t connectionNumber) override;
    using MultiConnectionLayer::createErrorOutputTensor;
    bool usesFusedBackwardImplementation() const override { return true; }
    std::string getLayerType() override { return "BatchNormalization"; }
    uint64_t flopCountForward() override;
    uint64_t flopCountBackward() override;
    uint64_t logicalByteCountForward() override;
    uint64_t logicalByteCountBackward() override;
    using TrainableLayer::logicalByteCountBackward;
    using TrainableLayer::logicalByteCountForward;

    /// The factor a training forward moves the running statistics by after `numItemsObserved`
    /// training computations (counting this one): a cumulative average until it falls to `factor`.
    static double effectiveRunningAverageFactor(double factor, uint64_t numItemsObserved);

    uint64_t getNumItemsObserved() const { return numItemsObserved; }
    void setNumItemsObserved(uint64_t count) { numItemsObserved = count; }
    /// The observed-batch count, which sets how far the next training batch moves the running
    /// statistics; the statistics themselves are parameters.
    void copyRunningStateFrom(const TrainableLayer &source) override;
    double getExponentialRunningAverageFactor() const { return exponentialRunningAverageFactor; }
    double getEpsilon() const { return epsilon; }

   protected:
    void compileImpl() override;
    void computeFeatureOut(uint32_t connectionNumber) override;
    void accumulateWeightsGradient(uint32_t, bool) override {}
    std::optional<ProducerCompletion> computeErrorOutAccumulateWeightsGradienFused(uint32_t connectionNumber,
                                                                                  bool clearGradientFirst) override;

   private:
    void requireValidFactor() const;
    void clearConnectionState();
    /// Orders a use of the running statistics on `stream` after the previous one (Note [Running
    /// statistics across connections]); `finishRunningStatisticsUse` marks its end.
    void beginRunningStatisticsUse(Stream &stream);
    void finishRunningStatisticsUse(Stream &stream);

    Tensor weights;
    Tensor biases;
    Tensor resultRunningMean;
    Tensor resultRunningVariance;
    int32_t batchSize = 0;
    int32_t C = 0, D = 0, H = 0, W = 0;
    uint64_t descriptorRank = 4;
    double exponentialRunningAverageFactor;
    uint64_t numItemsObserved;
    double epsilon;
    std::vector<Tensor> resultSaveMean;
    std::vector<Tensor> resultSaveInvVariance;
    std::vector<bool> forwardUsedTrainingStatistics;
    std::vector<Tensor> scratchDScale;
    std::vector<Tensor> scratchDBias;
    std::optional<Tensor> scratchErrorOutput;
    std::vector<Event> backwardCompletionEvents;
    Event runningStatisticsUsed;
    std::optional<uint64_t> runningStatisticsLastStreamId;
};

}  // namespace VexaImplementation
