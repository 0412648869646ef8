// The layer that hands one feature tensor to several consumers and sums their gradients.
#pragma once

#include "DeepLearning/Implementation/Layers/FusedCustomLossGradient.h"
#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"

namespace VexaImplementation {

/// One producer connection, one connection per consumer. Forward passes the producer's tensor by
/// identity to every consumer; consumer 0 runs on the producer's stream and consumer n on a stream
/// of its own that waits on the producer's completion event. Backward, with one gradient the
/// producer receives the consumer's gradient tensor itself (no copy); with several, the last arrival
/// of a pass joins every consumer stream into stream 0 and sums all gradients with one launch.
class TensorFanout : public MultiConnectionLayer {
   public:
    TensorFanout() = default;
    ~TensorFanout() override;

    std::optional<Tensor> createFeatureOutputTensor() override { return std::nullopt; }
    std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                 Stream stream, bool backPropagateError,
                                                 int connectionType = 0) override;
    void connectToNextLayer(Layer *nextLayer, int driverConnectionType = 0, int nextLayerConnectionType = 0) override;
    void replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) override;
    /// Note [Fan-out consumers on their own streams]
    void releaseFeatureOutputAfter(Stream consumerStream) override;
    void forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) override;
    void backward(std::optional<Tensor> errorInput, uint32_t batchSize) override;
    /// Frees the device pointer array and forgets the events; running and compiled stay.
    void cleanup() override;

    uint64_t logicalByteCountForward(uint64_t validExampleCount) override {
        (void)validExampleCount;
        return 0;
    }
    uint64_t logicalByteCountBackward(uint64_t validExampleCount) override {
        (void)validExampleCount;
        return 0;
    }
    /// The sum of the consumers' multipliers, 1 without consumers.
    uint32_t getDownStreamFanoutMultiplier() override;
    std::string getType() override { return "TensorFanout"; }

    // The record of a custom loss that fused its gradient into the custom layer before this
    // fan-out; written by that loss, withdrawn here when the topology no longer allows it.
    bool fusedCustomLossGradientRegistered = false;
    Tensor fusedCustomLossGradientPredictions;
    FusedCustomLossGradientConsumer *fusedCustomLossGradientLoss = nullptr;
    /// With more than one gradient to sum, the producer cannot compute the loss's gradient alone:
    /// withdraws the registration and tells the loss. Runs before the producer compiles.
    void withdrawImpossibleFusedGradient();

   protected:
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream, uint32_t) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream, uint32_t) override {}
    using MultiConnectionLayer::backProp;
    using MultiConnectionLayer::infer;
    void compileImpl() override;

   private:
    void recordCompletionAndWaitOnDistinctTargetStreams();
    void joinConsumerStreams();
    void sumErrorInputsByDType();
    /// Writes the data pointers of the present error inputs, in connection order, to the device
    /// array on stream 0 and waits for the copy, so the host array may go.
    void uploadErrorInputPointers();

    void **errorInputArray_d = nullptr;
    Event producerCompletionEvent;
    std::vector<Event> reusableEvents;
};

}  // namespace VexaImplementation
