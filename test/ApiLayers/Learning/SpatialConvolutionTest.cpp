// The 2-D and 3-D convolution layers: builder rules and geometry, ports with epilogue inputs, the
// architecture JSON and its checks, a stamped Conv2d + standalone Swish against a host reference, and
// the input batch normalization and dropout chain.
#include "DeepLearning/Api/Layers/Activations/ElementwiseActivation.h"
#include "DeepLearning/Api/Layers/Activations/GatedLinearUnitActivation.h"
#include "DeepLearning/Api/Layers/Learning/SpatialConvolution.h"
#include "DeepLearning/Api/Layers/Utility/BatchNormalization.h"
#include "DeepLearning/Api/Layers/Utility/DropOut.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Api/Parameter/ParameterSpecification.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"
#include "DeepLearning/Implementation/Parameter/PhysicalParameter.h"
#include "Utilities/TarFile/TarReader.h"
#include "Utilities/TarFile/TarWriter.h"

#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"
#include "TarFile/TarFileTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Vexa;
using VexaImplementation::DataType;
using VexaImplementation::Expression;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

namespace {

// The filter is square, and the defaults of 4 outputs and filter size 3 suit tests that do not
// care about the geometry. No padding, stride or activation is set, so build() falls back to the
// builder's own defaults.
Convolution2d::Builder conv2d(Network &network, const Tensor &input, uint32_t outputs = 4, uint32_t filter = 3) {
    Convolution2d::Builder builder;
    builder.network(network).featureInput(input).numOutputChannels(outputs).filterHeight(filter).filterWidth(filter);
    return builder;
}

// Finds layers by their dynamic type and keeps the order of the network's own list, which the
// tests use when they take element 0 or 1. An empty result means that no layer of that type was
// added.
template <typename T>
std::vector<std::shared_ptr<T>> layersOf(Network &network) {
    std::vector<std::shared_ptr<T>> found;
    for (const auto &layer : network.getLayers())
        if (auto typed = std::dynamic_pointer_cast<T>(layer))
            found.push_back(typed);
    return found;
}

}  // namespace

TEST(Convolution, OutputAndSamePaddingGeometry) {
    using B2 = Convolution2d::Builder;
    using B3 = Convolution3d::Builder;
    // `same` holds the expected padding before and after the data. validOutput is the size of the
    // same geometry with both paddings at zero.
    struct Case {
        uint32_t input, stride, filter, dilation;
        std::pair<uint32_t, uint32_t> same;
        uint32_t sameOutput, validOutput;
    };
    // For input 5, stride 2 and filter 4, SAME keeps ceil(5 / 2) = 3 outputs and needs (3 - 1) * 2
    // + 4 - 5 = 3 cells, split 1 and 2 with the odd one last; without padding only (5 - 4) / 2 + 1
    // = 1 position is left. In the last row dilation 2 stretches filter 3 to 5 cells, so SAME
    // needs 6 + 5 - 7 = 4 cells, 2 on each side, and the unpadded size is 7 - 5 + 1 = 3.
    const std::vector<Case> cases = {
        {5, 2, 4, 1, {1, 2}, 3, 1}, {6, 2, 3, 1, {0, 1}, 3, 2}, {5, 1, 3, 1, {1, 1}, 5, 3},
        {10, 3, 1, 1, {0, 0}, 4, 4}, {7, 1, 3, 2, {2, 2}, 7, 3},
    };
    for (const Case &c : cases) {
        // The 2-D and 3-D builders each offer this function, and both must give the same split for
        // the same numbers.
        EXPECT_EQ(B3::computeSamePadding(c.input, c.stride, c.filter, c.dilation), c.same) << c.input;
        EXPECT_EQ(B2::computeSamePadding(c.input, c.stride, c.filter, c.dilation), c.same) << c.input;
        EXPECT_EQ(B3::computeOutputDimension(c.input, c.stride, c.filter, c.same.first, c.same.second, c.dilation),
                  c.sameOutput);
        EXPECT_EQ(B3::computeOutputDimension(c.input, c.stride, c.filter, 0, 0, c.dilation), c.validOutput);
    }
    // Without padding a filter of 5 has no position on an input of 2. The check refuses this and
    // does not return a size of zero or less.
    EXPECT_TRUE(isFailedCheck(thrownText([] { B3::computeOutputDimension(2, 1, 5, 0, 0, 1); }),
                              "effectiveFilter <= paddedInput"));
    // The 3-D geometry takes signed strides, dilations and paddings and refuses what is not positive
    // (or, for a padding, negative) before any arithmetic.
    const std::vector<std::pair<std::function<void()>, std::string>> refusedGeometry = {
        {[] { B3::computeOutputDimension(5, -1, 3, 0, 0, 1); }, "stride > 0"},
        {[] { B3::computeOutputDimension(5, 1, 3, 0, 0, -2); }, "dilation > 0"},
        {[] { B3::computeOutputDimension(5, 1, 3, -1, 0, 1); }, "prePadding >= 0"},
        {[] { B3::computeOutputDimension(5, 1, 3, 0, -1, 1); }, "postPadding >= 0"},
        {[] { B3::computeOutputDimension(0, 1, 3, -1, 0, 1); }, "inputSize > 0"},
        {[] { B3::computeSamePadding(5, -2, 3, 1); }, "stride > 0"},
        {[] { B3::computeSamePadding(5, 1, 0, -1); }, "filterSize > 0"},
        {[] { B3::computeSamePadding(5, 1, 3, 0); }, "dilation > 0"},
        // The 2-D builder checks the stride before the filter size.
        {[] { B2::computeSamePadding(5, 0, 0, 1); }, "stride > 0"},
    };
    // Several entries carry two bad arguments to pin the order of the checks: input size before
    // padding, and filter size before dilation. The call is repeated in the failure text, which
    // googletest evaluates only when the expectation fails.
    for (const auto &[call, condition] : refusedGeometry)
        EXPECT_TRUE(isFailedCheck(thrownText(call), condition)) << condition << ": " << thrownText(call);
}

