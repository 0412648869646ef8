// Dropout kernels and launchers; see DropOutKernel.h.
#include "DeepLearning/Implementation/Layers/NeuralNetwork/DropOutKernel.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/Misc/StorageElements.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace VexaImplementation {
namespace {

/// One Philox4x32-10 evaluation: counter (g lo, g hi, sequence lo, sequence hi), key (seed lo, hi).
__device__ inline uint4 philox4x32x10(uint4 counter, uint2 key) {
    constexpr unsigned int kM0 = 0xD2511F53u, kM1 = 0xCD9E8D57u, kW0 = 0x9E3779B9u, kW1 = 0xBB67AE85u;
    for (int round = 0; round < 10; ++round) {
        const unsigned int hi0 = __umulhi(kM0, counter.x), lo0 = kM0 * counter.x;
        const unsigned int hi1 = __umulhi(kM1, counter.z), lo1 = kM1 * counter.z;
        counter = make_uint4(hi1 ^ counter.y ^ key.x, lo1, hi0 ^ counter.w ^ key.y, lo0);
        key.x += kW0;
        key.y += kW1;
    }
    return counter;
}

/// The uniform value in (0, 1] of one random word.
__device__ inline float uniformOf(unsigned int word) { return (static_cast<float>(word) + 1.0f) * 2.3283064365386963e-10f; }

template <typename T>
__device__ inline T scaled(T x, float scale) {
    if constexpr (std::is_same_v<T, float>)
        return x * scale;
    else
        return VexaStorageElements::narrowFromFloat<T>(VexaStorageElements::widenToFloat(x) * scale);
}
__device__ inline double scaled(double x, double scale) { return x * scale; }

template <typename T>
__device__ inline T zeroOf() {
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>)
        return T(0);
    else
        return VexaStorageElements::narrowFromFloat<T>(0.0f);
}

/// The four-element group g of both directions: full groups move as one vector when the arrays are
/// aligned to it (kVector), partial groups and misaligned arrays element by element; dropped
/// elements are never read.
template <typename T, typename Scale, bool kVector, bool kForward>
__device__ inline void dropOutGroups(const T *input, T *output, uint64_t numElements, float p, Scale scale,
                                     uint64_t seed, uint64_t sequence) {
    const uint64_t groups = (numElements + 3) / 4;
    const uint64_t stride = static_cast<uint64_t>(blockDim.x) * gridDim.x;
    const uint2 key = make_uint2(static_cast<unsigned int>(seed), static_cast<unsigned int>(seed >> 32));
    for (uint64_t g = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; g < groups; g += stride) {
        const uint64_t first = 4 * g;
        if (kForward && !(p < 1.0f)) {
            for (uint64_t e = first; e < first + 4 && e < numElements; ++e)
                output[e] = zeroOf<T>();
            continue;
        }
        const uint4 words = philox4x32x10(
            make_uint4(static_cast<unsigned int>(g), static_cast<unsigned int>(g >> 32),
                       static_cast<unsigned int>(sequence), static_cast<unsigned int>(sequence >> 32)),
            key);
        const unsigned int word[4] = {words.x, words.y, words.z, words.w};
        if (kVector && first + 4 <= numElements) {
            T values[4];
            memcpy(values, input + first, sizeof(values));
            for (int j = 0; j < 4; ++j)
                values[j] = uniformOf(word[j]) > p ? scaled(values[j], scale) : zeroOf<T>();
            memcpy(output + first, values, sizeof(values));
        } else {
            for (int j = 0; j < 4 && first + j < numElements; ++j)
                output[first + j] = uniformOf(word[j]) > p ? scaled(input[first + j], scale) : zeroOf<T>();
        }
    }
}

template <typename T, bool kVector>
__global__ void dropOutForwardKernel(const T *input, T *output, uint64_t numElements, float p, float scale,
                                     uint64_t seed, uint64_t sequence) {
    dropOutGroups<T, float, kVector, true>(input, output, numElements, p, scale, seed, sequence);
}
template <typename T, bool kVector>
__global__ void dropOutBackwardKernel(const T *input, T *output, uint64_t numElements, float p, float scale,
                                      uint64_t seed, uint64_t sequence) {
    dropOutGroups<T, float, kVector, false>(input, output, numElements, p, scale, seed, sequence);
}
__global__ void dropOutForwardDoubleKernel(const double *input, double *output, uint64_t numElements, float p,
                                           double scale, uint64_t seed, uint64_t sequence) {
    dropOutGroups<double, double, false, true>(input, output, numElements, p, scale, seed, sequence);
}
__global__ void dropOutBackwardDoubleKernel(const double *input, double *output, uint64_t numElements, float p,
                                            double scale, uint64_t seed, uint64_t sequence) {
    dropOutGroups<double, double, false, false>(input, output, numElements, p, scale, seed, sequence);
}

uint32_t blockCount(uint64_t numElements) {
    const uint64_t m = (numElements + 3) / 4 + 255;
    if (m > 0xFFFFFF)
        return 65535;
    return m >= 512 ? static_cast<uint32_t>(m / 256) : 1;
}

