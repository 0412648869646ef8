// Host conversion loops from int16_t to every element type; see HostConversionLoops.h.
#include "Utilities/TensorOperations/DataTypeConversions/HostConversionLoops.h"

#define VEXA_HOST_CONVERSION_SOURCE int16_t

namespace VexaImplementation {

VEXA_FOR_EACH_STORAGE_ELEMENT_TYPE(VEXA_INSTANTIATE_HOST_CONVERSION_PAIR)
template void HostConversion::convertFrom<int16_t>(DataType, void *, void *, int64_t);

#undef VEXA_HOST_CONVERSION_SOURCE

}  // namespace VexaImplementation
