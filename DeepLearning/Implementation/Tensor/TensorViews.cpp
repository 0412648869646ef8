// Descriptor overrides, alias views, reshapes, strides and typed pointers; see Tensor.h.
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include "DeepLearning/Implementation/Tensor/TensorElementSize.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Interprets a tensor's storage through a descriptor, optional custom strides, an element offset
// and an optional descriptor override. getDescriptor answers with the override while one is set,
// whereas strides, reshapes and typed pointers go by the tensor's own descriptor. aliasView and
// overrideDescriptor first prove that what they describe ends inside the allocation, and a strided
// reshape does the same before it changes the handle. The trait declared here ties a C++ pointer
// type to its element type for getMemPtr; it has no general definition, so an unlisted type does
// not compile.
template <typename T>
struct ElementTypeOf;
template <> struct ElementTypeOf<__half> { static constexpr DataType value = DataType::FP16; };
template <> struct ElementTypeOf<float> { static constexpr DataType value = DataType::FP32; };
template <> struct ElementTypeOf<double> { static constexpr DataType value = DataType::FP64; };
template <> struct ElementTypeOf<int8_t> { static constexpr DataType value = DataType::INT8; };
template <> struct ElementTypeOf<int16_t> { static constexpr DataType value = DataType::INT16; };
template <> struct ElementTypeOf<int32_t> { static constexpr DataType value = DataType::INT32; };
template <> struct ElementTypeOf<int64_t> { static constexpr DataType value = DataType::INT64; };
template <> struct ElementTypeOf<uint8_t> { static constexpr DataType value = DataType::UINT8; };
template <> struct ElementTypeOf<uint16_t> { static constexpr DataType value = DataType::UINT16; };
template <> struct ElementTypeOf<uint32_t> { static constexpr DataType value = DataType::UINT32; };
template <> struct ElementTypeOf<uint64_t> { static constexpr DataType value = DataType::UINT64; };
template <> struct ElementTypeOf<bool> { static constexpr DataType value = DataType::BOOLEAN; };
template <> struct ElementTypeOf<__nv_bfloat16> { static constexpr DataType value = DataType::BF16; };
template <> struct ElementTypeOf<__nv_fp8_e4m3> { static constexpr DataType value = DataType::FP8_E4M3; };
template <> struct ElementTypeOf<__nv_fp8_e5m2> { static constexpr DataType value = DataType::FP8_E5M2; };

// The check a typed pointer fails when the tensor's own type is `dataType` (codes 10 to 24): it is
// named after the tensor's type, whatever pointer type was asked for.
const char *typedPointerCheckText(DataType dataType) {
    // The nullptr of the default branch tells getMemPtr that the element type is none of those
    // listed, which it reports as unreachable code.
    switch (dataType) {
        case DataType::FP16: return "(is_same<BaseT, half>::value)";
        case DataType::FP32: return "(is_same<BaseT, float>::value)";
        case DataType::FP64: return "(is_same<BaseT, double>::value)";
        case DataType::INT8: return "(is_same<BaseT, int8_t>::value)";
        case DataType::INT16: return "(is_same<BaseT, int16_t>::value)";
        case DataType::INT32: return "(is_same<BaseT, int32_t>::value)";
        case DataType::INT64: return "(is_same<BaseT, int64_t>::value)";
        case DataType::UINT8: return "(is_same<BaseT, uint8_t>::value)";
        case DataType::UINT16: return "(is_same<BaseT, uint16_t>::value)";
        case DataType::UINT32: return "(is_same<BaseT, uint32_t>::value)";
        case DataType::UINT64: return "(is_same<BaseT, uint64_t>::value)";
        case DataType::BOOLEAN: return "(is_same<BaseT, bool>::value)";
        case DataType::BF16: return "(is_same<BaseT, __nv_bfloat16>::value)";
        case DataType::FP8_E4M3: return "(is_same<BaseT, __nv_fp8_e4m3>::value)";
        case DataType::FP8_E5M2: return "(is_same<BaseT, __nv_fp8_e5m2>::value)";
        default: return nullptr;
    }
}

