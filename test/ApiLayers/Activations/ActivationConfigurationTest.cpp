// The interface activations as network nodes and templates: builders, addToNetwork, epilogue name
// rules, traversal bookkeeping, memory estimates, gated-linear-unit shapes, softmax types, and the
// architecture JSON with its registry.
#include "DeepLearning/Api/Layers/Activations/Activation.h"
#include "DeepLearning/Api/Layers/Activations/ElementwiseActivation.h"
#include "DeepLearning/Api/Layers/Activations/GatedLinearUnitActivation.h"
#include "DeepLearning/Api/Layers/Activations/Softmax.h"
#include "DeepLearning/Api/Layers/EpilogueNameRules.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Activation/Softmax.h"
#include "DeepLearning/Implementation/Layers/CustomLayer.h"

#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using namespace Vexa;
using VexaImplementation::DataType;
using VexaImplementation::Expression;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

namespace {

// An epilogue expression reads the activation's own result under this name and must include it;
// any further tensor it reads has to be given as an auxiliary input.
const std::string kPrimary = "__activation_epilogue_input";

/// The network layers of type T, in insertion order.
template <typename T>
std::vector<std::shared_ptr<T>> layersOf(Network &network) {
    // The tests pick nodes by position, so at(1) is the second layer of that type added. The cast
    // would also accept classes derived from T, which matters if a base type is ever asked for.
    std::vector<std::shared_ptr<T>> found;
    for (const auto &layer : network.getLayers())
        if (auto typed = std::dynamic_pointer_cast<T>(layer))
            found.push_back(typed);
    return found;
}

}  // namespace

TEST(Activation, TemplateAddedTwiceGivesTwoNodesAndStaysUnconfigured) {
    Network network("net");
    const Tensor narrow(DataType::FP32, {4});
    const Tensor wide(DataType::FP16, {2, 8});
    // Built with neither a network nor an input, the activation is a template: it counts as
    // initialized, yet has no tensors of its own.
    const std::shared_ptr<Activation> gelu = Gelu::Builder().build();
    EXPECT_TRUE(gelu->isInitialized());

    const Tensor first = gelu->addToNetwork(narrow, &network);
    const Tensor second = gelu->addToNetwork(wide, &network);
    // Tensors compare by identity, so two additions must give different outputs. Type and shape
    // follow the input of that addition, as the FP16 {2, 8} checks show.
    EXPECT_NE(first, second);
    EXPECT_EQ(second.getDataType(), DataType::FP16);
    EXPECT_EQ(second.getDimensions(), (std::vector<uint64_t>{2, 8}));
    // Adding works on a separate node. If the template kept the tensors of the first call, the
    // second addition would meet an activation that is already configured.
    EXPECT_FALSE(gelu->getFeatureInput().has_value());
    EXPECT_FALSE(gelu->getFeatureOutput().has_value());

    const auto nodes = layersOf<Gelu>(network);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_NE(nodes[0]->getId(), nodes[1]->getId());
    EXPECT_EQ(nodes[0]->getFeatureInput().value(), narrow);
    EXPECT_EQ(nodes[1]->getFeatureOutput().value(), second);

    // A refused call leaves the template as it was.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { gelu->addToNetwork(narrow, nullptr); }), "network != nullptr"));
    // An auxiliary input without an epilogue has nothing to read it, so it is refused instead of
    // ignored. The node count stays at two, so the refused calls added nothing to the network.
    EXPECT_EQ(thrownText([&] { gelu->addToNetwork(narrow, &network, std::nullopt, {{"b", narrow}}); }),
              "Activation epilogue inputs were provided without an epilogue expression.");
    EXPECT_FALSE(gelu->getFeatureInput().has_value());
    EXPECT_EQ(layersOf<Gelu>(network).size(), 2u);

    // Constructed activations are templates too.
    Elu elu(0.5f);
    EXPECT_FLOAT_EQ(elu.getParameters().alpha, 0.5f);
    elu.addToNetwork(narrow, &network);
    // The parameters travel from the template to its node: the alpha of 0.5 is read back from the
    // network's layer, not from elu.
    EXPECT_FLOAT_EQ(layersOf<Elu>(network).at(0)->getParameters().alpha, 0.5f);
}

