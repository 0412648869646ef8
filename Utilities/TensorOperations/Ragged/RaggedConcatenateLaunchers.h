// The typed launchers behind the ragged concatenate and split launches: one per index width, each
// choosing the kernel instance for a spans-per-block value at run time.
#pragma once

#include "Utilities/TensorOperations/Ragged/RaggedConcatenate.h"

#include <cstdint>

namespace VexaImplementation::RaggedConcatenateDetail {

/// Launches the forward kernel for IndexT (uint32_t or uint64_t) and `spansPerCta`; a value other
/// than the powers of two 1 to 256 is a std::logic_error.
template <typename IndexT>
void launchForwardIndexed(void *outputValues, const void *const *inputValues, IndexT spanCount, IndexT outerSliceCount,
                          uint32_t arrayCount, uint64_t outputValueBytes, uint64_t outputSliceBytes,
                          const RaggedConcatenateSpanGeometry *spanGeometry, uint32_t spansPerCta, Stream stream);

/// The backward twin of launchForwardIndexed.
template <typename IndexT>
void launchBackwardIndexed(void *const *inputGradients, const void *outputGradient, IndexT spanCount,
                           IndexT outerSliceCount, uint32_t arrayCount, uint64_t outputValueBytes,
                           uint64_t outputSliceBytes, const RaggedConcatenateSpanGeometry *spanGeometry,
                           uint32_t spansPerCta, Stream stream);

}  // namespace VexaImplementation::RaggedConcatenateDetail