// Returns true when the sum does not fit in 64 bits. The inputs are taken by value, so a caller
// may pass the same variable as input and as result, as aliasView does with its running offset.
bool addWraps(uint64_t a, uint64_t b, uint64_t &sum) { return __builtin_add_overflow(a, b, &sum); }

}  // namespace

TensorDescriptor Tensor::getDescriptor() const {
    VEXA_CHECK(!uninitialized());
    return descriptorOverridden ? overriddenDescriptor : descriptor;
}

// Counts the elements from this handle's first one to the end of the allocation: 100 stored
// elements and an offset of 40 give 60. The subtraction is unsigned, so the offset must not exceed
// the element count; aliasView keeps it below.
uint64_t Tensor::reachableElements() const { return storageNumElements - storageElementOffset; }

void Tensor::overrideDescriptor(TensorDescriptor newDescriptor) {
    VEXA_CHECK(!uninitialized());
    // Copies move the override's byte size from this handle's first element, so an override larger
    // than what the handle can reach would read or write past the allocation.
    const uint64_t reachableBytes =
        reachableElements() * checkedWholeByteElementSizeBytes(descriptor.getDataType(), "Tensor descriptor override");
    // The comparison is in bytes, so the override may use another element type: 60 reachable FP32
    // elements are 240 bytes, which 120 FP16 elements fill exactly.
    const uint64_t overrideBytes = newDescriptor.getArraySizeInBytes();
    if (overrideBytes > reachableBytes)
        throw std::runtime_error("Tensor::overrideDescriptor refuses a descriptor of " + std::to_string(overrideBytes) +
                                 " bytes that would address beyond the " + std::to_string(reachableBytes) +
                                 " bytes the tensor can reach in its allocation.");
    // Reached only after the size check, so a refused descriptor leaves an earlier override in
    // force.
    overriddenDescriptor = std::move(newDescriptor);
    descriptorOverridden = true;
}

void Tensor::clearDescriptorOverride() {
    VEXA_CHECK(!uninitialized());
    // Only the flag is dropped. The old override stays stored but is not consulted, because its
    // readers test the flag first.
    descriptorOverridden = false;
}

// Builds a second handle with its own shape, strides and start. The offset counts from this
// handle's first element, but the strides are steps in the allocation and replace this handle's
// strides instead of multiplying them. They are unsigned, so a view cannot run backwards; a stride
// of 0 is accepted and repeats one element.
Tensor Tensor::aliasView(const std::vector<uint64_t> &dimensions, const std::vector<uint64_t> &stridesElements,
                         uint64_t elementOffset) const {
    VEXA_CHECK(isInitialized());
    const uint64_t elementBytes = checkedWholeByteElementSizeBytes(descriptor.getDataType(), "Tensor::aliasView");
    if (dimensions.empty() || stridesElements.size() != dimensions.size())
        throw std::runtime_error("Tensor::aliasView requires dimensions and strides with the same non-zero rank.");
    // A zero dimension must be refused before the loop below, where subtracting 1 from it would
    // wrap to a huge extent.
    for (uint64_t dimension : dimensions)
        if (dimension == 0)
            throw std::runtime_error("Tensor::aliasView dimensions must be non-zero.");

    // Finds the furthest element the view touches, relative to its start. Dimensions {3, 4} with
    // strides {10, 2} reach 2*10 + 3*2 = 26; an elementOffset of 5 on a handle that starts at 40
    // makes the last index 71, so the allocation needs at least 72 elements.
    uint64_t maxOffset = 0;
    for (size_t i = 0; i < dimensions.size(); ++i) {
        // A dimension of size 1 reaches no further element, whatever its stride.
        if (dimensions[i] == 1)
            continue;
        uint64_t extent = 0;
        // Each product and sum is checked for overflow, since a wrapped value could come out small
        // and pass the bounds test at the end.
        if (__builtin_mul_overflow(dimensions[i] - 1, stridesElements[i], &extent))
            throw std::runtime_error("Tensor alias view stride extent overflowed.");
        if (addWraps(maxOffset, extent, maxOffset))
            throw std::runtime_error("Tensor alias view max offset overflowed.");
    }
    uint64_t lastIndex = 0;
    if (addWraps(maxOffset, elementOffset, lastIndex))
        throw std::runtime_error("Tensor::aliasView offset overflowed.");
    if (addWraps(lastIndex, storageElementOffset, lastIndex))
        throw std::runtime_error("Tensor::aliasView base offset overflowed.");
    if (lastIndex >= storageNumElements)
        throw std::runtime_error("Tensor::aliasView would address beyond the source tensor allocation.");

    Tensor view(*this);
    view.descriptor = TensorDescriptor(descriptor.getDataType(), dimensions);
    // This sum cannot wrap: it is no larger than lastIndex, whose additions were checked above.
    view.storageElementOffset = storageElementOffset + elementOffset;
    view.customStrides = stridesElements;
    // The view inherits the source's override; it must still fit from the view's own start.
    if (view.descriptorOverridden &&
        view.overriddenDescriptor.getArraySizeInBytes() > view.reachableElements() * elementBytes)
        throw std::runtime_error(
            "Tensor::aliasView of a tensor with a descriptor override would let the override address beyond the "
            "source tensor allocation; clear the override before taking the view.");
    return view;
}

