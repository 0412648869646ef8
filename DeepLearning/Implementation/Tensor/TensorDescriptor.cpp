// Descriptor construction, sizes, names and text; see TensorDescriptor.h.
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <array>
#include <sstream>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Builds and checks tensor descriptors: an element type plus dimensions, with the element count
// and dense strides derived from them. Construction and reshape both validate the element count
// first and then make a new immutable shape, so count, dimensions and strides stay in agreement.
// Sizes and names are looked up in tables indexed by the type's code, which ties the tables to the
// order of the DataType values. Products that could pass 64 bits are tested, because a wrapped
// size would later pass as a valid small one.
constexpr int32_t firstSizedCode = static_cast<int32_t>(DataType::FP16);
constexpr int32_t lastSizedCode = static_cast<int32_t>(DataType::BF16);
constexpr int32_t lastNamedCode = static_cast<int32_t>(DataType::TF32);

// Held as floats so that a type smaller than one byte could be described; every current type is a
// whole number of bytes.
constexpr std::array<float, lastSizedCode - firstSizedCode + 1> elementSizes = {
    2, 4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 1, 1, 1, 2};

// One entry longer than the size table: tf32 has a name but no storage size. Both tables are
// indexed by code minus firstSizedCode, so a new type needs its entry at the matching position.
constexpr std::array<const char *, lastNamedCode - firstSizedCode + 1> elementTypeNames = {
    "fp16",  "fp32",   "fp64",   "int8",   "int16", "int32",    "int64",    "uint8",
    "uint16", "uint32", "uint64", "bool", "fp8_e4m3", "fp8_e5m2", "bf16", "tf32"};

// The element count of `dimensions`; false when the product does not fit 64 bits. A 0 dimension
// gives 0 whatever the other dimensions are.
bool checkedElementCount(const std::vector<uint64_t> &dimensions, uint64_t &count) {
    count = 1;
    bool overflowed = false;
    for (uint64_t dimension : dimensions) {
        // Returning here also discards an overflow seen earlier: for [2^40, 2^40, 0] the product
        // wraps at the second dimension, yet the true count is 0.
        if (dimension == 0) {
            count = 0;
            return true;
        }
        overflowed |= __builtin_mul_overflow(count, dimension, &count);
    }
    return !overflowed;
}

}  // namespace

// Requires non-empty dimensions, since size() - 1 would wrap for an empty list; construct and
// reshape check that first. Strides are filled from the last dimension backwards: [2, 3, 4] gives
// [12, 4, 1].
std::shared_ptr<const TensorDescriptor::Shape> TensorDescriptor::makeShape(const std::vector<uint64_t> &dimensions) {
    auto made = std::make_shared<Shape>();
    made->dimensions = dimensions;
    made->strides.assign(dimensions.size(), 1);
    for (size_t k = dimensions.size() - 1; k-- > 0;)
        made->strides[k] = made->strides[k + 1] * dimensions[k + 1];
    return made;
}

// The reference points into the current shape, so it must not be kept across a reshape, which
// replaces that shape. Without a shape it refers to a static empty vector, which stays valid.
const std::vector<uint64_t> &TensorDescriptor::getStrides() const {
    static const std::vector<uint64_t> none;
    return shape != nullptr ? shape->strides : none;
}

// Cheap comparisons come first, and a shared shape settles the result without reading the
// dimensions. Strides need no comparison because they follow from the dimensions.
bool TensorDescriptor::operator==(const TensorDescriptor &other) const {
    if (dataType != other.dataType || totalNumElements != other.totalNumElements)
        return false;
    if (shape == other.shape)
        return true;
    if (shape == nullptr || other.shape == nullptr)
        return false;
    return shape->dimensions == other.shape->dimensions;
}

TensorDescriptor::TensorDescriptor(DataType dataType, const std::vector<uint64_t> &dimensions) {
    construct(dataType, dimensions);
}

void TensorDescriptor::construct(DataType dataType, const std::vector<uint64_t> &dimensions) {
    this->dataType = dataType;
    VEXA_CHECK(!dimensions.empty());
    // Overflow is tested before the count is checked for being positive, because a wrapped product
    // can be 0: [2^32, 2^32] would otherwise be reported as an empty tensor.
    if (!checkedElementCount(dimensions, totalNumElements))
        throw std::overflow_error("Tensor descriptor dimensions " + dimensionsText(dimensions) +
                                  " have an element count that does not fit in 64 bits.");
    // Refuses any 0 dimension. With every dimension at least 1, no stride can exceed the element
    // count, so makeShape can multiply without its own overflow test.
    VEXA_CHECK(totalNumElements > 0);
    shape = makeShape(dimensions);
}

