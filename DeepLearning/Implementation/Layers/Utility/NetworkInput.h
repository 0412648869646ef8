// The entry layer of a stamped network: each batch's value of one named input, made available on
// the network's GPU as the feature output.
#pragma once

#include "DeepLearning/Api/Data/Batch.h"
#include "DeepLearning/Api/Data/BatchSession.h"
#include "DeepLearning/Api/Data/BatchSource.h"
#include "DeepLearning/Implementation/Layers/Layer.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionDescriptor.h"

namespace VexaImplementation {

/// How batch values reach the input, chosen once per input (slots freeze it):
/// - staged load: uploaded on a per-GPU upload stream into the active slot's GPU buffer, then copied
///   on the layer's stream into the feature output; several slots let the next upload overlap the
///   current batch's work;
/// - device load: already on the network's GPU; copied device to device on the layer's stream;
/// - device-reference load: a device batch reference writes the batch into the feature output on
///   the layer's stream;
/// - pass-through: an inner node whose feature output is its previous layer's tensor.
class NetworkInput : public Layer {
   public:
    enum class Mode { StagedLoad, DeviceLoad, DeviceReferenceLoad, PassThrough };

    /// `contentDimensions` (batch first) and `contentDataType` come together or not at all; only a
    /// pass-through input takes a source tensor.
    NetworkInput(TensorPlacement networkPlacement, std::optional<DataType> contentDataType,
                 std::optional<std::vector<uint64_t>> contentDimensions, Mode mode = Mode::StagedLoad,
                 std::optional<Tensor> passThroughSourceTensor = std::nullopt);

