// The segmented broadcast kernel: one block per segment; see SegmentedBroadcastKernel.h.
#include "Utilities/Expression/SegmentedBroadcastKernel.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubReductionOperations.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {
namespace {

constexpr uint32_t kThreads = 256;

template <typename T>
struct StorageCode;
template <>
struct StorageCode<__half> {
    static constexpr int32_t value = 10;
};
template <>
struct StorageCode<__nv_bfloat16> {
    static constexpr int32_t value = 24;
};
template <>
struct StorageCode<__nv_fp8_e4m3> {
    static constexpr int32_t value = 22;
};
template <>
struct StorageCode<__nv_fp8_e5m2> {
    static constexpr int32_t value = 23;
};

/// value / count in the divide path of T: fp32 and fp64 natively, the others widened to fp32 and
/// rounded back to nearest even (fp8 e4m3 saturating, e5m2 overflowing to infinity).
template <typename T>
__device__ __forceinline__ T dividedByCount(T value, uint64_t count) {
    if constexpr (std::is_same_v<T, float>) {
        return value / static_cast<float>(count);
    } else if constexpr (std::is_same_v<T, double>) {
        return value / static_cast<double>(count);
    } else {
        const float quotient = CubReductionKernels::loadInputAsFp32(value) / static_cast<float>(count);
        T result;
        CubReductionKernels::storeFp32AsOutputType(&result, StorageCode<T>::value, 0, quotient);
        return result;
    }
}

template <typename T, typename Offset>
__global__ void segmentedBroadcastKernel(const T *values, const Offset *offsets, T *output, uint64_t D,
                                         uint64_t outputRows, bool divideByCount) {
    const uint64_t b = blockIdx.x;
    // Clamped to the output's rows, so offsets past the end or decreasing never write outside it.
    const uint64_t rawStart = static_cast<uint64_t>(offsets[b]);
    const uint64_t rawEnd = static_cast<uint64_t>(offsets[b + 1]);
    const uint64_t start = rawStart < outputRows ? rawStart : outputRows;
    const uint64_t end = rawEnd < start ? start : (rawEnd < outputRows ? rawEnd : outputRows);
    const uint64_t count = end - start;
    if (count == 0)
        return;
    // The divisor is the segment's own row count, as the offsets give it.
    const uint64_t divisor = rawEnd > rawStart ? rawEnd - rawStart : 1;
    for (uint64_t idx = threadIdx.x; idx < count * D; idx += blockDim.x) {
        const uint64_t r = idx / D;
        const uint64_t c = idx - r * D;
        T v = values[b * D + c];
        if (divideByCount)
            v = dividedByCount(v, divisor);
        output[(start + r) * D + c] = v;
    }
}

template <typename T>
void dispatchOffsets(const Tensor &values, const Tensor &offsets, Tensor &output, uint64_t D, bool divideByCount,
                     Stream &stream) {
    const uint64_t batch = values.getDimensions().front();
    const uint64_t outputRows = output.getDimensions().front();
    const dim3 grid(static_cast<uint32_t>(batch));
    if (offsets.getDataType() == DataType::UINT32)
        vexaLaunch((segmentedBroadcastKernel<T, uint32_t>), grid, dim3(kThreads), 0, stream.getStream(),
                   values.getMemPtr<T>(), offsets.getMemPtr<uint32_t>(), output.getMemPtr<T>(), D, outputRows,
                   divideByCount);
    else
        vexaLaunch((segmentedBroadcastKernel<T, uint64_t>), grid, dim3(kThreads), 0, stream.getStream(),
                   values.getMemPtr<T>(), offsets.getMemPtr<uint64_t>(), output.getMemPtr<T>(), D, outputRows,
                   divideByCount);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

}  // namespace

void launchSegmentedBroadcast(const Tensor &values, const Tensor &offsets, Tensor &output, bool divideByCount,
                              Stream &stream) {
    if (offsets.getPlacement() != values.getPlacement() || output.getPlacement() != values.getPlacement())
        throw std::runtime_error("Segmented broadcast tensors must share one placement.");
    if (values.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU ||
        values.getPlacement().getDeviceNum() != stream.getGpuNum())
        throw std::runtime_error("Segmented broadcast requires tensors on the execution GPU.");
    const std::vector<uint64_t> valueDims = values.getDimensions(), offsetDims = offsets.getDimensions(),
                                outputDims = output.getDimensions();
    if (valueDims.empty() || offsetDims.size() != 1 || outputDims.empty())
        throw std::runtime_error(
            "Segmented broadcast requires per-segment values [B,D...], offsets [B+1], and output [N,D...].");
    const uint64_t batch = valueDims.front();
    if (batch == 0 || batch > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        throw std::runtime_error("Segmented broadcast batch size exceeds CUDA grid.x capacity.");
    if (offsetDims.front() != batch + 1)
        throw std::runtime_error("Segmented broadcast offsets must have shape [batch_size + 1].");
    if (values.getDataType() != output.getDataType())
        throw std::runtime_error("Segmented broadcast input and output dtypes must match.");
    const uint64_t D = values.getTotalNumElements() / batch;
    if (D == 0 || outputDims.front() == 0 || output.getTotalNumElements() % outputDims.front() != 0 ||
        output.getTotalNumElements() / outputDims.front() != D)
        throw std::runtime_error("Segmented broadcast trailing dimensions produce an invalid elements-per-value extent.");
    const DataType dtype = values.getDataType();
    if (dtype != DataType::FP16 && dtype != DataType::BF16 && dtype != DataType::FP32 && dtype != DataType::FP64 &&
        dtype != DataType::FP8_E4M3 && dtype != DataType::FP8_E5M2)
        throw std::runtime_error("Segmented broadcast requires a floating-point expression dtype.");
    if (offsets.getDataType() != DataType::UINT32 && offsets.getDataType() != DataType::UINT64)
        throw std::runtime_error("Segmented broadcast offsets must use UINT32 or UINT64.");
    switch (dtype) {
        case DataType::FP16:
            return dispatchOffsets<__half>(values, offsets, output, D, divideByCount, stream);
        case DataType::BF16:
            return dispatchOffsets<__nv_bfloat16>(values, offsets, output, D, divideByCount, stream);
        case DataType::FP32:
            return dispatchOffsets<float>(values, offsets, output, D, divideByCount, stream);
        case DataType::FP64:
            return dispatchOffsets<double>(values, offsets, output, D, divideByCount, stream);
        case DataType::FP8_E4M3:
            return dispatchOffsets<__nv_fp8_e4m3>(values, offsets, output, D, divideByCount, stream);
        default:
            return dispatchOffsets<__nv_fp8_e5m2>(values, offsets, output, D, divideByCount, stream);
    }
}

}  // namespace VexaImplementation
