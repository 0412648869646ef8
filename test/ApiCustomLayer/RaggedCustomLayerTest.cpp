// The custom layer over ragged interfaces: its refusals, the offsets port, the partition the
// outputs keep, what placement asks of the row partition, the stamped layer, and its JSON.
#include "CustomLayerTestSupport.h"

#include "DeepLearning/Implementation/Layers/RaggedCustomLayer.h"
#include "Layers/Framework/LayerTestDoubles.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using namespace CustomLayerTest;
using Vexa::CustomLayer;
using Vexa::RaggedTensor;
using VexaTest::thrownText;

namespace {

// With these sizes an offsets tensor has kRows + 1 = 4 entries, and a packed values tensor is {8,
// 2}: the capacity over the whole batch comes first, then the width of one value.
constexpr uint64_t kRows = 3, kCapacity = 8, kWidth = 2;

// The dimensions are taken as complete, with the batch already in them. That is what lets a packed
// {8, 2} tensor and a 4-entry offsets tensor enter the network with exactly those shapes.
Tensor batchIncludedInput(Vexa::Network &network, const std::string &name, std::vector<uint64_t> dimensions, DataType type) {
    return Vexa::NetworkInput::Builder().network(network).name(name).dimensions(dimensions).dataType(type).dimensionsIncludeBatch(true).build().getFeatureOutput().value();
}

/// y = 2 a + b over the packed values.
DynamicExpression twiceAPlusB() { return fromOutputs(Expression::outputs({{"y", in("a") * 2.0 + in("b")}})); }

// Each call makes a new values tensor around the offsets it is given. Two calls with the same
// offsets therefore give distinct tensors on one partition, while two offsets tensors of equal
// shape count as two partitions.
RaggedTensor ragged(const Tensor &offsets) { return RaggedTensor(Tensor(DataType::FP32, {kCapacity, kWidth}), offsets); }

// The defaults fit the two-input, parameterless case, so a test passes just what it wants to vary.
// A different expression must come with input names that match what it reads, as the reserved-name
// case does.
CustomLayer raggedLayer(const std::vector<CustomLayer::RaggedInterface> &interfaces,
                        std::vector<std::shared_ptr<Vexa::ParameterSpecification>> parameters = {},
                        DynamicExpression expression = twiceAPlusB(), std::vector<std::string> inputNames = {"a", "b"}) {
    return CustomLayer(expression, inputNames, {"y"}, interfaces, {}, parameters, false, false);
}

}  // namespace

TEST(RaggedCustomLayer, InterfacesShareOnePartitionAndGetAnOffsetsPort) {
    // The two offsets tensors agree in type and shape, so the checks below can tell the interfaces
    // apart by tensor identity alone.
    const Tensor offsets(DataType::UINT32, {kRows + 1}), otherOffsets(DataType::UINT32, {kRows + 1});
    const RaggedTensor a = ragged(offsets), b = ragged(offsets), c = ragged(otherOffsets), d = ragged(otherOffsets);
    const CustomLayer layer = raggedLayer({{{"a", a}, {"b", b}}, {{"a", c}, {"b", d}}});
    EXPECT_TRUE(layer.isRagged());
    // The count is per interface: two values ports plus one offsets port. The two interfaces do
    // not add up to six here.
    EXPECT_EQ(layer.physicalInputPortCount(), 3u);
    // The order is interface by interface, with the values in input-name order and the offsets
    // last. Connection types index this list, so otherOffsets is 1 * 3 + 2 = 5.
    EXPECT_EQ(layer.getAllInputTensors(),
              (std::vector<Tensor>{a.getValues(), b.getValues(), offsets, c.getValues(), d.getValues(), otherOffsets}));
    EXPECT_EQ(layer.getConnectionType(otherOffsets), 5);
    EXPECT_EQ(layer.getInputPortName(offsets), "__vexa_ragged_offsets@interface0");
    const RaggedTensor y1 = layer.getRaggedOutput("y", 1);
    EXPECT_TRUE(y1.sharesPartitionWith(c)) << "an output keeps its interface's partition";
    EXPECT_EQ(y1.getValuesDimensions(), (std::vector<uint64_t>{kCapacity, kWidth}));
    // Looking an interface up by its input tensors must find the output that the index 1 gave, not
    // create a new one; comparing ids shows that.
    EXPECT_EQ(layer.getRaggedOutputInterface({{"a", c}, {"b", d}}).at("y").getId(), y1.getId());
    EXPECT_EQ(thrownText([&] { layer.getRaggedOutput("z", 0); }), "Ragged CustomLayer has no output named 'z'.");

    // Outputs are released only once the offsets port is connected as well.
    CustomLayer walking = layer;
    // Connections are recorded on a copy, which leaves layer itself untouched. The copy still
    // refers to the same output tensors, as the comparison with layer.getOutput shows.
    walking.informThatInputConnectionMade(a.getValues());
    walking.informThatInputConnectionMade(b.getValues());
    EXPECT_TRUE(walking.getOutputsFromInput(a.getValues()).empty());
    walking.informThatInputConnectionMade(offsets);
    // Connecting the third port completes interface 0, so its output is released. The output of
    // interface 1 stays back because none of its inputs has been connected.
    EXPECT_EQ(walking.getOutputsFromInput(offsets), std::vector<Tensor>{layer.getOutput("y", 0)});

    // A ragged layer's memory is its packed tensors, whatever the batch.
    const VexaImplementation::TensorPlacement gpu(VexaImplementation::TensorPlacement::MemDevices::GPU, 0);
    EXPECT_EQ(layer.getFirstInstanceMemRequirementInBytes(1, gpu), layer.getFirstInstanceMemRequirementInBytes(64, gpu));
    // A dense layer with the same expression has no offsets port, which makes the port stride
    // visible. Interface 2, port 1 encodes as 2 * 2 + 1 = 5 here and as 2 * 3 + 1 = 7 for the
    // ragged layer.
    const CustomLayer dense(twiceAPlusB(), {{{"a", Tensor(DataType::FP32, {2})}, {"b", Tensor(DataType::FP32, {2})}}}, {},
                            false, false);
    EXPECT_EQ(dense.encodeInputConnection(2, 1), 5u);
    EXPECT_EQ(layer.encodeInputConnection(2, 1), 7u);
}