namespace {

// A code can come from outside (a cast integer, a damaged file): it is the caller's fault.
[[noreturn]] void throwUnknownDataTypeCode(int32_t code) {
    throw std::invalid_argument("DataType code " + std::to_string(code) + " names no data type; the codes are " +
                                std::to_string(firstSizedCode) + " (fp16) to " + std::to_string(lastNamedCode) +
                                " (tf32).");
}

}  // namespace

double TensorDescriptor::getElementSizeInBytes(DataType dataType) {
    const int32_t code = static_cast<int32_t>(dataType);
    if (code < firstSizedCode || code > lastNamedCode)
        throwUnknownDataTypeCode(code);
    // tf32 passes the range test above but lies past the end of the size table, so it must be
    // turned away before the lookup.
    if (code > lastSizedCode)
        throw std::invalid_argument("DataType tf32 has no element size: it is a way of multiplying fp32 values, "
                                    "which are stored as fp32.");
    return elementSizes[code - firstSizedCode];
}

uint64_t TensorDescriptor::getArraySizeInBytes() const {
    // The cast to an integer is exact because the listed sizes are whole bytes, and it keeps the
    // multiplication in integers, where overflow can be detected. For 6 fp32 elements the result
    // is 24; tf32 throws in the size lookup.
    const uint64_t elementBytes = static_cast<uint32_t>(getElementSizeInBytes(dataType));
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(totalNumElements, elementBytes, &bytes))
        throw std::overflow_error("Tensor descriptor of " + std::to_string(totalNumElements) + " " +
                                  getElementTypeName(dataType) + " elements has a byte size that does not fit in 64 bits.");
    return bytes;
}

std::string TensorDescriptor::getElementTypeName(DataType dataType) {
    const int32_t code = static_cast<int32_t>(dataType);
    if (code < firstSizedCode || code > lastNamedCode)
        throwUnknownDataTypeCode(code);
    return elementTypeNames[code - firstSizedCode];
}

// Changes the dimensions but never the count or type: [2, 6] may become [3, 4] but not [3, 5]. The
// new count is kept in a local, so a refused reshape leaves the descriptor as it was.
void TensorDescriptor::reshape(const std::vector<uint64_t> &newDimensions) {
    // Descriptors never have empty dimensions (a one-element descriptor would otherwise accept []).
    VEXA_CHECK(!newDimensions.empty());
    // A product that does not fit 64 bits cannot equal the element count; without the overflow test
    // a wrapped product could match it by accident.
    uint64_t newTotalNumElements = 0;
    if (!checkedElementCount(newDimensions, newTotalNumElements))
        VexaError::throwFailedCheck("newTotalNumElements == totalNumElements", __FILE__, __LINE__, __func__);
    VEXA_CHECK(newTotalNumElements == totalNumElements);
    // A new shape is made instead of editing the old one, so another descriptor holding the old
    // shape is unaffected.
    shape = makeShape(newDimensions);
}

// Dimensions are separated by spaces here, as in "[2 3 4]", whereas dimensionsText writes "[2, 3,
// 4]".
std::string TensorDescriptor::toString() const {
    std::ostringstream text;
    text << "DataType " << getElementTypeName(dataType) << "\nDimensions [";
    const std::vector<uint64_t> dimensions = getDimensions();
    for (size_t i = 0; i < dimensions.size(); ++i)
        text << (i == 0 ? "" : " ") << dimensions[i];
    text << "]\n";
    return text.str();
}

std::string dimensionsText(const std::vector<uint64_t> &dimensions) {
    std::ostringstream text;
    text << "[";
    for (size_t i = 0; i < dimensions.size(); ++i)
        text << (i == 0 ? "" : ", ") << dimensions[i];
    text << "]";
    return text.str();
}

// Works on a bare dimension list, without the element count check that protects makeShape, so it
// tests each product itself.
std::vector<uint64_t> denseStridesForDims(const std::vector<uint64_t> &dimensions) {
    if (dimensions.empty())
        throw std::runtime_error("Tensor dense strides require non-empty dimensions.");
    std::vector<uint64_t> strides(dimensions.size(), 1);
    for (size_t k = dimensions.size() - 1; k-- > 0;) {
        // The 128-bit product cannot wrap, so comparing it with the 64-bit maximum is exact. The
        // first dimension is never multiplied in: [2^40, 2^40] is accepted with strides [2^40, 1],
        // although its element count would not fit 64 bits.
        const unsigned __int128 product = static_cast<unsigned __int128>(strides[k + 1]) * dimensions[k + 1];
        if (product > UINT64_MAX)
            throw std::runtime_error("Tensor dense stride computation overflowed.");
        strides[k] = static_cast<uint64_t>(product);
    }
    return strides;
}

}  // namespace VexaImplementation
