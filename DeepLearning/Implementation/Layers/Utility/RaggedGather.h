// The layer that gathers packed values of a ragged source by a ragged tensor of indices: one output
// value per index, with the source's value geometry and the indices' row partition.
#pragma once

#include "DeepLearning/Implementation/Layers/Utility/RaggedSequenceLayerFrame.h"

namespace VexaImplementation {

/// Ports: 0 source values (carries the gradient; FP16, BF16 or FP32 when training), 1 indices values,
/// 2 source offsets, 3 indices offsets; with shared offsets port 2 serves both and there are three.
class RaggedGather : public RaggedSequenceLayerFrame {
   public:
    /// std::invalid_argument for mismatched batches, non-scalar or non-unsigned indices, an output
    /// that is not (source geometry, indices partition), or shared offsets over two partitions.
    RaggedGather(RaggedTensorDescriptor sourceDescriptor, RaggedTensorDescriptor indicesDescriptor,
                 RaggedTensorDescriptor outputDescriptor, bool sharedOffsets);

    std::string getType() override { return "RaggedGather"; }
    void pruneUpstreamSourceGradient() { pruneUpstreamGradients(); }
    /// Placements and declared descriptors of every port (std::invalid_argument).
    void validateConnectedInputs() const;
    uint64_t logicalByteCountForward(uint64_t batchSize) override;
    uint64_t logicalByteCountBackward(uint64_t batchSize) override;

   protected:
    TensorDescriptor outputDescriptorOfTensor() const override { return outputDescriptor.getValuesDescriptor(); }
    uint64_t physicalBatchCapacity() const override { return sourceDescriptor.getRowPartition().getBatchSize(); }
    void compileLayer() override { validateConnectedInputs(); }
    void runForward(uint32_t validExampleCount) override;
    void runBackward(const Tensor &errorInput, uint32_t validExampleCount) override;

   private:
    RaggedTensorDescriptor sourceDescriptor;
    RaggedTensorDescriptor indicesDescriptor;
    RaggedTensorDescriptor outputDescriptor;
    bool sharedOffsets;
    uint32_t indicesOffsetsPort;
};

}  // namespace VexaImplementation
