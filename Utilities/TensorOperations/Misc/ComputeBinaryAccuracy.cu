// The dense binary accuracy: the per-item kernel and the reduction; see ComputeBinaryAccuracy.h.
// Each thread decides k consecutive items (8 for 1-byte labels, 4 otherwise), moving them as whole
// vectors when the arrays are aligned for it and the group lies inside the batch, element by element
// otherwise, so nothing past the batch is read or written.
#include "Utilities/TensorOperations/Misc/ComputeBinaryAccuracy.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/TensorOperations/Cub/CubReduction.h"
#include "Utilities/TensorOperations/Cub/StampedCubReduction.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_fp16.h>

#include <cstring>
#include <type_traits>

namespace {

template <typename L>
constexpr uint32_t itemsPerThread() {
    return sizeof(L) == 1 ? 8 : 4;
}

template <typename T>
__device__ inline bool isPositiveLabel(T label) {
    if constexpr (std::is_same_v<T, __half>)
        return __half2float(label) != 0.0f;
    else
        return label != T(0);
}

template <typename P, typename L>
__device__ inline __half itemResult(P prediction, L label) {
    const float p = std::is_same_v<P, __half> ? __half2float(prediction) : static_cast<float>(prediction);
    return __float2half_rn((p >= 0.5f) == isPositiveLabel(label) ? 1.0f : 0.0f);
}

template <typename P, typename L, bool kVector>
__global__ void computeBinaryAccuracyPerBatchItemResult(const P *predictions, const L *labels, __half *results,
                                                        uint32_t batchSize) {
    constexpr uint32_t k = itemsPerThread<L>();
    const uint64_t first = (static_cast<uint64_t>(blockIdx.x) * 256 + threadIdx.x) * k;
    if (first >= batchSize)
        return;
    if (kVector && first + k <= batchSize) {
        P p[k];
        L l[k];
        __half r[k];
        memcpy(p, predictions + first, sizeof(p));
        memcpy(l, labels + first, sizeof(l));
        for (uint32_t j = 0; j < k; ++j)
            r[j] = itemResult(p[j], l[j]);
        memcpy(results + first, r, sizeof(r));
    } else {
        for (uint64_t i = first; i < first + k && i < batchSize; ++i)
            results[i] = itemResult(predictions[i], labels[i]);
    }
}

bool alignedTo(const void *pointer, size_t bytes) { return reinterpret_cast<uintptr_t>(pointer) % bytes == 0; }

}  // namespace

std::shared_ptr<VexaImplementation::StampedCubReduction> createBinaryAccuracyReduction(
    VexaImplementation::Tensor workspace_d, VexaImplementation::Tensor accuracy_d, uint32_t batchSize,
    VexaImplementation::Stream stream) {
    using VexaImplementation::DataType;
    VEXA_CHECK(batchSize > 0);
    VEXA_CHECK(workspace_d.getDataType() == DataType::FP16);
    VEXA_CHECK(workspace_d.getTotalNumElements() == batchSize);
    VEXA_CHECK(accuracy_d.getDataType() == DataType::FP32);
    VEXA_CHECK(accuracy_d.getTotalNumElements() == 1);
    const float scale = 1.0f / static_cast<float>(batchSize);
    const VexaImplementation::CubReduction reduction(VexaImplementation::CubReductionOp::Sum, 0u, DataType::FP32,
                                                     scale);
    return reduction.stamp(workspace_d, accuracy_d, stream);
}

template <typename PREDICTION_TYPE, typename LABEL_TYPE>
void launchComputeBinaryAccuracy(VexaImplementation::Tensor accuracy_d, PREDICTION_TYPE *predictions_d,
                                 LABEL_TYPE *labels_d, VexaImplementation::Tensor workspace_d, uint32_t batchSize,
                                 std::shared_ptr<VexaImplementation::StampedCubReduction> reduction,
                                 VexaImplementation::Stream stream) {
    VEXA_CHECK(batchSize > 0);
    VEXA_CHECK(workspace_d.getDataType() == VexaImplementation::DataType::FP16);
    VEXA_CHECK(workspace_d.getTotalNumElements() == batchSize);
    VEXA_CHECK(accuracy_d.getDataType() == VexaImplementation::DataType::FP32);
    VEXA_CHECK(accuracy_d.getTotalNumElements() == 1);
    __half *results = workspace_d.getMemPtr<__half>();
    constexpr uint32_t k = itemsPerThread<LABEL_TYPE>();
    const bool vector = alignedTo(predictions_d, k * sizeof(PREDICTION_TYPE)) &&
                        alignedTo(labels_d, k * sizeof(LABEL_TYPE)) && alignedTo(results, k * sizeof(__half));
    const uint64_t blocks = (uint64_t{batchSize} + 256 * k - 1) / (256 * k);
    const auto *p = static_cast<const PREDICTION_TYPE *>(predictions_d);
    const auto *l = static_cast<const LABEL_TYPE *>(labels_d);
    if (vector)
        vexaLaunch((computeBinaryAccuracyPerBatchItemResult<PREDICTION_TYPE, LABEL_TYPE, true>),
                   dim3(static_cast<uint32_t>(blocks)), dim3(256), 0, stream.getStream(), p, l, results, batchSize);
    else
        vexaLaunch((computeBinaryAccuracyPerBatchItemResult<PREDICTION_TYPE, LABEL_TYPE, false>),
                   dim3(static_cast<uint32_t>(blocks)), dim3(256), 0, stream.getStream(), p, l, results, batchSize);
    VEXA_CHECK(reduction != nullptr);
    VEXA_CHECK(reduction->gpuNum() == static_cast<int32_t>(stream.getGpuNum()));
    VEXA_CHECK(reduction->getInputTensor() == workspace_d);
    VEXA_CHECK(reduction->getOutputTensor() == accuracy_d);
    reduction->runOn(stream);
}

#define VEXA_INSTANTIATE_BINARY_ACCURACY(P, L)                                                             \
    template void launchComputeBinaryAccuracy<P, L>(VexaImplementation::Tensor, P *, L *, VexaImplementation::Tensor, \
                                                    uint32_t, std::shared_ptr<VexaImplementation::StampedCubReduction>, \
                                                    VexaImplementation::Stream);
#define VEXA_INSTANTIATE_BINARY_ACCURACY_LABELS(P)                                                  \
    VEXA_INSTANTIATE_BINARY_ACCURACY(P, uint8_t) VEXA_INSTANTIATE_BINARY_ACCURACY(P, uint16_t)      \
    VEXA_INSTANTIATE_BINARY_ACCURACY(P, uint32_t) VEXA_INSTANTIATE_BINARY_ACCURACY(P, int8_t)       \
    VEXA_INSTANTIATE_BINARY_ACCURACY(P, int16_t) VEXA_INSTANTIATE_BINARY_ACCURACY(P, int32_t)       \
    VEXA_INSTANTIATE_BINARY_ACCURACY(P, __half) VEXA_INSTANTIATE_BINARY_ACCURACY(P, float)
VEXA_INSTANTIATE_BINARY_ACCURACY_LABELS(__half)
VEXA_INSTANTIATE_BINARY_ACCURACY_LABELS(float)
