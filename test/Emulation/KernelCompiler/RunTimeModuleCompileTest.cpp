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

// A kernel of the fused element-wise kernels' shape: four elements per thread through float4 when
// the chunk is whole and aligned, the scalar lanes of the tail otherwise, each lane repeating the
// expression, which is long enough to make the kernel larger than the thread loops of kernel units
// take in. The expression has no product beside a sum, so contraction leaves the host's arithmetic
// and the device's alike.
constexpr char chunkedSource[] = R"(
#define PART(a, b) (sqrtf(a) / ((b) + c) - sqrtf(fmaxf((b), c)) + fminf((a), c) / (sqrtf(fabsf((a) - (b))) + c) - \
                    ((a) - c) / ((b) + 2.0f) + sqrtf(fabsf((a) + (b) + c)) / (fmaxf((a), 1.0f) + (b)))
#define LANE(a, b) (PART(a, b) - PART(b, a))
extern "C" __global__ void __launch_bounds__(256) chunks(const float *__restrict__ x, const float *__restrict__ y,
                                                         float c, float *__restrict__ out, unsigned numel) {
    const unsigned idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (idx >= (numel / 4U + (numel % 4U != 0U ? 1U : 0U))) return;
    const unsigned base = idx * 4U;
    const bool aligned = ((reinterpret_cast<unsigned long long>(x) & 15ULL) == 0ULL) &&
                         ((reinterpret_cast<unsigned long long>(y) & 15ULL) == 0ULL) &&
                         ((reinterpret_cast<unsigned long long>(out) & 15ULL) == 0ULL);
    if (numel - base >= 4U && aligned) {
        const float4 a = *reinterpret_cast<const float4 *>(x + base);
        const float4 b = *reinterpret_cast<const float4 *>(y + base);
        float4 r;
        r.x = LANE(a.x, b.x);
        r.y = LANE(a.y, b.y);
        r.z = LANE(a.z, b.z);
        r.w = LANE(a.w, b.w);
        *reinterpret_cast<float4 *>(out + base) = r;
        return;
    }
    if (0U < numel - base) out[base] = LANE(x[base], y[base]);
    if (1U < numel - base) out[base + 1U] = LANE(x[base + 1U], y[base + 1U]);
    if (2U < numel - base) out[base + 2U] = LANE(x[base + 2U], y[base + 2U]);
    if (3U < numel - base) out[base + 3U] = LANE(x[base + 3U], y[base + 3U]);
}
)";

float hostPart(float a, float b, float c) {
    return std::sqrt(a) / (b + c) - std::sqrt(std::fmax(b, c)) + std::fmin(a, c) / (std::sqrt(std::fabs(a - b)) + c) -
           (a - c) / (b + 2.0f) + std::sqrt(std::fabs(a + b + c)) / (std::fmax(a, 1.0f) + b);
}

float hostLane(float a, float b, float c) { return hostPart(a, b, c) - hostPart(b, a, c); }

/// The chunked kernel of a module loaded into the primary context.
struct ChunkedModule {
    ChunkedModule() {
        VexaTest::makePrimaryContextCurrent();
        const std::vector<char> image = VexaTest::buildModuleImage(chunkedSource);
        if (image.empty()) return;
        EXPECT_EQ(driver().cuModuleLoadData(&module, image.data()), CUDA_SUCCESS);
        EXPECT_EQ(driver().cuModuleGetFunction(&function, module, "chunks"), CUDA_SUCCESS);
    }
    CUresult launch(unsigned blocks, const float *x, const float *y, float c, float *out, unsigned numel) const {
        void *params[] = {&x, &y, &c, &out, &numel};
        return driver().cuLaunchKernel(function, blocks, 1, 1, 256, 1, 1, 0, nullptr, params, nullptr);
    }
    CUmodule module = nullptr;
    CUfunction function = nullptr;
};

