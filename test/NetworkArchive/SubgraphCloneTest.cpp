// Cloning the layers behind some outputs of one network into another: remapped inputs, fresh
// tensors per clone, prefixed names and clone-source keys that survive a save and load and let
// two compositions exchange their training state.
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Implementation/Parameter/Parameterizable.h"

#include "ArchiveTestLayers.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

using namespace ArchiveTest;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

namespace {

// Registers the input layer in the network as it builds it, so calling this has a lasting effect
// beyond the returned tensor. The dimensions leave out the batch: run() feeds {2, 4} to an input
// declared as {4}.
Tensor input(Vexa::Network &network, const std::string &name, std::vector<uint64_t> dims = {4}) {
    return Vexa::NetworkInput::Builder().network(network).name(name).dimensions(dims).dataType(DataType::FP32).build()
        .getFeatureOutput()
        .value();
}

/// x -> Scale -> output "y".
struct Member {
    // Must stay declared before x, because members initialize in declaration order and x is built
    // by adding a layer to this network.
    Vexa::Network network{"member"};
    Tensor x = input(network, "x");
    Member() {
        const Tensor y(DataType::FP32, {4});
        // Added after the input and before the output, which puts Scale at index 1 of the member's
        // layers. The clone-source keys checked below end in that index.
        Scale(x, y).addToNetwork(&network);
        Vexa::NetworkOutput::Builder().network(network).name("y").inputTensor(y).dataType(DataType::FP32).build();
    }
};

/// Both members cloned behind one shared input "x", exported as "y0" and "y1".
void compose(Vexa::Network &destination, Member &first, Member &second) {
    // Added first, so the shared input is layer 0. Each pass of the loop then adds a Scale and an
    // output, giving x, scale 0, y0, scale 1, y1; the tests index layers by this order.
    const Tensor shared = input(destination, "x");
    Member *members[] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        Vexa::ApiTensorRemap remap;
        // Mapping the member's input to the shared tensor keeps its input layer out of the clone.
        // Without it each member would bring an "x" of its own under its prefix.
        remap.map(members[i]->x, shared);
        const Vexa::ApiSubgraphCloneResult result = destination.cloneSubgraphInto(
            members[i]->network, {"y"}, remap, {"member_" + std::to_string(i) + "/", true, true});
        // The clone stops at the tensor behind the source's "y" and does not copy the output layer
        // itself, so the destination has to export that tensor under a new name.
        Vexa::NetworkOutput::Builder().network(destination).name("y" + std::to_string(i))
            .inputTensor(result.namedTensors.at("y")).dataType(DataType::FP32).build();
    }
}

// Waits for the events that place() hands back before returning, so callers can run or save the
// network at once. The 2 matches the leading dimension of the tensor run() feeds.
std::shared_ptr<Vexa::PlacedNetwork> placeForInference(Vexa::Network &network) {
    std::vector<VexaImplementation::Event> events;
    std::shared_ptr<Vexa::PlacedNetwork> placed = network.place(2, events, true);
    for (VexaImplementation::Event &event : events)
        event.synchronize();
    return placed;
}

// Feeds the same eight values on each call, -1.0 to 0.75 in steps of 0.25, so two networks of the
// same shape can differ in their outputs only through their parameters.
Vexa::PlacedNetwork::TensorMap run(Vexa::PlacedNetwork &placed) {
    VexaImplementation::Tensor x(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                 VexaImplementation::TensorDescriptor(DataType::FP32, {2, 4}));
    for (uint64_t i = 0; i < 8; ++i)
        x.getMemPtr<float>()[i] = 0.25f * static_cast<float>(i) - 1.0f;
    return placed.infer({{"x", x}});
}

}  // namespace

TEST(SubgraphClone, TwoMembersCloneApartAndTheirKeysSurviveASaveAndLoad) {
    Member first, second;
    Vexa::Network composed("composed");
    compose(composed, first, second);
    const nlohmann::json document = composed.architectureJson();
    // An assertion rather than an expectation, because the checks below index layers up to 3.
    ASSERT_EQ(document.at("layers").size(), 5u) << "x, two scales, two outputs";
    const nlohmann::json &keys = document.at("clone_source_keys");
    ASSERT_EQ(keys.size(), 2u);
    // The key joins the clone's prefix with the layer's index in the source network, not in the
    // composition: both scales were layer 1 of their member, though they sit at 1 and 3 here. The
    // prefix alone keeps the two keys apart.
    EXPECT_EQ(keys[0].at("key"), "member_0/layer_index:1");
    EXPECT_EQ(keys[1].at("key"), "member_1/layer_index:1");
    EXPECT_NE(document.at("layers")[1].at("output").at("id"), document.at("layers")[3].at("output").at("id"))
        << "each clone has tensors of its own";
    EXPECT_EQ(document.at("layers")[1].at("input").at("id"), composed.getLayers()[0]->getFeatureOutput()->getId())
        << "the remapped input is read";

    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("vexa_subgraph_clone_" + std::to_string(::getpid()));
    // Clears anything an earlier process with the same id left behind; removing a path that does
    // not exist is not an error.
    std::filesystem::remove_all(directory);
    composed.save(directory.string(), false);
    Vexa::Network loaded("composed");
    loaded.load(directory.string());
    std::filesystem::remove_all(directory);
    // Compares the whole key list, so both its order and its text must come back unchanged.
    EXPECT_EQ(loaded.architectureJson().at("clone_source_keys"), keys);

    // The loaded composition takes every parameter of the original by clone-source key.
    std::shared_ptr<Vexa::PlacedNetwork> source = placeForInference(composed);
    std::shared_ptr<Vexa::PlacedNetwork> destination = placeForInference(loaded);
    // The two placements must disagree before the copy. If they already agreed, the equality
    // checked after it would pass even if nothing had been copied.
    EXPECT_NE(VexaTest::readTensor<float>(run(*destination).at("y0")), VexaTest::readTensor<float>(run(*source).at("y0")));
    destination->copyMatchingTrainingStateFrom(*source);
    const Vexa::PlacedNetwork::TensorMap expected = run(*source), actual = run(*destination);
    // Both outputs are compared exactly. Checking y1 as well as y0 would catch a copy that matched
    // only one member or swapped the two.
    for (const char *name : {"y0", "y1"})
        EXPECT_EQ(VexaTest::readTensor<float>(actual.at(name)), VexaTest::readTensor<float>(expected.at(name))) << name;
}

