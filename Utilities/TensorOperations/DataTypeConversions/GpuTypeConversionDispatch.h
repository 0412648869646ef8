// The GPU dispatcher's per-source entry into the conversion launchers (instantiated once per source
// type in GpuTypeConversionFrom*.cu).
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Common/Stream.h"

#include <cstddef>
#include <cstdint>

namespace VexaImplementation::GpuConversion {

/// Runs TypeConverter::gpuConvertTypeImpl<FROM_TYPE, type of destDataType>; a destination code
/// outside 10 to 24 is unreachable code of "gpuConvertType".
template <typename FROM_TYPE>
void convertFrom(DataType destDataType, void *source, void *dest, int64_t numElements, Stream stream);

/// Throws std::invalid_argument unless `source` is a multiple of sourceElementBytes and `dest` of
/// destElementBytes: every conversion kernel accesses whole elements at their natural alignment.
void checkElementAlignment(const void *source, size_t sourceElementBytes, const void *dest, size_t destElementBytes);

}  // namespace VexaImplementation::GpuConversion
