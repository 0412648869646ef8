// The device scans and arg-scans over __nv_bfloat16 elements.
#include "Utilities/TensorOperations/Cub/CubScanTypedLaunch.cuh"

namespace VexaImplementation::CubScanInternal {

VEXA_INSTANTIATE_DEVICE_SCANS(__nv_bfloat16)

}  // namespace VexaImplementation::CubScanInternal
