// FiniteCheck: the builder's and loader's rules, the pass-through forward and the refusal of NaN
// through a placed network, the once-per-layer warning, the ragged graph walk and JSON.
#include "DeepLearning/Api/Layers/Utility/FiniteCheck.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"

#include "Support/ThrownText.h"
#include "TensorOperationsTestSupport.h"

#include <cmath>
#include <limits>

using namespace TensorOperationsTest;
using Vexa::FiniteCheck;
using Vexa::RaggedTensor;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

namespace {

// A FiniteCheck hands its input on under a new tensor id and, when enabled, looks for NaN and
// infinity on the way. The tests start with the builder's limits and the memory request, then run
// a placed network with clean and with damaged data, and end with JSON and the ragged graph walk.
// In the ragged form the layer has two inputs, values and partition token, and must see both
// before its output goes on. Loader refusals go through one helper that rebuilds the surrounding
// layers first and then calls the FiniteCheck loader by itself.
const VexaImplementation::TensorPlacement kGpu(VexaImplementation::TensorPlacement::MemDevices::GPU, 0);
const VexaImplementation::TensorPlacement kCpu(VexaImplementation::TensorPlacement::MemDevices::CPU);

// Four rows share room for 16 values of 3 channels. The damaged documents further down use 5 rows
// and 17 values, each one off from these numbers.
RaggedTensor raggedTokens(Vexa::Network &network) {
    return Vexa::RaggedNetworkInput::Builder()
        .network(network)
        .name("tokens")
        .valuesDataType(DataType::FP32)
        .trailingDimensions({3})
        .maxTotalValues(16)
        .batchSize(4)
        .build();
}

// Returns the text thrown while loading one FiniteCheck document, or "<no exception>". The other
// layers are copied into a fresh network first, because the document refers to their tensors.
std::string loadText(const Vexa::Network &source, const nlohmann::json &document) {
    Vexa::Network loaded;
    std::shared_ptr<vexa_file::TarReader> noArchive;
    // The type name compared here is "FiniteCheck", while the JSON field holds "finite_check".
    // Mixing up the two would load the layer under test along with its surroundings.
    for (const auto &layer : source.getLayers())
        if (layer->getLayerType() != "FiniteCheck")
            Vexa::Layer::deserialize(noArchive, layer->architectureJson(), &loaded);
    // The class's own loader is called, not the general one that chooses a class from the
    // document, so a document with a foreign layer type still reaches the FiniteCheck type check.
    return thrownText([&] { FiniteCheck::deserialize(document, &loaded); });
}

}  // namespace

TEST(FiniteCheckLayer, BuilderRulesAndMemory) {
    Vexa::Network network;
    const Tensor x = networkInput(network, "x", {3});
    const Tensor codes = networkInput(network, "codes", {3}, DataType::INT32);
    // The first three cases end in a setter. The last one has an input but no network, which is
    // found at build.
    const std::vector<std::pair<std::function<void()>, std::string>> failedChecks = {
        {[&] { FiniteCheck::Builder().network(network).network(network); }, "!_network.has_value()"},
        {[&] { FiniteCheck::Builder().featureInput(x).featureInput(x); }, "!_featureInput.has_value()"},
        {[&] { FiniteCheck::Builder().featureInput(Tensor()); }, "featureInput.isInitialized()"},
        {[&] { FiniteCheck::Builder().featureInput(x).build(); }, "_network.has_value()"},
    };
    for (const auto &[misuse, condition] : failedChecks)
        EXPECT_TRUE(isFailedCheck(thrownText(misuse), condition)) << condition << ": " << thrownText(misuse);
    EXPECT_EQ(thrownText([&] { FiniteCheck::Builder().network(network).featureInput(x).checkForward(false).checkBackward(false).build(); }),
              "FiniteCheck must check forward, backward, or both.");
    EXPECT_EQ(thrownText([&] { FiniteCheck::Builder().network(network).featureInput(x).maxReportedIndices(33).build(); }),
              "FiniteCheck maxReportedIndices exceeds the supported maximum of 32.");

    // The limit is inclusive: 32 builds here, and 33 was refused just above.
    const FiniteCheck check = FiniteCheck::Builder().network(network).featureInput(x).maxReportedIndices(32).build();
    EXPECT_EQ(check.getFeatureOutput()->getDimensions(), x.getDimensions());
    // The output has the input's shape but is a tensor of its own, so the graph can tell checked
    // values from unchecked ones.
    EXPECT_NE(check.getFeatureOutput()->getId(), x.getId());
    // Of these four cases only the enabled check of FP32 values on the GPU asks for memory.
    // Placing it on the CPU, disabling it or feeding it INT32 values, which cannot hold NaN or
    // infinity, brings the request to 0.
    EXPECT_EQ(check.getFirstInstanceMemRequirementInBytes(8, kGpu), 424u);
    EXPECT_EQ(check.getFirstInstanceMemRequirementInBytes(8, kCpu), 0u);
    EXPECT_EQ(FiniteCheck::Builder().network(network).featureInput(x).enabled(false).build().getFirstInstanceMemRequirementInBytes(8, kGpu), 0u);
    EXPECT_EQ(FiniteCheck::Builder().network(network).featureInput(codes).build().getFirstInstanceMemRequirementInBytes(8, kGpu), 0u);
    EXPECT_EQ(thrownText([&] { check.getConnectionType(codes); }), "Tensor is not connected to this FiniteCheck layer.");
    // The layer's own output is passed where a connected input is expected, so stamping has to
    // refuse it.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { check.stamp(kGpu, nullptr, nullptr, *check.getFeatureOutput(), false); }), "knownInput"));
}

