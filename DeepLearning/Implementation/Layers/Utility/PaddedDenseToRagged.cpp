// Padded dense to ragged conversion in the ragged sequence layer frame; see PaddedDenseToRagged.h.
#include "DeepLearning/Implementation/Layers/Utility/PaddedDenseToRagged.h"

#include "DeepLearning/Implementation/Tensor/RaggedTensor.h"
#include "Utilities/TensorOperations/Ragged/RaggedDenseAdapters.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Checks a padded dense tensor and a set of row offsets against their declared descriptors and
// hands them to the ragged adapters, which pack on the way forward and expand on the way back. The
// constructor compares the descriptors with each other, compileLayer compares the connected
// tensors with them, and only then can the run methods work. Both directions read the offsets on
// port 1 and share one error word, and their work is queued on streams[0]. The byte counts only
// report sizes.
RaggedSequenceLayerTexts paddedDenseToRaggedTexts() {
    // The texts are matched by position, so their order has to follow RaggedSequenceLayerTexts.
    return {"PaddedDenseToRagged input connection type must be 0 (dense values) or 1 (offsets).",
            "PaddedDenseToRagged input port was connected more than once.",
            "PaddedDenseToRagged training supports only FP16, BF16, and FP32 values.",
            "PaddedDenseToRagged can replace only its values-output gradient.",
            "PaddedDenseToRagged received an unknown output gradient.",
            "PaddedDenseToRagged has only values output connection type 0.",
            "PaddedDenseToRagged values output was connected more than once without a fanout."};
}

}  // namespace

PaddedDenseToRagged::PaddedDenseToRagged(TensorDescriptor denseDescriptor, RaggedTensorDescriptor partitionInputDescriptor,
                                         RaggedTensorDescriptor outputDescriptor)
    : RaggedSequenceLayerFrame(2, 1, paddedDenseToRaggedTexts()), denseDescriptor(std::move(denseDescriptor)),
      partitionInputDescriptor(std::move(partitionInputDescriptor)), outputDescriptor(std::move(outputDescriptor)) {
    // The parameters share the members' names and have been moved from by now, so the body must
    // read through this->.
    const RowPartitionDescriptor &partition = this->partitionInputDescriptor.getRowPartition();
    // A bound of 0 would let the width check below accept every width.
    if (partition.getMaxValuesPerRow() == 0)
        throw std::invalid_argument("PaddedDenseToRagged requires max_values_per_row on partition_input.");
    const std::vector<uint64_t> dense = this->denseDescriptor.getDimensions();
    // The rank test comes first so that dense[0] and dense[1] exist. With B = 4 and a bound of 10,
    // [4, 12, 8] passes and [4, 9, 8] throws, as a row of 10 values does not fit in 9 slots.
    if (dense.size() < 2 || dense[0] != partition.getBatchSize() || dense[1] < partition.getMaxValuesPerRow())
        throw std::invalid_argument(
            "PaddedDenseToRagged dense input must be [B, padded_width, ...] with padded_width >= max_values_per_row.");
    // What follows B and the padded width is the shape of one value: [4, 12, 8] leaves {8}, and a
    // rank 2 input leaves an empty list.
    const std::vector<uint64_t> denseTrailing(dense.begin() + 2, dense.end());
    if (!(this->outputDescriptor.getRowPartition() == partition) ||
        this->outputDescriptor.getValuesDescriptor().getDataType() != this->denseDescriptor.getDataType() ||
        this->outputDescriptor.getTrailingDimensions() != denseTrailing)
        throw std::invalid_argument("PaddedDenseToRagged output must reuse partition_input and dense trailing value geometry.");
}

void PaddedDenseToRagged::compileLayer() {
    const Tensor &dense = *featureInputs[0];
    const Tensor &offsets = *featureInputs[1];
    if (offsets.getPlacement() != dense.getPlacement())
        throw std::invalid_argument("PaddedDenseToRagged dense values and offsets must reside on one device.");
    if (!matchesDeclared(dense, denseDescriptor))
        throw std::invalid_argument("PaddedDenseToRagged dense input does not match its declared descriptor.");
    if (!matchesDeclared(offsets, partitionInputDescriptor.getRowPartition().getOffsetsDescriptor()))
        throw std::invalid_argument("PaddedDenseToRagged offsets input does not match its declared descriptor.");
    ensureOutputAllocated();
    // One word on the inputs' device that both directions pass to the adapters; it is there from
    // compile until releaseLayerResources.
    validationErrorBits = Tensor(dense.getPlacement(), TensorDescriptor(DataType::UINT32, {1}));
}

// Without this wait, work on streams[0] could read offsets that their producer is still writing.
void PaddedDenseToRagged::joinProducerStreams() { streams[0].waitFor(streams[1], reusableEvents[1]); }

void PaddedDenseToRagged::runForward(uint32_t validExampleCount) {
    (void)validExampleCount;
    (void)raggedFromDense(*featureInputs[0], *featureInputs[1], *featureOutputs[0], validationErrorBits, streams[0]);
}

void PaddedDenseToRagged::runBackward(const Tensor &errorInput, uint32_t validExampleCount) {
    (void)validExampleCount;
    if (!hasErrorOutputAndProducer(0))
        return;
    // The gradient holds packed values only, so it takes its row boundaries from the offsets
    // tensor, which must still hold the forward's batch.
    const RaggedTensor gradient(errorInput, RowPartitionRuntime(*featureInputs[1], outputDescriptor.getRowPartition()));
    // Padding slots never reach the output, so their gradient is the fill value 0.0.
    raggedToDense(gradient, *errorOutputs[0], 0.0, validationErrorBits, streams[0]);
}

std::optional<uint64_t> PaddedDenseToRagged::activeValues(uint64_t batchSize) const {
    if (!featureInputs[1].has_value())
        return std::nullopt;
    return logicalActiveValues(*featureInputs[1], outputDescriptor, batchSize);
}

uint64_t PaddedDenseToRagged::logicalByteCountForward(uint64_t batchSize) {
    try {
        const std::optional<uint64_t> active = activeValues(batchSize);
        if (!active.has_value() || !featureInputs[0].has_value() || !featureOutputs[0].has_value())
            return 0;
        // Each tensor goes in with its own slot count, because the dense side also has padding
        // slots; the backward count swaps the two pairs.
        return logicalAdapterBytes(*featureInputs[0],
                                   denseSlots(denseDescriptor, partitionInputDescriptor.getRowPartition().getBatchSize()),
                                   *featureOutputs[0], outputDescriptor.getRowPartition().getMaxTotalValues(), *active);
    } catch (...) {
        // A failure gives the same 0 as an unknown active count, so a caller cannot tell them
        // apart.
        return 0;
    }
}

uint64_t PaddedDenseToRagged::logicalByteCountBackward(uint64_t batchSize) {
    try {
        const std::optional<uint64_t> active = activeValues(batchSize);
        if (!active.has_value() || !errorInputs[0].has_value() || !errorOutputs[0].has_value())
            return 0;
        return logicalAdapterBytes(*errorInputs[0], outputDescriptor.getRowPartition().getMaxTotalValues(),
                                   *errorOutputs[0],
                                   denseSlots(denseDescriptor, partitionInputDescriptor.getRowPartition().getBatchSize()),
                                   *active);
    } catch (...) {
        return 0;
    }
}

}  // namespace VexaImplementation
