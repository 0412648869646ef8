// The 1-D convolution layer: padding resolution, builder rules (dense and ragged), ports, JSON with
// its checks, and a stamped causal convolution against a host reference.
#include "DeepLearning/Api/Layers/Activations/ElementwiseActivation.h"
#include "DeepLearning/Api/Layers/Activations/Softmax.h"
#include "DeepLearning/Api/Layers/Learning/Convolution1d.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Api/Parameter/ParameterSpecification.h"
#include "DeepLearning/Implementation/Layers/CustomLayer.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"
#include "DeepLearning/Implementation/Parameter/PhysicalParameter.h"

#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Vexa;
using VexaImplementation::DataType;
using VexaImplementation::Expression;
using Mode = Vexa::Convolution1dPaddingMode;
using VexaTest::thrownText;

namespace {

// Returns the builder unbuilt, so each test can chain the one setting it studies before calling
// build(). Filter width is the last argument and the output channel count comes before it; both
// are uint32_t, so swapping them compiles silently.
Convolution1d::Builder conv1d(Network &network, const Tensor &input, uint32_t outputs, uint32_t filter) {
    Convolution1d::Builder builder;
    builder.network(network).featureInput(input).numOutputChannels(outputs).filterWidth(filter);
    return builder;
}

// The channel count and filter width are fixed at 4 and 3, and the padding mode is left unset. A
// ragged test has to chain CAUSAL itself before it can expect build() to succeed.
Convolution1d::Builder raggedConv1d(Network &network, const RaggedTensor &input) {
    Convolution1d::Builder builder;
    builder.network(network).featureInput(input).numOutputChannels(4).filterWidth(3);
    return builder;
}

}  // namespace

TEST(Convolution1d, PaddingModesResolveToTheirGeometry) {
    // left and right are inputs to the resolver and are non-zero only in the EXPLICIT row. pre,
    // post and output are the expected results, signed for the paddings because the resolved
    // geometry holds signed values.
    struct Case {
        Mode mode;
        uint32_t width, filter, stride, dilation, left, right;
        int32_t pre, post;
        uint32_t output;
    };
    // SAME_UPPER with width 10, filter 4 and stride 3 keeps ceil(10/3) = 4 outputs, which needs (4
    // - 1) * 3 + 4 - 10 = 3 padding cells, the odd one going after the data: 1 and 2. Filter 1
    // needs 9 + 1 - 10 = 0. CAUSAL puts all (3 - 1) * 2 = 4 cells in front and keeps width 10.
    // VALID gives (10 - 3) / 2 + 1 = 4, rounding the division down. EXPLICIT gives 10 + 2 + 1 - 3
    // + 1 = 11.
    const std::vector<Case> cases = {
        {Mode::SAME_UPPER, 10, 4, 3, 1, 0, 0, 1, 2, 4}, {Mode::SAME_UPPER, 10, 1, 3, 1, 0, 0, 0, 0, 4},
        {Mode::CAUSAL, 10, 3, 1, 2, 0, 0, 4, 0, 10},    {Mode::VALID, 10, 3, 2, 1, 0, 0, 0, 0, 4},
        {Mode::EXPLICIT, 10, 3, 1, 1, 2, 1, 2, 1, 11},
    };
    for (const Case &c : cases) {
        // The resolved geometry goes straight into computeOutputWidth below, so each row checks
        // the two functions as a pair: a wrong padding shows up in its own expectation and usually
        // in the width as well.
        const auto spatial = Convolution1d::resolveSpatial(c.mode, c.width, c.filter, c.stride, c.dilation, c.left, c.right);
        EXPECT_EQ(spatial.pre_padding, c.pre) << c.width << " " << c.filter;
        EXPECT_EQ(spatial.post_padding, c.post);
        EXPECT_EQ(Convolution1d::computeOutputWidth(c.width, c.filter, spatial), c.output);
    }
    // 2^31 is one more than int32_t can hold, so the large unsigned argument is reported as a
    // negative padding.
    EXPECT_EQ(thrownText([] { Convolution1d::resolveSpatial(Mode::EXPLICIT, 10, 3, 1, 1, 1u << 31, 0); }),
              "ConvolutionSpatial1d explicit padding must be non-negative.");
    // Stride and dilation are both zero here, and the expected text names the stride, which pins
    // the order of the two checks.
    EXPECT_EQ(thrownText([] { Convolution1d::resolveSpatial(Mode::VALID, 10, 3, 0, 0, 0, 0); }),
              "ConvolutionSpatial1d stride must be positive.");
    EXPECT_EQ(thrownText([] { Convolution1d::resolveSpatial(Mode::CAUSAL, 10, 0, 1, 1, 0, 0); }),
              "ConvolutionSpatial1d kernel_width must be positive.");
    // The causal padding would be (3 - 1) * 2^30 = 2^31, one past the int32_t maximum, although
    // the dilation itself still fits.
    EXPECT_EQ(thrownText([] { Convolution1d::resolveSpatial(Mode::CAUSAL, 10, 3, 1, 1u << 30, 0, 0); }),
              "ConvolutionSpatial1d padding exceeds int32_t range.");
    // A filter of 5 cannot be placed on an input of 2 without padding. This refusal comes from a
    // check macro, so the test matches the failed condition and not a full message.
    EXPECT_TRUE(VexaTest::isFailedCheck(thrownText([] { Convolution1d::computeOutputWidth(2, 5, {}); }),
                                        "effective <= paddedInput"));
}

