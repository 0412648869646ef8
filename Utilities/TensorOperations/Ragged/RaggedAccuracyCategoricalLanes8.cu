// The categorical accuracy launchers with 8 lanes per token.
#include "Utilities/TensorOperations/Ragged/RaggedAccuracyCategoricalLaunch.cuh"

using VexaImplementation::Stream;
using VexaImplementation::Tensor;

#define VEXA_LANES 8
VEXA_RAGGED_ACCURACY_CATEGORICAL_INSTANCES(VEXA_INSTANTIATE_CATEGORICAL_LAUNCH)
#undef VEXA_LANES
