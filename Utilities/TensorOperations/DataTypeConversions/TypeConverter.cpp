// The entry points of type conversion and the host function's dispatch; see TypeConverter.h.
#include "Utilities/TensorOperations/DataTypeConversions/TypeConverter.h"

#include "DeepLearning/Implementation/Tensor/TensorElementSize.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/TensorOperations/DataTypeConversions/ElementTypeList.h"
#include "Utilities/TensorOperations/DataTypeConversions/HostConversionDispatch.h"

#include <memory>

namespace VexaImplementation {

namespace {

/// Whether numElements elements of `dataType` fit the bytes `tensor` presents from its first element.
bool elementsFitTensor(const Tensor &tensor, DataType dataType, int64_t numElements) {
    const uint64_t elementBytes = checkedWholeByteElementSizeBytes(dataType, "TypeConverter::convertType");
    uint64_t bytes = 0;
    return !__builtin_mul_overflow(static_cast<uint64_t>(numElements), elementBytes, &bytes) &&
           bytes <= tensor.getDescriptor().getArraySizeInBytes();
}

}  // namespace

void TypeConverter::convertType(void *source, void *dest, DataType sourceDataType, DataType destDataType,
                                int64_t numElements, Stream stream, int32_t deviceNum) {
    VEXA_CHECK(sourceDataType != destDataType);
    VEXA_CHECK(numElements >= 0);
    if (numElements == 0)
        return;
    if (deviceNum == -1) {
        auto args = std::make_unique<Args>();
        args->source = source;
        args->dest = dest;
        args->numElements = numElements;
        args->sourceDataType = sourceDataType;
        args->destDataType = destDataType;
        // On success the cleanup queue owns the block; on failure it is still ours and dies here.
        stream.enqueueHostFunction(&TypeConverter::cpuConvertType, args);
        return;
    }
    VEXA_CHECK(stream.getGpuNum() == deviceNum);
    gpuConvertType(source, dest, sourceDataType, destDataType, numElements, stream);
}

void TypeConverter::convertType(Tensor source, Tensor dest, DataType sourceDataType, DataType destDataType,
                                int64_t numElements, Stream stream) {
    VEXA_CHECK(sourceDataType != destDataType);
    VEXA_CHECK(source.isInitialized());
    VEXA_CHECK(dest.isInitialized());
    VEXA_CHECK(source.getPlacement().getMemDevice() == TensorPlacement::MemDevices::CPU);
    VEXA_CHECK(dest.getPlacement().getMemDevice() == TensorPlacement::MemDevices::CPU);
    VEXA_CHECK(numElements >= 0);
    if (numElements == 0)
        return;
    // The tensors know their sizes, so a count beyond either is refused rather than run off the end.
    VEXA_CHECK(elementsFitTensor(source, sourceDataType, numElements));
    VEXA_CHECK(elementsFitTensor(dest, destDataType, numElements));

    auto args = std::make_unique<TensorArgs>();
    // From each tensor's first element, so that views at an element offset convert their own
    // elements (as tensor copies address them).
    args->source = source.getMemPtr<void>();
    args->dest = dest.getMemPtr<void>();
    args->numElements = numElements;
    args->sourceDataType = sourceDataType;
    args->destDataType = destDataType;
    args->sourceTensor = std::move(source);
    args->destTensor = std::move(dest);
    stream.enqueueHostFunction(&TypeConverter::cpuConvertType, args);
}

void TypeConverter::cpuConvertType(void *data) {
    // The trampoline passes the most-derived block; Args (and TensorArgs, which begins with one)
    // starts with its base.
    const Args *args = static_cast<const Args *>(static_cast<HostFunctionArgsBase *>(data));
    switch (args->sourceDataType) {
#define VEXA_HOST_DISPATCH_CASE(code, type, name)                                                          \
    case code:                                                                                             \
        HostConversion::convertFrom<type>(args->destDataType, args->source, args->dest, args->numElements); \
        return;
        VEXA_FOR_EACH_STORAGE_ELEMENT_TYPE(VEXA_HOST_DISPATCH_CASE)
#undef VEXA_HOST_DISPATCH_CASE
        default:
            VexaError::throwUnreachable(__FILE__, __LINE__, "cpuConvertType");
    }
}

}  // namespace VexaImplementation
