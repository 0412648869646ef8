// The per-row softmax cross-entropy kernel and its launchers; see
// SparseCategoricalCrossEntropyWithLogitsLoss.h. Element positions are 64-bit, so rowCapacity x
// numClasses may exceed 2^32.
#include "Utilities/TensorOperations/Loss/SparseCategoricalCrossEntropyWithLogitsLoss.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/TensorOperations/Loss/LossElements.cuh"
#include "Utilities/TensorOperations/Misc/BlockSharedArray.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_fp16.h>

#include <stdexcept>
#include <string>

using namespace VexaLossElements;

namespace {

constexpr uint32_t kRowThreads = 256;

template <typename MASK_TYPE>
__device__ inline bool maskKeepsRow(MASK_TYPE value) {
    if constexpr (std::is_same_v<MASK_TYPE, bool>)
        return value;
    else if constexpr (std::is_same_v<MASK_TYPE, uint8_t>)
        return value != 0;
    else
        return toFloat(value) > 0.5f;
}

/// Non-finite logits take no part in the softmax.
__device__ inline float sanitisedLogit(float x) { return isfinite(x) ? x : -INFINITY; }

/// The row reduction's partials, one array for every instantiation (Note [Shared arrays keyed by use]).
struct RowReductionScratchTag;

template <typename LABEL_TYPE, typename LOGIT_TYPE, typename LOSS_TYPE, typename MASK_TYPE>
__global__ void sparseCategoricalCrossEntropyWithLogitsKernel(
    uint32_t numClasses, uint32_t rowCapacity, const LABEL_TYPE *labels_d, const LOGIT_TYPE *logits_d,
    const MASK_TYPE *mask_d, LOSS_TYPE *loss_d, LOGIT_TYPE *gradient_d, const void *activeCount_d,
    bool activeCountIsUint64, bool computeGradient, float gradientScale, float lossWeight, bool hasIgnoreIndex,
    uint32_t ignoreIndex, bool hasMask) {
    float *const scratch = VexaImplementation::blockSharedArray<RowReductionScratchTag, float, kRowThreads>();
    __shared__ float rowMaxShared, sumExpShared, targetLogitShared;
    __shared__ uint32_t labelShared;
    __shared__ bool validShared;
    const uint32_t row = blockIdx.x, t = threadIdx.x, B = blockDim.x;
    if (row >= rowCapacity)
        return;
    if (activeCount_d != nullptr) {
        const uint64_t active = activeCountIsUint64 ? *static_cast<const uint64_t *>(activeCount_d)
                                                    : *static_cast<const uint32_t *>(activeCount_d);
        if (row >= active)
            return;
    }
    const LOGIT_TYPE *logits = logits_d + static_cast<uint64_t>(row) * numClasses;
    if (t == 0) {
        const uint32_t label = static_cast<uint32_t>(labels_d[row]);
        bool valid = !(hasIgnoreIndex && label == ignoreIndex);
        if (valid && hasMask)
            valid = maskKeepsRow(mask_d[row]);
        labelShared = label;
        validShared = valid && label < numClasses;
    }
    __syncthreads();
    const uint32_t label = labelShared;
    const bool valid = validShared;

    float partialMax = -INFINITY;
    for (uint32_t c = t; c < numClasses; c += B)
        partialMax = fmaxf(partialMax, sanitisedLogit(toFloat(logits[c])));
    scratch[t] = partialMax;
    __syncthreads();
    for (uint32_t s = B / 2; s > 0; s /= 2) {
        if (t < s)
            scratch[t] = fmaxf(scratch[t], scratch[t + s]);
        __syncthreads();
    }
    if (t == 0)
        rowMaxShared = scratch[0];
    __syncthreads();
    const float m = rowMaxShared;

    float partialSum = 0.0f;
    for (uint32_t c = t; c < numClasses; c += B)
        partialSum += expf(sanitisedLogit(toFloat(logits[c])) - m);
    scratch[t] = partialSum;
    __syncthreads();
    for (uint32_t s = B / 2; s > 0; s /= 2) {
        if (t < s)
            scratch[t] += scratch[t + s];
        __syncthreads();
    }
    if (t == 0) {
        sumExpShared = scratch[0];
        targetLogitShared = valid ? toFloat(logits[label]) : 0.0f;
    }
    __syncthreads();
    const float S = sumExpShared;

    if (computeGradient) {
        const float inv = S > 0.0f ? 1.0f / S : 0.0f;
        LOGIT_TYPE *gradient = gradient_d + static_cast<uint64_t>(row) * numClasses;
        for (uint32_t c = t; c < numClasses; c += B) {
            float g = 0.0f;
            if (valid)
                g = (expf(sanitisedLogit(toFloat(logits[c])) - m) * inv - (c == label ? 1.0f : 0.0f)) * gradientScale;
            gradient[c] = fromFloat<LOGIT_TYPE>(g);
        }
    }
    if (t == 0)
        loss_d[row] = fromFloat<LOSS_TYPE>(valid ? (m + logf(S) - targetLogitShared) * lossWeight : 0.0f);
}

}  // namespace

