// Host side of the GPU type conversion for one ordered pair: checks, the launch plans and the
// checked launches. Included only by GpuTypeConversionFrom*.cu, each instantiating one source type.
#pragma once

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/DataTypeConversions/ConversionRanges.h"
#include "Utilities/TensorOperations/DataTypeConversions/ElementTypeList.h"
#include "Utilities/TensorOperations/DataTypeConversions/GpuTypeConversionDispatch.h"
#include "Utilities/TensorOperations/DataTypeConversions/GpuTypeConversionKernels.cuh"
#include "Utilities/TensorOperations/DataTypeConversions/GpuTypeConversionPlan.h"
#include "Utilities/TensorOperations/DataTypeConversions/TypeConverter.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime_api.h>

#include <type_traits>

namespace VexaImplementation {

namespace GpuConversion {

/// Enqueues one planned launch over elements [firstElement, firstElement + numElements) of the arrays
/// at `source` and `dest` (offsets in each array's own elements) and throws its launch failure.
template <typename FROM_TYPE, typename TO_TYPE>
void enqueue(const ConversionLaunch &launch, const void *source, void *dest, cudaStream_t stream) {
    using Pair = ConversionPair<FROM_TYPE, TO_TYPE>;
    const auto *from = static_cast<const typename Pair::From *>(source) + launch.firstElement;
    auto *to = static_cast<typename Pair::To *>(dest) + launch.firstElement;
    const dim3 grid(launch.blocks);
    const dim3 block(GpuTypeConversionPolicy::threadsPerBlock);
    switch (launch.kernel) {
        case ConversionKernel::Vectorized:
            vexaLaunch(convertOutOfPlaceKernel<Pair>, grid, block, 0, stream, from, to, launch.numElements,
                       launch.headElements);
            break;
        case ConversionKernel::NoOvershoot:
            vexaLaunch(convertOutOfPlaceKernelNoOvershoot<Pair>, grid, block, 0, stream, from, to, launch.numElements);
            break;
        case ConversionKernel::ReadWholeChunk:
            vexaLaunch(convertReadWholeChunkThenWriteWholeChunkKernel<Pair>, grid, block, 0, stream, from, to,
                       launch.numElements);
            break;
    }
    VEXA_CHECK_STATUS(cudaGetLastError());
}

}  // namespace GpuConversion

template <typename FROM_TYPE, typename TO_TYPE>
void TypeConverter::convertToBiggerElementsInPlaceOnGpu(void *memory, int64_t numElements, Stream stream) {
    VEXA_CHECK(numElements >= 0);
    for (const ConversionLaunch &launch :
         GpuConversionPlan::widening(static_cast<uint64_t>(numElements), sizeof(ElementConversion::StorageOf<FROM_TYPE>),
                                     sizeof(ElementConversion::StorageOf<TO_TYPE>)))
        GpuConversion::enqueue<FROM_TYPE, TO_TYPE>(launch, memory, memory, stream.getStream());
}

template <typename FROM_TYPE, typename TO_TYPE>
void TypeConverter::convertToSmallerElementsInPlaceOnGpu(void *memory, int64_t numElements, Stream stream) {
    VEXA_CHECK(numElements > 0);
    for (const ConversionLaunch &launch :
         GpuConversionPlan::narrowing(static_cast<uint64_t>(numElements), sizeof(ElementConversion::StorageOf<FROM_TYPE>),
                                      sizeof(ElementConversion::StorageOf<TO_TYPE>)))
        GpuConversion::enqueue<FROM_TYPE, TO_TYPE>(launch, memory, memory, stream.getStream());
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
        GpuConversion::checkElementAlignment(source, fromBytes, dest, toBytes);
        // Both arrays must be addressable without wrapping (the in-place plans rely on it too).
        const ConversionRanges::ByteRange sourceRange =
            ConversionRanges::byteRange(source, static_cast<uint64_t>(numElements), fromBytes);
        const ConversionRanges::ByteRange destRange =
            ConversionRanges::byteRange(dest, static_cast<uint64_t>(numElements), toBytes);
        ScopedGpu scopedGpu(stream.getGpuNum());
        if (source == dest && fromBytes < toBytes) {
            convertToBiggerElementsInPlaceOnGpu<FROM_TYPE, TO_TYPE>(dest, numElements, stream);
            return;
        }
        if (source == dest && fromBytes > toBytes) {
            convertToSmallerElementsInPlaceOnGpu<FROM_TYPE, TO_TYPE>(dest, numElements, stream);
            return;
        }
        if (source != dest) {
            // See Note [Byte overlap]: the ends are the last bytes, so arrays sharing any byte fail.
            const uintptr_t sourceStart = sourceRange.first, sourceEnd = sourceRange.last;
            const uintptr_t destStart = destRange.first, destEnd = destRange.last;
            VEXA_CHECK(sourceEnd < destStart || sourceStart > destEnd);
        }
        const ConversionLaunch launch =
            GpuConversionPlan::outOfPlace(reinterpret_cast<uintptr_t>(source), reinterpret_cast<uintptr_t>(dest),
                                          static_cast<uint64_t>(numElements), fromBytes, toBytes);
        GpuConversion::enqueue<FROM_TYPE, TO_TYPE>(launch, source, dest, stream.getStream());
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
