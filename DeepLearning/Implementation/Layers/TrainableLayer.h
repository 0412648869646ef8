// The base of every layer that owns physical parameters: the protocol around its forward and
// backward math and the parameter updates of each batch.
#pragma once

#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"
#include "DeepLearning/Implementation/Layers/ProducerCompletion.h"
#include "DeepLearning/Implementation/Parameter/Parameterizable.h"
#include "Utilities/Common/GradientUpdateStreamPool.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace VexaImplementation {

/// A multi-connection layer with parameters. Per batch: one forward per connection (the first one
/// makes the connection streams wait for the previous batch's updates), then one backward per
/// connection with an error input; the last backward of the batch joins the newest completion of
/// every producer stream into the gradient-update stream and applies every parameter's update there.
///
/// A subclass supplies computeFeatureOut and either computeErrorOut with accumulateWeightsGradient or
/// the fused computeErrorOutAccumulateWeightsGradienFused; the first backward learns which (the
/// defaults throw UnsupportedBackwardImplementation).
///
/// Note [Update after backward reads]: the error-output work of a connection may read the weights
/// that the update overwrites, and it may report no completion (it ran on the connection stream).
/// So after each connection's backward work an event is recorded on the connection stream and the
/// update waits for it, in addition to the completions the subclass reports.
class TrainableLayer : public MultiConnectionLayer, public Parameterizable {
   public:
    /// What the default backward computations throw.
    class UnsupportedBackwardImplementation : public std::logic_error {
       public:
        using std::logic_error::logic_error;
    };

    enum class BackwardImplementation { Undecided = 0, Separate = 1, Fused = 2 };

    /// `interfaceLayerId` identifies the layer of the public network that stamped this one.
    TrainableLayer(const TensorPlacement &placement, bool inferenceOnly, int64_t interfaceLayerId);

    void cleanup() override;
    void forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) override;
    void backward(std::optional<Tensor> errorInput, uint32_t batchSize) override;
    void replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) override;
    /// False while the layer trains a parameter: it wants its gradient even without an error output.
    bool isBackPropStub() override;
    /// The connection streams, then the gradient-update stream.
    std::vector<Stream> getProcessingStreams() override;
    std::vector<Stream> getSynchronizeStreams() override;
    uint64_t logicalByteCountForward(uint64_t validExampleCount) override;
    uint64_t logicalByteCountBackward(uint64_t validExampleCount) override;

    /// The per-GPU pool that stamping hands every trainable layer on that GPU; set once.
    void setGradientUpdateStreamPool(std::shared_ptr<GradientUpdateStreamPool> streamPool);
    /// Takes a gradient-update stream when the layer trains and has none yet.
    void attachGradientUpdateStream();
    std::optional<Stream> getGradientUpdateStream() const { return gradientUpdateStream; }
    BackwardImplementation getBackwardImplementation() const { return backwardImplementation; }
    int64_t getInterfaceLayerId() const { return interfaceLayerId; }

    virtual bool usesFusedBackwardImplementation() const { return false; }
    /// Takes over the state of `source` (a layer of the same kind stamped from the same definition)
    /// that is not a parameter but shapes later passes; parameters are copied on their own. Nothing
    /// by default.
    virtual void copyRunningStateFrom(const TrainableLayer &source) { (void)source; }
    /// Whether the batch's gradient is applied at the end of its backward pass.
    virtual bool shouldApplyParameterUpdatesForBatch(uint32_t batchSize) const {
        (void)batchSize;
        return true;
    }
    virtual std::string getLayerType() = 0;
    virtual uint64_t flopCountForward() = 0;
    virtual uint64_t flopCountBackward() = 0;
    virtual uint64_t flopCountForward(uint64_t validExampleCount) {
        (void)validExampleCount;
        return flopCountForward();
    }
    virtual uint64_t flopCountBackward(uint64_t validExampleCount) {
        (void)validExampleCount;
        return flopCountBackward();
    }
    /// The bytes of every present tensor, whole.
    virtual uint64_t logicalByteCountForward() { return MultiConnectionLayer::logicalByteCountForward(0); }
    virtual uint64_t logicalByteCountBackward() { return MultiConnectionLayer::logicalByteCountBackward(0); }
    /// The context whose only input, "feature_input", is the first present feature input.
    virtual PhysicalParameter::StorageContext buildParameterStorageContext() const;

   protected:
    /// Enqueues the feature output of one connection on its stream.
    virtual void computeFeatureOut(uint32_t connectionNumber) = 0;
    /// Enqueues the error output of one connection; an empty result means it ran on the connection
    /// stream.
    virtual std::optional<ProducerCompletion> computeErrorOut(uint32_t connectionNumber);
    /// Enqueues the weights gradient of one connection on the gradient-update stream, overwriting
    /// the stored gradient when `clearGradientFirst`, else adding to it.
    virtual void accumulateWeightsGradient(uint32_t connectionNumber, bool clearGradientFirst);
    virtual std::optional<ProducerCompletion> computeErrorOutAccumulateWeightsGradienFused(uint32_t connectionNumber,
                                                                                          bool clearGradientFirst);

    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream, uint32_t) override;
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream, uint32_t) override;
    using MultiConnectionLayer::backProp;
    using MultiConnectionLayer::infer;
    void compileImpl() override;

    bool hasTrainableParameter() const;
    uint32_t countBackwardConnections() const;
    static void waitForLatestCompletionPerProducerStream(Stream &consumer, const std::vector<ProducerCompletion> &completions);

    std::vector<Stream> distinctConnectionStreams;
    std::shared_ptr<GradientUpdateStreamPool> gradientUpdateStreamPool;
    std::optional<Stream> gradientUpdateStream;
    std::vector<ProducerCompletion> backwardCompletions;
    std::vector<Event> errorInputReadyEvents;
    /// One per connection: recorded after the connection's backward work (Note [Update after
    /// backward reads]).
    std::vector<Event> backwardWorkDoneEvents;
    Event gradientUpdateCompleteEvent;
    bool parameterUpdatePending = false;
    bool batchStartPending = true;
    bool clearGradientOnNextAccumulate = false;
    uint32_t numBackwardConnectionsMade = 0;
    uint32_t numBackwardConnections = 0;
    TensorPlacement placement;
    BackwardImplementation backwardImplementation = BackwardImplementation::Undecided;
    int64_t interfaceLayerId;

   private:
    std::optional<ProducerCompletion> computeBackward(uint32_t connectionNumber, bool wantsErrorOut,
                                                      bool wantsWeightsGradient, bool clearGradientFirst,
                                                      bool hasReadinessEvent);
    std::optional<ProducerCompletion> computeFusedBackward(uint32_t connectionNumber, bool clearGradientFirst,
                                                           bool hasReadinessEvent);
    void finishBatchBackward(uint32_t batchSize);
};

}  // namespace VexaImplementation
