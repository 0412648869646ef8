// The host conversion loop of every ordered pair of element types, and the per-source dispatch of
// the host function. Included only by the per-source translation units HostConversionFrom*.cpp,
// which instantiate it (one source type each keeps the units small).
#pragma once

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/HostParallelLoop.h"
#include "Utilities/TensorOperations/DataTypeConversions/HostConversionDispatch.h"
#include "Utilities/TensorOperations/DataTypeConversions/ConversionRanges.h"
#include "Utilities/TensorOperations/DataTypeConversions/ElementConversionRules.h"
#include "Utilities/TensorOperations/DataTypeConversions/ElementTypeList.h"
#include "Utilities/TensorOperations/DataTypeConversions/HostHalfConversions.h"
#include "Utilities/TensorOperations/DataTypeConversions/TypeConverter.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace VexaImplementation {

namespace HostConversion {

/// Elements per thread from which a conversion goes parallel.
constexpr int64_t elementsPerThread = 500000;

/// Converts [begin, end) of two distinct buffers. The fp32/fp16/bf16 pairs with loops of their own
/// take those (Note [Half conversions by instruction set]); `streamingStores` applies to them only.
template <typename FROM_TYPE, typename TO_TYPE>
void convertDisjointRange(const void *source, void *dest, int64_t begin, int64_t end, bool streamingStores) {
    using ElementConversion::StorageOf;
    const StorageOf<FROM_TYPE> *__restrict from = static_cast<const StorageOf<FROM_TYPE> *>(source);
    StorageOf<TO_TYPE> *__restrict to = static_cast<StorageOf<TO_TYPE> *>(dest);
    if constexpr (std::is_same_v<FROM_TYPE, float> && std::is_same_v<TO_TYPE, __half>) {
        convertFloatToHalf(from + begin, to + begin, end - begin, streamingStores);
    } else if constexpr (std::is_same_v<FROM_TYPE, __half> && std::is_same_v<TO_TYPE, float>) {
        convertHalfToFloat(from + begin, to + begin, end - begin, streamingStores);
    } else if constexpr (std::is_same_v<FROM_TYPE, float> && std::is_same_v<TO_TYPE, __nv_bfloat16>) {
        convertFloatToBf16(from + begin, to + begin, end - begin, streamingStores);
    } else if constexpr (std::is_same_v<FROM_TYPE, __nv_bfloat16> && std::is_same_v<TO_TYPE, float>) {
        convertBf16ToFloat(from + begin, to + begin, end - begin, streamingStores);
    } else {
#pragma omp simd
        for (int64_t i = begin; i < end; ++i)
            to[i] = ElementConversion::convertElement<FROM_TYPE, TO_TYPE>(from[i]);
    }
}

// In place the two element types share the memory, so every access goes through memcpy (no typed
// aliasing).
template <typename FROM_TYPE, typename TO_TYPE>
inline void convertOneInPlace(unsigned char *memory, int64_t i) {
    using ElementConversion::StorageOf;
    StorageOf<FROM_TYPE> from;
    std::memcpy(&from, memory + i * static_cast<int64_t>(sizeof(from)), sizeof(from));
    const StorageOf<TO_TYPE> to = ElementConversion::convertElement<FROM_TYPE, TO_TYPE>(from);
    std::memcpy(memory + i * static_cast<int64_t>(sizeof(to)), &to, sizeof(to));
}

template <typename FROM_TYPE, typename TO_TYPE>
void convertSamePlaceRange(void *memory, int64_t begin, int64_t end) {
    unsigned char *bytes = static_cast<unsigned char *>(memory);
    for (int64_t i = begin; i < end; ++i)
        convertOneInPlace<FROM_TYPE, TO_TYPE>(bytes, i);
}

/// Runs `convertRange(begin, end)` over [0, numElements): serially below two threads' worth of
/// elements, otherwise as a host parallel loop (Note [Host parallel loops]) of P threads, P =
/// min(HostParallelLoop::maxThreads(), n / 500000), over 4P chunks, so a thread that starts late
/// leaves its share to the others.
template <typename ConvertRange>
void runChunked(int64_t numElements, ConvertRange convertRange) {
    const int64_t threads = std::min<int64_t>(HostParallelLoop::maxThreads(), numElements / elementsPerThread);
    if (threads <= 1) {
        convertRange(0, numElements);
        return;
    }
    constexpr int64_t chunksPerThread = 4;
    const int64_t chunk = (numElements + threads * chunksPerThread - 1) / (threads * chunksPerThread);
    const int64_t numChunks = (numElements + chunk - 1) / chunk;
    HostParallelLoop::run(numChunks, static_cast<unsigned>(threads), [&](int64_t k, unsigned) {
        convertRange(k * chunk, std::min(numElements, (k + 1) * chunk));
    });
}

}  // namespace HostConversion

