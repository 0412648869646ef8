// The device scans and arg-scans over unsigned int elements.
#include "Utilities/TensorOperations/Cub/CubScanTypedLaunch.cuh"

namespace VexaImplementation::CubScanInternal {

VEXA_INSTANTIATE_DEVICE_SCANS(unsigned int)

}  // namespace VexaImplementation::CubScanInternal
