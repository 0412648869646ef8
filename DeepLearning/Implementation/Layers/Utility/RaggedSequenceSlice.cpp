// The ragged sequence slice in the ragged sequence layer frame; see RaggedSequenceSlice.h.
#include "DeepLearning/Implementation/Layers/Utility/RaggedSequenceSlice.h"

#include "Utilities/TensorOperations/Ragged/RaggedSequenceSlice.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Cuts one window out of every row by handing the packed values and both offset arrays to a launch
// function, once forward and once backward. The constructor fixes the window and checks that the
// two descriptors agree; validateConnectedInputs then holds the connected tensors to those
// descriptors during compileLayer. The forward run reads all three ports, while the backward run
// needs the same two offset tensors again but not the values. The byte counters only report: they
// work from the published active counts and turn missing data or an exception into 0.
RaggedSequenceLayerTexts raggedSequenceSliceTexts() {
    return {"RaggedSequenceSlice physical input connection type must be 0 (values), 1 (source offsets), or 2 (output "
            "offsets).",
            "RaggedSequenceSlice input port was connected more than once.",
            "",
            "RaggedSequenceSlice can replace only its values-output gradient.",
            "RaggedSequenceSlice received an unknown output gradient.",
            "RaggedSequenceSlice has only one physical output: packed values.",
            "RaggedSequenceSlice values output was connected more than once without a fanout."};
}

// Called from the member initializer list, so a zero length throws before the descriptors are
// moved into the layer.
uint64_t checkedLength(uint64_t length) {
    if (length == 0)
        throw std::invalid_argument("RaggedSequenceSlice length must be greater than zero.");
    return length;
}

}  // namespace

RaggedSequenceSlice::RaggedSequenceSlice(RaggedTensorDescriptor inputDescriptor, RaggedTensorDescriptor outputDescriptor,
                                         uint64_t start, uint64_t length)
    : RaggedSequenceLayerFrame(3, 1, raggedSequenceSliceTexts()), start(start), length(checkedLength(length)),
      inputDescriptor(std::move(inputDescriptor)), outputDescriptor(std::move(outputDescriptor)) {
    // The parameters have been moved from and hide the members of the same name, so the body has
    // to read both descriptors through this->.
    const RowPartitionDescriptor &in = this->inputDescriptor.getRowPartition();
    const RowPartitionDescriptor &out = this->outputDescriptor.getRowPartition();
    if (in.getBatchSize() == 0)
        throw std::invalid_argument("RaggedSequenceSlice requires a non-empty logical batch descriptor.");
    // The maximum total values are left out of the comparison on purpose of the operation: a slice
    // may hold fewer values than its source. What has to agree is whatever both sides share per
    // row and per value.
    if (in.getBatchSize() != out.getBatchSize() ||
        this->inputDescriptor.getValuesDescriptor().getDataType() !=
            this->outputDescriptor.getValuesDescriptor().getDataType() ||
        in.getOffsetsDataType() != out.getOffsetsDataType() ||
        this->inputDescriptor.getTrailingDimensions() != this->outputDescriptor.getTrailingDimensions())
        throw std::invalid_argument("RaggedSequenceSlice input/output descriptors are incompatible.");
}

void RaggedSequenceSlice::validateConnectedInputs() const {
    // Every optional is dereferenced below, so presence comes first.
    for (const std::optional<Tensor> &input : featureInputs)
        VEXA_CHECK(input.has_value());
    // The values' placement is the reference for both offset ports, because one launch on
    // streams[0] reads all three tensors.
    const TensorPlacement placement = featureInputs[0]->getPlacement();
    if (featureInputs[1]->getPlacement() != placement || featureInputs[2]->getPlacement() != placement)
        throw std::invalid_argument("RaggedSequenceSlice values and offsets must reside on one device.");
    if (!matchesDeclared(*featureInputs[0], inputDescriptor.getValuesDescriptor()))
        throw std::invalid_argument("RaggedSequenceSlice values input does not match its declared descriptor.");
    if (!matchesDeclared(*featureInputs[1], inputDescriptor.getRowPartition().getOffsetsDescriptor()))
        throw std::invalid_argument("RaggedSequenceSlice source offsets input does not match its declared descriptor.");
    // Port 2 is held to the output's partition and port 1 to the input's; each offsets port
    // describes a different side of the slice.
    if (!matchesDeclared(*featureInputs[2], outputDescriptor.getRowPartition().getOffsetsDescriptor()))
        throw std::invalid_argument("RaggedSequenceSlice output offsets input does not match its declared descriptor.");
}

