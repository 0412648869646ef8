// Width selection and per-batch plans of padded ragged sequences; see PaddedRaggedWidthSelection.h.
#include "Utilities/TensorOperations/Ragged/PaddedRaggedWidthSelection.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/Ragged/RaggedCheckedMul.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace VexaImplementation {

// Picks a padded width for a batch from a fixed family of capacities, then builds the batch's plan
// at a given width. The plan function takes the width as an argument and does not choose it, so a
// caller selects first and passes the result on. It checks that width against the partition's host
// metadata before deriving sizes with checked products.
uint64_t chooseRaggedConv1dWidthCapacity(uint64_t maxRowLength, std::span<const uint64_t> family) {
    if (maxRowLength == 0)
        return 0;
    if (family.empty())
        throw std::invalid_argument("Ragged Conv1D width-capacity family must be non-empty.");
    // Binary search, so the family must be sorted ascending. With {64, 128, 256}, a longest row of
    // 100 gives 128 and one of 128 gives 128 itself.
    const auto member = std::lower_bound(family.begin(), family.end(), maxRowLength);
    if (member == family.end())
        throw std::invalid_argument(
            "Ragged Conv1D max_active_row_length exceeds the placement-time max_values_per_row capacity family.");
    return *member;
}

uint64_t wholeByteElementSize(DataType valueDataType) {
    const double size = TensorDescriptor::getElementSizeInBytes(valueDataType);
    // Sub-byte types are refused because a byte count made from a truncated size would be too
    // small.
    if (size < 1.0 || std::floor(size) != size)
        throw std::invalid_argument("Ragged Conv1D padded plan requires a whole-byte value dtype.");
    return static_cast<uint64_t>(size);
}

PaddedRaggedSequencePlan preparePaddedRaggedSequencePlan(const RowPartitionRuntime &partition, uint64_t channels,
                                                         DataType valueDataType, uint64_t width) {
    if (!partition.isInitialized())
        throw std::invalid_argument("preparePaddedRaggedSequencePlan requires an initialized row partition.");
    const RowPartitionDescriptor &descriptor = partition.getDescriptor();
    if (descriptor.getMaxValuesPerRow() == 0)
        throw std::invalid_argument("Padded ragged sequence requires max_values_per_row structural metadata.");
    if (channels == 0)
        throw std::invalid_argument("Padded ragged sequence requires channels > 0.");
    if (descriptor.getOffsetsDataType() != DataType::UINT32 && descriptor.getOffsetsDataType() != DataType::UINT64)
        throw std::invalid_argument("Padded ragged sequence offsets must use UINT32 or UINT64.");
    const uint64_t activeValueCount = partition.requireHostActiveValueCount();
    // A narrower width would leave the longest row without room for its last values. A width of 0
    // passes when all rows are empty.
    if (width < partition.requireHostMaxActiveRowLength())
        throw std::invalid_argument("Padded ragged width capacity is smaller than max_active_row_length.");
    // Cross-checks two separately read host figures: 4 rows at width 8 hold at most 32 values, so
    // a count of 33 cannot be right.
    if (raggedCheckedMul(descriptor.getBatchSize(), width, "padded ragged B*W capacity") < activeValueCount)
        throw std::invalid_argument(
            "Padded ragged host extent metadata is inconsistent: active_value_count exceeds B*width_capacity.");
    PaddedRaggedSequencePlan plan;
    plan.valueDataType = valueDataType;
    plan.offsetsDataType = descriptor.getOffsetsDataType();
    plan.batchSize = descriptor.getBatchSize();
    plan.maxTotalValues = descriptor.getMaxTotalValues();
    plan.maxValuesPerRow = descriptor.getMaxValuesPerRow();
    plan.channels = channels;
    plan.activeValueCount = activeValueCount;
    plan.widthCapacity = width;
    // Sized by the chosen width rather than maxValuesPerRow, so 4 rows, 3 channels and width 8
    // give 96 elements, or 384 bytes at 4 bytes each.
    plan.paddedElementCount = raggedCheckedMul(raggedCheckedMul(plan.batchSize, channels, "padded ragged B*C"), width,
                                               "padded ragged B*C*W");
    plan.valueBytes =
        raggedCheckedMul(plan.paddedElementCount, wholeByteElementSize(valueDataType), "padded ragged value bytes");
    return plan;
}

}  // namespace VexaImplementation
