// The dense reduce-min/max backward scatter: plan preparation and the kernel family over every pair
// of upstream-gradient and input-gradient types; see ReduceMinMaxBackwardKernel.h.
#include "Utilities/Expression/ReduceMinMaxBackwardKernel.h"

#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubReductionOperations.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {
namespace {

constexpr uint32_t kNotVisible = 0xFFFFFFFFu;
constexpr uint64_t kSqueezeEverySingleton = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kThreads = 256;
constexpr uint64_t kMaxBlocks = 4096;

struct ReduceMinMaxBackwardMeta {
    uint32_t rank;
    uint32_t numReducedAxes;
    const uint64_t *dims;
    const uint64_t *inputStrides;
    const uint64_t *reducedAxes;
    const uint64_t *outputStrides;
};

std::vector<uint64_t> normalizeAxes(std::vector<uint64_t> axes) {
    std::sort(axes.begin(), axes.end());
    axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
    return axes;
}

/// The visible gradient shape and, per input axis, its position there (kNotVisible when squeezed).
std::vector<uint64_t> computeVisibleOutputDims(const std::vector<uint64_t> &inputDims,
                                               const std::vector<uint64_t> &reductionAxes,
                                               const std::vector<uint64_t> &squeezeAxes, std::vector<uint32_t> &axisMap) {
    std::vector<uint64_t> reduced = inputDims;
    for (const uint64_t axis : reductionAxes) {
        if (axis >= inputDims.size())
            throw std::runtime_error("Reduction axis out of range in computeVisibleOutputDims.");
        reduced[axis] = 1;
    }
    axisMap.assign(inputDims.size(), kNotVisible);
    std::vector<uint64_t> visible;
    if (squeezeAxes.empty()) {
        for (size_t k = 0; k < reduced.size(); ++k)
            axisMap[k] = static_cast<uint32_t>(k);
        return reduced;
    }
    const std::vector<uint64_t> squeeze = normalizeAxes(squeezeAxes);
    if (squeeze.size() == 1 && squeeze.front() == kSqueezeEverySingleton) {
        for (size_t k = 0; k < reduced.size(); ++k) {
            if (reduced[k] == 1)
                continue;
            axisMap[k] = static_cast<uint32_t>(visible.size());
            visible.push_back(reduced[k]);
        }
        return visible;
    }
    size_t next = 0;
    for (size_t k = 0; k < reduced.size(); ++k) {
        if (next < squeeze.size() && squeeze[next] == k) {
            if (reduced[k] != 1)
                throw std::runtime_error("Squeezed axis must be singleton in computeVisibleOutputDims.");
            ++next;
            continue;
        }
        axisMap[k] = static_cast<uint32_t>(visible.size());
        visible.push_back(reduced[k]);
    }
    if (next < squeeze.size())
        throw std::runtime_error("Squeeze axis out of range in computeVisibleOutputDims.");
    return visible;
}

/// Row-major strides of `dims`; std::runtime_error `overflowText` when a product leaves 64 bits.
std::vector<uint64_t> rowMajorStrides(const std::vector<uint64_t> &dims, const char *overflowText) {
    std::vector<uint64_t> strides(dims.size(), 1);
    uint64_t stride = 1;
    for (size_t k = dims.size(); k-- > 0;) {
        strides[k] = stride;
        if (k > 0 && dims[k] != 0 && stride > std::numeric_limits<uint64_t>::max() / dims[k])
            throw std::runtime_error(overflowText);
        stride *= dims[k];
    }
    return strides;
}

uint32_t gridFor(uint64_t work) { return static_cast<uint32_t>(std::min<uint64_t>((work + kThreads - 1) / kThreads, kMaxBlocks)); }

template <typename In, int32_t OutCode>
__global__ void reduceMinMaxBackwardScatterKernel(const In *gradOutput, const uint32_t *winners, void *gradInput,
                                                  ReduceMinMaxBackwardMeta meta, uint64_t numOutputElements) {
    const uint64_t stride = static_cast<uint64_t>(blockDim.x) * gridDim.x;
    for (uint64_t g = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; g < numOutputElements; g += stride) {
        uint64_t rest = g, inputOffset = 0, outputOffset = 0;
        for (uint32_t a = meta.rank; a-- > 0;) {
            bool reduced = false;
            for (uint32_t r = 0; r < meta.numReducedAxes; ++r)
                reduced = reduced || meta.reducedAxes[r] == a;
            const uint64_t extent = reduced ? 1 : meta.dims[a];
            const uint64_t coordinate = rest % extent;
            rest /= extent;
            inputOffset += coordinate * meta.inputStrides[a];
            outputOffset += coordinate * meta.outputStrides[a];
        }
        uint32_t winner = winners[g];
        for (uint32_t r = meta.numReducedAxes; r-- > 0;) {
            const uint64_t axis = meta.reducedAxes[r];
            const uint32_t extent = static_cast<uint32_t>(meta.dims[axis]);
            inputOffset += static_cast<uint64_t>(winner % extent) * meta.inputStrides[axis];
            winner /= extent;
        }
        const float value = CubReductionKernels::loadInputAsFp32(gradOutput[outputOffset]);
        CubReductionKernels::storeFp32AsOutputType(gradInput, OutCode, inputOffset, value);
    }
}

template <typename In, int32_t OutCode>
void launchTyped(const void *gradOutput, const uint32_t *winners, void *gradInput, const ReduceMinMaxBackwardMeta &meta,
                 uint64_t count, cudaStream_t stream) {
    vexaLaunch((reduceMinMaxBackwardScatterKernel<In, OutCode>), dim3(gridFor(count)), dim3(kThreads), 0, stream,
               static_cast<const In *>(gradOutput), winners, gradInput, meta, count);
}

template <typename In>
void dispatchOutput(DataType gradInputType, const void *gradOutput, const uint32_t *winners, void *gradInput,
                    const ReduceMinMaxBackwardMeta &meta, uint64_t count, cudaStream_t stream) {
    switch (gradInputType) {
        case DataType::FP32:
            return launchTyped<In, 11>(gradOutput, winners, gradInput, meta, count, stream);
        case DataType::FP16:
            return launchTyped<In, 10>(gradOutput, winners, gradInput, meta, count, stream);
        case DataType::BF16:
            return launchTyped<In, 24>(gradOutput, winners, gradInput, meta, count, stream);
        case DataType::FP8_E4M3:
            return launchTyped<In, 22>(gradOutput, winners, gradInput, meta, count, stream);
        case DataType::FP8_E5M2:
            return launchTyped<In, 23>(gradOutput, winners, gradInput, meta, count, stream);
        default:
            throw std::runtime_error("launchReduceMinMaxBackwardScatter received unsupported grad-input dtype.");
    }
}

bool isScatterGradientType(DataType type) {
    return type == DataType::FP32 || type == DataType::FP16 || type == DataType::BF16 || type == DataType::FP8_E4M3 ||
           type == DataType::FP8_E5M2;
}

}  // namespace

