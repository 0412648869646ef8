// The gradient scaling kernel; see ScaleGradientKernel.h.
#include "DeepLearning/Implementation/Layers/Utility/ScaleGradientKernel.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/Misc/StorageElements.cuh"

#include <VexaPlatform/KernelLaunch.h>

namespace VexaImplementation {
namespace {

using namespace VexaStorageElements;

constexpr uint32_t kMaxBlocks = 65535;

/// A grid-stride loop, so any element count fits one launch.
template <typename T>
__global__ void scaleGradientKernel(const T *source, T *destination, float scale, uint64_t numElements) {
    const uint64_t stride = static_cast<uint64_t>(blockDim.x) * gridDim.x;
    for (uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < numElements; i += stride) {
        if constexpr (std::is_same_v<T, double>)
            destination[i] = source[i] * static_cast<double>(scale);
        else if constexpr (std::is_same_v<T, float>)
            destination[i] = source[i] * scale;
        else
            destination[i] = narrowFromFloat<T>(widenToFloat(source[i]) * scale);
    }
}

template <typename T>
void launchTyped(const void *source, void *destination, float scale, uint64_t numElements, Stream stream) {
    const uint64_t blocks = (numElements + 255) / 256;
    vexaLaunch((scaleGradientKernel<T>), dim3(static_cast<uint32_t>(blocks < kMaxBlocks ? blocks : kMaxBlocks)),
               dim3(256), 0, stream.getStream(), static_cast<const T *>(source), static_cast<T *>(destination), scale,
               numElements);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

}  // namespace

void launchScaleGradient(const void *source, void *destination, DataType dataType, float scale, uint64_t numElements,
                         Stream stream) {
    if (numElements == 0)
        return;
    VEXA_CHECK(source != nullptr);
    VEXA_CHECK(destination != nullptr);
    void (*launch)(const void *, void *, float, uint64_t, Stream) = nullptr;
    switch (dataType) {
        case DataType::FP16: launch = launchTyped<__half>; break;
        case DataType::FP32: launch = launchTyped<float>; break;
        case DataType::FP64: launch = launchTyped<double>; break;
        case DataType::FP8_E4M3: launch = launchTyped<__nv_fp8_e4m3>; break;
        case DataType::FP8_E5M2: launch = launchTyped<__nv_fp8_e5m2>; break;
        case DataType::BF16: launch = launchTyped<__nv_bfloat16>; break;
        default: VEXA_LOGIC_ERROR("ScaleGradient requires a floating-point tensor storage type.");
    }
    ScopedGpu streamGpu(stream.getGpuNum());
    launch(source, destination, scale, numElements, stream);
}

}  // namespace VexaImplementation