// Changes this handle in place. Without custom strides the descriptor's own reshape is enough;
// with them the strides have to be replaced too, and the dense range checked against the
// allocation.
void Tensor::reshape(const std::vector<uint64_t> &newDimensions) {
    if (!hasCustomStrides()) {
        descriptor.reshape(newDimensions);
        return;
    }
    // A strided view becomes dense from its offset: its elements then run from the offset over the
    // whole element count, which a sparse or broadcasting view's allocation need not hold.
    TensorDescriptor reshaped = descriptor;
    // Works on a copy so that a refused reshape leaves the tensor as it was. For example, a view
    // of dimensions {4} and stride {0} at offset 98 of 100 elements is valid, but reshaping it to
    // {2, 2} needs 4 dense elements where 2 are reachable, and throws.
    reshaped.reshape(newDimensions);
    std::vector<uint64_t> denseStrides = denseStridesForDims(newDimensions);
    const uint64_t elementCount = reshaped.getTotalNumElements();
    if (elementCount > reachableElements())
        throw std::runtime_error("Tensor::reshape of a strided view to " + dimensionsText(newDimensions) +
                                 " would address " + std::to_string(elementCount) + " dense elements from its offset, "
                                 "beyond the " + std::to_string(reachableElements()) +
                                 " the allocation holds there; materialize the view first.");
    // Descriptor and strides are replaced together, after everything that can refuse the reshape,
    // because strides of the old rank would not match the new dimensions.
    descriptor = std::move(reshaped);
    customStrides = std::move(denseStrides);
}

std::vector<uint64_t> Tensor::getStridesElements() const {
    VEXA_CHECK(isInitialized());
    return hasCustomStrides() ? customStrides : descriptor.getStrides();
}

bool Tensor::isDenseContiguous() const {
    VEXA_CHECK(isInitialized());
    // Custom strides count as dense only if they equal the descriptor's exactly. A different
    // stride on a dimension of size 1 therefore gives false, although it moves no element.
    return !hasCustomStrides() || customStrides == descriptor.getStrides();
}

std::string Tensor::dimensionsToString() const { return dimensionsText(getDimensions()); }

// Returns the start of the allocation and ignores storageElementOffset, so for an offset view it
// differs from getMemPtr.
void *Tensor::getBaseMemPtr() const {
    VEXA_CHECK(isInitialized());
    VEXA_CHECK(backingMemory->mem != nullptr);
    return backingMemory->mem;
}

template <typename T>
T *Tensor::getMemPtr() {
    // Delegates to the const overload so that the type checks exist once; the cast removes only
    // the const added for that call.
    return const_cast<T *>(static_cast<const Tensor &>(*this).getMemPtr<T>());
}