ReduceMinMaxBackwardScatterPlan prepareReduceMinMaxBackwardScatter(const std::vector<uint64_t> &inputDims,
                                                                   const std::vector<uint64_t> &reductionAxes,
                                                                   const std::vector<uint64_t> &squeezeAxes,
                                                                   const TensorPlacement &placement,
                                                                   const Stream &stream) {
    if (inputDims.empty())
        throw std::runtime_error("Reduce-min/max backward scatter requires a non-empty input rank.");
    if (inputDims.size() > std::numeric_limits<uint32_t>::max())
        throw std::runtime_error("Reduce-min/max backward scatter rank exceeds the uint32 axis representation limit.");
    if (placement.getMemDevice() != TensorPlacement::MemDevices::GPU || placement.getDeviceNum() != stream.getGpuNum())
        throw std::runtime_error("Reduce-min/max backward scatter metadata must be stamped on the execution GPU.");
    const std::vector<uint64_t> axes = normalizeAxes(reductionAxes);
    if (axes.empty())
        throw std::runtime_error("Reduce-min/max backward scatter requires at least one reduction axis.");
    if (axes.size() > std::numeric_limits<uint32_t>::max())
        throw std::runtime_error("Reduce-min/max backward scatter reduction rank exceeds uint32 limits.");
    if (std::find(inputDims.begin(), inputDims.end(), 0) != inputDims.end())
        throw std::runtime_error("Reduce-min/max backward scatter does not support zero-sized dimensions.");
    const std::vector<uint64_t> inputStrides =
        rowMajorStrides(inputDims, "Reduce-min/max backward scatter input strides overflow uint64_t.");
    for (const uint64_t axis : axes)
        if (axis >= inputDims.size())
            throw std::runtime_error("Reduction axis out of range in prepareReduceMinMaxBackwardScatter.");
    std::vector<uint32_t> axisMap;
    const std::vector<uint64_t> visible = computeVisibleOutputDims(inputDims, axes, squeezeAxes, axisMap);
    const std::vector<uint64_t> visibleStrides =
        rowMajorStrides(visible, "Reduce-min/max backward scatter visible strides overflow uint64_t.");

    const size_t rank = inputDims.size();
    std::vector<uint64_t> words;
    words.reserve(3 * rank + axes.size());
    words.insert(words.end(), inputDims.begin(), inputDims.end());
    words.insert(words.end(), inputStrides.begin(), inputStrides.end());
    words.insert(words.end(), axes.begin(), axes.end());
    uint64_t groups = 1;
    for (size_t k = 0; k < rank; ++k) {
        words.push_back(axisMap[k] == kNotVisible ? 0 : visibleStrides[axisMap[k]]);
        if (std::binary_search(axes.begin(), axes.end(), k))
            continue;
        if (groups > std::numeric_limits<uint64_t>::max() / inputDims[k])
            throw std::runtime_error("Reduce-min/max backward scatter output size overflows uint64_t.");
        groups *= inputDims[k];
    }

    const TensorDescriptor descriptor(DataType::UINT64, {words.size()});
    Tensor host(TensorPlacement(TensorPlacement::MemDevices::CPU, 0), descriptor);
    std::memcpy(host.getMemPtr<void>(), words.data(), words.size() * sizeof(uint64_t));
    ReduceMinMaxBackwardScatterPlan plan;
    plan.metadata = Tensor(placement, descriptor);
    Stream uploadStream = stream;
    plan.metadata.copyFromAsync(host, uploadStream);
    uploadStream.synchronize();
    plan.rank = static_cast<uint32_t>(rank);
    plan.numReducedAxes = static_cast<uint32_t>(axes.size());
    plan.numOutputElements = groups;
    return plan;
}