TEST(Convolution, BuilderDefaultsParametersAndOutputs) {
    Network network("net");
    // The axes are channels, height and width. Height and width differ on purpose, so that a swap
    // of the two would show in the expected shapes.
    const Tensor input(DataType::FP32, {8, 10, 12});
    const Convolution2d plain = conv2d(network, input, 12).build();
    // Without padding, filter 3 removes two cells from each spatial axis: 10 becomes 8 and 12
    // becomes 10.
    EXPECT_EQ(plain.getFeatureOutputs().at(0).getDimensions(), (std::vector<uint64_t>{12, 8, 10}));
    EXPECT_NE(std::dynamic_pointer_cast<Gelu>(plain.getActivation()), nullptr);
    EXPECT_FALSE(plain.hasParameter("biases"));
    EXPECT_EQ(plain.getParameterSpecification("weights")->getShape(), (std::vector<uint64_t>{12, 8, 3, 3}));

    // Only the vertical stride is changed, so the two axes resolve their SAME padding differently.
    // Height keeps ceil(10 / 2) = 5 rows and needs (5 - 1) * 2 + 3 - 10 = 1 cell, which goes to
    // the bottom. Width keeps 12 and needs 11 + 3 - 12 = 2 cells, one on each side.
    const Convolution2d grouped =
        conv2d(network, input, 12).groups(4).hasBias(true).noActivation().samePadding().verticalStride(2).build();
    EXPECT_EQ(grouped.getActivation(), nullptr);
    // Each of the 4 groups sees 8 / 4 = 2 input channels, which is the second weight axis. The
    // bias has one value per output channel, whatever the grouping.
    EXPECT_EQ(grouped.getParameterSpecification("weights")->getShape(), (std::vector<uint64_t>{12, 2, 3, 3}));
    EXPECT_EQ(grouped.getParameterSpecification("biases")->getShape(), (std::vector<uint64_t>{12}));
    EXPECT_EQ(grouped.getFeatureOutputs().at(0).getDimensions(), (std::vector<uint64_t>{12, 5, 12}));
    EXPECT_EQ(grouped.getPaddingTop(), 0u);
    EXPECT_EQ(grouped.getPaddingBottom(), 1u);
    EXPECT_EQ(grouped.getPaddingLeft(), 1u);

    const Tensor volume(DataType::FP32, {2, 6, 7, 8});
    Convolution3d::Builder builder;
    builder.network(network).featureInput(volume).numOutputChannels(3).filterDepth(3).filterHeight(3).filterWidth(1);
    // The per-axis padding setters pad both sides of an axis equally and switch the mode to
    // EXPLICIT. The horizontal axis is left alone and stays at zero. dilation(2) applies to all
    // three axes.
    builder.depthPadding(1).verticalPadding(2).dilation(2);
    const Convolution3d conv3 = builder.build();
    EXPECT_EQ(conv3.getPaddingMode(), ConvolutionPaddingMode::EXPLICIT);
    EXPECT_EQ(conv3.getPaddingFront(), 1u);
    EXPECT_EQ(conv3.getPaddingBottom(), 2u);
    EXPECT_EQ(conv3.getPaddingRight(), 0u);
    EXPECT_EQ(conv3.getDepthDilation(), 2u);
    EXPECT_EQ((std::array<uint32_t, 3>{conv3.getDepthPadding(), conv3.getVerticalPadding(), conv3.getHorizontalPadding()}),
              (std::array<uint32_t, 3>{1, 2, 0}));
    // Dilation 2 stretches a filter of 3 to 5 cells. Depth gives 6 + 2 - 5 + 1 = 4 and height 7 +
    // 4 - 5 + 1 = 7. The width filter of 1 is not stretched, so 8 stays 8.
    EXPECT_EQ(conv3.getFeatureOutputs().at(0).getDimensions(), (std::vector<uint64_t>{3, 4, 7, 8}));
    // build() both returns the layer and registers it in the network, so exactly one 3-D layer is
    // found.
    EXPECT_EQ(layersOf<Convolution3d>(network).size(), 1u);
}

