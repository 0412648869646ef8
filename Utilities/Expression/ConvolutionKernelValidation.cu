// The convolution result validation: pattern fill, input check, exact reference kernels and the
// geometry checks; see ConvolutionKernelValidation.h.
#include "Utilities/Expression/ConvolutionKernelValidation.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/Misc/StorageElements.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <array>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace VexaImplementation {
namespace {

using VexaStorageElements::narrowFromFloat;
using VexaStorageElements::widenToFloat;

struct DeviceConvolutionValidationProblem {
    uint32_t batch, input_channels, output_channels;
    uint32_t input_depth, input_height, input_width;
    uint32_t output_depth, output_height, output_width;
    uint32_t filter_depth, filter_height, filter_width;
    uint32_t groups;
    uint32_t stride_depth, stride_height, stride_width;
    uint32_t pad_depth, pad_height, pad_width;
    uint32_t dilation_depth, dilation_height, dilation_width;
    uint32_t lhs_dtype, rhs_dtype, output_dtype, compute_dtype;
    uint32_t reduction_length;
};
static_assert(sizeof(DeviceConvolutionValidationProblem) == 27 * 4, "the problem record is 27 uint32 fields");

struct DeviceConvolutionValidationStats {
    uint32_t bad_elements = 0;
    uint32_t first_bad_index = 0xFFFFFFFFu;
    float actual = 0, expected = 0, tolerance = 0;
    uint32_t max_abs_error_bits = 0;
};
static_assert(sizeof(DeviceConvolutionValidationStats) == 24, "the stats record is 24 bytes");

constexpr uint32_t kSerialReductionLimit = 512;

// ---- Values of the validation types, addressed by their type code.

__device__ inline float loadAsFloat(const void *base, uint32_t dtype, uint64_t index) {
    switch (static_cast<DataType>(dtype)) {
        case DataType::FP16: return widenToFloat(static_cast<const __half *>(base)[index]);
        case DataType::FP32: return static_cast<const float *>(base)[index];
        case DataType::FP8_E4M3: return widenToFloat(static_cast<const __nv_fp8_e4m3 *>(base)[index]);
        case DataType::FP8_E5M2: return widenToFloat(static_cast<const __nv_fp8_e5m2 *>(base)[index]);
        case DataType::BF16: return widenToFloat(static_cast<const __nv_bfloat16 *>(base)[index]);
        default: return NAN;
    }
}

/// A value rounded to the output type and widened back (fp32 unchanged).
__device__ inline float roundedTo(uint32_t dtype, float value) {
    switch (static_cast<DataType>(dtype)) {
        case DataType::FP16: return widenToFloat(narrowFromFloat<__half>(value));
        case DataType::FP32: return value;
        case DataType::FP8_E4M3: return widenToFloat(narrowFromFloat<__nv_fp8_e4m3>(value));
        case DataType::FP8_E5M2: return widenToFloat(narrowFromFloat<__nv_fp8_e5m2>(value));
        case DataType::BF16: return widenToFloat(narrowFromFloat<__nv_bfloat16>(value));
        default: return NAN;
    }
}

__device__ inline uint32_t lowbias32(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

__device__ inline float patternValue(uint32_t foldedSeed, uint32_t index) {
    return (lowbias32(foldedSeed * 0x9E3779B9u + index + 0x9E3779B9u) & 1u) ? 0.0625f : -0.0625f;
}

__device__ inline int32_t quantised(float value) { return __float2int_rn(16.0f * value); }

/// Records one compared element in the stats.
__device__ inline void compareElement(DeviceConvolutionValidationStats *stats, uint32_t index, float actual,
                                      float expected, float tolerance) {
    float diff = fabsf(actual - expected);
    bool bad;
    if (isfinite(actual) && isfinite(expected)) {
        bad = diff > tolerance;
    } else {
        bad = !(actual == expected);
        diff = INFINITY;
    }
    const float recorded = (isfinite(diff) && diff >= 0.0f) ? diff : INFINITY;
    atomicMax(&stats->max_abs_error_bits, __float_as_uint(recorded));
    if (bad) {
        atomicAdd(&stats->bad_elements, 1u);
        if (atomicCAS(&stats->first_bad_index, 0xFFFFFFFFu, index) == 0xFFFFFFFFu) {
            stats->actual = actual;
            stats->expected = expected;
            stats->tolerance = tolerance;
        }
    }
}

__global__ void fillConvolutionValidationTensorKernel(void *data, uint32_t dtype, uint32_t count, uint32_t seed) {
    const uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= count)
        return;
    const float value = patternValue(seed, i);
    switch (static_cast<DataType>(dtype)) {
        case DataType::FP16: static_cast<__half *>(data)[i] = narrowFromFloat<__half>(value); break;
        case DataType::FP32: static_cast<float *>(data)[i] = value; break;
        case DataType::FP8_E4M3: static_cast<__nv_fp8_e4m3 *>(data)[i] = narrowFromFloat<__nv_fp8_e4m3>(value); break;
        case DataType::FP8_E5M2: static_cast<__nv_fp8_e5m2 *>(data)[i] = narrowFromFloat<__nv_fp8_e5m2>(value); break;
        case DataType::BF16: static_cast<__nv_bfloat16 *>(data)[i] = narrowFromFloat<__nv_bfloat16>(value); break;
        default: break;
    }
}

__global__ void validateConvolutionValidationInputKernel(const void *data, uint32_t dtype, uint32_t count,
                                                         uint32_t seed, DeviceConvolutionValidationStats *stats) {
    const uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < count)
        compareElement(stats, i, loadAsFloat(data, dtype, i), patternValue(seed, i), 0.0f);
}

