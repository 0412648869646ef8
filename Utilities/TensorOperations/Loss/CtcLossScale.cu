// The CTC correction and scaling kernels; see CtcLossScale.h.
#include "Utilities/TensorOperations/Loss/CtcLossScale.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cmath>

namespace VexaImplementation {
namespace {

uint32_t blocksForElements(uint64_t numElements, uint32_t threadsPerBlock) {
    const uint64_t blocks = (numElements + threadsPerBlock - 1) / threadsPerBlock;
    return static_cast<uint32_t>(blocks < 65535 ? blocks : 65535);
}

__global__ void correctCtcEmptyTargetRows(const float *activations, const int32_t *labelLengths,
                                          const int32_t *inputLengths, float *costs, float *gradients,
                                          uint32_t maxTimeSteps, uint32_t numClasses) {
    if (threadIdx.x != 0)
        return;
    const uint64_t b = blockIdx.x;
    if (labelLengths[b] != 0)
        return;
    const uint32_t inputLength = static_cast<uint32_t>(inputLengths[b]);
    float cost = 0.0f;
    for (uint32_t t = 0; t < maxTimeSteps; ++t) {
        const uint64_t rowStart = (b * maxTimeSteps + t) * numClasses;
        const float *x = activations + rowStart;
        float *g = gradients + rowStart;
        if (t < inputLength) {
            float m = x[0];
            for (uint32_t c = 1; c < numClasses; ++c)
                m = fmaxf(m, x[c]);
            float s = 0.0f;
            for (uint32_t c = 0; c < numClasses; ++c)
                s += expf(x[c] - m);
            const float lse = m + logf(s);
            cost += lse - x[0];
            for (uint32_t c = 0; c < numClasses; ++c)
                g[c] = expf(x[c] - lse) - (c == 0 ? 1.0f : 0.0f);
        } else {
            for (uint32_t c = 0; c < numClasses; ++c)
                g[c] = 0.0f;
        }
    }
    costs[b] = cost;
}

__global__ void scaleFloatTensor(float *values, uint64_t numElements, float scale) {
    const uint64_t stride = static_cast<uint64_t>(blockDim.x) * gridDim.x;
    for (uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < numElements; i += stride)
        values[i] = values[i] * scale;
}

__global__ void scaleCtcGradientTensor(float *gradients, const int32_t *inputLengths, uint32_t batchSize,
                                       uint32_t maxTimeSteps, uint32_t numClasses, float scale) {
    const uint64_t total = static_cast<uint64_t>(maxTimeSteps) * numClasses * batchSize;
    const uint64_t stride = static_cast<uint64_t>(blockDim.x) * gridDim.x;
    for (uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < total; i += stride) {
        const uint64_t t = (i / numClasses) % maxTimeSteps;
        const uint64_t b = i / (static_cast<uint64_t>(numClasses) * maxTimeSteps);
        if (t < static_cast<uint32_t>(inputLengths[b]))
            gradients[i] = gradients[i] * scale;
        else
            gradients[i] = 0.0f;
    }
}

void launchScaleFloatTensor(float *values, uint64_t numElements, float scale, Stream stream) {
    if (numElements == 0 || scale == 1.0f)
        return;
    VEXA_CHECK(values != nullptr);
    ScopedGpu streamGpu(stream.getGpuNum());
    vexaLaunch(scaleFloatTensor, dim3(blocksForElements(numElements, 256)), dim3(256), 0, stream.getStream(), values,
               numElements, scale);
}

void launchScaleCtcGradientTensor(float *gradients, const int32_t *inputLengths, uint32_t batchSize,
                                  uint32_t maxTimeSteps, uint32_t numClasses, float scale, Stream stream) {
    VEXA_CHECK(gradients != nullptr);
    VEXA_CHECK(inputLengths != nullptr);
    VEXA_CHECK(batchSize > 0);
    VEXA_CHECK(maxTimeSteps > 0);
    VEXA_CHECK(numClasses > 0);
    const uint64_t total = static_cast<uint64_t>(maxTimeSteps) * numClasses * batchSize;
    ScopedGpu streamGpu(stream.getGpuNum());
    vexaLaunch(scaleCtcGradientTensor, dim3(blocksForElements(total, 256)), dim3(256), 0, stream.getStream(),
               gradients, inputLengths, batchSize, maxTimeSteps, numClasses, scale);
}

}  // namespace

void launchCorrectCtcEmptyTargetRows(const float *activations, const int32_t *labelLengths,
                                     const int32_t *inputLengths, float *costs, float *gradients, uint32_t batchSize,
                                     uint32_t maxTimeSteps, uint32_t numClasses, Stream stream) {
    VEXA_CHECK(activations != nullptr);
    VEXA_CHECK(labelLengths != nullptr);
    VEXA_CHECK(inputLengths != nullptr);
    VEXA_CHECK(costs != nullptr);
    VEXA_CHECK(gradients != nullptr);
    VEXA_CHECK(batchSize > 0);
    VEXA_CHECK(maxTimeSteps > 0);
    VEXA_CHECK(numClasses > 1);
    ScopedGpu streamGpu(stream.getGpuNum());
    vexaLaunch(correctCtcEmptyTargetRows, dim3(batchSize), dim3(1), 0, stream.getStream(), activations, labelLengths,
               inputLengths, costs, gradients, maxTimeSteps, numClasses);
}

void launchScaleCtcLossOutputs(float *costs, float *gradients, const int32_t *inputLengths, uint32_t batchSize,
                               uint32_t maxTimeSteps, uint32_t numClasses, uint64_t numCosts, bool scaleGradients,
                               float costScale, float gradientScale, Stream stream) {
    launchScaleFloatTensor(costs, numCosts, costScale, stream);
    if (scaleGradients)
        launchScaleCtcGradientTensor(gradients, inputLengths, batchSize, maxTimeSteps, numClasses, gradientScale,
                                     stream);
}

}  // namespace VexaImplementation