template <typename T>
const T *Tensor::getMemPtr() const {
    VEXA_CHECK(isInitialized());
    VEXA_CHECK(backingMemory->mem != nullptr);
    const DataType dataType = descriptor.getDataType();
    char *base = static_cast<char *>(backingMemory->mem);
    if constexpr (std::is_void_v<T>) {
        // The element size is needed only to turn an offset into bytes, so without an offset it is
        // not asked for.
        if (storageElementOffset == 0)
            return base;
        return base + storageElementOffset * checkedWholeByteElementSizeBytes(dataType, "Tensor storage offsets");
    } else if constexpr (std::is_same_v<T, char>) {
        // A char pointer is granted for UINT8 and INT8 alone. The three floating-point types are
        // reported under their own check text, the others by the condition that follows.
        if (dataType == DataType::FP16 || dataType == DataType::FP32 || dataType == DataType::FP64)
            VexaError::throwFailedCheck(typedPointerCheckText(dataType), __FILE__, __LINE__, "getMemPtr");
        if (!(descriptor.getDataType() == DataType::UINT8 || descriptor.getDataType() == DataType::INT8))
            VexaError::throwFailedCheck(
                "descriptor.getDataType() == DataType::UINT8 || descriptor.getDataType() == DataType::INT8", __FILE__,
                __LINE__, "getMemPtr");
        // Both accepted types are one byte wide, so the element offset is also the byte offset.
        return base + storageElementOffset;
    } else {
        // The cast comes before the addition, so the offset advances in whole elements: 10 on a
        // float tensor moves 40 bytes.
        if (dataType == ElementTypeOf<T>::value)
            return reinterpret_cast<const T *>(base) + storageElementOffset;
        const char *checkText = typedPointerCheckText(dataType);
        if (checkText == nullptr)
            VexaError::throwUnreachable(__FILE__, __LINE__, "getMemPtr");
        // Does not return, which is why this branch needs no return value. Asking an INT32 tensor
        // for a float pointer reports the int32_t check.
        VexaError::throwFailedCheck(checkText, __FILE__, __LINE__, "getMemPtr");
    }
}

#define VEXA_INSTANTIATE_GET_MEM_PTR(T)             \
    template T *Tensor::getMemPtr<T>();             \
    template const T *Tensor::getMemPtr<T>() const;
// The template bodies live in this source file, so other sources can link only against the types
// listed here. A further element type needs a line here, an ElementTypeOf specialization and a
// case in typedPointerCheckText.
VEXA_INSTANTIATE_GET_MEM_PTR(void)
VEXA_INSTANTIATE_GET_MEM_PTR(char)
VEXA_INSTANTIATE_GET_MEM_PTR(__half)
VEXA_INSTANTIATE_GET_MEM_PTR(float)
VEXA_INSTANTIATE_GET_MEM_PTR(double)
VEXA_INSTANTIATE_GET_MEM_PTR(int8_t)
VEXA_INSTANTIATE_GET_MEM_PTR(int16_t)
VEXA_INSTANTIATE_GET_MEM_PTR(int32_t)
VEXA_INSTANTIATE_GET_MEM_PTR(int64_t)
VEXA_INSTANTIATE_GET_MEM_PTR(uint8_t)
VEXA_INSTANTIATE_GET_MEM_PTR(uint16_t)
VEXA_INSTANTIATE_GET_MEM_PTR(uint32_t)
VEXA_INSTANTIATE_GET_MEM_PTR(uint64_t)
VEXA_INSTANTIATE_GET_MEM_PTR(bool)
VEXA_INSTANTIATE_GET_MEM_PTR(__nv_bfloat16)
VEXA_INSTANTIATE_GET_MEM_PTR(__nv_fp8_e4m3)
VEXA_INSTANTIATE_GET_MEM_PTR(__nv_fp8_e5m2)
#undef VEXA_INSTANTIATE_GET_MEM_PTR

}  // namespace VexaImplementation