TEST(Convolution, BuilderRefusals) {
    Network network("net");
    const Tensor input(DataType::FP32, {6, 8, 8});
    const Tensor half(DataType::FP16, {6, 8, 8});
    // Setter misuse is a failed check.
    EXPECT_TRUE(isFailedCheck(thrownText([] { Convolution2d::Builder().verticalDilation(1).dilation(2); }),
                              "!axis.has_value()"));
    EXPECT_TRUE(isFailedCheck(thrownText([] { Convolution2d::Builder().groups(0); }), "value > 0"));
    EXPECT_TRUE(isFailedCheck(thrownText([] { Convolution2d::Builder().verticalStride(0); }), "value != 0"));
    // Explicit paddings and SAME padding exclude each other, and each setter has to notice the
    // other one. That is why both call orders are tried.
    EXPECT_TRUE(VexaTest::startsWith(thrownText([] { Convolution3d::Builder().depthPadding(1).samePadding(); }),
                                     "Vexa check failed: "));
    EXPECT_TRUE(VexaTest::startsWith(thrownText([] { Convolution3d::Builder().samePadding().depthPadding(1); }),
                                     "Vexa check failed: "));
    // Asking for no activation counts as a choice, so a later activation is refused and does not
    // silently replace it.
    EXPECT_TRUE(VexaTest::startsWith(
        thrownText([] { Convolution2d::Builder().noActivation().activation(Relu::Builder().build()); }),
        "Vexa check failed: "));
    // All feature inputs of one layer go through the same geometry and weights, so a second input
    // with another width is refused when it is added, before build().
    EXPECT_TRUE(isFailedCheck(thrownText([&] { Convolution2d::Builder().featureInput(input).featureInput(Tensor(DataType::FP32, {6, 8, 9})); }),
                              "_featureInputs.back().getDimensions() == _featureInputs.front().getDimensions()"));

    // The grouped case has 6 input channels and 4 groups: the 4 outputs divide evenly, the inputs
    // do not. Strides and paddings of 2^31 are the first values past the signed 32-bit range. The
    // duplicated epilogue name and the reserved name are refused in the setter, so those builders
    // need no network.
    const std::vector<std::pair<std::function<void()>, std::string>> refused = {
        {[] { Convolution3d::Builder().computeDataType(DataType::FP16); }, "Convolution3d computeDataType must be fp32 or tf32."},
        {[&] { conv2d(network, half).computeDataType(DataType::TF32).build(); },
         "Convolution2d TF32 compute requires FP32 input/weights/output storage."},
        {[&] { conv2d(network, input).groups(4).build(); }, "Convolution2d requires input and output channels divisible by groups."},
        {[&] { conv2d(network, input, 4, 0).build(); }, "Convolution2d filter sizes must be non-zero."},
        {[&] { conv2d(network, input).verticalStride(1u << 31).build(); },
         "Convolution2d spatial extents, strides, dilations and paddings must be below 2^31."},
        {[&] { conv2d(network, input).padding(0, 0, 0, 1u << 31).build(); },
         "Convolution2d spatial extents, strides, dilations and paddings must be below 2^31."},
        {[&] { conv2d(network, input).activation(std::make_shared<Glu>()).build(); },
         "Convolution2d activation Glu cannot be fused into a learning layer."},
        {[&] {
             // The auxiliary tensor already has the right shape, 4 channels and 8 - 3 + 1 = 6
             // cells per side. What is left to refuse is the second feature input, since an
             // auxiliary tensor could not be matched to one of two outputs.
             conv2d(network, input).featureInput(input).epilogueInput("a", Tensor(DataType::FP32, {4, 6, 6}))
                 .epilogue(Expression::input("__convolution_2d_epilogue_input") + Expression::input("a")).build();
         },
         "Convolution2d epilogue auxiliary inputs currently require exactly one feature input."},
        {[&] { conv2d(network, input).epilogueInput("a", Tensor(DataType::FP32, {4, 6, 6})).build(); },
         "Convolution2d epilogue_inputs were provided without an epilogue expression."},
        {[&] { Convolution2d::Builder().epilogueInput("row", input).epilogueInput("row", input); },
         "Convolution2d epilogue input name is duplicated: row."},
        {[&] { Convolution3d::Builder().epilogueInput("biases", input); },
         "Convolution3d epilogue auxiliary input name is reserved: biases."},
    };
    // The message is compared as a whole, so these texts are part of the builder's contract and
    // changing one means changing its entry here.
    for (const auto &[call, message] : refused)
        EXPECT_EQ(thrownText(call), message);
    // Nothing refused reached the network.
    EXPECT_TRUE(layersOf<Convolution2d>(network).empty());
}