/// The product q(a) q(b) of reduction step j of output element `index`, or 0 where the step reads
/// outside the input (padding) or has no output position (backward data).
template <ConvolutionKernelValidationKind kKind>
__device__ inline int32_t referenceTerm(const DeviceConvolutionValidationProblem &p, const void *lhs, const void *rhs,
                                        uint32_t index, uint32_t j) {
    const uint32_t cPerGroup = p.input_channels / p.groups, kPerGroup = p.output_channels / p.groups;
    auto inputAt = [&](uint64_t n, uint64_t c, uint64_t d, uint64_t h, uint64_t w) {
        return (((n * p.input_channels + c) * p.input_depth + d) * p.input_height + h) * p.input_width + w;
    };
    auto outputAt = [&](uint64_t n, uint64_t k, uint64_t d, uint64_t h, uint64_t w) {
        return (((n * p.output_channels + k) * p.output_depth + d) * p.output_height + h) * p.output_width + w;
    };
    auto filterAt = [&](uint64_t k, uint64_t c, uint64_t t, uint64_t r, uint64_t s) {
        return (((k * cPerGroup + c) * p.filter_depth + t) * p.filter_height + r) * p.filter_width + s;
    };
    // Input coordinate of output coordinate o and filter tap f on one axis; false outside the input.
    auto forwardCoordinate = [](uint32_t o, uint32_t f, uint32_t stride, uint32_t pad, uint32_t dilation,
                                uint32_t extent, int64_t &in) {
        in = int64_t(o) * stride - int64_t(pad) + int64_t(f) * dilation;
        return in >= 0 && in < int64_t(extent);
    };
    if constexpr (kKind == ConvolutionKernelValidationKind::Forward) {
        uint32_t rest = index;
        const uint32_t ow = rest % p.output_width; rest /= p.output_width;
        const uint32_t oh = rest % p.output_height; rest /= p.output_height;
        const uint32_t od = rest % p.output_depth; rest /= p.output_depth;
        const uint32_t k = rest % p.output_channels, n = rest / p.output_channels;
        const uint32_t s = j % p.filter_width, r = (j / p.filter_width) % p.filter_height;
        const uint32_t t = (j / (p.filter_width * p.filter_height)) % p.filter_depth;
        const uint32_t c = j / (p.filter_width * p.filter_height * p.filter_depth);
        int64_t id, ih, iw;
        if (!forwardCoordinate(od, t, p.stride_depth, p.pad_depth, p.dilation_depth, p.input_depth, id) ||
            !forwardCoordinate(oh, r, p.stride_height, p.pad_height, p.dilation_height, p.input_height, ih) ||
            !forwardCoordinate(ow, s, p.stride_width, p.pad_width, p.dilation_width, p.input_width, iw))
            return 0;
        const uint32_t g = k / kPerGroup;
        return quantised(loadAsFloat(lhs, p.lhs_dtype, inputAt(n, g * cPerGroup + c, id, ih, iw))) *
               quantised(loadAsFloat(rhs, p.rhs_dtype, filterAt(k, c, t, r, s)));
    } else if constexpr (kKind == ConvolutionKernelValidationKind::BackwardData) {
        uint32_t rest = index;
        const uint32_t iw = rest % p.input_width; rest /= p.input_width;
        const uint32_t ih = rest % p.input_height; rest /= p.input_height;
        const uint32_t id = rest % p.input_depth; rest /= p.input_depth;
        const uint32_t c = rest % p.input_channels, n = rest / p.input_channels;
        const uint32_t s = j % p.filter_width, r = (j / p.filter_width) % p.filter_height;
        const uint32_t t = (j / (p.filter_width * p.filter_height)) % p.filter_depth;
        const uint32_t kk = j / (p.filter_width * p.filter_height * p.filter_depth);
        auto outputCoordinate = [](uint32_t in, uint32_t f, uint32_t stride, uint32_t pad, uint32_t dilation,
                                   uint32_t extent, uint32_t &out) {
            const int64_t numerator = int64_t(in) + pad - int64_t(f) * dilation;
            if (numerator < 0 || numerator % stride != 0 || numerator / stride >= extent)
                return false;
            out = uint32_t(numerator / stride);
            return true;
        };
        uint32_t od, oh, ow;
        if (!outputCoordinate(id, t, p.stride_depth, p.pad_depth, p.dilation_depth, p.output_depth, od) ||
            !outputCoordinate(ih, r, p.stride_height, p.pad_height, p.dilation_height, p.output_height, oh) ||
            !outputCoordinate(iw, s, p.stride_width, p.pad_width, p.dilation_width, p.output_width, ow))
            return 0;
        const uint32_t g = c / cPerGroup, k = g * kPerGroup + kk;
        return quantised(loadAsFloat(lhs, p.lhs_dtype, filterAt(k, c - g * cPerGroup, t, r, s))) *
               quantised(loadAsFloat(rhs, p.rhs_dtype, outputAt(n, k, od, oh, ow)));
    } else {
        uint32_t rest = index;
        const uint32_t s = rest % p.filter_width; rest /= p.filter_width;
        const uint32_t r = rest % p.filter_height; rest /= p.filter_height;
        const uint32_t t = rest % p.filter_depth; rest /= p.filter_depth;
        const uint32_t c = rest % cPerGroup, k = rest / cPerGroup;
        uint32_t step = j;
        const uint32_t ow = step % p.output_width; step /= p.output_width;
        const uint32_t oh = step % p.output_height; step /= p.output_height;
        const uint32_t od = step % p.output_depth, n = step / p.output_depth;
        int64_t id, ih, iw;
        if (!forwardCoordinate(od, t, p.stride_depth, p.pad_depth, p.dilation_depth, p.input_depth, id) ||
            !forwardCoordinate(oh, r, p.stride_height, p.pad_height, p.dilation_height, p.input_height, ih) ||
            !forwardCoordinate(ow, s, p.stride_width, p.pad_width, p.dilation_width, p.input_width, iw))
            return 0;
        const uint32_t g = k / kPerGroup;
        return quantised(loadAsFloat(lhs, p.lhs_dtype, inputAt(n, g * cPerGroup + c, id, ih, iw))) *
               quantised(loadAsFloat(rhs, p.rhs_dtype, outputAt(n, k, od, oh, ow)));
    }
}

