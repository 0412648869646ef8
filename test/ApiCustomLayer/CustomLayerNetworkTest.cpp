// The interface custom layer in a network: the graph walk over shared tensors, its memory estimate,
// a two-interface layer placed and run on emulated GPU 0 against a host reference, and the same
// network rebuilt from its architecture JSON at another batch size.
#include "CustomLayerTestSupport.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace CustomLayerTest;
using Vexa::CustomLayer;
using VexaTest::thrownText;

namespace {

// The expression names the inputs a and b, and the tests below pass no name lists, so each
// interface they build has to be keyed by exactly those two names.
DynamicExpression sumOfInputs() { return fromOutputs(Expression::outputs({{"y", in("a") + in("b")}})); }

/// y = x * w + z, w a parameter of four elements starting at 0.5.
DynamicExpression scaledSum() {
    // The roles of x and z are not symmetric, so swapping them gives a different result. With w =
    // 0.5, x = -1 and z = 3, y is 2.5; with the two swapped it is 0.5.
    return fromOutputs(Expression::outputs({{"y", in("x") * in("w") + in("z")}}));
}

// Members are initialized in declaration order and the struct depends on it: the tensors need the
// network, and the layer needs both. Moving `network` or `layer` up or down would use a member
// before it is constructed.
struct TwoInterfaceNetwork {
    Vexa::Network network{"custom"};
    Tensor x = networkInput(network, "x", {4});
    Tensor z = networkInput(network, "z", {4});
    // Both interfaces share the one parameter w. The second feeds the same two tensors with their
    // roles swapped, so x and z each reach the layer twice and a mix-up of the interfaces shows in
    // the output values.
    CustomLayer layer = CustomLayer::Builder()
                            .network(network)
                            .expression(scaledSum())
                            .inputNames({"x", "z"})
                            .inputInterface(CustomLayer::Interface{{"x", x}, {"z", z}})
                            .inputInterface(CustomLayer::Interface{{"x", z}, {"z", x}})
                            .parameter(constantParameter("w", {4}, 0.5f))
                            .build();

    // The outputs are attached in the constructor body because the layer has to be built first.
    // The names y0 and y1 are the keys under which expectForwardMatchesHost reads the inference
    // results.
    TwoInterfaceNetwork() {
        networkOutput(network, "y0", layer.getOutput("y", 0));
        networkOutput(network, "y1", layer.getOutput("y", 1));
    }
};

/// Runs one inference batch and checks both outputs against y0 = x w + z and y1 = z w + x.
void expectForwardMatchesHost(Vexa::Network &network, uint32_t batchSize) {
    auto placed = placeForInference(network, batchSize);
    // Every x, z and w here is a small multiple of a power of two, so products and sums are exact
    // in float. The z pattern repeats every five elements, which does not line up with the rows of
    // four, so neighbouring rows differ.
    const auto xValue = [](uint64_t i) { return 0.25f * static_cast<float>(i) - 1.0f; };
    const auto zValue = [](uint64_t i) { return 3.0f - 0.5f * static_cast<float>(i % 5); };
    const auto outputs = placed->infer({{"x", hostBatch({batchSize, 4}, xValue)}, {"z", hostBatch({batchSize, 4}, zValue)}});
    std::vector<float> y0, y1;
    // The ull suffix makes the multiplication 64 bits wide, matching the index. The 0.5 below is
    // the starting value of w, so the reference holds only for a network whose parameter still has
    // that value.
    for (uint64_t i = 0; i < batchSize * 4ull; ++i) {
        y0.push_back(xValue(i) * 0.5f + zValue(i));
        y1.push_back(zValue(i) * 0.5f + xValue(i));
    }
    // Exact comparison is possible because no value is rounded. For i = 1, x is -0.75 and z is
    // 2.5, so y0 is 2.125 and y1 is 0.5.
    EXPECT_EQ(hostValues(outputs.at("y0")), y0);
    EXPECT_EQ(hostValues(outputs.at("y1")), y1);
}

}  // namespace

