// Layer, RMS and instance norm layers: forward and fused backward against the host reference, the
// gradient hand-over of several contributions, defaults and refusals.
#include "DeepLearning/Implementation/Layers/NeuralNetwork/InstanceNorm.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/LayerNorm.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/RMSNorm.h"
#include "NormalizationTestSupport.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace {

using namespace NormalizationTest;

// One row of the table that drives the shared forward and backward test. It holds the way to build
// a layer together with what the host reference needs to know about its grouping.
struct LayerCase {
    const char *name;
    // A factory rather than a layer, because each data type needs a new instance with untouched
    // parameters.
    std::function<std::unique_ptr<TrainableLayer>()> make;
    std::vector<uint64_t> dims;
    // groupSize counts the values normalized together, featureCount the entries of the scale. They
    // agree for LayerNorm and RMSNorm but are 6 and 8 for InstanceNorm.
    size_t groupSize, featureCount;
    // rms selects normalization by the root mean square, without subtracting a mean.
    bool rms, hasBias;
    // Maps a flat element index to the scale and bias entry that applies to it.
    std::function<size_t(size_t)> featureOf;
    // Gives the flat index of the first element of each group.
    std::function<std::vector<size_t>()> groupStarts;
};

// For groups that lie one after another in memory: 6 groups of 8 start at 0, 8, 16, 24, 32 and 40.
std::vector<size_t> stridedStarts(size_t groups, size_t groupSize) {
    std::vector<size_t> starts;
    for (size_t g = 0; g < groups; ++g)
        starts.push_back(g * groupSize);
    return starts;
}

std::vector<LayerCase> layerCases() {
    // Captured by value below, since the factories are called after this function has returned.
    const TensorPlacement gpu = VexaTest::gpu0();
    // For [2, 3, 8] the last dimension is the feature, so element 13 uses entry 5. For
    // InstanceNorm an entry covers a whole channel: element 50 is in group 50 / 6 = 8, and 8 % 8 =
    // 0 makes that channel 0 of the second sample.
    return {
        {"LayerNorm", [gpu] { return std::make_unique<LayerNorm>(gpu, false, std::vector<uint64_t>{8}, 1e-5, std::nullopt,
                                                               std::vector<std::shared_ptr<PhysicalParameter>>{}, 1); },
         {2, 3, 8}, 8, 8, false, true, [](size_t e) { return e % 8; }, [] { return stridedStarts(6, 8); }},
        {"RMSNorm", [gpu] { return std::make_unique<RMSNorm>(gpu, false, std::vector<uint64_t>{8}, 1e-5, std::nullopt,
                                                             CudnnRmsNormFusedActivation::None,
                                                             std::vector<std::shared_ptr<PhysicalParameter>>{}, 2); },
         {2, 3, 8}, 8, 8, true, false, [](size_t e) { return e % 8; }, [] { return stridedStarts(6, 8); }},
        // [N, C, H, W] = [2, 8, 2, 3]: one group of six spatial values per (sample, channel).
        {"InstanceNorm", [gpu] { return std::make_unique<InstanceNorm>(gpu, false, 8, 1e-5, std::nullopt,
                                                                       std::vector<std::shared_ptr<PhysicalParameter>>{}, 3); },
         {2, 8, 2, 3}, 6, 8, false, true, [](size_t e) { return (e / 6) % 8; }, [] { return stridedStarts(16, 6); }},
    };
}

// The product starts at one, so an empty shape counts as a single element; [2, 8, 2, 3] gives 96.
size_t elementCount(const std::vector<uint64_t> &dims) {
    size_t count = 1;
    for (const uint64_t d : dims)
        count *= d;
    return count;
}

// Takes the names from the layer itself, so it also serves RMSNorm, which has no biases. It must
// run before gradients are read, as they are reached through the optimizer.
void attachOptimizersNormalizationLayers(TrainableLayer &layer,
                                         std::vector<std::shared_ptr<VexaTest::ConstantUpdateOptimizer>> &optimizers) {
    for (const std::string &name : layer.listParameters()) {
        optimizers.push_back(std::make_shared<VexaTest::ConstantUpdateOptimizer>());
        layer.getParameter(name)->setOptimizer(optimizers.back());
    }
}

// Gradients belong to the optimizer rather than to the parameter, so one must have been attached
// first.
Tensor gradientOf(TrainableLayer &layer, const std::string &name) {
    return layer.getParameter(name)->getOptimizer()->getWeightsGradient().value();
}

