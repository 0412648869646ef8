// Argument checks and launch geometry of the ragged gather; see RaggedGatherChecks.h.
#include "Utilities/TensorOperations/Ragged/RaggedGatherChecks.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace VexaImplementation::RaggedGatherDetail {
namespace {

// The label is placed between the fixed prefix and the suffix, so each suffix must bring its own
// leading space: "source values" with " must use GPU placement." throws "RaggedGather source
// values must use GPU placement."
[[noreturn]] void refuse(const char *label, const char *suffix) {
    throw std::invalid_argument(std::string("RaggedGather ") + label + suffix);
}

// Offsets and index values share this rule, but each tensor is tested on its own, so 32-bit and
// 64-bit types may be mixed in one call.
bool isIndexType(DataType type) { return type == DataType::UINT32 || type == DataType::UINT64; }

/// The checks shared by both directions; `values`/`output` are the source and output values in the
/// forward and the source and output gradients in the backward.
struct DirectionTexts {
    const char *offsetsLabel, *indicesLabel, *indicesOffsetsLabel, *outputLabel;
    // Complete messages, thrown as they stand without going through refuse. rankMessage also
    // covers a dtype mismatch and a tensor with no leading dimension.
    const char *indexTypeMessage, *rankMessage, *trailingMessage, *capacityMessage;
};

// The checks build on each other: the rank test proves both shapes are non-empty and equally long,
// which the trailing loop and the outputDims[0] read below rely on.
void validateShapes(const Tensor &values, const Tensor &indicesValues, const Tensor &output,
                    const DirectionTexts &texts) {
    if (!isIndexType(indicesValues.getDataType()))
        throw std::invalid_argument(texts.indexTypeMessage);
    const std::vector<uint64_t> valueDims = values.getDimensions();
    const std::vector<uint64_t> outputDims = output.getDimensions();
    if (values.getDataType() != output.getDataType() || valueDims.empty() || valueDims.size() != outputDims.size())
        throw std::invalid_argument(texts.rankMessage);
    // Starts at 1 because the leading dimensions are token capacities and may differ: source [100,
    // 8] with output [30, 8] passes, while output [30, 4] is refused.
    for (size_t d = 1; d < valueDims.size(); ++d)
        if (valueDims[d] != outputDims[d])
            throw std::invalid_argument(texts.trailingMessage);
    // Index position p names the source of output token p, so there must be exactly one scalar
    // index for each output token: an output of [30, 8] needs indices of shape [30].
    if (indicesValues.getDimensions().size() != 1 || indicesValues.getTotalNumElements() != outputDims[0])
        throw std::invalid_argument(texts.capacityMessage);
}

/// The kernels address every tensor as a packed array from its first element; a strided view would
/// make them read or write outside it.
void requireDense(const Tensor &tensor, const char *label) {
    if (!tensor.isDenseContiguous())
        refuse(label, " must be a densely packed tensor.");
}

}  // namespace

