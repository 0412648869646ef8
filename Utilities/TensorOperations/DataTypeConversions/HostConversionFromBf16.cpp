// Host conversion loops from __nv_bfloat16 to every element type; see HostConversionLoops.h.
#include "Utilities/TensorOperations/DataTypeConversions/HostConversionLoops.h"

#define VEXA_HOST_CONVERSION_SOURCE __nv_bfloat16

namespace VexaImplementation {

VEXA_FOR_EACH_STORAGE_ELEMENT_TYPE(VEXA_INSTANTIATE_HOST_CONVERSION_PAIR)
template void HostConversion::convertFrom<__nv_bfloat16>(DataType, void *, void *, int64_t);

#undef VEXA_HOST_CONVERSION_SOURCE

}  // namespace VexaImplementation
