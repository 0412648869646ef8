// The forward ragged sequence concatenate kernels for 32-bit span records.
#include "Utilities/TensorOperations/Ragged/RaggedSequenceConcatenateKernels.cuh"

namespace VexaImplementation::RaggedSequenceConcatenateDetail {

template void launchForwardIndexed<RaggedSequenceCopySpan32, uint32_t>(void *, const void *const *, const void *, uint64_t,
                                                                       uint32_t, uint32_t, Stream);
template void launchForwardIndexed<RaggedSequenceCopySpan32, uint64_t>(void *, const void *const *, const void *, uint64_t,
                                                                       uint64_t, uint32_t, Stream);

}  // namespace VexaImplementation::RaggedSequenceConcatenateDetail