__device__ inline float toleranceFor(const DeviceConvolutionValidationProblem &p, float expected) {
    const DataType compute = static_cast<DataType>(p.compute_dtype);
    if ((compute == DataType::FP32 || compute == DataType::TF32) && p.reduction_length <= (1u << 24))
        return 0.0f;
    const float a = fabsf(expected);
    const float c = compute == DataType::FP16 ? 0.005f : 5e-5f;
    float base;
    switch (static_cast<DataType>(p.output_dtype)) {
        case DataType::FP32: base = 0.0f; break;
        case DataType::FP16: base = fmaf(0.0011f, a, 6e-8f); break;
        case DataType::BF16: base = fmaf(0.008f, a, 1e-40f); break;
        case DataType::FP8_E4M3: base = fmaf(0.13f, a, 0.002f); break;
        case DataType::FP8_E5M2: base = fmaf(0.26f, a, 1.6e-5f); break;
        default: base = INFINITY; break;
    }
    return fmaf(c, fmaxf(1.0f, a), base);
}

__device__ inline void compareWithReference(const DeviceConvolutionValidationProblem &p, const void *output,
                                            uint32_t index, int32_t sum, DeviceConvolutionValidationStats *stats) {
    const float expected = roundedTo(p.output_dtype, static_cast<float>(sum) * 0.00390625f);
    const float actual = loadAsFloat(output, p.output_dtype, index);
    compareElement(stats, index, actual, expected, toleranceFor(p, expected));
}

