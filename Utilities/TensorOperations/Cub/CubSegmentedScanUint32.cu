// The offset-segmented scans and arg-scans over unsigned int elements.
#include "Utilities/TensorOperations/Cub/CubSegmentedScanTypedLaunch.cuh"

namespace VexaImplementation::CubScanInternal {

VEXA_INSTANTIATE_OFFSET_SEGMENTED_SCANS(unsigned int)

}  // namespace VexaImplementation::CubScanInternal
