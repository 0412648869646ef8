// The one-dimensional bias addition; see Add1dBias.h.
#include "Utilities/TensorOperations/DeepLearning/Add1dBias.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <stdexcept>
#include <string>
#include <type_traits>

namespace {

/// Each thread owns one element column across all items; positions are 64-bit.
template <typename T>
__global__ void add1dBias(T *data, const T *bias, uint32_t batchSize, uint64_t numElementsPerBatch) {
    const uint64_t e = static_cast<uint64_t>(blockIdx.x) * 256 + threadIdx.x;
    if (e >= numElementsPerBatch)
        return;
    const T b = bias[e];
    for (uint64_t i = 0; i < batchSize; ++i) {
        T &value = data[i * numElementsPerBatch + e];
        if constexpr (std::is_same_v<T, __nv_bfloat16>)
            value = __hfma(value, __float2bfloat16(1.0f), b);
        else if constexpr (std::is_integral_v<T>)
            value = static_cast<T>(static_cast<std::make_unsigned_t<T>>(b) + static_cast<std::make_unsigned_t<T>>(value));
        else
            value = b + value;
    }
}

}  // namespace

template <typename T>
void launchAdd1dBias(T *data, T *bias, uint32_t batchSize, uint64_t numElementsPerBatch,
                     VexaImplementation::Stream stream) {
    VEXA_CHECK(numElementsPerBatch > 0);
    VEXA_CHECK(batchSize > 0);
    const uint64_t blocks = (numElementsPerBatch + 255) / 256;
    if (blocks > 0x7FFFFFFFull)
        throw std::invalid_argument("launchAdd1dBias: " + std::to_string(numElementsPerBatch) +
                                    " elements per item exceed the largest grid of one launch.");
    VexaImplementation::ScopedGpu streamGpu(stream.getGpuNum());
    vexaLaunch((add1dBias<T>), dim3(static_cast<uint32_t>(blocks)), dim3(256), 0, stream.getStream(), data,
               static_cast<const T *>(bias), batchSize, numElementsPerBatch);
}

#define VEXA_INSTANTIATE_ADD_1D_BIAS(T) \
    template void launchAdd1dBias<T>(T *, T *, uint32_t, uint64_t, VexaImplementation::Stream);
VEXA_INSTANTIATE_ADD_1D_BIAS(__half)
VEXA_INSTANTIATE_ADD_1D_BIAS(__nv_bfloat16)
VEXA_INSTANTIATE_ADD_1D_BIAS(float)
VEXA_INSTANTIATE_ADD_1D_BIAS(double)
VEXA_INSTANTIATE_ADD_1D_BIAS(signed char)
VEXA_INSTANTIATE_ADD_1D_BIAS(short)
VEXA_INSTANTIATE_ADD_1D_BIAS(int)
VEXA_INSTANTIATE_ADD_1D_BIAS(long)
VEXA_INSTANTIATE_ADD_1D_BIAS(unsigned char)
VEXA_INSTANTIATE_ADD_1D_BIAS(unsigned short)
VEXA_INSTANTIATE_ADD_1D_BIAS(unsigned int)
VEXA_INSTANTIATE_ADD_1D_BIAS(unsigned long)