void requireGpu(const Tensor &tensor, const char *label) {
    if (tensor.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
        refuse(label, " must use GPU placement.");
}

// Callers compare every other tensor with one reference; as equality carries over, passing all
// those pairs means all the tensors are on the same device.
void requireSamePlacement(const Tensor &reference, const Tensor &other, const char *label) {
    const TensorPlacement a = reference.getPlacement(), b = other.getPlacement();
    if (a.getMemDevice() != b.getMemDevice() || a.getDeviceNum() != b.getDeviceNum())
        refuse(label, " must share one placement.");
}

uint64_t elementsPerValue(const Tensor &values) {
    const std::vector<uint64_t> dims = values.getDimensions();
    if (dims.empty())
        throw std::invalid_argument("RaggedGather values must have a packed leading dimension.");
    // Starting at 1 gives a rank 1 tensor one element per token; [10, 3, 4] gives 12. A zero
    // trailing dimension gives 0.
    uint64_t product = 1;
    for (size_t d = 1; d < dims.size(); ++d)
        if (__builtin_mul_overflow(product, dims[d], &product))
            throw std::overflow_error("RaggedGather trailing value element count overflow.");
    return product;
}

void validateOffsets(const Tensor &offsets, uint64_t batchSize, const char *label) {
    requireGpu(offsets, label);
    if (!isIndexType(offsets.getDataType()))
        refuse(label, " must use UINT32 or UINT64 offsets.");
    // One comparison checks both rank and length: the shape must be the single dimension batchSize
    // + 1, so 4 rows need exactly [5], and [5, 1] is refused.
    if (offsets.getDimensions() != std::vector<uint64_t>{batchSize + 1})
        refuse(label, " must have shape [batch_size + 1].");
}

// Checks run from placement to shape to packing, and the first failure decides the message. The
// offsets need no requireGpu here because validateOffsets has already made that check.
void validateForward(const Tensor &sourceValues, const Tensor &sourceOffsets, const Tensor &indicesValues,
                     const Tensor &indicesOffsets, const Tensor &outputValues, uint64_t batchSize) {
    validateOffsets(sourceOffsets, batchSize, "source offsets");
    validateOffsets(indicesOffsets, batchSize, "indices offsets");
    requireGpu(sourceValues, "source values");
    requireGpu(indicesValues, "indices values");
    requireGpu(outputValues, "output values");
    requireSamePlacement(sourceValues, sourceOffsets, "source values/offsets");
    requireSamePlacement(sourceValues, indicesValues, "source/indices values");
    requireSamePlacement(sourceValues, indicesOffsets, "source values/indices offsets");
    requireSamePlacement(sourceValues, outputValues, "source/output values");
    validateShapes(sourceValues, indicesValues, outputValues,
                   {"source offsets", "indices values", "indices offsets", "output values",
                    "RaggedGather indices values must use UINT32 or UINT64 dtype.",
                    "RaggedGather source/output values must share dtype and trailing rank.",
                    "RaggedGather source/output values must share identical trailing dimensions.",
                    "RaggedGather indices must be scalar packed values with the same capacity as output values."});
    requireDense(sourceOffsets, "source offsets");
    requireDense(indicesOffsets, "indices offsets");
    requireDense(sourceValues, "source values");
    requireDense(indicesValues, "indices values");
    requireDense(outputValues, "output values");
}

// The same order of checks as the forward, with the source gradient as the placement reference and
// in the role of the source values, and the output gradient in that of the output values.
void validateBackward(const Tensor &sourceOffsets, const Tensor &indicesValues, const Tensor &indicesOffsets,
                      const Tensor &outputGradient, const Tensor &sourceGradient, uint64_t batchSize) {
    validateOffsets(sourceOffsets, batchSize, "source offsets");
    validateOffsets(indicesOffsets, batchSize, "indices offsets");
    requireGpu(indicesValues, "indices values");
    requireGpu(outputGradient, "output gradient");
    requireGpu(sourceGradient, "source gradient");
    requireSamePlacement(sourceGradient, sourceOffsets, "source gradient/offsets");
    requireSamePlacement(sourceGradient, indicesValues, "source gradient/indices values");
    requireSamePlacement(sourceGradient, indicesOffsets, "source gradient/indices offsets");
    requireSamePlacement(sourceGradient, outputGradient, "source/output gradients");
    // One text serves both the rank and the trailing-dimension failure, so it is passed twice
    // below.
    const char *gradients = "RaggedGather backward gradients must share dtype and trailing dimensions.";
    validateShapes(sourceGradient, indicesValues, outputGradient,
                   {"source offsets", "indices values", "indices offsets", "output gradient",
                    "RaggedGather backward indices values must use UINT32 or UINT64 dtype.", gradients, gradients,
                    "RaggedGather backward indices/output gradient packed capacities must match."});
    requireDense(sourceOffsets, "source offsets");
    requireDense(indicesOffsets, "indices offsets");
    requireDense(sourceGradient, "source gradient");
    requireDense(indicesValues, "indices values");
    requireDense(outputGradient, "output gradient");
}

uint32_t blocksForRows(uint64_t batchSize) {
    if (batchSize == 0)
        return 1;
    // The cast cannot lose bits, since it is reached only for batch sizes below the block limit.
    return batchSize < kRaggedGatherMaxBlocks ? static_cast<uint32_t>(batchSize) : kRaggedGatherMaxBlocks;
}

uint32_t laneShiftForItems(uint64_t itemsPerToken) {
    uint32_t shift = 0;
    // Doubles the lanes until they cover the items: 5 items stop at shift 3 (8 lanes), while 1000
    // items stop at the cap, shift 5 (32 lanes). With 0 or 1 items the loop does not run.
    while (shift < 5 && (uint64_t{1} << shift) < itemsPerToken)
        ++shift;
    return shift;
}

uint32_t validateForcedLanesPerToken(uint32_t forcedLanesPerToken) {
    // A power of two shares no bit with itself minus one: 8 & 7 is 0, but 6 & 5 is 4 and is
    // refused. Zero also passes, because 0 & anything is 0, and keeps its meaning of automatic.
    if (forcedLanesPerToken > 32 || (forcedLanesPerToken & (forcedLanesPerToken - 1)) != 0)
        throw std::invalid_argument(
            "RaggedGather benchmark forced lanes-per-token must be 0 or a power of two in [1,32].");
    return forcedLanesPerToken;
}

// An override replaces the item-based choice entirely, so it may give a token more lanes than it
// has items.
uint32_t laneShiftForSelection(uint64_t itemsPerToken, uint32_t forcedLanesPerToken) {
    if (forcedLanesPerToken == 0)
        return laneShiftForItems(itemsPerToken);
    const uint32_t lanes = validateForcedLanesPerToken(forcedLanesPerToken);
    uint32_t shift = 0;
    // Finds the exponent of the override, 8 lanes giving shift 3. It ends on an exact match
    // because the value was just proved to be a power of two no larger than 32.
    while ((1u << shift) < lanes)
        ++shift;
    return shift;
}

uint32_t widestAlignedCopyWidth(const Tensor &sourceValues, const Tensor &outputValues, uint64_t valueBytes) {
    const uint64_t source = reinterpret_cast<uint64_t>(sourceValues.getMemPtr<void>());
    const uint64_t output = reinterpret_cast<uint64_t>(outputValues.getMemPtr<void>());
    // A power of two divides all three numbers exactly when it divides their OR, since the low
    // bits must be zero in each. Addresses ending in 0x0 and 0x8 with 12 value bytes leave low
    // bits 12, so 16 and 8 fail and the width is 4.
    const uint64_t m = source | output | valueBytes;
    for (uint32_t width = 16; width > 1; width /= 2)
        if (m % width == 0)
            return width;
    return 1;
}

uint32_t copyWidthForSelection(const Tensor &sourceValues, const Tensor &outputValues, uint64_t valueBytes,
                               uint32_t forcedCopyWidth) {
    // Zero must leave here, before the remainders below would divide by it.
    if (forcedCopyWidth == 0)
        return widestAlignedCopyWidth(sourceValues, outputValues, valueBytes);
    if (forcedCopyWidth > 16 || (forcedCopyWidth & (forcedCopyWidth - 1)) != 0)
        throw std::invalid_argument("RaggedGather benchmark forced copy width must be 0, 1, 2, 4, 8, or 16 bytes.");
    const uint64_t source = reinterpret_cast<uint64_t>(sourceValues.getMemPtr<void>());
    const uint64_t output = reinterpret_cast<uint64_t>(outputValues.getMemPtr<void>());
    // A forced width meets the same alignment conditions as the automatic one but is refused
    // instead of narrowed: with 12 value bytes, 8 throws and 4 passes if both addresses are
    // multiples of 4.
    if (valueBytes % forcedCopyWidth != 0 || source % forcedCopyWidth != 0 || output % forcedCopyWidth != 0)
        throw std::invalid_argument(
            "RaggedGather benchmark forced copy width is incompatible with value bytes or tensor alignment.");
    return forcedCopyWidth;
}

uint64_t elementBytes(const Tensor &tensor) {
    return static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(tensor.getDataType()));
}

// Needs a tensor of rank 1 or more, since front() on an empty dimension list is undefined.
uint64_t tokenCapacity(const Tensor &values) { return values.getDimensions().front(); }

}  // namespace VexaImplementation::RaggedGatherDetail
