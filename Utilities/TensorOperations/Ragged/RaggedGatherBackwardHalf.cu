// The backward ragged gather launchers for __half gradients.
#include "Utilities/TensorOperations/Ragged/RaggedGatherLaunch.cuh"

namespace VexaImplementation::RaggedGatherDetail {

#define VEXA_INSTANTIATE_BACKWARD(S, I, V, X, P, W)                                                               \
    template void launchBackwardPackedTyped<S, I, V, X, P, W>(const Tensor &, const Tensor &, const Tensor &,      \
                                                              const Tensor &, Tensor &, unsigned long,             \
                                                              unsigned int, unsigned long, Stream &);
VEXA_RAGGED_GATHER_INSTANTIATIONS(VEXA_INSTANTIATE_BACKWARD, __half)
#undef VEXA_INSTANTIATE_BACKWARD

}  // namespace VexaImplementation::RaggedGatherDetail
