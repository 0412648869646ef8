// Binary cross-entropy kernels and their launcher; see CrossEntropyLoss.h.
#include "Utilities/TensorOperations/Loss/CrossEntropyLoss.h"

#include "Utilities/TensorOperations/Loss/LossElements.cuh"
#include "Utilities/TensorOperations/Loss/LossLaunch.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_fp16.h>

using namespace VexaLossElements;

namespace {

/// A label is positive when it is not zero (fp16 and fp32 -0.0 are negative, NaN positive).
template <typename LABEL_TYPE>
__device__ inline bool isPositiveLabel(LABEL_TYPE label) {
    if constexpr (std::is_same_v<LABEL_TYPE, __half>)
        return (__half_as_ushort(label) & 0x7FFF) != 0;
    else
        return label != LABEL_TYPE(0);
}

/// The clamping bounds in the prediction type: the floor for positive labels, the cap for negative.
template <typename PREDICTION_TYPE>
struct BinaryBounds;
template <>
struct BinaryBounds<float> {
    __device__ static float floor() { return 1.0e-36f; }
    __device__ static float cap() { return 0.99999988f; }
};
template <>
struct BinaryBounds<__half> {
    __device__ static __half floor() { return __float2half_rn(6.2e-5f); }
    __device__ static __half cap() { return __float2half_rn(0.9995f); }
};

template <typename P>
__device__ inline P subtract(P a, P b) {
    if constexpr (std::is_same_v<P, __half>)
        return __hsub(a, b);
    else
        return a - b;
}
template <typename P>
__device__ inline P multiply(P a, P b) {
    if constexpr (std::is_same_v<P, __half>)
        return __hmul(a, b);
    else
        return a * b;
}

/// One element: gradient (p - y) x scale in the prediction type from the sanitised p, then the
/// one-sided clamp and -ln in fp32; the loss is weighted after its first rounding.
template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE, bool kScaled>
__device__ inline void binaryCrossEntropyElement(uint64_t i, const LABEL_TYPE *labels, const PREDICTION_TYPE *predictions,
                                                 LOSS_TYPE *loss, PREDICTION_TYPE *gradient, bool computeGradient,
                                                 float gradientScale, float lossWeight) {
    using P = PREDICTION_TYPE;
    const bool positive = isPositiveLabel(labels[i]);
    P p = predictions[i];
    const bool finitePrediction = isFiniteValue(p);
    if (!finitePrediction)
        p = fromFloat<P>(0.0f);
    if (computeGradient) {
        P g = positive ? subtract(p, fromFloat<P>(1.0f)) : p;
        if constexpr (kScaled)
            g = multiply(g, fromFloat<P>(gradientScale));
        gradient[i] = g;
    }
    P x;
    if (positive) {
        x = toFloat(p) < toFloat(BinaryBounds<P>::floor()) ? BinaryBounds<P>::floor() : p;
    } else {
        const P capped = toFloat(p) > toFloat(BinaryBounds<P>::cap()) ? BinaryBounds<P>::cap() : p;
        x = subtract(fromFloat<P>(1.0f), capped);
    }
    LOSS_TYPE value = fromFloat<LOSS_TYPE>(brokenPredictionLoss(finitePrediction, -logf(toFloat(x))));
    if constexpr (kScaled)
        value = fromFloat<LOSS_TYPE>(toFloat(value) * lossWeight);
    loss[i] = value;
}

template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE, bool kScaled>
__device__ inline void binaryCrossEntropyBlock(uint32_t batchSize, const void *labels_d, const void *predictions_d,
                                               void *loss_d, void *gradient_d, bool computeGradient,
                                               float gradientScale, float lossWeight) {
    const uint64_t first = static_cast<uint64_t>(blockIdx.x) * VexaLossLaunch::kElementsPerBlock + threadIdx.x;
    for (uint32_t k = 0; k < 4; ++k) {
        const uint64_t i = first + 256ull * k;
        if (i >= batchSize)
            return;
        binaryCrossEntropyElement<LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE, kScaled>(
            i, static_cast<const LABEL_TYPE *>(labels_d), static_cast<const PREDICTION_TYPE *>(predictions_d),
            static_cast<LOSS_TYPE *>(loss_d), static_cast<PREDICTION_TYPE *>(gradient_d), computeGradient,
            gradientScale, lossWeight);
    }
}

template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
__global__ void elementWiseBinaryCrossEntropyLoss(uint32_t batchSize, const void *labels_d, const void *predictions_d,
                                                  void *loss_d, void *gradient_d, bool computeGradient) {
    binaryCrossEntropyBlock<LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE, false>(batchSize, labels_d, predictions_d, loss_d,
                                                                          gradient_d, computeGradient, 1.0f, 1.0f);
}

template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
__global__ void elementWiseBinaryCrossEntropyLoss_withScale(uint32_t batchSize, const void *labels_d,
                                                            const void *predictions_d, void *loss_d, void *gradient_d,
                                                            bool computeGradient, float gradientScale,
                                                            float lossWeight) {
    binaryCrossEntropyBlock<LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE, true>(
        batchSize, labels_d, predictions_d, loss_d, gradient_d, computeGradient, gradientScale, lossWeight);
}

}  // namespace

template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
void launchElementWiseBinaryCrossEntropyLoss(void *labels_d, void *predictions_d, void *loss_d, void *gradient_d,
                                             uint32_t batchSize, bool computeGradient, uint32_t lossScalingFactor,
                                             float lossWeight, VexaImplementation::Stream stream) {
    VexaImplementation::ScopedGpu streamGpu(stream.getGpuNum());
    const dim3 grid(VexaLossLaunch::elementWiseBlocks(batchSize, "launchElementWiseBinaryCrossEntropyLoss"));
    if (batchSize == 0)
        return;
    const float gradientScale = static_cast<float>(lossScalingFactor) * lossWeight;
    if (lossWeight == 1.0f && (!computeGradient || gradientScale == 1.0f))
        vexaLaunch((elementWiseBinaryCrossEntropyLoss<LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE>), grid,
                   dim3(VexaLossLaunch::kThreads), 0, stream.getStream(), batchSize, labels_d, predictions_d, loss_d,
                   gradient_d, computeGradient);
    else
        vexaLaunch((elementWiseBinaryCrossEntropyLoss_withScale<LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE>), grid,
                   dim3(VexaLossLaunch::kThreads), 0, stream.getStream(), batchSize, labels_d, predictions_d, loss_d,
                   gradient_d, computeGradient, gradientScale, lossWeight);
}

#define VEXA_INSTANTIATE_BINARY(L, P, O)                                                                   \
    template void launchElementWiseBinaryCrossEntropyLoss<L, P, O>(void *, void *, void *, void *, uint32_t, \
                                                                   bool, uint32_t, float,                    \
                                                                   VexaImplementation::Stream);
#define VEXA_INSTANTIATE_BINARY_LABEL(L) \
    VEXA_INSTANTIATE_BINARY(L, __half, __half) \
    VEXA_INSTANTIATE_BINARY(L, __half, float)  \
    VEXA_INSTANTIATE_BINARY(L, float, __half)  \
    VEXA_INSTANTIATE_BINARY(L, float, float)
VEXA_INSTANTIATE_BINARY_LABEL(bool)
VEXA_INSTANTIATE_BINARY_LABEL(uint8_t)
VEXA_INSTANTIATE_BINARY_LABEL(uint16_t)
VEXA_INSTANTIATE_BINARY_LABEL(uint32_t)
VEXA_INSTANTIATE_BINARY_LABEL(__half)
VEXA_INSTANTIATE_BINARY_LABEL(float)
