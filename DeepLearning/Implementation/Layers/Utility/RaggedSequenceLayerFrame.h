// The frame shared by the layers that move ragged data between implementation layers: numbered input
// ports (packed values and offsets arrive as separate connections), one physical output, one run per
// batch after the last input arrives, gradient pruning and logical byte accounting.
#pragma once

#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"
#include "DeepLearning/Implementation/Tensor/RaggedTensorDescriptor.h"
#include "Utilities/Common/Event.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace VexaImplementation {

// Note [Ragged sequence layer frame]
// A ragged tensor travels between implementation layers as two connections, its packed values and
// its offsets, on numbered ports (connection type = port number). The layer waits until every
// distinct input tensor of the batch has arrived, runs once on the first stream after joining the
// producers' streams, and hands its single output on. Only the values ports of the first
// `gradientPortCount` ports carry a gradient; when the consumer asks for none, the frame withdraws
// the error outputs of those ports from their producers (Note [Error-input withdrawal]).

/// The wiring failures each ragged layer words in its own name.
struct RaggedSequenceLayerTexts {
    std::string inputConnectionTypeOutOfRange;
    std::string inputPortConnectedTwice;
    /// Empty: any values dtype may get an error output.
    std::string trainingDtypeUnsupported;
    std::string replacedGradientIsForeign;
    std::string backwardGradientIsForeign;
    std::string outputConnectionTypeNotZero;
    std::string outputConnectedTwice;
};

class RaggedSequenceLayerFrame : public MultiConnectionLayer {
   public:
    std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                 Stream stream, bool backPropagateError,
                                                 int connectionType = 0) override;
    void connectToNextLayer(Layer *nextLayer, int driverConnectionType = 0, int nextLayerConnectionType = 0) override;
    void replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) override;
    void initialize() override;
    void cleanup() override;
    /// Never valid: the output is made once by ensureOutputAllocated.
    std::optional<Tensor> createFeatureOutputTensor() override;
    void forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) override;
    void dropPartialForwardInputs() override;
    void backward(std::optional<Tensor> errorInput, uint32_t batchSize) override;

    /// Creates the output on the first connected input's placement unless it exists.
    void ensureOutputAllocated();

    /// The active values of a batch of `batchSize` examples (0: the published total) read on `carrier`;
    /// absent when nothing fitting is published.
    static std::optional<uint64_t> logicalActiveValues(const Tensor &carrier, const RaggedTensorDescriptor &descriptor,
                                                       uint64_t batchSize);
    /// `activeValues` slots of `values`, `maxValues` slots in all; std::overflow_error
    /// "<label> logical byte count overflow." when the product does not fit.
    static uint64_t logicalValueBytes(const Tensor &values, uint64_t maxValues, uint64_t activeValues,
                                      const std::string &label);
    /// `activeValues` slots read from one tensor and written to another; 0 on any overflow.
    static uint64_t logicalAdapterBytes(const Tensor &first, uint64_t firstSlots, const Tensor &second,
                                        uint64_t secondSlots, uint64_t activeValues);

    /// The dense slots [B, W, ...] offers (B * W); 0 when it is not batch-major for `batchSize` or overflows.
    static uint64_t denseSlots(const TensorDescriptor &dense, uint64_t batchSize);
    /// Whether a connected tensor has the declared element type and dimensions.
    static bool matchesDeclared(const Tensor &tensor, const TensorDescriptor &declared);

   protected:
    RaggedSequenceLayerFrame(uint32_t inputPortCount, uint32_t gradientPortCount, RaggedSequenceLayerTexts texts);

    /// The descriptor of the single output tensor.
    virtual TensorDescriptor outputDescriptorOfTensor() const = 0;
    /// The batch size of the layer's reference row partition.
    virtual uint64_t physicalBatchCapacity() const = 0;
    /// Port checks and resources between the frame's bookkeeping and the output allocation.
    virtual void compileLayer() = 0;
    /// Resources the layer owns; released at cleanup (never in the destructor).
    virtual void releaseLayerResources() {}
    /// The first stream waits for the producers; every distinct producer stream by default.
    virtual void joinProducerStreams();
    /// The batch's work on the first stream.
    virtual void runForward(uint32_t validExampleCount) = 0;
    /// The gradient work on the first stream, writing the error outputs of the gradient ports.
    virtual void runBackward(const Tensor &errorInput, uint32_t validExampleCount) = 0;
    /// The previous layers of the gradient ports that received a gradient; after runBackward.
    virtual void callPreviousBackward(uint32_t validExampleCount);

    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream, uint32_t) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream, uint32_t) override {}
    void compileImpl() override;

    /// Withdraws the error outputs of the gradient ports from their producers.
    void pruneUpstreamGradients();
    /// The requested count (0: the capacity), checked against the capacity.
    uint32_t resolveValidExampleCount(uint32_t batchSize) const;
    bool hasErrorOutputAndProducer(uint32_t port) const;

    uint32_t inputPortCount;
    uint32_t gradientPortCount;
    RaggedSequenceLayerTexts texts;
    std::set<uint64_t> allFeatureInputTensorIds;
    std::set<uint64_t> stillWaitingForFeatureInputTensors;
    std::vector<Event> reusableEvents;
    std::optional<uint32_t> currentValidExampleCount;
};

}  // namespace VexaImplementation
