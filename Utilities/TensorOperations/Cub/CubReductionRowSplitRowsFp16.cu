// The row-split reduction over Fp16 input storage; see CubReductionLayoutLaunches.h.
#include "Utilities/TensorOperations/Cub/CubReductionRowSplitTyped.cuh"

namespace VexaImplementation::CubReductionInternal {

template void launchRowSplitRows<__half>(const ValueReductionLaunch &);

}  // namespace VexaImplementation::CubReductionInternal
