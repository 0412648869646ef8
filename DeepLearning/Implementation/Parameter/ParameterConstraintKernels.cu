// The parameter clamping kernel; see ParameterConstraintKernels.h.
#include "DeepLearning/Implementation/Parameter/ParameterConstraintKernels.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/Misc/StorageElements.cuh"

#include <VexaPlatform/KernelLaunch.h>

namespace VexaImplementation {
namespace {

using namespace VexaStorageElements;

/// Four elements per thread, 256 apart, 1024 per block, over a grid-stride loop of such chunks.
template <typename T>
__global__ void clampParameterKernel(T *data, uint64_t numElements, bool hasMin, double minValue, bool hasMax,
                                     double maxValue) {
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>)
        if (!hasMin && !hasMax)
            return;
    const uint64_t chunkStride = static_cast<uint64_t>(gridDim.x) * 1024;
    for (uint64_t chunk = static_cast<uint64_t>(blockIdx.x) * 1024; chunk < numElements; chunk += chunkStride)
        for (uint64_t k = 0; k < 4; ++k) {
            const uint64_t i = chunk + threadIdx.x + 256 * k;
            if (i >= numElements)
                break;
            double v = widenToDouble(data[i]);
            if (hasMin && v < minValue)
                v = minValue;
            if (hasMax && v > maxValue)
                v = maxValue;
            data[i] = narrowFromDouble<T>(v);
        }
}

template <typename T>
void launchTyped(void *data, uint64_t numElements, bool hasMin, double minValue, bool hasMax, double maxValue,
                 Stream stream) {
    if (numElements == 0)
        return;
    const uint64_t blocks = (numElements + 1023) / 1024;
    vexaLaunch((clampParameterKernel<T>), dim3(static_cast<uint32_t>(blocks < 65535 ? blocks : 65535)), dim3(256), 0,
               stream.getStream(), static_cast<T *>(data), numElements, hasMin, minValue, hasMax, maxValue);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

}  // namespace

void launchClampParameter(void *data, DataType dataType, uint64_t numElements, bool hasMin, double minValue,
                          bool hasMax, double maxValue, int gpuNum, Stream stream) {
    ScopedGpu parameterGpu(gpuNum);
    switch (dataType) {
        case DataType::FP16: return launchTyped<__half>(data, numElements, hasMin, minValue, hasMax, maxValue, stream);
        case DataType::FP32: return launchTyped<float>(data, numElements, hasMin, minValue, hasMax, maxValue, stream);
        case DataType::FP64: return launchTyped<double>(data, numElements, hasMin, minValue, hasMax, maxValue, stream);
        case DataType::FP8_E4M3:
            return launchTyped<__nv_fp8_e4m3>(data, numElements, hasMin, minValue, hasMax, maxValue, stream);
        case DataType::FP8_E5M2:
            return launchTyped<__nv_fp8_e5m2>(data, numElements, hasMin, minValue, hasMax, maxValue, stream);
        case DataType::BF16:
            return launchTyped<__nv_bfloat16>(data, numElements, hasMin, minValue, hasMax, maxValue, stream);
        default: VEXA_UNREACHABLE();
    }
}

}  // namespace VexaImplementation
