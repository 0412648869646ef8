// The forward ragged gather launchers that move tokens in 4-byte units.
#include "Utilities/TensorOperations/Ragged/RaggedGatherLaunch.cuh"

namespace VexaImplementation::RaggedGatherDetail {

#define VEXA_INSTANTIATE_FORWARD(S, I, V, X, P, W)                                                                \
    template void launchGatherCopyIndexTyped<S, I, V, X, P, W>(const Tensor &, const Tensor &, const Tensor &,     \
                                                               const Tensor &, Tensor &, unsigned long,            \
                                                               unsigned int, unsigned long, Stream &);
VEXA_RAGGED_GATHER_INSTANTIATIONS(VEXA_INSTANTIATE_FORWARD, unsigned int)
#undef VEXA_INSTANTIATE_FORWARD

}  // namespace VexaImplementation::RaggedGatherDetail
