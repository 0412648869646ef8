// The instance-norm primitive: its rules and cache key, and forward and backward numbers against a
// host reference (per sample and channel statistics, per-channel scale and bias).
#include "NormalizationTestSupport.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnInstanceNorm.h"

#include <cmath>
#include <random>

using namespace VexaImplementation;
using namespace NormalizationTest;

namespace {

// The descriptor is first refused for its channel count, then corrected and used for the key. A
// copy with two zero sizes shows which rule comes first.
TEST(CudnnInstanceNormDescriptor, RulesAndKey) {
    CudnnInstanceNormDescriptor d;
    d.batchSize = 2;
    d.channelCount = 12;
    d.spatialElementCount = 5;
    d.inputDataType = d.outputDataType = DataType::FP16;
    const std::string prefix = "Invalid cuDNN InstanceNorm descriptor: ";
    // 12 leaves a remainder of 4 when divided by 8, which the fp16 rule does not allow.
    expectInvalid([&] { d.validateForward(); },
                  prefix + "cuDNN Frontend primary InstanceNorm engines require fp16/bf16 channelCount to be a multiple of 8; got 12");
    // 16 is a multiple of 8, so the otherwise unchanged descriptor now passes.
    d.channelCount = 16;
    EXPECT_NO_THROW(d.validateBackward());
    EXPECT_EQ(d.cacheKey("forward", 0), "instancenorm:forward:gpu=0:n=2:c=16:s=5:in=10:out=10:param=11:compute=11:eps=1e-05:training=0");
    // Both sizes are zero, but only the batch size is reported: its check comes before the one for
    // channels.
    CudnnInstanceNormDescriptor zero = d;
    zero.batchSize = 0;
    zero.channelCount = 0;
    expectInvalid([&] { zero.validateForward(); }, prefix + "batchSize must be non-zero");
}

// Forward results are compared with host statistics for each sample and channel. Backward then
// consumes the downloaded run's statistics, and its gradients are compared with closed formulas.
TEST(CudnnInstanceNormPrimitive, ForwardAndBackwardMatchTheHostReference) {
    // Three channels would break the multiple-of-8 rule for fp16 and bf16, but the types are left
    // at their default here and the plan is expected to prepare.
    const uint64_t n = 2, c = 3, s = 37;
    CudnnInstanceNormDescriptor d;
    d.batchSize = n;
    d.channelCount = c;
    d.spatialElementCount = s;
    d.training = true;
    d.name = "in";
    Stream stream(0);
    CudnnInstanceNorm &norm = CudnnInstanceNorm::instance();
    CudnnInstanceNormExecutablePlan plan = norm.prepareForward(d, stream);
    std::mt19937 random(31);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    // Every call continues the same random sequence, so adding or moving an upload changes the
    // data of those after it.
    auto values = [&](size_t count, double offset) {
        std::vector<double> v(count);
        for (auto &e : v) e = uniform(random) + offset;
        return v;
    };
    // Scale and bias have one value per channel, shared by both samples. The statistics have one
    // per sample and channel, 2 * 3 = 6.
    CudnnInstanceNormForwardArgs f{gpuTensor(DataType::FP32, {n, c, s}), gpuTensor(DataType::FP32, {c}), gpuTensor(DataType::FP32, {c}),
                                   gpuTensor(DataType::FP32, {n, c, s}), gpuTensor(DataType::FP32, {n, c}), gpuTensor(DataType::FP32, {n, c})};
    upload(f.x, values(n * c * s, 0.7));
    upload(f.scale, values(c, 1.0));
    upload(f.bias, values(c, 0.0));
    // At least one byte is allocated even when the plan asks for none.
    std::optional<Tensor> workspace = gpuTensor(DataType::UINT8, {std::max<uint64_t>(plan.executable.workspaceSize(), 1)});
    norm.forward(plan, f, workspace, stream);
    stream.synchronize();
    // Inputs are read back after the stream is synchronised, so the reference starts from the
    // stored fp32 values.
    const auto x = download(f.x), scale = download(f.scale), bias = download(f.bias), y = download(f.y);
    const auto mean = download(*f.mean), inv = download(*f.invVariance);
    // A row is the 37 values of one sample and channel. Row 4 starts at element 148 and is channel
    // 4 % 3 = 1 of sample 1.
    for (uint64_t row = 0; row < n * c; ++row) {
        double m = 0, v = 0;
        for (uint64_t i = 0; i < s; ++i) m += x[row * s + i];
        m /= s;
        for (uint64_t i = 0; i < s; ++i) v += (x[row * s + i] - m) * (x[row * s + i] - m);
        // This is the reciprocal standard deviation over s values with epsilon under the root,
        // which is what the invVariance tensor is expected to hold.
        const double expectedInv = 1.0 / std::sqrt(v / s + d.epsilon);
        ASSERT_NEAR(mean[row], m, 1e-5);
        ASSERT_NEAR(inv[row], expectedInv, 1e-4 * expectedInv);
        for (uint64_t i = 0; i < s; ++i)
            ASSERT_NEAR(y[row * s + i], (x[row * s + i] - m) * expectedInv * scale[row % c] + bias[row % c], 1e-4);
    }

    CudnnInstanceNormExecutablePlan backwardPlan = norm.prepareBackward(d, stream);
    // x, scale and both statistics come straight from the forward arguments, so forward must have
    // finished with training on before this run.
    CudnnInstanceNormBackwardArgs b{gpuTensor(DataType::FP32, {n, c, s}), f.x, f.scale, *f.mean, *f.invVariance,
                                    gpuTensor(DataType::FP32, {n, c, s}), gpuTensor(DataType::FP32, {c}), gpuTensor(DataType::FP32, {c})};
    upload(b.dy, values(n * c * s, 0.0));
    std::optional<Tensor> backwardWorkspace = gpuTensor(DataType::UINT8, {std::max<uint64_t>(backwardPlan.executable.workspaceSize(), 1)});
    norm.backward(backwardPlan, b, backwardWorkspace, stream);
    stream.synchronize();
    const auto dy = download(b.dy), dx = download(b.dx), dscale = download(b.dscale), dbias = download(b.dbias);
    std::vector<double> refDscale(c, 0.0), refDbias(c, 0.0);
    for (uint64_t row = 0; row < n * c; ++row) {
        // Both sums leave out the scale. It is constant within a row, so it can be multiplied in
        // afterwards.
        double sumG = 0, sumGX = 0;
        for (uint64_t i = 0; i < s; ++i) {
            // Uses the device's mean and inv, since those are what the backward run was given.
            const double xhat = (x[row * s + i] - mean[row]) * inv[row];
            sumG += dy[row * s + i];
            sumGX += dy[row * s + i] * xhat;
        }
        // Rows of the same channel add up across samples: channel 0 collects rows 0 and 3.
        refDscale[row % c] += sumGX;
        refDbias[row % c] += sumG;
        // g is the channel's scale, not a gradient; the gradients are in dy.
        const double g = scale[row % c];
        for (uint64_t i = 0; i < s; ++i) {
            const double xhat = (x[row * s + i] - mean[row]) * inv[row];
            // The scaled gradient loses its row mean, g * sumG / s, and its component along xhat,
            // g * sumGX / s. These are the paths through the mean and the variance.
            const double expected = inv[row] * (dy[row * s + i] * g - g * sumG / s - xhat * g * sumGX / s);
            ASSERT_NEAR(dx[row * s + i], expected, 1e-4 * (1 + std::fabs(expected)));
        }
    }
    for (uint64_t i = 0; i < c; ++i) {
        // The added 1 keeps the bound usable when the reference gradient is close to zero.
        ASSERT_NEAR(dscale[i], refDscale[i], 1e-4 * (1 + std::fabs(refDscale[i])));
        ASSERT_NEAR(dbias[i], refDbias[i], 1e-4 * (1 + std::fabs(refDbias[i])));
    }
    CudnnInstanceNormBackwardArgs wrongStats = b;
    // Two values, one per sample, stand where six are needed, one per sample and channel.
    wrongStats.mean = gpuTensor(DataType::FP32, {n});
    expectInvalid([&] { norm.backward(backwardPlan, wrongStats, backwardWorkspace, stream); },
                  "cuDNN InstanceNorm tensor 'mean' element-count mismatch. Expected 6, got 2.");
}

}  // namespace