template <ConvolutionKernelValidationKind kKind>
__global__ void serialReferenceKernel(DeviceConvolutionValidationProblem p, const void *lhs, const void *rhs,
                                      const void *output, uint32_t count, DeviceConvolutionValidationStats *stats) {
    const uint32_t index = blockIdx.x * blockDim.x + threadIdx.x;
    if (index >= count)
        return;
    int32_t sum = 0;
    for (uint32_t j = 0; j < p.reduction_length; ++j)
        sum += referenceTerm<kKind>(p, lhs, rhs, index, j);
    compareWithReference(p, output, index, sum, stats);
}

template <ConvolutionKernelValidationKind kKind>
__global__ void cooperativeReferenceKernel(DeviceConvolutionValidationProblem p, const void *lhs, const void *rhs,
                                           const void *output, DeviceConvolutionValidationStats *stats) {
    __shared__ int32_t warpSums[8];
    const uint32_t index = blockIdx.x;
    int32_t sum = 0;
    for (uint32_t j = threadIdx.x; j < p.reduction_length; j += 256)
        sum += referenceTerm<kKind>(p, lhs, rhs, index, j);
    for (int offset = 16; offset > 0; offset /= 2)
        sum += __shfl_down_sync(0xFFFFFFFFu, sum, offset);
    if (threadIdx.x % 32 == 0)
        warpSums[threadIdx.x / 32] = sum;
    __syncthreads();
    if (threadIdx.x < 32) {
        sum = threadIdx.x < 8 ? warpSums[threadIdx.x] : 0;
        for (int offset = 16; offset > 0; offset /= 2)
            sum += __shfl_down_sync(0xFFFFFFFFu, sum, offset);
        if (threadIdx.x == 0)
            compareWithReference(p, output, index, sum, stats);
    }
}

// ---- Host side.

[[noreturn]] void refuse(const std::string &message) { throw std::runtime_error(message); }

bool isSupportedValidationDType(DataType type) {
    return type == DataType::FP16 || type == DataType::FP32 || type == DataType::FP8_E4M3 ||
           type == DataType::FP8_E5M2 || type == DataType::BF16;
}