TEST(FiniteCheckLayer, PassesFiniteValuesRefusesNaNAndWarnsOncePerLayer) {
    Vexa::Network network("checked");
    const Tensor x = networkInput(network, "x", {4});
    const Tensor checked = FiniteCheck::Builder().network(network).featureInput(x).tensorLabel("act").build().getFeatureOutput().value();
    networkOutput(network, "y", checked);

    // The capture spans two inferences so that a repeated warning would show up in the text. It
    // ends before the NaN batch is run.
    testing::internal::CaptureStderr();
    VexaImplementation::Tensor batch = hostBatch({2, 4});
    const std::vector<float> passed = hostValues(inferOnce(network, 2, {{"x", batch}}).at("y"));
    inferOnce(network, 2, {{"x", batch}});
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(passed, hostValues(batch));
    const std::string warning = "Vexa warning: FiniteCheck layer is enabled label=\"act\" api_layer_id=";
    ASSERT_NE(warnings.find(warning), std::string::npos) << warnings;
    // The search resumes one character past the first match, so finding nothing means that the
    // warning appears exactly once.
    EXPECT_EQ(warnings.find(warning, warnings.find(warning) + 1), std::string::npos) << "placed twice, warned once";

    // In a batch of shape [2, 4], element 5 is channel 1 of the second example. It is the only
    // damaged element, which is why the report must count nan=1.
    batch.getMemPtr<float>()[5] = std::nanf("");
    const std::string refusal = thrownText([&] { inferOnce(network, 2, {{"x", batch}}); });
    EXPECT_NE(refusal.find("FiniteCheck detected non-finite values: label=\"act\""), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("nan=1"), std::string::npos) << refusal;
}

TEST(FiniteCheckLayer, DenseJsonDefaultsAndRefusals) {
    Vexa::Network network;
    const Tensor x = networkInput(network, "x", {3});
    // Two flags are set to false, the opposite of their loading defaults. The default test below
    // can then tell a default from a value left over in the document.
    const FiniteCheck check = FiniteCheck::Builder().network(network).featureInput(x).failOnNonFinite(false).checkBackward(false).build();
    const nlohmann::json j = check.architectureJson();
    EXPECT_EQ(j.at("layer_type"), "finite_check");
    EXPECT_EQ(j.at("version"), "1.1.0");
    EXPECT_EQ(j.at("use_ragged"), false);
    EXPECT_FALSE(j.contains("ragged_feature_input"));
    EXPECT_EQ(loadText(network, j), "<no exception>");

    // A document of version 1.0.0 without the optional keys must still load. Both flags saved as
    // false come back as true, since their keys are gone.
    nlohmann::json bare = j;
    for (const char *key : {"tensor_label", "enabled", "check_forward", "check_backward", "fail_on_non_finite", "max_reported_indices"})
        bare.erase(key);
    bare["version"] = "1.0.0";
    {
        Vexa::Network loaded;
        std::shared_ptr<vexa_file::TarReader> noArchive;
        Vexa::Layer::deserialize(noArchive, network.getLayers()[0]->architectureJson(), &loaded);
        Vexa::Layer::deserialize(noArchive, bare, &loaded);
        const nlohmann::json reloaded = loaded.getLayers().back()->architectureJson();
        EXPECT_EQ(reloaded.at("enabled"), true);
        EXPECT_EQ(reloaded.at("check_forward"), true);
        EXPECT_EQ(reloaded.at("check_backward"), true);
        EXPECT_EQ(reloaded.at("fail_on_non_finite"), true);
        EXPECT_EQ(reloaded.at("max_reported_indices"), 8);
    }
    // Each case changes one key of a valid document. Turning off check_forward is enough to leave
    // nothing to check, because this layer was built with check_backward already off.
    const std::vector<std::tuple<std::string, nlohmann::json, std::string>> refusals = {
        {"version", "2.0.0", "Unsupported version in FiniteCheck::deserialize: 2.0.0"},
        {"layer_type", "reshape", "Layer type mismatch in FiniteCheck::deserialize: reshape"},
        {"check_forward", false, "Deserialized FiniteCheck must check forward, backward, or both."},
        {"max_reported_indices", 33, "Deserialized FiniteCheck max_reported_indices exceeds the supported maximum."},
    };
    for (const auto &[key, value, message] : refusals) {
        nlohmann::json document = j;
        document[key] = value;
        EXPECT_EQ(loadText(network, document), message) << key;
    }
}