// Each layer runs in both precisions with two inputs, so the outputs and input gradients are
// checked per connection and the parameter gradients as a sum over both.
TEST(NormalizationLayers, ForwardAndFusedBackwardMatchTheReferenceWithTwoContributions) {
    for (const LayerCase &c : layerCases()) {
        for (const DataType type : {DataType::FP32, DataType::FP16}) {
            SCOPED_TRACE(std::string(c.name) + (type == DataType::FP16 ? " fp16" : " fp32"));
            // A new layer each time, since the parameter values written below would spoil the
            // check of the initial ones.
            std::unique_ptr<TrainableLayer> layer = c.make();
            std::vector<std::shared_ptr<VexaTest::ConstantUpdateOptimizer>> optimizers;
            attachOptimizersNormalizationLayers(*layer, optimizers);
            const size_t n = elementCount(c.dims);
            const std::vector<float> x0 = sampleValues(n, 1, type), x1 = sampleValues(n, 2, type);
            const std::vector<float> dy0 = sampleValues(n, 3, type), dy1 = sampleValues(n, 4, type);
            // Two inputs make two connections on one set of parameters.
            LayerHarness harness(*layer, {floatTensor(type, c.dims, x0), floatTensor(type, c.dims, x1)});
            harness.compile();

            // Fresh parameters are ones and zeros; then give them values that show up in the results.
            EXPECT_EQ(readFloats(layer->getParameterStorage("weights")), std::vector<float>(c.featureCount, 1.0f));
            if (c.hasBias)
                EXPECT_EQ(readFloats(layer->getParameterStorage("biases")), std::vector<float>(c.featureCount, 0.0f));
            std::vector<float> scale, bias;
            for (size_t f = 0; f < c.featureCount; ++f) {
                // Each feature gets its own scale, from 0.5 to 2.25 over eight features, so a
                // scale applied along the wrong dimension changes the results.
                scale.push_back(0.5f + 0.25f * f);
                // Runs from -0.3 to 0.4 over eight features. A layer without biases gets zeros
                // here, and the vector is emptied before it reaches the reference.
                bias.push_back(c.hasBias ? 0.1f * f - 0.3f : 0.0f);
            }
            // The parameters are fp32 even when the features are fp16, so the source tensor is
            // fp32 in both runs.
            layer->getParameterStorage("weights").copyFromAsync(floatTensor(DataType::FP32, {c.featureCount}, scale), Stream(0));
            if (c.hasBias)
                layer->getParameterStorage("biases").copyFromAsync(floatTensor(DataType::FP32, {c.featureCount}, bias), Stream(0));
            else
                bias.clear();
            // The copies are asynchronous; without this wait a forward pass could still read the
            // initial ones and zeros.
            Stream(0).synchronize();

            // Both forward passes come before either backward pass, so whatever connection 0 needs
            // for its gradient has to outlast connection 1's forward.
            harness.forward(0);
            harness.forward(1);
            harness.backward(0, floatTensor(type, c.dims, dy0));
            harness.backward(1, floatTensor(type, c.dims, dy1));
            harness.synchronize();

            // The epsilon has to equal the one given to the constructors in layerCases, or the
            // reference describes a different layer.
            const Reference r0 = referenceNormalization(x0, dy0, scale, bias, c.groupSize, 1e-5, c.rms, c.featureOf, c.groupStarts(), 1);
            const Reference r1 = referenceNormalization(x1, dy1, scale, bias, c.groupSize, 1e-5, c.rms, c.featureOf, c.groupStarts(), 1);
            const double tolerance = type == DataType::FP32 ? 1e-4 : 2e-2;
            // The output keeps the type of the input although scale and bias are fp32.
            EXPECT_EQ(harness.output(0).getDataType(), type);
            expectNear(readFloats(harness.output(0)), r0.y, tolerance, "y0");
            expectNear(readFloats(harness.output(1)), r1.y, tolerance, "y1");
            expectNear(readFloats(harness.errorOutput(0)), r0.dx, tolerance, "dx0");
            expectNear(readFloats(harness.errorOutput(1)), r1.dx, tolerance, "dx1");
            // The first contribution overwrote the optimizer's gradient, the second was added to it.
            std::vector<double> dscale(c.featureCount), dbias(c.featureCount);
            for (size_t f = 0; f < c.featureCount; ++f) {
                // Had the second contribution overwritten the first, r1 alone would remain; had
                // the first been added, whatever the gradient held before would show up in the
                // result.
                dscale[f] = r0.dscale[f] + r1.dscale[f];
                dbias[f] = r0.dbias[f] + r1.dbias[f];
            }
            // An entry gathers several products per connection, six for LayerNorm on [2, 3, 8] and
            // 2 * 6 = 12 for InstanceNorm, so the margin is widened as rounding adds up.
            expectNear(readFloats(gradientOf(*layer, "weights")), dscale, tolerance * 10, "dscale");
            if (c.hasBias)
                expectNear(readFloats(gradientOf(*layer, "biases")), dbias, tolerance * 10, "dbias");
        }
    }
}

