// The offset-segmented scans and arg-scans over __half elements.
#include "Utilities/TensorOperations/Cub/CubSegmentedScanTypedLaunch.cuh"

namespace VexaImplementation::CubScanInternal {

VEXA_INSTANTIATE_OFFSET_SEGMENTED_SCANS(__half)

}  // namespace VexaImplementation::CubScanInternal