TEST(Activation, BuilderChecksAndStandaloneBuild) {
    Network network("net");
    const Tensor input(DataType::FP32, {3});
    // An input without a network is detected at build(), since the setters may be called in either
    // order. The checks that follow fire in the setters themselves, before any build().
    EXPECT_TRUE(isFailedCheck(thrownText([&] { Relu::Builder().featureInput(input).build(); }), "_network.has_value()"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { Relu::Builder().featureInput(Tensor(DataType::FP32, {})); }),
                              "!input.getDimensions().empty()"));
    // Setting the network or the input twice is refused even with the same value; a later call
    // does not replace an earlier one.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { Relu::Builder().network(network).network(network); }), "!_network.has_value()"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { Sigmoid::Builder().featureInput(input).featureInput(input); }),
                              "!_featureInput.has_value()"));

    const std::shared_ptr<Activation> relu = Relu::Builder().network(network).featureInput(input).build();
    EXPECT_EQ(relu->getFeatureInput().value(), input);
    ASSERT_EQ(layersOf<Relu>(network).size(), 1u);
    EXPECT_EQ(layersOf<Relu>(network)[0]->getId(), relu->getId());
    // Clones keep the id: the network holds clones of what was added.
    EXPECT_EQ(relu->clone()->getId(), relu->getId());
}

// Every element-wise activation has the one builder, its parameters given to the builder's
// constructor: standalone with an input, a template without, and a parameter check as the class's own.
TEST(Activation, EveryElementwiseActivationHasTheBuilder) {
    Network network("net");
    const Tensor input(DataType::FP32, {3});
    const std::shared_ptr<Activation> tanh = Tanh::Builder().network(network).featureInput(input).build();
    ASSERT_EQ(layersOf<Tanh>(network).size(), 1u);
    EXPECT_EQ(layersOf<Tanh>(network)[0]->getId(), tanh->getId());
    EXPECT_EQ(tanh->getFeatureInput().value(), input);

    const std::shared_ptr<Activation> elu = Elu::Builder(0.5f).network(network).featureInput(input).build();
    ASSERT_EQ(layersOf<Elu>(network).size(), 1u);
    EXPECT_FLOAT_EQ(layersOf<Elu>(network)[0]->getParameters().alpha, 0.5f);

    const std::shared_ptr<Activation> hardTanh = HardTanh::Builder(-2.0, 3.0).build();
    EXPECT_TRUE(hardTanh->isInitialized());
    EXPECT_FALSE(hardTanh->getFeatureInput().has_value());
    // The pointer made by the cast is gone after this statement. hardTanh still owns the object,
    // so bounds remains valid for the checks below.
    const auto &bounds = std::dynamic_pointer_cast<HardTanh>(hardTanh)->getParameters();
    EXPECT_EQ(bounds.minValue, -2.0);
    EXPECT_EQ(bounds.maxValue, 3.0);
    // The default builder has to agree with the documented default parameters, here a replacement
    // value of 0.
    EXPECT_EQ(std::dynamic_pointer_cast<Threshold>(Threshold::Builder().build())->getParameters().value, 0.0);
    // The bounds are checked when the builder is constructed, so a reversed pair fails without
    // reaching build().
    EXPECT_TRUE(isFailedCheck(thrownText([] { HardTanh::Builder(1.0, -1.0); }), "p.minValue <= p.maxValue"));
}

