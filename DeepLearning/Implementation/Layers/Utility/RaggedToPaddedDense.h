// The layer that turns a ragged tensor into a dense [B, max_values_per_row, ...trailing] tensor whose
// uncovered positions hold a padding value; backward gathers the dense gradient's row prefixes back.
#pragma once

#include "DeepLearning/Implementation/Layers/Utility/RaggedSequenceLayerFrame.h"

namespace VexaImplementation {

/// Ports: 0 packed values (carries the gradient; FP16, BF16 or FP32 when training), 1 offsets.
class RaggedToPaddedDense : public RaggedSequenceLayerFrame {
   public:
    /// std::invalid_argument unless the input partition has max_values_per_row and the output is
    /// [B, max_values_per_row, ...trailing] of the values dtype.
    RaggedToPaddedDense(RaggedTensorDescriptor inputDescriptor, TensorDescriptor outputDescriptor, double paddingValue);

    std::string getType() override { return "RaggedToPaddedDense"; }
    void pruneUpstreamValuesGradient() { pruneUpstreamGradients(); }
    uint64_t logicalByteCountForward(uint64_t batchSize) override;
    uint64_t logicalByteCountBackward(uint64_t batchSize) override;

   protected:
    TensorDescriptor outputDescriptorOfTensor() const override { return outputDescriptor; }
    uint64_t physicalBatchCapacity() const override { return inputDescriptor.getRowPartition().getBatchSize(); }
    void compileLayer() override;
    void releaseLayerResources() override { validationErrorBits = Tensor(); }
    /// The first stream is the values producer's own, so only the offsets' producer is joined.
    void joinProducerStreams() override;
    void runForward(uint32_t validExampleCount) override;
    void runBackward(const Tensor &errorInput, uint32_t validExampleCount) override;

   private:
    std::optional<uint64_t> activeValues(uint64_t batchSize) const;

    RaggedTensorDescriptor inputDescriptor;
    TensorDescriptor outputDescriptor;
    double paddingValue;
    Tensor validationErrorBits;
};

}  // namespace VexaImplementation
