// The uniform segmented scans and arg-scans over __half elements.
#include "Utilities/TensorOperations/Cub/CubSegmentedScanTypedLaunch.cuh"

namespace VexaImplementation::CubScanInternal {

VEXA_INSTANTIATE_UNIFORM_SEGMENTED_SCANS(__half)

}  // namespace VexaImplementation::CubScanInternal
