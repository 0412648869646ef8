// The uniform segmented scans and arg-scans over __nv_bfloat16 elements.
#include "Utilities/TensorOperations/Cub/CubSegmentedScanTypedLaunch.cuh"

namespace VexaImplementation::CubScanInternal {

VEXA_INSTANTIATE_UNIFORM_SEGMENTED_SCANS(__nv_bfloat16)

}  // namespace VexaImplementation::CubScanInternal