TEST(CustomLayerGraph, SharedTensorsAreHandedOutRoundRobinAndOutputsReleasedOncePerWalk) {
    const Tensor t(DataType::FP32, {3}), u(DataType::FP32, {3}), v(DataType::FP32, {3});
    // All three tensors have the same shape and type, so the layer has to tell them apart by
    // identity. t serves as a in both interfaces, while u and v each serve as b in one.
    CustomLayer layer(sumOfInputs(), {{{"a", t}, {"b", u}}, {{"a", t}, {"b", v}}}, {}, false, false);
    // An input's number is interface * 2 + input position, so t owns 0 and 2. Each call moves on
    // to the tensor's next connection and wraps around, so these calls depend on their order.
    EXPECT_EQ(layer.getConnectionType(t), 0);
    EXPECT_EQ(layer.getConnectionType(t), 2);
    EXPECT_EQ(layer.getConnectionType(t), 0);
    // v is input 1 of interface 1, which gives 1 * 2 + 1 = 3. With a single connection it has
    // nothing to rotate through.
    EXPECT_EQ(layer.getConnectionType(v), 3);
    // Outputs are numbered on their own scale. With one output per interface, y of interface 1 is
    // 1 * 1 + 0 = 1.
    EXPECT_EQ(layer.getConnectionType(layer.getOutput("y", 1)), 1);
    // Three calls have been made for t, so the next would give 2. The reset starts the rotation
    // again at 0.
    layer.resetGraphTraversalState();
    EXPECT_EQ(layer.getConnectionType(t), 0);
    EXPECT_EQ(thrownText([&] { layer.getConnectionType(Tensor(DataType::FP32, {3})); }),
              "Tensor is not connected to this CustomLayer.");

    // A shared tensor lists every port it feeds. The interface suffix is there to tell several
    // interfaces apart, and the single-interface layer below reports a bare name.
    EXPECT_EQ(layer.getInputPortName(t), "a@interface0, a@interface1");
    EXPECT_EQ(layer.getInputPortName(v), "b@interface1");
    EXPECT_EQ(layer.getOutputPortName(layer.getOutput("y", 1)), "y@interface1");
    EXPECT_EQ(CustomLayer(sumOfInputs(), {{{"a", t}, {"b", u}}}, {}, false, false).getInputPortName(u), "b");

    // t alone completes neither interface: interface 0 still waits for u and interface 1 for v, so
    // no output is ready.
    layer.informThatInputConnectionMade(t);
    EXPECT_TRUE(layer.getOutputsFromInput(t).empty());
    layer.informThatInputConnectionMade(u);
    // u completes interface 0, and its output can be fetched through t although u arrived last.
    // Fetching it also uses it up for this walk.
    EXPECT_EQ(layer.getOutputsFromInput(t), std::vector<Tensor>{layer.getOutput("y", 0)});
    layer.informThatInputConnectionMade(v);
    EXPECT_EQ(layer.getOutputsFromInput(v), std::vector<Tensor>{layer.getOutput("y", 1)});
    EXPECT_TRUE(layer.getOutputsFromInput(t).empty()) << "each interface's outputs come once per walk";
    // After the reset all three inputs arrive before anything is asked, so a single query through
    // t releases the outputs of both interfaces, in interface order.
    layer.resetGraphTraversalState();
    layer.informThatInputConnectionMade(t);
    layer.informThatInputConnectionMade(u);
    layer.informThatInputConnectionMade(v);
    EXPECT_EQ(layer.getOutputsFromInput(t), (std::vector<Tensor>{layer.getOutput("y", 0), layer.getOutput("y", 1)}));
    EXPECT_EQ(thrownText([&] { layer.informThatInputConnectionMade(layer.getOutput("y", 0)); }),
              "CustomLayer informed of connection for unknown input tensor.");
    EXPECT_EQ(thrownText([&] { layer.outputTensorDimensionsIncludeBatch(t); }), "Tensor is not an output of this CustomLayer.");
}