TEST(Activation, EpilogueNameRulesAndValidationOrder) {
    const Tensor input(DataType::FP32, {4});
    const Tensor bias(DataType::FP32, {4});
    // Acceptance means simply that no call throws. One leading underscore is allowed, and
    // row_partition is free for activations although the fully connected table below reserves it.
    for (const std::string name : {"x", "_x", "_", "row_partition"})
        Activation::validateEpilogueAuxInputName(name);
    // A double underscore prefix is kept for internal names such as the primary input's, so an
    // auxiliary input cannot collide with them.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"", "Activation epilogue auxiliary input name cannot be empty."},
        {"__x", "Activation epilogue auxiliary input names cannot start with __: __x."},
        {"feature_output", "Activation epilogue auxiliary input name is reserved: feature_output."},
        {"feature_offsets", "Activation epilogue auxiliary input name is reserved: feature_offsets."},
    };
    for (const auto &[name, message] : refused)
        EXPECT_EQ(thrownText([&] { Activation::validateEpilogueAuxInputName(name); }), message) << name;

    const Expression addBias = Expression::input(kPrimary) + Expression::input("bias");
    // The epilogue is checked against the auxiliary inputs known at that moment. With none
    // declared, the expected set holds just the primary input, and reading bias is a mismatch.
    EXPECT_EQ(thrownText([&] { Relu::Builder().epilogue(addBias); }),
              "Activation epilogue expression input mismatch. Expected tensor inputs {__activation_epilogue_input}; got "
              "{__activation_epilogue_input, bias}.");
    // The same expression is accepted once bias has been declared, so epilogueInput must be called
    // before epilogue. No build() is needed to show this.
    Relu::Builder().epilogueInput("bias", bias).epilogue(addBias);
    // The second tensor also differs in type and shape, yet the repeated name is what gets
    // reported.
    EXPECT_EQ(thrownText([&] { Relu::Builder().epilogueInput("bias", bias).epilogueInput("bias", Tensor(DataType::FP16, {9})); }),
              "Activation epilogue input name is duplicated: bias.");
    EXPECT_EQ(thrownText([&] { Relu::Builder().epilogue(Expression::input("other")); }),
              "Activation epilogue expression must include tensor input named __activation_epilogue_input.");

    Network network("net");
    const std::shared_ptr<Activation> relu = Relu::Builder().build();
    // Each tensor departs from the FP32 {4} feature input in one property, first the type and then
    // the size, so each message can be tied to its own rule.
    const std::vector<std::pair<Tensor, std::string>> mismatched = {
        {Tensor(DataType::FP16, {4}),
         "Activation epilogue input 'bias' dtype must match feature_input dtype: feature_input is fp32, the epilogue "
         "input is fp16."},
        {Tensor(DataType::FP32, {5}), "Activation epilogue input 'bias' shape must match feature_input shape."},
    };
    // The template takes no epilogue until it is added, so addToNetwork is where the auxiliary
    // tensors can first be compared with the feature input.
    for (const auto &[tensor, message] : mismatched)
        EXPECT_EQ(thrownText([&] { relu->addToNetwork(input, &network, addBias, {{"bias", tensor}}); }), message);

    // The shared table gives the learning layers their own labels and reserved names.
    const EpilogueNameRules &fc = epilogueNameRules(EpilogueOwner::FULLY_CONNECTED);
    EXPECT_EQ(fc.primaryInputName, "__fully_connected_epilogue_input");
    EXPECT_EQ(thrownText([&] { fc.validateAuxInputName("row_partition"); }),
              "FullyConnected epilogue auxiliary input name is reserved: row_partition.");
    // This call must not throw: the name refused for fully connected layers just above is allowed
    // for two-dimensional convolutions. Reserved names belong to the owner and are not one global
    // list.
    epilogueNameRules(EpilogueOwner::CONVOLUTION_2D).validateAuxInputName("row_partition");
    EXPECT_EQ(epilogueNameRules(EpilogueOwner::CONVOLUTION_3D).primaryOutputName, "__convolution_3d_epilogue_output");
}

TEST(Activation, TraversalDrivesOutputOnceAllInputsAreConnected) {
    Network network("net");
    const Tensor input(DataType::FP32, {4});
    const Tensor bias(DataType::FP32, {4});
    Relu::Builder().network(network).featureInput(input).build();
    const std::shared_ptr<Activation> plain = layersOf<Relu>(network).at(0);
    EXPECT_FALSE(plain->mustConnectAllInputsToDriveOutput());
    // With a single input there is nothing to wait for and no release to remember. A repeated
    // query gives the output again, unlike the fused layer below.
    for (int call = 0; call < 2; ++call)
        EXPECT_EQ(plain->getOutputsFromInput(input).size(), 1u);

    const Expression addBias = Expression::input(kPrimary) + Expression::input("bias");
    // The auxiliary input is given before the epilogue because the epilogue setter checks its
    // names immediately.
    Relu::Builder().network(network).featureInput(input).epilogueInput("bias", bias).epilogue(addBias).build();
    const std::shared_ptr<Activation> fused = layersOf<Relu>(network).at(1);
    EXPECT_TRUE(fused->mustConnectAllInputsToDriveOutput());
    // The feature input comes first and the auxiliary inputs follow, which gives bias the
    // connection type 1.
    EXPECT_EQ(fused->getFeatureInputs(), (std::vector<Tensor>{input, bias}));
    EXPECT_EQ(fused->getConnectionType(bias), 1);
    EXPECT_EQ(fused->getConnectionType(fused->getFeatureOutput().value()), 0);
    // The new tensor has the same type and shape as the real inputs but is a different tensor, so
    // the lookup must go by identity and refuse it.
    EXPECT_EQ(thrownText([&] { fused->getConnectionType(Tensor(DataType::FP32, {4})); }),
              "Tensor is not connected to this activation layer.");

    // With bias still unconnected, asking for outputs gives nothing. This keeps a graph walk from
    // going past the layer before its epilogue input is available.
    fused->informThatInputConnectionMade(input);
    EXPECT_TRUE(fused->getOutputsFromInput(input).empty());
    fused->informThatInputConnectionMade(bias);
    // The output is handed out once per traversal. The second query comes back empty, so a walk
    // arriving through several inputs does not visit what follows twice.
    EXPECT_EQ(fused->getOutputsFromInput(bias).size(), 1u);
    EXPECT_TRUE(fused->getOutputsFromInput(bias).empty());
    // The reset clears both the recorded connections and the fact that the output was released, so
    // both inputs are connected again before the next query.
    fused->resetGraphTraversalState();
    fused->informThatInputConnectionMade(input);
    fused->informThatInputConnectionMade(bias);
    // The query goes through input this time, not bias: once everything is connected, it does not
    // matter which input the walk asks from.
    EXPECT_EQ(fused->getOutputsFromInput(input).size(), 1u);
}

