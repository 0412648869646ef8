// Adaptive layer norm: three producer ports, one computation per batch, gradients handed back to
// the producers, against the host reference; and its connection and shape refusals.
#include "DeepLearning/Implementation/Layers/NeuralNetwork/AdaptiveLayerNorm.h"
#include "NormalizationTestSupport.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace {

using namespace NormalizationTest;
using VexaTest::ProbeLayer;

/// Data, scale and bias heads (ports 0, 1, 2), each on its own stream -> the layer -> one tail.
struct AdaptiveHarness {
    VexaTest::CallLog log;
    std::vector<std::unique_ptr<ProbeLayer>> heads;
    ProbeLayer tail{"tail", log};
    AdaptiveLayerNorm &layer;

    // Connects the input ports only. The tail is left to `connectAndCompile`, so a test can hand
    // over fewer than three inputs and look at the partly wired layer. The layer is held by
    // reference and must outlive the harness's use of it.
    AdaptiveHarness(AdaptiveLayerNorm &layer, const std::vector<Tensor> &inputs, const std::vector<bool> &wantsGradient)
        : layer(layer) {
        for (size_t port = 0; port < inputs.size(); ++port) {
            // Each head is allocated on its own, so its address stays the same while the vector
            // grows.
            heads.push_back(std::make_unique<ProbeLayer>("head" + std::to_string(port), log));
            heads.back()->makeSource(inputs[port], Stream(0));
            heads.back()->wantsGradient = wantsGradient[port];
            heads.back()->connectToNextLayer(&layer, 0, static_cast<int>(port));
        }
    }
    // The tail can be connected only after all three ports, since the layer has no output before
    // that. The layer itself is compiled last, after its neighbours.
    void connectAndCompile() {
        layer.connectToNextLayer(&tail);
        for (auto &head : heads) {
            head->compile();
            head->initialize();
        }
        tail.compile();
        tail.initialize();
        layer.compile();
        layer.initialize();
    }
    // Waits for the layer's own streams; the tests call it after the backward pass and before they
    // read results.
    void synchronize() {
        for (Stream &stream : layer.getProcessingStreams())
            stream.synchronize();
    }
};

// The epsilon has to equal the 1e-5 in the host reference below, or the two normalise differently.
std::unique_ptr<AdaptiveLayerNorm> makeLayer(std::vector<uint64_t> shape, bool inferenceOnly = false) {
    return std::make_unique<AdaptiveLayerNorm>(VexaTest::gpu0(), inferenceOnly, std::move(shape), 1e-5, std::nullopt, 4);
}

