// Host helpers of the span-copy launches (ragged concatenations, device-resident batch
// materialisation): overflow-checked products, the spans-per-block choices the kernels exist for, the
// launch grid, and the check for an error left pending before a launch.
#pragma once

#include <cuda_runtime.h>

#include <stdexcept>
#include <type_traits>

namespace VexaImplementation::SpanCopy {

/// a * b, or std::invalid_argument with `message` when the product does not fit in 64 bits (a = 0
/// gives 0 without a test).
inline unsigned long long checkedSpanMultiply(unsigned long long a, unsigned long long b, const char *message) {
    if (a != 0 && b > ~0ull / a) throw std::invalid_argument(message);
    return a * b;
}

/// The grid of a span launch: one block per SpansPerCta spans, at least 1 and at most 65535 (the
/// kernels stride over the rest).
inline dim3 spanGrid(unsigned long long spanCount, unsigned int spansPerCta) {
    unsigned long long blocks = (spanCount + spansPerCta - 1) / spansPerCta;
    if (blocks == 0) blocks = 1;
    if (blocks > 65535) blocks = 65535;
    return dim3(static_cast<unsigned int>(blocks), 1, 1);
}

/// The thread's pending CUDA error, read (and cleared) before a launch, so that a later failure of
/// the launch check is the launch's own; callers pass it to VEXA_CHECK_STATUS.
inline cudaError_t cudaErrorPendingBeforeLaunch() { return cudaGetLastError(); }

/// True for the nine spans-per-block values the kernels exist for: the powers of two 1 to 256.
inline bool isSpansPerCtaChoice(unsigned int spansPerCta) {
    return spansPerCta - 1u <= 255u && (spansPerCta & (spansPerCta - 1u)) == 0u;
}

/// Turns a run-time spans-per-block choice into the template argument of `launch`, or throws
/// std::logic_error with `invalidMessage` for anything but the nine powers of two 1 to 256.
template <typename Launch>
inline void dispatchSpansPerCta(unsigned int spansPerCta, const char *invalidMessage, const Launch &launch) {
    switch (spansPerCta) {
        case 1: launch(std::integral_constant<unsigned int, 1>{}); return;
        case 2: launch(std::integral_constant<unsigned int, 2>{}); return;
        case 4: launch(std::integral_constant<unsigned int, 4>{}); return;
        case 8: launch(std::integral_constant<unsigned int, 8>{}); return;
        case 16: launch(std::integral_constant<unsigned int, 16>{}); return;
        case 32: launch(std::integral_constant<unsigned int, 32>{}); return;
        case 64: launch(std::integral_constant<unsigned int, 64>{}); return;
        case 128: launch(std::integral_constant<unsigned int, 128>{}); return;
        case 256: launch(std::integral_constant<unsigned int, 256>{}); return;
        default: throw std::logic_error(invalidMessage);
    }
}

}  // namespace VexaImplementation::SpanCopy