void requirePackedGpuTensor(const Tensor &tensor, const std::string &name, const Stream &stream) {
    if (!tensor.isInitialized() || tensor.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU ||
        tensor.getPlacement().getDeviceNum() != stream.getGpuNum())
        refuse("Convolution kernel validation requires GPU-resident " + name + " on the autotune GPU.");
    if (!tensor.isDenseContiguous())
        refuse("Convolution kernel validation requires packed contiguous " + name + ".");
    if (!isSupportedValidationDType(tensor.getDataType()))
        refuse("Convolution kernel validation does not support " + name + " dtype " +
               TensorDescriptor::getElementTypeName(tensor.getDataType()) + ".");
}

uint32_t checkedUint32Value(uint64_t value, const std::string &name) {
    if (value < 1 || value > 0xFFFFFFFFull)
        refuse("Convolution kernel validation requires 32-bit GPU geometry for " + name + ".");
    return static_cast<uint32_t>(value);
}

uint32_t checkedUint32Product(const std::vector<uint64_t> &dims, const std::string &name) {
    uint64_t product = 1;
    for (uint64_t d : dims)
        if (d == 0 || __builtin_mul_overflow(product, d, &product))
            refuse("Invalid/overflowing tensor dimensions for convolution kernel validation: " + name);
    if (product > 0xFFFFFFFFull)
        refuse("Convolution kernel validation tensor exceeds 32-bit GPU indexing for " + name + ".");
    return static_cast<uint32_t>(product);
}

uint32_t checkedReductionProduct(std::initializer_list<uint64_t> extents, const std::string &name) {
    uint64_t product = 1;
    for (uint64_t e : extents)
        if (__builtin_mul_overflow(product, e, &product))
            refuse("Convolution kernel validation reduction exceeds the exact int32 accumulator range for " + name + ".");
    if (product == 0 || product > 0x7FFFFFFFull)
        refuse("Convolution kernel validation reduction exceeds the exact int32 accumulator range for " + name + ".");
    return static_cast<uint32_t>(product);
}

void requireCoordinateArithmeticFitsInt32(uint64_t input, uint64_t output, uint64_t filter, uint64_t stride,
                                          uint64_t padding, uint64_t dilation, const std::string &name) {
    constexpr uint64_t limit = 1ull << 31;
    if (input >= limit || output >= limit || filter >= limit)
        refuse("Convolution kernel validation spatial geometry exceeds int32 coordinate range on axis " + name + ".");
    const uint64_t a = stride * (output - 1), b = dilation * (filter - 1);
    if (a >= limit || b >= limit || a + b > padding + limit - 1 || (input - 1) + padding >= limit)
        refuse("Convolution kernel validation coordinate arithmetic exceeds int32 range on axis " + name + ".");
}

/// The five extents N|K, C, D, H, W of a 4- or 5-D tensor (depth 1 for 4-D).
std::array<uint64_t, 5> extentsOf(const std::vector<uint64_t> &dims) {
    if (dims.size() == 4)
        return {dims[0], dims[1], 1, dims[2], dims[3]};
    return {dims[0], dims[1], dims[2], dims[3], dims[4]};
}