TEST(Activation, RaggedInputPortsAndPartitionRequirement) {
    Network network("net");
    // The values are packed as {32, 6}, for at most 32 values over 4 rows. Four rows need 4 + 1 =
    // 5 offsets, the size used in the memory check below.
    const RaggedTensor ragged(DataType::FP32, {6}, 4, 32, DataType::UINT32);
    const std::shared_ptr<Activation> swish = std::make_shared<Swish>();
    const RaggedTensor output = swish->addToNetwork(ragged, &network);
    EXPECT_TRUE(output.sharesPartitionWith(ragged));
    const std::shared_ptr<Swish> node = layersOf<Swish>(network).at(0);
    const Tensor token = ragged.getRowPartitionToken();
    // The offsets tensor is a real second port of the node, so it takes connection type 1 even
    // though the activation has no epilogue.
    EXPECT_EQ(node->getConnectionType(token), 1);
    // The requirement applies to the partition tensor; the values tensor asks for none and gives
    // 0.
    EXPECT_EQ(node->getRaggedPartitionRequirementForInput(token), 2);
    EXPECT_EQ(node->getRaggedPartitionRequirementForInput(ragged.getValues()), 0);
    node->informThatInputConnectionMade(ragged.getValues());
    // Values alone do not release the output. The offsets must be connected too, just as an
    // epilogue input must be on a dense node.
    EXPECT_TRUE(node->getOutputsFromInput(ragged.getValues()).empty());
    node->informThatInputConnectionMade(token);
    EXPECT_EQ(node->getOutputsFromInput(token), (std::vector<Tensor>{output.getValues()}));
    // The ragged tensors already cover the batch: values, output and the uint32 [5] offsets.
    EXPECT_EQ(node->getFirstInstanceMemRequirementInBytes(7, {}), 2u * 32 * 6 * 4 + 5 * 4);

    // Fusion into a learning layer depends on the activation type: an element-wise function such
    // as Swish allows it on ragged data, while Softmax does not.
    EXPECT_FALSE(Softmax().supportsRaggedLearningLayerFusion());
    EXPECT_TRUE(Swish().supportsRaggedLearningLayerFusion());
}

TEST(Activation, MemoryEstimates) {
    Network network("net");
    const Tensor input(DataType::FP16, {4, 8});
    const std::shared_ptr<Activation> relu = Relu::Builder().network(network).featureInput(input).build();
    // One sample is 4 * 8 = 32 elements of 2 bytes, or 64 bytes. Input and output together take
    // 128 bytes, and a batch of 32 gives 128 * 32 = 4096.
    EXPECT_EQ(relu->getFirstInstanceMemRequirementInBytes(32, {}), 4096u);

    const Tensor scores(DataType::FP32, {10});
    const std::shared_ptr<Activation> external =
        Softmax::Builder().network(network).featureInput(scores).backwardComputedExternally(true).build();
    // Ten FP32 scores take 40 bytes, so each sample counts one input and one output of that size:
    // 3 * 80 = 240 bytes. Leaving the backward pass to another layer adds nothing to the estimate.
    EXPECT_EQ(external->getFirstInstanceMemRequirementInBytes(3, {}), 3u * (40 + 40));
}

