// Element conversions shared by the loss kernels: labels of any element type to fp32, fp32 to the
// storage types (fp16 rounds to nearest, ties to even), and the loss of a broken prediction.
#pragma once

#include <cuda_fp16.h>

#include <cstdint>
#include <type_traits>

namespace VexaLossElements {

/// A label as an fp32 number: bool 0 or 1, integers to the nearest fp32, fp16 exactly.
template <typename T>
__device__ inline float labelToFloat(T value) {
    if constexpr (std::is_same_v<T, __half>)
        return __half2float(value);
    else if constexpr (std::is_same_v<T, bool>)
        return value ? 1.0f : 0.0f;
    else
        return static_cast<float>(value);
}

template <typename T>
__device__ inline float toFloat(T value) {
    if constexpr (std::is_same_v<T, __half>)
        return __half2float(value);
    else
        return static_cast<float>(value);
}

template <typename T>
__device__ inline T fromFloat(float value) {
    if constexpr (std::is_same_v<T, __half>)
        return __float2half_rn(value);
    else
        return value;
}

/// Whether a value of a storage type is finite (compared in its own type).
template <typename T>
__device__ inline bool isFiniteValue(T value) {
    return isfinite(toFloat(value));
}

/// Note [Broken predictions]: the probability floor only keeps ln finite for finite predictions
/// near 0. A prediction that is itself NaN or infinite means the model has broken, so its loss is
/// NaN (whatever the label), and the trainer's non-finite handling stops the fit instead of taking
/// the floor's -ln(1e-36) = 82.89 for a trained value. The gradient still treats it as 0.
__device__ inline float brokenPredictionLoss(bool finitePrediction, float loss) {
    return finitePrediction ? loss : __int_as_float(0x7fc00000);
}

}  // namespace VexaLossElements