DeviceConvolutionValidationProblem makeDeviceProblem(const Tensor &lhs, const Tensor &rhs, const Tensor &output,
                                                     const ConvolutionKernelValidationSpec &spec) {
    if (spec.kind != ConvolutionKernelValidationKind::Forward && spec.kind != ConvolutionKernelValidationKind::BackwardData &&
        spec.kind != ConvolutionKernelValidationKind::BackwardFilter)
        refuse("Convolution kernel validation received an unknown validation kind.");
    const size_t rank = spec.three_dimensional ? 5 : 4;
    if (lhs.getDimensions().size() != rank || rhs.getDimensions().size() != rank || output.getDimensions().size() != rank)
        refuse("Convolution kernel validation tensor ranks do not match the convolution geometry.");
    bool geometryValid = spec.groups != 0;
    for (int axis = 0; axis < 3; ++axis)
        geometryValid = geometryValid && spec.stride[axis] > 0 && spec.dilation[axis] > 0 && spec.padding[axis] >= 0;
    if (!geometryValid)
        refuse("Convolution kernel validation received invalid stride/dilation/padding/groups geometry.");
    for (const Tensor *t : {&lhs, &rhs, &output})
        if (!isSupportedValidationDType(t->getDataType()))
            refuse("Convolution kernel validation received unsupported floating tensor dtype.");
    if (spec.compute_dtype != DataType::FP16 && spec.compute_dtype != DataType::FP32 &&
        spec.compute_dtype != DataType::TF32)
        refuse("Convolution kernel validation supports FP16, FP32, or TF32 convolution compute.");
    checkedUint32Product(lhs.getDimensions(), "lhs");
    checkedUint32Product(rhs.getDimensions(), "rhs");
    checkedUint32Product(output.getDimensions(), "output");

    // Which tensor holds x (input), w (filter) and y (output) for this kind.
    const Tensor *x = &lhs, *w = &rhs, *y = &output;
    if (spec.kind == ConvolutionKernelValidationKind::BackwardData)
        w = &lhs, y = &rhs, x = &output;
    else if (spec.kind == ConvolutionKernelValidationKind::BackwardFilter)
        x = &lhs, y = &rhs, w = &output;
    const auto xe = extentsOf(x->getDimensions()), we = extentsOf(w->getDimensions()), ye = extentsOf(y->getDimensions());
    DeviceConvolutionValidationProblem p{};
    p.groups = checkedUint32Value(spec.groups, "groups");
    p.batch = checkedUint32Value(spec.kind == ConvolutionKernelValidationKind::BackwardData ? ye[0] : xe[0], "batch");
    p.input_channels = checkedUint32Value(xe[1], "input channels");
    p.output_channels = checkedUint32Value(spec.kind == ConvolutionKernelValidationKind::Forward ? we[0] : ye[1],
                                           "output channels");
    p.input_depth = checkedUint32Value(xe[2], "depth");
    p.input_height = checkedUint32Value(xe[3], "height");
    p.input_width = checkedUint32Value(xe[4], "width");
    p.output_depth = checkedUint32Value(ye[2], "depth");
    p.output_height = checkedUint32Value(ye[3], "height");
    p.output_width = checkedUint32Value(ye[4], "width");
    p.filter_depth = checkedUint32Value(we[2], "filter depth");
    p.filter_height = checkedUint32Value(we[3], "filter height");
    p.filter_width = checkedUint32Value(we[4], "filter width");
    const uint64_t K = p.output_channels, G = p.groups;
    bool consistent;
    const char *mismatch;
    switch (spec.kind) {
        case ConvolutionKernelValidationKind::Forward:
            consistent = ye[0] == p.batch && ye[1] == K && xe[1] == we[1] * G && K % G == 0;
            mismatch = "Convolution forward validation tensors have inconsistent grouped channel geometry.";
            break;
        case ConvolutionKernelValidationKind::BackwardData:
            consistent = xe[0] == p.batch && ye[1] == K && we[0] == K && xe[1] == we[1] * G && K % G == 0;
            mismatch = "Convolution backward-data validation tensors have inconsistent grouped channel geometry.";
            break;
        default:
            consistent = ye[0] == p.batch && we[0] == K && we[1] * G == xe[1] && K % G == 0;
            mismatch = "Convolution backward-filter validation tensors have inconsistent grouped channel geometry.";
            break;
    }
    if (!consistent)
        refuse(mismatch);
    switch (spec.kind) {
        case ConvolutionKernelValidationKind::Forward:
            p.reduction_length = checkedReductionProduct({xe[1] / G, we[2], we[3], we[4]}, "forward reduction");
            break;
        case ConvolutionKernelValidationKind::BackwardData:
            p.reduction_length = checkedReductionProduct({K / G, we[2], we[3], we[4]}, "backward-data reduction");
            break;
        default:
            p.reduction_length =
                checkedReductionProduct({ye[0], ye[2], ye[3], ye[4]}, "backward-filter reduction");
            break;
    }
    // A 2-D convolution has no depth axis: depth 1, stride 1, padding 0, dilation 1.
    const int firstAxis = spec.three_dimensional ? 0 : 1;
    uint32_t *strides[3] = {&p.stride_depth, &p.stride_height, &p.stride_width};
    uint32_t *pads[3] = {&p.pad_depth, &p.pad_height, &p.pad_width};
    uint32_t *dilations[3] = {&p.dilation_depth, &p.dilation_height, &p.dilation_width};
    for (int axis = 0; axis < 3; ++axis) {
        const bool used = axis >= firstAxis;
        *strides[axis] = used ? uint32_t(spec.stride[axis]) : 1;
        *pads[axis] = used ? uint32_t(spec.padding[axis]) : 0;
        *dilations[axis] = used ? uint32_t(spec.dilation[axis]) : 1;
    }
    const char *axisNames[3] = {"depth", "height", "width"};
    for (int axis = 0; axis < 3; ++axis)
        requireCoordinateArithmeticFitsInt32(xe[2 + axis], ye[2 + axis], we[2 + axis], *strides[axis], *pads[axis],
                                             *dilations[axis], axisNames[axis]);
    p.lhs_dtype = static_cast<uint32_t>(lhs.getDataType());
    p.rhs_dtype = static_cast<uint32_t>(rhs.getDataType());
    p.output_dtype = static_cast<uint32_t>(output.getDataType());
    p.compute_dtype = static_cast<uint32_t>(spec.compute_dtype);
    return p;
}

