// Generated CUDA C++ sources shared by the run-time compilation tests: the real NVRTC must compile
// them for sm_89, and the emulated platform must build, load and run the very same text.
#pragma once

#include "RealNvrtc/FusedKernelSources.h"
#include "RealNvrtc/BroadcastKernelSources.h"
#include "RealNvrtc/SparseRowUpdateSources.h"

#include <ostream>
#include <string>
#include <vector>

namespace VexaTest {

/// The NVRTC options the equation compiler passes for compute capability 8.9, given the toolkit's
/// include folders: the real NVRTC must accept them, and the library must build exactly these.
inline std::vector<std::string> equationCompilerNvrtcOptions(const std::vector<std::string> &includeDirs,
                                                             bool fastMath) {
    std::vector<std::string> options = {"--gpu-architecture=compute_89", "-dlto", "--std=c++20", "-fmad=true"};
    for (const std::string &folder : includeDirs)
        options.push_back("--include-path=" + folder);
    if (fastMath)
        options.push_back("--use_fast_math");
    return options;
}

struct RtcTestSource {
    std::string label;
    std::string source;
    std::vector<std::string> kernelNames;
};

/// A flat fused element-wise kernel in the shape the equation compiler emits: a grid-stride loop
/// over 64-bit element indices, a float and a half input, a runtime scalar and one output.
inline RtcTestSource fusedElementwiseSource(const std::string &expression) {
    return {"fused_elementwise",
            "#include <cuda_fp16.h>\n"
            "extern \"C\" __global__ void __launch_bounds__(256)\n"
            "fused_kernel(const float *__restrict__ in0, const __half *__restrict__ in1, float *__restrict__ out0,\n"
            "             float alpha, unsigned long long numel) {\n"
            "    const unsigned long long stride = (unsigned long long)gridDim.x * blockDim.x;\n"
            "    for (unsigned long long i = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x; i < numel;\n"
            "         i += stride) {\n"
            "        const float x0 = in0[i];\n"
            "        const float x1 = __half2float(in1[i]);\n"
            "        out0[i] = " +
                expression +
                ";\n"
                "    }\n"
                "}\n",
            {"fused_kernel"}};
}

/// A block reduction through shared memory, warp shuffles and barriers, finished with a float
/// atomicAdd per block.
inline RtcTestSource blockSumSource() {
    return {"block_sum",
            "extern \"C\" __global__ void block_sum(const float *in, float *out, unsigned n) {\n"
            "    __shared__ float warpSums[32];\n"
            "    float v = 0.0f;\n"
            "    for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) v += in[i];\n"
            "    for (int offset = 16; offset > 0; offset >>= 1) v += __shfl_down_sync(0xffffffffu, v, offset);\n"
            "    if ((threadIdx.x & 31u) == 0) warpSums[threadIdx.x >> 5] = v;\n"
            "    __syncthreads();\n"
            "    if (threadIdx.x < 32) {\n"
            "        v = threadIdx.x < (blockDim.x + 31) / 32 ? warpSums[threadIdx.x] : 0.0f;\n"
            "        for (int offset = 16; offset > 0; offset >>= 1) v += __shfl_down_sync(0xffffffffu, v, offset);\n"
            "        if (threadIdx.x == 0) atomicAdd(out, v);\n"
            "    }\n"
            "}\n",
            {"block_sum"}};
}

/// Two entries in one program, one inside a namespace and one taking a structure by value, beside
/// a device helper and a kernel without C linkage that is not an entry.
inline RtcTestSource multipleEntriesSource() {
    return {"multiple_entries",
            "struct Affine { float scale; float shift; int repeat; double bias; };\n"
            "__device__ float apply(const Affine &p, float x) {\n"
            "    for (int r = 0; r < p.repeat; ++r) x = x * p.scale + p.shift;\n"
            "    return x + (float)p.bias;\n"
            "}\n"
            "/* extern \"C\" __global__ void commented_out(int) {} */\n"
            "__global__ void not_an_entry(float *data) { data[0] = 0.0f; }\n"
            "namespace generated {\n"
            "extern \"C\" __global__ void affine(float *data, Affine p, unsigned n) {\n"
            "    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;\n"
            "    if (i < n) data[i] = apply(p, data[i]);\n"
            "}\n"
            "}  // namespace generated\n"
            "extern \"C\" {\n"
            "__global__ void fill_index(int *out, char tag, unsigned n) {\n"
            "    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;\n"
            "    if (i < n) out[i] = (int)i * 1000 + tag;\n"
            "}\n"
            "}\n",
            {"affine", "fill_index"}};
}

/// A kernel with state in a __device__ variable: each launch returns how often it ran in its module.
inline RtcTestSource deviceCounterSource() {
    return {"device_counter",
            "__device__ unsigned launches = 0;\n"
            "extern \"C\" __global__ void count_launches(unsigned *out) {\n"
            "    if (threadIdx.x == 0 && blockIdx.x == 0) *out = atomicAdd(&launches, 1u) + 1u;\n"
            "}\n",
            {"count_launches"}};
}

/// A hand-written two-input fused kernel in the emitter's conventions (inputs "in" s, outputs "out" o,
/// then the element count "numel", one element per thread): out0 = in0 * in1 + 0.5, out1 = in0 - in1.
inline RtcTestSource fusedTwoInputSource() {
    return {"fused_two_input",
            "#include <cuda_fp16.h>\n"
            "extern \"C\" __global__ void __launch_bounds__(256)\n"
            "fused_kernel(const float *__restrict__ in0, const __half *__restrict__ in1, float *__restrict__ out0,\n"
            "             float *__restrict__ out1, unsigned int numel) {\n"
            "    const unsigned int idx = blockIdx.x * blockDim.x + threadIdx.x;\n"
            "    if (idx >= numel) return;\n"
            "    const float t0 = in0[idx];\n"
            "    const float t1 = __half2float(in1[idx]);\n"
            "    out0[idx] = t0 * t1 + 0.5f;\n"
            "    out1[idx] = t0 - t1;\n"
            "}\n",
            {"fused_kernel"}};
}

/// What the flat fused kernel emitter writes for out0 = exp(in0 * s) - in2 (in0 fp32, s a runtime
/// scalar, in2 fp16) stored as bf16, under 32-bit indexing.
inline RtcTestSource flatEmitterSource() {
    return {"flat_emitter",
            "#include <cuda_fp16.h>\n"
            "#include <cuda_bf16.h>\n"
            "extern \"C\" __global__ void __launch_bounds__(256) fused_kernel(const float *__restrict__ in0, float in1, "
            "const half *__restrict__ in2, __nv_bfloat16 *__restrict__ out0, unsigned int numel) {\n"
            "    const unsigned int idx = blockIdx.x * blockDim.x + threadIdx.x;\n"
            "    if (idx >= numel) return;\n"
            "    const float t0 = in0[idx];\n"
            "    const float t1 = in1;\n"
            "    const float t2 = (t0 * t1);\n"
            "    const float t3 = expf(t2);\n"
            "    const half t4 = in2[idx];\n"
            "    const float t5 = (t3 - float(t4));\n"
            "    out0[idx] = __nv_bfloat16(t5);\n"
            "}\n",
            {"fused_kernel"}};
}

/// The index statements the take-along-axis emitter writes for input dims [4, 6], indices dims
/// [4, 3], gather axis 1, flat index "idx" and gathered index "g" (with the range check of the
/// gathered index).
inline std::string takeAlongAxisIndexStatements() {
    return "    unsigned long long src_residual = static_cast<unsigned long long>(idx);\n"
           "    unsigned long long src = 0ULL;\n"
           "    const double src_gathered_1 = static_cast<double>(g);\n"
           "    if (!(src_gathered_1 >= 0.0 && src_gathered_1 < 6.0)) __trap();\n"
           "    const unsigned long long src_coord_1 = static_cast<unsigned long long>(g);\n"
           "    src_residual /= 3ULL;\n"
           "    src += src_coord_1;\n"
           "    const unsigned long long src_coord_0 = src_residual % 4ULL;\n"
           "    src_residual /= 4ULL;\n"
           "    src += src_coord_0 * 6ULL;\n";
}

/// A gather kernel around takeAlongAxisIndexStatements: out[idx] = input[src] for the float index
/// g = indices[idx].
inline RtcTestSource takeAlongAxisSource() {
    return {"take_along_axis",
            "extern \"C\" __global__ void gather_kernel(const float *__restrict__ input, const float *__restrict__ "
            "indices, float *__restrict__ out, unsigned int numel) {\n"
            "    const unsigned int idx = blockIdx.x * blockDim.x + threadIdx.x;\n"
            "    if (idx >= numel) return;\n"
            "    const float g = indices[idx];\n" +
                takeAlongAxisIndexStatements() +
                "    out[idx] = input[src];\n"
                "}\n",
            {"gather_kernel"}};
}

/// What the flat fused kernel emitter writes for an fp16 x and int32 n and m: x * inf, x + -inf and
/// x + NaN in fp32 (non-finite constants as bit patterns), n / m in int32, (tanh(x) < 0.25) computed
/// in fp16, and x stored as fp8 e4m3 (with the saturating conversion of the prelude).
inline RtcTestSource scalarEmitterSource() {
    return {"scalar_emitter",
            "#include <cuda_fp16.h>\n"
            "#include <cuda_fp8.h>\n"
            "\n"
            "__device__ __forceinline__ __nv_fp8_e4m3 vexa_to_fp8_e4m3_satfinite(float value) {\n"
            "    __nv_fp8_e4m3 result;\n"
            "    result.__x = __nv_cvt_float_to_fp8(value, __NV_SATFINITE, __NV_E4M3);\n"
            "    return result;\n"
            "}\n"
            "__device__ __forceinline__ __nv_fp8x2_e4m3 vexa_to_fp8x2_e4m3_satfinite(float2 value) {\n"
            "    __nv_fp8x2_e4m3 result;\n"
            "    result.__x = __nv_cvt_float2_to_fp8x2(value, __NV_SATFINITE, __NV_E4M3);\n"
            "    return result;\n"
            "}\n"
            "\n"
            "extern \"C\" __global__ void __launch_bounds__(256) fused_kernel(const half *__restrict__ in0, const int *__restrict__ in1, const int *__restrict__ in2, float *__restrict__ out0, float *__restrict__ out1, float *__restrict__ out2, int *__restrict__ out3, half *__restrict__ out4, __nv_fp8_e4m3 *__restrict__ out5, unsigned int numel) {\n"
            "    const unsigned int idx = blockIdx.x * blockDim.x + threadIdx.x;\n"
            "    if (idx >= numel) return;\n"
            "    const half t0 = in0[idx];\n"
            "    const int t1 = in1[idx];\n"
            "    const int t2 = in2[idx];\n"
            "    const float t4 = (float(t0) * __int_as_float(0x7f800000));\n"
            "    const float t6 = (float(t0) + (-__int_as_float(0x7f800000)));\n"
            "    const float t8 = (float(t0) + __int_as_float(0x7fffffff));\n"
            "    const int t9 = ((t2) == 0 ? static_cast<int>(0) : ((t2) == static_cast<int>(-1) ? static_cast<int>(0U - static_cast<unsigned int>(t1)) : static_cast<int>((t1) / (t2))));\n"
            "    const half t10 = htanh(t0);\n"
            "    const half t12 = half(((float(t10) < float(half(0.25f))) ? 1.0f : 0.0f));\n"
            "    const float t13 = float(t0);\n"
            "    out0[idx] = t4;\n"
            "    out1[idx] = t6;\n"
            "    out2[idx] = t8;\n"
            "    out3[idx] = t9;\n"
            "    out4[idx] = t12;\n"
            "    out5[idx] = vexa_to_fp8_e4m3_satfinite(t13);\n"
            "}\n",
            {"fused_kernel"}};
}

/// The two-lane node definitions of max(tanh(x) * s + ceil(w), 0.5), pow(x, w) and the max gradient
/// mask of x and w in bf16, inside a kernel over pairs.
inline RtcTestSource vector2EmitterSource() {
    return {"vector2_emitter",
            "#include <cuda_bf16.h>\n"
            "extern \"C\" __global__ void vector2_kernel(const __nv_bfloat162 *__restrict__ in0, float in1, const __nv_bfloat162 *__restrict__ in2, __nv_bfloat162 *__restrict__ out0, __nv_bfloat162 *__restrict__ out1, __nv_bfloat162 *__restrict__ out2, unsigned int pairs) {\n"
            "    const unsigned int idx = blockIdx.x * blockDim.x + threadIdx.x;\n"
            "    if (idx >= pairs) return;\n"
            "    __nv_bfloat162 t0 = in0[idx];\n"
            "    __nv_bfloat162 t1 = __halves2bfloat162(__nv_bfloat16(in1), __nv_bfloat16(in1));\n"
            "    __nv_bfloat162 t2 = in2[idx];\n"
            "    __nv_bfloat162 t3 = __floats2bfloat162_rn(tanhf(float(t0.x)), tanhf(float(t0.y)));\n"
            "    __nv_bfloat162 t4 = __hmul2(t3, t1);\n"
            "    __nv_bfloat162 t5 = __floats2bfloat162_rn(0.5f, 0.5f);\n"
            "    __nv_bfloat162 t6 = __floats2bfloat162_rn(ceilf(float(t2.x)), ceilf(float(t2.y)));\n"
            "    __nv_bfloat162 t7 = __hadd2(t4, t6);\n"
            "    __nv_bfloat162 t8 = __hmax2(t7, t5);\n"
            "    __nv_bfloat162 t9 = __floats2bfloat162_rn( powf(t0.x, t2.x), powf(t0.y, t2.y) );\n"
            "    __nv_bfloat162 t10 = __floats2bfloat162_rn(((t0.x > t2.x) ? 1.0f : ((t0.x < t2.x) ? 0.0f : 0.5f)), ((t0.y > t2.y) ? 1.0f : ((t0.y < t2.y) ? 0.0f : 0.5f)));\n"
            "    out0[idx] = t8;\n"
            "    out1[idx] = t9;\n"
            "    out2[idx] = t10;\n"
            "}\n",
            {"vector2_kernel"}};
}

/// The index-mapped walk of transpose(x + b) with x [2, 3, 4] and b [4] broadcast, output [2, 4, 3].
inline RtcTestSource transposeEmitterSource() {
    return {"transpose_emitter",
            "extern \"C\" __global__ void transpose_kernel(const float *__restrict__ in0, const float *__restrict__ in1, float *__restrict__ out0, unsigned int numel) {\n"
            "    const unsigned int idx = blockIdx.x * blockDim.x + threadIdx.x;\n"
            "    if (idx >= numel) return;\n"
            "    const unsigned int idx_im3_0_matrix = idx % 12U;\n"
            "    const unsigned int idx_im3_0_batch = idx - idx_im3_0_matrix;\n"
            "    const unsigned int idx_im3_0_out_row = idx_im3_0_matrix / 3U;\n"
            "    const unsigned int idx_im3_0_out_col = idx_im3_0_matrix % 3U;\n"
            "    const unsigned int idx_im3_0 = idx_im3_0_batch + idx_im3_0_out_col * 4U + idx_im3_0_out_row;\n"
            "    const unsigned int logical_offset_im0_2 = idx_im3_0;\n"
            "    unsigned long long input_residual_0_im0_2_storage = static_cast<unsigned long long>(logical_offset_im0_2);\n"
            "    unsigned long long input_storage_idx_0_im0_2_storage = 0ULL;\n"
            "    const unsigned long long input_coord_0_2_im0_2_storage = input_residual_0_im0_2_storage % 4ULL;\n"
            "    input_residual_0_im0_2_storage /= 4ULL;\n"
            "    input_storage_idx_0_im0_2_storage += input_coord_0_2_im0_2_storage;\n"
            "    const unsigned long long input_coord_0_1_im0_2_storage = input_residual_0_im0_2_storage % 3ULL;\n"
            "    input_residual_0_im0_2_storage /= 3ULL;\n"
            "    input_storage_idx_0_im0_2_storage += (input_coord_0_1_im0_2_storage << 2);\n"
            "    const unsigned long long input_coord_0_0_im0_2_storage = input_residual_0_im0_2_storage % 2ULL;\n"
            "    input_residual_0_im0_2_storage /= 2ULL;\n"
            "    input_storage_idx_0_im0_2_storage += input_coord_0_0_im0_2_storage * 12ULL;\n"
            "    const float t0_im0_2 = in0[input_storage_idx_0_im0_2_storage];\n"
            "    unsigned int logical_offset_im1_3 = 0U;\n"
            "    const unsigned int logical_offset_im1_3_c0 = (idx_im3_0 & 3U);\n"
            "    logical_offset_im1_3 += logical_offset_im1_3_c0;\n"
            "    unsigned long long input_residual_1_im1_3_storage = static_cast<unsigned long long>(logical_offset_im1_3);\n"
            "    unsigned long long input_storage_idx_1_im1_3_storage = 0ULL;\n"
            "    const unsigned long long input_coord_1_0_im1_3_storage = input_residual_1_im1_3_storage % 4ULL;\n"
            "    input_residual_1_im1_3_storage /= 4ULL;\n"
            "    input_storage_idx_1_im1_3_storage += input_coord_1_0_im1_3_storage;\n"
            "    const float t1_im1_3 = in1[input_storage_idx_1_im1_3_storage];\n"
            "    const float t2_im2_1 = (t0_im0_2 + t1_im1_3);\n"
            "    const float t3_im3_0 = t2_im2_1;\n"
            "    out0[idx] = t3_im3_0;\n"
            "}\n",
            {"transpose_kernel"}};
}

/// The scalar statements of a tiled logical-transpose consumer for transpose(x) * 2 + b in fp16, the
/// frontier staged from a plain transposed read.
inline RtcTestSource consumerEmitterSource() {
    return {"consumer_emitter",
            "#include <cuda_fp16.h>\n"
            "extern \"C\" __global__ void consumer_kernel(const half *__restrict__ in0, const half *__restrict__ in1, half *__restrict__ out0, unsigned int numel) {\n"
            "    const unsigned int idx = blockIdx.x * blockDim.x + threadIdx.x;\n"
            "    if (idx >= numel) return;\n"
            "    const half staged = in0[(idx / 12U) * 12U + (idx % 3U) * 4U + (idx / 3U) % 4U];\n"
            "    const float t3_im3_2 = 2.0f;\n"
            "    const half t4_im4_1 = (staged * half(t3_im3_2));\n"
            "    const unsigned int offset_im1_3 = idx;\n"
            "    const half t1_im1_3 = in1[offset_im1_3];\n"
            "    const half t5_im5_0 = (t4_im4_1 + t1_im1_3);\n"
            "    out0[idx] = t5_im5_0;\n"
            "}\n",
            {"consumer_kernel"}};
}

inline void PrintTo(const RtcTestSource &source, std::ostream *out) { *out << source.label; }

inline std::vector<RtcTestSource> allRtcTestSources() {
    std::vector<RtcTestSource> sources = {
        fusedElementwiseSource("fmaf(alpha, x0, x1) * x0 - x1"), blockSumSource(), multipleEntriesSource(),
        deviceCounterSource(), fusedTwoInputSource(), flatEmitterSource(), takeAlongAxisSource(),
        scalarEmitterSource(), vector2EmitterSource(), transposeEmitterSource(), consumerEmitterSource()};
    for (const SparseRowUpdateGoldenText &text : sparseRowUpdateGoldenTexts())
        sources.push_back({text.label, text.source, {text.kernelName}});
    for (const PinnedFusedKernel &kernel : fusedKernelSources())
        sources.push_back({kernel.label, kernel.source, {kernel.kernelName}});
    for (const PinnedFusedKernel &kernel : specializedBroadcastSources())
        sources.push_back({kernel.label, kernel.source, {kernel.kernelName}});
    return sources;
}

}  // namespace VexaTest
