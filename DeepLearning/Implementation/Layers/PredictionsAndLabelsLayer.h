// The base of losses and metrics: predictions (the feature input, on the data stream) and labels
// (from a labels layer, on its own stream) that arrive independently and are joined per batch.
#pragma once

#include "DeepLearning/Implementation/Layers/Layer.h"

#include <optional>

namespace VexaImplementation {

/// Either input may arrive first; each arrival is recorded and advanceDataIfReady decides whether
/// the batch can be computed. The subclass owns the join's rules (whether labels are expected, what
/// happens on the last arrival) and the batch's valid-example count.
class PredictionsAndLabelsLayer : public Layer {
   public:
    /// Forgets the labels events; the layer ends neither running nor compiled.
    void cleanup() override;
    /// The data stream, then the labels stream.
    std::vector<Stream> getProcessingStreams() override;
    std::vector<Stream> getSynchronizeStreams() override;

    /// An arrival of the predictions, then of the labels; each may come once per batch.
    virtual void forwardFeatures(Tensor featureInput, bool validationPass);
    virtual void forwardLabels(Tensor labelsInput, bool validationPass);
    virtual std::optional<Tensor> getLabelsInput() { return labelsInput; }
    /// Computes once every expected input of the batch has arrived.
    virtual void advanceDataIfReady(bool validationPass) = 0;

   protected:
    /// The predictions' leading dimension (failed checks unless it is 1 .. 2^32 - 1).
    uint32_t getPhysicalBatchCapacity() const;

    std::optional<Tensor> labelsInput;
    Stream labelsStream;
    Event labelsReadyEvent;
    Event labelsReleaseEvent;
    /// The layer the labels come from, told when this layer is done reading them.
    std::optional<Layer *> labelsProducer;
    bool featureInputReceived = false;
    bool labelsReceived = false;
    uint32_t currentValidExampleCount = 0;
    bool batchCardinalitySet = false;
};

}  // namespace VexaImplementation