TEST(AdaptiveLayerNorm, ForwardAndBackwardMatchTheReferenceForEveryArrivalOrder) {
    // [batch 2, leading 3, features 32]; scale and bias per example.
    const size_t B = 2, L = 3, F = 32;
    const std::vector<float> x = sampleValues(B * L * F, 1, DataType::FP32), dy = sampleValues(B * L * F, 2, DataType::FP32);
    const std::vector<float> scale = sampleValues(B * F, 3, DataType::FP32), bias = sampleValues(B * F, 4, DataType::FP32);
    // `y` and `dx` are assigned once per element, while `dscale` and `dbias` are accumulated and
    // rely on starting at zero.
    std::vector<double> y(x.size()), dx(x.size()), dscale(B * F), dbias(B * F);
    for (size_t b = 0; b < B; ++b)
        for (size_t l = 0; l < L; ++l) {
            // Start of one normalised row in the flat buffer: for b = 1 and l = 2 it is (1 * 3 +
            // 2) * 32 = 160.
            const size_t row = (b * L + l) * F;
            double mean = 0, variance = 0, meanG = 0, meanGX = 0;
            for (size_t f = 0; f < F; ++f)
                mean += x[row + f] / F;
            for (size_t f = 0; f < F; ++f)
                variance += (x[row + f] - mean) * (x[row + f] - mean) / F;
            const double inv = 1.0 / std::sqrt(variance + 1e-5);
            for (size_t f = 0; f < F; ++f) {
                // `g` is the gradient with respect to the normalised value, before it is carried
                // back through mean and variance.
                const double xhat = (x[row + f] - mean) * inv, g = dy[row + f] * scale[b * F + f];
                y[row + f] = xhat * scale[b * F + f] + bias[b * F + f];
                // One scale and one bias vector serve all three leading positions of an example,
                // so their gradients add up over `l`.
                dscale[b * F + f] += dy[row + f] * xhat;
                dbias[b * F + f] += dy[row + f];
                meanG += g / F;
                meanGX += g * xhat / F;
            }
            // A second loop is needed because the means of the whole row must be complete before
            // any element can use them.
            for (size_t f = 0; f < F; ++f) {
                const double xhat = (x[row + f] - mean) * inv;
                // Subtracting `meanG` accounts for the row mean moving with each input, and `xhat
                // * meanGX` for the variance doing so. Epsilon enters through `inv`, so the
                // formula holds with it included.
                dx[row + f] = inv * (dy[row + f] * scale[b * F + f] - meanG - xhat * meanGX);
            }
        }

    // Data arrives first in one order and in the middle of the other, so neither port is tied to
    // starting or finishing the computation.
    for (const std::vector<size_t> &order : {std::vector<size_t>{0, 1, 2}, std::vector<size_t>{2, 0, 1}}) {
        std::unique_ptr<AdaptiveLayerNorm> layer = makeLayer({F});
        AdaptiveHarness harness(*layer,
                                {floatTensor(DataType::FP32, {B, L, F}, x), floatTensor(DataType::FP32, {B, F}, scale),
                                 floatTensor(DataType::FP32, {B, F}, bias)},
                                {true, true, true});
        harness.connectAndCompile();
        EXPECT_EQ(layer->getLeadingFeatureCount(), L);
        for (size_t i = 0; i < order.size(); ++i) {
            harness.heads[order[i]]->forward(std::nullopt, false, B);
            // Counts the tail's forward calls so far: none after the first and second arrival,
            // exactly one after the third.
            const bool reachedTail = std::count(harness.log.entries.begin(), harness.log.entries.end(), "tail.infer") == 1;
            EXPECT_EQ(reachedTail, i == 2) << "the layer runs on the third arrival only";
        }
        // The tail hands its gradient back to the layer, which computes all three input gradients
        // and passes them on to the heads.
        harness.tail.backward(floatTensor(DataType::FP32, {B, L, F}, dy), B);
        harness.synchronize();
        expectNear(readFloats(harness.tail.getFeatureInput().value()), y, 1e-4, "y");
        expectNear(readFloats(harness.heads[0]->getErrorInput().value()), dx, 1e-4, "dx");
        expectNear(readFloats(harness.heads[1]->getErrorInput().value()), dscale, 1e-4, "dscale");
        expectNear(readFloats(harness.heads[2]->getErrorInput().value()), dbias, 1e-4, "dbias");
    }
}

TEST(AdaptiveLayerNorm, OnlyTheProducersThatAskedGetGradients) {
    // Half-precision data goes with fp32 scale and bias. Eight features are accepted here, while
    // fp32 data needs a multiple of 32, as the refusals below show.
    std::unique_ptr<AdaptiveLayerNorm> layer = makeLayer({8});
    AdaptiveHarness harness(*layer,
                            {floatTensor(DataType::FP16, {2, 8}, sampleValues(16, 5, DataType::FP16)),
                             floatTensor(DataType::FP32, {2, 8}, std::vector<float>(16, 1.0f)),
                             floatTensor(DataType::FP32, {2, 8}, std::vector<float>(16, 0.0f))},
                            {false, true, false});
    harness.connectAndCompile();
    for (auto &head : harness.heads)
        head->forward(std::nullopt, false, 2);
    harness.tail.backward(floatTensor(DataType::FP16, {2, 8}, std::vector<float>(16, 1.0f)), 2);
    harness.synchronize();
    // The test looks at who was called, not at gradient values: the layer must pass over the data
    // and bias heads although it has the scale gradient to compute.
    const auto &entries = harness.log.entries;
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "head1.backProp"), 1);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "head0.backProp"), 0);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "head2.backProp"), 0);
}