TEST(CustomLayerGraph, MemoryCountsEachInputOnceAndChecksItsProducts) {
    const Tensor t(DataType::FP32, {3}), u(DataType::FP32, {3}), v(DataType::FP32, {3});
    const CustomLayer layer(sumOfInputs(), {{{"a", t}, {"b", u}}, {{"a", t}, {"b", v}}}, {}, false, false);
    const VexaImplementation::TensorPlacement gpu(VexaImplementation::TensorPlacement::MemDevices::GPU, 0);
    // Three distinct inputs and two outputs of 12 bytes per example.
    EXPECT_EQ(layer.getFirstInstanceMemRequirementInBytes(1, gpu), 60u);
    // A batch of zero is estimated as a batch of one, not as zero bytes.
    EXPECT_EQ(layer.getFirstInstanceMemRequirementInBytes(0, gpu), 60u);
    EXPECT_EQ(layer.getFirstInstanceMemRequirementInBytes(10, gpu), 600u);

    // The mask is read by the expression but is not listed in the interface, so the estimate has
    // to add it separately.
    const DynamicExpression masked =
        fromOutputs(Expression::outputs({{"y", in("a") * in(Vexa::BATCH_VALIDITY_MASK_NAME)}}));
    const CustomLayer withMask(masked, {{{"a", t}}}, {}, true, false);
    // Per example this is 12 bytes for a, 12 for y and 4 more for the mask, doubled for the batch
    // of two.
    EXPECT_EQ(withMask.getFirstInstanceMemRequirementInBytes(2, gpu), 2u * (12 + 12 + 4));

    // Declared outputs and a non-zero contract build nothing, so a huge tensor allocates nothing.
    const Tensor huge(DataType::FP32, {uint64_t{1} << 40});
    const CustomLayer large(fromOutputs(Expression::outputs({{"y", in("a") * 2.0}})), {"a"}, {"y"}, {{{"a", huge}}},
                            {{{"y", huge}}}, {}, 1, false, false, {}, {}, std::nullopt);
    // Input and output take 2^42 bytes each per example, 2^43 together. Times a batch of 2^30 that
    // is 2^73, past the range of uint64_t, so the estimate must throw instead of wrapping.
    EXPECT_EQ(thrownText([&] { large.getFirstInstanceMemRequirementInBytes(1u << 30, gpu); }),
              "CustomLayer first-instance memory requirement overflows uint64_t.");
}

TEST(CustomLayerNetwork, TwoInterfacesRunOnTheGpuAndReloadFromTheirJson) {
    TwoInterfaceNetwork net;
    expectForwardMatchesHost(net.network, 2);

    const nlohmann::json document = net.layer.architectureJson();
    EXPECT_EQ(document.at("factory"), "learning");
    EXPECT_EQ(document.at("layer_type"), "custom_layer");
    // A dense layer writes use_ragged as false and leaves the ragged keys out. The refusal test
    // below relies on this when it flips the flag and expects the metadata to be missing.
    EXPECT_EQ(document.at("use_ragged"), false);
    EXPECT_FALSE(document.contains("ragged_input_interfaces"));
    EXPECT_EQ(document.at("input_interfaces").size(), 2u);
    EXPECT_EQ(document.at("parameters").at("w").at("name"), "w");

    Vexa::Network loaded("loaded");
    // With a null archive reader only the JSON is available. The rebuilt w must therefore get its
    // 0.5 from the initializer described there.
    std::shared_ptr<vexa_file::TarReader> noArchive;
    for (const auto &layer : net.network.getLayers())
        Vexa::Layer::deserialize(noArchive, layer->architectureJson(), &loaded);
    // The loaded network also holds input and output layers, so the cast picks out the custom
    // layer among them.
    std::shared_ptr<CustomLayer> rebuilt;
    for (const auto &layer : loaded.getLayers())
        if (auto custom = std::dynamic_pointer_cast<CustomLayer>(layer))
            rebuilt = custom;
    // This is an ASSERT because the lines after it dereference the pointer.
    ASSERT_NE(rebuilt, nullptr);
    // Interface 1 feeds z to the name x, so this also shows that the swapped wiring survived the
    // round trip.
    EXPECT_EQ(rebuilt->getInputInterface(1).at("x"), loaded.getApiTensorByOriginalId(net.z.getId()))
        << "inputs are the loaded network's own tensors";
    // A rebuilt tensor keeps the id it had in the source network as its original id, which is how
    // the two networks' tensors are matched.
    EXPECT_EQ(rebuilt->getOutput("y", 1).getOriginalId(), net.layer.getOutput("y", 1).getId());
    EXPECT_EQ(rebuilt->architectureJson().at("expression"), document.at("expression"));
    // The source network ran at batch 2. Running the copy at 3 shows that the saved expression has
    // no batch size fixed in it.
    expectForwardMatchesHost(loaded, 3);
}