TEST(Convolution, EpilogueInputsArePortsAfterTheFeatureInput) {
    Network network("net");
    const Tensor x(DataType::FP32, {2, 5, 5});
    // Both auxiliary tensors have the shape of the convolution output: 4 channels and 5 - 3 + 1 =
    // 3 cells per side.
    const Tensor a(DataType::FP32, {4, 3, 3});
    const Tensor b(DataType::FP32, {4, 3, 3});
    // The epilogue computes result * a + b. The names "a" and "b" must match those given to
    // epilogueInput, and the long reserved name stands for the convolution result.
    const Expression epilogue = Expression::input("__convolution_2d_epilogue_input") * Expression::input("a") + Expression::input("b");
    Convolution2d conv = conv2d(network, x).epilogueInput("a", a).epilogueInput("b", b).epilogue(epilogue).build();
    const Tensor y = conv.getFeatureOutputs().at(0);
    // With epilogue inputs there is a single output that needs every port, so no input can drive
    // it alone.
    EXPECT_TRUE(conv.mustConnectAllInputsToDriveOutput());
    // Ports follow the order of the calls: the feature input first, then the epilogue inputs as
    // they were added. Each of them maps to the one output.
    EXPECT_EQ(conv.getFeatureInputs(), (std::vector<Tensor>{x, a, b}));
    EXPECT_EQ(conv.inputPortIndicesForTensor(b), (std::vector<uint32_t>{2}));
    EXPECT_EQ(conv.getFeatureOutput(a), y);
    // After x and a the output is still held back because b is missing. Reporting b releases it,
    // and a second query returns nothing, as it is handed out once.
    for (const Tensor &tensor : {x, a}) {
        conv.informThatInputConnectionMade(tensor);
        EXPECT_TRUE(conv.getOutputsFromInput(tensor).empty());
    }
    conv.informThatInputConnectionMade(b);
    EXPECT_EQ(conv.getOutputsFromInput(b), (std::vector<Tensor>{y}));
    EXPECT_TRUE(conv.getOutputsFromInput(b).empty());
    EXPECT_EQ(conv.getConnectionType(y), 0);
    EXPECT_EQ(thrownText([&] { conv.getConnectionType(Tensor(DataType::FP32, {1})); }),
              "Tensor is not connected to this Convolution2d layer.");

    // One tensor as feature input and epilogue input has both ports, in turn.
    const Tensor same(DataType::FP32, {4, 3, 3});
    Convolution2d::Builder twice;
    // A 1 x 1 filter with 4 outputs keeps the shape [4, 3, 3], so the same tensor fits both as
    // feature input and as epilogue input.
    twice.network(network).featureInput(same).numOutputChannels(4).filterHeight(1).filterWidth(1);
    Convolution2d shared = twice.epilogueInput("s", same).epilogue(Expression::input("__convolution_2d_epilogue_input") + Expression::input("s")).build();
    EXPECT_EQ(shared.inputPortIndicesForTensor(same), (std::vector<uint32_t>{0, 1}));
    // Repeated queries for one tensor walk through its ports and start over: 0, 1, 0. The answer
    // depends on earlier calls, so whoever connects the tensor has to ask once per port.
    EXPECT_EQ(shared.getConnectionType(same), 0);
    EXPECT_EQ(shared.getConnectionType(same), 1);
    EXPECT_EQ(shared.getConnectionType(same), 0);

    // Without epilogue inputs, each feature input has its own output and connection type.
    const Tensor second(DataType::FP32, {2, 5, 5});
    Convolution2d pair = conv2d(network, x).featureInput(second).build();
    EXPECT_FALSE(pair.mustConnectAllInputsToDriveOutput());
    EXPECT_EQ(pair.getConnectionType(second), 1);
    // The output is available without a prior informThatInputConnectionMade call, because the
    // second input does not have to wait for the first.
    EXPECT_EQ(pair.getOutputsFromInput(second), (std::vector<Tensor>{pair.getFeatureOutputs().at(1)}));
}

TEST(Convolution, ArchitectureJsonRoundTripsAndRefusesEditedGeometry) {
    Network network("net");
    const Tensor x(DataType::FP32, {4, 9, 9});
    // This is the output shape: SAME padding with vertical stride 2 gives ceil(9 / 2) = 5 rows,
    // the width stays 9, and there are 6 output channels.
    const Tensor e(DataType::FP32, {6, 5, 9});
    const Expression scale = Expression::input("__convolution_2d_epilogue_input") * Expression::input("e");
    // The chain turns on the optional parts together, namely stride, bias, an activation with its
    // own parameter and an epilogue with an input, so that the round trip has to carry them all.
    const Convolution2d conv = conv2d(network, x, 6).samePadding().verticalStride(2).hasBias(true).activation(std::make_shared<Elu>(0.5f))
                                   .epilogueInput("e", e).epilogue(scale).build();
    const nlohmann::json j = conv.architectureJson();
    EXPECT_EQ(j.at("layer_type"), "convolution_2d");
    EXPECT_EQ(j.at("version"), "4.0.0");
    EXPECT_EQ(j.at("padding_mode"), "same_upper");
    // Five rows at stride 2 need (5 - 1) * 2 + 3 - 9 = 2 padding cells, one at the top and one at
    // the bottom.
    EXPECT_EQ(j.at("padding_top"), 1);
    EXPECT_EQ(j.at("activation").at("alpha"), 0.5);
    // Writing the epilogue a second time must give the same JSON, otherwise the comparison after
    // the round trip would mean nothing.
    EXPECT_EQ(j.at("epilogue"), conv.architectureJson().at("epilogue"));

    std::shared_ptr<vexa_file::TarReader> noArchive;
    Network loaded("loaded");
    // The Relus bring both x and e into the loaded network. The document refers to its feature
    // input and its epilogue input, and both have to be found there.
    Relu::Builder().network(loaded).featureInput(x).build();
    Relu::Builder().network(loaded).featureInput(e).build();
    Layer::deserialize(noArchive, j, &loaded);
    const auto rebuilt = layersOf<Convolution2d>(loaded).at(0);
    nlohmann::json rewritten = rebuilt->architectureJson();
    // The rebuilt layer has its own name and new output tensors, so these two keys are dropped on
    // both sides and the rest has to match exactly.
    for (nlohmann::json *document : {&rewritten}) {
        document->erase("layer_name");
        document->erase("outputs");
    }
    nlohmann::json original = j;
    original.erase("layer_name");
    original.erase("outputs");
    EXPECT_EQ(rewritten, original);
    // The rebuilt output is a new tensor that remembers the id it had in the saved document. Later
    // layers of that document refer to the old id.
    EXPECT_EQ(rebuilt->getFeatureOutputs().at(0).getOriginalId(), conv.getFeatureOutputs().at(0).getId());

    const auto edited = [&](const std::string &key, const nlohmann::json &value) {
        nlohmann::json document = j;
        document[key] = value;
        return document;
    };
    nlohmann::json noWeights = j;
    noWeights["parameters"].erase("weights");
    // The recorded width becomes 10 while the geometry gives 9. The loader must therefore
    // recompute the output shape and not take it from the document.
    nlohmann::json wideOutput = j;
    wideOutput["outputs"][0]["dimensions"] = {6, 5, 10};
    // Each document has one edit, so one rule decides its message. padding_bottom at 3 contradicts
    // the 1 that SAME_UPPER resolves to for this input. Clearing the epilogue while keeping its
    // inputs leaves tensors that nothing reads.
    const std::vector<std::pair<nlohmann::json, std::string>> refused = {
        {edited("padding_bottom", 3), "Convolution2d serialized SAME_UPPER padding does not match its input shape, stride, dilation, and filter."},
        {edited("vertical_stride", 0), "Convolution2d serialized stride must be positive."},
        {edited("groups", 0), "Convolution2d serialized groups must be positive."},
        {edited("padding_mode", "reflect"), "Unsupported Convolution2d padding_mode: reflect"},
        {edited("compute_data_type", "fp16"), "Convolution2d serialized compute_data_type must be fp32 or tf32."},
        {edited("data_layout", "NHWC"), "Convolution2d only supports serialized NCHW data_layout, got NHWC"},
        {edited("epilogue", nullptr), "Convolution2d serialized epilogue_inputs require a non-null epilogue expression."},
        {wideOutput, "Convolution2d serialized feature output shape does not match its spatial geometry."},
        {noWeights, "Convolution2d deserialize did not find required weights parameter."},
    };
    for (const auto &[document, message] : refused)
        EXPECT_EQ(thrownText([&] { Layer::deserialize(noArchive, document, &loaded); }), message);
    // Only the mode changes here. The stored paddings of 1 remain, and VALID allows nothing but
    // zero.
    nlohmann::json valid = edited("padding_mode", "valid");
    EXPECT_EQ(thrownText([&] { Layer::deserialize(noArchive, valid, &loaded); }),
              "Convolution2d serialized VALID padding must resolve to zero padding.");
    // None of the refused documents added a layer, so the network still has just the one from the
    // successful load.
    EXPECT_EQ(layersOf<Convolution2d>(loaded).size(), 1u);

    // An older 2-D file without a compute type computes in tf32.
    nlohmann::json older = j;
    older.erase("compute_data_type");
    // This load succeeds and appends a second convolution to the same network, hence the index 1
    // in the next line.
    Layer::deserialize(noArchive, older, &loaded);
    EXPECT_EQ(layersOf<Convolution2d>(loaded).at(1)->getComputeDataType(), DataType::TF32);
}

