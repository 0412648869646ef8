// Generated CUDA C++ sources shared by the run-time compilation tests: the real NVRTC must compile
// them for sm_89, and the emulated platform must build, load and run the very same text.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace VexaTest {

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

inline void PrintTo(const RtcTestSource &source, std::ostream *out) { *out << source.label; }

inline std::vector<RtcTestSource> allRtcTestSources() {
    return {fusedElementwiseSource("fmaf(alpha, x0, x1) * x0 - x1"), blockSumSource(), multipleEntriesSource(),
            deviceCounterSource()};
}

}  // namespace VexaTest
