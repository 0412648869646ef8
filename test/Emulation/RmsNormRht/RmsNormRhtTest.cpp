// The fused RMSNorm + Hadamard + abs-max against a host reference; descriptor resolution and rules;
// the resolution cache.
#include "Support/ThrownText.h"
#include "Utilities/Common/HostFunctionCleanupQueue.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnRmsNormRhtAbsMax.h"

#include <gtest/gtest.h>

#include <cuda_bf16.h>

#include <bit>
#include <cmath>
#include <random>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

// Runs the fused normalise, Hadamard and abs-max operation on the GPU, compares it with a
// double-precision host calculation, and pins the descriptor's refusals and the cache counts.
// Inputs are rounded to bf16 and uploaded, the operation runs on the fixture's stream, and results
// are copied back after a device synchronise. The operation object and its cache are shared across
// tests, so the fixture clears the cache first; otherwise the expected counts would depend on
// which tests ran earlier.
TensorPlacement gpu() { return TensorPlacement(TensorPlacement::MemDevices::GPU, 0); }

// The copy length comes from the vector, at 2 bytes a value, so count must be at least
// values.size(). A failed copy is reported with EXPECT because ASSERT needs a function that
// returns void.
Tensor bf16Tensor(uint64_t count, const std::vector<float> &values) {
    Tensor tensor(gpu(), TensorDescriptor(DataType::BF16, {count}));
    std::vector<__nv_bfloat16> bf;
    for (float v : values)
        bf.push_back(__float2bfloat16(v));
    EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), bf.data(), bf.size() * 2, cudaMemcpyDefault), cudaSuccess);
    return tensor;
}

CudnnRmsNormRhtAbsMaxDescriptor descriptorFor(uint64_t rows, uint64_t features) {
    CudnnRmsNormRhtAbsMaxDescriptor d;
    d.outerSize = rows;
    d.normalizedFeatureCount = features;
    d.epsilon = 1e-5f;
    return d;
}

class RmsNormRhtTest : public testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        CudnnRmsNormRhtAbsMax::instance().clearCache();
    }
    // Drains the host cleanup queue so that work left by one test does not run on into the next.
    void TearDown() override { HostFunctionCleanupQueue::instance().waitForEmpty(); }
    Stream stream{0};
};

