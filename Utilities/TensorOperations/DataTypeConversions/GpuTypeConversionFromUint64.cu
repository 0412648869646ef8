// GPU conversion launchers from uint64_t to every element type; see GpuTypeConversionLaunch.cuh.
#include "Utilities/TensorOperations/DataTypeConversions/GpuTypeConversionLaunch.cuh"

#define VEXA_GPU_CONVERSION_SOURCE uint64_t

namespace VexaImplementation {

VEXA_FOR_EACH_STORAGE_ELEMENT_TYPE(VEXA_INSTANTIATE_GPU_CONVERSION_PAIR)
template void GpuConversion::convertFrom<uint64_t>(DataType, void *, void *, int64_t, Stream);

}  // namespace VexaImplementation
