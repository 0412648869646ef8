/*
 * Checks the 2-D and 3-D convolution layers at three levels: how parameters size their storage
 * from an input tensor, which bound tensors the expression builder accepts, and what a complete
 * forward pass computes. The first two levels turn exceptions into text and compare whole
 * messages, so a reworded message fails here. The last one places a layer between two probe
 * layers, compiles all three, writes known weights, and compares the output with plain loops on
 * the host. The tests share no state, but within the forward test the order of compile, weight
 * copy, initialize and forward matters.
 */
#include "DeepLearning/Implementation/Layers/NeuralNetwork/Convolution2d.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/Convolution3d.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"

#include "Layers/Framework/LayerTestDoubles.h"
#include "RaggedLayers/RaggedLayersTestSupport.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

using Dims = std::vector<uint64_t>;

// Only the first parameter, the weights, is tried. When nothing is thrown the result is "<no
// exception>", so a missing refusal fails the comparison.
std::string storageFailure(const std::vector<std::shared_ptr<PhysicalParameter>> &parameters, const Tensor &input) {
    return thrownText([&] { parameters[0]->compileStorage(input); });
}

/// What the 2-D builder says about these tensors ("" when it builds).
std::string buildFailure(const DynamicExpression &expression, std::unordered_map<std::string, Tensor> inputs,
                         std::unordered_map<std::string, Tensor> outputs = {}) {
    // The maps are taken by value, so build works on copies and callers can pass brace lists.
    // Leaving outputs out binds no output tensor.
    Stream stream(0);
    const std::string text = thrownText([&] { expression.build(inputs, outputs, stream); });
    return text == "<no exception>" ? "" : text;
}

}  // namespace

TEST(ConvolutionLayers, ParametersSizeTheirStorageFromTheInput) {
    const Tensor nine = gpuTensor(DataType::FP32, {2, 9, 5, 5});
    const auto grouped = Convolution2d::defineParameters(6, true, 2, 3, DataType::BF16, 3);
    ASSERT_EQ(grouped.size(), 2u);
    grouped[0]->compileStorage(nine);
    grouped[1]->compileStorage(nine);
    // Six filters, 9 / 3 = 3 input channels per group, then height 3 and width 2, so the arguments
    // give the width first. The input's 5x5 extent has no influence.
    EXPECT_EQ(grouped[0]->getStorage()->getDimensions(), (Dims{6, 3, 3, 2}));
    // The requested type wins over the FP32 of the input; without a request the input's type is
    // used, as the FP16 volume below shows.
    EXPECT_EQ(grouped[0]->getStorage()->getDataType(), DataType::BF16);
    EXPECT_EQ(grouped[1]->getStorage()->getDimensions(), (Dims{6}));
    EXPECT_EQ(grouped[1]->getName(), "biases");
    EXPECT_EQ(Convolution2d::defineParameters(6, false, 2, 3, std::nullopt, 1).size(), 1u);

    const char *const divisible = "Convolution2d parameter storage requires input/output channels divisible by groups.";
    // Eight outputs divide by four groups but six input channels don't, so one failing side is
    // enough.
    EXPECT_EQ(storageFailure(Convolution2d::defineParameters(8, false, 3, 3, std::nullopt, 4),
                             gpuTensor(DataType::FP32, {1, 6, 4, 4})),
              divisible);
    // Zero groups must be caught before any division by them, and gives the same message.
    EXPECT_EQ(storageFailure(Convolution2d::defineParameters(8, false, 3, 3, std::nullopt, 0), nine), divisible);
    EXPECT_EQ(storageFailure(Convolution2d::defineParameters(8, false, 3, 3, std::nullopt, 1), gpuTensor(DataType::FP32, {9, 5})),
              "Convolution2d weights require 4D NCHW feature input tensor.");
    const auto volume = Convolution3d::defineParameters(4, false, 3, 2, 1, std::nullopt, 2);
    // Six channels in two groups leave three per filter. The sizes 3, 2, 1 appear reversed in the
    // storage as depth 1, height 2 and width 3.
    volume[0]->compileStorage(gpuTensor(DataType::FP16, {1, 6, 4, 4, 4}));
    EXPECT_EQ(volume[0]->getStorage()->getDimensions(), (Dims{4, 3, 1, 2, 3}));
    EXPECT_EQ(volume[0]->getStorage()->getDataType(), DataType::FP16);
}

