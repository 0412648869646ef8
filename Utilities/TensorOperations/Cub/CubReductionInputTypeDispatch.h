// The element-type switch of the CUB-based reductions: calls a generic callable with the storage
// type of an input DataType (fp16, fp32, fp8 e4m3, fp8 e5m2, bf16) as an ElementTag; any other
// type is std::invalid_argument "Unsupported CUB tensor reduction input dtype value <code>.".
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include <stdexcept>
#include <string>

namespace VexaImplementation::CubReductionInternal {

template <typename T>
struct ElementTag {
    using type = T;
};

template <typename F>
decltype(auto) dispatchReductionInputDType(DataType type, F &&f) {
    switch (type) {
        case DataType::FP16:
            return f(ElementTag<__half>{});
        case DataType::FP32:
            return f(ElementTag<float>{});
        case DataType::FP8_E4M3:
            return f(ElementTag<__nv_fp8_e4m3>{});
        case DataType::FP8_E5M2:
            return f(ElementTag<__nv_fp8_e5m2>{});
        case DataType::BF16:
            return f(ElementTag<__nv_bfloat16>{});
        default:
            throw std::invalid_argument("Unsupported CUB tensor reduction input dtype value " +
                                        std::to_string(static_cast<int>(type)) + ".");
    }
}

}  // namespace VexaImplementation::CubReductionInternal
