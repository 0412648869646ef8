// The row-split reduction over Bf16 input storage; see CubReductionLayoutLaunches.h.
#include "Utilities/TensorOperations/Cub/CubReductionRowSplitTyped.cuh"

namespace VexaImplementation::CubReductionInternal {

template void launchRowSplitRows<__nv_bfloat16>(const ValueReductionLaunch &);

}  // namespace VexaImplementation::CubReductionInternal
