// The adaptive-layer-norm primitive: its rules and cache key, and forward and backward numbers against
// a host reference (per-row statistics, scale and bias per sample, their gradients per sample).
#include "NormalizationTestSupport.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnAdaptiveLayerNorm.h"

#include <cmath>
#include <random>

using namespace VexaImplementation;
using namespace NormalizationTest;

namespace {

// One descriptor is changed step by step, so every check depends on the state left by the lines
// above it.
TEST(CudnnAdaptiveLayerNormDescriptor, RulesAndKey) {
    CudnnAdaptiveLayerNormDescriptor d;
    d.batchSize = 2;
    d.leadingFeatureCount = 3;
    d.normalizedFeatureCount = 48;
    const std::string prefix = "Invalid cuDNN AdaptiveLayerNorm descriptor: ";
    // The input type is still the default here. 48 leaves a remainder of 16 when divided by 32,
    // which breaks the fp32 rule.
    expectInvalid([&] { d.validateForward(); },
                  prefix + "cuDNN Frontend primary AdaptiveLayerNorm engines require fp32 normalizedFeatureCount to be a multiple of 32; got 48");
    // The same 48 features are accepted once the input is bf16, so the multiple-of-32 rule depends
    // on the input type.
    d.inputDataType = DataType::BF16;
    EXPECT_NO_THROW(d.validateBackward());
    d.scaleBiasDataType = DataType::FP16;
    expectInvalid([&] { d.validateForward(); }, prefix + "scale/bias tensors are currently required to be fp32; got fp16");
    // The scale and bias type goes back to fp32 before the key is spelled, since it is one of the
    // key's fields.
    d.scaleBiasDataType = DataType::FP32;
    // Input and output types are separate fields: only the input was changed to bf16, so in and
    // out differ.
    EXPECT_EQ(d.cacheKey("backward", 0),
              "adalayernorm:backward:gpu=0:batch=2:leading=3:hidden=48:in=24:out=11:scale_bias=11:compute=11:eps=1e-05:training=0");
    d.leadingFeatureCount = 0;
    expectInvalid([&] { d.validateForward(); }, prefix + "leadingFeatureCount must be non-zero");
}

// The forward run is checked first, then its statistics are handed to the backward run. The host
// reference recomputes both from values downloaded from the device.
TEST(CudnnAdaptiveLayerNormPrimitive, ForwardAndBackwardMatchTheHostReference) {
    // Three samples of four rows make 12 rows. The 64 features satisfy the fp32 rule of a multiple
    // of 32.
    const uint64_t b = 3, l = 4, h = 64;
    CudnnAdaptiveLayerNormDescriptor d;
    d.batchSize = b;
    d.leadingFeatureCount = l;
    d.normalizedFeatureCount = h;
    d.training = true;
    Stream stream(0);
    CudnnAdaptiveLayerNorm &norm = CudnnAdaptiveLayerNorm::instance();
    CudnnAdaptiveLayerNormExecutablePlan plan = norm.prepareForward(d, stream);
    std::mt19937 random(37);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    // Draws from [-1, 1) shifted by the offset. The generator is captured by reference, so the
    // order of the uploads decides which numbers each tensor gets.
    auto values = [&](size_t count, double offset) {
        std::vector<double> v(count);
        for (auto &e : v) e = uniform(random) + offset;
        return v;
    };
    // Scale and bias hold one row of 64 per sample, shared by its four rows, while the statistics
    // hold one value per row.
    CudnnAdaptiveLayerNormForwardArgs f{gpuTensor(DataType::FP32, {b, l, h}), gpuTensor(DataType::FP32, {b, 1, h}),
                                        gpuTensor(DataType::FP32, {b, 1, h}), gpuTensor(DataType::FP32, {b, l, h}),
                                        gpuTensor(DataType::FP32, {b, l}), gpuTensor(DataType::FP32, {b, l})};
    upload(f.x, values(b * l * h, 0.2));
    upload(f.scale, values(b * h, 1.0));
    upload(f.bias, values(b * h, 0.0));
    // The size is raised to at least one byte, so a plan that needs no workspace still gets a
    // non-empty tensor.
    std::optional<Tensor> workspace = gpuTensor(DataType::UINT8, {std::max<uint64_t>(plan.executable.workspaceSize(), 1)});
    norm.forward(plan, f, workspace, stream);
    stream.synchronize();
    // The inputs are read back as well, so the reference works with the fp32 values the device saw
    // and not with the doubles drawn on the host.
    const auto x = download(f.x), scale = download(f.scale), bias = download(f.bias), y = download(f.y);
    const auto mean = download(*f.mean), inv = download(*f.invVariance);
    for (uint64_t row = 0; row < b * l; ++row) {
        // Rows 0 to 3 belong to sample 0 and rows 4 to 7 to sample 1, so row 7 uses the second
        // scale and bias row.
        const uint64_t sample = row / l;
        double m = 0, v = 0;
        for (uint64_t i = 0; i < h; ++i) m += x[row * h + i];
        m /= h;
        for (uint64_t i = 0; i < h; ++i) v += (x[row * h + i] - m) * (x[row * h + i] - m);
        // The variance divides by h, not h - 1, and epsilon is added before the root. Despite its
        // name, invVariance holds the reciprocal of the standard deviation.
        const double expectedInv = 1.0 / std::sqrt(v / h + d.epsilon);
        ASSERT_NEAR(mean[row], m, 1e-5);
        ASSERT_NEAR(inv[row], expectedInv, 1e-4 * expectedInv);
        for (uint64_t i = 0; i < h; ++i)
            ASSERT_NEAR(y[row * h + i], (x[row * h + i] - m) * expectedInv * scale[sample * h + i] + bias[sample * h + i], 1e-4);
    }

    CudnnAdaptiveLayerNormExecutablePlan backwardPlan = norm.prepareBackward(d, stream);
    // Backward takes the forward run's x, scale and statistics. Bias is not passed, because no
    // gradient depends on its value.
    CudnnAdaptiveLayerNormBackwardArgs g{gpuTensor(DataType::FP32, {b, l, h}), f.x, f.scale, *f.mean, *f.invVariance,
                                         gpuTensor(DataType::FP32, {b, l, h}), gpuTensor(DataType::FP32, {b, 1, h}),
                                         gpuTensor(DataType::FP32, {b, 1, h})};
    upload(g.dy, values(b * l * h, 0.0));
    std::optional<Tensor> backwardWorkspace = gpuTensor(DataType::UINT8, {std::max<uint64_t>(backwardPlan.executable.workspaceSize(), 1)});
    norm.backward(backwardPlan, g, backwardWorkspace, stream);
    stream.synchronize();
    const auto dy = download(g.dy), dx = download(g.dx), dscale = download(g.dscale), dbias = download(g.dbias);
    // Sized per sample, because the rows of one sample share a scale and bias row and their
    // contributions add up.
    std::vector<double> refDscale(b * h, 0.0), refDbias(b * h, 0.0);
    for (uint64_t row = 0; row < b * l; ++row) {
        const uint64_t sample = row / l;
        double a = 0, c = 0;
        for (uint64_t i = 0; i < h; ++i) {
            // The normalised value uses the downloaded mean and inv, the same statistics backward
            // received, so small forward errors do not count against the gradient.
            const double xhat = (x[row * h + i] - mean[row]) * inv[row], gr = dy[row * h + i], s = scale[sample * h + i];
            // a sums the scaled gradient over the row and c sums it weighted by xhat. Both must be
            // complete before the first dx of the row can be formed.
            a += gr * s;
            c += gr * s * xhat;
            refDscale[sample * h + i] += gr * xhat;
            refDbias[sample * h + i] += gr;
        }
        for (uint64_t i = 0; i < h; ++i) {
            const double xhat = (x[row * h + i] - mean[row]) * inv[row];
            // The chain rule through the statistics: a / h is the part that flows through the
            // mean, xhat * c / h the part through the variance.
            const double expected = inv[row] * (dy[row * h + i] * scale[sample * h + i] - a / h - xhat * c / h);
            // The bound is absolute near zero and relative for large values: an expected 3 allows
            // 4e-4.
            ASSERT_NEAR(dx[row * h + i], expected, 1e-4 * (1 + std::fabs(expected)));
        }
    }
    for (uint64_t i = 0; i < b * h; ++i) {
        ASSERT_NEAR(dscale[i], refDscale[i], 1e-4 * (1 + std::fabs(refDscale[i])));
        ASSERT_NEAR(dbias[i], refDbias[i], 1e-4 * (1 + std::fabs(refDbias[i])));
    }
    // A single scale row for all samples is refused: the plan wants 3 * 64 = 192 elements and gets
    // 64.
    CudnnAdaptiveLayerNormForwardArgs sharedScale = f;
    sharedScale.scale = gpuTensor(DataType::FP32, {h});
    expectInvalid([&] { norm.forward(plan, sharedScale, workspace, stream); },
                  "cuDNN AdaptiveLayerNorm tensor 'scale' element-count mismatch. Expected 192, got 64.");
}

}  // namespace