void launchReduceMinMaxBackwardScatter(const void *gradOutput, const uint32_t *winnerIndices, void *gradInput,
                                       const ReduceMinMaxBackwardScatterPlan &plan, DataType gradOutputType,
                                       DataType gradInputType, cudaStream_t stream) {
    if (plan.metadata.uninitialized() || plan.metadata.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU ||
        plan.metadata.getDataType() != DataType::UINT64)
        throw std::runtime_error("Reduce-min/max backward scatter received invalid stamped metadata.");
    if (!isScatterGradientType(gradOutputType))
        throw std::runtime_error("launchReduceMinMaxBackwardScatter received unsupported grad-output dtype.");
    if (!isScatterGradientType(gradInputType))
        throw std::runtime_error("launchReduceMinMaxBackwardScatter received unsupported grad-input dtype.");
    if (plan.numOutputElements == 0)
        return;
    const uint64_t *words = plan.metadata.getMemPtr<uint64_t>();
    const ReduceMinMaxBackwardMeta meta{plan.rank,         plan.numReducedAxes,         words,
                                        words + plan.rank, words + 2 * plan.rank,
                                        words + 2 * plan.rank + plan.numReducedAxes};
    const uint64_t count = plan.numOutputElements;
    switch (gradOutputType) {
        case DataType::FP32:
            return dispatchOutput<float>(gradInputType, gradOutput, winnerIndices, gradInput, meta, count, stream);
        case DataType::FP16:
            return dispatchOutput<__half>(gradInputType, gradOutput, winnerIndices, gradInput, meta, count, stream);
        case DataType::BF16:
            return dispatchOutput<__nv_bfloat16>(gradInputType, gradOutput, winnerIndices, gradInput, meta, count, stream);
        case DataType::FP8_E4M3:
            return dispatchOutput<__nv_fp8_e4m3>(gradInputType, gradOutput, winnerIndices, gradInput, meta, count, stream);
        default:
            return dispatchOutput<__nv_fp8_e5m2>(gradInputType, gradOutput, winnerIndices, gradInput, meta, count, stream);
    }
}

}  // namespace VexaImplementation
