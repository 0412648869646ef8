// Host side of the GPU type conversion for one ordered pair: checks, the in-place orders and the
// launches. Included only by GpuTypeConversionFrom*.cu, each instantiating one source type.
#pragma once

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/DataTypeConversions/ConversionRanges.h"
#include "Utilities/TensorOperations/DataTypeConversions/ElementTypeList.h"
#include "Utilities/TensorOperations/DataTypeConversions/GpuTypeConversionDispatch.h"
#include "Utilities/TensorOperations/DataTypeConversions/GpuTypeConversionKernels.cuh"
#include "Utilities/TensorOperations/DataTypeConversions/TypeConverter.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime_api.h>

#include <algorithm>
#include <type_traits>

namespace VexaImplementation {

/// Launch geometry of the conversion kernels.
struct GpuTypeConversionPolicy {
    static constexpr unsigned threadsPerBlock = 256;
    /// The grid-stride loop covers larger arrays with this many blocks.
    static constexpr uint64_t maxBlocks = 4096;
    /// In-place conversions between widths finish the last (widening) or first (narrowing) elements
    /// with one thread: ranges this short cannot be split into disjoint halves cheaply.
    static constexpr uint64_t serialInPlaceElements = 1024;
};

namespace GpuConversion {

template <typename FROM_TYPE, typename TO_TYPE>
void launchConversion(const unsigned char *source, unsigned char *dest, uint64_t numElements, cudaStream_t stream) {
    using Pair = ConversionPair<FROM_TYPE, TO_TYPE>;
    using Policy = GpuTypeConversionPolicy;
    const uint64_t blocks = std::min<uint64_t>((numElements + Policy::threadsPerBlock - 1) / Policy::threadsPerBlock,
                                               Policy::maxBlocks);
    vexaLaunch(convertTypeKernel<Pair>, dim3(static_cast<unsigned>(blocks)), dim3(Policy::threadsPerBlock), 0, stream,
               reinterpret_cast<const ElementConversion::StorageOf<FROM_TYPE> *>(source),
               reinterpret_cast<ElementConversion::StorageOf<TO_TYPE> *>(dest), numElements);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

template <typename FROM_TYPE, typename TO_TYPE, bool Descending>
void launchSerialInPlace(unsigned char *memory, uint64_t begin, uint64_t end, cudaStream_t stream) {
    using Pair = ConversionPair<FROM_TYPE, TO_TYPE>;
    if (begin == end)
        return;
    constexpr auto kernel = convertTypeInPlaceSeriallyKernel<Pair, Descending>;
    vexaLaunch(kernel, dim3(1), dim3(1), 0, stream, memory, begin, end);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

}  // namespace GpuConversion

template <typename FROM_TYPE, typename TO_TYPE>
void TypeConverter::convertToBiggerElementsInPlaceOnGpu(void *memory, int64_t numElements, Stream stream) {
    constexpr uint64_t fromBytes = sizeof(ElementConversion::StorageOf<FROM_TYPE>);
    constexpr uint64_t toBytes = sizeof(ElementConversion::StorageOf<TO_TYPE>);
    static_assert(toBytes > fromBytes);
    unsigned char *bytes = static_cast<unsigned char *>(memory);
    // Note [In-place widening on the GPU]: elements [a, b) are converted by one launch when their
    // destination bytes [a*to, b*to) lie at or above every source byte still unread, [0, b*from): the
    // smallest such a is ceil(b*from / to). Each launch completes before the next (stream order), so
    // the ranges shrink geometrically from the top, and the short remainder runs on one thread
    // from the last element down.
    uint64_t end = static_cast<uint64_t>(numElements);
    while (end > 0) {
        const uint64_t begin = (end * fromBytes + toBytes - 1) / toBytes;
        if (end - begin < GpuTypeConversionPolicy::serialInPlaceElements) {
            GpuConversion::launchSerialInPlace<FROM_TYPE, TO_TYPE, true>(bytes, 0, end, stream);
            return;
        }
        GpuConversion::launchConversion<FROM_TYPE, TO_TYPE>(bytes + begin * fromBytes, bytes + begin * toBytes,
                                                            end - begin, stream);
        end = begin;
    }
}

template <typename FROM_TYPE, typename TO_TYPE>
void TypeConverter::convertToSmallerElementsInPlaceOnGpu(void *memory, int64_t numElements, Stream stream) {
    constexpr uint64_t fromBytes = sizeof(ElementConversion::StorageOf<FROM_TYPE>);
    constexpr uint64_t toBytes = sizeof(ElementConversion::StorageOf<TO_TYPE>);
    static_assert(toBytes < fromBytes);
    unsigned char *bytes = static_cast<unsigned char *>(memory);
    // The mirror image of Note [In-place widening on the GPU]: the first elements run on one thread
    // from the first up; then [a, b) is one launch when its destination bytes end at or below its
    // first source byte, b*to <= a*from, so the ranges grow geometrically.
    const uint64_t count = static_cast<uint64_t>(numElements);
    uint64_t begin = std::min(count, GpuTypeConversionPolicy::serialInPlaceElements);
    GpuConversion::launchSerialInPlace<FROM_TYPE, TO_TYPE, false>(bytes, 0, begin, stream);
    while (begin < count) {
        const uint64_t end = std::min(count, begin * fromBytes / toBytes);
        GpuConversion::launchConversion<FROM_TYPE, TO_TYPE>(bytes + begin * fromBytes, bytes + begin * toBytes,
                                                            end - begin, stream);
        begin = end;
    }
}

template <typename FROM_TYPE, typename TO_TYPE>
void TypeConverter::gpuConvertTypeImpl(void *source, void *dest, int64_t numElements, Stream stream) {
    using std::is_same;
    if constexpr (is_same<FROM_TYPE, TO_TYPE>::value) {
        VEXA_CHECK(!(is_same<FROM_TYPE, TO_TYPE>::value));
    } else {
        VEXA_CHECK(numElements >= 0);
        if (numElements == 0)
            return;
        constexpr size_t fromBytes = sizeof(ElementConversion::StorageOf<FROM_TYPE>);
        constexpr size_t toBytes = sizeof(ElementConversion::StorageOf<TO_TYPE>);
        // Both arrays must be addressable without wrapping (the in-place ranges rely on it too).
        const ConversionRanges::ByteRange sourceRange =
            ConversionRanges::byteRange(source, static_cast<uint64_t>(numElements), fromBytes);
        const ConversionRanges::ByteRange destRange =
            ConversionRanges::byteRange(dest, static_cast<uint64_t>(numElements), toBytes);
        ScopedGpu scopedGpu(stream.getGpuNum());
        if (source == dest) {
            if constexpr (toBytes > fromBytes)
                convertToBiggerElementsInPlaceOnGpu<FROM_TYPE, TO_TYPE>(dest, numElements, stream);
            else if constexpr (toBytes < fromBytes)
                convertToSmallerElementsInPlaceOnGpu<FROM_TYPE, TO_TYPE>(dest, numElements, stream);
            else
                GpuConversion::launchConversion<FROM_TYPE, TO_TYPE>(static_cast<unsigned char *>(source),
                                                                    static_cast<unsigned char *>(dest),
                                                                    static_cast<uint64_t>(numElements), stream);
            return;
        }
        // See Note [Byte overlap].
        const uintptr_t sourceStart = sourceRange.first, sourceEnd = sourceRange.last;
        const uintptr_t destStart = destRange.first, destEnd = destRange.last;
        VEXA_CHECK(sourceEnd < destStart || sourceStart > destEnd);
        GpuConversion::launchConversion<FROM_TYPE, TO_TYPE>(static_cast<const unsigned char *>(source),
                                                            static_cast<unsigned char *>(dest),
                                                            static_cast<uint64_t>(numElements), stream);
    }
}

template <typename FROM_TYPE>
void GpuConversion::convertFrom(DataType destDataType, void *source, void *dest, int64_t numElements, Stream stream) {
    switch (destDataType) {
#define VEXA_GPU_CONVERSION_CASE(code, type, name)                                               \
    case code:                                                                                   \
        TypeConverter::gpuConvertTypeImpl<FROM_TYPE, type>(source, dest, numElements, stream);   \
        return;
        VEXA_FOR_EACH_STORAGE_ELEMENT_TYPE(VEXA_GPU_CONVERSION_CASE)
#undef VEXA_GPU_CONVERSION_CASE
        default:
            VexaError::throwUnreachable(__FILE__, __LINE__, "gpuConvertType");
    }
}

}  // namespace VexaImplementation

/// Explicit instantiation of the launcher of (VEXA_GPU_CONVERSION_SOURCE, type), for
/// VEXA_FOR_EACH_STORAGE_ELEMENT_TYPE.
#define VEXA_INSTANTIATE_GPU_CONVERSION_PAIR(code, type, name) \
    template void TypeConverter::gpuConvertTypeImpl<VEXA_GPU_CONVERSION_SOURCE, type>(void *, void *, int64_t, Stream);
