// The exit layer of a stamped network: its producer's tensor made readable by the host per slot.
#pragma once

#include "DeepLearning/Implementation/Layers/Layer.h"

namespace VexaImplementation {

/// One output slot per batch in flight. Each slot's output tensor lies on the output placement; when
/// that differs from the producer's, the value is copied device to device into the slot's staging
/// buffer on the producer's stream and from there on a download stream, so the producer's tensor is
/// free again after the fast copy. The host waits on a slot's ready event before reading it and may
/// hand the layer a writable event to hold back the slot's next write.
///
/// Note [Output slots on the producer's placement]: a single slot there is the producer's tensor
/// itself (no copy). With several slots each slot owns its tensor and is filled by a copy, since the
/// producer's tensor already holds the next batch while the host reads an earlier slot.
class NetworkOutput : public Layer {
   public:
    explicit NetworkOutput(std::optional<TensorPlacement> outputPlacement);

    std::optional<Tensor> createFeatureOutputTensor() override;
    void forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) override;
    void backward(std::optional<Tensor>, uint32_t) override {}
    /// A network output has no next layer.
    void connectToNextLayer(Layer *nextLayer, int driverConnectionType = 0, int nextLayerConnectionType = 0) override;
    /// Runs on the producer's stream and sends no gradient back.
    std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                 Stream stream, bool backPropagateError,
                                                 int connectionType = 0) override;
    std::vector<Stream> getSynchronizeStreams() override;
    uint64_t logicalByteCountForward(uint64_t) override { return 0; }
    uint64_t logicalByteCountBackward(uint64_t) override { return 0; }
    std::string getType() override { return "NetworkOutput"; }

    virtual Event getOutputReadyEvent() { return getOutputReadyEventForSlot(0); }
    /// Blocking-synchronisation event: the slot's output tensor holds its batch once it completes.
    virtual Event getOutputReadyEventForSlot(uint32_t slotIndex);
    virtual void extendOutputWritableEvent(Event event) { extendOutputWritableEventForSlot(0, event); }
    /// The slot's next write waits for `event` (recorded by the reader when it is done).
    virtual void extendOutputWritableEventForSlot(uint32_t slotIndex, Event event);
    /// Makes `slotIndex` the slot the next batch writes; that batch has not reached this output yet.
    virtual void setActiveOutputSlot(uint32_t slotIndex);
    /// Whether the batch begun by the last setActiveOutputSlot has written this output.
    bool wasReachedByActiveBatch() const { return reachedByActiveBatch; }
    virtual std::optional<Tensor> getFeatureOutputForSlot(uint32_t slotIndex);
    virtual void preallocateOutputSlots(uint32_t numSlots);

    uint32_t getNumOutputSlots() const { return static_cast<uint32_t>(outputSlots.size()); }
    /// The stream of the copies to the output placement when it differs from the producer's
    /// (the value's last step of every batch); none otherwise.
    const std::optional<Stream> &getDownloadStream() const { return outputStream; }
    /// The stream each batch records the slots' ready events on: the download stream when there is
    /// one, else the producer's.
    Stream getReadyEventStream() const { return outputStream.value_or(stream); }

   protected:
    void infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) override;
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}

    struct OutputSlot {
        std::optional<Tensor> outputTensor;
        std::optional<Tensor> outputBuffer;
        Event outputReadyEvent;
        Event outputWritableEvent;
        Event bufferFilledEvent;
    };

    void initializeOutputSlotZero();
    void allocateOutputSlots(uint32_t numSlots);
    void checkSlotIndex(uint32_t slotIndex);
    bool placementsDiffer() const;
    /// A new tensor with the feature input's descriptor (uninitialized for an uninitialized input).
    Tensor newTensorLikeInput(TensorPlacement where) const;

    std::optional<TensorPlacement> outputPlacement;
    uint32_t activeOutputSlot = 0;
    bool reachedByActiveBatch = false;
    std::vector<OutputSlot> outputSlots;
    std::optional<Stream> outputStream;
};

}  // namespace VexaImplementation