TEST(Convolution1d, BuilderDefaultsAndRefusals) {
    Network network("net");
    const Tensor input(DataType::FP32, {4, 12});
    const Convolution1d plain = conv1d(network, input, 6, 3).build();
    // The default is no padding, stride 1 and dilation 1, so width 12 with filter 3 leaves 12 - 3
    // + 1 = 10 positions. Channels come first in the unbatched shape.
    EXPECT_EQ(plain.getFeatureOutputs().at(0).getDimensions(), (std::vector<uint64_t>{6, 10}));
    // The weight shape is [output channels, input channels per group, filter width]. With one
    // group the middle entry is the full 4; with two groups, a few lines below, it drops to 4 / 2
    // = 2.
    EXPECT_EQ(plain.getParameterSpecification("weights")->getShape(), (std::vector<uint64_t>{6, 4, 3}));
    EXPECT_FALSE(plain.hasParameter("biases"));
    EXPECT_NE(std::dynamic_pointer_cast<Gelu>(plain.getActivation()), nullptr);
    EXPECT_EQ(conv1d(network, input, 6, 3).groups(2).build().getParameterSpecification("weights")->getShape(),
              (std::vector<uint64_t>{6, 2, 3}));

    // The lambdas capture the network and input by reference and run only in the loop below, while
    // both are still alive. Three input channels cannot be split into two groups although the six
    // outputs can, so the input side alone triggers that refusal. computeDataType refuses FP16 in
    // the setter, before any build(). A stride of 2^31 is non-zero but is still called
    // non-positive, as it does not fit a signed 32-bit value.
    const std::vector<std::pair<std::function<void()>, std::string>> refused = {
        {[&] { conv1d(network, Tensor(DataType::FP32, {3, 12}), 6, 3).groups(2).build(); },
         "Convolution1d requires input and output channels divisible by groups."},
        {[&] { conv1d(network, input, 6, 3).groups(0).build(); }, "Convolution1d groups must be non-zero."},
        {[&] { conv1d(network, input, 6, 0).build(); }, "Convolution1d filterWidth must be non-zero."},
        {[&] { conv1d(network, Tensor(DataType::FP16, {4, 12}), 6, 3).computeDataType(DataType::TF32).build(); },
         "Convolution1d TF32 compute requires FP32 input/weights/output storage."},
        {[] { Convolution1d::Builder().computeDataType(DataType::FP16); }, "Convolution1d computeDataType must be fp32 or tf32."},
        {[&] { conv1d(network, input, 6, 3).stride(1u << 31).build(); }, "ConvolutionSpatial1d stride must be positive."},
    };
    for (const auto &[call, message] : refused)
        EXPECT_EQ(thrownText(call), message);
    // The filter of 5 exceeds the input width of 2. The builder has no message of its own for this
    // case, so the failed check from the width computation comes through.
    EXPECT_TRUE(VexaTest::isFailedCheck(thrownText([&] { conv1d(network, Tensor(DataType::FP32, {4, 2}), 6, 5).build(); }),
                                        "effective <= paddedInput"));
}