TEST(RaggedCustomLayer, RefusalsInTheirOrder) {
    const Tensor offsets(DataType::UINT32, {kRows + 1}), otherOffsets(DataType::UINT32, {kRows + 1});
    const RaggedTensor a = ragged(offsets), b = ragged(offsets), c = ragged(otherOffsets);
    // Construction is wrapped in a function so that the exception is raised inside thrownText in
    // the loop, not while the table itself is being built.
    struct Case {
        const char *what;
        std::function<void()> make;
        std::string message;
    };
    // The expression really reads the reserved name, so the declared names and the expression
    // agree and the refusal can be about the name itself.
    const DynamicExpression reserved = fromOutputs(Expression::outputs({{"y", in("a") + in(Vexa::RAGGED_OFFSETS_INPUT_NAME)}}));
    // Where a case could trip more than one rule, the expected text fixes which is reported. In
    // the capacity case, interface 1 holds a 16-row and an 8-row tensor on the same offsets; the
    // partition rule passes and the shape of 'a' is compared with interface 0.
    const std::vector<Case> cases = {
        {"two partitions in one interface", [&] { raggedLayer({{{"a", a}, {"b", c}}}); },
         "All RaggedTensor inputs in one CustomLayer interface must share the exact same row partition."},
        {"another capacity",
         [&] { raggedLayer({{{"a", a}, {"b", b}}, {{"a", RaggedTensor(Tensor(DataType::FP32, {kCapacity * 2, kWidth}), otherOffsets)}, {"b", c}}}); },
         "CustomLayer input tensor 'a' must have the same shape and dtype across all input interfaces. Interface 0 has "
         "DataType fp32\nDimensions [8 2]\n, but interface 1 has DataType fp32\nDimensions [16 2]\n."},
        {"another offsets type",
         [&] {
             // Both inputs of interface 1 share this tensor and keep the values shape, so the
             // earlier partition and shape rules are met and the UINT64 offsets are the one
             // difference left.
             const Tensor wide(DataType::UINT64, {kRows + 1});
             raggedLayer({{{"a", a}, {"b", b}}, {{"a", ragged(wide)}, {"b", ragged(wide)}}});
         },
         "Ragged CustomLayer interfaces must agree on batch size, packed capacity, and offsets dtype."},
        {"the reserved name", [&] { raggedLayer({{{"a", a}, {Vexa::RAGGED_OFFSETS_INPUT_NAME, b}}}, {}, reserved, {"a", Vexa::RAGGED_OFFSETS_INPUT_NAME}); },
         "Ragged CustomLayer input name collides with Vexa's reserved offsets input name."},
        {"batch validity",
         [&] {
             // The first of the two trailing flags turns batch validity on. The expression reads
             // the mask as well, so the flag and the expression are consistent with each other.
             CustomLayer(fromOutputs(Expression::outputs({{"y", in("a") * in(Vexa::BATCH_VALIDITY_MASK_NAME)}})), {"a"}, {"y"},
                         std::vector<CustomLayer::RaggedInterface>{{{"a", a}}}, {}, {}, true, false);
         },
         "Ragged CustomLayer does not yet support usesBatchValidity()."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(thrownText(c.make), c.message) << c.what;
}

TEST(RaggedCustomLayer, TrainingAsksForFullOffsetsAndTheStampMakesARaggedLayer) {
    const Tensor offsets(DataType::UINT32, {kRows + 1});
    const RaggedTensor a = ragged(offsets), b = ragged(offsets);
    // The parameter w has shape {2} and broadcasts over the 8 packed rows. It gives the second
    // layer something to train, which the first layer lacks.
    const DynamicExpression scaled = fromOutputs(Expression::outputs({{"y", in("a") * in("w") + in("b")}}));
    const CustomLayer frozen = raggedLayer({{{"a", a}, {"b", b}}});
    const CustomLayer trained = raggedLayer({{{"a", a}, {"b", b}}}, {constantParameter("w", {kWidth}, 1.0f)}, scaled);
    // Full offsets are asked for when the layer has a parameter and the inference flag is false.
    // Either a layer without parameters or a true flag is enough to drop the request.
    EXPECT_FALSE(frozen.raggedTrainingMayNeedFullOffsets(false));
    EXPECT_TRUE(trained.raggedTrainingMayNeedFullOffsets(false));
    EXPECT_FALSE(trained.raggedTrainingMayNeedFullOffsets(true));
    // Placement follows the answers above: 4 where full offsets may be needed, 2 where they are
    // not, and 0 for a values tensor, which is not a partition at all.
    EXPECT_EQ(trained.getRaggedPartitionRequirementForPlacement(offsets, false), 4);
    EXPECT_EQ(trained.getRaggedPartitionRequirementForPlacement(offsets, true), 2);
    EXPECT_EQ(frozen.getRaggedPartitionRequirementForPlacement(offsets, false), 2);
    EXPECT_EQ(trained.getRaggedPartitionRequirementForPlacement(a.getValues(), false), 0);

    const VexaImplementation::TensorPlacement gpu(VexaImplementation::TensorPlacement::MemDevices::GPU, 0);
    const auto physical = std::dynamic_pointer_cast<VexaImplementation::RaggedCustomLayer>(
        trained.stamp(gpu, nullptr, nullptr, a.getValues(), true));
    ASSERT_NE(physical, nullptr);
    EXPECT_EQ(physical->getType(), "RaggedCustomLayer");
    // The offsets come after the declared inputs, so their port is 2, the number of values inputs.
    // The API layer's port order and the stamped layer's must stay the same.
    EXPECT_EQ(physical->getInputNames(), (std::vector<std::string>{"a", "b", Vexa::RAGGED_OFFSETS_INPUT_NAME}));
    EXPECT_EQ(physical->getRowOffsetsInputPort(), 2u);
}

TEST(RaggedCustomLayer, SavesAndReloadsWithItsPartition) {
    Vexa::Network network("ragged");
    const Tensor offsets = batchIncludedInput(network, "offsets", {kRows + 1}, DataType::UINT32);
    const Tensor av = batchIncludedInput(network, "a", {kCapacity, kWidth}, DataType::FP32);
    const Tensor bv = batchIncludedInput(network, "b", {kCapacity, kWidth}, DataType::FP32);
    // The explicit row bound of 4 is what the reloaded output is checked for at the end; both
    // tensors must carry it along with the shared offsets.
    const RaggedTensor a(av, offsets, 4), b(bv, offsets, 4);
    // The second interface swaps a and b. Both applications thus use the same offsets tensor but
    // produce separate outputs, giving two entries in the saved output interfaces.
    const CustomLayer layer = CustomLayer::Builder()
                                  .network(network)
                                  .expression(twiceAPlusB())
                                  .inputInterface(CustomLayer::RaggedInterface{{"a", a}, {"b", b}})
                                  .inputInterface(CustomLayer::RaggedInterface{{"a", b}, {"b", a}})
                                  .build();
    const nlohmann::json document = layer.architectureJson();
    EXPECT_EQ(document.at("use_ragged"), true);
    EXPECT_EQ(document.at("ragged_output_interfaces").size(), 2u);

    Vexa::Network loaded("loaded");
    std::shared_ptr<vexa_file::TarReader> noArchive;
    // Replay follows the order of addition. The three inputs were added before the custom layer,
    // so its saved tensor ids can be resolved when its turn comes.
    for (const auto &saved : network.getLayers())
        Vexa::Layer::deserialize(noArchive, saved->architectureJson(), &loaded);
    std::shared_ptr<CustomLayer> rebuilt;
    for (const auto &candidate : loaded.getLayers())
        if (auto custom = std::dynamic_pointer_cast<CustomLayer>(candidate))
            rebuilt = custom;
    ASSERT_NE(rebuilt, nullptr);
    ASSERT_TRUE(rebuilt->isRagged());
    const RaggedTensor y = rebuilt->getRaggedOutput("y", 1);
    // Reloaded tensors are found through the ids they had when saved, so the expected token is
    // looked up by the original id and not compared with offsets directly.
    EXPECT_EQ(y.getRowPartitionToken(), loaded.getApiTensorByOriginalId(offsets.getId()));
    EXPECT_EQ(y.getMaxValuesPerRow(), 4u) << "a saved row bound is kept";

    // The edits that redirect offsets use the id of av, a tensor the network does know. The id can
    // be resolved, and the refusal is about the partitions no longer matching.
    std::vector<std::pair<std::function<void(nlohmann::json &)>, std::string>> cases = {
        {[](nlohmann::json &j) { j["ragged_output_interfaces"].erase(1); },
         "Serialized ragged CustomLayer interface metadata does not match its application count."},
        {[&](nlohmann::json &j) { j["ragged_input_interfaces"][0]["b"]["offsets"]["id"] = av.getId(); },
         "Serialized ragged CustomLayer inputs in one application do not share offsets."},
        {[&](nlohmann::json &j) { j["ragged_output_interfaces"][0]["y"]["offsets"]["id"] = av.getId(); },
         "Serialized ragged CustomLayer output must preserve its application's input offsets."},
    };
    for (const auto &[change, message] : cases) {
        // Every case starts from a fresh copy of the good document, so one edit cannot cause the
        // refusal expected of the next.
        nlohmann::json changed = document;
        change(changed);
        EXPECT_EQ(thrownText([&] { CustomLayer::deserialize(noArchive, changed, &network); }), message);
    }
}

// Inference reads the row partition's device active count: the stamped layer runs over the packed
// values that the count covers. The layer is wired by hand so the count can differ from what any
// offsets would give.
TEST(RaggedCustomLayer, TheStampedLayerRunsOverThePackedValues) {
    using VexaImplementation::Stream;
    const Tensor offsets(DataType::UINT32, {kRows + 1});
    const RaggedTensor a = ragged(offsets), b = ragged(offsets);
    const CustomLayer layer = raggedLayer({{{"a", a}, {"b", b}}});
    const VexaImplementation::TensorPlacement gpu(VexaImplementation::TensorPlacement::MemDevices::GPU, 0);
    const auto physical = layer.stamp(gpu, nullptr, nullptr, a.getValues(), true);
    // Five of the eight packed rows are active, so 5 * 2 = 10 of the 16 floats are meaningful in
    // the output.
    const uint32_t active = 5;
    std::vector<float> aValues(kCapacity * kWidth), bValues(kCapacity * kWidth);
    // Halves and small integers are exact in float, which is why the results can be compared for
    // equality. For i = 3, a is 1.5 and b is 7, so y is 2 * 1.5 + 7 = 10.
    for (uint64_t i = 0; i < aValues.size(); ++i) {
        aValues[i] = 0.5f * static_cast<float>(i);
        bValues[i] = 10.0f - static_cast<float>(i);
    }
    VexaTest::CallLog log;
    VexaTest::ProbeLayer aSource("a", log), bSource("b", log), countSource("count", log), consumer("consumer", log);
    aSource.makeSource(VexaTest::deviceTensor<float>(DataType::FP32, {kCapacity, kWidth}, aValues), Stream(0));
    bSource.makeSource(VexaTest::deviceTensor<float>(DataType::FP32, {kCapacity, kWidth}, bValues), Stream(0));
    countSource.makeSource(VexaTest::deviceTensor<uint32_t>(DataType::UINT32, {1}, std::vector<uint32_t>{active}), Stream(0));
    // The last argument is the input port on the stamped layer: a, b, then the offsets port. Port
    // 2 receives the one-element active count here instead of a 4-entry offsets tensor.
    aSource.connectToNextLayer(physical.get(), 0, 0);
    bSource.connectToNextLayer(physical.get(), 0, 1);
    countSource.connectToNextLayer(physical.get(), 0, 2);
    physical->connectToNextLayer(&consumer);
    // The stages are compiled and initialized from the sources to the consumer, after all
    // connections are made.
    for (VexaImplementation::Layer *stage : std::vector<VexaImplementation::Layer *>{&aSource, &bSource, &countSource, physical.get(), &consumer}) {
        stage->compile();
        stage->initialize();
    }
    // Just the sources are run by hand; the stamped layer does its work as their outputs reach it,
    // so its output can be read straight after this loop.
    for (VexaTest::ProbeLayer *source : {&countSource, &aSource, &bSource})
        source->forward(std::nullopt, false, kCapacity);
    const std::vector<float> y = VexaTest::readTensor<float>(*physical->getFeatureOutput());
    // The comparison stops at the active rows. Nothing is asserted about the three rows beyond the
    // count.
    for (uint64_t i = 0; i < active * kWidth; ++i)
        EXPECT_EQ(y[i], 2.0f * aValues[i] + bValues[i]) << i;
}