TEST(GatedLinearUnit, ShapesEpiloguesAndStampedName) {
    Network network("net");
    Swiglu swiglu;
    // The last dimension is split into two halves that are combined, so 8 becomes 4 and the
    // leading 3 is kept. One template serves inputs of different rank, as the next line shows.
    EXPECT_EQ(swiglu.addToNetwork(Tensor(DataType::FP32, {3, 8}), &network).getDimensions(), (std::vector<uint64_t>{3, 4}));
    EXPECT_EQ(swiglu.addToNetwork(Tensor(DataType::FP32, {10}), &network).getDimensions(), (std::vector<uint64_t>{5}));
    EXPECT_FALSE(swiglu.getFeatureInput().has_value());
    EXPECT_FALSE(swiglu.supportsLearningLayerFusion());

    Glu glu;
    // Two is the smallest last dimension that can be halved, leaving one channel.
    EXPECT_EQ(glu.addToNetwork(Tensor(DataType::FP32, {16, 2}), &network).getDimensions(), (std::vector<uint64_t>{16, 1}));
    // An odd last dimension cannot be split evenly, and 1 is included because it would otherwise
    // give an empty half.
    for (const uint64_t odd : {1u, 3u})
        EXPECT_TRUE(isFailedCheck(thrownText([&] { glu.addToNetwork(Tensor(DataType::FP32, {4, odd}), &network); }),
                                  "(inputDims.back() % 2) == 0"));
    // The last dimension is even here, so the parity check passes and it is the zero in the
    // leading dimension that is refused.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { glu.addToNetwork(Tensor(DataType::FP32, {0, 4}), &network); }), "dim != 0"));
    const Tensor input(DataType::FP32, {6});
    // Even an epilogue that just passes the primary input through is refused, so the rule is about
    // having an epilogue at all and not about its auxiliary inputs.
    EXPECT_EQ(thrownText([&] { glu.addToNetwork(input, &network, Expression::input(kPrimary), {}); }),
              "Standalone gated linear unit activations do not currently support activation epilogues.");

    Reglu reglu;
    reglu.addToNetwork(input, &network);
    const std::shared_ptr<Reglu> node = layersOf<Reglu>(network).at(0);
    const auto physical = node->stamp(VexaTest::gpu0(), nullptr, nullptr, input, true);
    // The stamped name joins the type and the node id, so two Reglu layers of one network remain
    // distinguishable.
    EXPECT_EQ(physical->getName(), "Reglu#" + std::to_string(node->getId()));
}

TEST(Softmax, DataTypesAndExternalBackwardStamp) {
    // FP8 has its own message that tells the user what to cast to; other unsupported types get the
    // list of accepted ones. Both kinds are covered so that the messages do not merge.
    const std::vector<std::pair<DataType, std::string>> refused = {
        {DataType::FP8_E4M3, "Softmax does not accept FP8 input tensors. Cast to FP16, BF16, or FP32 before Softmax."},
        {DataType::FP8_E5M2, "Softmax does not accept FP8 input tensors. Cast to FP16, BF16, or FP32 before Softmax."},
        {DataType::FP64, "Softmax supports FP16, BF16, and FP32 input tensors."},
        {DataType::INT32, "Softmax supports FP16, BF16, and FP32 input tensors."},
    };
    for (const auto &[type, message] : refused) {
        // The type is checked in the setter, without a network or build(), and the dense and
        // ragged overloads must give the same message.
        EXPECT_EQ(thrownText([&] { Softmax::Builder().featureInput(Tensor(type, {4})); }), message);
        EXPECT_EQ(thrownText([&] { Softmax::Builder().featureInput(RaggedTensor(type, {4}, 2, 8, DataType::UINT32)); }),
                  message);
    }
    // Accepted types are shown by the absence of an exception; the builders are dropped without
    // being built.
    for (const DataType type : {DataType::FP16, DataType::FP32, DataType::BF16})
        Softmax::Builder().featureInput(Tensor(type, {4}));
    // The type is reported before the repetition.
    EXPECT_EQ(thrownText([] { Softmax::Builder().featureInput(Tensor(DataType::FP32, {4})).featureInput(Tensor(DataType::FP64, {4})); }),
              "Softmax supports FP16, BF16, and FP32 input tensors.");

    Network network("net");
    const Tensor scores(DataType::FP32, {10});
    Softmax::Builder().network(network).featureInput(scores).backwardComputedExternally(true).build();
    const std::shared_ptr<Softmax> softmax = layersOf<Softmax>(network).at(0);
    EXPECT_TRUE(softmax->isBackwardComputedExternally());
    // The network holds clones, so a flag lost in clone() would never reach the stamped layer.
    EXPECT_TRUE(std::dynamic_pointer_cast<Softmax>(softmax->clone())->isBackwardComputedExternally());
    // The node is stamped for training, where the flag matters: the implementation layer must know
    // that its backward pass is computed elsewhere.
    const auto physical = softmax->stamp(VexaTest::gpu0(), nullptr, nullptr, scores, false);
    const auto cudnnSoftmax = std::dynamic_pointer_cast<VexaImplementation::Softmax>(physical);
    ASSERT_NE(cudnnSoftmax, nullptr);
    EXPECT_TRUE(cudnnSoftmax->isBackwardComputedExternally());

    // Read back, the flag is kept: the loss in front of which it stood computes its gradient.
    Network loaded("loaded");
    const Tensor loadedScores(DataType::FP32, {10});
    // The saved input id is replaced with that of a tensor made for the second network, so the
    // document can be read there without replaying the layers before it.
    nlohmann::json j = softmax->architectureJson();
    j["feature_input"]["id"] = loadedScores.getId();
    // The Relu makes loadedScores known to the loaded network; a bare tensor that no layer uses
    // could not be found by its id.
    Relu::Builder().network(loaded).featureInput(loadedScores).build();
    Activation::deserialize(j, &loaded);
    const std::shared_ptr<Softmax> rebuilt = layersOf<Softmax>(loaded).at(0);
    EXPECT_TRUE(rebuilt->isBackwardComputedExternally());
}

