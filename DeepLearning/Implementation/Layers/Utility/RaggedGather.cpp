// The ragged gather in the ragged sequence layer frame; see RaggedGather.h.
#include "DeepLearning/Implementation/Layers/Utility/RaggedGather.h"

#include "Utilities/TensorOperations/Ragged/RaggedGather.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Gathers source values picked by ragged indices into an output with the indices' row partition,
// and carries the output gradient back to the source values. The constructor fixes the ports: 0
// source values, 1 indices, 2 source offsets, and indicesOffsetsPort for the indices' offsets.
// validateConnectedInputs holds the connected tensors against the descriptors, and the run methods
// pass them to the launch functions on streams[0]. Backward reads the same indices and offsets as
// forward, so these must still hold that batch.
RaggedSequenceLayerTexts raggedGatherTexts() {
    // Matched by position, so a text added or moved here must follow the order in
    // RaggedSequenceLayerTexts.
    return {"RaggedGather input connection type is out of range.",
            "RaggedGather input port was connected more than once.",
            "RaggedGather training supports only FP16, BF16, and FP32 source values; inference may gather other dtypes.",
            "RaggedGather can replace only its values-output gradient.",
            "RaggedGather received an unknown output gradient.",
            "RaggedGather has only values output connection type 0.",
            "RaggedGather values output was connected more than once without a fanout."};
}

}  // namespace

// With shared offsets the layer has 3 ports and finds the indices' offsets on port 2, where the
// source's are; otherwise it has 4 and finds them on port 3.
RaggedGather::RaggedGather(RaggedTensorDescriptor sourceDescriptor, RaggedTensorDescriptor indicesDescriptor,
                           RaggedTensorDescriptor outputDescriptor, bool sharedOffsets)
    : RaggedSequenceLayerFrame(sharedOffsets ? 3 : 4, 1, raggedGatherTexts()),
      sourceDescriptor(std::move(sourceDescriptor)), indicesDescriptor(std::move(indicesDescriptor)),
      outputDescriptor(std::move(outputDescriptor)), sharedOffsets(sharedOffsets),
      indicesOffsetsPort(sharedOffsets ? 2 : 3) {
    // Read through this-> because the parameters of the same names have already been moved into
    // the members.
    const RowPartitionDescriptor &source = this->sourceDescriptor.getRowPartition();
    const RowPartitionDescriptor &indices = this->indicesDescriptor.getRowPartition();
    // The launch functions get a single batch size for both partitions, so the two must agree.
    if (source.getBatchSize() == 0 || source.getBatchSize() != indices.getBatchSize())
        throw std::invalid_argument("RaggedGather source and indices must have the same non-zero batch size.");
    // An index is one integer that picks a whole source value, so the indices may have no trailing
    // dimensions.
    const DataType indexType = this->indicesDescriptor.getValuesDescriptor().getDataType();
    if ((indexType != DataType::UINT32 && indexType != DataType::UINT64) ||
        !this->indicesDescriptor.getTrailingDimensions().empty())
        throw std::invalid_argument("RaggedGather indices must be scalar UINT32 or UINT64 ragged values.");
    // There is one output value per index, so rows come from the indices and type and shape from
    // the source: index rows of 3 and 1 entries over FP32 values of shape {16} give output rows of
    // 3 and 1 such values.
    if (this->outputDescriptor.getValuesDescriptor().getDataType() !=
            this->sourceDescriptor.getValuesDescriptor().getDataType() ||
        this->outputDescriptor.getTrailingDimensions() != this->sourceDescriptor.getTrailingDimensions() ||
        !(this->outputDescriptor.getRowPartition() == indices))
        throw std::invalid_argument("RaggedGather output must use source value geometry and indices partition Q.");
    // One offsets tensor can serve both sides only if their partitions are equal.
    if (sharedOffsets && !(source == indices))
        throw std::invalid_argument("RaggedGather shared-offset construction requires the same source/indices partition.");
}

void RaggedGather::validateConnectedInputs() const {
    // Presence is checked for every port first, as the code below dereferences them all.
    for (const std::optional<Tensor> &input : featureInputs)
        VEXA_CHECK(input.has_value());
    const TensorPlacement placement = featureInputs[0]->getPlacement();
    for (const std::optional<Tensor> &input : featureInputs)
        if (input->getPlacement() != placement)
            throw std::invalid_argument("RaggedGather source, indices, and partitions must reside on one device.");
    if (!matchesDeclared(*featureInputs[0], sourceDescriptor.getValuesDescriptor()))
        throw std::invalid_argument("RaggedGather source values input does not match its declared descriptor.");
    if (!matchesDeclared(*featureInputs[1], indicesDescriptor.getValuesDescriptor()))
        throw std::invalid_argument("RaggedGather indices values input does not match its declared descriptor.");
    if (!matchesDeclared(*featureInputs[2], sourceDescriptor.getRowPartition().getOffsetsDescriptor()))
        throw std::invalid_argument("RaggedGather source offsets input does not match its declared descriptor.");
    // With shared offsets this looks at port 2 a second time, against a partition that the
    // constructor found equal to the source's.
    if (!matchesDeclared(*featureInputs[indicesOffsetsPort], indicesDescriptor.getRowPartition().getOffsetsDescriptor()))
        throw std::invalid_argument("RaggedGather indices offsets input does not match its declared descriptor.");
}

