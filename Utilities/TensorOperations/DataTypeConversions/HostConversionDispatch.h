// The host function's per-source entry into the conversion loops (defined in HostConversionLoops.h,
// instantiated once per source type in HostConversionFrom*.cpp).
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cstdint>

namespace VexaImplementation::HostConversion {

/// Runs TypeConverter::cpuConvertTypeImpl<FROM_TYPE, type of destDataType>; a destination code
/// outside 10 to 24 is unreachable code of "cpuConvertType".
template <typename FROM_TYPE>
void convertFrom(DataType destDataType, void *source, void *dest, int64_t numElements);

}  // namespace VexaImplementation::HostConversion
