// The ragged weighted-mean statistic: validation, typed dispatch, partials and finalize kernels; see
// RaggedWeightedReduction.h.
#include "Utilities/TensorOperations/Ragged/RaggedWeightedReduction.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveSupport.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cub/block/block_reduce.cuh>

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace VexaImplementation {
namespace {

constexpr unsigned int kThreads = 256;

/// One partial block's sums.
struct WeightedStatistics {
    float weightedSum;
    float weightSum;
};
static_assert(sizeof(WeightedStatistics) == 8, "a workspace row is two fp32 values");

struct AddWeightedStatistics {
    __device__ WeightedStatistics operator()(const WeightedStatistics &a, const WeightedStatistics &b) const {
        return {a.weightedSum + b.weightedSum, a.weightSum + b.weightSum};
    }
};

template <typename T>
__device__ inline float toFloat(T value) {
    if constexpr (std::is_same_v<T, __half>)
        return __half2float(value);
    else if constexpr (std::is_same_v<T, __nv_bfloat16>)
        return __bfloat162float(value);
    else if constexpr (std::is_same_v<T, float>)
        return value;
    else
        return __half2float(__half(value));  // fp8: exactly through fp16
}

/// Thread 0 writes the totals: the numerator is 0 whenever the weights sum to exactly 0.
__device__ inline void writeTotals(const WeightedStatistics &total, float *numerator, float *denominator) {
    *denominator = total.weightSum;
    *numerator = total.weightSum == 0.0f ? 0.0f : total.weightedSum;
}

template <typename ValueT, typename WeightT, typename IndexT>
__global__ void weightedStatisticsPartialsKernel(const ValueT *values, const WeightT *weights,
                                                 WeightedStatistics *partialStatistics, IndexT activeScalarCount,
                                                 float *numerator, float *denominator) {
    using BlockReduce = cub::BlockReduce<WeightedStatistics, kThreads>;
    __shared__ typename BlockReduce::TempStorage reductionStorage;
    const IndexT stride = static_cast<IndexT>(gridDim.x * kThreads);
    WeightedStatistics sums{0.0f, 0.0f};
    for (IndexT i = static_cast<IndexT>(blockIdx.x * kThreads + threadIdx.x); i < activeScalarCount;) {
        const float v = toFloat(values[i]), w = toFloat(weights[i]);
        // A zero weight masks its value out entirely: fma(0, inf or NaN, s) would poison the sum.
        const float product = fmaf(w, v, sums.weightedSum);
        sums.weightedSum = w != 0.0f ? product : sums.weightedSum;
        sums.weightSum += w;
        if (activeScalarCount - i <= stride)
            break;
        i += stride;
    }
    const WeightedStatistics total = BlockReduce(reductionStorage).Reduce(sums, AddWeightedStatistics{});
    if (threadIdx.x != 0)
        return;
    if (gridDim.x == 1)
        writeTotals(total, numerator, denominator);
    else
        partialStatistics[blockIdx.x] = total;
}

__global__ void finalizeWeightedStatisticsKernel(const WeightedStatistics *partialStatistics,
                                                 unsigned int partialCount, float *numerator, float *denominator) {
    using BlockReduce = cub::BlockReduce<WeightedStatistics, kThreads>;
    __shared__ typename BlockReduce::TempStorage reductionStorage;
    WeightedStatistics sums{0.0f, 0.0f};
    for (unsigned int b = threadIdx.x; b < partialCount; b += kThreads) {
        sums.weightedSum += partialStatistics[b].weightedSum;
        sums.weightSum += partialStatistics[b].weightSum;
    }
    const WeightedStatistics total = BlockReduce(reductionStorage).Reduce(sums, AddWeightedStatistics{});
    if (threadIdx.x == 0)
        writeTotals(total, numerator, denominator);
}

uint64_t partialBlockCount(uint64_t n) { return n == 0 ? 1 : std::min<uint64_t>(((n - 1) >> 11) + 1, 4096); }

bool isReductionDataType(DataType type) {
    return type == DataType::FP16 || type == DataType::FP32 || type == DataType::FP8_E4M3 ||
           type == DataType::FP8_E5M2 || type == DataType::BF16;
}

/// Calls body.template operator()<T>() for the element type of a reducible storage type.
template <typename Body>
void withReductionType(DataType type, Body &&body) {
    switch (type) {
        case DataType::FP16: return body.template operator()<__half>();
        case DataType::FP32: return body.template operator()<float>();
        case DataType::FP8_E4M3: return body.template operator()<__nv_fp8_e4m3>();
        case DataType::FP8_E5M2: return body.template operator()<__nv_fp8_e5m2>();
        case DataType::BF16: return body.template operator()<__nv_bfloat16>();
        default:
            throw std::invalid_argument("Unsupported CUB tensor reduction input dtype value " +
                                        std::to_string(static_cast<int>(type)) + ".");
    }
}

uint64_t checkedProduct(uint64_t a, uint64_t b, const char *message) {
    uint64_t product;
    if (__builtin_mul_overflow(a, b, &product))
        throw std::overflow_error(message);
    return product;
}

constexpr const char *kCapacityOverflow = "ragged WeightedMean packed scalar capacity overflows uint64_t.";

bool isFp32Scalar(const Tensor &tensor) {
    return tensor.getDataType() == DataType::FP32 && tensor.getTotalNumElements() == 1;
}

void validate(const Tensor &values, const Tensor &weights, const Tensor &partialStatistics, const Tensor &numerator,
              const Tensor &denominator, uint64_t active_value_count, uint64_t max_total_values,
              uint64_t elements_per_value) {
    using Support = CubDevicePrimitiveSupport;
    const std::pair<const Tensor *, const char *> named[] = {
        {&values, "ragged WeightedMean values"},
        {&weights, "ragged WeightedMean weights"},
        {&partialStatistics, "ragged WeightedMean partial statistics"},
        {&numerator, "ragged WeightedMean numerator"},
        {&denominator, "ragged WeightedMean denominator"}};
    for (const auto &[tensor, name] : named)
        Support::requireDenseContiguousGpuTensor(*tensor, name);
    for (size_t i = 1; i < std::size(named); ++i)
        Support::requireSameGpuPlacement(values, *named[i].first, named[0].second, named[i].second);
    if (!isReductionDataType(values.getDataType()) || !isReductionDataType(weights.getDataType()))
        throw std::invalid_argument("ragged WeightedMean values and weights must use a CUB floating reduction dtype.");
    if (!isFp32Scalar(numerator) || !isFp32Scalar(denominator))
        throw std::invalid_argument("ragged WeightedMean sufficient statistics must be FP32 scalars.");
    if (max_total_values == 0)
        throw std::invalid_argument("ragged WeightedMean max_total_values must be non-zero.");
    if (elements_per_value == 0)
        throw std::invalid_argument("ragged WeightedMean elements_per_value must be non-zero.");
    if (active_value_count > max_total_values)
        throw std::invalid_argument("ragged WeightedMean active_value_count exceeds packed capacity.");
    const std::vector<uint64_t> dims = values.getDimensions();
    if (dims != weights.getDimensions())
        throw std::invalid_argument("ragged WeightedMean values and weights dimensions must match.");
    if (dims.empty() || dims[0] != max_total_values)
        throw std::invalid_argument(
            "ragged WeightedMean packed tensors must use max_total_values as their leading dimension.");
    uint64_t trailing = 1;
    for (size_t d = 1; d < dims.size(); ++d)
        if (dims[d] == 0 || __builtin_mul_overflow(trailing, dims[d], &trailing))
            throw std::overflow_error("ragged WeightedMean trailing element count overflows uint64_t.");
    if (trailing != elements_per_value)
        throw std::invalid_argument("ragged WeightedMean elements_per_value does not match packed tensor dimensions.");
    const uint64_t capacity = checkedProduct(elements_per_value, max_total_values, kCapacityOverflow);
    if (values.getTotalNumElements() != capacity || weights.getTotalNumElements() != capacity)
        throw std::invalid_argument("ragged WeightedMean packed tensors do not match the declared capacity.");
    Support::requireStorageForNumItems(values, "ragged WeightedMean values", capacity);
    Support::requireStorageForNumItems(weights, "ragged WeightedMean weights", capacity);
    const TensorDescriptor expected = raggedWeightedMeanStatisticsWorkspaceDescriptor(max_total_values,
                                                                                      elements_per_value);
    const TensorDescriptor actual = partialStatistics.getDescriptor();
    if (actual.getDataType() != expected.getDataType() || actual.getDimensions() != expected.getDimensions())
        throw std::invalid_argument("ragged WeightedMean partial-statistics workspace has the wrong descriptor.");
}

template <typename IndexT>
void dispatchValueAndLaunch(const Tensor &values, const Tensor &weights, Tensor &partialStatistics,
                            IndexT activeScalarCount, uint32_t partialCount, Tensor &numerator, Tensor &denominator,
                            Stream &stream) {
    withReductionType(values.getDataType(), [&]<typename ValueT>() {
        const ValueT *valuePtr = values.getMemPtr<ValueT>();
        withReductionType(weights.getDataType(), [&]<typename WeightT>() {
            vexaLaunch((weightedStatisticsPartialsKernel<ValueT, WeightT, IndexT>), dim3(partialCount),
                       dim3(kThreads), 0, stream.getStream(), valuePtr, weights.getMemPtr<WeightT>(),
                       reinterpret_cast<WeightedStatistics *>(partialStatistics.getMemPtr<float>()),
                       activeScalarCount, numerator.getMemPtr<float>(), denominator.getMemPtr<float>());
            VEXA_CHECK_STATUS(cudaPeekAtLastError());
        });
    });
}

void dispatchIndexAndLaunch(const Tensor &values, const Tensor &weights, Tensor &partialStatistics,
                            uint64_t activeScalarCount, uint32_t partialCount, Tensor &numerator, Tensor &denominator,
                            Stream &stream) {
    if (activeScalarCount <= 0xFFFFFFFFull)
        dispatchValueAndLaunch<unsigned int>(values, weights, partialStatistics,
                                             static_cast<unsigned int>(activeScalarCount), partialCount, numerator,
                                             denominator, stream);
    else
        dispatchValueAndLaunch<unsigned long>(values, weights, partialStatistics, activeScalarCount, partialCount,
                                              numerator, denominator, stream);
}

void launchFinalize(const Tensor &partialStatistics, uint32_t partialCount, Tensor &numerator, Tensor &denominator,
                    Stream &stream) {
    vexaLaunch(finalizeWeightedStatisticsKernel, dim3(1), dim3(kThreads), 0, stream.getStream(),
               reinterpret_cast<const WeightedStatistics *>(partialStatistics.getMemPtr<float>()), partialCount,
               numerator.getMemPtr<float>(), denominator.getMemPtr<float>());
    VEXA_CHECK_STATUS(cudaPeekAtLastError());
}

}  // namespace

TensorDescriptor raggedWeightedMeanStatisticsWorkspaceDescriptor(uint64_t max_total_values,
                                                                 uint64_t elements_per_value) {
    if (max_total_values == 0)
        throw std::invalid_argument("ragged WeightedMean max_total_values must be non-zero.");
    if (elements_per_value == 0)
        throw std::invalid_argument("ragged WeightedMean elements_per_value must be non-zero.");
    const uint64_t capacity = checkedProduct(max_total_values, elements_per_value, kCapacityOverflow);
    return TensorDescriptor(DataType::FP32, {partialBlockCount(capacity), 2});
}

void raggedWeightedMeanStatistics(const Tensor &values, const Tensor &weights, Tensor &partialStatistics,
                                  Tensor &numerator, Tensor &denominator, uint64_t active_value_count,
                                  uint64_t max_total_values, uint64_t elements_per_value, Stream &stream) {
    validate(values, weights, partialStatistics, numerator, denominator, active_value_count, max_total_values,
             elements_per_value);
    const uint64_t activeScalars = active_value_count * elements_per_value;
    const uint64_t partialCount = partialBlockCount(activeScalars);
    if (partialStatistics.getDimensions()[0] < partialCount)
        throw std::logic_error("ragged WeightedMean runtime partial count exceeds its capacity-sized workspace.");
    dispatchIndexAndLaunch(values, weights, partialStatistics, activeScalars, static_cast<uint32_t>(partialCount),
                           numerator, denominator, stream);
    if (partialCount != 1)
        launchFinalize(partialStatistics, static_cast<uint32_t>(partialCount), numerator, denominator, stream);
}

void raggedWeightedMeanStatisticsWithPartialCountForBenchmark(const Tensor &values, const Tensor &weights,
                                                              Tensor &partialStatistics, Tensor &numerator,
                                                              Tensor &denominator, uint64_t active_value_count,
                                                              uint64_t max_total_values, uint64_t elements_per_value,
                                                              uint32_t forced_partial_count, Stream &stream) {
    if (forced_partial_count == 0)
        throw std::invalid_argument("ragged WeightedMean benchmark forced_partial_count must be non-zero.");
    validate(values, weights, partialStatistics, numerator, denominator, active_value_count, max_total_values,
             elements_per_value);
    const uint64_t activeScalars = checkedProduct(active_value_count, elements_per_value,
                                                  "ragged WeightedMean active scalar count overflows uint64_t.");
    if (partialStatistics.getDimensions()[0] < forced_partial_count)
        throw std::invalid_argument("ragged WeightedMean benchmark forced partial count exceeds workspace capacity.");
    dispatchIndexAndLaunch(values, weights, partialStatistics, activeScalars, forced_partial_count, numerator,
                           denominator, stream);
    if (forced_partial_count != 1)
        launchFinalize(partialStatistics, forced_partial_count, numerator, denominator, stream);
}

uint64_t raggedWeightedMeanPartialBlockCountForBenchmark(uint64_t activeScalarCount) {
    return partialBlockCount(activeScalarCount);
}

}  // namespace VexaImplementation