// The 3-D loader's input refusals: a second input of other dimensions, and groups that do not
// divide the channels.
TEST(Convolution, VolumeLoaderRefusesUnequalInputsAndIndivisibleGroups) {
    Network network("net");
    const Tensor volume(DataType::FP32, {4, 5, 6, 7}), other(DataType::FP32, {4, 5, 6, 8});
    Convolution3d::Builder builder;
    // The 3-D document starts out valid: 4 input and 6 output channels both divide into 2 groups.
    builder.network(network).featureInput(volume).numOutputChannels(6).filterDepth(1).filterHeight(3).filterWidth(3).groups(2);
    const nlohmann::json j = builder.build().architectureJson();

    std::shared_ptr<vexa_file::TarReader> noArchive;
    Network loaded("loaded");
    Relu::Builder().network(loaded).featureInput(volume).build();
    Relu::Builder().network(loaded).featureInput(other).build();
    nlohmann::json unequal = j;
    // The input entry is copied and then only its id is changed. The shape conflict, width 8
    // against 7, therefore has to come from the tensor that the new id leads to.
    unequal["inputs"].push_back(unequal["inputs"][0]);
    unequal["inputs"][1]["id"] = other.getId();
    nlohmann::json indivisible = j;
    // Three groups divide the 6 outputs but not the 4 inputs, so checking the output side alone
    // would let this document pass.
    indivisible["groups"] = 3;
    EXPECT_EQ(thrownText([&] { Layer::deserialize(noArchive, unequal, &loaded); }),
              "Convolution3d serialized feature inputs must have identical CDHW dimensions.");
    EXPECT_EQ(thrownText([&] { Layer::deserialize(noArchive, indivisible, &loaded); }),
              "Convolution3d serialized groups must divide input and output channels.");
    // Both refusals come before the layer is registered.
    EXPECT_TRUE(layersOf<Convolution3d>(loaded).empty());
}

namespace {

/// relu(conv(x) + bias) for one example, in double: x [C, H, W], weights [K, C, 3, 3], SAME padding 1.
std::vector<double> referenceConvolution(const std::vector<float> &x, const std::vector<float> &weights,
                                         const std::vector<float> &bias, uint64_t C, uint64_t K, uint64_t H, uint64_t W) {
    // The result is laid out as [K, H, W], the same order as one example of the device output.
    std::vector<double> out(K * H * W);
    for (uint64_t k = 0; k < K; ++k)
        for (uint64_t h = 0; h < H; ++h)
            for (uint64_t w = 0; w < W; ++w) {
                // Starting from the bias adds it once per output cell, and before the clamp, not
                // after it.
                double sum = bias[k];
                for (uint64_t c = 0; c < C; ++c)
                    for (int64_t r = 0; r < 3; ++r)
                        for (int64_t s = 0; s < 3; ++s) {
                            // With one cell of padding the filter's centre, r = 1, lies on row h.
                            // At h = 0 the first tap lands on row -1, which only a signed type can
                            // express.
                            const int64_t ih = static_cast<int64_t>(h) + r - 1;
                            const int64_t iw = static_cast<int64_t>(w) + s - 1;
                            // A tap outside the image would read a padding zero and add nothing,
                            // so it is skipped. Without this test the index below would run into a
                            // neighbouring row or channel, or out of the array.
                            if (ih < 0 || iw < 0 || ih >= static_cast<int64_t>(H) || iw >= static_cast<int64_t>(W))
                                continue;
                            sum += static_cast<double>(x[(c * H + ih) * W + iw]) * weights[((k * C + c) * 3 + r) * 3 + s];
                        }
                // The maximum with zero is the fused Relu of the convolution.
                out[(k * H + h) * W + w] = std::fmax(sum, 0.0);
            }
    return out;
}

}  // namespace