uint32_t foldValidationSeed(uint64_t seed) { return static_cast<uint32_t>(seed) ^ static_cast<uint32_t>(seed >> 32); }
uint32_t validationBlocksForElements(uint32_t n) { return ((n - 1) >> 8) + 1; }

/// Runs `launch(stats)` with fresh stats on the device and returns them after the stream finished.
template <typename Launch>
ConvolutionKernelValidationResult runWithStats(Stream &stream, uint32_t checked, Launch launch) {
    Tensor statsTensor(TensorPlacement(TensorPlacement::MemDevices::GPU, stream.getGpuNum()),
                       TensorDescriptor(DataType::UINT8, {sizeof(DeviceConvolutionValidationStats)}));
    auto *device_stats = static_cast<DeviceConvolutionValidationStats *>(statsTensor.getMemPtr<void>());
    const DeviceConvolutionValidationStats initial_stats{};
    VEXA_CHECK_STATUS(cudaMemcpyAsync(device_stats, &initial_stats, sizeof(DeviceConvolutionValidationStats),
                                      cudaMemcpyHostToDevice, stream.getStream()));
    launch(device_stats);
    VEXA_CHECK_STATUS(cudaGetLastError());
    DeviceConvolutionValidationStats host_stats;
    VEXA_CHECK_STATUS(cudaMemcpyAsync(&host_stats, device_stats, sizeof(DeviceConvolutionValidationStats),
                                      cudaMemcpyDeviceToHost, stream.getStream()));
    stream.synchronize();
    ConvolutionKernelValidationResult result;
    result.passed = host_stats.bad_elements == 0;
    result.checked_elements = checked;
    result.bad_elements = host_stats.bad_elements;
    if (host_stats.bad_elements > 0)
        result.first_bad_index = host_stats.first_bad_index;
    result.actual = host_stats.actual;
    result.expected = host_stats.expected;
    result.tolerance = host_stats.tolerance;
    std::memcpy(&result.max_abs_error, &host_stats.max_abs_error_bits, sizeof(float));
    return result;
}

}  // namespace