template <typename LABEL_TYPE, typename LOGIT_TYPE, typename LOSS_TYPE, typename MASK_TYPE>
void launchSparseCategoricalCrossEntropyWithLogitsImpl(void *labels_d, void *logits_d, void *mask_d, void *loss_d,
                                                       void *gradient_d, void *activeCount_d,
                                                       VexaImplementation::DataType activeCountDataType,
                                                       uint32_t numClasses, uint32_t rowCapacity,
                                                       bool computeGradient, uint32_t lossScalingFactor,
                                                       float lossWeight, bool hasIgnoreIndex, uint32_t ignoreIndex,
                                                       bool hasMask, VexaImplementation::Stream stream) {
    VEXA_CHECK(numClasses > 1);
    VEXA_CHECK(rowCapacity > 0);
    VEXA_CHECK(labels_d != nullptr);
    VEXA_CHECK(logits_d != nullptr);
    VEXA_CHECK(loss_d != nullptr);
    VEXA_CHECK(!computeGradient || gradient_d != nullptr);
    VEXA_CHECK(!hasMask || mask_d != nullptr);
    VEXA_CHECK(activeCount_d == nullptr || activeCountDataType == VexaImplementation::DataType::UINT32 ||
               activeCountDataType == VexaImplementation::DataType::UINT64);
    if (rowCapacity > 0x7FFFFFFFu)
        throw std::invalid_argument("Sparse categorical cross-entropy: " + std::to_string(rowCapacity) +
                                    " rows exceed the largest grid of one launch.");
    VexaImplementation::ScopedGpu streamGpu(stream.getGpuNum());
    const float gradientScale = static_cast<float>(lossScalingFactor) * lossWeight;
    vexaLaunch((sparseCategoricalCrossEntropyWithLogitsKernel<LABEL_TYPE, LOGIT_TYPE, LOSS_TYPE, MASK_TYPE>),
               dim3(rowCapacity), dim3(kRowThreads), 0, stream.getStream(), numClasses, rowCapacity,
               static_cast<const LABEL_TYPE *>(labels_d), static_cast<const LOGIT_TYPE *>(logits_d),
               static_cast<const MASK_TYPE *>(mask_d), static_cast<LOSS_TYPE *>(loss_d),
               static_cast<LOGIT_TYPE *>(gradient_d), static_cast<const void *>(activeCount_d),
               activeCountDataType == VexaImplementation::DataType::UINT64, computeGradient, gradientScale,
               lossWeight, hasIgnoreIndex, ignoreIndex, hasMask);
}