TEST(SubgraphClone, RefusalsNameWhatIsWrong) {
    Member member;
    Vexa::Network destination("d");
    // Shaped {3} against the member's {4} to provoke the shape refusal. It also makes the
    // destination start with one layer, which the layer count further down includes.
    const Tensor other = input(destination, "x", {3});
    Vexa::ApiTensorRemap remap;
    EXPECT_EQ(thrownText([&] { destination.cloneSubgraphInto(member.network, {}, remap, {}); }),
              "cloneSubgraphInto requires at least one output name.");
    EXPECT_EQ(thrownText([&] { destination.cloneSubgraphInto(member.network, {"z"}, remap, {}); }),
              "cloneSubgraphInto: network 'member' has no NetworkOutput named 'z'.");
    EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { remap.map(member.x, other); }), "ApiTensorRemap shape mismatch: source "));
    // The shape matches here, so only the data type can be the reason for the refusal.
    EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { remap.map(member.x, Tensor(DataType::FP16, {4})); }),
                                     "ApiTensorRemap dtype mismatch: source "));
    // Same shape and type, so a and b differ only in identity and the conflict check is the one
    // that fires.
    const Tensor a = Tensor(DataType::FP32, {4}), b = Tensor(DataType::FP32, {4});
    // Succeeds only if the two refused calls above left no entry for member.x, since a second
    // destination for one source is refused. Repeating the identical pair is allowed.
    remap.map(member.x, a);
    remap.map(member.x, a);
    EXPECT_EQ(thrownText([&] { remap.map(member.x, b); }),
              "ApiTensorRemap source tensor " + std::to_string(member.x.getOriginalId()) +
                  " was mapped to two different destination tensors.");
    EXPECT_TRUE(isFailedCheck(thrownText([&] { remap.contains(Tensor()); }), "sourceTensor.isInitialized()"));

    // Without a remap the member's own input is cloned, under the prefix.
    const Vexa::ApiSubgraphCloneResult result = destination.cloneSubgraphInto(member.network, {"y"}, {}, {"m/", false, true});
    // The destination's own x, the cloned x and the cloned Scale. The refused clones above added
    // nothing, and the member's output layer is not carried over.
    EXPECT_EQ(destination.getLayers().size(), 3u);
    EXPECT_EQ(destination.architectureJson().at("layers")[1].at("name"), "m/x");
    EXPECT_EQ(result.namedTensors.at("y").getDimensions(), (std::vector<uint64_t>{4}));
    // The result is looked up by the source tensor's original id, and the cloned input appears in
    // it because it was not remapped.
    EXPECT_EQ(result.clonedTensorsBySourceOriginalId.count(member.x.getOriginalId()), 1u);
}

// A clone of a network loaded with its parameters starts from the saved values, not from its
// initializer: the clone computes what the saved network computed.
TEST(SubgraphClone, AClonedLoadedLayerKeepsItsSavedParameters) {
    Member member;
    std::shared_ptr<Vexa::PlacedNetwork> original = placeForInference(member.network);
    // Taken before saving, as the reference the clone must reproduce.
    const std::vector<float> expected = VexaTest::readTensor<float>(run(*original).at("y"));
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("vexa_loaded_clone_" + std::to_string(::getpid()));
    std::filesystem::remove_all(directory);
    // Saved from the placed network, which holds the parameter values, whereas the first test
    // saves the unplaced one.
    original->save(directory.string(), true, false);
    Vexa::Network loaded("member");
    loaded.load(directory.string());

    Vexa::Network composed("composed");
    const Tensor shared = input(composed, "x");
    Vexa::ApiTensorRemap remap;
    // The remap must name the loaded network's own input tensor, because member.x belongs to a
    // different network. Layer 0 is the input, as Member adds it first.
    remap.map(loaded.getLayers()[0]->getFeatureOutput().value(), shared);
    const Vexa::ApiSubgraphCloneResult result = composed.cloneSubgraphInto(loaded, {"y"}, remap, {"m/", true, true});
    Vexa::NetworkOutput::Builder().network(composed).name("y").inputTensor(result.namedTensors.at("y")).dataType(DataType::FP32).build();
    std::shared_ptr<Vexa::PlacedNetwork> clone = placeForInference(composed);
    // Exact equality holds only if the clone carries the saved values; freshly initialized ones
    // would give other outputs, as the first test shows for two separate placements.
    EXPECT_EQ(VexaTest::readTensor<float>(run(*clone).at("y")), expected);
    // Removed only after the clone has been placed and run, so the files are there through every
    // step that might read them.
    std::filesystem::remove_all(directory);
}
