// The batch-normalisation inference backward kernel; see BatchNormalizationInferenceBackward.h.
#include "Utilities/TensorOperations/DeepLearning/BatchNormalizationInferenceBackward.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/Misc/StorageElements.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <stdexcept>
#include <vector>

namespace VexaImplementation {
namespace {

template <typename T>
__global__ void batchNormalizationInferenceBackwardKernel(const T *errorInput, T *errorOutput, const float *scale,
                                                          const float *runningVariance, float epsilon,
                                                          uint32_t numChannels, uint64_t spatial, uint64_t total) {
    const uint64_t stride = static_cast<uint64_t>(blockDim.x) * gridDim.x;
    for (uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < total; i += stride) {
        const uint64_t c = (i / spatial) % numChannels;
        const float inverse = rsqrtf(runningVariance[c] + epsilon);
        const float value = inverse * (VexaStorageElements::widenToFloat(errorInput[i]) * scale[c]);
        errorOutput[i] = VexaStorageElements::narrowFromFloat<T>(value);
    }
}

}  // namespace

void launchBatchNormalizationInferenceBackward(const Tensor &errorInput, Tensor &errorOutput, const Tensor &scale,
                                               const Tensor &runningVariance, double epsilon, uint32_t numChannels,
                                               Stream stream) {
    VEXA_CHECK(errorInput.isInitialized());
    VEXA_CHECK(errorOutput.isInitialized());
    VEXA_CHECK(scale.isInitialized());
    VEXA_CHECK(runningVariance.isInitialized());
    VEXA_CHECK(stream.isInitialized());
    VEXA_CHECK(errorInput.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    VEXA_CHECK(errorOutput.getPlacement() == errorInput.getPlacement());
    VEXA_CHECK(scale.getPlacement() == errorInput.getPlacement());
    VEXA_CHECK(runningVariance.getPlacement() == errorInput.getPlacement());
    VEXA_CHECK(stream.getGpuNum() == errorInput.getPlacement().getDeviceNum());
    VEXA_CHECK(errorOutput.getDescriptor() == errorInput.getDescriptor());
    VEXA_CHECK(!errorInput.hasCustomStrides());
    VEXA_CHECK(!errorOutput.hasCustomStrides());
    VEXA_CHECK(errorInput.isDenseContiguous());
    VEXA_CHECK(errorOutput.isDenseContiguous());
    VEXA_CHECK(scale.getDataType() == DataType::FP32);
    VEXA_CHECK(runningVariance.getDataType() == DataType::FP32);
    VEXA_CHECK(numChannels >= 1);
    VEXA_CHECK(scale.getDimensions() == std::vector<uint64_t>{numChannels});
    VEXA_CHECK(runningVariance.getDimensions() == std::vector<uint64_t>{numChannels});
    VEXA_CHECK(epsilon > 0.0);
    const std::vector<uint64_t> dimensions = errorInput.getDimensions();
    VEXA_CHECK(dimensions.size() == 2 || dimensions.size() == 4 || dimensions.size() == 5);
    VEXA_CHECK(dimensions.at(1) == numChannels);
    VEXA_CHECK(errorInput.getTotalNumElements() >= 1);
    uint64_t spatial = 1;
    for (size_t d = 2; d < dimensions.size(); ++d)
        spatial *= dimensions[d];
    ScopedGpu tensorGpu(errorInput.getPlacement().getDeviceNum());
    const uint64_t total = errorInput.getTotalNumElements();
    const uint64_t blocks = (total + 255) / 256;
    const dim3 grid(static_cast<uint32_t>(blocks < 65535 ? blocks : 65535));
    auto launch = [&]<typename T>() {
        vexaLaunch((batchNormalizationInferenceBackwardKernel<T>), grid, dim3(256), 0, stream.getStream(),
                   errorInput.getMemPtr<T>(), errorOutput.getMemPtr<T>(), scale.getMemPtr<float>(),
                   runningVariance.getMemPtr<float>(), static_cast<float>(epsilon), numChannels, spatial, total);
        VEXA_CHECK_STATUS(cudaGetLastError());
    };
    switch (errorInput.getDataType()) {
        case DataType::FP32: return launch.template operator()<float>();
        case DataType::FP16: return launch.template operator()<__half>();
        case DataType::BF16: return launch.template operator()<__nv_bfloat16>();
        default: throw std::runtime_error("BatchNormalization inference backward supports FP32, FP16, and BF16 tensors.");
    }
}

}  // namespace VexaImplementation