// With source offsets 0, 5, 7, start 1 and length 3, row 0 has four values left after the start
// and keeps three, and row 1 keeps its one, so the output offsets are 0, 3, 4.
void RaggedSequenceSlice::runForward(uint32_t validExampleCount) {
    (void)validExampleCount;
    // The whole capacity: the offsets decide what each row copies, so invalid rows cost nothing.
    launchRaggedSequenceSliceValues(*featureInputs[0], *featureInputs[1], *featureInputs[2], *featureOutputs[0], start,
                                    length, physicalBatchCapacity(), streams[0]);
}

void RaggedSequenceSlice::runBackward(const Tensor &errorInput, uint32_t validExampleCount) {
    (void)validExampleCount;
    // Guards the dereference of errorOutputs[0] below; after the gradient has been withdrawn there
    // is no tensor to write.
    if (!hasErrorOutputAndProducer(0))
        return;
    // The offsets must still be those of the matching forward run, since they alone say which
    // source position each output gradient belongs to.
    launchRaggedSequenceSliceBackward(*featureInputs[1], *featureInputs[2], errorInput, *errorOutputs[0], start, length,
                                      physicalBatchCapacity(), streams[0]);
}

// Counts the selected values twice, once read and once written. Four selected fp32 values without
// trailing dimensions give 16 + 16 = 32 bytes.
uint64_t RaggedSequenceSlice::logicalByteCountForward(uint64_t batchSize) {
    try {
        if (!featureInputs[0].has_value() || !featureOutputs[0].has_value())
            return 0;
        // The output's active count serves both sides, because values outside the window are not
        // counted as read.
        const std::optional<uint64_t> active = logicalActiveValues(*featureOutputs[0], outputDescriptor, batchSize);
        if (!active.has_value())
            return 0;
        // The slot total is the input's own maximum even though the active count is the output's:
        // it has to describe the tensor whose bytes are being divided into slots.
        const uint64_t input = logicalValueBytes(*featureInputs[0], inputDescriptor.getRowPartition().getMaxTotalValues(),
                                                 *active, "RaggedSequenceSlice forward selected input");
        const uint64_t output = logicalValueBytes(*featureOutputs[0], outputDescriptor.getRowPartition().getMaxTotalValues(),
                                                  *active, "RaggedSequenceSlice forward output");
        return checkedLogicalByteAdd(input, output, "RaggedSequenceSlice forward");
    } catch (...) {
        // Also catches the std::overflow_error of logicalValueBytes, so a count that does not fit
        // is reported as 0 rather than stopping the caller.
        return 0;
    }
}

uint64_t RaggedSequenceSlice::logicalByteCountBackward(uint64_t batchSize) {
    try {
        if (!featureInputs[0].has_value() || !featureOutputs[0].has_value() || !errorInputs[0].has_value() ||
            !errorOutputs[0].has_value())
            return 0;
        // Unlike forward, the two sides need separate counts: the incoming gradient covers only
        // the window, while the input gradient is counted for all active source values. For source
        // offsets 0, 5, 7 and output offsets 0, 3, 4 that is 4 slots read and 7 written.
        const std::optional<uint64_t> inputActive = logicalActiveValues(*featureInputs[0], inputDescriptor, batchSize);
        const std::optional<uint64_t> outputActive = logicalActiveValues(*featureOutputs[0], outputDescriptor, batchSize);
        if (!inputActive.has_value() || !outputActive.has_value())
            return 0;
        // The incoming gradient has the output's layout, so it is paired with the output's maximum
        // and count; the next call pairs the input's.
        const uint64_t upstream = logicalValueBytes(*errorInputs[0], outputDescriptor.getRowPartition().getMaxTotalValues(),
                                                    *outputActive, "RaggedSequenceSlice backward upstream");
        const uint64_t gradient = logicalValueBytes(*errorOutputs[0], inputDescriptor.getRowPartition().getMaxTotalValues(),
                                                    *inputActive, "RaggedSequenceSlice backward input gradient");
        return checkedLogicalByteAdd(upstream, gradient, "RaggedSequenceSlice backward");
    } catch (...) {
        return 0;
    }
}

}  // namespace VexaImplementation
