// The GPU dispatcher's per-source entry into the conversion launchers (instantiated once per source
// type in GpuTypeConversionFrom*.cu).
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>

namespace VexaImplementation::GpuConversion {

/// Runs TypeConverter::gpuConvertTypeImpl<FROM_TYPE, type of destDataType>; a destination code
/// outside 10 to 24 is unreachable code of "gpuConvertType".
template <typename FROM_TYPE>
void convertFrom(DataType destDataType, void *source, void *dest, int64_t numElements, Stream stream);

}  // namespace VexaImplementation::GpuConversion
