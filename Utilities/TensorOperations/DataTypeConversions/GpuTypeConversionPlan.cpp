// The launch plans of the GPU type conversion; see GpuTypeConversionPlan.h.
#include "Utilities/TensorOperations/DataTypeConversions/GpuTypeConversionPlan.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>

namespace VexaImplementation::GpuConversionPlan {

using Policy = GpuTypeConversionPolicy;

uint32_t blocksFor(uint64_t numElements, uint64_t elementsPerBlock) {
    const uint64_t blocks = numElements / elementsPerBlock + (numElements % elementsPerBlock != 0 ? 1 : 0);
    return static_cast<uint32_t>(std::clamp<uint64_t>(blocks, 1, Policy::maxBlocks));
}

ConversionLaunch outOfPlace(uintptr_t source, uintptr_t dest, uint64_t numElements, unsigned sourceBytes,
                            unsigned destBytes) {
    VEXA_CHECK(numElements > 0);
    const ConversionSizeClass sizeClass = conversionSizeClass(sourceBytes, destBytes);
    // The alignment of a side repeats every alignment / width elements, at most one group, so if no
    // head shorter than a group aligns both sides, none does.
    for (unsigned head = 0; head < sizeClass.elementsPerThread; ++head) {
        if ((source + uint64_t(head) * sourceBytes) % sizeClass.sourceAlignment != 0 ||
            (dest + uint64_t(head) * destBytes) % sizeClass.destAlignment != 0)
            continue;
        const uint64_t body = numElements > head ? numElements - head : 0;
        const uint64_t elementsPerBlock = uint64_t(Policy::threadsPerBlock) * sizeClass.elementsPerThread;
        return ConversionLaunch{ConversionKernel::Vectorized, 0, numElements, blocksFor(body, elementsPerBlock), head};
    }
    return ConversionLaunch{ConversionKernel::NoOvershoot, 0, numElements, blocksFor(numElements, Policy::chunkElements)};
}

// Note [In-place conversion schedules]: converting in place between widths, a launch may only
// overwrite bytes that every launch still to run has finished reading, and within one launch only
// ReadWholeChunk (one block, which reads all before it writes) tolerates overlapping source and
// destination bytes. Launches on one stream run one after another.
// Widening by r: with R elements still unconverted, their source is bytes [0, R*s). The top
// C = R - ceil(R/r) of them have their destination at or above ceil(R/r)*d >= R*s, so one NoOvershoot
// launch converts them; R shrinks to ceil(R/r). The last R <= 2048 go to one ReadWholeChunk block.
// Narrowing by r: the first 2048 elements go to one ReadWholeChunk block. With P elements converted,
// the next (r-1)*P elements have their destination in [P*d, r*P*d) = [P*d, P*s), below their own
// source and over source bytes already read, so one NoOvershoot launch converts them; P grows by r.
// All counts are 64-bit; no launch is split, since the kernels index in 64 bits.

std::vector<ConversionLaunch> widening(uint64_t numElements, unsigned sourceBytes, unsigned destBytes) {
    VEXA_CHECK(destBytes > sourceBytes && destBytes % sourceBytes == 0);
    const uint64_t ratio = destBytes / sourceBytes;
    std::vector<ConversionLaunch> launches;
    uint64_t remaining = numElements;
    while (remaining > Policy::chunkElements) {
        const uint64_t kept = remaining / ratio + (remaining % ratio != 0 ? 1 : 0);
        const uint64_t chunk = remaining - kept;
        launches.push_back({ConversionKernel::NoOvershoot, kept, chunk, blocksFor(chunk, Policy::chunkElements)});
        remaining = kept;
    }
    if (remaining > 0)
        launches.push_back({ConversionKernel::ReadWholeChunk, 0, remaining, 1});
    return launches;
}

std::vector<ConversionLaunch> narrowing(uint64_t numElements, unsigned sourceBytes, unsigned destBytes) {
    VEXA_CHECK(sourceBytes > destBytes && sourceBytes % destBytes == 0);
    VEXA_CHECK(numElements > 0);
    const uint64_t ratio = sourceBytes / destBytes;
    std::vector<ConversionLaunch> launches;
    launches.push_back({ConversionKernel::ReadWholeChunk, 0, std::min(numElements, Policy::chunkElements), 1});
    for (uint64_t converted = Policy::chunkElements; converted < numElements;) {
        const uint64_t rest = numElements - converted;
        // min(rest, (ratio - 1) * converted), without forming a product past the count.
        const uint64_t chunk = rest / (ratio - 1) < converted ? rest : converted * (ratio - 1);
        launches.push_back(
            {ConversionKernel::NoOvershoot, converted, chunk, blocksFor(chunk, Policy::chunkElements)});
        converted += chunk;
    }
    return launches;
}

}  // namespace VexaImplementation::GpuConversionPlan
