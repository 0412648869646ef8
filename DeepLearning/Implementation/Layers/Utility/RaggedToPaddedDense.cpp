// Ragged to padded dense conversion in the ragged sequence layer frame; see RaggedToPaddedDense.h.
#include "DeepLearning/Implementation/Layers/Utility/RaggedToPaddedDense.h"

#include "DeepLearning/Implementation/Tensor/RaggedTensor.h"
#include "Utilities/TensorOperations/Ragged/RaggedDenseAdapters.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Spreads packed rows over a dense tensor of fixed row width and, backward, collects the gradient
// of the covered positions into packed form again. The constructor ties the dense shape to the
// ragged descriptor, and compileLayer checks the connected tensors and allocates the output and
// the validation word. Both directions run on the first stream, are steered by the offsets on port
// 1 and share that validation word. The byte counters take the active count from the offsets and
// count only covered positions, not padding.
RaggedSequenceLayerTexts raggedToPaddedDenseTexts() {
    return {"RaggedToPaddedDense input connection type must be 0 (values) or 1 (offsets).",
            "RaggedToPaddedDense input port was connected more than once.",
            "RaggedToPaddedDense training supports only FP16, BF16, and FP32 values.",
            "RaggedToPaddedDense can replace only its dense-output gradient.",
            "RaggedToPaddedDense received an unknown output gradient.",
            "RaggedToPaddedDense has only output connection type 0.",
            "RaggedToPaddedDense output was connected more than once without a fanout."};
}

}  // namespace

RaggedToPaddedDense::RaggedToPaddedDense(RaggedTensorDescriptor inputDescriptor, TensorDescriptor outputDescriptor,
                                         double paddingValue)
    : RaggedSequenceLayerFrame(2, 1, raggedToPaddedDenseTexts()), inputDescriptor(std::move(inputDescriptor)),
      outputDescriptor(std::move(outputDescriptor)), paddingValue(paddingValue) {
    const RowPartitionDescriptor &partition = this->inputDescriptor.getRowPartition();
    // The maximum becomes the dense row width, so a partition that leaves it at 0 gives no usable
    // output shape.
    if (partition.getMaxValuesPerRow() == 0)
        throw std::invalid_argument("RaggedToPaddedDense requires max_values_per_row on its ragged input descriptor.");
    const std::vector<uint64_t> trailing = this->inputDescriptor.getTrailingDimensions();
    const std::vector<uint64_t> dense = this->outputDescriptor.getDimensions();
    // The rank test stands first because the later terms index dense[0] and dense[1] and compare
    // the trailing part without their own bounds checks. For B = 2, a row maximum of 4 and
    // trailing {8}, the rank must be 1 + 2 = 3 and the shape {2, 4, 8}.
    const bool shaped = dense.size() == trailing.size() + 2 && dense[0] == partition.getBatchSize() &&
                        dense[1] == partition.getMaxValuesPerRow() &&
                        this->outputDescriptor.getDataType() ==
                            this->inputDescriptor.getValuesDescriptor().getDataType() &&
                        std::equal(trailing.begin(), trailing.end(), dense.begin() + 2);
    if (!shaped)
        throw std::invalid_argument("RaggedToPaddedDense output descriptor must be [B, max_values_per_row, ...trailing].");
}

void RaggedToPaddedDense::compileLayer() {
    const Tensor &values = *featureInputs[0];
    const Tensor &offsets = *featureInputs[1];
    // The conversion reads both tensors in one call on streams[0], so they have to share a
    // placement.
    if (offsets.getPlacement() != values.getPlacement())
        throw std::invalid_argument("RaggedToPaddedDense values and offsets must reside on one device.");
    if (!matchesDeclared(values, inputDescriptor.getValuesDescriptor()))
        throw std::invalid_argument("RaggedToPaddedDense values input does not match its declared descriptor.");
    if (!matchesDeclared(offsets, inputDescriptor.getRowPartition().getOffsetsDescriptor()))
        throw std::invalid_argument("RaggedToPaddedDense offsets input does not match its declared descriptor.");
    // Creates the output only if none exists, so a later call by the frame finds this one and
    // leaves it alone.
    ensureOutputAllocated();
    // A single UINT32 element, passed to the conversion in both directions; it lives until
    // releaseLayerResources replaces it with an empty tensor.
    validationErrorBits = Tensor(values.getPlacement(), TensorDescriptor(DataType::UINT32, {1}));
}

// Uses the event slot with the offsets port's index, so reusableEvents needs at least two entries
// before the first batch.
void RaggedToPaddedDense::joinProducerStreams() { streams[0].waitFor(streams[1], reusableEvents[1]); }

void RaggedToPaddedDense::runForward(uint32_t validExampleCount) {
    (void)validExampleCount;
    // Pairs the two connected tensors with the declared partition for this call. With offsets 0,
    // 3, 4 and a row width of 4, row 0 gets three values and one padding entry, row 1 one value
    // and three padding entries.
    const RaggedTensor ragged(*featureInputs[0], RowPartitionRuntime(*featureInputs[1], inputDescriptor.getRowPartition()));
    raggedToDense(ragged, *featureOutputs[0], paddingValue, validationErrorBits, streams[0]);
}

void RaggedToPaddedDense::runBackward(const Tensor &errorInput, uint32_t validExampleCount) {
    (void)validExampleCount;
    // Without an error output or a producer to receive it there is nothing to gather, and
    // errorOutputs[0] below could not be dereferenced.
    if (!hasErrorOutputAndProducer(0))
        return;
    (void)raggedFromDense(errorInput, *featureInputs[1], *errorOutputs[0], validationErrorBits, streams[0]);
}

// Reads the count on the offsets tensor, not on the values, so both byte counters depend on port 1
// being connected.
std::optional<uint64_t> RaggedToPaddedDense::activeValues(uint64_t batchSize) const {
    if (!featureInputs[1].has_value())
        return std::nullopt;
    return logicalActiveValues(*featureInputs[1], inputDescriptor, batchSize);
}

uint64_t RaggedToPaddedDense::logicalByteCountForward(uint64_t batchSize) {
    try {
        const std::optional<uint64_t> active = activeValues(batchSize);
        if (!active.has_value() || !featureInputs[0].has_value() || !featureOutputs[0].has_value())
            return 0;
        // The dense slot count uses the partition's full batch size, not batchSize, because it
        // describes the whole allocated tensor; only the active count follows the batch. Four
        // active fp32 values without trailing dimensions give 16 bytes read and 16 written.
        return logicalAdapterBytes(*featureInputs[0], inputDescriptor.getRowPartition().getMaxTotalValues(),
                                   *featureOutputs[0], denseSlots(outputDescriptor, inputDescriptor.getRowPartition().getBatchSize()), *active);
    } catch (...) {
        return 0;
    }
}

uint64_t RaggedToPaddedDense::logicalByteCountBackward(uint64_t batchSize) {
    try {
        const std::optional<uint64_t> active = activeValues(batchSize);
        if (!active.has_value() || !errorInputs[0].has_value() || !errorOutputs[0].has_value())
            return 0;
        // The forward pair with its roles swapped: the dense gradient is read and the packed
        // gradient written, for the same active count.
        return logicalAdapterBytes(*errorInputs[0], denseSlots(outputDescriptor, inputDescriptor.getRowPartition().getBatchSize()), *errorOutputs[0],
                                   inputDescriptor.getRowPartition().getMaxTotalValues(), *active);
    } catch (...) {
        // An exception while counting yields 0, as in the forward count.
        return 0;
    }
}

}  // namespace VexaImplementation
