// Run-time compiled modules of a plain emulated build go through the block-loop pass as kernel units
// do; those of a sanitizer build do not. A fused element-wise kernel of a module, whose thread loop
// takes in its body, computes what the host computes and names the thread that faults.
#include "Emulation/KernelCompiler/CompilerExpectations.h"
#include "Emulation/Rtc/RtcTestSupport.h"

#include <cuda_runtime.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using VexaTest::driver;

// The module's kernel writes what the pass made of its own frame query, or 0 without the pass.
constexpr char frameQuerySource[] = R"(
extern "C" unsigned vexaBlockLoopFrameBytes(const void *kernel);
extern "C" __global__ void frameQuery(unsigned *out) {
#if defined(VEXA_EMULATION_BLOCK_LOOPS)
    *out = vexaBlockLoopFrameBytes(reinterpret_cast<const void *>(&frameQuery));
#else
    *out = 0;
#endif
}
)";

TEST(KernelCompiler, RunTimeModulesGoThroughThePassLikeKernelUnits) {
    VexaTest::makePrimaryContextCurrent();
    // A program macro beside the prelude's own: the precompiled prelude serves programs with macros.
    std::vector<std::string> options = VexaTest::libraryCompileOptions();
    options.push_back("-DVEXA_TEST_UNUSED_MACRO=1");
    const VexaTest::CompileResult compiled = VexaTest::compileProgram(frameQuerySource, options, "frame_query.cu");
    ASSERT_EQ(compiled.status, NVRTC_SUCCESS) << compiled.log;
    const std::vector<char> image = VexaTest::linkProgram(compiled.ltoir);
    ASSERT_FALSE(image.empty());
    CUmodule module = nullptr;
    ASSERT_EQ(driver().cuModuleLoadData(&module, image.data()), CUDA_SUCCESS);
    CUfunction function = nullptr;
    ASSERT_EQ(driver().cuModuleGetFunction(&function, module, "frameQuery"), CUDA_SUCCESS);
    unsigned *result = nullptr;
    ASSERT_EQ(cudaMalloc(&result, sizeof(unsigned)), cudaSuccess);
    ASSERT_EQ(cudaMemset(result, 0x5a, sizeof(unsigned)), cudaSuccess);
    void *params[] = {&result};
    ASSERT_EQ(driver().cuLaunchKernel(function, 1, 1, 1, 1, 1, 1, 0, nullptr, params, nullptr), CUDA_SUCCESS);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    unsigned frame = 0;
    ASSERT_EQ(cudaMemcpy(&frame, result, sizeof(frame), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(frame, VexaTest::sanitizerBuild ? 0u : VexaTest::unavailableFrame);
    EXPECT_EQ(cudaFree(result), cudaSuccess);
    EXPECT_EQ(driver().cuModuleUnload(module), CUDA_SUCCESS);
}

// Kernels of the fused element-wise kernels' shapes, each lane repeating an expression long enough to
// make the kernel larger than the thread loops of kernel units take in: "chunks", four elements per
// thread through float4 when the chunk is whole and aligned, the scalar lanes of the tail otherwise;
// and "pairs", eight elements per thread as two float4s, the tail's first half as one float4 when
// whole and aligned. (The second float4's alignment checks leave the pairs' thread loop through
// traps of their own.) The expression has no product beside a sum, so contraction leaves the host's
// arithmetic and the device's alike.
constexpr char chunkedSource[] = R"(
#define PART(a, b) (sqrtf(a) / ((b) + c) - sqrtf(fmaxf((b), c)) + fminf((a), c) / (sqrtf(fabsf((a) - (b))) + c) - \
                    ((a) - c) / ((b) + 2.0f) + sqrtf(fabsf((a) + (b) + c)) / (fmaxf((a), 1.0f) + (b)))
#define LANE(a, b) (PART(a, b) - PART(b, a))
#define QUAD(r, a, b) r.x = LANE(a.x, b.x); r.y = LANE(a.y, b.y); r.z = LANE(a.z, b.z); r.w = LANE(a.w, b.w)
#define ALIGNED ((reinterpret_cast<unsigned long long>(x) & 15ULL) == 0ULL) && \
                ((reinterpret_cast<unsigned long long>(y) & 15ULL) == 0ULL) && \
                ((reinterpret_cast<unsigned long long>(out) & 15ULL) == 0ULL)
#define ELEMENT(i) if ((i) < numel - base) out[base + (i)] = LANE(x[base + (i)], y[base + (i)])
#define ELEMENTS(first) ELEMENT(first); ELEMENT(first + 1U); ELEMENT(first + 2U); ELEMENT(first + 3U)
#define CHUNK(at)                                                                                           \
    {                                                                                                       \
        const float4 a = *reinterpret_cast<const float4 *>(x + (at)), b = *reinterpret_cast<const float4 *>(y + (at)); \
        float4 r;                                                                                           \
        QUAD(r, a, b);                                                                                      \
        *reinterpret_cast<float4 *>(out + (at)) = r;                                                        \
    }
// A thread's first element, base, for `lanes` elements per thread; the threads past the last return.
#define START(lanes)                                                                                        \
    const unsigned idx = blockIdx.x * blockDim.x + threadIdx.x;                                            \
    if (idx >= (numel / (lanes) + (numel % (lanes) != 0U ? 1U : 0U))) return;                               \
    const unsigned base = idx * (lanes);                                                                    \
    const bool aligned = ALIGNED
extern "C" __global__ void __launch_bounds__(256) chunks(const float *__restrict__ x, const float *__restrict__ y,
                                                         float c, float *__restrict__ out, unsigned numel) {
    START(4U);
    if (numel - base >= 4U && aligned) {
        CHUNK(base);
        return;
    }
    ELEMENTS(0U);
}
extern "C" __global__ void __launch_bounds__(256) pairs(const float *__restrict__ x, const float *__restrict__ y,
                                                        float c, float *__restrict__ out, unsigned numel) {
    START(8U);
    if (numel - base >= 8U && aligned) {
        const float4 a0 = *reinterpret_cast<const float4 *>(x + base), a1 = *reinterpret_cast<const float4 *>(x + base + 4U);
        const float4 b0 = *reinterpret_cast<const float4 *>(y + base), b1 = *reinterpret_cast<const float4 *>(y + base + 4U);
        float4 r0, r1;
        QUAD(r0, a0, b0);
        QUAD(r1, a1, b1);
        *reinterpret_cast<float4 *>(out + base) = r0;
        *reinterpret_cast<float4 *>(out + base + 4U) = r1;
        return;
    }
    if (numel - base >= 4U && aligned) {
        CHUNK(base);
    } else {
        ELEMENTS(0U);
    }
    ELEMENTS(4U);
}
)";