TEST(Convolution1d, RaggedConfigurationPortsAndRefusals) {
    Network network("net");
    // This holds 40 packed values of 4 channels, and the 16 is the bound on values per row. The
    // constructor without that argument, used for `unbounded` further down, gives a tensor the
    // builder refuses.
    const RaggedTensor ragged(DataType::FP32, {4}, 3, 40, 16, DataType::UINT32);
    Convolution1d conv = raggedConv1d(network, ragged).paddingMode(Mode::CAUSAL).dilation(2).build();
    // Filter 3 with dilation 2 reaches (3 - 1) * 2 = 4 values back, and causal padding places all
    // of that before the row.
    EXPECT_EQ(conv.getSpatial().pre_padding, 4);
    EXPECT_EQ(conv.getFeatureOutputs().at(0).getDimensions(), (std::vector<uint64_t>{40, 4}));
    // Causal padding with stride 1 yields one output per input value, so row lengths do not change
    // and the output can reuse the input's row partition as it is.
    EXPECT_TRUE(conv.getRaggedFeatureOutput()->sharesPartitionWith(ragged));
    const Tensor values = ragged.getValues();
    const Tensor token = ragged.getRowPartitionToken();
    // The requirement belongs to the partition token. Asking for the values tensor of the same
    // ragged input must give 0.
    EXPECT_EQ(conv.getRaggedPartitionRequirementForInput(token), 5);
    EXPECT_EQ(conv.getRaggedPartitionRequirementForInput(values), 0);
    // One ragged input takes two ports, the packed values at 0 and the partition token at 1, which
    // is why the token's connection type is 1.
    EXPECT_EQ(conv.getFeatureInputs(), (std::vector<Tensor>{values, token}));
    EXPECT_EQ(conv.getConnectionType(token), 1);
    // The output is released only when both ports have been reported as connected. Reporting the
    // token first gives an empty list; reporting the values then gives the output, and asking once
    // more gives nothing, because it is handed out a single time.
    conv.informThatInputConnectionMade(token);
    EXPECT_TRUE(conv.getOutputsFromInput(token).empty());
    conv.informThatInputConnectionMade(values);
    EXPECT_EQ(conv.getOutputsFromInput(values), (std::vector<Tensor>{conv.getFeatureOutputs().at(0)}));
    EXPECT_TRUE(conv.getOutputsFromInput(values).empty());
    // A tensor that is neither of the two ports throws and does not return an empty list, so a
    // wrong tensor cannot be mistaken for an input that is still waiting.
    EXPECT_EQ(thrownText([&] { conv.getOutputsFromInput(Tensor(DataType::FP32, {1})); }),
              "Convolution1d received an unknown ragged input tensor.");
    // The ragged stamp reads the packed values and their row partition, with the parameters.
    const auto stamped = std::dynamic_pointer_cast<VexaImplementation::CustomLayer>(
        conv.stamp(VexaTest::gpu0(), nullptr, nullptr, token, true));
    // The name checks below dereference this pointer, so a stamp of another layer class has to end
    // the test here.
    ASSERT_NE(stamped, nullptr);
    EXPECT_EQ(stamped->getInputNames(), (std::vector<std::string>{"feature_input", "feature_offsets"}));
    // The stamped name carries the API layer's id, which keeps two convolutions in one network
    // apart.
    EXPECT_EQ(stamped->getName(), "Convolution1d#" + std::to_string(conv.getId()));

    // Each of these two tensors departs from `ragged` in one respect: this one has no bound on
    // values per row, and the next one stores FP64.
    const RaggedTensor unbounded(DataType::FP32, {4}, 3, 40, DataType::UINT32);
    const RaggedTensor wide(DataType::FP64, {4}, 3, 40, 16, DataType::UINT32);
    // The identifier is the reserved name under which an epilogue expression receives the
    // convolution result.
    const Expression add = Expression::input("__convolution_1d_epilogue_input") + Expression(1.0);
    // Each entry departs in one way from the causal configuration that built successfully above,
    // so the expected text can only come from that one rule. The default GELU passes there, while
    // Softmax is refused as an activation that cannot be fused for ragged data.
    const std::vector<std::pair<std::function<void()>, std::string>> refused = {
        {[&] { raggedConv1d(network, unbounded).paddingMode(Mode::CAUSAL).build(); },
         "Convolution1d(RaggedTensor) requires max_values_per_row so placement can prebuild the finite causal Conv1D width "
         "family."},
        {[&] { raggedConv1d(network, ragged).paddingMode(Mode::CAUSAL).stride(2).build(); },
         "Convolution1d(RaggedTensor) currently supports only stride=1."},
        {[&] { raggedConv1d(network, ragged).paddingMode(Mode::SAME_UPPER).build(); },
         "Convolution1d(RaggedTensor) currently supports only causal padding."},
        {[&] { raggedConv1d(network, ragged).paddingMode(Mode::CAUSAL).epilogue(add).build(); },
         "Convolution1d(RaggedTensor) does not support the dense Convolution1d custom epilogue surface."},
        {[&] { raggedConv1d(network, ragged).paddingMode(Mode::CAUSAL).activation(Softmax::Builder().build()).build(); },
         "Convolution1d(RaggedTensor) requires an activation that supports ragged learning-layer fusion."},
        {[&] { raggedConv1d(network, wide).paddingMode(Mode::CAUSAL).build(); },
         "Convolution1d(RaggedTensor) currently supports FP16, BF16, and FP32 values/weights/output storage only."},
    };
    for (const auto &[call, message] : refused)
        EXPECT_EQ(thrownText(call), message);
}

