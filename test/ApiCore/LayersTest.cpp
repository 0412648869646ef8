/*
 * Exercises the interface layer base class, its registry, and the layers that bring tensors into
 * and out of a network. Layers are built directly or through builders that add them to a Network,
 * then compared by id, tensor, size and refusal text. Round trips go from architectureJson()
 * through Layer::deserialize into a second network, producers first, because a saved layer finds
 * its source tensor among those already loaded. Tensors and layers get new ids there, and the
 * original id links a loaded tensor to the saved one. Absolute ids are asserted just for two
 * layers made during static initialisation; later checks compare ids with each other.
 */
#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Implementation/Layers/Layer.h"
#include "DeepLearning/Api/Network/Network.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using VexaImplementation::DataType;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;
using namespace Vexa;

namespace {

// A single-connection layer that keeps the base behaviour of every operation.
class PlainLayer : public Layer {
   public:
    // Leaves both tensors empty and does not mark the layer initialized, so addToNetwork() refuses
    // it.
    PlainLayer() = default;
    // Writes the base class's members directly, so a test can leave out either tensor. Setting
    // initialized is what lets addToNetwork() accept the layer.
    PlainLayer(std::optional<Tensor> input, std::optional<Tensor> output) {
        featureInput = std::move(input);
        featureOutput = std::move(output);
        initialized = true;
    }
    // Goes through the copy constructor, so the clone carries the same id and tensors; the id test
    // relies on this.
    std::shared_ptr<Layer> clone() const override { return std::make_shared<PlainLayer>(*this); }
    std::string getLayerType() const override { return "PlainLayer"; }
    // Null is enough here because no test stamps a PlainLayer.
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement,
                                                     std::shared_ptr<VexaImplementation::Layer>, std::shared_ptr<Layer>,
                                                     Tensor, bool) const override {
        return nullptr;
    }
};

// Taken while this file's statics are initialised, before any test constructs a layer.
const uint64_t firstLayerId = PlainLayer().getId();
// Objects at namespace scope in one file are initialised in order of definition, so this temporary
// takes the id right after firstLayerId.
const uint64_t secondLayerId = PlainLayer().getId();

}  // namespace

// Layer ids come from one counter shared by all threads: fresh layers advance it, copies and
// clones reuse the id they were made from.
TEST(InterfaceLayer, IdsStartAtTwoStepByOneAndSurviveCopiesAndClones) {
    EXPECT_EQ(firstLayerId, 2u);
    EXPECT_EQ(secondLayerId, 3u);
    // Sized before the threads start, because each thread keeps a reference to its own element and
    // a growing vector would invalidate it.
    std::vector<std::vector<uint64_t>> ids(4);
    std::vector<std::thread> threads;
    for (auto &perThread : ids)
        threads.emplace_back([&perThread] {
            // Each thread appends to its own vector, so the id counter is the one thing they
            // contend for.
            for (int i = 0; i < 500; ++i)
                perThread.push_back(PlainLayer().getId());
        });
    // The vectors may be read once every thread has been joined.
    for (std::thread &thread : threads)
        thread.join();
    std::set<uint64_t> all;
    for (const auto &perThread : ids)
        all.insert(perThread.begin(), perThread.end());
    // 4 threads times 500 layers give 2000 ids; a duplicate would collapse in the set and make it
    // smaller.
    EXPECT_EQ(all.size(), 2000u);

    const PlainLayer layer(Tensor(DataType::FP32, {2}), Tensor(DataType::FP32, {2}));
    EXPECT_EQ(PlainLayer(layer).getId(), layer.getId());
    EXPECT_EQ(layer.clone()->getId(), layer.getId());
    // The next fresh layer is exactly one further on, so neither the copy nor the clone above used
    // up an id.
    EXPECT_EQ(PlainLayer().getId(), layer.getId() + 1);
}

// Each capital is lowered and, unless it is first, gets an underscore before it. Runs of capitals
// are therefore split letter by letter (RMSNorm gives r_m_s_norm), digits stay attached, and text
// without capitals passes unchanged.
TEST(InterfaceLayer, SnakeCase) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"TypeConverter", "type_converter"}, {"DropOut", "drop_out"}, {"FiniteCheck", "finite_check"},
        {"Relu6", "relu6"},                  {"RMSNorm", "r_m_s_norm"}, {"Stub", "stub"},
        {"ABC", "a_b_c"},                    {"", ""},                  {"already_snake", "already_snake"}};
    for (const auto &[name, snake] : cases)
        EXPECT_EQ(Layer::to_snake_case(name), snake) << name;
}