/// A kernel of the module: its name and the elements each thread takes.
struct ChunkedKernel {
    const char *name;
    unsigned lanes;
};
constexpr ChunkedKernel chunkedKernels[] = {{"chunks", 4}, {"pairs", 8}};

float hostPart(float a, float b, float c) {
    return std::sqrt(a) / (b + c) - std::sqrt(std::fmax(b, c)) + std::fmin(a, c) / (std::sqrt(std::fabs(a - b)) + c) -
           (a - c) / (b + 2.0f) + std::sqrt(std::fabs(a + b + c)) / (std::fmax(a, 1.0f) + b);
}

float hostLane(float a, float b, float c) { return hostPart(a, b, c) - hostPart(b, a, c); }

/// A kernel of the chunked module loaded into the primary context.
struct ChunkedModule {
    explicit ChunkedModule(const ChunkedKernel &kernel) : lanes(kernel.lanes) {
        VexaTest::makePrimaryContextCurrent();
        const std::vector<char> image = VexaTest::buildModuleImage(chunkedSource);
        if (image.empty()) return;
        EXPECT_EQ(driver().cuModuleLoadData(&module, image.data()), CUDA_SUCCESS);
        EXPECT_EQ(driver().cuModuleGetFunction(&function, module, kernel.name), CUDA_SUCCESS);
    }
    /// Enough blocks of 256 threads for `numel` elements.
    CUresult launch(const float *x, const float *y, float c, float *out, unsigned numel) const {
        const unsigned blocks = (numel + 256 * lanes - 1) / (256 * lanes);
        void *params[] = {&x, &y, &c, &out, &numel};
        return driver().cuLaunchKernel(function, blocks, 1, 1, 256, 1, 1, 0, nullptr, params, nullptr);
    }
    unsigned lanes;
    CUmodule module = nullptr;
    CUfunction function = nullptr;
};

