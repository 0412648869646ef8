// The device scans and arg-scans over float elements.
#include "Utilities/TensorOperations/Cub/CubScanTypedLaunch.cuh"

namespace VexaImplementation::CubScanInternal {

VEXA_INSTANTIATE_DEVICE_SCANS(float)

}  // namespace VexaImplementation::CubScanInternal