TEST(ActivationJson, WritesCommonKeysAndParameters) {
    Network network("net");
    const Tensor input(DataType::FP32, {4});
    // The temporary template is gone after this line; the network's own node is what gets saved
    // below.
    HardTanh(-2.0, 3.0).addToNetwork(input, &network);
    const nlohmann::json j = layersOf<HardTanh>(network).at(0)->architectureJson();
    EXPECT_EQ(j.at("factory"), "activation");
    EXPECT_EQ(j.at("version"), "1.0.0");
    EXPECT_EQ(j.at("layer_type"), "hard_tanh");
    // A missing epilogue is still written, as null with an empty input list, whereas use_ragged is
    // left out altogether for a dense activation. Readers must handle both forms.
    EXPECT_TRUE(j.at("epilogue").is_null());
    EXPECT_EQ(j.at("epilogue_inputs"), nlohmann::json::array());
    EXPECT_FALSE(j.contains("use_ragged"));
    EXPECT_EQ(j.at("min_value"), -2.0);
    EXPECT_EQ(j.at("max_value"), 3.0);

    // The names cover the less obvious conversions: two capitals become two words, as in
    // bilinear_glu, while a digit stays attached, as in relu6.
    const std::vector<std::pair<std::shared_ptr<Activation>, std::string>> types = {
        {std::make_shared<SoftPlus>(), "soft_plus"}, {std::make_shared<BilinearGlu>(), "bilinear_glu"},
        {std::make_shared<Relu6>(), "relu6"},        {std::make_shared<HardSigmoid>(), "hard_sigmoid"},
    };
    for (const auto &[activation, layerType] : types)
        EXPECT_EQ(Layer::to_snake_case(activation->getLayerType()), layerType);
}