TEST(Convolution, StampedConvolutionAndStandaloneSwishMatchAHostReference) {
    constexpr uint64_t C = 3, K = 16, H = 32, W = 32;
    constexpr uint32_t batch = 2;
    Network network("conv");
    // Registers a named network input and returns its tensor. The name is the key under which
    // sendBatch later expects the data.
    const auto input = [&](const std::string &name, std::vector<uint64_t> dims) {
        return NetworkInput::Builder().network(network).name(name).dimensions(dims).dataType(DataType::FP32).build().getFeatureOutput().value();
    };
    const Tensor x = input("x", {C, H, W});
    const Tensor e = input("e", {K, H, W});
    // SAME padding keeps the 32 x 32 size, so the output has the shape of e. The Relu is set
    // explicitly because the default activation would be a GELU, which the host reference does not
    // compute.
    Convolution2d conv = conv2d(network, x, K).samePadding().hasBias(true).activation(Relu::Builder().build()).build();
    // A standalone activation has its own reserved name for its result, different from that of the
    // convolution. The sum is therefore swish(conv) + e, with e added after the Swish.
    const Expression shifted = Expression::input("__activation_epilogue_input") + Expression::input("e");
    const Tensor y = Swish().addToNetwork(conv.getFeatureOutputs().at(0), &network, shifted, {{"e", e}});
    NetworkOutput::Builder().network(network).name("y").inputTensor(y).dataType(DataType::FP32).build();
    ASSERT_EQ(network.connect(true), Network::StatusCode::SUCCESS) << network.getLastGraphValidationError();

    std::vector<VexaImplementation::StampedNetwork> stamps;
    std::vector<VexaImplementation::Event> events;
    auto pool = std::make_shared<VexaImplementation::GradientUpdateStreamPool>(0);
    ASSERT_EQ(network.stampNetwork(0, events, batch, stamps, pool, true, false), Network::StatusCode::SUCCESS);
    // The parameters are read below, so the work started by stamping has to finish first.
    for (auto &event : events)
        event.synchronize();
    VexaImplementation::StampedNetwork &stamp = stamps.at(0);
    auto *physical = dynamic_cast<VexaImplementation::TrainableLayer *>(stamp.apiLayerToPhysicalLayer.at(conv.getId()));
    ASSERT_NE(physical, nullptr);
    // The 2-D convolution is stamped as a custom layer, and its type string carries the API class
    // name.
    EXPECT_EQ(physical->getLayerType(), "CustomLayer<Convolution2d>");
    // Weights and bias are copied from the stamp, so the reference follows whatever initial values
    // the layer received.
    const std::vector<float> weights = VexaTest::readTensor<float>(physical->getParameter("weights")->getStorage().value());
    const std::vector<float> bias = VexaTest::readTensor<float>(physical->getParameter("biases")->getStorage().value());

    // Fills a host tensor with a repeating pattern in [-scale, scale]: (i * 37) % 23 lies in
    // 0..22, and subtracting 11 centres it. For i = 1 this gives 14 - 11 = 3, so about 0.27 *
    // scale. The remainder is made signed before the subtraction, as an unsigned result would
    // wrap.
    const auto hostBatch = [](std::vector<uint64_t> dims, float scale) {
        VexaImplementation::Tensor tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                          VexaImplementation::TensorDescriptor(DataType::FP32, dims));
        const uint64_t n = tensor.getArraySizeInBytes() / sizeof(float);
        for (uint64_t i = 0; i < n; ++i)
            tensor.getMemPtr<float>()[i] = scale * static_cast<float>(static_cast<int64_t>((i * 37) % 23) - 11) / 11.0f;
        return tensor;
    };
    stamp.preallocateInputSlots(1);
    stamp.preallocateOutputSlots(1);
    const VexaImplementation::Tensor xs = hostBatch({batch, C, H, W}, 1.0f);
    // The smaller scale gives e other values than x at the same positions, so mixing up the two
    // inputs would change the result.
    const VexaImplementation::Tensor es = hostBatch({batch, K, H, W}, 0.5f);
    std::map<std::string, VexaImplementation::Tensor> outputs;
    std::map<std::string, VexaImplementation::Event> ready;
    // Both inputs are passed by name, and the wait on the returned event comes before the output
    // memory is read.
    stamp.sendBatch({{"x", xs}, {"e", es}}, outputs, ready, true, nullptr, true).synchronize();

    const float *got = outputs.at("y").getMemPtr<float>();
    for (uint32_t n = 0; n < batch; ++n) {
        // The reference works on one example at a time, so the pointer skips n whole [C, H, W]
        // blocks.
        const float *example = xs.getMemPtr<float>() + n * C * H * W;
        const std::vector<double> conv = referenceConvolution(std::vector<float>(example, example + C * H * W), weights, bias, C, K, H, W);
        for (uint64_t i = 0; i < K * H * W; ++i) {
            // Swish is x * sigmoid(x), written here as one division. A cell the Relu set to 0
            // stays 0, and the output there is just e.
            const double swish = conv[i] / (1.0 + std::exp(-conv[i]));
            const double expected = swish + es.getMemPtr<float>()[n * K * H * W + i];
            // The tolerance is relative for large values and absolute for small ones: an expected
            // 5 allows 5e-4, while anything up to 1 in size allows 1e-4.
            ASSERT_NEAR(got[n * K * H * W + i], expected, 1e-4 * std::fmax(1.0, std::fabs(expected))) << n << " " << i;
        }
    }
    // All outstanding events of the stamp are awaited before its resources are released.
    for (auto &event : stamp.getSynchronizeEvents())
        event.synchronize();
    stamp.clear();
}

