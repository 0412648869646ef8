// The one kernel template of the element-wise regression losses (absolute, squared and percentage
// error): a rule computes one element's loss and gradient; the template maps threads to elements.
#pragma once

#include "Utilities/TensorOperations/Loss/LossElements.cuh"
#include "Utilities/TensorOperations/Loss/LossLaunch.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cstdint>

namespace VexaLossElements {

/// Extra arguments of a rule (the percentage error's epsilon and clip; unused by the others).
struct ElementWiseLossParameters {
    float epsilon = 0.0f;
    float maxMagnitude = 0.0f;
};

/// Thread t of block b handles elements b x 1024 + t + 256k, k = 0..3, each tested against the count,
/// so nothing outside the arrays is read or written; positions are 64-bit.
template <typename Rule, typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
__global__ void elementWiseLossKernel(const LABEL_TYPE *labels, const PREDICTION_TYPE *predictions, LOSS_TYPE *loss,
                                      PREDICTION_TYPE *gradient, uint64_t numElements, bool computeGradient,
                                      ElementWiseLossParameters parameters) {
    const uint64_t first = static_cast<uint64_t>(blockIdx.x) * VexaLossLaunch::kElementsPerBlock + threadIdx.x;
    for (uint32_t k = 0; k < 4; ++k) {
        const uint64_t i = first + 256ull * k;
        if (i >= numElements)
            return;
        PREDICTION_TYPE g;
        loss[i] = Rule::template element<LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE>(labels[i], predictions[i],
                                                                                computeGradient, parameters, g);
        if (computeGradient)
            gradient[i] = g;
    }
}

/// Launches `Rule` over predictionsPerExample x batchSize elements (formed in 64 bits) with the
/// stream's GPU active: blocks of min(n, 256) threads, 1024 elements per block.
template <typename Rule, typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
void launchElementWiseLoss(const char *operation, void *labels_d, void *predictions_d, void *loss_d, void *gradient_d,
                           uint32_t predictionsPerExample, uint32_t batchSize, bool computeGradient,
                           VexaImplementation::Stream stream, ElementWiseLossParameters parameters = {}) {
    const uint64_t numElements = static_cast<uint64_t>(predictionsPerExample) * batchSize;
    const dim3 grid(VexaLossLaunch::elementWiseBlocks(numElements, operation));
    const dim3 block(static_cast<uint32_t>(numElements < VexaLossLaunch::kThreads ? numElements : VexaLossLaunch::kThreads));
    VexaImplementation::ScopedGpu streamGpu(stream.getGpuNum());
    if (numElements == 0)
        return;
    vexaLaunch((elementWiseLossKernel<Rule, LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE>), grid, block, 0,
               stream.getStream(), static_cast<const LABEL_TYPE *>(labels_d),
               static_cast<const PREDICTION_TYPE *>(predictions_d), static_cast<LOSS_TYPE *>(loss_d),
               static_cast<PREDICTION_TYPE *>(gradient_d), numElements, computeGradient, parameters);
}

/// The label and the prediction in the working type W (the loss type): the label through fp32.
template <typename W, typename LABEL_TYPE, typename PREDICTION_TYPE>
__device__ inline void loadInWorkingType(LABEL_TYPE label, PREDICTION_TYPE prediction, W &y, W &p) {
    y = fromFloat<W>(labelToFloat(label));
    if constexpr (std::is_same_v<W, PREDICTION_TYPE>)
        p = prediction;
    else
        p = fromFloat<W>(toFloat(prediction));
}

template <typename W>
__device__ inline W subtractIn(W a, W b) {
    if constexpr (std::is_same_v<W, __half>)
        return __hsub(a, b);
    else
        return a - b;
}

template <typename W>
__device__ inline W multiplyIn(W a, W b) {
    if constexpr (std::is_same_v<W, __half>)
        return __hmul(a, b);
    else
        return a * b;
}

/// A working-type value as the prediction type.
template <typename PREDICTION_TYPE, typename W>
__device__ inline PREDICTION_TYPE toPrediction(W value) {
    if constexpr (std::is_same_v<W, PREDICTION_TYPE>)
        return value;
    else
        return fromFloat<PREDICTION_TYPE>(toFloat(value));
}

}  // namespace VexaLossElements

/// The 36 instances of an element-wise loss launcher: nine label types x fp16/fp32 predictions x
/// fp16/fp32 loss. MACRO(L, P, O).
#define VEXA_ELEMENT_WISE_LOSS_LABEL_INSTANCES(MACRO, L) \
    MACRO(L, __half, __half)                             \
    MACRO(L, __half, float)                              \
    MACRO(L, float, __half)                              \
    MACRO(L, float, float)
#define VEXA_ELEMENT_WISE_LOSS_INSTANCES(MACRO)               \
    VEXA_ELEMENT_WISE_LOSS_LABEL_INSTANCES(MACRO, __half)     \
    VEXA_ELEMENT_WISE_LOSS_LABEL_INSTANCES(MACRO, float)      \
    VEXA_ELEMENT_WISE_LOSS_LABEL_INSTANCES(MACRO, uint32_t)   \
    VEXA_ELEMENT_WISE_LOSS_LABEL_INSTANCES(MACRO, uint16_t)   \
    VEXA_ELEMENT_WISE_LOSS_LABEL_INSTANCES(MACRO, uint8_t)    \
    VEXA_ELEMENT_WISE_LOSS_LABEL_INSTANCES(MACRO, int32_t)    \
    VEXA_ELEMENT_WISE_LOSS_LABEL_INSTANCES(MACRO, int16_t)    \
    VEXA_ELEMENT_WISE_LOSS_LABEL_INSTANCES(MACRO, int8_t)     \
    VEXA_ELEMENT_WISE_LOSS_LABEL_INSTANCES(MACRO, bool)
