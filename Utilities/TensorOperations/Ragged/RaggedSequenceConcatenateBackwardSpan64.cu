// The ragged sequence concatenate backward kernels for 64-bit span records.
#include "Utilities/TensorOperations/Ragged/RaggedSequenceConcatenateKernels.cuh"

namespace VexaImplementation::RaggedSequenceConcatenateDetail {

template void launchBackwardIndexed<RaggedSequenceCopySpan64, uint32_t>(void *const *, const void *, const void *, uint64_t,
                                                                        uint32_t, uint32_t, Stream);
template void launchBackwardIndexed<RaggedSequenceCopySpan64, uint64_t>(void *const *, const void *, const void *, uint64_t,
                                                                        uint64_t, uint32_t, Stream);

}  // namespace VexaImplementation::RaggedSequenceConcatenateDetail