TEST(ConvolutionLayers, BuilderChecksTheBoundTensors) {
    ConvolutionSpatial2d dilated;
    dilated.dilation_h = 2;
    const DynamicExpression expression = Convolution2d::buildExpression(false, 1, dilated, gpu0());
    // Height 4, filter 3, dilation 2: no output height fits; height 5 implies 1.
    EXPECT_EQ(buildFailure(expression, {{"feature_input", gpuTensor(DataType::FP32, {1, 1, 4, 4})},
                                        {"weights", gpuTensor(DataType::FP32, {1, 1, 3, 1})}},
                           {{"feature_output", gpuTensor(DataType::FP32, {1, 1, 1, 4})}}),
              "Convolution2d feature_output shape does not match the implied convolution output shape.");
    // The dilated filter spans 1 + (3 - 1) * 2 = 5 rows, so five input rows give exactly one
    // output row. The filter is one wide and keeps the width of 4.
    EXPECT_EQ(buildFailure(expression, {{"feature_input", gpuTensor(DataType::FP32, {1, 1, 5, 4})},
                                        {"weights", gpuTensor(DataType::FP32, {1, 1, 3, 1})}},
                           {{"feature_output", gpuTensor(DataType::FP32, {1, 1, 1, 4})}}),
              "");
    // With one group the weights would need four input channels, but they have one.
    EXPECT_EQ(buildFailure(expression, {{"feature_input", gpuTensor(DataType::FP32, {1, 4, 5, 4})},
                                        {"weights", gpuTensor(DataType::FP32, {1, 1, 3, 1})}}),
              "Convolution2d grouped channel geometry is invalid.");

    // A stride of 0 is refused before the output extent divides by it.
    ConvolutionSpatial2d stalled;
    stalled.stride_w = 0;
    EXPECT_EQ(buildFailure(Convolution2d::buildExpression(false, 1, stalled, gpu0()),
                           {{"feature_input", gpuTensor(DataType::FP32, {1, 1, 4, 4})},
                            {"weights", gpuTensor(DataType::FP32, {1, 1, 1, 1})}},
                           {{"feature_output", gpuTensor(DataType::FP32, {1, 1, 4, 4})}}),
              "conv2d stride must be positive.");

    const DynamicExpression biased = Convolution2d::buildExpression(true, 1, ConvolutionSpatial2d{}, gpu0());
    // The two bias values match the two filters in number; it is the extra dimension that is
    // refused.
    EXPECT_EQ(buildFailure(biased, {{"feature_input", gpuTensor(DataType::FP32, {1, 1, 4, 4})},
                                    {"weights", gpuTensor(DataType::FP32, {2, 1, 1, 1})},
                                    {"biases", gpuTensor(DataType::FP32, {2, 1})}}),
              "Convolution2d expects biases to be 1D [K].");
    // In depth, stride 2 and padding 1 on both sides give (7 + 2 - 3) / 2 + 1 = 4. Without the
    // padding it would be 3. Height and width stay at 2.
    EXPECT_EQ(buildFailure(Convolution3d::buildExpression(false, 1, 2, 1, 1, 1, 0, 0, gpu0()),
                           {{"feature_input", gpuTensor(DataType::FP32, {1, 1, 7, 2, 2})},
                            {"weights", gpuTensor(DataType::FP32, {1, 1, 3, 1, 1})}},
                           {{"feature_output", gpuTensor(DataType::FP32, {1, 1, 4, 2, 2})}}),
              "");
}

TEST(ConvolutionLayers, ForwardMatchesAHostReference) {
    // Two groups of one channel each, 3x3 input, 2x2 filter, padding 1 at the bottom and right, plus bias.
    ConvolutionSpatial2d spatial;
    // Padding on one side only gives 3 + 1 - 2 + 1 = 3, so the output keeps the 3x3 extent.
    spatial.post_padding_h = spatial.post_padding_w = 1;
    Convolution2d layer(2, 2, spatial, 2, true, std::nullopt, gpu0(), true, 1, 2);
    CallLog log;
    ProbeLayer source("input", log), consumer("consumer", log);
    std::vector<float> input(18);
    // Gives small whole numbers from -2 to 4. With these weights and biases every sum is exact in
    // a float, which allows the exact comparison at the end.
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = float(i % 7) - 2.0f;
    source.makeSource(deviceTensor<float>(DataType::FP32, {1, 2, 3, 3}, input), Stream(0));
    source.connectToNextLayer(&layer);
    layer.connectToNextLayer(&consumer);
    // Runs from source to consumer, so each layer is compiled after the one that feeds it. The
    // weight storage is fetched only after this step.
    for (Layer *l : {(Layer *)&source, (Layer *)&layer, (Layer *)&consumer})
        l->compile();
    const std::vector<float> weights{1, 2, 3, 4, -1, 0, 2, 1};
    const std::vector<float> biases{0.5f, -1.0f};
    Tensor w = layer.getParameterStorage("weights");
    Tensor b = layer.getParameterStorage("biases");
    copyNow(w, deviceTensor<float>(DataType::FP32, {2, 1, 2, 2}, weights));
    copyNow(b, deviceTensor<float>(DataType::FP32, {2}, biases));
    for (Layer *l : {(Layer *)&source, (Layer *)&layer, (Layer *)&consumer})
        l->initialize();
    source.forward(std::nullopt, false, 0);
    std::vector<float> expected;
    for (int k = 0; k < 2; ++k)
        for (int oy = 0; oy < 3; ++oy)
            for (int ox = 0; ox < 3; ++ox) {
                // For k = 0 at the top left: 0.5 + 1*(-2) + 2*(-1) + 3*1 + 4*2 = 7.5. Positions
                // beyond the edge are skipped, which equals padding with zeros, so the bottom
                // right is 0.5 + 1*(-1) = -0.5. Filter k reads channel k only, as two groups of
                // one channel require, and the filter isn't flipped.
                float sum = biases[k];
                for (int r = 0; r < 2; ++r)
                    for (int s = 0; s < 2; ++s)
                        if (oy + r < 3 && ox + s < 3)
                            sum += weights[k * 4 + r * 2 + s] * input[k * 9 + (oy + r) * 3 + ox + s];
                // Appended in filter, row, column order, which is the layout of the output tensor
                // read back below.
                expected.push_back(sum);
            }
    EXPECT_EQ(readTensor<float>(*layer.getFeatureOutputs()[0]), expected);
    EXPECT_EQ(layer.getLayerType(), "Convolution2d");
}