template <typename FROM_TYPE, typename TO_TYPE>
void TypeConverter::cpuConvertTypeImpl(FROM_TYPE *source, TO_TYPE *dest, int64_t numElements) {
    using std::is_same;
    if constexpr (is_same<FROM_TYPE, TO_TYPE>::value) {
        VEXA_CHECK(!(is_same<FROM_TYPE, TO_TYPE>::value));
    } else {
        VEXA_CHECK(numElements >= 0);
        if (numElements == 0)
            return;
        constexpr size_t fromBytes = sizeof(ElementConversion::StorageOf<FROM_TYPE>);
        constexpr size_t toBytes = sizeof(ElementConversion::StorageOf<TO_TYPE>);
        void *sourceAddress = source;
        void *destAddress = dest;
        if (sourceAddress == destAddress) {
            unsigned char *memory = static_cast<unsigned char *>(destAddress);
            // Note [In-place order]: a wider destination is written from the last element down and a
            // narrower one from the first up, so no source element is overwritten before it is read.
            // Both passes are serial; equal widths read and write each element at one place and take
            // the ordinary (possibly parallel) path.
            if constexpr (toBytes > fromBytes) {
                for (int64_t i = numElements - 1; i >= 0; --i)
                    HostConversion::convertOneInPlace<FROM_TYPE, TO_TYPE>(memory, i);
                return;
            } else if constexpr (toBytes < fromBytes) {
                for (int64_t i = 0; i < numElements; ++i)
                    HostConversion::convertOneInPlace<FROM_TYPE, TO_TYPE>(memory, i);
                return;
            } else {
                HostConversion::runChunked(numElements, [memory](int64_t begin, int64_t end) {
                    HostConversion::convertSamePlaceRange<FROM_TYPE, TO_TYPE>(memory, begin, end);
                });
                return;
            }
        }
        // Note [Byte overlap]: distinct buffers must not share any byte, also not within the last
        // element, so the ends are the addresses of the last bytes.
        const ConversionRanges::ByteRange sourceRange =
            ConversionRanges::byteRange(sourceAddress, static_cast<uint64_t>(numElements), fromBytes);
        const ConversionRanges::ByteRange destRange =
            ConversionRanges::byteRange(destAddress, static_cast<uint64_t>(numElements), toBytes);
        const uintptr_t sourceStart = sourceRange.first, sourceEnd = sourceRange.last;
        const uintptr_t destStart = destRange.first, destEnd = destRange.last;
        VEXA_CHECK(sourceEnd < destStart || sourceStart > destEnd);
        const bool streamingStores =
            HostConversion::preferStreamingStores(static_cast<uint64_t>(numElements) * (fromBytes + toBytes));
        HostConversion::runChunked(numElements, [sourceAddress, destAddress, streamingStores](int64_t begin, int64_t end) {
            HostConversion::convertDisjointRange<FROM_TYPE, TO_TYPE>(sourceAddress, destAddress, begin, end,
                                                                     streamingStores);
        });
    }
}

template <typename FROM_TYPE>
void HostConversion::convertFrom(DataType destDataType, void *source, void *dest, int64_t numElements) {
    FROM_TYPE *from = static_cast<FROM_TYPE *>(source);
    switch (destDataType) {
#define VEXA_HOST_CONVERSION_CASE(code, type, name)                                                 \
    case code:                                                                                      \
        TypeConverter::cpuConvertTypeImpl<FROM_TYPE, type>(from, static_cast<type *>(dest), numElements); \
        return;
        VEXA_FOR_EACH_STORAGE_ELEMENT_TYPE(VEXA_HOST_CONVERSION_CASE)
#undef VEXA_HOST_CONVERSION_CASE
        default:
            VexaError::throwUnreachable(__FILE__, __LINE__, "cpuConvertType");
    }
}

}  // namespace VexaImplementation

/// Explicit instantiation of the loop of (FROM_TYPE, type): the entry of VEXA_FOR_EACH_STORAGE_ELEMENT_TYPE
/// with the source fixed by the including unit as VEXA_HOST_CONVERSION_SOURCE, which the unit undefines
/// after its instantiations: the units of a batch share one translation unit (Note [Batched host units]).
#define VEXA_INSTANTIATE_HOST_CONVERSION_PAIR(code, type, name)                                       \
    template void TypeConverter::cpuConvertTypeImpl<VEXA_HOST_CONVERSION_SOURCE, type>(VEXA_HOST_CONVERSION_SOURCE *, \
                                                                                       type *, int64_t);
