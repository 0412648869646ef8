// Categorical cross-entropy kernels (one-hot and class-index labels) and their launchers; see
// CrossEntropyLoss.h. Element positions are 64-bit: numClasses x batchSize may exceed 2^32.
#include "Utilities/TensorOperations/Loss/CrossEntropyLoss.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/TensorOperations/Loss/LossElements.cuh"
#include "Utilities/TensorOperations/Loss/LossLaunch.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_fp16.h>

using namespace VexaLossElements;

namespace {

/// The probability floor of a prediction type, compared in that type.
template <typename P>
__device__ inline P probabilityFloor() {
    if constexpr (std::is_same_v<P, __half>)
        return __float2half_rn(6.2e-5f);
    else
        return 1e-36f;
}

template <typename P>
__device__ inline P sanitisedPrediction(P p) {
    return isFiniteValue(p) ? p : fromFloat<P>(0.0f);
}

template <typename P>
__device__ inline float clampedLogProbability(P p) {
    return logf(toFloat(toFloat(p) < toFloat(probabilityFloor<P>()) ? probabilityFloor<P>() : p));
}

template <typename LOSS_TYPE>
__device__ inline LOSS_TYPE weightedLoss(float loss, bool weighted, float lossWeight) {
    LOSS_TYPE value = fromFloat<LOSS_TYPE>(loss);
    if (weighted)
        value = fromFloat<LOSS_TYPE>(toFloat(value) * lossWeight);
    return value;
}

/// Calls element(e, row, classNumber) for the up to four elements of this thread (1024 per block,
/// 256 apart). Only the first element's row takes a division: each later one moves on by the
/// rows and classes of 256 elements (a division per element was most of a short row's time).
template <typename Element>
__device__ inline void forEachCategoricalElement(uint32_t numClasses, uint32_t batchSize, Element element) {
    const uint64_t elements = static_cast<uint64_t>(numClasses) * batchSize;
    const uint64_t first = static_cast<uint64_t>(blockIdx.x) * VexaLossLaunch::kElementsPerBlock + threadIdx.x;
    if (first >= elements)
        return;
    uint64_t row = first / numClasses;
    uint32_t classNumber = static_cast<uint32_t>(first - row * numClasses);
    const uint32_t stepRows = 256 / numClasses, stepClasses = 256 % numClasses;
    for (uint32_t k = 0; k < 4; ++k) {
        const uint64_t e = first + 256ull * k;
        if (e >= elements)
            return;
        element(e, row, classNumber);
        row += stepRows;
        classNumber += stepClasses;  // both below numClasses, so one wrap at most
        if (classNumber >= numClasses) {
            classNumber -= numClasses;
            ++row;
        }
    }
}

template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE, bool kScaled>
__device__ inline void oneHotBody(uint32_t numClasses, uint32_t batchSize, const void *labels_d,
                                  const void *predictions_d, void *loss_d, void *gradient_d, bool computeGradient,
                                  float gradientScale, float lossWeight) {
    const auto *labels = static_cast<const LABEL_TYPE *>(labels_d);
    const auto *predictions = static_cast<const PREDICTION_TYPE *>(predictions_d);
    forEachCategoricalElement(numClasses, batchSize, [&](uint64_t e, uint64_t, uint32_t) {
        const float y = labelToFloat(labels[e]);
        const bool finitePrediction = isFiniteValue(predictions[e]);
        const PREDICTION_TYPE p = sanitisedPrediction(predictions[e]);
        if (computeGradient) {
            float g = toFloat(p) - y;
            if constexpr (kScaled)
                g *= gradientScale;
            static_cast<PREDICTION_TYPE *>(gradient_d)[e] = fromFloat<PREDICTION_TYPE>(g);
        }
        static_cast<LOSS_TYPE *>(loss_d)[e] = weightedLoss<LOSS_TYPE>(
            brokenPredictionLoss(finitePrediction, -(y * clampedLogProbability(p))), kScaled, lossWeight);
    });
}

template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE, bool kScaled>
__device__ inline void classIndexBody(uint32_t numClasses, uint32_t batchSize, const void *labels_d,
                                      const void *predictions_d, void *loss_d, void *gradient_d, bool computeGradient,
                                      float gradientScale, float lossWeight) {
    using P = PREDICTION_TYPE;
    const auto *labels = static_cast<const LABEL_TYPE *>(labels_d);
    const auto *predictions = static_cast<const P *>(predictions_d);
    forEachCategoricalElement(numClasses, batchSize, [&](uint64_t e, uint64_t row, uint32_t classNumber) {
        const uint32_t target = static_cast<uint32_t>(labels[row]);
        const bool finitePrediction = isFiniteValue(predictions[e]);
        const P p = sanitisedPrediction(predictions[e]);
        float loss = 0.0f;
        P g = p;
        if (classNumber == target) {
            loss = -clampedLogProbability(p);
            if constexpr (std::is_same_v<P, __half>)
                g = __hsub(p, __float2half_rn(1.0f));
            else
                g = p - 1.0f;
        }
        if (computeGradient) {
            if constexpr (kScaled) {
                if constexpr (std::is_same_v<P, __half>)
                    g = __hmul(g, __float2half_rn(gradientScale));
                else
                    g *= gradientScale;
            }
            static_cast<P *>(gradient_d)[e] = g;
        }
        static_cast<LOSS_TYPE *>(loss_d)[e] =
            weightedLoss<LOSS_TYPE>(brokenPredictionLoss(finitePrediction, loss), kScaled, lossWeight);
    });
}

template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
__global__ void elementWiseCategoricalCrossEntropyLoss_oneHotLabels(uint32_t numClasses, uint32_t batchSize,
                                                                    const void *labels_d, const void *predictions_d,
                                                                    void *loss_d, void *gradient_d,
                                                                    bool computeGradient) {
    oneHotBody<LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE, false>(numClasses, batchSize, labels_d, predictions_d, loss_d,
                                                             gradient_d, computeGradient, 1.0f, 1.0f);
}

template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
__global__ void elementWiseCategoricalCrossEntropyLoss_oneHotLabels_withScale(
    uint32_t numClasses, uint32_t batchSize, const void *labels_d, const void *predictions_d, void *loss_d,
    void *gradient_d, bool computeGradient, float gradientScale, float lossWeight) {
    oneHotBody<LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE, true>(numClasses, batchSize, labels_d, predictions_d, loss_d,
                                                            gradient_d, computeGradient, gradientScale, lossWeight);
}

template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
__global__ void elementWiseCategoricalCrossEntropyLoss_classIndexLabels(uint32_t numClasses, uint32_t batchSize,
                                                                        const void *labels_d,
                                                                        const void *predictions_d, void *loss_d,
                                                                        void *gradient_d, bool computeGradient) {
    classIndexBody<LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE, false>(numClasses, batchSize, labels_d, predictions_d,
                                                                 loss_d, gradient_d, computeGradient, 1.0f, 1.0f);
}

template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
__global__ void elementWiseCategoricalCrossEntropyLoss_classIndexLabels_withScale(
    uint32_t numClasses, uint32_t batchSize, const void *labels_d, const void *predictions_d, void *loss_d,
    void *gradient_d, bool computeGradient, float gradientScale, float lossWeight) {
    classIndexBody<LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE, true>(numClasses, batchSize, labels_d, predictions_d,
                                                                loss_d, gradient_d, computeGradient, gradientScale,
                                                                lossWeight);
}

/// The launch frame of both label kinds: grid, device switch, plain or weighted kernel. The kernels
/// are template arguments, not pointer parameters: a kernel the launch names at compile time runs
/// through its thread loop on the emulated platform, where one reached through a pointer runs on
/// fibers and never counts as brief work a submitter may run itself.
template <auto plain, auto scaled>
void launchCategorical(void *labels_d, void *predictions_d, void *loss_d, void *gradient_d, uint32_t numClasses,
                       uint32_t batchSize, bool computeGradient, uint32_t lossScalingFactor, float lossWeight,
                       VexaImplementation::Stream stream) {
    const uint64_t elements = static_cast<uint64_t>(numClasses) * batchSize;
    const dim3 grid(VexaLossLaunch::elementWiseBlocks(elements, "Categorical cross-entropy"));
    VexaImplementation::ScopedGpu streamGpu(stream.getGpuNum());
    if (elements == 0)
        return;
    const float gradientScale = static_cast<float>(lossScalingFactor) * lossWeight;
    if (lossWeight == 1.0f && (!computeGradient || gradientScale == 1.0f))
        vexaLaunch(plain, grid, dim3(VexaLossLaunch::kThreads), 0, stream.getStream(),
                                   numClasses, batchSize, labels_d, predictions_d, loss_d, gradient_d,
                                   computeGradient);
    else
        vexaLaunch(scaled, grid, dim3(VexaLossLaunch::kThreads), 0, stream.getStream(),
                                   numClasses, batchSize, labels_d, predictions_d, loss_d, gradient_d,
                                   computeGradient, gradientScale, lossWeight);
}

}  // namespace

