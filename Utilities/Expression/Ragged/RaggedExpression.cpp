// Construction, checks and derivation of ragged expressions; see RaggedExpression.h.
#include "Utilities/Expression/Ragged/RaggedExpression.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/ExpressionInternalAccess.h"
#include "Utilities/Expression/Ragged/RaggedCheckedMul.h"

#include <stdexcept>
#include <utility>

namespace VexaImplementation {

// The builtin returns true when the exact product does not fit, so a wrapped value is not
// returned. For example, 4 and 6 give 24, while 2^32 times 2^32 needs 65 bits and throws.
uint64_t raggedCheckedMul(uint64_t a, uint64_t b, const char *what) {
    if (a == 0)
        return 0;
    uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        throw std::invalid_argument(std::string(what) + " overflows uint64_t.");
    return product;
}

std::string raggedOpErrorPrefix(const std::string &operation) { return "RaggedExpression::" + operation + ": "; }

// The upper bound on elements a launch may cover, taken from the capacity and not from the live
// count, which is known only on the device. A capacity of 128 values with 64 elements each gives
// 8192. A zero in either factor is treated as an extent that was not set up.
uint64_t RaggedExpressionRuntimeExtent::maxLaunchElements() const {
    if (maxActiveValues == 0 || elementsPerValue == 0)
        throw std::runtime_error("RaggedExpressionRuntimeExtent is not initialized.");
    return raggedCheckedMul(maxActiveValues, elementsPerValue, "ragged expression runtime extent max launch elements");
}

// Derives the runtime extent from the partition carrier. The parameters have the same names as the
// members and have been moved from when the body runs, so the body must go through this-> to reach
// the stored values. The descriptor is validated before the steps that read its partition.
RaggedExpression::RaggedExpression(Expression values, Expression offsets, RaggedTensorDescriptor descriptor,
                                   RaggedRuntimeExtentSource source)
    : values(std::move(values)), offsets(std::move(offsets)), descriptor(std::move(descriptor)), extentSource(source) {
    validateDescriptor(this->descriptor);
    runtimeExtent = makeRuntimeExtent(this->offsets, this->descriptor, extentSource);
    // The carrier of the marked values is the partition input itself, not the live-count view of
    // it: generated kernels read the count from the carrier at the index the source implies.
    executionValues = markExecutionValues(this->values, this->offsets, this->descriptor, extentSource);
    initialized = true;
}

// Takes an extent that already exists, so that a derived expression keeps the same live-count
// expression as its source. The extent is supplied separately from the descriptor, so both of its
// numbers are checked against the descriptor before they are used.
RaggedExpression::RaggedExpression(Expression values, Expression offsets, RaggedTensorDescriptor descriptor,
                                   RaggedExpressionRuntimeExtent extent, RaggedRuntimeExtentSource source)
    : values(std::move(values)), offsets(std::move(offsets)), descriptor(std::move(descriptor)),
      runtimeExtent(std::move(extent)), extentSource(source) {
    validateDescriptor(this->descriptor);
    if (!runtimeExtent.isInitialized())
        throw std::invalid_argument("RaggedExpression requires an initialized runtime extent.");
    if (runtimeExtent.maxActiveValues != this->descriptor.getRowPartition().getMaxTotalValues())
        throw std::invalid_argument(
            "RaggedExpression runtime extent maxActiveValues must match descriptor maxTotalValues.");
    if (runtimeExtent.elementsPerValue != elementsPerValue(this->descriptor))
        throw std::invalid_argument(
            "RaggedExpression runtime extent elementsPerValue must match descriptor trailing dimensions.");
    // An initialized ragged expression always has a device carrier; a host extent is refused here
    // as well as in makeRuntimeExtent, so no construction path can create one.
    if (extentSource == RaggedRuntimeExtentSource::HOST_EXTENT)
        throw std::invalid_argument("RaggedExpression device runtime extent cannot be sourced from HOST_EXTENT.");
    executionValues = markExecutionValues(this->values, this->offsets, this->descriptor, extentSource);
    initialized = true;
}

// The source gives up its initialized flag along with its contents, so its accessors throw
// afterwards and do not hand out moved-from expressions.
RaggedExpression::RaggedExpression(RaggedExpression &&other)
    : values(std::move(other.values)), executionValues(std::move(other.executionValues)),
      offsets(std::move(other.offsets)), descriptor(std::move(other.descriptor)),
      runtimeExtent(std::move(other.runtimeExtent)), extentSource(other.extentSource),
      initialized(std::exchange(other.initialized, false)) {}

RaggedExpression &RaggedExpression::operator=(RaggedExpression &&other) {
    // Without this test, self-assignment would move each member onto itself and could leave it in
    // an unspecified state.
    if (this != &other) {
        values = std::move(other.values);
        executionValues = std::move(other.executionValues);
        offsets = std::move(other.offsets);
        descriptor = std::move(other.descriptor);
        runtimeExtent = std::move(other.runtimeExtent);
        extentSource = other.extentSource;
        initialized = std::exchange(other.initialized, false);
    }
    return *this;
}

// Both inputs are created without a fixed shape. Their data types come from the descriptor: the
// carrier gets the offsets type of the row partition, and the values get the type of the values
// descriptor.
RaggedExpression RaggedExpression::input(const std::string &valuesName, const std::string &offsetsName,
                                         const RaggedTensorDescriptor &descriptor, RaggedRuntimeExtentSource source) {
    if (valuesName.empty() || offsetsName.empty())
        throw std::invalid_argument("RaggedExpression::input requires non-empty values and partition input names.");
    validateDescriptor(descriptor);
    // The carrier is declared first, so it takes the first input slot when the graph is lowered.
    Expression offsets =
        Expression::input(offsetsName, std::nullopt, descriptor.getRowPartition().getOffsetsDataType());
    Expression values = Expression::input(valuesName, std::nullopt, descriptor.getValuesDescriptor().getDataType());
    return RaggedExpression(std::move(values), std::move(offsets), descriptor, source);
}

// The two input names are derived from one logical name: "tokens" becomes "tokens.values" and
// "tokens.offsets". Tensors must be bound under these derived names.
RaggedExpression RaggedExpression::input(const std::string &name, const RaggedTensorDescriptor &descriptor) {
    if (name.empty())
        throw std::invalid_argument("RaggedExpression::input requires a non-empty logical input name.");
    return input(name + ".values", name + ".offsets", descriptor, RaggedRuntimeExtentSource::DEVICE_OFFSETS);
}

// Returns the values marked with their runtime extent, not the plain values the object was built
// from. mapValues and getDifferentiableInputNames work on the plain ones.
const Expression &RaggedExpression::getValues() const {
    validateInitialized("getValues");
    return executionValues;
}

const Expression &RaggedExpression::getOffsets() const {
    validateInitialized("getOffsets");
    return offsets;
}

const RaggedTensorDescriptor &RaggedExpression::getDescriptor() const {
    validateInitialized("getDescriptor");
    return descriptor;
}

const RaggedExpressionRuntimeExtent &RaggedExpression::getRuntimeExtent() const {
    validateInitialized("getRuntimeExtent");
    return runtimeExtent;
}

RaggedRuntimeExtentSource RaggedExpression::getExtentSource() const {
    validateInitialized("getExtentSource");
    return extentSource;
}

// The carrier's names are added explicitly, so the result covers the partition input however the
// values refer to it. The set removes names found on both sides.
std::set<std::string> RaggedExpression::getInputNames() const {
    validateInitialized("getInputNames");
    std::set<std::string> names = executionValues.getInputNames();
    const std::set<std::string> metadata = getMetadataInputNames();
    names.insert(metadata.begin(), metadata.end());
    return names;
}

std::set<std::string> RaggedExpression::getMetadataInputNames() const {
    validateInitialized("getMetadataInputNames");
    return offsets.getInputNames();
}

// Starts from the plain values, because the marked ones also refer to the partition carrier. The
// carrier's names are then erased, so a partition input is left out even where the values read it
// directly.
std::set<std::string> RaggedExpression::getDifferentiableInputNames() const {
    validateInitialized("getDifferentiableInputNames");
    std::set<std::string> names = values.getInputNames();
    for (const std::string &name : getMetadataInputNames())
        names.erase(name);
    return names;
}

void RaggedExpression::validateInitialized(const std::string &operation) const {
    if (!initialized)
        throw std::runtime_error(raggedOpErrorPrefix(operation) + "ragged expression is not initialized.");
}

// For operations that need the row boundaries. A DEVICE_ACTIVE_COUNT carrier holds the total live
// count but not where each row starts, so it cannot serve them.
void RaggedExpression::requireDeviceOffsets(const std::string &operation) const {
    if (extentSource != RaggedRuntimeExtentSource::DEVICE_OFFSETS)
        throw std::invalid_argument(raggedOpErrorPrefix(operation) +
                                    "requires a full device-offsets partition carrier, not DEVICE_ACTIVE_COUNT.");
}

void RaggedExpression::validateDescriptor(const RaggedTensorDescriptor &descriptor) {
    // Rebuilding repeats every check of the descriptor's own construction.
    (void)RaggedTensorDescriptor(descriptor.getValuesDescriptor(), descriptor.getRowPartition(),
                                 descriptor.getRaggedRank());
}

// Compares the root nodes by identity, because equal descriptors do not prove equal rows. Offsets
// {0, 2, 5} and {0, 3, 5} both describe two rows and five values, yet they split the values
// differently. Two separately declared carriers are therefore refused even if they would hold the
// same numbers.
void RaggedExpression::requireSameOffsetsObject(const RaggedExpression &lhs, const RaggedExpression &rhs,
                                                const std::string &operation) {
    if (lhs.extentSource != rhs.extentSource)
        throw std::invalid_argument(raggedOpErrorPrefix(operation) +
                                    "binary ragged valuewise ops require the same physical partition representation.");
    // Two missing roots would compare as equal null pointers, so both must be present before
    // identity means anything.
    const bool bothPresent =
        ExpressionInternalAccess::hasRoot(lhs.offsets) && ExpressionInternalAccess::hasRoot(rhs.offsets);
    if (!bothPresent ||
        ExpressionInternalAccess::root(lhs.offsets).get() != ExpressionInternalAccess::root(rhs.offsets).get())
        throw std::invalid_argument(raggedOpErrorPrefix(operation) +
                                    "binary ragged valuewise ops require the exact same partition-carrier expression "
                                    "object.");
}

// Compares only the static description: the partition limits, the dimensions of the values and
// their data type. Whether the rows themselves agree is settled by requireSameOffsetsObject.
void RaggedExpression::requireSameValueShape(const RaggedExpression &lhs, const RaggedExpression &rhs,
                                             const std::string &operation) {
    const RowPartitionDescriptor &a = lhs.descriptor.getRowPartition();
    const RowPartitionDescriptor &b = rhs.descriptor.getRowPartition();
    if (a.getBatchSize() != b.getBatchSize() || a.getMaxTotalValues() != b.getMaxTotalValues() ||
        a.getMaxValuesPerRow() != b.getMaxValuesPerRow() || a.getOffsetsDataType() != b.getOffsetsDataType())
        throw std::invalid_argument(raggedOpErrorPrefix(operation) + "ragged row partitions differ.");
    const TensorDescriptor &lhsValues = lhs.descriptor.getValuesDescriptor();
    const TensorDescriptor &rhsValues = rhs.descriptor.getValuesDescriptor();
    if (lhsValues.getDimensions() != rhsValues.getDimensions())
        throw std::invalid_argument(raggedOpErrorPrefix(operation) + "ragged values shapes differ.");
    if (lhsValues.getDataType() != rhsValues.getDataType())
        throw std::invalid_argument(raggedOpErrorPrefix(operation) + "ragged values dtypes differ.");
}

// The product of the trailing dimensions: {4, 8} gives 32, and no trailing dimensions give 1, for
// one scalar per value. A zero dimension makes the result 0, which maxLaunchElements later
// refuses.
uint64_t RaggedExpression::elementsPerValue(const RaggedTensorDescriptor &descriptor) {
    uint64_t count = 1;
    for (const uint64_t dimension : descriptor.getTrailingDimensions())
        count = raggedCheckedMul(count, dimension, "ragged expression elementsPerValue");
    return count;
}

// Only the values side is replaced. The row partition and ragged rank carry over, and the
// descriptor's constructor checks that the new combination is valid.
RaggedTensorDescriptor RaggedExpression::descriptorWithValuesDescriptor(const RaggedTensorDescriptor &descriptor,
                                                                        const TensorDescriptor &valuesDescriptor) {
    return RaggedTensorDescriptor(valuesDescriptor, descriptor.getRowPartition(), descriptor.getRaggedRank());
}

RaggedTensorDescriptor RaggedExpression::descriptorWithValuesDataType(const RaggedTensorDescriptor &descriptor,
                                                                      DataType dataType) {
    return descriptorWithValuesDescriptor(descriptor,
                                          TensorDescriptor(dataType, descriptor.getValuesDescriptor().getDimensions()));
}

// Attaches the carrier and the static limits to the values. The source tells how the carrier is to
// be read, so it must be the same one the runtime extent was made with.
Expression RaggedExpression::markExecutionValues(const Expression &values, const Expression &offsets,
                                                 const RaggedTensorDescriptor &descriptor,
                                                 RaggedRuntimeExtentSource source) {
    const RowPartitionDescriptor &partition = descriptor.getRowPartition();
    return values.withRaggedRuntimeExtent(offsets, partition.getBatchSize(), partition.getMaxTotalValues(),
                                          elementsPerValue(descriptor), source);
}

// Builds the extent from the carrier and the descriptor. HOST_EXTENT is refused because the live
// count has to come from a device expression.
RaggedExpressionRuntimeExtent RaggedExpression::makeRuntimeExtent(const Expression &offsets,
                                                                  const RaggedTensorDescriptor &descriptor,
                                                                  RaggedRuntimeExtentSource source) {
    validateDescriptor(descriptor);
    if (source == RaggedRuntimeExtentSource::HOST_EXTENT)
        throw std::invalid_argument("RaggedExpression device runtime extent cannot be sourced from HOST_EXTENT.");
    RaggedExpressionRuntimeExtent extent;
    const RowPartitionDescriptor &partition = descriptor.getRowPartition();
    // With full offsets the live count is the last of the batch + 1 entries.
    extent.activeValueCount = source == RaggedRuntimeExtentSource::DEVICE_OFFSETS
                                  ? offsets.stridedView({1}, {1}, partition.getBatchSize())
                                  : offsets;
    extent.maxActiveValues = partition.getMaxTotalValues();
    extent.elementsPerValue = elementsPerValue(descriptor);
    return extent;
}

// Replaces the values and their descriptor while keeping the carrier and its source. The carrier
// still describes the old rows, so a descriptor with another batch size, capacity, row limit or
// offsets type is refused.
RaggedExpression RaggedExpression::withValues(Expression newValues, RaggedTensorDescriptor newDescriptor) const {
    validateInitialized("withValues");
    validateDescriptor(newDescriptor);
    const RowPartitionDescriptor &current = descriptor.getRowPartition();
    const RowPartitionDescriptor &next = newDescriptor.getRowPartition();
    if (current.getBatchSize() != next.getBatchSize() || current.getMaxTotalValues() != next.getMaxTotalValues() ||
        current.getMaxValuesPerRow() != next.getMaxValuesPerRow() ||
        current.getOffsetsDataType() != next.getOffsetsDataType())
        throw std::invalid_argument("RaggedExpression::withValues requires the row partition to be preserved.");
    // The live count and the capacity are reused, since the partition did not change, but the
    // elements per value are computed again. Going from trailing dimensions {64} to {16} changes
    // that field from 64 to 16, and the constructor checks it against the new descriptor.
    RaggedExpressionRuntimeExtent extent;
    extent.activeValueCount = runtimeExtent.activeValueCount;
    extent.maxActiveValues = runtimeExtent.maxActiveValues;
    extent.elementsPerValue = elementsPerValue(newDescriptor);
    return RaggedExpression(std::move(newValues), offsets, std::move(newDescriptor), std::move(extent), extentSource);
}

// The mapper gets the plain values, and the constructor marks its result, so the extent is
// attached once to the final expression and not in the middle of the graph. The descriptor is
// passed on unchanged, so the mapper must keep the shape and data type of the values. Use
// withValues when either one changes.
RaggedExpression RaggedExpression::mapValues(const std::function<Expression(const Expression &)> &mapper) const {
    validateInitialized("mapValues");
    if (!mapper)
        throw std::invalid_argument("RaggedExpression::mapValues requires a valid mapper.");
    return withValues(mapper(values), descriptor);
}

}  // namespace VexaImplementation
