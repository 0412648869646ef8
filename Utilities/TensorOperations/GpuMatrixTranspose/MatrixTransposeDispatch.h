// The nine transpose element types and the per-input-type dispatchers between the entry points and
// the typed launches (defined in MatrixTransposeLaunch.cuh, instantiated by MatrixTransposeFrom*.cu).
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <cuda_runtime_api.h>

namespace VexaImplementation::MatrixTransposeDispatch {

/// Calls visitor.template operator()<T>() with the C++ type of a transpose element type (fp32,
/// int32, uint32, fp16, bf16, uint16, fp8_e4m3, fp8_e5m2, uint8) and returns its result; any other
/// code returns false without a call.
template <typename Visitor>
bool visitTransposeElementType(DataType dataType, Visitor &&visitor) {
    switch (dataType) {
        case DataType::FP32: return visitor.template operator()<float>();
        case DataType::INT32: return visitor.template operator()<int>();
        case DataType::UINT32: return visitor.template operator()<unsigned int>();
        case DataType::FP16: return visitor.template operator()<__half>();
        case DataType::BF16: return visitor.template operator()<__nv_bfloat16>();
        case DataType::UINT16: return visitor.template operator()<unsigned short>();
        case DataType::FP8_E4M3: return visitor.template operator()<__nv_fp8_e4m3>();
        case DataType::FP8_E5M2: return visitor.template operator()<__nv_fp8_e5m2>();
        case DataType::UINT8: return visitor.template operator()<unsigned char>();
        default: return false;
    }
}

/// Launches the transpose from In into the output type `outputType` at vector width W (which must be
/// the width of that pair); throws std::runtime_error "Unsupported transpose output dtype." for an
/// output type that is not one of the nine or not served at width W.
template <typename In, int W>
void dispatchOutputType(void *output, const void *input, unsigned int rows, unsigned int cols, DataType outputType,
                        cudaStream_t stream);

}  // namespace VexaImplementation::MatrixTransposeDispatch
