// Batch normalisation: its cuDNN descriptors, training and inference forward and backward against the
// host reference, the running-statistics schedule across batches and connections, and refusals.
#include "DeepLearning/Implementation/Layers/NeuralNetwork/BatchNormalization.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/BatchNormalizationDescriptors.h"
#include "NormalizationTestSupport.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <latch>

namespace {

using namespace NormalizationTest;

// Plain copy of what cuDNN reports for a descriptor, so that extents and strides can be compared
// as ordinary vectors.
struct DescriptorShape {
    cudnnDataType_t type;
    std::vector<int> dims, strides;
};

// Reads a descriptor back through cuDNN instead of trusting the values it was built from. The 8 is
// the capacity offered for dims and strides; cuDNN reports the real rank separately.
DescriptorShape shapeOf(const ScopedCudnnTensorDescriptor &descriptor) {
    DescriptorShape shape;
    int rank = 0;
    std::vector<int> dims(8), strides(8);
    EXPECT_EQ(cudnnGetTensorNdDescriptor(descriptor.get(), 8, &shape.type, &rank, dims.data(), strides.data()),
              CUDNN_STATUS_SUCCESS);
    // Entries past the reported rank are padding of the eight-slot buffers and would break
    // equality with a four- or five-element expectation.
    shape.dims.assign(dims.begin(), dims.begin() + rank);
    shape.strides.assign(strides.begin(), strides.begin() + rank);
    return shape;
}

// For checks that depend on type and dimensions alone; no values are written here.
Tensor gpuTensor(DataType type, std::vector<uint64_t> dims) { return Tensor(VexaTest::gpu0(), TensorDescriptor(type, dims)); }

TEST(BatchNormalizationDescriptors, PackedNchwAndStatistics) {
    // Rank 2 is widened to rank 4 with trailing ones. With H = W = 1 the channel stride is 1 and
    // the sample stride is 64 * 1 * 1 = 64.
    const DescriptorShape matrix = shapeOf(makePackedNchwTensorDescriptor(gpuTensor(DataType::FP16, {32, 64})));
    EXPECT_EQ(matrix.type, CUDNN_DATA_HALF);
    EXPECT_EQ(matrix.dims, (std::vector<int>{32, 64, 1, 1}));
    EXPECT_EQ(matrix.strides, (std::vector<int>{64, 1, 1, 1}));
    // The arguments are the channel count and the rank. The statistics stay in float, whatever the
    // type of the data, and have a single entry per channel.
    const DescriptorShape stats = shapeOf(makeBatchNormStatsDescriptor(64, 4));
    EXPECT_EQ(stats.type, CUDNN_DATA_FLOAT);
    EXPECT_EQ(stats.dims, (std::vector<int>{1, 64, 1, 1}));
    EXPECT_EQ(stats.strides, (std::vector<int>{64, 1, 1, 1}));
    // Packed strides grow from the innermost dimension outwards: 1, then 6, 5 * 6 = 30, 4 * 30 =
    // 120 and 3 * 120 = 360.
    const DescriptorShape volume = shapeOf(makePackedNchwTensorDescriptor(gpuTensor(DataType::BF16, {2, 3, 4, 5, 6})));
    EXPECT_EQ(volume.type, CUDNN_DATA_BFLOAT16);
    EXPECT_EQ(volume.strides, (std::vector<int>{360, 120, 30, 6, 1}));
    // The statistics descriptor takes the rank of the data, here five, with C still in second
    // place.
    EXPECT_EQ(shapeOf(makeBatchNormStatsDescriptor(3, 5)).dims, (std::vector<int>{1, 3, 1, 1, 1}));

    const std::string rank = "BatchNormalization requires rank-2 [N,C], rank-4 [N,C,H,W], or rank-5 [N,C,D,H,W] input tensors.";
    // Rank 3 lies between the accepted ranks and is refused rather than padded; rank 1 has no
    // channel dimension.
    EXPECT_EQ(VexaTest::thrownText([] { packedNchwDimsMin4(std::vector<uint64_t>{2, 3, 4}); }), rank);
    EXPECT_EQ(VexaTest::thrownText([] { packedNchwDimsMin4(std::vector<uint64_t>{6}); }), rank);
    // 2147483648 is one more than the largest 32-bit int, and the check after it shows that the
    // largest value itself still passes. H is at index 2.
    EXPECT_EQ(VexaTest::thrownText([] { packedNchwDimsMin4(std::vector<uint64_t>{1, 1, 2147483648ull, 1}); }),
              "BatchNormalization H dimension exceeds cuDNN int descriptor range.");
    EXPECT_EQ(packedNchwDimsMin4(std::vector<uint64_t>{1, 1, 2147483647ull, 1})[2], 2147483647);
    // Every dimension fits, but the per-sample count, the outermost stride, would wrap.
    EXPECT_EQ(VexaTest::thrownText([] { packedNchwDimsMin4(std::vector<uint64_t>{2, 65536, 65536, 1}); }),
              "BatchNormalization C*H*W dimension exceeds cuDNN int descriptor range.");

    // These tensors differ in both shape and type, so the expected text also fixes that dimensions
    // are compared before types.
    EXPECT_EQ(VexaTest::thrownText([] { validateBatchNormIoTensors(gpuTensor(DataType::FP32, {8, 4}), gpuTensor(DataType::FP16, {8, 5})); }),
              "BatchNormalization input and output dimensions must match.");
    EXPECT_EQ(VexaTest::thrownText([] { validateBatchNormIoTensors(gpuTensor(DataType::FP32, {8, 4}), gpuTensor(DataType::FP16, {8, 4})); }),
              "BatchNormalization input and output dtypes must match.");
    // Input and output agree here, which lets the check get as far as the list of supported types.
    EXPECT_EQ(VexaTest::thrownText([] { validateBatchNormIoTensors(gpuTensor(DataType::FP64, {8, 4}), gpuTensor(DataType::FP64, {8, 4})); }),
              "BatchNormalization supports FP32, FP16, and BF16 inputs with the cuDNN batch-normalization API; got fp64");
}

/// Per channel of [N, C, S] values: batch mean and biased variance, the normalized output and the
/// gradients of a training-mode pass.
struct BatchReference {
    // y and dx hold one value per element in the flat order of the input; the other vectors hold
    // one value per channel.
    std::vector<double> mean, variance, y, dx, dscale, dbias;
};

// Works in double, channel by channel, with a scale of one and a bias of zero, so it matches a
// layer whose parameters are still fresh. Spatial dimensions are folded into s: [4, 3, 2, 2] is
// passed as n = 4, c = 3, s = 4. The sweeps cannot be merged, since the variance needs the
// finished mean and dx needs the finished gradient means.
BatchReference batchReference(const std::vector<float> &x, const std::vector<float> &dy, size_t n, size_t c, size_t s,
                              double epsilon) {
    // The sized vectors start at zero, which the accumulating sums below rely on.
    BatchReference r{std::vector<double>(c), std::vector<double>(c), std::vector<double>(x.size()),
                     std::vector<double>(x.size()), std::vector<double>(c), std::vector<double>(c)};
    // Number of values that share one channel's statistics, for example 4 * 4 = 16.
    const double m = double(n * s);
    // Flat position in packed [N, C, S] order: with c = 3 and s = 4, element (1, 2, 3) is at (1 *
    // 3 + 2) * 4 + 3 = 23.
    auto index = [&](size_t i, size_t ch, size_t k) { return (i * c + ch) * s + k; };
    for (size_t ch = 0; ch < c; ++ch) {
        for (size_t i = 0; i < n; ++i)
            for (size_t k = 0; k < s; ++k)
                r.mean[ch] += x[index(i, ch, k)] / m;
        for (size_t i = 0; i < n; ++i)
            for (size_t k = 0; k < s; ++k)
                r.variance[ch] += (x[index(i, ch, k)] - r.mean[ch]) * (x[index(i, ch, k)] - r.mean[ch]) / m;
        // Epsilon is added inside the root, so a constant channel gives a finite factor, about 316
        // for 1e-5.
        const double inv = 1.0 / std::sqrt(r.variance[ch] + epsilon);
        double meanDy = 0, meanDyXhat = 0;
        for (size_t i = 0; i < n; ++i)
            for (size_t k = 0; k < s; ++k) {
                const size_t e = index(i, ch, k);
                const double xhat = (x[e] - r.mean[ch]) * inv;
                r.y[e] = xhat;
                // The parameter gradients are plain sums over the channel, while the two terms
                // kept for dx are means, hence the division by m.
                r.dscale[ch] += dy[e] * xhat;
                r.dbias[ch] += dy[e];
                meanDy += dy[e] / m;
                meanDyXhat += dy[e] * xhat / m;
            }
        for (size_t i = 0; i < n; ++i)
            for (size_t k = 0; k < s; ++k) {
                const size_t e = index(i, ch, k);
                // Mean and variance depend on x in training mode, so their share of the gradient
                // is taken out. If dy is constant over a channel, meanDy cancels it and meanDyXhat
                // is zero, which makes dx zero.
                r.dx[e] = inv * (dy[e] - meanDy - (x[e] - r.mean[ch]) * inv * meanDyXhat);
            }
    }
    return r;
}

// The defaults describe an ordinary trainable layer, so a test names just the setting it is about.
// An empty factor leaves the averaging to the layer's own schedule.
std::unique_ptr<BatchNormalization> makeBatchNorm(std::optional<double> factor = std::nullopt, std::optional<double> epsilon = 1e-5,
                                                  std::vector<std::shared_ptr<PhysicalParameter>> parameters = {},
                                                  bool inferenceOnly = false) {
    return std::make_unique<BatchNormalization>(VexaTest::gpu0(), inferenceOnly, 0, factor, epsilon, DataType::FP32,
                                                parameters, 9);
}

// The running statistics get no optimizer, as they are not learned from gradients. Weights come
// first, so optimizers[0] belongs to them; the caller keeps the pointers to inspect the updates
// afterwards.
void attachOptimizers(TrainableLayer &layer, std::vector<std::shared_ptr<VexaTest::ConstantUpdateOptimizer>> &optimizers) {
    for (const char *name : {"weights", "biases"}) {
        optimizers.push_back(std::make_shared<VexaTest::ConstantUpdateOptimizer>());
        layer.getParameter(name)->setOptimizer(optimizers.back());
    }
}

// Expected gradient when two connections contribute to the same parameter. Both vectors must have
// the same length.
std::vector<double> sumOf(const std::vector<double> &a, const std::vector<double> &b) {
    std::vector<double> sum(a.size());
    for (size_t i = 0; i < a.size(); ++i)
        sum[i] = a[i] + b[i];
    return sum;
}

TEST(BatchNormalization, TrainingForwardBackwardAndRunningStatisticsOverTwoConnections) {
    for (const DataType type : {DataType::FP32, DataType::FP16}) {
        SCOPED_TRACE(type == DataType::FP16 ? "fp16" : "fp32");
        // 48 values: three channels with 4 * 2 * 2 = 16 values each.
        const std::vector<uint64_t> dims = {4, 3, 2, 2};
        const std::vector<float> x0 = sampleValues(48, 1, type), x1 = sampleValues(48, 2, type);
        const std::vector<float> dy0 = sampleValues(48, 3, type), dy1 = sampleValues(48, 4, type);
        std::unique_ptr<BatchNormalization> layer = makeBatchNorm();
        std::vector<std::shared_ptr<VexaTest::ConstantUpdateOptimizer>> optimizers;
        attachOptimizers(*layer, optimizers);
        // Two inputs give the one layer two connections, which share its parameters and running
        // statistics.
        LayerHarness harness(*layer, {floatTensor(type, dims, x0), floatTensor(type, dims, x1)});
        harness.compile();
        // Parameters the layer creates start as an identity normalisation of standard data.
        EXPECT_EQ(readFloats(layer->getParameterStorage("weights")), std::vector<float>(3, 1.0f));
        EXPECT_EQ(readFloats(layer->getParameterStorage("biases")), std::vector<float>(3, 0.0f));
        EXPECT_EQ(readFloats(layer->getParameterStorage("running_mean")), std::vector<float>(3, 0.0f));
        EXPECT_EQ(readFloats(layer->getParameterStorage("running_variance")), std::vector<float>(3, 1.0f));

        // Hold connection 0's stream so that connection 1's forward is enqueued first: the running
        // statistics must still be updated in connection order (factor 1, then 1/2).
        std::latch gate(1);
        // The host callback blocks this stream on the device side, while the calling thread goes
        // on enqueuing. The lambda captures nothing so that it converts to the plain function
        // pointer CUDA wants; the latch travels as its argument.
        ASSERT_EQ(cudaLaunchHostFunc(harness.heads[0]->getStream().getStream(),
                                     [](void *g) { static_cast<std::latch *>(g)->wait(); }, &gate),
                  cudaSuccess);
        // The 4 equals the N of the inputs, which makes this a full batch that trains on its own
        // statistics.
        harness.forward(0, 4);
        harness.forward(1, 4);
        // Must come before the synchronize below: work held behind the latch would otherwise never
        // finish.
        gate.count_down();
        harness.backward(0, floatTensor(type, dims, dy0), 4);
        harness.backward(1, floatTensor(type, dims, dy1), 4);
        harness.synchronize();
        // One count for each connection's full-batch forward.
        EXPECT_EQ(layer->getNumItemsObserved(), 2u);

        const BatchReference r0 = batchReference(x0, dy0, 4, 3, 4, 1e-5), r1 = batchReference(x1, dy1, 4, 3, 4, 1e-5);
        // Half precision carries about three decimal digits, so it gets a much wider margin.
        const double tolerance = type == DataType::FP32 ? 1e-4 : 2e-2;
        expectNear(readFloats(harness.output(0)), r0.y, tolerance, "y0");
        expectNear(readFloats(harness.output(1)), r1.y, tolerance, "y1");
        expectNear(readFloats(harness.errorOutput(0)), r0.dx, tolerance, "dx0");
        expectNear(readFloats(harness.errorOutput(1)), r1.dx, tolerance, "dx1");
        // Each entry sums 16 products per connection, so rounding errors add up and the margin is
        // ten times wider.
        expectNear(readFloats(layer->getParameter("weights")->getOptimizer()->getWeightsGradient().value()),
                   sumOf(r0.dscale, r1.dscale), tolerance * 10, "dscale");
        expectNear(readFloats(layer->getParameter("biases")->getOptimizer()->getWeightsGradient().value()),
                   sumOf(r0.dbias, r1.dbias), tolerance * 10, "dbias");
        // Factor 1 replaces the initial zero with the first mean, then 1/2 blends in the second.
        // Were connection 1's update to run first, connection 0's factor 1 would wipe it out and
        // leave r0.mean alone.
        std::vector<double> runningMean(3);
        for (size_t c = 0; c < 3; ++c)
            runningMean[c] = 0.5 * r0.mean[c] + 0.5 * r1.mean[c];
        expectNear(readFloats(layer->getParameterStorage("running_mean")), runningMean, tolerance, "running mean");
        EXPECT_EQ(optimizers[0]->batchSizes.size(), 1u) << "a full batch applies its update";
    }
}

TEST(BatchNormalization, PartialBatchUsesRunningStatisticsAndLeavesThemUnchanged) {
    std::vector<std::shared_ptr<PhysicalParameter>> none;
    std::unique_ptr<BatchNormalization> layer = makeBatchNorm(std::nullopt, 1e-5);
    std::vector<std::shared_ptr<VexaTest::ConstantUpdateOptimizer>> optimizers;
    attachOptimizers(*layer, optimizers);
    const std::vector<float> x = sampleValues(16, 6, DataType::FP32), dy = sampleValues(16, 7, DataType::FP32);
    // Eight rows are allocated, but the passes below announce five samples, which makes the batch
    // partial.
    LayerHarness harness(*layer, {floatTensor(DataType::FP32, {8, 2}, x)});
    harness.compile();
    // Chosen away from the initial 0 and 1, so that a layer ignoring the stored statistics would
    // fail. The factors come out near 0.5 and 2.
    const std::vector<float> runningMean = {0.5f, -1.0f}, runningVariance = {4.0f, 0.25f};
    layer->getParameterStorage("running_mean").copyFromAsync(floatTensor(DataType::FP32, {2}, runningMean), Stream(0));
    layer->getParameterStorage("running_variance").copyFromAsync(floatTensor(DataType::FP32, {2}, runningVariance), Stream(0));
    // The copies are asynchronous and must have landed before the forward pass reads the
    // statistics.
    Stream(0).synchronize();

    harness.forward(0, 5);
    harness.backward(0, floatTensor(DataType::FP32, {8, 2}, dy), 5);
    harness.synchronize();
    std::vector<double> y(16), dx(16);
    for (size_t e = 0; e < 16; ++e) {
        // In [N, C] order with two channels the parity is the channel: element 5 is sample 2,
        // channel 1.
        const size_t c = e % 2;
        const double inv = 1.0 / std::sqrt(runningVariance[c] + 1e-5);
        y[e] = (x[e] - runningMean[c]) * inv;
        // Stored statistics are constants with respect to x, so the mean and variance terms of the
        // training gradient drop out.
        dx[e] = dy[e] * inv;
    }
    expectNear(readFloats(harness.output(0)), y, 1e-4, "y");
    expectNear(readFloats(harness.errorOutput(0)), dx, 1e-4, "dx");
    // Exact equality, without a tolerance, because the values must not be rewritten at all.
    EXPECT_EQ(readFloats(layer->getParameterStorage("running_mean")), runningMean);
    EXPECT_EQ(readFloats(layer->getParameterStorage("running_variance")), runningVariance);
    EXPECT_EQ(layer->getNumItemsObserved(), 0u);
    EXPECT_FALSE(layer->shouldApplyParameterUpdatesForBatch(5));
    EXPECT_TRUE(optimizers[0]->batchSizes.empty()) << "no update from a partial batch";
}

TEST(BatchNormalization, RunningAverageSchedule) {
    // The expected values follow the larger of the configured factor and 1/n. With 0.05, 1/19 is
    // still larger at the 19th batch, and from the 20th on the configured factor holds. With 0.5,
    // the third batch already uses 0.5, since 1/3 is smaller.
    EXPECT_EQ(BatchNormalization::effectiveRunningAverageFactor(0.05, 1), 1.0);
    EXPECT_EQ(BatchNormalization::effectiveRunningAverageFactor(0.05, 2), 0.5);
    EXPECT_DOUBLE_EQ(BatchNormalization::effectiveRunningAverageFactor(0.05, 19), 1.0 / 19);
    EXPECT_EQ(BatchNormalization::effectiveRunningAverageFactor(0.05, 20), 0.05);
    EXPECT_EQ(BatchNormalization::effectiveRunningAverageFactor(0.05, 1000), 0.05);
    EXPECT_EQ(BatchNormalization::effectiveRunningAverageFactor(0.5, 3), 0.5);
}

TEST(BatchNormalization, CompileRefusals) {
    // Only compile runs inside thrownText, so these settings have to survive construction and be
    // refused at compile time. A successful compile yields "<no exception>".
    auto compileText = [](std::unique_ptr<BatchNormalization> layer, Tensor input) {
        std::vector<std::shared_ptr<VexaTest::ConstantUpdateOptimizer>> optimizers;
        attachOptimizers(*layer, optimizers);
        LayerHarness harness(*layer, {input});
        return VexaTest::thrownText([&] { harness.compile(); });
    };
    const Tensor input = gpuTensor(DataType::FP32, {8, 4});
    const std::string factor = "BatchNormalization exponential running average factor must be in the interval (0, 1].";
    EXPECT_EQ(compileText(makeBatchNorm(0.0), input), factor);
    EXPECT_EQ(compileText(makeBatchNorm(1.5), input), factor);
    // The upper end of the interval is included, unlike zero.
    EXPECT_EQ(compileText(makeBatchNorm(1.0), input), "<no exception>");
    EXPECT_EQ(compileText(makeBatchNorm(std::nullopt, 0.0), input), "BatchNormalization epsilon must be > 0.");
    // NaN compares false with everything, so a check written as epsilon <= 0 would let it through.
    EXPECT_EQ(compileText(makeBatchNorm(std::nullopt, std::nan("")), input), "BatchNormalization epsilon must be > 0.");
    // A negative value is caught by the comparison with cuDNN's minimum, and so gets a different
    // text from zero and NaN.
    EXPECT_EQ(compileText(makeBatchNorm(std::nullopt, -1e-5), input),
              "BatchNormalization epsilon must be >= CUDNN_BN_MIN_EPSILON for cuDNN batch normalization.");
    EXPECT_EQ(compileText(makeBatchNorm(), gpuTensor(DataType::FP32, {8, 4, 2})),
              "BatchNormalization requires rank-2 [N,C], rank-4 [N,C,H,W], or rank-5 [N,C,D,H,W] input tensors.");
    // A given running mean of the wrong size would let cuDNN write past it.
    const auto shortMean = std::make_shared<PhysicalParameter>("running_mean", false, std::vector<uint64_t>{3}, DataType::FP32);
    // The constructor is given no channel count, so the size can be judged only once the input [8,
    // 4] sets C to 4.
    EXPECT_EQ(compileText(makeBatchNorm(std::nullopt, 1e-5, {shortMean}), input),
              "BatchNormalization parameter running_mean must hold exactly C = 4 values; got 3.");
}

}  // namespace