TEST(ActivationJson, RoundTripsParametersAndEpilogue) {
    Network network("net");
    const Tensor input(DataType::FP32, {4});
    const Tensor bias(DataType::FP32, {4});
    Elu(0.5f).addToNetwork(input, &network);
    const Expression scaled = Expression::input(kPrimary) * Expression::input("bias");
    // The threshold is 0.25 and the replacement value -1. The two differ, so swapping them on the
    // way through JSON would show up in the later check of value.
    Threshold(0.25, -1.0).addToNetwork(input, &network, scaled, {{"bias", bias}});

    // The rebuilt network resolves the inputs by their original ids.
    Network loaded("loaded");
    nlohmann::json elu = layersOf<Elu>(network).at(0)->architectureJson();
    nlohmann::json threshold = layersOf<Threshold>(network).at(0)->architectureJson();
    const Tensor loadedInput(DataType::FP32, {4});
    const Tensor loadedBias(DataType::FP32, {4});
    // Both documents must read the same new input, so the id is replaced in the two JSON objects
    // themselves through pointers, not in copies.
    for (nlohmann::json *j : {&elu, &threshold})
        (*j)["feature_input"]["id"] = loadedInput.getId();
    threshold["epilogue_inputs"][0]["tensor"]["id"] = loadedBias.getId();
    // These two Relu layers exist to register the new input and bias with the loaded network, so
    // that the ids written above can be resolved.
    Relu::Builder().network(loaded).featureInput(loadedInput).build();
    Relu::Builder().network(loaded).featureInput(loadedBias).build();
    std::shared_ptr<vexa_file::TarReader> noArchive;
    // Reading goes through the general Layer entry point, which has to reach the activation reader
    // from the document itself. The archive pointer stays null because these parameters are all in
    // the JSON.
    Layer::deserialize(noArchive, elu, &loaded);
    Layer::deserialize(noArchive, threshold, &loaded);

    const std::shared_ptr<Elu> loadedElu = layersOf<Elu>(loaded).at(0);
    EXPECT_FLOAT_EQ(loadedElu->getParameters().alpha, 0.5f);
    // The rebuilt output is a new tensor that remembers the id it was saved under. Later layers of
    // a document find their inputs through that original id.
    EXPECT_EQ(loadedElu->getFeatureOutput()->getOriginalId(), layersOf<Elu>(network).at(0)->getFeatureOutput()->getId());
    const std::shared_ptr<Threshold> loadedThreshold = layersOf<Threshold>(loaded).at(0);
    EXPECT_EQ(loadedThreshold->getParameters().value, -1.0);
    ASSERT_TRUE(loadedThreshold->getEpilogue().has_value());
    EXPECT_EQ(loadedThreshold->getEpilogueInputs().at(0).second, loadedBias);
    // Saving the rebuilt layer again must give the same epilogue. The earlier edits changed tensor
    // ids, not the expression, so the two documents can be compared directly.
    EXPECT_EQ(loadedThreshold->architectureJson().at("epilogue"), threshold.at("epilogue"));

    // Template reading fills absent parameters; the standalone Elu reader requires alpha.
    nlohmann::json bare = {{"factory", "activation"}, {"version", "1.0.0"}, {"layer_type", "elu"}};
    EXPECT_FLOAT_EQ(std::dynamic_pointer_cast<Elu>(Activation::deserializeTemplate(bare))->getParameters().alpha, 1.0f);
    // Null JSON stands for no activation and gives a null pointer instead of an error, so a caller
    // has to check the result before using it.
    EXPECT_EQ(Activation::deserializeTemplate(nullptr), nullptr);
    // The copy is otherwise a complete Elu document, so the missing alpha is what the reader
    // reports. The template reader above would have filled in 1.
    nlohmann::json missingAlpha = elu;
    missingAlpha.erase("alpha");
    EXPECT_EQ(thrownText([&] { Activation::deserialize(missingAlpha, &loaded); }),
              "Saved activation document field 'alpha' is missing.");
}

TEST(ActivationJson, RefusesBadDocuments) {
    Network network("net");
    const Tensor input(DataType::FP32, {4});
    Relu::Builder().network(network).featureInput(input).build();
    const nlohmann::json relu = layersOf<Relu>(network).at(0)->architectureJson();
    // It changes one key in a copy of a valid document, so each refusal below can be traced to
    // that key and the original stays usable.
    const auto edited = [&](const std::string &key, const nlohmann::json &value) {
        nlohmann::json j = relu;
        j[key] = value;
        return j;
    };
    // The last case supplies a well-formed auxiliary input while the epilogue is still null, the
    // same mismatch that addToNetwork refuses for a live activation.
    const std::vector<std::pair<nlohmann::json, std::string>> refused = {
        {edited("version", "2.0.0"), "Unsupported version in Relu::deserialize: 2.0.0"},
        {edited("layer_type", "relu_x"), "Unknown activation type: relu_x"},
        {edited("epilogue_inputs", nlohmann::json::array({{{"name", "b"}, {"tensor", input.architectureJson()}}})),
         "Activation serialized epilogue_inputs require a non-null epilogue expression."},
    };
    for (const auto &[j, message] : refused)
        EXPECT_EQ(thrownText([&] { Activation::deserialize(j, &network); }), message);
    // The template reader names itself in the version message, while the standalone reader above
    // names the concrete type. The two paths also word an unknown type differently.
    EXPECT_EQ(thrownText([&] { Activation::deserializeTemplate(edited("version", "0.9.0")); }),
              "Unsupported version in Activation::deserializeTemplate: 0.9.0");
    EXPECT_EQ(thrownText([&] { Activation::deserializeTemplate(edited("layer_type", "nope")); }),
              "Unknown activation template type: nope");
    EXPECT_EQ(thrownText([&] { Activation::deserializeTemplate(edited("factory", "layer")); }),
              "Activation template JSON has wrong factory: layer");

    nlohmann::json bounds = {{"factory", "activation"}, {"version", "1.0.0"}, {"layer_type", "hard_tanh"},
                             {"min_value", 2.0},       {"max_value", 1.0}};
    // Parameters read from JSON pass the same check as those given to the constructor, so a
    // minimum of 2 with a maximum of 1 cannot enter through a saved document.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { Activation::deserializeTemplate(bounds); }), "p.minValue <= p.maxValue"));
    EXPECT_TRUE(isFailedCheck(thrownText([] { HardTanh(1.0, 0.0); }), "p.minValue <= p.maxValue"));
    // Equal bounds are the limit case of minValue <= maxValue and must be accepted without
    // throwing.
    HardTanh(0.5, 0.5);
}