TEST(CustomLayerJson, RefusalsOfTheDocument) {
    TwoInterfaceNetwork net;
    const nlohmann::json document = net.layer.architectureJson();
    std::shared_ptr<vexa_file::TarReader> noArchive;
    struct Case {
        const char *what;
        std::function<void(nlohmann::json &)> change;
        std::string message;
    };
    // Some cases break two rules to pin the order of the checks. The version case also turns
    // layer_type into a number, so the version must be refused before that field is looked at; the
    // dense-flags case also lacks ragged metadata, yet the flags are reported.
    const std::vector<Case> cases = {
        {"version", [](nlohmann::json &j) { j["version"] = "1.1.0"; j["layer_type"] = 3; },
         "Unsupported version in CustomLayer::deserialize: 1.1.0"},
        {"layer type", [](nlohmann::json &j) { j["layer_type"] = "fully_connected"; },
         "Layer type mismatch in CustomLayer::deserialize: fully_connected"},
        {"retired mask key", [](nlohmann::json &j) { j["uses_batch_validity_mask"] = false; },
         "CustomLayer field uses_batch_validity_mask is no longer supported; use uses_batch_validity."},
        {"parameters as an array", [](nlohmann::json &j) { j["parameters"] = nlohmann::json::array(); },
         "CustomLayer parameters must be an object keyed by parameter name."},
        {"ragged with dense flags", [](nlohmann::json &j) { j["use_ragged"] = true; j["requires_full_batch"] = true; },
         "Serialized ragged CustomLayer cannot use dense placement-batch semantics."},
        {"ragged without its metadata", [](nlohmann::json &j) { j["use_ragged"] = true; },
         "Serialized ragged CustomLayer is missing ragged interface metadata."},
    };
    for (const Case &c : cases) {
        // Each case edits its own copy, so one change cannot hide or trigger the message of the
        // next.
        nlohmann::json changed = document;
        c.change(changed);
        EXPECT_EQ(thrownText([&] { CustomLayer::deserialize(noArchive, changed, &net.network); }), c.message) << c.what;
    }

    // Construction goes through with a contract of 1, as for the huge tensor above. The refusal
    // comes only when the JSON is requested.
    const CustomLayer unanalysed(sumOfInputs(), {"a", "b"}, {"y"}, {{{"a", net.x}, {"b", net.z}}}, {}, {}, 1, false, false,
                                 {}, {}, std::nullopt);
    EXPECT_EQ(thrownText([&] { unanalysed.architectureJson(); }),
              "CustomLayer serialization invariant violated: generic CustomLayer instances must have a verified symbolic "
              "ExpressionDefinition before they are added to a model.");
}

TEST(CustomLayerNetwork, APlacedNetworkSavesItsParametersAndLoadsAtAnotherBatch) {
    // The process id keeps test processes running at the same time out of each other's directory.
    // Leftovers under a reused id are removed before the directory is created.
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("vexa_custom_layer_" + std::to_string(::getpid()));
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    {
        // The inner scope destroys the source network before the load, so the loaded one can only
        // draw on what was written to disk.
        TwoInterfaceNetwork net;
        placeForInference(net.network, 2)->save(directory.string(), false, false);
    }
    Vexa::Network loaded("custom");
    loaded.load(directory.string());
    // The network was saved while placed at batch 2 and must run at 3, with w still at 0.5.
    expectForwardMatchesHost(loaded, 3);
    std::filesystem::remove_all(directory);
}