TEST(Convolution1d, ArchitectureJsonRoundTripsAndRefusesEdits) {
    Network network("net");
    const Tensor input(DataType::FP32, {4, 10});
    // With 10 positions, filter 4 and stride 3 the total padding is 3, split unevenly as 1 and 2.
    // The uneven split lets the JSON checks notice swapped sides.
    const Convolution1d conv =
        conv1d(network, input, 6, 4).paddingMode(Mode::SAME_UPPER).stride(3).hasBias(true).noActivation().build();
    // The document stores the resolved paddings next to the mode. The loader can then compare the
    // two, which the edited padding below relies on.
    const nlohmann::json j = conv.architectureJson();
    EXPECT_EQ(j.at("padding_left"), 1);
    EXPECT_EQ(j.at("padding_right"), 2);
    EXPECT_EQ(j.at("use_ragged"), false);
    EXPECT_TRUE(j.at("activation").is_null());

    // The reader pointer is null, so these loads cover only the architecture and its checks, with
    // no stored weight values.
    std::shared_ptr<vexa_file::TarReader> noArchive;
    Network loaded("loaded");
    // This Relu makes `input` a tensor of the loaded network, so that the input named in the
    // document can be found there.
    Relu::Builder().network(loaded).featureInput(input).build();
    Layer::deserialize(noArchive, j, &loaded);
    std::shared_ptr<Convolution1d> rebuilt;
    // The rebuilt layer is looked up in the network by its type; the cast skips the Relu.
    for (const auto &layer : loaded.getLayers())
        if (auto found = std::dynamic_pointer_cast<Convolution1d>(layer))
            rebuilt = found;
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->getFeatureOutputs().at(0).getDimensions(), (std::vector<uint64_t>{6, 4}));
    EXPECT_EQ(rebuilt->getPaddingMode(), Mode::SAME_UPPER);

    const auto edited = [&](const std::string &key, const nlohmann::json &value) {
        nlohmann::json document = j;
        document[key] = value;
        return document;
    };
    // The convolution was built with a bias, so removing only the parameter entry leaves a
    // document that contradicts itself.
    nlohmann::json noBiases = j;
    noBiases["parameters"].erase("biases");
    // Each document differs from the good one in a single place. With padding_left at 0 the width
    // would become (10 + 0 + 2 - 4) / 3 + 1 = 3 and not 4, and the loader refuses it because the
    // mode resolves to 1. The mere presence of ragged_input is refused in a dense document, even
    // as an empty object.
    const std::vector<std::pair<nlohmann::json, std::string>> refused = {
        {edited("padding_left", 0), "Convolution1d serialized padding does not match its padding mode, input shape, stride, dilation, and filter."},
        {edited("ragged_input", nlohmann::json::object()), "Dense Convolution1d 1.0.0 archives cannot contain ragged_input/ragged_output metadata."},
        {edited("compute_data_type", "fp16"), "Convolution1d serialized compute_data_type must be fp32 or tf32."},
        {edited("groups", 0), "Convolution1d serialized filter_width, num_output_channels, and groups must be positive."},
        {edited("padding_mode", "reflect"), "Unknown Convolution1d padding_mode: reflect"},
        {edited("data_layout", "NWC"), "Convolution1d only supports serialized NCW data_layout, got NWC"},
        {noBiases, "Convolution1d deserialize did not find required biases parameter."},
    };
    for (const auto &[document, message] : refused)
        EXPECT_EQ(thrownText([&] { Layer::deserialize(noArchive, document, &loaded); }), message);
}

