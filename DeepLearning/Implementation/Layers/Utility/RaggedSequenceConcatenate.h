// The layer that joins V >= 2 ragged tensors row by row: output row j holds row j of input 0, then
// row j of input 1, and so on. The copy is planned on the host for every batch.
#pragma once

#include "DeepLearning/Implementation/Layers/Utility/RaggedSequenceLayerFrame.h"
#include "Utilities/TensorOperations/Ragged/RaggedSequenceConcatenate.h"

namespace VexaImplementation {

// Note [Ragged sequence concatenation plan]
// Before a batch is sent, the stamped network reads the input partitions' host offsets, derives the
// output offsets, writes one copy span per non-empty (row, input) pair of the valid rows into the
// layer's pinned span buffer, commits the plan (an asynchronous upload on the first stream) and
// publishes the derived offsets on the output values tensor. Forward copies span by span; backward
// splits the upstream gradient along the same spans, so the layer never reads device offsets. The
// next batch's plan may overwrite the pinned buffer only after the previous upload has read it.

/// Ports: 0 .. V-1 the packed values of the inputs (each carries a gradient), V .. V+C-1 the offsets
/// of the inputs' distinct partitions, waited for like any input but never read.
class RaggedSequenceConcatenate : public RaggedSequenceLayerFrame {
   public:
    /// std::invalid_argument for V < 2 or C = 0.
    RaggedSequenceConcatenate(RaggedTensorDescriptor outputDescriptor, uint32_t valueInputCount,
                              uint32_t hostPartitionCarrierCount);

    std::string getType() override { return "RaggedSequenceConcatenate"; }
    void pruneUpstreamValueGradients() { pruneUpstreamGradients(); }

    /// Waits for the previous plan's upload so the pinned span buffer may be overwritten.
    void prepareBatchCopyPlanHostStorageForWrite();
    /// The pinned span buffer for a plan of at most `requiredSpanCapacity` spans; std::logic_error
    /// when the output offsets are not of the record's width.
    RaggedSequenceCopySpan32 *beginBatchCopyPlan32(uint64_t requiredSpanCapacity);
    RaggedSequenceCopySpan64 *beginBatchCopyPlan64(uint64_t requiredSpanCapacity);
    /// Uploads the written spans on the first stream and stages the plan for this batch.
    void commitBatchCopyPlan(uint64_t spanCount, uint32_t validExampleCount, uint64_t activeOutputValues);

    uint64_t logicalByteCountForward(uint64_t batchSize) override;
    uint64_t logicalByteCountBackward(uint64_t batchSize) override;

   protected:
    TensorDescriptor outputDescriptorOfTensor() const override { return outputDescriptor.getValuesDescriptor(); }
    uint64_t physicalBatchCapacity() const override { return outputDescriptor.getRowPartition().getBatchSize(); }
    void compileLayer() override;
    void releaseLayerResources() override;
    void runForward(uint32_t validExampleCount) override;
    void runBackward(const Tensor &errorInput, uint32_t validExampleCount) override;
    void callPreviousBackward(uint32_t validExampleCount) override;

   private:
    void validateConnectedInputs() const;
    /// The staged plan belongs to this batch and agrees with the published output offsets.
    void requireStagedPlanFor(uint32_t validExampleCount) const;
    uint64_t spanBytes() const;
    uint64_t elementsPerValue() const;
    int32_t gpuNum() const;
    std::optional<uint64_t> portActiveValues(uint32_t port, uint64_t batchSize) const;

    uint32_t valueInputCount;
    uint32_t hostPartitionCarrierCount;
    RaggedTensorDescriptor outputDescriptor;
    /// Device address tables of the values inputs and of their error outputs (0 where none).
    Tensor valueInputPointers_d;
    Tensor valueGradientPointers_d;
    Tensor copySpans_d;
    /// Pinned, portable host memory the plan is written into.
    Tensor copySpans_h;
    uint64_t maxCopySpanCount = 0;
    uint64_t maxCopySpanBytes = 0;
    uint64_t stagedCopySpanCount = 0;
    uint64_t stagedActiveOutputValues = 0;
    uint32_t stagedValidExampleCount = 0;
    bool copyPlanStaged = false;
    bool copyPlanHostStoragePrepared = false;
    bool copyPlanUploadPending = false;
    Event copyPlanUploadEvent;
    Event producerCompletionEvent;
};

}  // namespace VexaImplementation