TEST_F(RmsNormRhtTest, MatchesAHostHadamardOfTheNormalisedRows) {
    constexpr uint64_t rows = 6, features = 256;
    std::mt19937 generator(3);
    std::vector<float> x(rows * features), scale(features);
    // Inputs are rounded to bf16 before the host uses them, so both sides start from identical
    // values and input rounding does not count as error.
    for (float &v : x)
        v = __bfloat162float(__float2bfloat16(std::uniform_real_distribution<float>(-2, 2)(generator)));
    for (float &v : scale)
        v = __bfloat162float(__float2bfloat16(std::uniform_real_distribution<float>(0.5f, 1.5f)(generator)));
    // 256 features resolve to 32 threads, 8 features each, so a Hadamard block of 16 cannot fit in
    // one thread and values must be combined across threads.
    CudnnRmsNormRhtAbsMaxDescriptor d = descriptorFor(rows, features);
    CudnnRmsNormRhtAbsMaxForwardArgs args{bf16Tensor(rows * features, x), bf16Tensor(features, scale),
                                          Tensor(gpu(), TensorDescriptor(DataType::BF16, {rows * features})),
                                          Tensor(gpu(), TensorDescriptor(DataType::FP32, {3}))};
    CudnnRmsNormRhtAbsMax::instance().forward(d, args, stream);
    // The forward call queues its work on the stream; the copies below need finished results.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<__nv_bfloat16> y(rows * features);
    std::vector<float> amax(3);
    ASSERT_EQ(cudaMemcpy(y.data(), args.y.getMemPtr<void>(), y.size() * 2, cudaMemcpyDefault), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(amax.data(), args.amax.getMemPtr<void>(), 12, cudaMemcpyDefault), cudaSuccess);
    std::vector<double> groupMax(3, 0.0);
    for (uint64_t r = 0; r < rows; ++r) {
        double squares = 0;
        for (uint64_t i = 0; i < features; ++i)
            squares += double(x[r * features + i]) * x[r * features + i];
        // Epsilon is added to the mean square inside the root, and must equal the 1e-5 set by
        // descriptorFor.
        const double inv = 1.0 / std::sqrt(squares / features + 1e-5);
        for (uint64_t i = 0; i < features; ++i) {
            // The transform works on separate blocks of 16 features: feature 37 has base 32 and
            // position 5 in its block.
            const uint64_t base = i - i % 16, j = i % 16;
            double acc = 0;
            for (uint64_t k = 0; k < 16; ++k) {
                const double p = inv * x[r * features + base + k] * scale[base + k];
                // The Hadamard sign is minus when j and k share an odd number of set bits: j = 3,
                // k = 1 share one, giving minus; j = 3, k = 3 share two, giving plus.
                acc += std::popcount(j & k) % 2 == 0 ? p : -p;
            }
            // 0.25 is 1 / sqrt(16), which makes the 16-point transform keep the length of its
            // input.
            const double out = acc * 0.25;
            // The loose tolerance leaves room for bf16 output, which carries 8 significant bits.
            ASSERT_NEAR(__bfloat162float(y[r * features + i]), out, 1e-2 * (1 + std::fabs(out))) << r << "," << i;
            // Two rows share one maximum, so rows 4 and 5 go to group 2.
            groupMax[r / 2] = std::max(groupMax[r / 2], std::fabs(out));
        }
    }
    // This bound is tighter than bf16 rounding, which can be off by about 2e-3 relative, so amax
    // has to follow the unrounded results rather than the stored y.
    for (int g = 0; g < 3; ++g)
        EXPECT_NEAR(amax[g], groupMax[g], 1e-4 * groupMax[g]);
}

TEST_F(RmsNormRhtTest, DescriptorResolutionAndRules) {
    // Features per thread come out as 16, 16, 24 and 8, each a multiple of 8 as the rule requires.
    const std::pair<uint64_t, uint32_t> threads[] = {{2048, 128}, {8192, 512}, {12288, 512}, {256, 32}};
    for (auto [n, t] : threads)
        EXPECT_EQ(descriptorFor(2, n).resolvedNumThreads(), t) << n;
    // Six rows at the resolved two rows per group give three maxima.
    EXPECT_EQ(descriptorFor(6, 256).absMaxElementCount(), 3u);
    auto reason = [](CudnnRmsNormRhtAbsMaxDescriptor d) { return thrownText([&] { d.validate(); }); };
    const std::string prefix = "Invalid cuDNN RMSNorm+RHT+Amax descriptor: ";
    // 272 is 16 * 17: 16 threads would leave 17 features each, and 32 do not divide it evenly.
    EXPECT_EQ(reason(descriptorFor(2, 272)), prefix + "could not resolve numThreads satisfying N / numThreads >= 8 and divisible by 8");
    CudnnRmsNormRhtAbsMaxDescriptor odd = descriptorFor(7, 256);
    EXPECT_EQ(reason(odd), prefix + "could not resolve rowsPerCta; outerSize must be divisible by one of {2, 4, 8}");
    // From here each descriptor starts from the accepted 6 by 256 shape and changes one field, so
    // the message can be tied to that field.
    CudnnRmsNormRhtAbsMaxDescriptor three = descriptorFor(6, 256);
    three.numThreads = 3;
    EXPECT_EQ(reason(three), prefix + "numThreads must be a power of two in [1, 1024]");
    CudnnRmsNormRhtAbsMaxDescriptor rows4 = descriptorFor(6, 256);
    // 6 leaves a remainder of 2 when divided by 4; an explicit value is checked as given and not
    // replaced by one that fits.
    rows4.rowsPerCta = 4;
    EXPECT_EQ(reason(rows4), prefix + "outerSize must be divisible by rowsPerCta");
    CudnnRmsNormRhtAbsMaxDescriptor noEpsilon = descriptorFor(6, 256);
    noEpsilon.epsilon = 0;
    EXPECT_EQ(reason(noEpsilon), prefix + "epsilon must be > 0");
    CudnnRmsNormRhtAbsMaxDescriptor fp16 = descriptorFor(6, 256);
    fp16.outputDataType = DataType::FP16;
    EXPECT_EQ(reason(fp16), prefix + "x, scale, and output tensors must all be bf16; got input bf16, output fp16, scale bf16");
}

