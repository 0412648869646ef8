// The device scans and arg-scans over __half elements.
#include "Utilities/TensorOperations/Cub/CubScanTypedLaunch.cuh"

namespace VexaImplementation::CubScanInternal {

VEXA_INSTANTIATE_DEVICE_SCANS(__half)

}  // namespace VexaImplementation::CubScanInternal
