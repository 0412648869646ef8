// The offset-segmented scans and arg-scans over float elements.
#include "Utilities/TensorOperations/Cub/CubSegmentedScanTypedLaunch.cuh"

namespace VexaImplementation::CubScanInternal {

VEXA_INSTANTIATE_OFFSET_SEGMENTED_SCANS(float)

}  // namespace VexaImplementation::CubScanInternal
