// The element types of tensors, by fixed numeric code.
#pragma once

#include <cstdint>

namespace VexaImplementation {

/// Element type of a tensor. The codes are stored in saved networks and passed to kernels: never
/// renumber them. TF32 is a compute type only (it selects TF32 math); it has a name but no size.
enum class DataType : int32_t {
    FP16 = 10,
    FP32 = 11,
    FP64 = 12,
    INT8 = 13,
    INT16 = 14,
    INT32 = 15,
    INT64 = 16,
    UINT8 = 17,
    UINT16 = 18,
    UINT32 = 19,
    UINT64 = 20,
    BOOLEAN = 21,
    FP8_E4M3 = 22,
    FP8_E5M2 = 23,
    BF16 = 24,
    TF32 = 25,
};

}  // namespace VexaImplementation