TEST(ActivationJson, RaggedStandaloneRoundTripsThroughTheTemplatePath) {
    Network network("net");
    // The 8 after the capacity of 32 is the bound on values per row, which the reloaded tensor
    // must still report.
    const RaggedTensor ragged(DataType::FP32, {6}, 4, 32, 8, DataType::UINT32);
    Tanh().addToNetwork(ragged, &network);
    const nlohmann::json j = layersOf<Tanh>(network).at(0)->architectureJson();
    EXPECT_EQ(j.at("use_ragged"), true);

    // The loaded network knows the values and offsets tensors through layers that read them.
    Network loaded("loaded");
    Relu::Builder().network(loaded).featureInput(ragged.getValues()).build();
    Relu::Builder().network(loaded).featureInput(ragged.getRowPartitionToken()).build();
    Activation::deserialize(j, &loaded);
    const std::shared_ptr<Tanh> rebuilt = layersOf<Tanh>(loaded).at(0);
    ASSERT_TRUE(rebuilt->getRaggedFeatureInput().has_value());
    // The saved ids are left unedited here and the loaded network was given the very same tensors,
    // so the token can be compared directly.
    EXPECT_EQ(rebuilt->getRaggedFeatureInput()->getRowPartitionToken(), ragged.getRowPartitionToken());
    EXPECT_EQ(rebuilt->getRaggedFeatureInput()->getMaxValuesPerRow(), 8u);
    EXPECT_EQ(rebuilt->getFeatureOutput()->getOriginalId(), layersOf<Tanh>(network).at(0)->getFeatureOutput()->getId());
    EXPECT_TRUE(rebuilt->getRaggedFeatureOutput()->sharesPartitionWith(*rebuilt->getRaggedFeatureInput()));

    // An activation cannot change row lengths, so an output whose offsets id differs from the
    // input's is refused.
    nlohmann::json moved = j;
    moved["ragged_feature_output"]["offsets"]["id"] = 1;
    EXPECT_EQ(thrownText([&] { Activation::deserialize(moved, &loaded); }),
              "Activation serialized ragged output must preserve the input row partition.");
    // The real values tensor has room for 32 values. Claiming 33 contradicts it, and the reader
    // refuses instead of trusting either number.
    nlohmann::json resized = j;
    resized["ragged_feature_input"]["max_total_values"] = 33;
    EXPECT_EQ(thrownText([&] { Activation::deserialize(resized, &loaded); }),
              "Activation serialized ragged input metadata does not match reconstructed tensors.");
}

TEST(Activation, RaggedStampReadsValuesPartitionAndEpilogueInputsInPortOrder) {
    Network network("net");
    const RaggedTensor ragged(DataType::FP32, {6}, 4, 32, 8, DataType::UINT32);
    // For a ragged input the bias has the packed shape {32, 6}, like the values, and not the
    // per-value shape {6}.
    const Tensor bias(DataType::FP32, {32, 6});
    const Expression addBias = Expression::input("__activation_epilogue_input") + Expression::input("bias");
    Swish().addToNetwork(ragged, &network, addBias, {{"bias", bias}});
    const std::shared_ptr<Swish> node = layersOf<Swish>(network).at(0);
    // Values and offsets take the first two ports, which moves the epilogue input to 2; on a dense
    // node it would be 1.
    EXPECT_EQ(node->getConnectionType(bias), 2);
    const auto physical = std::dynamic_pointer_cast<VexaImplementation::CustomLayer>(
        node->stamp(VexaTest::gpu0(), nullptr, nullptr, ragged.getValues(), true));
    ASSERT_NE(physical, nullptr);
    // These names are in the same order as the node's connection types, 0 to 2. If the two orders
    // drifted apart, tensors would be connected to the wrong inputs of the expression.
    EXPECT_EQ(physical->getInputNames(), (std::vector<std::string>{"feature_input", "feature_offsets", "bias"}));
    EXPECT_EQ(physical->getName(), "Swish");
    // Stamping needs a tensor that is one of the node's inputs; an unrelated one is refused and
    // not taken as the feature input.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { node->stamp(VexaTest::gpu0(), nullptr, nullptr, Tensor(DataType::FP32, {1}), true); }),
                              "knownInput"));
}