template <typename T>
void launchTyped(const void *input, void *output, uint64_t numElements, float p, uint64_t seed, uint64_t sequence,
                 Stream stream, bool forward) {
    const float scale = p < 1.0f ? 1.0f / (1.0f - p) : 0.0f;
    // The vector path moves four elements at once; it needs both arrays aligned to a whole group.
    const bool aligned = reinterpret_cast<uintptr_t>(input) % (4 * sizeof(T)) == 0 &&
                         reinterpret_cast<uintptr_t>(output) % (4 * sizeof(T)) == 0;
    const auto *in = static_cast<const T *>(input);
    auto *out = static_cast<T *>(output);
    const dim3 grid(blockCount(numElements)), block(256);
    if (forward && aligned)
        vexaLaunch((dropOutForwardKernel<T, true>), grid, block, 0, stream.getStream(), in, out, numElements, p, scale, seed, sequence);
    else if (forward)
        vexaLaunch((dropOutForwardKernel<T, false>), grid, block, 0, stream.getStream(), in, out, numElements, p, scale, seed, sequence);
    else if (aligned)
        vexaLaunch((dropOutBackwardKernel<T, true>), grid, block, 0, stream.getStream(), in, out, numElements, p, scale, seed, sequence);
    else
        vexaLaunch((dropOutBackwardKernel<T, false>), grid, block, 0, stream.getStream(), in, out, numElements, p, scale, seed, sequence);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

void launchDouble(const void *input, void *output, uint64_t numElements, float p, uint64_t seed, uint64_t sequence,
                  Stream stream, bool forward) {
    const double scale = p < 1.0f ? 1.0 / (1.0 - static_cast<double>(p)) : 0.0;
    const auto *in = static_cast<const double *>(input);
    auto *out = static_cast<double *>(output);
    if (forward)
        vexaLaunch(dropOutForwardDoubleKernel, dim3(blockCount(numElements)), dim3(256), 0, stream.getStream(), in,
                   out, numElements, p, scale, seed, sequence);
    else
        vexaLaunch(dropOutBackwardDoubleKernel, dim3(blockCount(numElements)), dim3(256), 0, stream.getStream(), in,
                   out, numElements, p, scale, seed, sequence);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

void checkArguments(const void *input, const void *output, uint64_t numElements, float probabilityOfDroppingOut,
                    const char *function, bool forward) {
    auto fail = [&](const char *condition) { VexaError::throwFailedCheck(condition, __FILE__, __LINE__, function); };
    if (input == nullptr)
        fail(forward ? "input != nullptr" : "errorInput != nullptr");
    if (output == nullptr)
        fail(forward ? "output != nullptr" : "errorOutput != nullptr");
    if (!(numElements > 0))
        fail("numElements > 0");
    if (!(probabilityOfDroppingOut > 0.0f))
        fail("probabilityOfDroppingOut > 0.0f");
    if (!(probabilityOfDroppingOut <= 1.0f))
        fail("probabilityOfDroppingOut <= 1.0f");
}

void launchDropOut(const void *input, void *output, DataType dataType, uint64_t numElements, float p, uint64_t seed,
                   uint64_t sequence, Stream stream, bool forward) {
    checkArguments(input, output, numElements, p, forward ? "launchDropOutForward" : "launchDropOutBackward", forward);
    switch (dataType) {
        case DataType::FP16: return launchTyped<__half>(input, output, numElements, p, seed, sequence, stream, forward);
        case DataType::FP32: return launchTyped<float>(input, output, numElements, p, seed, sequence, stream, forward);
        case DataType::BF16:
            return launchTyped<__nv_bfloat16>(input, output, numElements, p, seed, sequence, stream, forward);
        case DataType::FP64: return launchDouble(input, output, numElements, p, seed, sequence, stream, forward);
        default: throw std::invalid_argument("Native DropOut kernel supports only FP16, FP32, FP64, and BF16 tensors.");
    }
}

}  // namespace

void launchDropOutForward(const void *input, void *output, DataType dataType, uint64_t numElements,
                          float probabilityOfDroppingOut, uint64_t seed, uint64_t sequence, Stream stream) {
    launchDropOut(input, output, dataType, numElements, probabilityOfDroppingOut, seed, sequence, stream, true);
}

void launchDropOutBackward(const void *errorInput, void *errorOutput, DataType dataType, uint64_t numElements,
                           float probabilityOfDroppingOut, uint64_t seed, uint64_t sequence, Stream stream) {
    launchDropOut(errorInput, errorOutput, dataType, numElements, probabilityOfDroppingOut, seed, sequence, stream,
                  false);
}

void launchBfloat16DropOutForward(const void *input, void *output, uint64_t numElements,
                                  float probabilityOfDroppingOut, uint64_t seed, uint64_t sequence, Stream stream) {
    launchDropOut(input, output, DataType::BF16, numElements, probabilityOfDroppingOut, seed, sequence, stream, true);
}

void launchBfloat16DropOutBackward(const void *errorInput, void *errorOutput, uint64_t numElements,
                                   float probabilityOfDroppingOut, uint64_t seed, uint64_t sequence, Stream stream) {
    launchDropOut(errorInput, errorOutput, DataType::BF16, numElements, probabilityOfDroppingOut, seed, sequence,
                  stream, false);
}

}  // namespace VexaImplementation