// Covers what a layer inherits when it overrides nothing: one input, one output, connection type
// 0, and sizes taken from the output tensor.
TEST(InterfaceLayer, BaseConnectionsAndSizes) {
    const Tensor input(DataType::FP32, {10});
    const Tensor output(DataType::FP16, {10, 20});
    PlainLayer layer(input, output);
    // 128 instances times 10 * 20 elements times 2 bytes for FP16 is 51200; the FP32 input does
    // not count.
    EXPECT_EQ(layer.getOutputTensorBytes(128), 51200u);
    EXPECT_EQ(layer.getNonFirstInstanceMemRequirementInBytes(128, {}), 51200u);
    // A missing output tensor counts as zero bytes instead of throwing.
    EXPECT_EQ(PlainLayer(input, std::nullopt).getOutputTensorBytes(128), 0u);
    EXPECT_EQ(layer.getOutputsFromInput(input), std::vector<Tensor>{output});
    // The output tensor belongs to the layer but is not its input, so it is refused here, while
    // getConnectionType() below accepts both.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { layer.getOutputsFromInput(output); }), "inputTensor == getFeatureInput().value()"));
    EXPECT_EQ(layer.getConnectionType(input), 0);
    EXPECT_EQ(layer.getConnectionType(output), 0);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { layer.getConnectionType(Tensor(DataType::FP32, {1})); }),
                              "connectingTensor == getFeatureInput().value() || connectingTensor == getFeatureOutput().value()"));
    // The condition reads the feature input first, so an absent input throws before the matching
    // output is compared.
    EXPECT_THROW(PlainLayer(std::nullopt, output).getConnectionType(output), std::bad_optional_access);
    // The two listings differ on an absent tensor: outputs throw, inputs come back empty.
    EXPECT_THROW(PlainLayer(input, std::nullopt).getAllOutputTensors(), std::bad_optional_access);
    EXPECT_TRUE(PlainLayer(std::nullopt, output).getAllInputTensors().empty());

    Network network;
    PlainLayer unbuilt;
    // The default constructor never set initialized, so the network must not take this layer.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { unbuilt.addToNetwork(&network); }), "isInitialized()"));
    layer.addToNetwork(&network);
    ASSERT_EQ(network.getLayers().size(), 1u);
    // The layer held by the network keeps the id of the one that was added.
    EXPECT_EQ(network.getLayers()[0]->getId(), layer.getId());
}

