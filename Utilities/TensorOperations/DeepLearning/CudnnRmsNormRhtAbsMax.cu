// The RMSNorm + Hadamard + abs-max operation: descriptor rules, resolution cache and kernel; see
// CudnnRmsNormRhtAbsMax.h.
#include "Utilities/TensorOperations/DeepLearning/CudnnRmsNormRhtAbsMax.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_bf16.h>

#include <sstream>
#include <stdexcept>

namespace VexaImplementation {
namespace {

[[noreturn]] void invalid(const std::string &reason) {
    throw std::invalid_argument("Invalid cuDNN RMSNorm+RHT+Amax descriptor: " + reason);
}

/// A shuffle-down tree over the `lanes` live lanes of this warp (a block may end inside a warp).
template <bool kSum>
__device__ inline float warpCombine(float v, unsigned int lanes) {
    const unsigned int lane = threadIdx.x % 32;
    const unsigned int mask = lanes >= 32 ? 0xFFFFFFFFu : (1u << lanes) - 1u;
    for (unsigned int offset = 16; offset > 0; offset /= 2) {
        const float other = __shfl_down_sync(mask, v, offset);
        if (lane + offset < lanes)
            v = kSum ? v + other : fmaxf(v, other);
    }
    return v;
}

/// A block-wide combination through one shared float per warp; every thread gets the result.
template <bool kSum>
__device__ inline float blockCombine(float v, float *slots, float *broadcast) {
    const unsigned int lane = threadIdx.x % 32, warp = threadIdx.x / 32, warps = (blockDim.x + 31) / 32;
    const unsigned int lanesOfWarp = blockDim.x - warp * 32 < 32 ? blockDim.x - warp * 32 : 32;
    v = warpCombine<kSum>(v, lanesOfWarp);
    if (lane == 0)
        slots[warp] = v;
    __syncthreads();
    if (warp == 0) {
        float w = threadIdx.x < warps ? slots[threadIdx.x] : 0.0f;
        w = warpCombine<kSum>(w, lanesOfWarp);
        if (threadIdx.x == 0)
            *broadcast = w;
    }
    __syncthreads();
    return *broadcast;
}

__global__ void rmsNormRhtAmaxBf16Kernel(const __nv_bfloat16 *x, const __nv_bfloat16 *scale, __nv_bfloat16 *y,
                                         float *amax, uint64_t outerSize, uint64_t N, float epsilon,
                                         uint32_t rowsPerCta) {
    VEXA_DYNAMIC_SHARED_MEMORY(float, slots);
    __shared__ float broadcast;
    const unsigned int t = threadIdx.x, T = blockDim.x;
    float m = 0.0f;
    for (uint32_t r = 0; r < rowsPerCta; ++r) {
        const uint64_t row = static_cast<uint64_t>(blockIdx.x) * rowsPerCta + r;
        if (row >= outerSize)
            continue;
        const __nv_bfloat16 *xr = x + row * N;
        float s = 0.0f;
        for (uint64_t i = t; i < N; i += T) {
            const float v = __bfloat162float(xr[i]);
            s = fmaf(v, v, s);
        }
        const float total = blockCombine<true>(s, slots, &broadcast);
        if (t < N) {
            const float inv = rsqrtf(total / static_cast<float>(N) + epsilon);
            for (uint64_t i = t; i < N; i += T) {
                const uint64_t base = i - (i % 16), j = i % 16;
                float acc = 0.0f;
                for (uint64_t k = 0; k < 16; ++k) {
                    const float p = (inv * __bfloat162float(xr[base + k])) * __bfloat162float(scale[base + k]);
                    acc = (__popcll(j & k) % 2 == 0) ? acc + p : acc - p;
                }
                const float out = acc * 0.25f;
                y[row * N + i] = __float2bfloat16_rn(out);
                m = fmaxf(m, fabsf(out));
            }
        }
    }
    const float blockMax = blockCombine<false>(m, slots, &broadcast);
    if (t == 0)
        amax[blockIdx.x] = blockMax;
}

void requireTensor(const Tensor &tensor, const char *name, int gpu, DataType type, uint64_t count) {
    const std::string prefix = std::string("cuDNN RMSNorm+RHT+Amax tensor '") + name + "'";
    if (!tensor.isInitialized())
        throw std::invalid_argument(prefix + " is not initialized.");
    if (tensor.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::invalid_argument(prefix + " must be a GPU tensor.");
    if (tensor.getPlacement().getDeviceNum() != gpu)
        throw std::invalid_argument(prefix + " is on GPU " + std::to_string(tensor.getPlacement().getDeviceNum()) +
                                    ", expected GPU " + std::to_string(gpu) + ".");
    if (tensor.getDataType() != type)
        throw std::invalid_argument(prefix + " dtype mismatch. Expected " + TensorDescriptor::getElementTypeName(type) +
                                    ", got " + TensorDescriptor::getElementTypeName(tensor.getDataType()) + ".");
    if (tensor.getTotalNumElements() != count)
        throw std::invalid_argument(prefix + " element-count mismatch. Expected " + std::to_string(count) + ", got " +
                                    std::to_string(tensor.getTotalNumElements()) + ".");
}

}  // namespace

uint32_t CudnnRmsNormRhtAbsMaxDescriptor::resolvedNumThreads() const {
    if (numThreads != 0)
        return numThreads;
    switch (normalizedFeatureCount) {
        case 2048: return 128;
        case 4096: return 256;
        case 7168: return 128;
        case 8192: return 512;
        case 16384: return 1024;
        case 32768: return 512;
        default: break;
    }
    for (uint32_t t : {1024u, 512u, 256u, 128u, 64u, 32u})
        if (normalizedFeatureCount >= 8ull * t && normalizedFeatureCount % (8ull * t) == 0)
            return t;
    invalid("could not resolve numThreads satisfying N / numThreads >= 8 and divisible by 8");
}

uint32_t CudnnRmsNormRhtAbsMaxDescriptor::resolvedRowsPerCta() const {
    if (rowsPerCta != 0)
        return rowsPerCta;
    if (outerSize % 2 == 0)
        return 2;
    invalid("could not resolve rowsPerCta; outerSize must be divisible by one of {2, 4, 8}");
}

uint64_t CudnnRmsNormRhtAbsMaxDescriptor::absMaxElementCount() const {
    const uint32_t rows = resolvedRowsPerCta();
    if (outerSize % rows != 0)
        invalid("outerSize must be divisible by rowsPerCta");
    return outerSize / rows;
}

void CudnnRmsNormRhtAbsMaxDescriptor::validate() const {
    if (outerSize == 0)
        invalid("outerSize must be non-zero");
    if (normalizedFeatureCount == 0)
        invalid("normalizedFeatureCount must be non-zero");
    uint64_t elements;
    if (__builtin_mul_overflow(outerSize, normalizedFeatureCount, &elements))
        invalid("IO element count overflows uint64_t");
    if (inputDataType != DataType::BF16 || outputDataType != DataType::BF16 || scaleDataType != DataType::BF16)
        invalid("x, scale, and output tensors must all be bf16; got input " +
                TensorDescriptor::getElementTypeName(inputDataType) + ", output " +
                TensorDescriptor::getElementTypeName(outputDataType) + ", scale " +
                TensorDescriptor::getElementTypeName(scaleDataType));
    if (amaxDataType != DataType::FP32)
        invalid("amax tensor must be fp32; got " + TensorDescriptor::getElementTypeName(amaxDataType));
    if (!(epsilon > 0.0f))
        invalid("epsilon must be > 0");
    if (normalizedFeatureCount % 16 != 0)
        invalid("normalizedFeatureCount must be divisible by the fixed 16-wide Hadamard block size");
    const uint32_t t = resolvedNumThreads();
    if (t == 0 || t > 1024 || (t & (t - 1)) != 0)
        invalid("numThreads must be a power of two in [1, 1024]");
    if (normalizedFeatureCount % t != 0)
        invalid("normalizedFeatureCount must be divisible by numThreads");
    const uint64_t ept = normalizedFeatureCount / t;
    if (ept < 8 || ept % 8 != 0)
        invalid("EPT = normalizedFeatureCount / numThreads must be at least 8 and divisible by 8");
    const uint32_t r = resolvedRowsPerCta();
    if (r != 2 && r != 4 && r != 8)
        invalid("rowsPerCta must be one of {2, 4, 8}");
    if (outerSize % r != 0)
        invalid("outerSize must be divisible by rowsPerCta");
}

std::string CudnnRmsNormRhtAbsMaxDescriptor::cacheKey(std::string_view operation, int gpuNum) const {
    std::ostringstream key;
    key << "rmsnorm_rht_amax:" << operation << ":gpu=" << gpuNum << ":outer=" << outerSize
        << ":hidden=" << normalizedFeatureCount << ":eps=" << static_cast<double>(epsilon)
        << ":threads=" << resolvedNumThreads() << ":rows=" << resolvedRowsPerCta();
    return key.str();
}

CudnnRmsNormRhtAbsMax &CudnnRmsNormRhtAbsMax::instance() {
    static CudnnRmsNormRhtAbsMax operation;
    return operation;
}

ResolvedRhtAmaxKernel CudnnRmsNormRhtAbsMax::resolveCached(const CudnnRmsNormRhtAbsMaxDescriptor &descriptor,
                                                           int gpuNum) {
    const std::string key = descriptor.cacheKey("forward", gpuNum);
    std::lock_guard<std::mutex> lock(mutex);
    auto found = resolved.find(key);
    if (found != resolved.end())
        return found->second;
    descriptor.validate();
    const ResolvedRhtAmaxKernel kernel{descriptor.resolvedNumThreads(), descriptor.resolvedRowsPerCta()};
    resolved.emplace(key, kernel);
    return kernel;
}

void CudnnRmsNormRhtAbsMax::forward(const CudnnRmsNormRhtAbsMaxDescriptor &descriptor,
                                    const CudnnRmsNormRhtAbsMaxForwardArgs &args, Stream stream) {
    descriptor.validate();
    const int gpu = stream.getGpuNum();
    const uint64_t io = descriptor.outerSize * descriptor.normalizedFeatureCount;
    requireTensor(args.x, "x", gpu, descriptor.inputDataType, io);
    requireTensor(args.scale, "scale", gpu, descriptor.scaleDataType, descriptor.normalizedFeatureCount);
    requireTensor(args.y, "y", gpu, descriptor.outputDataType, io);
    requireTensor(args.amax, "amax", gpu, descriptor.amaxDataType, descriptor.absMaxElementCount());
    ScopedGpu streamGpu(gpu);
    const int gpuNum = gpu;
    cudaDeviceProp prop;
    VEXA_CHECK_STATUS(cudaGetDeviceProperties(&prop, gpuNum));
    if (prop.major < 10)
        throw std::runtime_error(
            "RMSNorm+RHT+Amax follows the cuDNN Frontend SM100+ support surface and requires compute capability >= 10.0.");
    const ResolvedRhtAmaxKernel kernel = resolveCached(descriptor, gpu);
    const uint64_t groups = descriptor.outerSize / kernel.rowsPerCta;
    if (groups > 0x7FFFFFFFull)
        throw std::invalid_argument("Invalid cuDNN RMSNorm+RHT+Amax descriptor: amax element count exceeds the largest grid");
    const size_t sharedBytes = 4 * ((kernel.numThreads + 31) / 32);
    vexaLaunch(rmsNormRhtAmaxBf16Kernel, dim3(static_cast<uint32_t>(groups)), dim3(kernel.numThreads), sharedBytes,
               stream.getStream(), args.x.getMemPtr<__nv_bfloat16>(), args.scale.getMemPtr<__nv_bfloat16>(),
               const_cast<Tensor &>(args.y).getMemPtr<__nv_bfloat16>(), const_cast<Tensor &>(args.amax).getMemPtr<float>(),
               descriptor.outerSize, descriptor.normalizedFeatureCount, descriptor.epsilon, kernel.rowsPerCta);
    VEXA_CHECK_STATUS(cudaPeekAtLastError());
}

void CudnnRmsNormRhtAbsMax::warmForward(const CudnnRmsNormRhtAbsMaxDescriptor &descriptor, int gpuNum) {
    resolveCached(descriptor, gpuNum);
}

void CudnnRmsNormRhtAbsMax::clearCache() {
    std::lock_guard<std::mutex> lock(mutex);
    resolved.clear();
}

size_t CudnnRmsNormRhtAbsMax::cachedResolvedKernelCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return resolved.size();
}

}  // namespace VexaImplementation
