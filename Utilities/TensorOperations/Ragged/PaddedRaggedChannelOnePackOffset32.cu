// The channel-one packed-to-padded row copy launchers for 32-bit row offsets.
#include "Utilities/TensorOperations/Ragged/PaddedRaggedChannelOneLaunch.cuh"

namespace VexaImplementation::PaddedRaggedDetail {

#define VEXA_INSTANTIATE_CHANNEL_ONE(O, R, V, B, D)                                                    \
    template void launchChannelOneDirectCopyRows<O, R, V, B, D>(const Tensor &, Tensor &, const Tensor &, \
                                                                const PaddedRaggedPackLaunchPlan &,       \
                                                                Stream &, uint32_t *);
VEXA_PADDED_RAGGED_CHANNEL_ONE_INSTANTIATIONS(VEXA_INSTANTIATE_CHANNEL_ONE, uint32_t, true)
#undef VEXA_INSTANTIATE_CHANNEL_ONE

}  // namespace VexaImplementation::PaddedRaggedDetail