TEST_F(RmsNormRhtTest, TensorChecksAndTheResolutionCache) {
    CudnnRmsNormRhtAbsMaxDescriptor d = descriptorFor(2, 32);
    d.numThreads = 2;  // EPT 16
    CudnnRmsNormRhtAbsMaxForwardArgs args{bf16Tensor(64, std::vector<float>(64, 1.0f)), bf16Tensor(32, std::vector<float>(32, 1.0f)),
                                          Tensor(gpu(), TensorDescriptor(DataType::BF16, {64})),
                                          Tensor(gpu(), TensorDescriptor(DataType::FP32, {1}))};
    CudnnRmsNormRhtAbsMax &op = CudnnRmsNormRhtAbsMax::instance();
    // The same descriptor twice must resolve once and reuse the entry.
    op.forward(d, args, stream);
    op.forward(d, args, stream);
    EXPECT_EQ(op.cachedResolvedKernelCount(), 1u);
    // Ones in x and scale: 4 * inv at the first feature of each block of 16, 0 elsewhere (up to the
    // rounding of the running +-inv sums).
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<__nv_bfloat16> y(64);
    ASSERT_EQ(cudaMemcpy(y.data(), args.y.getMemPtr<void>(), 128, cudaMemcpyDefault), cudaSuccess);
    // The expected value takes the same bf16 rounding as the output: 4 / sqrt(1.00001) is about
    // 3.99998 and rounds to 4.
    const float expected = __bfloat162float(__float2bfloat16(4.0f / std::sqrt(1.0f + 1e-5f)));
    for (int i = 0; i < 64; ++i)
        EXPECT_NEAR(__bfloat162float(y[i]), i % 16 == 0 ? expected : 0.0f, 1e-6f) << i;
    // A change of epsilon alone adds a second entry, so epsilon is part of what identifies a
    // cached configuration. Warming up needs neither tensors nor a stream.
    CudnnRmsNormRhtAbsMaxDescriptor other = d;
    other.epsilon = 1e-3f;
    op.warmForward(other, 0);
    EXPECT_EQ(op.cachedResolvedKernelCount(), 2u);
    op.clearCache();
    EXPECT_EQ(op.cachedResolvedKernelCount(), 0u);
    CudnnRmsNormRhtAbsMaxForwardArgs wrongScale = args;
    wrongScale.scale = bf16Tensor(33, std::vector<float>(33, 1.0f));
    EXPECT_EQ(thrownText([&] { op.forward(d, wrongScale, stream); }),
              "cuDNN RMSNorm+RHT+Amax tensor 'scale' element-count mismatch. Expected 32, got 33.");
    // The element count of 1 is right for two rows, which leaves the data type as the sole
    // mismatch.
    CudnnRmsNormRhtAbsMaxForwardArgs halfAmax = args;
    halfAmax.amax = Tensor(gpu(), TensorDescriptor(DataType::FP16, {1}));
    EXPECT_EQ(thrownText([&] { op.forward(d, halfAmax, stream); }),
              "cuDNN RMSNorm+RHT+Amax tensor 'amax' dtype mismatch. Expected fp32, got fp16.");
}

}  // namespace
