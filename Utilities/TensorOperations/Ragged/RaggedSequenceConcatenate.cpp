// Host side of ragged sequence concatenation: the launch checks, the record type, the spans-per-block
// choice and the index width. The launches never read the plan; they pass it to the kernels.
#include "Utilities/TensorOperations/Ragged/RaggedSequenceConcatenate.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/TensorOperations/Ragged/RaggedSequenceConcatenateLaunchers.h"
#include "Utilities/TensorOperations/Copy/SpanCopyHost.h"

#include <stdexcept>

using VexaImplementation::RaggedSequenceCopySpan32;
using VexaImplementation::RaggedSequenceCopySpan64;
using VexaImplementation::Stream;
using VexaImplementation::SpanCopy::checkedSpanMultiply;

namespace {

/// The texts that differ between the two directions.
struct DirectionTexts {
    // Thrown when the element size or the element count per value is zero.
    const char *geometry;
    // Thrown when no tokens are active but the plan still has spans.
    const char *zeroPrefix;
    // Thrown when tokens are active but the span count is zero or the plan pointer is null.
    const char *copySpans;
    const char *benchmark;
};

// Filled by position, so the texts must keep the field order of DirectionTexts; as all are plain
// strings, a swap would compile and report the wrong reason.
constexpr DirectionTexts kForwardTexts{
    "RaggedSequenceConcatenate values must have non-zero element geometry.",
    "RaggedSequenceConcatenate zero active prefix requires an empty copy plan.",
    "RaggedSequenceConcatenate non-empty active prefix requires copy spans.",
    "RaggedSequenceConcatenate benchmark spans-per-CTA must be a power of two in [1,256]."};

constexpr DirectionTexts kBackwardTexts{
    "RaggedSequenceConcatenate backward values must have non-zero element geometry.",
    "RaggedSequenceConcatenate backward zero active prefix requires an empty copy plan.",
    "RaggedSequenceConcatenate backward non-empty active prefix requires copy spans.",
    "RaggedSequenceConcatenate backward benchmark spans-per-CTA must be a power of two in [1,256]."};

// The size picks the span record type in launchSpans, where anything other than 4 is taken as 8,
// so other sizes must be stopped here.
void validateOffsetSize(uint64_t offsetBytes) {
    if (offsetBytes != 4 && offsetBytes != 8)
        throw std::invalid_argument("RaggedSequenceConcatenate offsets must use UINT32 or UINT64 storage.");
}

uint64_t bytesPerValue(uint64_t elementBytes, uint64_t elementsPerValue) {
    return checkedSpanMultiply(elementBytes, elementsPerValue, "RaggedSequenceConcatenate value byte width overflow.");
}

// The average span size rounded up: 10 active values of 12 bytes over 7 spans are 120 / 7, giving
// 18. The remainder test rounds without adding to the byte count, which could overflow. The zero
// guard keeps the division defined.
uint64_t expectedBytesPerSpan(uint64_t activePrefix, uint64_t valueBytes, uint64_t spanCount) {
    if (spanCount == 0 || activePrefix == 0) return 0;
    const uint64_t activeBytes =
        checkedSpanMultiply(activePrefix, valueBytes, "RaggedSequenceConcatenate active byte count overflow.");
    return activeBytes / spanCount + (activeBytes % spanCount != 0 ? 1 : 0);
}

/// At least one thread per 32 bytes of the average span (a power of two, at most a block), and a
/// plan of 64 spans or more keeps at least 64 blocks.
uint32_t spansPerBlockFor(uint64_t expectedBytes, uint64_t spanCount) {
    uint32_t byteCap = 256;
    // Halves the spans each time the average passes another doubling of 32 bytes. For 100 bytes it
    // passes 32 and 64 and stops at 128, leaving 64 spans, or 4 threads each. Above 4096 bytes a
    // span has the block to itself.
    for (uint64_t limit = 32; byteCap > 1 && expectedBytes > limit; limit *= 2) byteCap /= 2;
    uint32_t countCap = 1;
    // Doubles only while the span count allows 64 full blocks: 1000 spans pass 128, 256 and 512,
    // giving 8 per block and 125 blocks. The cap of 256 is reached at 16384 spans.
    for (uint64_t threshold = 128; countCap < 256 && spanCount >= threshold; threshold *= 2) countCap *= 2;
    // The smaller cap satisfies both rules. With 100-byte spans and 1000 of them, the caps are 64
    // and 8, so 8 is used.
    return byteCap < countCap ? byteCap : countCap;
}

// One record for both directions, so the checks and type selection are written once. The entry
// points fill it by position; the five counts share one type, so swapping two of them would still
// compile.
struct SpanLaunch {
    // Selects the message set, and tells launchIndexed which of the two pointers is really an
    // array of pointers.
    bool backward;
    void *writePointers;       // forward: the output values; backward: the array of gradient pointers
    const void *readPointers;  // forward: the array of value pointers; backward: the output gradient
    const void *copySpans;
    uint64_t spanCount, elementBytes, elementsPerValue, offsetBytes, activePrefix;
};

/// The checks every launch makes first; false when there is nothing to do.
bool validateLaunch(const SpanLaunch &launch, const DirectionTexts &texts) {
    // Geometry and offset size are checked before the empty case, so a launch with nothing to copy
    // still throws if either is invalid.
    if (launch.elementBytes == 0 || launch.elementsPerValue == 0) throw std::invalid_argument(texts.geometry);
    validateOffsetSize(launch.offsetBytes);
    // An empty prefix is fine only with an empty plan; spans without active tokens mean that the
    // caller's counts disagree.
    if (launch.activePrefix == 0) {
        if (launch.spanCount == 0) return false;
        throw std::invalid_argument(texts.zeroPrefix);
    }
    if (launch.spanCount == 0 || launch.copySpans == nullptr) throw std::invalid_argument(texts.copySpans);
    return true;
}

template <typename Span, typename IndexT>
void launchIndexed(const SpanLaunch &launch, uint64_t valueBytes, uint32_t spansPerCta, const Stream &stream) {
    using namespace VexaImplementation::RaggedSequenceConcatenateDetail;
    // Cannot truncate, because launchTyped picks the 32-bit IndexT only for counts below 2^32.
    const auto spanCount = static_cast<IndexT>(launch.spanCount);
    // Restores the pointer type that SpanLaunch erased: the array of pointers is on the write side
    // in the backward and on the read side in the forward.
    if (launch.backward)
        launchBackwardIndexed<Span, IndexT>(static_cast<void *const *>(launch.writePointers), launch.readPointers,
                                            launch.copySpans, valueBytes, spanCount, spansPerCta, stream);
    else
        launchForwardIndexed<Span, IndexT>(launch.writePointers, static_cast<const void *const *>(launch.readPointers),
                                           launch.copySpans, valueBytes, spanCount, spansPerCta, stream);
}

template <typename Span>
void launchTyped(const SpanLaunch &launch, uint64_t valueBytes, uint32_t spansPerCta, const Stream &stream) {
    // 4294967295 spans still fit the 32-bit index; one more moves to the 64-bit instantiation.
    if (launch.spanCount >= (1ull << 32))
        launchIndexed<Span, uint64_t>(launch, valueBytes, spansPerCta, stream);
    else
        launchIndexed<Span, uint32_t>(launch, valueBytes, spansPerCta, stream);
}

/// With `ruleChooses` the spans-per-block rule picks; otherwise `givenSpansPerCta` (the benchmark's).
void launchSpans(const SpanLaunch &launch, uint32_t givenSpansPerCta, bool ruleChooses, const Stream &stream) {
    const DirectionTexts &texts = launch.backward ? kBackwardTexts : kForwardTexts;
    // An empty plan returns here, before the override is looked at and before any GPU is selected.
    if (!validateLaunch(launch, texts)) return;
    if (!ruleChooses && !VexaImplementation::SpanCopy::isSpansPerCtaChoice(givenSpansPerCta))
        throw std::invalid_argument(texts.benchmark);
    // Lives until the function returns, so it is still in scope during the kernel launch below.
    VexaImplementation::ScopedGpu onStreamGpu(stream.getGpuNum());
    const uint64_t valueBytes = bytesPerValue(launch.elementBytes, launch.elementsPerValue);
    // The active byte count is worked out only when the rule chooses; a benchmark override skips
    // that multiplication and its overflow check.
    const uint32_t spansPerCta =
        ruleChooses ? spansPerBlockFor(expectedBytesPerSpan(launch.activePrefix, valueBytes, launch.spanCount),
                                       launch.spanCount)
                    : givenSpansPerCta;
    // Both sides of this choice are covered, since validateLaunch has let through only 4 and 8.
    if (launch.offsetBytes == 4)
        launchTyped<RaggedSequenceCopySpan32>(launch, valueBytes, spansPerCta, stream);
    else
        launchTyped<RaggedSequenceCopySpan64>(launch, valueBytes, spansPerCta, stream);
}

}  // namespace

