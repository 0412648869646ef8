// Reading and writing single elements by index on the calling thread; see Tensor.h.
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include "DeepLearning/Implementation/Tensor/TensorElementSize.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Host code cannot dereference device memory; reading a GPU tensor this way would crash or read
// garbage, so it is refused.
void requireHostPlacement(const TensorPlacement &placement, const char *operation) {
    if (placement.getMemDevice() != TensorPlacement::MemDevices::CPU)
        throw std::invalid_argument(std::string("Tensor::") + operation +
                                    " accesses host memory directly, but the tensor is placed on GPU " +
                                    std::to_string(placement.getDeviceNum()) +
                                    "; copy it to a host tensor first.");
}

// The bytes are reinterpreted, but a T of another size than the element would reach into the
// neighbouring element or past the tensor's end.
void requireElementSize(DataType dataType, size_t valueBytes, const char *operation) {
    // The size is compared as a double because element sizes are held that way. Size is the whole
    // test: reading an fp32 tensor as int passes, since both have 4 bytes, and gives the raw bits
    // rather than a converted number.
    const double elementBytes = TensorDescriptor::getElementSizeInBytes(dataType);
    if (elementBytes == static_cast<double>(valueBytes))
        return;
    std::ostringstream message;
    message << "Tensor::" << operation << " was given a value type of " << valueBytes << " bytes, but the tensor holds "
            << TensorDescriptor::getElementTypeName(dataType) << " elements of " << elementBytes
            << " bytes; use a type of the element's size.";
    throw std::invalid_argument(message.str());
}

}  // namespace

// The index may name fewer dimensions than the tensor has; the missing trailing ones count as 0,
// so the result is the start of that sub-block. With dimensions {2, 3, 4} and strides {12, 4, 1},
// index {1, 2} gives element 1*12 + 2*4 = 20, which is byte 80 for a 4-byte type. Placement is not
// checked, so for a GPU tensor this is a device address.
template <>
void *Tensor::getElementPointer<void>(std::vector<uint64_t> dimensionIndex) {
    if (uninitialized())
        VexaError::throwFailedCheck("!uninitialized()", __FILE__, __LINE__, "getElementPointer");
    const std::vector<uint64_t> dims = getDimensions();
    const std::vector<uint64_t> strides = getStridesElements();
    VEXA_CHECK(dimensionIndex.size() <= dims.size());
    // Counting starts at the handle's own offset into the backing memory, so indices are relative
    // to a view, not to the allocation.
    uint64_t element = storageElementOffset;
    for (size_t i = 0; i < dimensionIndex.size(); ++i) {
        // Each index is checked against its own dimension, because a sum that stays inside the
        // tensor can still be wrong: {0, 5} in a dense 2x3 tensor would land on element 5, which
        // is {1, 2}.
        VEXA_CHECK(dimensionIndex[i] < dims[i]);
        element += dimensionIndex[i] * strides[i];
    }
    char *base = static_cast<char *>(backingMemory->mem);
    // Element 0 needs no byte size, so the first address is available even for a type whose size
    // would be refused below.
    if (element == 0)
        return base;
    return base + element * checkedWholeByteElementSizeBytes(descriptor.getDataType(), "Tensor storage offsets");
}

// Only the pointer type changes here; T is not compared with the tensor's element type or size.
template <typename T>
T *Tensor::getElementPointer(std::vector<uint64_t> dimensionIndex) {
    return static_cast<T *>(getElementPointer<void>(std::move(dimensionIndex)));
}

template <typename T>
T Tensor::getElement(std::vector<uint64_t> dimensionIndex) {
    if (uninitialized())
        VexaError::throwFailedCheck("!uninitialized()", __FILE__, __LINE__, "getElement");
    requireHostPlacement(placement, "getElement");
    requireElementSize(descriptor.getDataType(), sizeof(T), "getElement");
    T value;
    // Copying bytes lets T differ from the stored type without reading memory through a pointer of
    // the wrong type. An index that is shorter than the dimensions reads the first element of the
    // block it selects.
    std::memcpy(static_cast<void *>(&value), getElementPointer<void>(std::move(dimensionIndex)), sizeof(T));
    return value;
}

// The bytes of value are stored unconverted: setting int 1 in an fp32 tensor writes the bit
// pattern 0x00000001, not 1.0.
template <typename T>
void Tensor::setElement(std::vector<uint64_t> dimensionIndex, T value) {
    if (uninitialized())
        VexaError::throwFailedCheck("!uninitialized()", __FILE__, __LINE__, "setElement");
    requireHostPlacement(placement, "setElement");
    requireElementSize(descriptor.getDataType(), sizeof(T), "setElement");
    std::memcpy(getElementPointer<void>(std::move(dimensionIndex)), static_cast<const void *>(&value), sizeof(T));
}

// The member templates are defined in this source file, so other source files can link only
// against the types instantiated below. A new element type needs a line here.
#define VEXA_INSTANTIATE_ELEMENT_ACCESS(T)                                      \
    template T *Tensor::getElementPointer<T>(std::vector<uint64_t>);            \
    template T Tensor::getElement<T>(std::vector<uint64_t>);                    \
    template void Tensor::setElement<T>(std::vector<uint64_t>, T);
VEXA_INSTANTIATE_ELEMENT_ACCESS(__half)
VEXA_INSTANTIATE_ELEMENT_ACCESS(float)
VEXA_INSTANTIATE_ELEMENT_ACCESS(double)
VEXA_INSTANTIATE_ELEMENT_ACCESS(signed char)
VEXA_INSTANTIATE_ELEMENT_ACCESS(short)
VEXA_INSTANTIATE_ELEMENT_ACCESS(int)
VEXA_INSTANTIATE_ELEMENT_ACCESS(long)
VEXA_INSTANTIATE_ELEMENT_ACCESS(unsigned char)
VEXA_INSTANTIATE_ELEMENT_ACCESS(unsigned short)
VEXA_INSTANTIATE_ELEMENT_ACCESS(unsigned int)
VEXA_INSTANTIATE_ELEMENT_ACCESS(unsigned long)
VEXA_INSTANTIATE_ELEMENT_ACCESS(char)
VEXA_INSTANTIATE_ELEMENT_ACCESS(__nv_fp8_e4m3)
VEXA_INSTANTIATE_ELEMENT_ACCESS(__nv_fp8_e5m2)
VEXA_INSTANTIATE_ELEMENT_ACCESS(__nv_bfloat16)
#undef VEXA_INSTANTIATE_ELEMENT_ACCESS

}  // namespace VexaImplementation