TEST(Convolution1d, StampedCausalConvolutionMatchesAHostReference) {
    // K is the number of output channels. It equals the filter width of 3 by coincidence, so the
    // index arithmetic below writes the filter width as a literal 3.
    constexpr uint64_t C = 2, K = 3, W = 9;
    constexpr uint32_t batch = 2;
    Network network("conv1d");
    const Tensor x =
        NetworkInput::Builder().network(network).name("x").dimensions({C, W}).dataType(DataType::FP32).build().getFeatureOutput().value();
    const Convolution1d conv = conv1d(network, x, K, 3).paddingMode(Mode::CAUSAL).dilation(2).hasBias(true).noActivation().build();
    NetworkOutput::Builder().network(network).name("y").inputTensor(conv.getFeatureOutputs().at(0)).dataType(DataType::FP32).build();
    // Connecting has to succeed before stamping. The assertion ends the test early because
    // everything after it works on stamps.at(0).
    ASSERT_EQ(network.connect(true), Network::StatusCode::SUCCESS) << network.getLastGraphValidationError();
    std::vector<VexaImplementation::StampedNetwork> stamps;
    std::vector<VexaImplementation::Event> events;
    auto pool = std::make_shared<VexaImplementation::GradientUpdateStreamPool>(0);
    ASSERT_EQ(network.stampNetwork(0, events, batch, stamps, pool, true, false), Network::StatusCode::SUCCESS);
    // Stamping reports pending work through these events. They are awaited before the parameters
    // are read back, so the copies hold finished values.
    for (auto &event : events)
        event.synchronize();
    VexaImplementation::StampedNetwork &stamp = stamps.at(0);
    // The API layer's id is the key to its physical counterpart, and the cast to TrainableLayer is
    // what gives access to the parameters.
    auto *physical = dynamic_cast<VexaImplementation::TrainableLayer *>(stamp.apiLayerToPhysicalLayer.at(conv.getId()));
    ASSERT_NE(physical, nullptr);
    // The reference uses the weights the stamp really holds, so the test does not depend on how
    // they were initialised.
    const std::vector<float> weights = VexaTest::readTensor<float>(physical->getParameter("weights")->getStorage().value());
    const std::vector<float> bias = VexaTest::readTensor<float>(physical->getParameter("biases")->getStorage().value());

    VexaImplementation::Tensor xs(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                  VexaImplementation::TensorDescriptor(DataType::FP32, {batch, C, W}));
    // (i * 5) % 11 lies in 0..10, so the values run from -1 to 1: i = 0 gives -1 and i = 3 gives
    // (4 - 5) / 5 = -0.2. The cast to a signed type comes before the subtraction, since an
    // unsigned 4 - 5 would wrap around.
    for (uint64_t i = 0; i < batch * C * W; ++i)
        xs.getMemPtr<float>()[i] = static_cast<float>(static_cast<int64_t>((i * 5) % 11) - 5) / 5.0f;
    stamp.preallocateInputSlots(1);
    stamp.preallocateOutputSlots(1);
    std::map<std::string, VexaImplementation::Tensor> outputs;
    std::map<std::string, VexaImplementation::Event> ready;
    // The output is read from host memory only after the returned event has been awaited.
    stamp.sendBatch({{"x", xs}}, outputs, ready, true, nullptr, true).synchronize();
    const float *got = outputs.at("y").getMemPtr<float>();
    // Causal with dilation 2: output w reads inputs w - 4, w - 2 and w.
    for (uint64_t n = 0; n < batch; ++n)
        for (uint64_t k = 0; k < K; ++k)
            for (uint64_t w = 0; w < W; ++w) {
                // The sum is kept in double, so the tolerance below mostly covers the rounding of
                // the device's float arithmetic.
                double expected = bias[k];
                for (uint64_t c = 0; c < C; ++c)
                    for (uint64_t s = 0; s < 3; ++s) {
                        // For w = 3 the taps land on -1, 1 and 3. The position must be signed to
                        // show that the first one lies before the data.
                        const int64_t iw = static_cast<int64_t>(w) + 2 * static_cast<int64_t>(s) - 4;
                        // Skipping a tap is the same as multiplying by a zero from the causal
                        // padding. No upper bound is needed, because the last tap lands exactly on
                        // w.
                        if (iw >= 0)
                            expected += static_cast<double>(xs.getMemPtr<float>()[(n * C + c) * W + iw]) * weights[(k * C + c) * 3 + s];
                    }
                EXPECT_NEAR(got[(n * K + k) * W + w], expected, 1e-5) << n << " " << k << " " << w;
            }
    // Remaining work on the stamp is awaited before clear() releases it.
    for (auto &event : stamp.getSynchronizeEvents())
        event.synchronize();
    stamp.clear();
}
