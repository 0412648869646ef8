// GPU conversion launchers from __nv_fp8_e5m2 to every element type; see GpuTypeConversionLaunch.cuh.
#include "Utilities/TensorOperations/DataTypeConversions/GpuTypeConversionLaunch.cuh"

#define VEXA_GPU_CONVERSION_SOURCE __nv_fp8_e5m2

namespace VexaImplementation {

VEXA_FOR_EACH_STORAGE_ELEMENT_TYPE(VEXA_INSTANTIATE_GPU_CONVERSION_PAIR)
template void GpuConversion::convertFrom<__nv_fp8_e5m2>(DataType, void *, void *, int64_t, Stream);

}  // namespace VexaImplementation