// Every element, in whole chunks, in a tail of one to three and through an unaligned output, comes
// out as the host computes it, bit for bit, square roots of negative numbers, zeros of either sign,
// subnormals, infinities and NaN inputs included (only a NaN's payload may differ).
TEST(KernelCompiler, AChunkedKernelOfAModuleComputesWhatTheHostComputes) {
    const float infinity = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> specials = {-1.0f, -0.0f,      0.0f,  1e-40f, -1e-40f, infinity, -infinity,
                                         nan,   3.0e38f,    2.0f,  0.25f,  -7.5f,   1e-20f,   123.456f};
    constexpr unsigned elements = 4099;  // 1,024 whole chunks and a tail of three
    std::vector<float> x(elements), y(elements);
    for (unsigned i = 0; i < elements; ++i) {
        x[i] = specials[i % specials.size()] * (i % 3 == 0 ? 1.0f : 0.5f + float(i % 97) / 13.0f);
        y[i] = specials[(i / specials.size() + i * 5) % specials.size()];
    }
    const float c = 0.125f;
    const ChunkedModule chunked;
    ASSERT_NE(chunked.function, nullptr);
    float *device = nullptr;
    ASSERT_EQ(cudaMalloc(&device, 4 * (elements + 1) * sizeof(float)), cudaSuccess);
    float *const dx = device, *const dy = device + elements + 1, *const dout = device + 2 * (elements + 1);
    ASSERT_EQ(cudaMemcpy(dx, x.data(), elements * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(dy, y.data(), elements * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    // The output at dout + 1 is misaligned for float4: every thread takes its scalar lanes.
    for (const unsigned outputOffset : {0u, 1u}) {
        for (const unsigned numel : {elements, elements - 1, elements - 2, elements - 3}) {
            float *const out = dout + outputOffset;
            ASSERT_EQ(cudaMemset(out, 0xff, numel * sizeof(float)), cudaSuccess);
            const unsigned blocks = (numel + 1023) / 1024;
            ASSERT_EQ(chunked.launch(blocks, dx, dy, c, out, numel), CUDA_SUCCESS);
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            std::vector<float> result(numel);
            ASSERT_EQ(cudaMemcpy(result.data(), out, numel * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
            unsigned wrong = 0;
            for (unsigned i = 0; i < numel; ++i) {
                const float expected = hostLane(x[i], y[i], c);
                const bool same = std::isnan(expected) ? std::isnan(result[i])
                                                       : std::memcmp(&expected, &result[i], sizeof(float)) == 0;
                if (!same && wrong++ < 5)
                    ADD_FAILURE() << "element " << i << " of " << numel << " (output offset " << outputOffset
                                  << "): x " << x[i] << ", y " << y[i] << ": " << result[i] << ", host " << expected;
            }
            EXPECT_EQ(wrong, 0u) << numel << " elements, output offset " << outputOffset;
        }
    }
    EXPECT_EQ(cudaFree(device), cudaSuccess);
    EXPECT_EQ(driver().cuModuleUnload(chunked.module), CUDA_SUCCESS);
}

// A read past the end of an allocation by the last thread of a launch, in its float4 chunk or in its
// scalar tail, fails the launch, and the report names that thread and its block, at the start, in
// the middle and at the end of a block, with the threads before it run side by side.
TEST(KernelCompiler, AFaultInAChunkedKernelOfAModuleNamesItsThread) {
    constexpr unsigned allocated = 4096;
    struct Case {
        unsigned faulting;
        unsigned lanes;  // 4: a whole chunk; fewer: the scalar tail
    };
    for (const Case c : {Case{0, 4}, Case{37, 4}, Case{300, 4}, Case{1023, 4}, Case{37, 2}, Case{511, 1}}) {
        const ChunkedModule chunked;
        ASSERT_NE(chunked.function, nullptr);
        float *x = nullptr, *others = nullptr;
        ASSERT_EQ(cudaMalloc(&x, allocated * sizeof(float)), cudaSuccess);
        ASSERT_EQ(cudaMalloc(&others, 2 * allocated * sizeof(float)), cudaSuccess);
        ASSERT_EQ(cudaMemset(x, 0, allocated * sizeof(float)), cudaSuccess);
        ASSERT_EQ(cudaMemset(others, 0, 2 * allocated * sizeof(float)), cudaSuccess);
        // Thread `faulting`, the last with elements, reads just past the allocation's end; those
        // before it read inside.
        const float *shifted = x + allocated - 4 * c.faulting;
        const unsigned numel = 4 * c.faulting + c.lanes;
        testing::internal::CaptureStderr();
        const CUresult launched = chunked.launch(c.faulting / 256 + 1, shifted, others, 0.5f, others + allocated, numel);
        const cudaError_t status = cudaDeviceSynchronize();
        const std::string report = testing::internal::GetCapturedStderr();
        const std::string what = "thread " + std::to_string(c.faulting) + ", " + std::to_string(c.lanes) + " lanes";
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
