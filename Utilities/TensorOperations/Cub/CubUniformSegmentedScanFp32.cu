// The uniform segmented scans and arg-scans over float elements.
#include "Utilities/TensorOperations/Cub/CubSegmentedScanTypedLaunch.cuh"

namespace VexaImplementation::CubScanInternal {

VEXA_INSTANTIATE_UNIFORM_SEGMENTED_SCANS(float)

}  // namespace VexaImplementation::CubScanInternal
