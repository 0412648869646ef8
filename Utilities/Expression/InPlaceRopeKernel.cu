// The grouped in-place rotary embedding kernel and its checks; see InPlaceRopeKernel.h.
#include "Utilities/Expression/InPlaceRopeKernel.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/Misc/StorageElements.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace VexaImplementation {
namespace {

struct InPlaceRopeGeometry {
    uint32_t batch, sequence, heads, headDim, rotaryDim, pairCount;
};

/// The per-launch options as the kernel receives them.
struct RopeKernelOptions {
    uint32_t rotaryDim;
    float base;
    int32_t positionOffset;
    bool interleaved;
    bool inverse;
    uint32_t scalingKind;
    float scalingFactor;
    uint32_t originalMaxPositionEmbeddings;
    float attentionFactor;
    float yarnBetaFast, yarnBetaSlow, llama3LowFreqFactor, llama3HighFreqFactor;
};

/// The rotation frequency of pair j for one tensor (its sequence length matters for dynamic NTK).
__device__ inline float pairFrequency(const RopeKernelOptions &o, uint32_t j, uint32_t sequence) {
    const float d = static_cast<float>(o.rotaryDim);
    const float twoPi = 6.283185307179586f;
    const float original = static_cast<float>(o.originalMaxPositionEmbeddings);
    switch (o.scalingKind) {
        case 2: {  // dynamic NTK
            float base = o.base;
            const float length = fmaxf(static_cast<float>(sequence) + static_cast<float>(max(o.positionOffset, 0)), 1.0f);
            if (o.rotaryDim >= 3 && length > original)
                base = base * powf(length * o.scalingFactor / original - (o.scalingFactor - 1.0f), d / (d - 2.0f));
            return powf(base, (static_cast<float>(j) * -2.0f) / d);
        }
        case 3: {  // YaRN
            const float posFreq = powf(o.base, 2.0f * static_cast<float>(j) / d);
            const float extrapolated = 1.0f / posFreq, interpolated = 1.0f / (o.scalingFactor * posFreq);
            const float logBase = logf(o.base);
            const float low = fmaxf(floorf(d * logf(original / (o.yarnBetaFast * twoPi)) / (2.0f * logBase)), 0.0f);
            float high = fminf(ceilf(d * logf(original / (o.yarnBetaSlow * twoPi)) / (2.0f * logBase)), d - 1.0f);
            if (low == high)
                high += 0.001f;
            const float ramp = fminf(fmaxf((static_cast<float>(j) - low) / (high - low), 0.0f), 1.0f);
            return interpolated * ramp + extrapolated * (1.0f - ramp);
        }
        case 5: {  // Llama 3
            const float freq = powf(o.base, (static_cast<float>(j) * -2.0f) / d);
            const float wavelength = twoPi / freq;
            if (wavelength > original / o.llama3LowFreqFactor)
                return freq / o.scalingFactor;
            if (wavelength < original / o.llama3HighFreqFactor)
                return freq;
            const float smooth = (original / wavelength - o.llama3LowFreqFactor) /
                                 (o.llama3HighFreqFactor - o.llama3LowFreqFactor);
            return (1.0f - smooth) * freq / o.scalingFactor + smooth * freq;
        }
        default: return powf(o.base, (static_cast<float>(j) * -2.0f) / d);
    }
}

template <typename T>
__device__ inline void rotatePair(T *data, uint64_t pair, uint32_t sequence, uint32_t heads, uint32_t headDim,
                                  const RopeKernelOptions &o) {
    const uint32_t half = o.rotaryDim / 2;
    const uint64_t row = pair / half;
    const uint32_t j = static_cast<uint32_t>(pair % half);
    const uint64_t s = (row / heads) % sequence;
    float position = static_cast<float>(o.positionOffset) + static_cast<float>(s);
    if (o.scalingKind == 1)
        position = position / o.scalingFactor;
    const float theta = position * pairFrequency(o, j, sequence);
    const float c = cosf(theta) * o.attentionFactor;
    float sn = sinf(theta) * o.attentionFactor;
    if (o.inverse)
        sn = -sn;
    const uint64_t first = row * headDim + (o.interleaved ? 2ull * j : j);
    const uint64_t peer = o.interleaved ? first + 1 : row * headDim + j + half;
    const float x = VexaStorageElements::widenToFloat(data[first]), y = VexaStorageElements::widenToFloat(data[peer]);
    data[first] = VexaStorageElements::narrowFromFloat<T>(x * c - y * sn);
    data[peer] = VexaStorageElements::narrowFromFloat<T>(y * c + x * sn);
}

/// Each thread rotates its n consecutive pairs of each tensor (n = 4 for 16-bit types, 2 for fp32).
template <typename T>
__global__ void groupedInPlaceRopeKernel(T *data0, uint64_t pairCount0, uint32_t sequence0, uint32_t heads0,
                                         uint32_t headDim0, T *data1, uint64_t pairCount1, uint32_t sequence1,
                                         uint32_t heads1, uint32_t headDim1, RopeKernelOptions options) {
    constexpr uint64_t n = std::is_same_v<T, float> ? 2 : 4;
    const uint64_t first = (static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x) * n;
    for (uint64_t p = first; p < first + n && p < pairCount0; ++p)
        rotatePair(data0, p, sequence0, heads0, headDim0, options);
    if (data1 != nullptr)
        for (uint64_t p = first; p < first + n && p < pairCount1; ++p)
            rotatePair(data1, p, sequence1, heads1, headDim1, options);
}

uint32_t checkedU32(uint64_t value, const std::string &name) {
    if (value > std::numeric_limits<uint32_t>::max())
        throw std::runtime_error("In-place RoPE " + name + " exceeds uint32_t range.");
    return static_cast<uint32_t>(value);
}
int32_t checkedI32(int64_t value, const std::string &name) {
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        throw std::runtime_error("In-place RoPE " + name + " exceeds int32_t range.");
    return static_cast<int32_t>(value);
}
uint32_t checkedMulU32(uint32_t a, uint32_t b, const std::string &name) {
    return checkedU32(static_cast<uint64_t>(a) * b, name);
}

bool sameOptions(const RotaryPositionEmbeddingOptions &a, const RotaryPositionEmbeddingOptions &b) {
    return a.sequence_axis == b.sequence_axis && a.head_dim_axis == b.head_dim_axis && a.rotary_dim == b.rotary_dim &&
           a.base == b.base && a.position_offset == b.position_offset && a.interleaved == b.interleaved &&
           a.inverse == b.inverse && a.scaling_kind == b.scaling_kind && a.scaling_factor == b.scaling_factor &&
           a.original_max_position_embeddings == b.original_max_position_embeddings &&
           a.attention_factor.has_value() == b.attention_factor.has_value() &&
           (!a.attention_factor || *a.attention_factor == *b.attention_factor) &&
           a.yarn_beta_fast == b.yarn_beta_fast && a.yarn_beta_slow == b.yarn_beta_slow &&
           a.llama3_low_freq_factor == b.llama3_low_freq_factor &&
           a.llama3_high_freq_factor == b.llama3_high_freq_factor;
}

void validateSharedOptions(const std::vector<RotaryPositionEmbeddingOptions> &options) {
    if (options.empty())
        throw std::runtime_error("In-place RoPE requires at least one options entry.");
    const RotaryPositionEmbeddingOptions &first = options.front();
    if (!(first.base > 0) || !(first.scaling_factor > 0))
        throw std::runtime_error("In-place RoPE base/scaling_factor must be positive.");
    if (first.scaling_kind == RotaryScalingKind::LongRope)
        throw std::runtime_error(
            "In-place RoPE does not support LongRoPE factor lists; use out-of-place RoPE materialization.");
    for (const RotaryPositionEmbeddingOptions &entry : options)
        if (!sameOptions(entry, first))
            throw std::runtime_error("Grouped in-place RoPE requires identical RoPE options for all tensors.");
}

InPlaceRopeGeometry validateTensorForInPlaceRope(const Tensor &tensor, const RotaryPositionEmbeddingOptions &options) {
    if (!tensor.isInitialized())
        throw std::runtime_error("In-place RoPE tensor is not initialized.");
    if (tensor.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::runtime_error("In-place RoPE tensor must be on GPU.");
    const std::vector<uint64_t> dims = tensor.getDimensions();
    // The kernel addresses the tensor as packed BSHD from its first element: a strided view would be
    // rotated with the wrong index arithmetic and written outside the view.
    if (dims.size() != 4 || options.sequence_axis != 1 || options.head_dim_axis != 3 || !tensor.isDenseContiguous())
        throw std::runtime_error("In-place RoPE currently supports dense BSHD tensors only.");
    InPlaceRopeGeometry g{};
    g.batch = checkedU32(dims[0], "batch dimension");
    g.sequence = checkedU32(dims[1], "sequence dimension");
    g.heads = checkedU32(dims[2], "head dimension count");
    g.headDim = checkedU32(dims[3], "head-dim dimension");
    g.rotaryDim = options.rotary_dim != 0 ? checkedU32(options.rotary_dim, "rotary_dim") : g.headDim;
    if (g.rotaryDim == 0 || g.rotaryDim % 2 != 0 || g.rotaryDim > g.headDim)
        throw std::runtime_error("In-place RoPE rotary_dim must be even, non-zero, and <= head_dim.");
    g.pairCount = checkedMulU32(checkedMulU32(checkedMulU32(g.batch, g.sequence, "batch*sequence"), g.heads,
                                              "batch*sequence*heads"),
                                g.rotaryDim / 2, "pair count");
    return g;
}

/// Two tensors sharing bytes would be rotated twice (or read while written).
bool overlaps(const Tensor &a, const Tensor &b) {
    const auto start = [](const Tensor &t) { return reinterpret_cast<uintptr_t>(t.getMemPtr<void>()); };
    const uintptr_t a0 = start(a), a1 = a0 + a.getArraySizeInBytes();
    const uintptr_t b0 = start(b), b1 = b0 + b.getArraySizeInBytes();
    return a0 < b1 && b0 < a1;
}

template <typename T>
void launchGroupedInPlaceRope(std::vector<Tensor> &tensors, const std::vector<RotaryPositionEmbeddingOptions> &options,
                              const Stream &stream) {
    const InPlaceRopeGeometry g0 = validateTensorForInPlaceRope(tensors[0], options[0]);
    InPlaceRopeGeometry g1{};
    if (tensors.size() == 2) {
        g1 = validateTensorForInPlaceRope(tensors[1], options[0]);
        if (overlaps(tensors[0], tensors[1]))
            throw std::runtime_error("Grouped in-place RoPE tensors must not share storage.");
    }
    const uint64_t pairs = std::max<uint64_t>(g0.pairCount, g1.pairCount);
    if (pairs == 0)
        return;
    const RotaryPositionEmbeddingOptions &o = options[0];
    const RopeKernelOptions kernelOptions{g0.rotaryDim,
                                          static_cast<float>(o.base),
                                          checkedI32(o.position_offset, "position_offset"),
                                          o.interleaved,
                                          o.inverse,
                                          static_cast<uint32_t>(o.scaling_kind),
                                          static_cast<float>(o.scaling_factor),
                                          checkedU32(o.original_max_position_embeddings, "original_max_position_embeddings"),
                                          static_cast<float>(o.attention_factor.value_or(1.0)),
                                          static_cast<float>(o.yarn_beta_fast),
                                          static_cast<float>(o.yarn_beta_slow),
                                          static_cast<float>(o.llama3_low_freq_factor),
                                          static_cast<float>(o.llama3_high_freq_factor)};
    constexpr uint64_t pairsPerThread = std::is_same_v<T, float> ? 2 : 4;
    const uint64_t threads = (pairs + pairsPerThread - 1) / pairsPerThread;
    T *data1 = tensors.size() == 2 ? tensors[1].getMemPtr<T>() : nullptr;
    vexaLaunch((groupedInPlaceRopeKernel<T>), dim3(static_cast<uint32_t>((threads + 255) / 256)), dim3(256), 0,
               stream.getStream(), tensors[0].getMemPtr<T>(), uint64_t{g0.pairCount}, g0.sequence, g0.heads,
               g0.headDim, data1, uint64_t{g1.pairCount}, g1.sequence, g1.heads, g1.headDim, kernelOptions);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

}  // namespace

void runGroupedInPlaceRotaryPositionEmbedding(std::vector<Tensor> &tensors,
                                              const std::vector<RotaryPositionEmbeddingOptions> &options,
                                              const Stream &stream) {
    if (tensors.empty() || tensors.size() > 2 || tensors.size() != options.size())
        throw std::runtime_error("Grouped in-place RoPE currently supports one or two tensors.");
    validateSharedOptions(options);
    const DataType type = tensors[0].getDataType();
    for (const Tensor &tensor : tensors) {
        if (tensor.getDataType() != type)
            throw std::runtime_error("Grouped in-place RoPE tensors must have identical dtypes.");
        if (tensor.getPlacement().getDeviceNum() != tensors[0].getPlacement().getDeviceNum())
            throw std::runtime_error("Grouped in-place RoPE tensors must be on the same GPU.");
    }
    switch (type) {
        case DataType::FP32: return launchGroupedInPlaceRope<float>(tensors, options, stream);
        case DataType::BF16: return launchGroupedInPlaceRope<__nv_bfloat16>(tensors, options, stream);
        case DataType::FP16: return launchGroupedInPlaceRope<__half>(tensors, options, stream);
        default: throw std::runtime_error("Grouped in-place RoPE supports FP16, BF16, and FP32 tensors.");
    }
}

}  // namespace VexaImplementation
