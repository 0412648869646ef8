// Dense concatenate: the span table, the spans-per-block rule and the launchers of the packing
// direction; see ConcatenateSpanCopy.h.
#include "Utilities/TensorOperations/Misc/ConcatenateSpanCopy.h"

#include "Utilities/TensorOperations/Misc/ConcatenateSpanCopyLaunch.cuh"

#include <algorithm>
#include <stdexcept>

namespace {

/// a x b, or std::invalid_argument `message` when it does not fit 64 bits; 0 for a = 0 without a test.
unsigned long checkedMultiply(unsigned long a, unsigned long b, const char *message) {
    if (a == 0)
        return 0;
    unsigned long product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        throw std::invalid_argument(message);
    return product;
}

unsigned long largestPowerOfTwoAtMost(unsigned long value) { return 1ul << (63 - __builtin_clzl(value)); }

}  // namespace

std::vector<ConcatenateSpanGeometry> buildConcatenateSpanGeometry(unsigned long elementBytes,
                                                                  unsigned long innerElementCount,
                                                                  const std::vector<unsigned long> &extents) {
    if (elementBytes == 0 || innerElementCount == 0)
        throw std::invalid_argument("Dense concatenate requires non-zero static span geometry.");
    if (extents.empty())
        throw std::invalid_argument("Dense concatenate requires at least one array.");
    std::vector<ConcatenateSpanGeometry> geometry(extents.size(), ConcatenateSpanGeometry{0, 0});
    unsigned long offset = 0;
    for (size_t i = 0; i < extents.size(); ++i) {
        const unsigned long elements =
            checkedMultiply(extents[i], innerElementCount, "Dense concatenate span element count overflow.");
        const unsigned long bytes = checkedMultiply(elements, elementBytes, "Dense concatenate span byte count overflow.");
        geometry[i] = ConcatenateSpanGeometry{bytes, offset};
        if (__builtin_add_overflow(offset, bytes, &offset))
            throw std::invalid_argument("Dense concatenate packed slice byte count overflow.");
    }
    return geometry;
}

namespace VexaConcatenateSpanCopy {

unsigned int chooseSpansPerCta(unsigned long packedSliceBytes, unsigned int arrayCount, unsigned long spanCount) {
    const unsigned long average = packedSliceBytes / arrayCount + (packedSliceBytes % arrayCount != 0 ? 1 : 0);
    // 1 below 1024 spans, then doubling at 1024, 2048, ... up to 256 from 131072 spans on.
    const unsigned long cap = spanCount < 1024 ? 1 : std::min(256ul, largestPowerOfTwoAtMost(spanCount / 512));
    const unsigned long budget = std::max(128 * cap, 2048ul);
    const unsigned long q = budget / average;
    if (q <= 1)
        return 1;
    return static_cast<unsigned int>(std::min(cap, largestPowerOfTwoAtMost(std::min(q, 256ul))));
}

unsigned int gridBlocksFor(unsigned long spanCount, unsigned int spansPerCta) {
    const unsigned long groups = spanCount / spansPerCta + (spanCount % spansPerCta != 0 ? 1 : 0);
    return static_cast<unsigned int>(std::clamp(groups, 1ul, ConcatenateSpanCopyPolicy::maxBlocks));
}

}  // namespace VexaConcatenateSpanCopy

VEXA_INSTANTIATE_DENSE_SPAN_COPY(true);

void launchConcatenate(void *packed, void **arrays, unsigned long outerSliceCount, unsigned int arrayCount,
                       unsigned long packedSliceBytes, const ConcatenateSpanGeometry *geometry,
                       VexaImplementation::Stream stream) {
    const VexaImplementation::ScopedGpu onStreamGpu(stream.getGpuNum());
    if (outerSliceCount == 0)
        return;
    VexaConcatenateSpanCopy::checkAndLaunch<true>(packed, arrays, outerSliceCount, arrayCount, packedSliceBytes,
                                                  geometry, nullptr, stream);
}

void launchConcatenateWithSpansPerCtaForBenchmark(void *packed, void **arrays, unsigned long outerSliceCount,
                                                  unsigned int arrayCount, unsigned long packedSliceBytes,
                                                  const ConcatenateSpanGeometry *geometry, unsigned int spansPerCta,
                                                  VexaImplementation::Stream stream) {
    const VexaImplementation::ScopedGpu onStreamGpu(stream.getGpuNum());
    if (outerSliceCount == 0)
        return;
    VexaConcatenateSpanCopy::checkAndLaunch<true>(packed, arrays, outerSliceCount, arrayCount, packedSliceBytes,
                                                  geometry, &spansPerCta, stream);
}