void launchRaggedSequenceConcatenate(void *outputValues, const void *const *inputValues, const void *copySpans,
                                     uint64_t spanCount, uint64_t elementBytes, uint64_t elementsPerValue,
                                     uint64_t offsetBytes, uint64_t activePrefix, Stream stream) {
    // The 0 is a placeholder that is not read, because ruleChooses is true.
    launchSpans({false, outputValues, inputValues, copySpans, spanCount, elementBytes, elementsPerValue, offsetBytes,
                 activePrefix},
                0, true, stream);
}

void launchRaggedSequenceConcatenateWithSpansPerCtaForBenchmark(void *outputValues, const void *const *inputValues,
                                                                const void *copySpans, uint64_t spanCount,
                                                                uint64_t elementBytes, uint64_t elementsPerValue,
                                                                uint64_t offsetBytes, uint64_t activePrefix,
                                                                uint32_t spansPerCta, Stream stream) {
    // With ruleChooses false the given value goes through the choice check, so 0 does not mean
    // automatic here as it does for the ragged gather overrides.
    launchSpans({false, outputValues, inputValues, copySpans, spanCount, elementBytes, elementsPerValue, offsetBytes,
                 activePrefix},
                spansPerCta, false, stream);
}

void launchRaggedSequenceConcatenateBackward(void *const *inputGradients, const void *outputGradient,
                                             const void *copySpans, uint64_t spanCount, uint64_t elementBytes,
                                             uint64_t elementsPerValue, uint64_t offsetBytes, uint64_t activePrefix,
                                             Stream stream) {
    // The const_cast only makes the pointer array fit the shared writePointers field;
    // launchIndexed casts it back to void *const *, so the array itself stays read-only and only
    // the gradients it points to are written.
    launchSpans({true, const_cast<void **>(inputGradients), outputGradient, copySpans, spanCount, elementBytes,
                 elementsPerValue, offsetBytes, activePrefix},
                0, true, stream);
}

void launchRaggedSequenceConcatenateBackwardWithSpansPerCtaForBenchmark(
    void *const *inputGradients, const void *outputGradient, const void *copySpans, uint64_t spanCount,
    uint64_t elementBytes, uint64_t elementsPerValue, uint64_t offsetBytes, uint64_t activePrefix,
    uint32_t spansPerCta, Stream stream) {
    // Takes the same path as the plain backward, with the same checks and record types; only the
    // source of the spans-per-block number differs.
    launchSpans({true, const_cast<void **>(inputGradients), outputGradient, copySpans, spanCount, elementBytes,
                 elementsPerValue, offsetBytes, activePrefix},
                spansPerCta, false, stream);
}