namespace {

/// Stamps `network` (inference) on GPU 0 with batch 1.
VexaImplementation::StampedNetwork stampOnce(Network &network, std::vector<VexaImplementation::StampedNetwork> &stamps) {
    // EXPECT is used because googletest's ASSERT macros return without a value and do not compile
    // in a function that returns one.
    EXPECT_EQ(network.connect(true), Network::StatusCode::SUCCESS) << network.getLastGraphValidationError();
    std::vector<VexaImplementation::Event> events;
    auto pool = std::make_shared<VexaImplementation::GradientUpdateStreamPool>(0);
    EXPECT_EQ(network.stampNetwork(0, events, 1, stamps, pool, true, false), Network::StatusCode::SUCCESS);
    for (auto &event : events)
        event.synchronize();
    // The stamp is returned by value while the caller's vector keeps its own entry. The callers
    // clear the stamps through that vector when they are done.
    return stamps.at(0);
}

// Looks up the physical layer by the API layer's id and copies the named parameter to host memory.
// The returned vector is independent of the stamp and stays usable after the stamp is cleared.
std::vector<float> stampedParameter(VexaImplementation::StampedNetwork &stamp, uint64_t layerId, const std::string &name) {
    auto *physical = dynamic_cast<VexaImplementation::TrainableLayer *>(stamp.apiLayerToPhysicalLayer.at(layerId));
    EXPECT_NE(physical, nullptr);
    return VexaTest::readTensor<float>(physical->getParameter(name)->getStorage().value());
}

}  // namespace

TEST(Convolution, WeightsRoundTripThroughTheArchive) {
    Network network("saved");
    const Tensor x = NetworkInput::Builder().network(network).name("x").dimensions({2, 6, 6}).dataType(DataType::FP32).build()
                         .getFeatureOutput().value();
    // The bias is switched on so that the archive has to carry two parameters and tell them apart
    // by name.
    const Convolution2d conv = conv2d(network, x, 3).hasBias(true).build();
    NetworkOutput::Builder().network(network).name("y").inputTensor(conv.getFeatureOutputs().at(0)).dataType(DataType::FP32).build();
    std::vector<VexaImplementation::StampedNetwork> stamps;
    VexaImplementation::StampedNetwork stamp = stampOnce(network, stamps);
    // These copies are taken before the stamps are cleared further down, as they are the reference
    // for the loaded network.
    const std::vector<float> weights = stampedParameter(stamp, conv.getId(), "weights");
    const std::vector<float> biases = stampedParameter(stamp, conv.getId(), "biases");

    VexaTest::ScratchDirectory folder;
    nlohmann::json saved;
    {
        // The inner scope ends the lifetime of the writer and the stream before the archive is
        // opened for reading.
        vexa_file::TarWriter writer("net", 1 << 20, 1 << 20);
        VexaImplementation::Stream stream(0);
        // serialize returns the layer's JSON and hands the parameter data to the writer through
        // the stream, which is why it needs the live stamp and not only the API layer.
        saved = conv.serialize(writer, stream, false, stamp);
        // The copies from the device have to be complete before createArchive writes them out.
        stream.synchronize();
        writer.createArchive(folder.path, false);
    }
    // The stamps can go only now, since serialize read the weights from them.
    for (auto &stamped : stamps)
        stamped.clear();
    std::shared_ptr<vexa_file::TarReader> reader = std::make_shared<vexa_file::TarReader>("net", folder.path);

    Network loaded("loaded");
    // The network input is loaded first, because the convolution's document refers to the tensor
    // it produces. Only the convolution has parameters in the archive, so the input needs just its
    // architecture.
    Layer::deserialize(reader, network.getLayers().front()->architectureJson(), &loaded);
    Layer::deserialize(reader, saved, &loaded);
    const std::shared_ptr<Convolution2d> rebuilt = layersOf<Convolution2d>(loaded).at(0);
    // The loaded network needs an output of its own before it can be connected and stamped, as
    // only the input and the convolution were restored.
    NetworkOutput::Builder().network(loaded).name("y").inputTensor(rebuilt->getFeatureOutputs().at(0)).dataType(DataType::FP32).build();
    std::vector<VexaImplementation::StampedNetwork> loadedStamps;
    VexaImplementation::StampedNetwork loadedStamp = stampOnce(loaded, loadedStamps);
    // The reads come after stamping, when the parameters have storage to be filled, and before the
    // comparison.
    reader->executeReadRequests();
    // The values are stored and read without any conversion, so they must agree exactly and no
    // tolerance is used.
    EXPECT_EQ(stampedParameter(loadedStamp, rebuilt->getId(), "weights"), weights);
    EXPECT_EQ(stampedParameter(loadedStamp, rebuilt->getId(), "biases"), biases);
    for (auto &stamped : loadedStamps)
        stamped.clear();
}

