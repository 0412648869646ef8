// The row-split reduction over Fp32 input storage; see CubReductionLayoutLaunches.h.
#include "Utilities/TensorOperations/Cub/CubReductionRowSplitTyped.cuh"

namespace VexaImplementation::CubReductionInternal {

template void launchRowSplitRows<float>(const ValueReductionLaunch &);

}  // namespace VexaImplementation::CubReductionInternal