void fillConvolutionKernelValidationTensor(Tensor &tensor, uint64_t seed, Stream stream) {
    requirePackedGpuTensor(tensor, "validation input", stream);
    const uint32_t n = checkedUint32Value(tensor.getTotalNumElements(), "validation input");
    vexaLaunch(fillConvolutionValidationTensorKernel, dim3(validationBlocksForElements(n)), dim3(256), 0,
               stream.getStream(), tensor.getMemPtr<void>(), static_cast<uint32_t>(tensor.getDataType()), n,
               foldValidationSeed(seed));
    VEXA_CHECK_STATUS(cudaGetLastError());
}

ConvolutionKernelValidationResult validateConvolutionKernelValidationInputUnchanged(const Tensor &tensor,
                                                                                    uint64_t seed, Stream stream) {
    requirePackedGpuTensor(tensor, "validation input preservation tensor", stream);
    const uint32_t n = checkedUint32Value(tensor.getTotalNumElements(), "validation input preservation tensor");
    return runWithStats(stream, n, [&](DeviceConvolutionValidationStats *stats) {
        vexaLaunch(validateConvolutionValidationInputKernel, dim3(validationBlocksForElements(n)), dim3(256), 0,
                   stream.getStream(), tensor.getMemPtr<void>(), static_cast<uint32_t>(tensor.getDataType()), n,
                   foldValidationSeed(seed), stats);
    });
}

ConvolutionKernelValidationResult validateConvolutionKernelOutput(const Tensor &lhs, const Tensor &rhs,
                                                                  const Tensor &output,
                                                                  const ConvolutionKernelValidationSpec &spec,
                                                                  Stream stream) {
    requirePackedGpuTensor(lhs, "validation lhs", stream);
    requirePackedGpuTensor(rhs, "validation rhs", stream);
    requirePackedGpuTensor(output, "validation output", stream);
    const DeviceConvolutionValidationProblem problem = makeDeviceProblem(lhs, rhs, output, spec);
    const uint32_t n = checkedUint32Value(output.getTotalNumElements(), "validation output");
    const bool serial = problem.reduction_length <= kSerialReductionLimit;
    if (!serial && n > 0x7FFFFFFFu)
        refuse("Convolution kernel validation cooperative reference requires at most INT32_MAX output elements.");
    const void *l = lhs.getMemPtr<void>(), *r = rhs.getMemPtr<void>(), *o = output.getMemPtr<void>();
    return runWithStats(stream, n, [&](DeviceConvolutionValidationStats *stats) {
        auto launchKind = [&]<ConvolutionKernelValidationKind kKind>() {
            if (serial)
                vexaLaunch((serialReferenceKernel<kKind>), dim3(validationBlocksForElements(n)), dim3(256), 0,
                           stream.getStream(), problem, l, r, o, n, stats);
            else
                vexaLaunch((cooperativeReferenceKernel<kKind>), dim3(n), dim3(256), 0, stream.getStream(), problem, l,
                           r, o, stats);
        };
        switch (spec.kind) {
            case ConvolutionKernelValidationKind::Forward:
                return launchKind.template operator()<ConvolutionKernelValidationKind::Forward>();
            case ConvolutionKernelValidationKind::BackwardData:
                return launchKind.template operator()<ConvolutionKernelValidationKind::BackwardData>();
            default: return launchKind.template operator()<ConvolutionKernelValidationKind::BackwardFilter>();
        }
    });
}

std::string describeConvolutionKernelValidationFailure(const ConvolutionKernelValidationResult &result) {
    if (result.passed)
        return "passed";
    std::ostringstream text;
    text << "bad_elements=" << result.bad_elements << "/" << result.checked_elements;
    if (result.first_bad_index != ~uint64_t{0})
        text << " first_bad_index=" << result.first_bad_index << " actual=" << double(result.actual)
             << " expected=" << double(result.expected) << " tolerance=" << double(result.tolerance);
    text << " max_abs_error=" << double(result.max_abs_error);
    return text.str();
}

}  // namespace VexaImplementation
