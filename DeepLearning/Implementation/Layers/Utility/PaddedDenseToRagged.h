// The layer that packs a dense [B, padded width, ...trailing] tensor into the values of a ragged
// tensor along given offsets; backward expands the ragged gradient back, with 0 in the padding.
#pragma once

#include "DeepLearning/Implementation/Layers/Utility/RaggedSequenceLayerFrame.h"

namespace VexaImplementation {

/// Ports: 0 dense values (carries the gradient; FP16, BF16 or FP32 when training), 1 offsets of the
/// output partition, which is the partition input's.
class PaddedDenseToRagged : public RaggedSequenceLayerFrame {
   public:
    /// std::invalid_argument unless the partition input bounds its rows, the dense input is
    /// [B, padded_width >= that bound, ...] and the output reuses the partition with the dense geometry.
    PaddedDenseToRagged(TensorDescriptor denseDescriptor, RaggedTensorDescriptor partitionInputDescriptor,
                        RaggedTensorDescriptor outputDescriptor);

    std::string getType() override { return "PaddedDenseToRagged"; }
    void pruneUpstreamDenseGradient() { pruneUpstreamGradients(); }
    uint64_t logicalByteCountForward(uint64_t batchSize) override;
    uint64_t logicalByteCountBackward(uint64_t batchSize) override;

   protected:
    TensorDescriptor outputDescriptorOfTensor() const override { return outputDescriptor.getValuesDescriptor(); }
    uint64_t physicalBatchCapacity() const override {
        return partitionInputDescriptor.getRowPartition().getBatchSize();
    }
    void compileLayer() override;
    void releaseLayerResources() override { validationErrorBits = Tensor(); }
    /// The first stream is the dense producer's own, so only the offsets' producer is joined.
    void joinProducerStreams() override;
    void runForward(uint32_t validExampleCount) override;
    void runBackward(const Tensor &errorInput, uint32_t validExampleCount) override;

   private:
    std::optional<uint64_t> activeValues(uint64_t batchSize) const;

    TensorDescriptor denseDescriptor;
    RaggedTensorDescriptor partitionInputDescriptor;
    RaggedTensorDescriptor outputDescriptor;
    Tensor validationErrorBits;
};

}  // namespace VexaImplementation