template <typename LABEL_TYPE, typename LOGIT_TYPE, typename LOSS_TYPE, typename MASK_TYPE>
void launchSparseCategoricalCrossEntropyWithLogits(void *labels_d, void *logits_d, void *mask_d, void *loss_d,
                                                   void *gradient_d, uint32_t numClasses, uint32_t rowCapacity,
                                                   bool computeGradient, uint32_t lossScalingFactor,
                                                   float lossWeight, bool hasIgnoreIndex, uint32_t ignoreIndex,
                                                   bool hasMask, VexaImplementation::Stream stream) {
    launchSparseCategoricalCrossEntropyWithLogitsImpl<LABEL_TYPE, LOGIT_TYPE, LOSS_TYPE, MASK_TYPE>(
        labels_d, logits_d, mask_d, loss_d, gradient_d, nullptr, VexaImplementation::DataType::UINT32, numClasses,
        rowCapacity, computeGradient, lossScalingFactor, lossWeight, hasIgnoreIndex, ignoreIndex, hasMask, stream);
}

template <typename LABEL_TYPE, typename LOGIT_TYPE, typename LOSS_TYPE, typename MASK_TYPE>
void launchRaggedSparseCategoricalCrossEntropyWithLogits(void *labels_d, void *logits_d, void *mask_d, void *loss_d,
                                                         void *gradient_d, void *activeCount_d,
                                                         VexaImplementation::DataType activeCountDataType,
                                                         uint32_t numClasses, uint32_t rowCapacity,
                                                         bool computeGradient, uint32_t lossScalingFactor,
                                                         float lossWeight, bool hasIgnoreIndex, uint32_t ignoreIndex,
                                                         bool hasMask, VexaImplementation::Stream stream) {
    VEXA_CHECK(activeCount_d != nullptr);
    launchSparseCategoricalCrossEntropyWithLogitsImpl<LABEL_TYPE, LOGIT_TYPE, LOSS_TYPE, MASK_TYPE>(
        labels_d, logits_d, mask_d, loss_d, gradient_d, activeCount_d, activeCountDataType, numClasses, rowCapacity,
        computeGradient, lossScalingFactor, lossWeight, hasIgnoreIndex, ignoreIndex, hasMask, stream);
}

#define VEXA_SCCE_ARGUMENTS_WITH_COUNT                                                                           \
    void *, void *, void *, void *, void *, void *, VexaImplementation::DataType, uint32_t, uint32_t, bool,      \
        uint32_t, float, bool, uint32_t, bool, VexaImplementation::Stream
#define VEXA_INSTANTIATE_SCCE(L, G, O, M)                                                                      \
    template void launchSparseCategoricalCrossEntropyWithLogitsImpl<L, G, O, M>(VEXA_SCCE_ARGUMENTS_WITH_COUNT); \
    template void launchRaggedSparseCategoricalCrossEntropyWithLogits<L, G, O, M>(VEXA_SCCE_ARGUMENTS_WITH_COUNT); \
    template void launchSparseCategoricalCrossEntropyWithLogits<L, G, O, M>(                                   \
        void *, void *, void *, void *, void *, uint32_t, uint32_t, bool, uint32_t, float, bool, uint32_t, bool, \
        VexaImplementation::Stream);
#define VEXA_INSTANTIATE_SCCE_MASKS(L, G, O) \
    VEXA_INSTANTIATE_SCCE(L, G, O, bool)     \
    VEXA_INSTANTIATE_SCCE(L, G, O, uint8_t)  \
    VEXA_INSTANTIATE_SCCE(L, G, O, __half)   \
    VEXA_INSTANTIATE_SCCE(L, G, O, float)
#define VEXA_INSTANTIATE_SCCE_LABEL(L)               \
    VEXA_INSTANTIATE_SCCE_MASKS(L, __half, __half)   \
    VEXA_INSTANTIATE_SCCE_MASKS(L, __half, float)    \
    VEXA_INSTANTIATE_SCCE_MASKS(L, float, __half)    \
    VEXA_INSTANTIATE_SCCE_MASKS(L, float, float)
VEXA_INSTANTIATE_SCCE_LABEL(uint8_t)
VEXA_INSTANTIATE_SCCE_LABEL(uint16_t)
VEXA_INSTANTIATE_SCCE_LABEL(uint32_t)