// Layer::deserialize picks the registry by the document's factory and the entry by its layer_type,
// and names whatever it cannot resolve.
TEST(LayerRegistry, DispatchAndFirstRegistrationWins) {
    int calls = 0;
    Layer::register_layer("registry_probe", [&calls](const nlohmann::json &, Network *) { calls += 1; });
    // Had this second registration replaced or joined the first, calls would end at 100 or 101
    // instead of 1.
    Layer::register_layer("registry_probe", [&calls](const nlohmann::json &, Network *) { calls += 100; });
    std::shared_ptr<vexa_file::TarReader> noArchive;
    // The probe ignores both of its arguments, so a null archive and a null network are enough.
    Layer::deserialize(noArchive, {{"factory", "layer"}, {"layer_type", "registry_probe"}}, nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(thrownText([&] { Layer::deserialize(noArchive, {{"factory", "layer"}, {"layer_type", "nope"}}, nullptr); }),
              "Unknown layer type: nope");
    // Factory names match by exact case: "layer" dispatches above, "Layer" is refused.
    EXPECT_EQ(thrownText([&] { Layer::deserialize(noArchive, {{"factory", "Layer"}, {"layer_type", "stub"}}, nullptr); }),
              "Unknown layer factory: Layer");
    EXPECT_EQ(thrownText([&] { Layer::deserialize(noArchive, {{"layer_type", "stub"}}, nullptr); }),
              "Saved Stub layer document field 'factory' is missing.");
    EXPECT_EQ(Layer::Factory::Learning, std::string("learning"));
    // This test does not register network_input itself, so the entry must already be there when
    // tests run.
    EXPECT_TRUE(Layer::get_registry().count("network_input"));
}

// Shows what the builder fills in when left alone, and which settings it refuses.
TEST(NetworkInputLayer, BuildNamesAndRefusals) {
    Network network;
    NetworkInput unnamed = NetworkInput::Builder().network(network).dimensions({3, 4}).dataType(DataType::FP16).build();
    // Without a name, the layer type and its id form one, so unnamed inputs stay distinguishable.
    EXPECT_EQ(unnamed.getName(), "NetworkInput" + std::to_string(unnamed.getId()));
    ASSERT_TRUE(unnamed.getFeatureInput().has_value() && unnamed.getFeatureOutput().has_value());
    // An ordinary input has two separate tensors; a pass-through input, tested below, uses one
    // tensor for both.
    EXPECT_NE(unnamed.getFeatureInput().value(), unnamed.getFeatureOutput().value());
    EXPECT_EQ(unnamed.getFeatureOutput()->getDimensions(), (std::vector<uint64_t>{3, 4}));
    EXPECT_EQ(unnamed.getOutputPortName(unnamed.getFeatureOutput().value()), "output");
    // Just the output is a named port here; asking for the input tensor gives an empty optional,
    // not an error.
    EXPECT_FALSE(unnamed.getOutputPortName(unnamed.getFeatureInput().value()).has_value());
    EXPECT_FALSE(unnamed.outputTensorDimensionsIncludeBatch(unnamed.getFeatureOutput().value()));
    // external was not set on the builder, so it defaults to true.
    EXPECT_EQ(network.getExternalNetworkInputs().size(), 1u);

    // Pairs a builder call with the source text of the check it must fail.
    struct Case {
        std::function<void()> build;
        const char *condition;
    };
    // The first three fail in build(), where the required settings are examined; the others fail
    // in the setter itself and never reach build(). Dimensions and data type may each be left out
    // when a pass-through source is given.
    const std::vector<Case> cases = {
        {[] { NetworkInput::Builder().dimensions({1}).dataType(DataType::FP32).build(); }, "_network.has_value()"},
        {[&] { NetworkInput::Builder().network(network).dataType(DataType::FP32).build(); },
         "_dimensions.has_value() || _passThroughSource.has_value()"},
        {[&] { NetworkInput::Builder().network(network).dimensions({1}).build(); },
         "_dataType.has_value() || _passThroughSource.has_value()"},
        {[] { NetworkInput::Builder().dataType(DataType::TF32); }, "Tensor::dataTypeValid(_dataType)"},
        {[] { NetworkInput::Builder().name("a").name("b"); }, "!this->_name.has_value()"},
        {[] { NetworkInput::Builder().name(""); }, "!_name.empty()"},
        {[&] { NetworkInput::Builder().network(network).network(network); }, "!this->_network.has_value()"},
        {[] { NetworkInput::Builder().dimensions({}); }, "!_dimensions.empty()"},
    };
    for (const Case &c : cases)
        EXPECT_TRUE(isFailedCheck(thrownText(c.build), c.condition)) << c.condition;
    // The one layer is the unnamed input from the start of the test, so the refused builds left
    // nothing behind in the network.
    EXPECT_EQ(network.getLayers().size(), 1u);
}

// A pass-through input republishes a tensor the network already has; this checks how it takes over
// the source's properties and how it finds that source again after loading.
TEST(NetworkInputLayer, PassThroughAndJsonRoundTrip) {
    Network network;
    const NetworkInput source =
        NetworkInput::Builder().network(network).name("x").dimensions({5}).dataType(DataType::INT32).external(false).build();
    const Tensor sourceTensor = source.getFeatureOutput().value();
    // No name, dimensions or type are given; the type comes from the source, INT32.
    const NetworkInput passThrough = NetworkInput::Builder().network(network).passThroughSource(sourceTensor).build();
    EXPECT_EQ(passThrough.getFeatureInput().value(), sourceTensor);
    EXPECT_EQ(passThrough.getFeatureOutput().value(), sourceTensor);
    EXPECT_FALSE(passThrough.isExternal());
    EXPECT_EQ(passThrough.getDataType(), DataType::INT32);
    EXPECT_TRUE(isFailedCheck(
        thrownText([&] {
            // A type may be stated next to a source, but it must agree with it: FP32 against INT32
            // is refused.
            NetworkInput::Builder().network(network).passThroughSource(sourceTensor).dataType(DataType::FP32).build();
        }),
        "_dataType.value() == sourceTensor.getDataType()"));
    // No layer of this network produces the fresh tensor. The message contains its id, which
    // varies, so just the beginning is compared.
    EXPECT_TRUE(VexaTest::startsWith(
        thrownText([&] { NetworkInput::Builder().network(network).passThroughSource(Tensor(DataType::FP32, {1})).build(); }),
        "Tensor with original id "));

    // Sets dimensionsIncludeBatch to the opposite of its default, so a flag lost in the round trip
    // would show.
    const NetworkInput batched = NetworkInput::Builder()
                                     .network(network)
                                     .name("b")
                                     .dimensions({8, 2})
                                     .dataType(DataType::UINT8)
                                     .dimensionsIncludeBatch(true)
                                     .build();
    Network loaded;
    std::shared_ptr<vexa_file::TarReader> noArchive;
    // The casts give both layers one pointer type for the list. Dumping and parsing proves the
    // document survives as text.
    for (const Layer *layer : {static_cast<const Layer *>(&source), static_cast<const Layer *>(&batched)})
        Layer::deserialize(noArchive, nlohmann::json::parse(layer->architectureJson().dump()), &loaded);
    // Loaded last, because its source tensor must already exist in the target network.
    Layer::deserialize(noArchive, passThrough.architectureJson(), &loaded);
    // Every input the network holds, the non-external and pass-through ones included.
    std::vector<std::shared_ptr<NetworkInput>> inputs;
    for (const std::shared_ptr<Layer> &layer : loaded.getLayers())
        if (auto input = std::dynamic_pointer_cast<NetworkInput>(layer))
            inputs.push_back(input);
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[0]->getName(), "x");
    EXPECT_FALSE(inputs[0]->isExternal());
    // The loaded tensor remembers the saved tensor's id as its original id, which is what ties
    // documents to tensors in another network.
    EXPECT_EQ(inputs[0]->getFeatureOutput()->getOriginalId(), sourceTensor.getId());
    EXPECT_NE(inputs[0]->getId(), source.getId());
    EXPECT_TRUE(inputs[1]->getDimensionsIncludeBatch());
    EXPECT_EQ(inputs[1]->getDataType(), DataType::UINT8);
    // The source resolves to the tensor in the loaded network, not to the one in the network it
    // was saved from.
    EXPECT_EQ(inputs[2]->getPassThroughSource().value(), inputs[0]->getFeatureOutput().value());

    // Drops two optional keys. The saved batch flag was true, so the false read below can come
    // from nowhere but the default.
    nlohmann::json minimal = batched.architectureJson();
    minimal.erase("dimensions_include_batch");
    minimal.erase("external");
    NetworkInput::deserialize(minimal, &loaded);
    // back() is the input just loaded, as the network appends.
    EXPECT_FALSE(loaded.getExternalNetworkInputs().back()->getDimensionsIncludeBatch());
    EXPECT_TRUE(loaded.getExternalNetworkInputs().back()->isExternal());
    // Type names match by case, so the upper-case spelling is unknown.
    minimal["data_type"] = "UINT8";
    EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { NetworkInput::deserialize(minimal, &loaded); }),
                                     "Unknown data type name 'UINT8'"));
}