template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
void launchElementWiseCategoricalCrossEntropyLoss_oneHotLabels(void *labels_d, void *predictions_d, void *loss_d,
                                                              void *gradient_d, uint32_t numClasses,
                                                              uint32_t batchSize, bool computeGradient,
                                                              uint32_t lossScalingFactor, float lossWeight,
                                                              VexaImplementation::Stream stream) {
    launchCategorical<elementWiseCategoricalCrossEntropyLoss_oneHotLabels<LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE>,
                      elementWiseCategoricalCrossEntropyLoss_oneHotLabels_withScale<LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE>>(
        labels_d, predictions_d, loss_d, gradient_d, numClasses, batchSize, computeGradient, lossScalingFactor,
        lossWeight, stream);
}

template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
void launchElementWiseCategoricalCrossEntropyLoss_classIndexLabels(void *labels_d, void *predictions_d, void *loss_d,
                                                                  void *gradient_d, uint32_t numClasses,
                                                                  uint32_t batchSize, bool computeGradient,
                                                                  uint32_t lossScalingFactor, float lossWeight,
                                                                  VexaImplementation::Stream stream) {
    if constexpr (std::is_same_v<LABEL_TYPE, uint8_t> || std::is_same_v<LABEL_TYPE, uint16_t> ||
                  std::is_same_v<LABEL_TYPE, uint32_t>) {
        launchCategorical<
            elementWiseCategoricalCrossEntropyLoss_classIndexLabels<LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE>,
            elementWiseCategoricalCrossEntropyLoss_classIndexLabels_withScale<LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE>>(
            labels_d, predictions_d, loss_d, gradient_d, numClasses, batchSize, computeGradient, lossScalingFactor,
            lossWeight, stream);
    } else {
        VEXA_UNREACHABLE();
    }
}