    std::optional<Tensor> createFeatureOutputTensor() override;
    /// A staged or device-load value, or (pass-through) the feature output itself.
    void forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) override {
        forward(featureInput, validationPass, batchSize, std::nullopt);
    }
    void backward(std::optional<Tensor> errorInput, uint32_t batchSize) override;
    void connectToNextLayer(Layer *nextLayer, int driverConnectionType = 0, int nextLayerConnectionType = 0) override;
    std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                 Stream stream, bool backPropagateError,
                                                 int connectionType = 0) override;
    std::vector<Stream> getSynchronizeStreams() override;
    /// Only the layer's stream: every batch's upload ends with the layer's stream waiting for it.
    std::vector<Stream> getBatchEndStreams() override { return {stream}; }
    uint64_t logicalByteCountForward(uint64_t) override { return 0; }
    uint64_t logicalByteCountBackward(uint64_t) override { return 0; }
    std::string getType() override { return "NetworkInput"; }

    /// The dimensions of one batch of this input, batch first (none for a pass-through without content).
    const std::optional<std::vector<uint64_t>> &getContentDimensions() const { return contentDimensions; }
    virtual bool isInput() { return mode != Mode::PassThrough; }
    virtual bool isPassThrough() const { return mode == Mode::PassThrough; }
    virtual bool isDeviceLoad() const { return mode == Mode::DeviceLoad; }
    virtual bool isDeviceReferenceLoad() const { return mode == Mode::DeviceReferenceLoad; }
    virtual bool requiresBatchInput() const { return mode != Mode::PassThrough; }
    /// Chooses the mode from where the batch source's values live; fixed once slots exist.
    virtual void configureBatchInputSource(const Vexa::BatchFieldSourceDescription &source);
    virtual void configureBatchInputPlacement(std::optional<TensorPlacement> placement);
    virtual uint32_t getNumInputSlots() const { return static_cast<uint32_t>(inputSlots.size()); }
    virtual bool getAliasSamePlacementInputs() const { return aliasSamePlacementInputs; }
    virtual void setActiveInputSlot(uint32_t slotIndex);
    virtual void preallocateInputSlots(uint32_t numSlots);
    /// Forward once `inputReadyEvent` has completed (a device-side wait).
    virtual void forward(std::optional<Tensor> featureInput, bool validationPass, Event inputReadyEvent,
                         uint32_t batchSize) {
        forward(featureInput, validationPass, inputReadyEvent, batchSize, std::nullopt);
    }
    virtual void forward(std::optional<Tensor> featureInput, bool validationPass, Event inputReadyEvent,
                         uint32_t batchSize, std::optional<Vexa::BatchSourceReference> sourceReference);
    /// The value's reads wait for `sourceReference` to be ready and are recorded as its consumption.
    virtual void forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize,
                         std::optional<Vexa::BatchSourceReference> sourceReference);
    virtual void forward(const Vexa::DeviceBatchReference &deviceBatchReference, bool validationPass,
                         uint32_t validExampleCount) {
        forward(deviceBatchReference, validationPass, validExampleCount, std::nullopt);
    }
    virtual void forward(const Vexa::DeviceBatchReference &deviceBatchReference, bool validationPass,
                         uint32_t validExampleCount, std::optional<Vexa::BatchSourceReference> sourceReference);

    // Row-partition entry points: the value moves like any staged input and the batch's host offsets
    // are published on the feature output, so later stages size their work without reading the GPU.

    /// The caller's partition tensor with the batch's host offsets; the partition takes the feature
    /// output's identity.
    virtual void forwardRowPartitionOffsets(std::optional<Tensor> partitionTensor, bool validationPass,
                                            RowPartitionDescriptor descriptor, uint32_t batchSize,
                                            std::vector<uint64_t> hostOffsets,
                                            std::optional<Vexa::BatchSourceReference> sourceReference);
    /// The same once `inputReadyEvent` has completed (a device-side wait).
    virtual void forwardRowPartitionOffsets(std::optional<Tensor> partitionTensor, bool validationPass,
                                            Event inputReadyEvent, RowPartitionDescriptor descriptor,
                                            uint32_t batchSize, std::vector<uint64_t> hostOffsets,
                                            std::optional<Vexa::BatchSourceReference> sourceReference);
    /// The value (e.g. a ragged input's packed values or its offsets) with the batch's host offsets of
    /// partition `logicalRowPartitionId`.
    virtual void forwardWithRowPartitionHostState(bool validationPass, std::optional<Tensor> partitionTensor, uint32_t batchSize,
                                                  RowPartitionDescriptor descriptor, uint64_t logicalRowPartitionId,
                                                  std::vector<uint64_t> hostOffsets,
                                                  std::optional<Vexa::BatchSourceReference> sourceReference);
    /// The same once `inputReadyEvent` has completed (a device-side wait).
    virtual void forwardWithRowPartitionHostState(bool validationPass, std::optional<Tensor> partitionTensor, Event inputReadyEvent,
                                                  uint32_t batchSize, RowPartitionDescriptor descriptor,
                                                  uint64_t logicalRowPartitionId, std::vector<uint64_t> hostOffsets,
                                                  std::optional<Vexa::BatchSourceReference> sourceReference);
    /// Builds the offsets tensor itself from `hostOffsets` in a host tensor owned by the active slot.
    virtual void forwardManagedRowPartitionOffsets(bool validationPass, RowPartitionDescriptor descriptor,
                                                   uint32_t batchSize, std::vector<uint64_t> hostOffsets,
                                                   std::optional<uint64_t> logicalRowPartitionId);
    /// The same with only the active value count ([1] of the offsets type).
    virtual void forwardManagedRowPartitionActiveCount(bool validationPass, RowPartitionDescriptor descriptor,
                                                       uint32_t batchSize, std::vector<uint64_t> hostOffsets,
                                                       uint64_t logicalRowPartitionId);

    Mode getMode() const { return mode; }
    Stream getUploadStream() const { return uploadStream; }

   protected:
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}

    struct InputSlot {
        std::optional<Tensor> outputBuffer;
        std::optional<Vexa::DeviceBatchReference> deviceBatchReference;
        Event uploadDoneEvent;
        Event bufferFreeEvent;
        std::optional<Tensor> managedHostSource;
        Event managedUploadEvent;
        bool managedUploadRecorded = false;
    };

    void allocateInputSlots(uint32_t numSlots);
    void configurePassThroughSource(std::optional<Tensor> sourceTensor);
    /// The value checks and the data movement of one batch, the publication of its host offsets
    /// (with a descriptor), then the next layer's forward.
    void forwardMaterializedInput(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize,
                                  std::optional<Vexa::BatchSourceReference> sourceReference,
                                  std::optional<RowPartitionDescriptor> rowPartitionDescriptor,
                                  std::optional<std::vector<uint64_t>> rowPartitionHostOffsets, bool managed,
                                  std::optional<uint64_t> logicalRowPartitionId);
    void forwardManagedRowPartitionPhysicalInput(bool validationPass, const RowPartitionDescriptor &descriptor,
                                                 uint32_t batchSize, std::vector<uint64_t> hostOffsets,
                                                 bool activeCountOnly, std::optional<uint64_t> logicalRowPartitionId);
    /// Where an input-ready event holds the input back: the layer's stream for pass-through and
    /// device-load inputs, the upload stream otherwise.
    void waitForInputReady(const Event &inputReadyEvent);

    std::optional<std::vector<uint64_t>> contentDimensions;
    TensorPlacement networkPlacement;
    std::optional<DataType> contentDataType;
    uint32_t activeInputSlot = 0;
    std::vector<InputSlot> inputSlots;
    Stream uploadStream;
    Mode mode = Mode::StagedLoad;
    bool aliasSamePlacementInputs = false;
};

}  // namespace VexaImplementation
