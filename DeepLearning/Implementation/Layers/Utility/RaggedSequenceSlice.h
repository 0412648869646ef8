// The layer that cuts the same window out of every row of a ragged tensor: output row j holds input
// row j's values from position `start` on, at most `length` of them.
#pragma once

#include "DeepLearning/Implementation/Layers/Utility/RaggedSequenceLayerFrame.h"

namespace VexaImplementation {

/// Ports: 0 packed values (carries the gradient), 1 source offsets, 2 output offsets. The output
/// partition's host offsets are derived and published by the stamped network.
class RaggedSequenceSlice : public RaggedSequenceLayerFrame {
   public:
    /// std::invalid_argument for length 0, an empty batch, or descriptors that differ in batch size,
    /// dtypes or trailing dimensions.
    RaggedSequenceSlice(RaggedTensorDescriptor inputDescriptor, RaggedTensorDescriptor outputDescriptor, uint64_t start,
                        uint64_t length);

    std::string getType() override { return "RaggedSequenceSlice"; }
    void pruneUpstreamValueGradient() { pruneUpstreamGradients(); }
    /// Placements and declared descriptors of the three ports (std::invalid_argument).
    void validateConnectedInputs() const;
    uint64_t logicalByteCountForward(uint64_t batchSize) override;
    uint64_t logicalByteCountBackward(uint64_t batchSize) override;

   protected:
    TensorDescriptor outputDescriptorOfTensor() const override { return outputDescriptor.getValuesDescriptor(); }
    uint64_t physicalBatchCapacity() const override { return outputDescriptor.getRowPartition().getBatchSize(); }
    void compileLayer() override { validateConnectedInputs(); }
    void runForward(uint32_t validExampleCount) override;
    void runBackward(const Tensor &errorInput, uint32_t validExampleCount) override;

   private:
    uint64_t start;
    uint64_t length;
    RaggedTensorDescriptor inputDescriptor;
    RaggedTensorDescriptor outputDescriptor;
};

}  // namespace VexaImplementation