// Follows an output from building through saving and loading to stamping, where interface layers
// become implementation layers.
TEST(NetworkOutputLayer, DirectOutputsJsonAndStamping) {
    Network network;
    const NetworkInput input = NetworkInput::Builder().network(network).name("x").dimensions({3, 4}).dataType(DataType::FP32).build();
    const Tensor produced = input.getFeatureOutput().value();
    const NetworkOutput output = NetworkOutput::Builder().network(network).name("y").inputTensor(produced).build();
    ASSERT_EQ(network.getLayers().size(), 2u);  // a matching type adds exactly one layer
    EXPECT_FALSE(output.isMultiLayer());
    EXPECT_EQ(output.getDataType(), DataType::FP32);
    // The output has a tensor of its own with the producer's shape, not an alias of the produced
    // one.
    EXPECT_NE(output.getFeatureOutput().value(), produced);
    EXPECT_EQ(output.getFeatureOutput()->getDimensions(), produced.getDimensions());
    EXPECT_EQ(output.getInputPortName(produced), "input");
    EXPECT_EQ(output.getFirstInstanceMemRequirementInBytes(64, {}), 0u);
    const NetworkOutput unnamed = NetworkOutput::Builder().network(network).inputTensor(produced).build();
    EXPECT_EQ(unnamed.getName(), "NetworkOutput" + std::to_string(unnamed.getId()));

    Network loaded;
    std::shared_ptr<vexa_file::TarReader> noArchive;
    // The network's order puts the input before both outputs, so each output finds its producer
    // when it loads.
    for (const std::shared_ptr<Layer> &layer : network.getLayers())
        Layer::deserialize(noArchive, nlohmann::json::parse(layer->architectureJson().dump()), &loaded);
    ASSERT_EQ(loaded.getLayers().size(), 3u);
    const auto reloaded = std::dynamic_pointer_cast<NetworkOutput>(loaded.getLayers()[1]);
    // The cast gives null if the second layer is of another type, which would make the lines below
    // dereference null.
    ASSERT_NE(reloaded, nullptr);
    EXPECT_EQ(reloaded->getName(), "y");
    // The connection is rebuilt inside the loaded network: the output reads the loaded input's
    // tensor.
    EXPECT_EQ(reloaded->getFeatureInput().value(), loaded.getLayers()[0]->getFeatureOutput().value());
    EXPECT_EQ(reloaded->getFeatureOutput()->getOriginalId(), output.getFeatureOutput()->getId());

    // Stamping: the input adds the batch dimension unless its dimensions include it.
    const VexaImplementation::TensorPlacement gpu(VexaImplementation::TensorPlacement::MemDevices::GPU, 0);
    // The short overload takes the batch size, so {3, 4} becomes {32, 3, 4}.
    const std::shared_ptr<VexaImplementation::Layer> stampedInput = input.stamp(gpu, 32);
    EXPECT_EQ(stampedInput->getName(), "x");
    EXPECT_EQ(stampedInput->createFeatureOutputTensor()->getDimensions(), (std::vector<uint64_t>{32, 3, 4}));
    const NetworkInput batched =
        NetworkInput::Builder().network(network).dimensions({3, 4}).dataType(DataType::FP32).dimensionsIncludeBatch(true).build();
    EXPECT_EQ(batched.stamp(gpu, 32)->createFeatureOutputTensor()->getDimensions(), (std::vector<uint64_t>{3, 4}));
    // The full overload connects to an already stamped parent and needs the interface tensor that
    // joins them, which must be the output layer's feature input.
    EXPECT_EQ(output.stamp(gpu, stampedInput, nullptr, produced, false)->getName(), "y");
    EXPECT_TRUE(isFailedCheck(thrownText([&] { output.stamp(gpu, stampedInput, nullptr, output.getFeatureOutput().value(), false); }),
                              "connectingApiTensor == featureInput.value()"));
    // An input has no parent to be stamped behind, so the full overload is a dead end. The first
    // letter is left out so either case matches.
    EXPECT_TRUE(VexaTest::contains(thrownText([&] { input.stamp(gpu, nullptr, nullptr, produced, false); }), "nreachable"));
    // A pass-through input adds no tensor of its own, and stamping it is refused.
    const NetworkInput passThrough = NetworkInput::Builder().network(network).passThroughSource(produced).build();
    EXPECT_TRUE(isFailedCheck(thrownText([&] { passThrough.stamp(gpu, 32); }), "!passThroughSource_.has_value()"));
}

// An output of another type than its producer converts through a TypeConverter in front of it.
TEST(NetworkOutputLayer, AnotherTypeIsConvertedThroughATypeConverter) {
    Network network;
    // The builder's returned copy is gone after this statement; the tensor stays usable because
    // the network still holds the layer.
    const Tensor produced =
        NetworkInput::Builder().network(network).dimensions({2}).dataType(DataType::FP32).build().getFeatureOutput().value();
    const NetworkOutput output =
        NetworkOutput::Builder().network(network).name("half").inputTensor(produced).dataType(DataType::FP16).build();
    // Input, inserted converter and output make three, against two when the types match.
    ASSERT_EQ(network.getLayers().size(), 3u);
    EXPECT_EQ(network.getLayers()[1]->getLayerType(), "TypeConverter");
    EXPECT_EQ(output.getFeatureOutput()->getDataType(), DataType::FP16);
}