// Every element, in whole chunks, in half chunks, in a tail of one to seven and through an unaligned
// output, comes out as the host computes it, bit for bit, square roots of negative numbers, zeros of
// either sign, subnormals, infinities and NaN inputs included (only a NaN's payload may differ).
TEST(KernelCompiler, AChunkedKernelOfAModuleComputesWhatTheHostComputes) {
    const float infinity = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> specials = {-1.0f, -0.0f,      0.0f,  1e-40f, -1e-40f, infinity, -infinity,
                                         nan,   3.0e38f,    2.0f,  0.25f,  -7.5f,   1e-20f,   123.456f};
    constexpr unsigned elements = 4103;  // 512 whole pairs of chunks and a tail of seven
    std::vector<float> x(elements), y(elements);
    for (unsigned i = 0; i < elements; ++i) {
        x[i] = specials[i % specials.size()] * (i % 3 == 0 ? 1.0f : 0.5f + float(i % 97) / 13.0f);
        y[i] = specials[(i / specials.size() + i * 5) % specials.size()];
    }
    const float c = 0.125f;
    for (const ChunkedKernel &kernel : chunkedKernels) {
        const ChunkedModule chunked(kernel);
        ASSERT_NE(chunked.function, nullptr) << kernel.name;
        float *device = nullptr;
        ASSERT_EQ(cudaMalloc(&device, 4 * (elements + 1) * sizeof(float)), cudaSuccess);
        float *const dx = device, *const dy = device + elements + 1, *const dout = device + 2 * (elements + 1);
        ASSERT_EQ(cudaMemcpy(dx, x.data(), elements * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(dy, y.data(), elements * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
        // The output at dout + 1 is misaligned for float4: every thread takes its scalar lanes.
        for (const unsigned outputOffset : {0u, 1u}) {
            for (const unsigned numel : {elements, elements - 2, elements - 3, elements - 4, elements - 6, elements - 7}) {
                float *const out = dout + outputOffset;
                ASSERT_EQ(cudaMemset(out, 0xff, numel * sizeof(float)), cudaSuccess);
                ASSERT_EQ(chunked.launch(dx, dy, c, out, numel), CUDA_SUCCESS);
                ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
                std::vector<float> result(numel);
                ASSERT_EQ(cudaMemcpy(result.data(), out, numel * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
                unsigned wrong = 0;
                for (unsigned i = 0; i < numel; ++i) {
                    const float expected = hostLane(x[i], y[i], c);
                    const bool same = std::isnan(expected) ? std::isnan(result[i])
                                                           : std::memcmp(&expected, &result[i], sizeof(float)) == 0;
                    if (!same && wrong++ < 5)
                        ADD_FAILURE() << kernel.name << ": element " << i << " of " << numel << " (output offset "
                                      << outputOffset << "): x " << x[i] << ", y " << y[i] << ": " << result[i]
                                      << ", host " << expected;
                }
                EXPECT_EQ(wrong, 0u) << kernel.name << ": " << numel << " elements, output offset " << outputOffset;
            }
        }
        EXPECT_EQ(cudaFree(device), cudaSuccess);
        EXPECT_EQ(driver().cuModuleUnload(chunked.module), CUDA_SUCCESS);
    }
}

// A read past the end of an allocation by the last thread of a launch, in its whole chunks, its half
// chunk or its scalar tail, fails the launch, and the report names that thread and its block, at the
// start, in the middle and at the end of a block, with the threads before it run side by side.
TEST(KernelCompiler, AFaultInAChunkedKernelOfAModuleNamesItsThread) {
    constexpr unsigned allocated = 8192;
    struct Case {
        const ChunkedKernel &kernel;
        unsigned faulting;
        unsigned lanes;  // the kernel's lanes: its whole chunks; four of eight: a half; fewer: the tail
    };
    const ChunkedKernel &chunks = chunkedKernels[0], &pairs = chunkedKernels[1];
    for (const Case c : {Case{chunks, 0, 4}, Case{chunks, 37, 4}, Case{chunks, 300, 4}, Case{chunks, 1023, 4},
                         Case{chunks, 37, 2}, Case{chunks, 511, 1}, Case{pairs, 0, 8}, Case{pairs, 300, 8},
                         Case{pairs, 1023, 8}, Case{pairs, 37, 5}, Case{pairs, 511, 3}}) {
        const ChunkedModule chunked(c.kernel);
        ASSERT_NE(chunked.function, nullptr);
        float *x = nullptr, *others = nullptr;
        ASSERT_EQ(cudaMalloc(&x, allocated * sizeof(float)), cudaSuccess);
        ASSERT_EQ(cudaMalloc(&others, 2 * allocated * sizeof(float)), cudaSuccess);
        ASSERT_EQ(cudaMemset(x, 0, allocated * sizeof(float)), cudaSuccess);
        ASSERT_EQ(cudaMemset(others, 0, 2 * allocated * sizeof(float)), cudaSuccess);
        // Thread `faulting`, the last with elements, reads just past the allocation's end; those
        // before it read inside.
        const float *shifted = x + allocated - c.kernel.lanes * c.faulting;
        const unsigned numel = c.kernel.lanes * c.faulting + c.lanes;
        testing::internal::CaptureStderr();
        const CUresult launched = chunked.launch(shifted, others, 0.5f, others + allocated, numel);
        const cudaError_t status = cudaDeviceSynchronize();
        const std::string report = testing::internal::GetCapturedStderr();
        const std::string what = std::string(c.kernel.name) + ", thread " + std::to_string(c.faulting) + ", " +
                                 std::to_string(c.lanes) + " lanes";
        EXPECT_TRUE(launched == CUDA_SUCCESS || launched == CUDA_ERROR_ILLEGAL_ADDRESS) << launched << ", " << what;
        EXPECT_EQ(status, cudaErrorIllegalAddress) << what;
        const std::string block = "block (" + std::to_string(c.faulting / 256) + ", 0, 0): ";
        EXPECT_NE(report.find(block), std::string::npos) << what << ": " << report;
        EXPECT_NE(report.find("by thread " + std::to_string(c.faulting % 256) + "\n"), std::string::npos)
            << what << ": " << report;
        ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
        cudaGetLastError();
    }
}

}  // namespace
