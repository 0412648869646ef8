// GPU conversion launchers from bool to every element type; see GpuTypeConversionLaunch.cuh.
#include "Utilities/TensorOperations/DataTypeConversions/GpuTypeConversionLaunch.cuh"

#define VEXA_GPU_CONVERSION_SOURCE bool

namespace VexaImplementation {

VEXA_FOR_EACH_STORAGE_ELEMENT_TYPE(VEXA_INSTANTIATE_GPU_CONVERSION_PAIR)
template void GpuConversion::convertFrom<bool>(DataType, void *, void *, int64_t, Stream);

}  // namespace VexaImplementation
