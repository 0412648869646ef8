// The fp32 normalisation helpers; see BatchNormFrontendHelpers.h.
#include "Utilities/TensorOperations/DeepLearning/BatchNormFrontendHelpers.h"

#include "Utilities/Common/StatusCheck.h"

#include <VexaPlatform/KernelLaunch.h>

#include <stdexcept>
#include <string>

namespace VexaImplementation {
namespace {

__global__ void computeBatchNormInvVarianceFp32Kernel(const float *variance, float *output, float epsilon,
                                                      uint64_t count) {
    const uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < count)
        output[i] = rsqrtf(variance[i] + epsilon);
}

__global__ void accumulateBatchNormGradientFp32Kernel(float *accumulator, const float *gradient, uint64_t count) {
    const uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < count)
        accumulator[i] = gradient[i] + accumulator[i];
}

dim3 oneThreadPerElement(uint64_t count, const char *operation) {
    const uint64_t blocks = (count + 255) / 256;
    if (blocks > 0x7FFFFFFFull)
        throw std::invalid_argument(std::string(operation) + ": " + std::to_string(count) +
                                    " elements exceed the largest grid of one launch.");
    return dim3(static_cast<uint32_t>(blocks));
}

}  // namespace

void launchComputeBatchNormInvVarianceFp32(const float *variance, float *inverseStandardDeviation, float epsilon,
                                           uint64_t numElements, Stream stream) {
    if (numElements == 0)
        return;
    vexaLaunch(computeBatchNormInvVarianceFp32Kernel,
               oneThreadPerElement(numElements, "launchComputeBatchNormInvVarianceFp32"), dim3(256), 0,
               stream.getStream(), variance, inverseStandardDeviation, epsilon, numElements);
    VEXA_CHECK_STATUS(cudaPeekAtLastError());
}

void launchAccumulateBatchNormGradientFp32(float *accumulator, const float *gradient, uint64_t numElements,
                                           Stream stream) {
    if (numElements == 0)
        return;
    vexaLaunch(accumulateBatchNormGradientFp32Kernel,
               oneThreadPerElement(numElements, "launchAccumulateBatchNormGradientFp32"), dim3(256), 0,
               stream.getStream(), accumulator, gradient, numElements);
    VEXA_CHECK_STATUS(cudaPeekAtLastError());
}

}  // namespace VexaImplementation