// With shared offsets the same tensor is passed as source and as indices offsets, so the launch
// needs no separate case.
void RaggedGather::runForward(uint32_t validExampleCount) {
    (void)validExampleCount;
    // The physical batch: the offsets decide what each row gathers.
    launchRaggedGather(*featureInputs[0], *featureInputs[2], *featureInputs[1], *featureInputs[indicesOffsetsPort],
                       *featureOutputs[0], physicalBatchCapacity(), streams[0]);
}

void RaggedGather::runBackward(const Tensor &errorInput, uint32_t validExampleCount) {
    (void)validExampleCount;
    if (!hasErrorOutputAndProducer(0))
        return;
    // The source values are not passed, since the gradient of a selection depends only on which
    // values were picked.
    launchRaggedGatherBackward(*featureInputs[2], *featureInputs[1], *featureInputs[indicesOffsetsPort], errorInput,
                               *errorOutputs[0], physicalBatchCapacity(), streams[0]);
}

uint64_t RaggedGather::logicalByteCountForward(uint64_t batchSize) {
    try {
        if (featureInputs.size() != inputPortCount || !featureInputs[0].has_value() || !featureInputs[1].has_value() ||
            !featureOutputs[0].has_value())
            return 0;
        // The number of indices in the active rows drives all three terms below, as each index is
        // read once, reads one source value and writes one output value.
        const std::optional<uint64_t> gathered = logicalActiveValues(*featureInputs[1], indicesDescriptor, batchSize);
        if (!gathered.has_value())
            return 0;
        uint64_t bytes = logicalValueBytes(*featureInputs[1], indicesDescriptor.getRowPartition().getMaxTotalValues(),
                                           *gathered, "RaggedGather forward indices");
        // Source bytes follow the gathered count and not the source's own active count, so a value
        // picked twice counts twice. For 10 UINT32 indices and values of 64 bytes the total is 40
        // + 640 + 640 = 1320.
        bytes = checkedLogicalByteAdd(bytes,
                                      logicalValueBytes(*featureInputs[0], sourceDescriptor.getRowPartition().getMaxTotalValues(),
                                                        *gathered, "RaggedGather forward selected source"),
                                      "RaggedGather forward source");
        return checkedLogicalByteAdd(bytes,
                                     logicalValueBytes(*featureOutputs[0], outputDescriptor.getRowPartition().getMaxTotalValues(),
                                                       *gathered, "RaggedGather forward output"),
                                     "RaggedGather forward output");
    } catch (...) {
        return 0;
    }
}

uint64_t RaggedGather::logicalByteCountBackward(uint64_t batchSize) {
    try {
        if (!errorInputs[0].has_value() || !errorOutputs[0].has_value() || featureInputs.size() != inputPortCount ||
            !featureInputs[0].has_value() || !featureInputs[1].has_value())
            return 0;
        const std::optional<uint64_t> gathered = logicalActiveValues(*featureInputs[1], indicesDescriptor, batchSize);
        // The source gradient has its own count because it covers all active source values, picked
        // or not. With 10 indices, 25 source values and 64 bytes per value the total is 40 + 640 +
        // 1600 = 2280.
        const std::optional<uint64_t> source = logicalActiveValues(*featureInputs[0], sourceDescriptor, batchSize);
        if (!gathered.has_value() || !source.has_value())
            return 0;
        uint64_t bytes = logicalValueBytes(*featureInputs[1], indicesDescriptor.getRowPartition().getMaxTotalValues(),
                                           *gathered, "RaggedGather backward indices");
        bytes = checkedLogicalByteAdd(bytes,
                                      logicalValueBytes(*errorInputs[0], outputDescriptor.getRowPartition().getMaxTotalValues(),
                                                        *gathered, "RaggedGather backward upstream"),
                                      "RaggedGather backward upstream");
        return checkedLogicalByteAdd(bytes,
                                     logicalValueBytes(*errorOutputs[0], sourceDescriptor.getRowPartition().getMaxTotalValues(),
                                                       *source, "RaggedGather backward source gradient"),
                                     "RaggedGather backward source gradient");
    } catch (...) {
        // Overflow in the checked sums or a failed lookup ends here as 0, so asking for a size
        // cannot stop a run.
        return 0;
    }
}

}  // namespace VexaImplementation