// These refusals come from the constructors, before a tensor or a connection exists.
TEST(NormalizationLayers, ConstructionRefusals) {
    const TensorPlacement gpu = VexaTest::gpu0();
    const std::vector<std::shared_ptr<PhysicalParameter>> none;
    // Builds a temporary layer and returns the text of its exception. An empty type leaves the
    // parameter type to the layer.
    auto layerNorm = [&](std::vector<uint64_t> shape, std::optional<double> epsilon, std::optional<DataType> type = std::nullopt) {
        return VexaTest::thrownText([&] { LayerNorm(gpu, false, shape, epsilon, type, none, 1); });
    };
    // NaN is among the values because it fails every ordered comparison, so a check for epsilon <=
    // 0 would miss it.
    for (const double epsilon : {0.0, -1e-5, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(layerNorm({8}, epsilon), "LayerNorm epsilon must be > 0.") << epsilon;
    EXPECT_EQ(layerNorm({}, 1e-5), "LayerNorm normalizedShape must contain at least one dimension.");
    EXPECT_EQ(layerNorm({4, 0, 8}, 1e-5), "LayerNorm normalizedShape dimensions must be non-zero.");
    // The product is 2^80, which wraps to 0 in 64 bits, so the overflow has to be detected during
    // the multiplication and not from the result.
    EXPECT_EQ(layerNorm({1ull << 40, 1ull << 40}, 1e-5), "LayerNorm normalizedShape feature count overflows uint64_t.");
    // Both arguments are unacceptable here; the expected text fixes which one is reported.
    EXPECT_EQ(layerNorm({8}, 0.0, DataType::BF16), "LayerNorm epsilon must be > 0.") << "epsilon before the type";
    EXPECT_EQ(layerNorm({8}, 1e-5, DataType::BF16),
              "LayerNorm currently requires fp32 scale/bias parameters for cuDNN Frontend LayerNorm; got bf16.");

    // The activation decides the parameter type: Swish demands bf16 and None demands fp32, so each
    // type is refused with one activation.
    auto rms = [&](std::optional<DataType> type, CudnnRmsNormFusedActivation activation) {
        return VexaTest::thrownText([&] { RMSNorm(gpu, false, {8}, 1e-5, type, activation, none, 1); });
    };
    EXPECT_EQ(rms(DataType::FP32, CudnnRmsNormFusedActivation::Swish),
              "RMSNorm fused SWISH currently requires bf16 scale parameters for cuDNN Frontend RMSNorm + SiLU fusion; "
              "got fp32.");
    EXPECT_EQ(rms(DataType::BF16, CudnnRmsNormFusedActivation::None),
              "RMSNorm currently requires fp32 scale parameters for cuDNN Frontend RMSNorm; got bf16.");
    // Accepted by the constructor, but compile adds conditions on the mode and the input type,
    // which CompileRefusals covers.
    EXPECT_EQ(rms(DataType::BF16, CudnnRmsNormFusedActivation::Swish), "<no exception>");

    // Epsilon is zero as well, so this also shows that the channel count is checked first.
    EXPECT_EQ(VexaTest::thrownText([&] { InstanceNorm(gpu, false, 0, 0.0, std::nullopt, none, 1); }),
              "InstanceNorm channel count must be non-zero.");
    // Given parameters must carry both names.
    const auto onlyWeights = std::vector<std::shared_ptr<PhysicalParameter>>{
        std::make_shared<PhysicalParameter>("weights", true, std::vector<uint64_t>{8}, DataType::FP32)};
    // An empty list lets the layer create its own parameters, but a list that is given must be
    // complete: the missing biases are reported, not filled in.
    EXPECT_EQ(VexaTest::thrownText([&] { LayerNorm(gpu, false, {8}, 1e-5, std::nullopt, onlyWeights, 1); }),
              "Parameter biases is not a parameter of the parameterizable layer.");

    // Leaving epsilon empty selects the default of 1e-5, and the shape [2, 3] is flattened to 2 *
    // 3 = 6 features.
    LayerNorm layer(gpu, false, {2, 3}, std::nullopt, std::nullopt, none, 1);
    EXPECT_EQ(layer.getEpsilon(), 1e-5);
    EXPECT_EQ(layer.getNormalizedFeatureCount(), 6u);
    EXPECT_EQ(layer.listParameters(), (std::vector<std::string>{"weights", "biases"}));
    // The setter applies the constructor's rule, so an unusable epsilon cannot slip in after
    // construction.
    EXPECT_EQ(VexaTest::thrownText([&] { layer.setEpsilon(0.0); }), "LayerNorm epsilon must be > 0.");
    // RMSNorm lists no biases, which is why code shared by the layers goes through listParameters
    // instead of fixed names.
    EXPECT_EQ(RMSNorm(gpu, false, {2, 3}, 1e-5, std::nullopt, CudnnRmsNormFusedActivation::None, none, 1).listParameters(),
              std::vector<std::string>{"weights"});
}

// Calls the input checks directly, without compiling. Most of the refused tensors break a single
// rule, so the text points to that rule.
TEST(NormalizationLayers, InputRules) {
    const TensorPlacement gpu = VexaTest::gpu0();
    const std::vector<std::shared_ptr<PhysicalParameter>> none;
    auto tensor = [](DataType type, std::vector<uint64_t> dims) { return Tensor(VexaTest::gpu0(), TensorDescriptor(type, dims)); };
    LayerNorm layerNorm(gpu, false, {8}, 1e-5, std::nullopt, none, 1);
    // The outer size is the product of the dimensions before the normalized shape: 2 * 3 = 6
    // groups of eight.
    EXPECT_EQ(layerNorm.computeOuterSize(tensor(DataType::FP16, {2, 3, 8})), 6u);
    // The shape equals the normalized shape exactly, which leaves no dimension for the samples.
    EXPECT_EQ(VexaTest::thrownText([&] { layerNorm.validateConfiguredInput(tensor(DataType::FP32, {8})); }),
              "LayerNorm input must have at least one leading sample dimension plus the normalized trailing shape.");
    EXPECT_EQ(VexaTest::thrownText([&] { layerNorm.validateConfiguredInput(tensor(DataType::INT32, {2, 8})); }),
              "LayerNorm supports fp16, bf16, and fp32 inputs with cuDNN Frontend; got int32.");
    EXPECT_EQ(VexaTest::thrownText([&] { layerNorm.validateConfiguredInput(tensor(DataType::FP32, {2, 4})); }),
              "LayerNorm input trailing dimensions do not match normalizedShape.");

    // Twelve is not a multiple of eight, which matters for fp16 and bf16 input; the same layer
    // takes fp32 input below.
    InstanceNorm twelve(gpu, false, 12, 1e-5, std::nullopt, none, 1);
    EXPECT_EQ(VexaTest::thrownText([&] { twelve.validateConfiguredInput(tensor(DataType::FP16, {2, 12, 4})); }),
              "InstanceNorm cuDNN Frontend primary engines require fp16/bf16 channel count to be a multiple of 8; got 12.");
    EXPECT_EQ(VexaTest::thrownText([&] { twelve.validateConfiguredInput(tensor(DataType::FP32, {2, 12, 4})); }), "<no exception>");
    InstanceNorm sixteen(gpu, false, 16, 1e-5, std::nullopt, none, 1);
    EXPECT_EQ(VexaTest::thrownText([&] { sixteen.validateConfiguredInput(tensor(DataType::FP16, {2, 16, 4})); }), "<no exception>");
    // Without a spatial dimension, each sample and channel would have a single value and nothing
    // to normalize over.
    EXPECT_EQ(VexaTest::thrownText([&] { sixteen.validateConfiguredInput(tensor(DataType::FP16, {2, 16})); }),
              "InstanceNorm input must have physical dimensions [N, C, spatial...] with at least one spatial dimension.");
    // Eight channels satisfy the multiple-of-8 rule, so the refusal can only come from the
    // mismatch with the configured 16.
    EXPECT_EQ(VexaTest::thrownText([&] { sixteen.validateConfiguredInput(tensor(DataType::FP16, {2, 8, 4})); }),
              "InstanceNorm input channel dimension does not match configured channel count.");
}

// These combinations pass the constructor and fail once the layer's mode or the input type comes
// into play.
TEST(NormalizationLayers, CompileRefusals) {
    const TensorPlacement gpu = VexaTest::gpu0();
    const std::vector<std::shared_ptr<PhysicalParameter>> none;
    auto tensor = [](DataType type, std::vector<uint64_t> dims) { return Tensor(VexaTest::gpu0(), TensorDescriptor(type, dims)); };
    {
        // Parameters and input are both bf16, as the fusion wants, so what remains to be refused
        // is the layer not being inference-only.
        RMSNorm layer(gpu, false, {8}, 1e-5, DataType::BF16, CudnnRmsNormFusedActivation::Swish, none, 1);
        LayerHarness harness(layer, {tensor(DataType::BF16, {2, 8})});
        EXPECT_EQ(VexaTest::thrownText([&] { harness.compile(); }),
                  "RMSNorm fused activation 'swish' is inference-only because cuDNN Frontend RMSNorm + SiLU fusion is "
                  "only selected from an inference-phase RMSNorm graph.");
    }
    {
        // Inference-only this time, which gets past the mode check and exposes the fp16 input. The
        // parameter type alone is not enough.
        RMSNorm layer(gpu, true, {8}, 1e-5, DataType::BF16, CudnnRmsNormFusedActivation::Swish, none, 1);
        LayerHarness harness(layer, {tensor(DataType::FP16, {2, 8})});
        EXPECT_EQ(VexaTest::thrownText([&] { harness.compile(); }),
                  "RMSNorm fused SWISH currently requires bf16 feature inputs for cuDNN Frontend RMSNorm + SiLU fusion; "
                  "got fp16.");
    }
}

TEST(NormalizationLayers, InferenceOnlyLayerHasNoGradientsAndWorkCounts) {
    const std::vector<std::shared_ptr<PhysicalParameter>> none;
    const std::vector<float> x = sampleValues(16, 5, DataType::FP32);
    LayerNorm layer(VexaTest::gpu0(), true, {8}, 1e-5, std::nullopt, none, 1);
    LayerHarness harness(layer, {floatTensor(DataType::FP32, {2, 8}, x)});
    harness.compile();
    // No backward pass can follow, so compile leaves the head without an error input.
    EXPECT_FALSE(harness.heads[0]->getErrorInput().has_value());
    harness.forward(0);
    harness.synchronize();
    // The gradient argument is all zeros because only y is compared. Ones and zeros for scale and
    // bias stand for the fresh parameters.
    const Reference r = referenceNormalization(x, std::vector<float>(16, 0), std::vector<float>(8, 1), std::vector<float>(8, 0), 8,
                                               1e-5, false, [](size_t e) { return e % 8; }, stridedStarts(2, 8), 1);
    expectNear(readFloats(harness.output(0)), r.y, 1e-4, "y");
    // The counts grow with the 2 * 8 = 16 input elements: 8 operations each forward, 128 in total,
    // and 16 each backward, 256 in total.
    EXPECT_EQ(layer.flopCountForward(), 8u * 16);
    EXPECT_EQ(layer.flopCountBackward(), 16u * 16);
    // Input, scale, bias and output, 4 bytes each.
    EXPECT_EQ(layer.logicalByteCountForward(), (16u + 8 + 8 + 16) * 4);
}

}  // namespace

namespace {

// Nothing asks for dx here, yet the gradients of weights and biases must still be computed
// correctly.
TEST(NormalizationLayers, ParameterGradientsWithoutAnErrorOutputGoThroughTheScratchSink) {
    const std::vector<std::shared_ptr<PhysicalParameter>> none;
    const std::vector<float> x = sampleValues(16, 8, DataType::FP32), dy = sampleValues(16, 9, DataType::FP32);
    LayerNorm layer(VexaTest::gpu0(), false, {8}, 1e-5, std::nullopt, none, 1);
    std::vector<std::shared_ptr<VexaTest::ConstantUpdateOptimizer>> optimizers;
    attachOptimizersNormalizationLayers(layer, optimizers);
    // The last argument keeps the harness from giving the layer an error output. The check after
    // compile confirms it on a trainable layer, where the mode cannot be the cause.
    LayerHarness harness(layer, {floatTensor(DataType::FP32, {2, 8}, x)}, false);
    harness.compile();
    EXPECT_FALSE(harness.heads[0]->getErrorInput().has_value());
    harness.forward(0);
    // The backward pass is still needed, since the parameter gradients come out of it.
    harness.backward(0, floatTensor(DataType::FP32, {2, 8}, dy));
    harness.synchronize();
    // The reference also computes dx, which has no counterpart to compare with in this test.
    const Reference r = referenceNormalization(x, dy, std::vector<float>(8, 1), std::vector<float>(8, 0), 8, 1e-5, false,
                                               [](size_t e) { return e % 8; }, stridedStarts(2, 8), 1);
    // Each entry sums just two products, one per sample, so the plain fp32 margin is enough here.
    expectNear(readFloats(gradientOf(layer, "weights")), r.dscale, 1e-4, "dscale");
    expectNear(readFloats(gradientOf(layer, "biases")), r.dbias, 1e-4, "dbias");
}

}  // namespace
