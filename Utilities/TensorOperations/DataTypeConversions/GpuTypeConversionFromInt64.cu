// GPU conversion launchers from int64_t to every element type; see GpuTypeConversionLaunch.cuh.
#include "Utilities/TensorOperations/DataTypeConversions/GpuTypeConversionLaunch.cuh"

#define VEXA_GPU_CONVERSION_SOURCE int64_t

namespace VexaImplementation {

VEXA_FOR_EACH_STORAGE_ELEMENT_TYPE(VEXA_INSTANTIATE_GPU_CONVERSION_PAIR)
template void GpuConversion::convertFrom<int64_t>(DataType, void *, void *, int64_t, Stream);

}  // namespace VexaImplementation
