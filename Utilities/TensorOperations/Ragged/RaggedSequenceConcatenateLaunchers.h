// The typed launchers behind ragged sequence concatenation: one per record type and index width,
// each choosing the kernel instance for a spans-per-block value at run time.
#pragma once

#include "Utilities/TensorOperations/Ragged/RaggedSequenceConcatenate.h"

#include <cstdint>

namespace VexaImplementation::RaggedSequenceConcatenateDetail {

/// Launches the forward kernel for `Span` and `IndexT` (uint32_t or uint64_t); a spans-per-block
/// value other than the powers of two 1 to 256 is a std::logic_error.
template <typename Span, typename IndexT>
void launchForwardIndexed(void *outputValues, const void *const *inputValues, const void *copySpans,
                          uint64_t bytesPerValue, IndexT spanCount, uint32_t spansPerCta, Stream stream);

/// The backward twin of launchForwardIndexed.
template <typename Span, typename IndexT>
void launchBackwardIndexed(void *const *inputGradients, const void *outputGradient, const void *copySpans,
                           uint64_t bytesPerValue, IndexT spanCount, uint32_t spansPerCta, Stream stream);

}  // namespace VexaImplementation::RaggedSequenceConcatenateDetail