TEST(AdaptiveLayerNorm, Refusals) {
    const TensorPlacement gpu = VexaTest::gpu0();
    // NaN is in the list because every comparison with it is false: a check written as `epsilon <=
    // 0` would let it through.
    for (const double epsilon : {0.0, -1e-5, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(VexaTest::thrownText([&] { AdaptiveLayerNorm(gpu, false, {8}, epsilon, std::nullopt, 1); }),
                  "AdaptiveLayerNorm epsilon must be > 0.");
    EXPECT_EQ(VexaTest::thrownText([&] { AdaptiveLayerNorm(gpu, false, {8}, 1e-5, DataType::BF16, 1); }),
              "AdaptiveLayerNorm currently requires fp32 scale/bias tensors for cuDNN Frontend AdaptiveLayerNorm; got bf16.");
    EXPECT_EQ(VexaTest::thrownText([] { AdaptiveLayerNorm::decodeInputConnectionType(3); }),
              "AdaptiveLayerNorm received invalid input connection type: 3");

    // The validation calls look at type and shape, so the tensors are left without contents.
    auto tensor = [](DataType type, std::vector<uint64_t> dims) { return Tensor(VexaTest::gpu0(), TensorDescriptor(type, dims)); };
    const AdaptiveLayerNorm layer(gpu, false, {64}, 1e-5, std::nullopt, 1);
    const Tensor data = tensor(DataType::FP32, {4, 7, 3, 64});
    // The dimensions between batch and features multiply: 7 * 3 = 21.
    EXPECT_EQ(layer.computeLeadingFeatureCount(data), 21u);
    // A batch of 5 against the data's 4 fails the first check; the second tensor has no batch
    // dimension at all. The last argument ends up as the input's name in the message.
    EXPECT_EQ(VexaTest::thrownText([&] { layer.validateScaleBiasInput(tensor(DataType::FP32, {5, 64}), data, "scale"); }),
              "AdaptiveLayerNorm scale batch dimension must match the data input batch dimension.");
    EXPECT_EQ(VexaTest::thrownText([&] { layer.validateScaleBiasInput(tensor(DataType::FP32, {64}), data, "bias"); }),
              "AdaptiveLayerNorm bias input must have physical dimensions [batch] + normalizedShape.");
    // 48 is not a multiple of 32, which rules it out for fp32 data. The bf16 tensor of the same
    // shape passes, so the limit depends on the data type and not on the layer's shape alone.
    const AdaptiveLayerNorm wide(gpu, false, {48}, 1e-5, std::nullopt, 1);
    EXPECT_EQ(VexaTest::thrownText([&] { wide.validateConfiguredInput(tensor(DataType::FP32, {2, 48})); }),
              "AdaptiveLayerNorm cuDNN Frontend primary engines require fp32 normalized feature count to be a multiple "
              "of 32; got 48.");
    EXPECT_EQ(VexaTest::thrownText([&] { wide.validateConfiguredInput(tensor(DataType::BF16, {2, 48})); }), "<no exception>");

    // The output is made only once every port is connected.
    std::unique_ptr<AdaptiveLayerNorm> partial = makeLayer({32});
    // Data and scale are connected but bias is not, so asking for the layer's output by connecting
    // the tail is refused.
    AdaptiveHarness harness(*partial, {tensor(DataType::FP32, {2, 32}), tensor(DataType::FP32, {2, 32})}, {true, true});
    EXPECT_EQ(VexaTest::thrownText([&] { partial->connectToNextLayer(&harness.tail); }),
              "AdaptiveLayerNorm requires data, scale, and bias inputs to be connected before compile.");
}

}  // namespace
