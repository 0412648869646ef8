// Host side shared by both directions of the dense span copy: the argument checks, the instance
// selection and the launch. Included only by Concatenate.cu and Split.cu, each instantiating one
// direction.
#pragma once

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/Misc/ConcatenateSpanCopy.h"
#include "Utilities/TensorOperations/Misc/ConcatenateSpanCopyKernels.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <stdexcept>

namespace VexaConcatenateSpanCopy {

template <bool Concat, typename IndexT, unsigned int SpansPerCta>
void launchGrouped(void *packed, void **arrays, IndexT spanCount, unsigned int arrayCount,
                   unsigned long packedSliceBytes, const ConcatenateSpanGeometry *geometry,
                   VexaImplementation::Stream stream) {
    const cudaStream_t cudaStream = stream.getStream();
    vexaLaunch((copyDenseConcatenateSpans<Concat, IndexT, SpansPerCta>), dim3(gridBlocksFor(spanCount, SpansPerCta)),
               dim3(ConcatenateSpanCopyPolicy::threads), 0, cudaStream, static_cast<unsigned char *>(packed),
               reinterpret_cast<unsigned char *const *>(arrays), spanCount, arrayCount, packedSliceBytes, geometry);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

template <bool Concat, typename IndexT>
void launchIndexed(void *packed, void **arrays, IndexT spanCount, unsigned int arrayCount,
                   unsigned long packedSliceBytes, const ConcatenateSpanGeometry *geometry, unsigned int spansPerCta,
                   VexaImplementation::Stream stream) {
    switch (spansPerCta) {
#define VEXA_SPANS_PER_CTA_CASE(n)                                                                                    \
    case n:                                                                                                           \
        return launchGrouped<Concat, IndexT, n>(packed, arrays, spanCount, arrayCount, packedSliceBytes, geometry, \
                                                 stream);
        VEXA_SPANS_PER_CTA_CASE(1)
        VEXA_SPANS_PER_CTA_CASE(2)
        VEXA_SPANS_PER_CTA_CASE(4)
        VEXA_SPANS_PER_CTA_CASE(8)
        VEXA_SPANS_PER_CTA_CASE(16)
        VEXA_SPANS_PER_CTA_CASE(32)
        VEXA_SPANS_PER_CTA_CASE(64)
        VEXA_SPANS_PER_CTA_CASE(128)
        VEXA_SPANS_PER_CTA_CASE(256)
#undef VEXA_SPANS_PER_CTA_CASE
        default: throw std::logic_error("Invalid dense concatenate spans-per-CTA selection.");
    }
}

/// The checks both public launchers of both directions make, in order, once there is an outer
/// slice; returns the span count.
inline unsigned long checkedSpanCount(unsigned long outerSliceCount, unsigned int arrayCount,
                                      unsigned long packedSliceBytes, const ConcatenateSpanGeometry *geometry,
                                      const unsigned int *benchmarkSpansPerCta) {
    if (arrayCount == 0)
        throw std::invalid_argument("Dense concatenate requires at least one array.");
    if (packedSliceBytes == 0)
        throw std::invalid_argument("Dense concatenate requires a non-zero packed slice size.");
    if (geometry == nullptr)
        throw std::invalid_argument("Dense concatenate span geometry is null.");
    if (benchmarkSpansPerCta != nullptr) {
        const unsigned int n = *benchmarkSpansPerCta;
        if (n - 1u > 255u || (n & (n - 1u)) != 0)
            throw std::invalid_argument(
                "Dense concatenate benchmark spans-per-CTA must be a power of two in [1,256].");
    }
    unsigned long spanCount = 0;
    if (__builtin_mul_overflow(outerSliceCount, static_cast<unsigned long>(arrayCount), &spanCount))
        throw std::invalid_argument("Dense concatenate span count overflow.");
    return spanCount;
}

/// Checks, chooses the spans per block (unless the benchmark gives them) and the index width, and
/// launches. The caller has handled the device and the empty case.
template <bool Concat>
void checkAndLaunch(void *packed, void **arrays, unsigned long outerSliceCount, unsigned int arrayCount,
                    unsigned long packedSliceBytes, const ConcatenateSpanGeometry *geometry,
                    const unsigned int *benchmarkSpansPerCta, VexaImplementation::Stream stream) {
    const unsigned long spanCount =
        checkedSpanCount(outerSliceCount, arrayCount, packedSliceBytes, geometry, benchmarkSpansPerCta);
    const unsigned int spansPerCta = benchmarkSpansPerCta != nullptr
                                         ? *benchmarkSpansPerCta
                                         : chooseSpansPerCta(packedSliceBytes, arrayCount, spanCount);
    if (spanCount > UINT32_MAX)
        launchIndexed<Concat, unsigned long>(packed, arrays, spanCount, arrayCount, packedSliceBytes, geometry,
                                             spansPerCta, stream);
    else
        launchIndexed<Concat, unsigned int>(packed, arrays, static_cast<unsigned int>(spanCount), arrayCount,
                                            packedSliceBytes, geometry, spansPerCta, stream);
}

}  // namespace VexaConcatenateSpanCopy

#define VEXA_INSTANTIATE_DENSE_SPAN_COPY(Concat)                                                                   \
    template void VexaConcatenateSpanCopy::launchIndexed<Concat, unsigned int>(                                    \
        void *, void **, unsigned int, unsigned int, unsigned long, const ConcatenateSpanGeometry *, unsigned int,   \
        VexaImplementation::Stream);                                                                                \
    template void VexaConcatenateSpanCopy::launchIndexed<Concat, unsigned long>(                                   \
        void *, void **, unsigned long, unsigned int, unsigned long, const ConcatenateSpanGeometry *, unsigned int,  \
        VexaImplementation::Stream)