#define VEXA_INSTANTIATE_CATEGORICAL(L, P, O)                                                                     \
    template void launchElementWiseCategoricalCrossEntropyLoss_oneHotLabels<L, P, O>(                             \
        void *, void *, void *, void *, uint32_t, uint32_t, bool, uint32_t, float, VexaImplementation::Stream);   \
    template void launchElementWiseCategoricalCrossEntropyLoss_classIndexLabels<L, P, O>(                         \
        void *, void *, void *, void *, uint32_t, uint32_t, bool, uint32_t, float, VexaImplementation::Stream);
#define VEXA_INSTANTIATE_CATEGORICAL_LABEL(L)       \
    VEXA_INSTANTIATE_CATEGORICAL(L, __half, __half) \
    VEXA_INSTANTIATE_CATEGORICAL(L, __half, float)  \
    VEXA_INSTANTIATE_CATEGORICAL(L, float, __half)  \
    VEXA_INSTANTIATE_CATEGORICAL(L, float, float)
VEXA_INSTANTIATE_CATEGORICAL_LABEL(bool)
VEXA_INSTANTIATE_CATEGORICAL_LABEL(uint8_t)
VEXA_INSTANTIATE_CATEGORICAL_LABEL(uint16_t)
VEXA_INSTANTIATE_CATEGORICAL_LABEL(uint32_t)
VEXA_INSTANTIATE_CATEGORICAL_LABEL(__half)
VEXA_INSTANTIATE_CATEGORICAL_LABEL(float)
