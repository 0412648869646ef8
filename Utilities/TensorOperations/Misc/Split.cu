// Dense split: the launchers of the unpacking direction; see ConcatenateSpanCopy.h.
#include "Utilities/TensorOperations/Misc/ConcatenateSpanCopy.h"

#include "Utilities/TensorOperations/Misc/ConcatenateSpanCopyLaunch.cuh"

VEXA_INSTANTIATE_DENSE_SPAN_COPY(false);

void launchSplit(void **arrays, void *packed, unsigned long outerSliceCount, unsigned int arrayCount,
                 unsigned long packedSliceBytes, const ConcatenateSpanGeometry *geometry,
                 VexaImplementation::Stream stream) {
    const VexaImplementation::ScopedGpu onStreamGpu(stream.getGpuNum());
    if (outerSliceCount == 0)
        return;
    VexaConcatenateSpanCopy::checkAndLaunch<false>(packed, arrays, outerSliceCount, arrayCount, packedSliceBytes,
                                                   geometry, nullptr, stream);
}

void launchSplitWithSpansPerCtaForBenchmark(void **arrays, void *packed, unsigned long outerSliceCount,
                                            unsigned int arrayCount, unsigned long packedSliceBytes,
                                            const ConcatenateSpanGeometry *geometry, unsigned int spansPerCta,
                                            VexaImplementation::Stream stream) {
    // Launches on the calling thread's current device, which the caller has made the stream's.
    if (outerSliceCount == 0)
        return;
    VexaConcatenateSpanCopy::checkAndLaunch<false>(packed, arrays, outerSliceCount, arrayCount, packedSliceBytes,
                                                   geometry, &spansPerCta, stream);
}
