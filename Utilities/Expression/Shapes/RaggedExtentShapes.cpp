// Ragged extent, packed attention and matmul operand helpers; see RaggedExtentShapes.h.
#include "Utilities/Expression/Shapes/RaggedExtentShapes.h"

#include "Utilities/Expression/Shapes/ShapeElementCount.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

// With 128 active values at most and 64 elements each, the capacity is 8192, so both [128, 64] and
// [8192] are accepted. Only the total is compared, not how the dims divide it.
std::vector<uint64_t> inferRaggedValuewiseExtentDims(const ExprNode &node, const std::vector<uint64_t> &valuesDims) {
    const uint64_t maxActiveValues = node.ragged_runtime_max_active_values;
    const uint64_t elementsPerValue = node.ragged_runtime_elements_per_value;
    if (maxActiveValues == 0 || elementsPerValue == 0)
        throw std::runtime_error("ragged valuewise extent metadata must be non-zero.");
    uint64_t capacity = 0;
    // A wrapped product could pass the comparison below: 2^33 times 2^31 would become 0 and equal
    // the count of a shape with a zero dimension.
    if (__builtin_mul_overflow(maxActiveValues, elementsPerValue, &capacity))
        throw std::runtime_error("ragged valuewise extent maximum element count overflows uint64_t.");
    if (capacity != shapeElementCount(valuesDims))
        throw std::runtime_error("ragged valuewise extent metadata does not match values capacity.");
    return valuesDims;
}

// A capacity of 6400 for 100 values gives 64 elements per value, while 6450 is refused for its
// remainder of 50. The zero check on the divisor has to precede the modulo.
uint64_t specializedRaggedGroupElementsPerValue(uint64_t maxActiveValues, uint64_t groupOutputCapacity) {
    if (maxActiveValues == 0)
        throw std::runtime_error("ragged specialized broadcast requires non-zero max_active_values.");
    if (groupOutputCapacity % maxActiveValues != 0)
        throw std::runtime_error(
            "ragged specialized broadcast output capacity must be an integer number of elements per packed value.");
    const uint64_t elementsPerValue = groupOutputCapacity / maxActiveValues;
    // A capacity of 0 divides evenly and so passes the remainder test. It is caught here.
    if (elementsPerValue == 0)
        throw std::runtime_error("ragged specialized broadcast output elements per packed value must be non-zero.");
    return elementsPerValue;
}

// Returns source text, not a number: a batch of 4 with device offsets gives "4ULL". Offsets for 4
// rows have 5 entries, and the last one is the total.
std::string raggedActiveValueCountLoadIndex(RaggedRuntimeExtentSource source, uint64_t batchSize) {
    switch (source) {
        case RaggedRuntimeExtentSource::DEVICE_OFFSETS: return std::to_string(batchSize) + "ULL";
        case RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT: return "0ULL";
        default: throw std::runtime_error("ragged valuewise extent has no device active-count source.");
    }
}

// Dims [1000, 8, 64] with batch 4 and a maximum length of 300 become [4, 8, 300, 64]. This is a
// logical view: 4 * 300 is more than the 1000 stored tokens, so its element count must not be used
// as the storage size.
std::vector<uint64_t> packedRaggedAttentionDims(const std::vector<uint64_t> &dims, uint64_t batch,
                                                uint64_t maxSequenceLength, AttentionTensorLayout layout,
                                                const std::string &name) {
    if (layout != AttentionTensorLayout::BSHD)
        throw std::runtime_error("Canonical ragged attention tensor '" + name + "' requires BSHD/token-major layout.");
    if (dims.size() != 3 || batch == 0)
        throw std::runtime_error("Canonical ragged attention tensor '" + name +
                                 "' must use packed [T,H,D] storage with a non-zero logical batch.");
    const uint64_t tokens = dims[0];
    const uint64_t sequence = maxSequenceLength == 0 ? tokens : maxSequenceLength;
    // A row cannot be longer than all packed tokens together. The zero case arises when the tensor
    // holds no tokens and no maximum was given.
    if (sequence == 0 || sequence > tokens)
        throw std::runtime_error("Canonical ragged attention tensor '" + name +
                                 "' has an invalid per-row max sequence length.");
    return {batch, dims[1], sequence, dims[2]};
}

// Checks only that this index exists, so a rank above 4 goes unnoticed here.
int64_t checkedDim(const std::vector<uint64_t> &dims, size_t index, const std::string &name) {
    if (index >= dims.size())
        throw std::runtime_error("Attention tensor '" + name + "' must have rank 4.");
    // Above this limit the cast would produce a negative dimension.
    if (dims[index] > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw std::runtime_error("Attention tensor '" + name + "' dimension exceeds int64_t range.");
    return static_cast<int64_t>(dims[index]);
}

void validateDimensions(const std::vector<uint64_t> &dims, const std::string &operandName) {
    if (dims.size() < 2)
        throw std::runtime_error(operandName + " matmul operand must have rank at least two.");
    for (const uint64_t dim : dims)
        if (dim == 0)
            throw std::runtime_error(operandName + " matmul dimensions must be non-zero.");
}

}  // namespace VexaImplementation