TEST(FiniteCheckLayer, RaggedWalkRequirementAndJson) {
    Vexa::Network network("ragged");
    const RaggedTensor tokens = raggedTokens(network);
    // Not const, because the graph walk below records in the layer which inputs have arrived.
    FiniteCheck check = FiniteCheck::Builder().network(network).featureInput(tokens).build();
    ASSERT_TRUE(check.isRagged());
    const RaggedTensor output = check.getRaggedFeatureOutput().value();
    EXPECT_TRUE(output.sharesPartitionWith(tokens));
    EXPECT_EQ(output.getValues(), check.getFeatureOutput().value());
    // The order is part of the expectation: values first, then the token, whose connection type is
    // 1.
    EXPECT_EQ(check.getAllInputTensors(), (std::vector<Tensor>{tokens.getValues(), tokens.getRowPartitionToken()}));
    EXPECT_EQ(check.getConnectionType(tokens.getRowPartitionToken()), 1);
    EXPECT_EQ(check.getRaggedPartitionRequirementForInput(tokens.getRowPartitionToken()),
              VexaImplementation::RaggedPartitionRequirement::DEVICE_ACTIVE_COUNT);
    EXPECT_EQ(check.getRaggedPartitionRequirementForInput(tokens.getValues()), 0);
    // The packed values already start with their capacity dimension, so no batch dimension may be
    // put in front of them.
    EXPECT_TRUE(check.outputTensorDimensionsIncludeBatch(output.getValues()));

    // The output goes downstream once, after both the values and the token have arrived.
    check.informThatInputConnectionMade(tokens.getValues());
    EXPECT_TRUE(check.getOutputsFromInput(tokens.getValues()).empty());
    check.informThatInputConnectionMade(tokens.getRowPartitionToken());
    EXPECT_EQ(check.getOutputsFromInput(tokens.getRowPartitionToken()).size(), 1u);
    // The first request has handed the output on. A second one gets nothing, so layers downstream
    // are not visited twice.
    EXPECT_TRUE(check.getOutputsFromInput(tokens.getRowPartitionToken()).empty());
    // The reset forgets both arrivals. With only the token announced again the layer must wait,
    // which it would not do if the earlier arrival of the values were still counted.
    check.resetGraphTraversalState();
    check.informThatInputConnectionMade(tokens.getRowPartitionToken());
    EXPECT_TRUE(check.getOutputsFromInput(tokens.getRowPartitionToken()).empty());

    const nlohmann::json j = check.architectureJson();
    EXPECT_EQ(j.at("use_ragged"), true);
    EXPECT_EQ(loadText(network, j), "<no exception>");
    nlohmann::json otherValues = j;
    // The id of the layer's output replaces that of its input, so the ragged description and the
    // feature input name different tensors.
    otherValues["ragged_feature_input"]["values"]["id"] = j.at("feature_output").at("id");
    EXPECT_EQ(loadText(network, otherValues), "FiniteCheck serialized ragged feature_input must reference the ragged values tensor.");
    nlohmann::json otherBatch = j;
    otherBatch["ragged_feature_input"]["batch_size"] = 5;
    EXPECT_EQ(loadText(network, otherBatch), "FiniteCheck serialized ragged input metadata does not match reconstructed tensors.");
    nlohmann::json otherCapacity = j;
    otherCapacity["ragged_feature_output"]["max_total_values"] = 17;
    EXPECT_EQ(loadText(network, otherCapacity),
              "FiniteCheck serialized ragged output must preserve the input values descriptor and row partition.");
    nlohmann::json bounded = j;
    // The input has no per-row bound, so an output claiming a bound of 3 does not match it.
    bounded["ragged_feature_output"]["max_values_per_row"] = 3;
    EXPECT_EQ(loadText(network, bounded), "FiniteCheck serialized ragged output max_values_per_row does not match its input.");
}