TEST(Convolution, InputDropoutBuildsOneDropoutPerInputBeforeTheInnerConvolution) {
    Network network("net");
    const Tensor x(DataType::FP32, {4, 6, 6});
    const Tensor y(DataType::FP32, {4, 6, 6});
    // A refused proportion adds nothing, although it is checked only after everything else.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { conv2d(network, x).dropOut(1.5f).build(); }),
                              "_dropProportion.value_or(0.0f) <= 1.0f"));
    // The whole network is checked and not just its convolutions, since a dropout layer left
    // behind would be as wrong as a convolution.
    EXPECT_TRUE(network.getLayers().empty());

    // The two feature inputs and the changed compute type check that the builder passes its
    // settings on to the inner convolution.
    const Convolution2d handle = conv2d(network, x).featureInput(y).computeDataType(DataType::TF32).dropOut(0.25f).build();
    const auto inner = layersOf<Convolution2d>(network);
    ASSERT_EQ(inner.size(), 1u);
    // The returned handle stands for the inner convolution: it has the same id, so lookups by id,
    // such as the one for stamped layers, reach the layer in the network.
    EXPECT_EQ(handle.getId(), inner[0]->getId());
    EXPECT_EQ(inner[0]->getComputeDataType(), DataType::TF32);
    // Two inputs give two dropout layers, and with the convolution that makes three.
    EXPECT_EQ(network.getLayers().size(), 3u);
    // The inner convolution reads the dropped inputs; the handle pairs each user input with its output.
    EXPECT_NE(inner[0]->getFeatureInputs().at(0), x);
    EXPECT_EQ(handle.getFeatureOutput(y), inner[0]->getFeatureOutputs().at(1));

    // A proportion of 0 or below builds the plain layer.
    const Convolution2d plain = conv2d(network, x).dropOut(-0.5f).build();
    EXPECT_EQ(plain.getFeatureInputs().at(0), x);
}

TEST(Convolution, InputBatchNormalizationComesBeforeTheDropoutsAndTheInnerConvolution) {
    Network network("net");
    const Tensor x(DataType::FP32, {4, 6, 6});
    const Tensor y(DataType::FP32, {4, 6, 6});
    // Refused options add nothing: the factor is refused by the batch normalization's own builder,
    // the proportion before any support layer is built.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { conv2d(network, x).batchNormalization(0.0, std::nullopt).build(); }),
                              "exponentialRunningAverageFactor > 0.0"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { conv2d(network, x).batchNormalization().dropOut(1.5f).build(); }),
                              "_dropProportion.value_or(0.0f) <= 1.0f"));
    // Both refusals above happen with a batch normalization requested, so an early registration of
    // that support layer would show here.
    EXPECT_TRUE(network.getLayers().empty());
    // The second call is refused in the setter even though it carries the same defaults, so one
    // set of options cannot silently replace another.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { conv2d(network, x).batchNormalization().batchNormalization(); }),
                              "!this->_batchNormalization.has_value()"));

    const Convolution2d handle = conv2d(network, x).featureInput(y).batchNormalization(0.1, 1e-5).dropOut(0.5f).build();
    const auto &layers = network.getLayers();
    // One batch normalization, two dropouts and the convolution make four. The indices below
    // depend on this order, which is also the order in which the data passes through them.
    ASSERT_EQ(layers.size(), 4u);
    const auto batchNorm = std::dynamic_pointer_cast<BatchNormalization>(layers[0]);
    ASSERT_NE(batchNorm, nullptr);
    // A single batch normalization serves both inputs, unlike the dropouts, which are built once
    // per input.
    EXPECT_EQ(batchNorm->getFeatureInputs(), (std::vector<Tensor>{x, y}));
    EXPECT_EQ(batchNorm->getExponentialRunningAverageFactor(), 0.1);
    EXPECT_EQ(batchNorm->getEpsilon(), 1e-5);
    const auto inner = std::dynamic_pointer_cast<Convolution2d>(layers[3]);
    ASSERT_NE(inner, nullptr);
    // Follows each input k through its own path: output k of the batch normalization enters
    // dropout k, whose output is input k of the convolution. Crossed paths would pass a mere count
    // of layers but fail here.
    for (size_t k = 0; k < 2; ++k) {
        const auto dropOut = std::dynamic_pointer_cast<DropOut>(layers[1 + k]);
        ASSERT_NE(dropOut, nullptr);
        EXPECT_EQ(dropOut->getFeatureInput(), batchNorm->getFeatureOutputs()[k]);
        EXPECT_EQ(inner->getFeatureInputs()[k], dropOut->getFeatureOutput());
    }
    EXPECT_EQ(handle.getId(), inner->getId());
    // The handle still answers for the user's own tensor y, although the inner convolution reads a
    // dropout's output in its place.
    EXPECT_EQ(handle.getFeatureOutput(y), inner->getFeatureOutputs()[1]);

    // Alone, with the batch normalization's defaults, straight into the convolution.
    Network alone("alone");
    // The result is dropped on purpose; the layers stay reachable through the network.
    conv2d(alone, x).batchNormalization().build();
    ASSERT_EQ(alone.getLayers().size(), 2u);
    const auto defaults = std::dynamic_pointer_cast<BatchNormalization>(alone.getLayers()[0]);
    ASSERT_NE(defaults, nullptr);
    EXPECT_EQ(defaults->getExponentialRunningAverageFactor(), 0.05);
    // Without dropout the convolution reads the normalized tensor directly, with nothing in
    // between.
    EXPECT_EQ(std::dynamic_pointer_cast<Convolution2d>(alone.getLayers()[1])->getFeatureInputs().at(0),
              defaults->getFeatureOutputs().at(0));
}
