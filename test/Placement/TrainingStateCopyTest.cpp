// Training-state copies between placed networks and loads from a saved archive: storage, optimizer
// state and hyper-parameters, exactly or by clone-source key, each done when the call returns.
#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Layers/Learning/TrainableLayer.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Optimizer.h"
#include "DeepLearning/Implementation/Parameter/Parameterizable.h"
#include "DeepLearning/Implementation/Parameter/PhysicalParameter.h"

#include "PlacementTestLayers.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"
#include "Utilities/TarFile/TarWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <unistd.h>

using namespace PlacementTest;
using VexaTest::deviceTensor;
using VexaTest::readTensor;
using VexaTest::thrownText;

namespace {

/// Gives `parameter` storage of `dims` holding `value`.
void placeStorage(VexaImplementation::PhysicalParameter &parameter, std::vector<uint64_t> dims, float value) {
    // The storage is FP32 on GPU 0 whatever the caller's parameter is for, which is what
    // readTensor<float> relies on when the tests read it back.
    parameter.compileStorage(VexaImplementation::Tensor(VexaTest::gpu0(), VexaImplementation::TensorDescriptor(DataType::FP32, dims)));
    VexaImplementation::Stream stream(0);
    parameter.getStorage()->fill(value, stream);
    // The fill is queued on a local stream. Waiting here lets later copies, which may use other
    // streams, see the finished values.
    stream.synchronize();
}

/// An interface trainable layer with parameters of the given shapes ("w0", "w1", ...).
class Params : public Vexa::TrainableLayer {
   public:
    // Names follow the position in the list: shapes {2, 4} and {3} give "w0" with eight elements
    // and "w1" with three. The initializer only completes the specification; the values the tests
    // compare come from the fill in placeByHand.
    explicit Params(std::vector<std::vector<uint64_t>> shapes) {
        for (size_t i = 0; i < shapes.size(); ++i) {
            Vexa::ParameterSpecification::Builder builder;
            builder.name("w" + std::to_string(i)).shape(shapes[i]).dtype(DataType::FP32)
                .initializer(std::make_shared<Vexa::Glorot>()).trainable(true);
            addParameter(std::make_shared<Vexa::ParameterSpecification>(builder.build()));
        }
        // The tensors and the initialized flag are set by hand, because no graph-building call
        // connects this layer before it joins a network.
        featureInputs = {tensor()};
        featureOutputs = {tensor()};
        initialized = true;
    }
    std::shared_ptr<Vexa::Layer> clone() const override { return std::make_shared<Params>(*this); }
    std::string getLayerType() const override { return "Params"; }
    nlohmann::json architectureJson() const override { return TrainableLayer::architectureJson(); }
    // The physical side is built by placeByHand, so this override exists only to make the class
    // concrete and yields no layer.
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement,
                                                     std::shared_ptr<VexaImplementation::Layer>, std::shared_ptr<Vexa::Layer>,
                                                     Tensor, bool) const override {
        return nullptr;
    }
};

/// A compiled optimizer with one state tensor "velocity" and one hyper-parameter "t".
class StateOptimizer : public VexaImplementation::Optimizer {
   public:
    // The state is itself a physical parameter, named "velocity", which is how velocity() finds it
    // again. Its shape is fixed at three elements whatever the weight's shape, so a saved state
    // file for it must hold 3 * 4 = 12 bytes.
    StateOptimizer(float velocity, float t) : Optimizer(1), t(t) {
        auto state = std::make_shared<VexaImplementation::PhysicalParameter>("velocity", false, std::vector<uint64_t>{3},
                                                                             DataType::FP32);
        placeStorage(*state, {3}, velocity);
        addParameter(state);
        // Set by hand, since compile below is empty and the state storage already exists.
        compiled = true;
    }
    void compile(const VexaImplementation::Tensor &, VexaImplementation::Stream &, bool) override {}
    void updateWeights(uint32_t) override {}
    ScalarMap updateHyperParameters(uint64_t, uint64_t, uint64_t) override { return {}; }
    // Reports the current t and forms a pair with restoreHyperParameters, which reads the same
    // key. A map without "t" makes the restore throw from at().
    ScalarMap getAllHyperParameters() override { return {{"t", t}}; }
    void restoreHyperParameters(const ScalarMap &values) override { t = values.at("t"); }
    std::shared_ptr<Optimizer> clone() const override { return nullptr; }
    // Reads the tensor back from the device on each call, so it shows what a copy or load really
    // wrote. Missing storage throws from value().
    std::vector<float> velocity() { return readTensor<float>(getParameter("velocity")->getStorage().value()); }
    float t;
};

// The physical counterpart of a Params layer: a Layer that can be registered in a stamp and a
// Parameterizable whose parameters can be found there. Its computing methods are empty because
// only the parameters matter to these tests.
class ParameterHolder : public VexaImplementation::Layer, public VexaImplementation::Parameterizable {
   protected:
    void infer(std::optional<VexaImplementation::Tensor>, std::optional<VexaImplementation::Tensor>,
               VexaImplementation::Stream) override {}
    void backProp(std::optional<VexaImplementation::Tensor>, std::optional<VexaImplementation::Tensor>,
                  std::optional<VexaImplementation::Tensor>, VexaImplementation::Stream) override {}
};

/// A network whose layers may carry clone-source keys.
class KeyedNetwork : public Vexa::Network {
   public:
    using Vexa::Network::Network;
    // Calling it again for the same layer replaces the key. The tests set keys before placing the
    // network and place it again after a change.
    void setCloneSourceKey(uint64_t layerId, std::string key) { cloneSourceKeyByLayerId[layerId] = std::move(key); }
};

/// One placed network over `layers`, each parameter's storage filled with `value` (plus its index)
/// and given a StateOptimizer of velocity `value` and hyper-parameter t = `value`.
struct Placed {
    // The maps below point to the same parameter and optimizer objects that this network holds, so
    // a test sees the effect of a copy or load through them.
    std::shared_ptr<Vexa::PlacedNetwork> placed;
    // Keyed by interface layer id and parameter name, such as "5:w0" for the first parameter of
    // layer 5. The optimizers map uses the same keys.
    std::map<std::string, std::shared_ptr<VexaImplementation::PhysicalParameter>> physical;
    std::map<std::string, std::shared_ptr<StateOptimizer>> optimizers;
};

// Builds the physical side without stamping: one holder per layer, filled with freshly stamped
// parameters, then registered under the layer's id. All parameters get the same value, so with 7
// both w0 and w1 hold 7 throughout, as do each velocity and t.
Placed placeByHand(const KeyedNetwork &network, const std::vector<std::shared_ptr<Params>> &layers, float value,
                   size_t stamps = 1) {
    Placed result;
    // The stamps start empty. An empty layer list still gives a placed network with the requested
    // number of stamps.
    std::vector<VexaImplementation::StampedNetwork> stamped(stamps);
    for (const auto &layer : layers) {
        auto holder = std::make_shared<ParameterHolder>();
        for (const auto &parameterDefinition : layer->getParameters()) {
            auto parameter = parameterDefinition->stamp();
            // The shape comes from the specification, so value() requires that one was set.
            placeStorage(*parameter, parameterDefinition->getShape().value(), value);
            auto optimizer = std::make_shared<StateOptimizer>(value, value);
            parameter->setOptimizer(optimizer);
            holder->addParameter(parameter);
            const std::string key = std::to_string(layer->getId()) + ":" + parameterDefinition->getName();
            result.physical[key] = parameter;
            result.optimizers[key] = optimizer;
        }
        // Every stamp gets the same holder. Two stamps therefore share one set of parameters,
        // which is enough for testing the stamp count.
        for (auto &stamp : stamped)
            stamp.apiLayerToPhysicalLayerShared[layer->getId()] = holder;
    }
    result.placed = std::make_shared<Vexa::PlacedNetwork>("net", network, stamped);
    return result;
}

std::vector<float> storage(const Placed &placed, const std::string &key) {
    return readTensor<float>(placed.physical.at(key)->getStorage().value());
}

}  // namespace

TEST(TrainingStateCopy, ExactCopyMovesStorageOptimizerStateAndHyperParametersUnlessOptimizersReset) {
    for (bool reset : {false, true}) {
        KeyedNetwork network("net");
        auto layer = std::make_shared<Params>(std::vector<std::vector<uint64_t>>{{2, 4}, {3}});
        layer->addToNetwork(&network);
        // The source holds 7 and the destination 1 everywhere, so each result shows which side it
        // came from.
        Placed source = placeByHand(network, {layer}, 7.0f);
        // Done after the source is placed and before the destination is, so only the destination
        // is placed from a network whose optimizers were reset.
        if (reset)
            network.resetOptimizers();
        Placed destination = placeByHand(network, {layer}, 1.0f);
        destination.placed->copyTrainingStateFrom(*source.placed);
        const std::string w0 = std::to_string(layer->getId()) + ":w0";
        // The weights move in both rounds; w0 of shape {2, 4} has eight elements.
        EXPECT_EQ(storage(destination, w0), std::vector<float>(8, 7.0f)) << "done on return";
        // With a reset the destination keeps its own velocity and t of 1, otherwise both become 7.
        EXPECT_EQ(destination.optimizers.at(w0)->velocity(), std::vector<float>(3, reset ? 1.0f : 7.0f));
        EXPECT_EQ(destination.optimizers.at(w0)->t, reset ? 1.0f : 7.0f);
    }
}

TEST(TrainingStateCopy, RefusalsNameTheParameterAndLeaveNoCopyRunning) {
    KeyedNetwork network("net");
    auto layer = std::make_shared<Params>(std::vector<std::vector<uint64_t>>{{2, 4}, {3}});
    layer->addToNetwork(&network);
    Placed destination = placeByHand(network, {layer}, 1.0f);
    // The layers are the same on both sides, so one stamp against two is the only difference left
    // to refuse.
    Placed twoStamps = placeByHand(network, {layer}, 7.0f, 2);
    EXPECT_EQ(thrownText([&] { destination.placed->copyTrainingStateFrom(*twoStamps.placed); }),
              "Cannot copy placed-network training state between networks with different stamp counts.");

    // The source's second parameter has another shape: the first one's copy is complete anyway.
    Placed mismatched = placeByHand(network, {std::make_shared<Params>(std::vector<std::vector<uint64_t>>{{2, 4}, {5}})}, 7.0f);
    // The source was placed from a separate Params object, so its holder is also registered under
    // the destination layer's id; without that the lookup would not reach the parameters. The
    // right side of an assignment is evaluated first since C++17, so begin() still sees the one
    // existing entry before the left side can insert another.
    mismatched.placed->getStampedNetwork(0).apiLayerToPhysicalLayerShared[layer->getId()] =
        mismatched.placed->getStampedNetwork(0).apiLayerToPhysicalLayerShared.begin()->second;
    // w0 matches on both sides and passes. The refusal comes at w1, where three elements meet
    // five.
    EXPECT_EQ(thrownText([&] { destination.placed->copyTrainingStateFrom(*mismatched.placed); }),
              "Cannot copy placed-network training state for api layer " + std::to_string(layer->getId()) +
                  " parameter 'w1': source and destination tensor descriptors differ.");
    // The destination started at 1, so reading 7 shows that w0 was copied before the exception and
    // isn't rolled back.
    EXPECT_EQ(storage(destination, std::to_string(layer->getId()) + ":w0"), std::vector<float>(8, 7.0f));

    KeyedNetwork empty("empty");
    Placed nothing = placeByHand(empty, {}, 1.0f);
    // The stamp counts are compared even when the destination has no parameters to fill.
    EXPECT_EQ(thrownText([&] { nothing.placed->copyTrainingStateFrom(*twoStamps.placed); }),
              "Cannot copy placed-network training state between networks with different stamp counts.");
    // The source here has no keyed parameters either, which the next test shows to be an error
    // once the destination has something to match. The temporary source lives until the end of the
    // statement.
    EXPECT_NO_THROW(nothing.placed->copyMatchingTrainingStateFrom(*placeByHand(empty, {}, 2.0f).placed))
        << "no trainable parameters: nothing to do, the source is not inspected";
}

TEST(TrainingStateCopy, MatchingCopyFollowsCloneSourceKeys) {
    KeyedNetwork sourceNetwork("source"), destinationNetwork("destination");
    // The three layers have identical shapes, so only the keys can decide what is copied.
    auto a = std::make_shared<Params>(std::vector<std::vector<uint64_t>>{{4}});
    auto b = std::make_shared<Params>(std::vector<std::vector<uint64_t>>{{4}});
    auto c = std::make_shared<Params>(std::vector<std::vector<uint64_t>>{{4}});
    a->addToNetwork(&sourceNetwork);
    b->addToNetwork(&destinationNetwork);
    c->addToNetwork(&destinationNetwork);
    Placed source = placeByHand(sourceNetwork, {a}, 7.0f);
    Placed destination = placeByHand(destinationNetwork, {b, c}, 1.0f);
    EXPECT_EQ(thrownText([&] { destination.placed->copyMatchingTrainingStateFrom(*source.placed); }),
              "Cannot copy matching placed-network training state: source network has no clone-source keyed trainable "
              "parameters.");

    // With a key on the source alone the complaint moves from the source having no keys to the
    // destination having no match.
    sourceNetwork.setCloneSourceKey(a->getId(), "encoder");
    source = placeByHand(sourceNetwork, {a}, 7.0f);
    EXPECT_EQ(thrownText([&] { destination.placed->copyMatchingTrainingStateFrom(*source.placed); }),
              "Cannot copy matching placed-network training state: no destination parameters matched clone-source keyed "
              "source parameters.");

    // Only b gets the key. Placing the destination again also resets both of its layers to 1, so
    // the checks below start from known values.
    destinationNetwork.setCloneSourceKey(b->getId(), "encoder");
    destination = placeByHand(destinationNetwork, {b, c}, 1.0f);
    destination.placed->copyMatchingTrainingStateFrom(*source.placed);
    EXPECT_EQ(storage(destination, std::to_string(b->getId()) + ":w0"), std::vector<float>(4, 7.0f));
    EXPECT_EQ(storage(destination, std::to_string(c->getId()) + ":w0"), std::vector<float>(4, 1.0f)) << "no key: left alone";
}

namespace {

/// A saved archive "net" in a fresh directory: the model document and fp32 files of given sizes.
class SavedArtifact {
   public:
    // Each entry of files gives a name, a size in bytes and the float to repeat. The counter
    // advances once per object, so several artifacts can exist side by side in one test, as in
    // RefusalsComeBeforeAnyRead.
    SavedArtifact(const nlohmann::json &model, const std::map<std::string, std::pair<uint64_t, float>> &files)
        : directory(std::filesystem::temp_directory_path() /
                    ("vexa_artifact_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++))) {
        std::filesystem::remove_all(directory);
        VexaImplementation::TensorPlacement host(VexaImplementation::TensorPlacement::MemDevices::CPU);
        const std::string text = model.dump();
        // The model text is stored as raw bytes with no terminating zero; the tensor's size is the
        // text's length.
        VexaImplementation::Tensor document(host, VexaImplementation::TensorDescriptor(DataType::UINT8, {text.size()}));
        std::memcpy(document.getMemPtr<uint8_t>(), text.data(), text.size());
        vexa_file::TarWriter writer("net", 1ull << 30, 1ull << 20);
        writer.addArchiveFile("net.vexa.json", document);
        // Holds a handle to every tensor until createArchive has returned, whatever the writer
        // itself keeps.
        std::vector<VexaImplementation::Tensor> kept{document};
        for (const auto &[name, sizeAndValue] : files) {
            VexaImplementation::Tensor bytes(host, VexaImplementation::TensorDescriptor(DataType::UINT8, {sizeAndValue.first}));
            // Integer division writes whole floats only: 32 bytes take eight, while 31 bytes take
            // seven and leave the last three bytes unwritten. The odd size is there for the size
            // check, not for its content.
            for (uint64_t i = 0; i < sizeAndValue.first / 4; ++i)
                std::memcpy(bytes.getMemPtr<uint8_t>() + 4 * i, &sizeAndValue.second, 4);
            writer.addArchiveFile(name, bytes);
            kept.push_back(bytes);
        }
        writer.createArchive(directory, false);
    }
    // The archive vanishes with the object, so a load must finish while the artifact is still in
    // scope.
    ~SavedArtifact() { std::filesystem::remove_all(directory); }
    std::string path() const { return directory.string(); }

   private:
    static int &counter() {
        static int value = 0;
        return value;
    }
    std::filesystem::path directory;
};

nlohmann::json savedModel(const std::string &layerName, const std::string &storageFile) {
    // Describes one layer with one parameter, w0, whose optimizer state names v.bin and a t of 9.
    // The layer can be found in two ways: by layer_name for the same-network load, or by the key
    // "encoder", which refers to it by its index 0. The braces carry meaning: a list of string-led
    // pairs becomes an object, and the extra pair around it makes an array.
    return {{"layers",
             {{{"layer_name", layerName},
               {"parameters",
                {{"w0", {{"storage_file", storageFile}, {"optimizer", {{"velocity_tensor", "v.bin"}, {"t", 9}}}}}}}}}},
            {"clone_source_keys", {{{"layer_index", 0}, {"key", "encoder"}}}}};
}

}  // namespace

TEST(TrainingStateLoad, SameNetworkLoadFillsStorageOptimizerStateAndHyperParameters) {
    for (bool reset : {false, true}) {
        KeyedNetwork network("net");
        auto layer = std::make_shared<Params>(std::vector<std::vector<uint64_t>>{{8}});
        layer->addToNetwork(&network);
        // The reset must precede the placement, as in the copy test.
        if (reset)
            network.resetOptimizers();
        Placed placed = placeByHand(network, {layer}, 1.0f);
        const std::string id = std::to_string(layer->getId());
        // The sizes fit the destinations exactly: 32 bytes for the eight floats of w0 and 12 for
        // the three of velocity. The values 4, 6 and 9 differ from each other and from the initial
        // 1, so a mix-up between storage, state and t would show.
        SavedArtifact artifact(savedModel("layer" + id, "w0.bin"), {{"w0.bin", {32, 4.0f}}, {"v.bin", {12, 6.0f}}});
        placed.placed->loadTrainingStateFromSameNetworkArtifact(artifact.path(), "net");
        EXPECT_EQ(storage(placed, id + ":w0"), std::vector<float>(8, 4.0f));
        // After a reset the saved velocity and t are ignored, while the weights above are loaded
        // all the same.
        EXPECT_EQ(placed.optimizers.at(id + ":w0")->velocity(), std::vector<float>(3, reset ? 1.0f : 6.0f));
        EXPECT_EQ(placed.optimizers.at(id + ":w0")->t, reset ? 1.0f : 9.0f);
    }
}

TEST(TrainingStateLoad, RefusalsComeBeforeAnyRead) {
    KeyedNetwork network("net");
    auto layer = std::make_shared<Params>(std::vector<std::vector<uint64_t>>{{8}});
    layer->addToNetwork(&network);
    Placed placed = placeByHand(network, {layer}, 1.0f);
    const std::string id = std::to_string(layer->getId());

    // One byte short of the 32 that w0 needs. The state file is the right size, so only the
    // weights can be refused.
    SavedArtifact short_(savedModel("layer" + id, "short.bin"), {{"short.bin", {31, 4.0f}}, {"v.bin", {12, 6.0f}}});
    EXPECT_EQ(thrownText([&] { placed.placed->loadTrainingStateFromSameNetworkArtifact(short_.path(), "net"); }),
              "Cannot load API-layer state key 'layer" + id + ":w0' parameter 'w0' from artifact file 'short.bin': archive "
              "tensor byte size 31 does not match destination tensor byte size 32.");
    // Still the initial 1, so the size was checked before anything was written.
    EXPECT_EQ(storage(placed, id + ":w0"), std::vector<float>(8, 1.0f));

    // The saved name must differ from the one sought, so this case relies on the layer's own id
    // not being 1.
    SavedArtifact stranger(savedModel("layer1", "w0.bin"), {{"w0.bin", {32, 4.0f}}, {"v.bin", {12, 6.0f}}});
    EXPECT_EQ(thrownText([&] { placed.placed->loadTrainingStateFromSameNetworkArtifact(stranger.path(), "net"); }),
              "PlacedNetwork::loadTrainingStateFromSameNetworkArtifact: artifact has no saved state for exact API-layer "
              "parameter key 'layer" + id + ":w0'.");
    // v.bin is left out although the model names it. The refusal concerns the layer's identity and
    // comes before that file is missed.
    SavedArtifact unnamed(savedModel("", "w0.bin"), {{"w0.bin", {32, 4.0f}}});
    EXPECT_EQ(thrownText([&] { placed.placed->loadTrainingStateFromSameNetworkArtifact(unnamed.path(), "net"); }),
              "PlacedNetwork::loadTrainingStateFromSameNetworkArtifact: serialized trainable parameter 'w0' in artifact "
              "layer 0 is missing layer_name; same-network restore requires exact API layer identity.");
    // The directory holds the archive "net", so asking for "other" fails at finding the file,
    // before any model is read.
    EXPECT_EQ(thrownText([&] { placed.placed->loadTrainingStateFromSameNetworkArtifact(stranger.path(), "other"); }),
              "PlacedNetwork::loadMatchingTrainingStateFromArtifact: expected archive 'other.vexa.tar' or sharded archive "
              "'other.000000.vexa.tar' in directory " + stranger.path() + ".");
    // Covers all the refusals above together: none of them touched the storage.
    EXPECT_EQ(storage(placed, id + ":w0"), std::vector<float>(8, 1.0f));
}

TEST(TrainingStateLoad, MatchingLoadFollowsCloneSourceKeys) {
    KeyedNetwork network("net");
    auto keyed = std::make_shared<Params>(std::vector<std::vector<uint64_t>>{{8}});
    auto unkeyed = std::make_shared<Params>(std::vector<std::vector<uint64_t>>{{8}});
    keyed->addToNetwork(&network);
    unkeyed->addToNetwork(&network);
    // The saved model links "encoder" to its layer 0, so this is the layer that receives the data.
    // The saved layer name plays no part in the match.
    network.setCloneSourceKey(keyed->getId(), "encoder");
    Placed placed = placeByHand(network, {keyed, unkeyed}, 1.0f);
    SavedArtifact artifact(savedModel("layer1", "w0.bin"), {{"w0.bin", {32, 4.0f}}, {"v.bin", {12, 6.0f}}});
    placed.placed->loadMatchingTrainingStateFromArtifact(artifact.path(), "net");
    EXPECT_EQ(storage(placed, std::to_string(keyed->getId()) + ":w0"), std::vector<float>(8, 4.0f));
    // Same shape as the keyed layer but no key, so it keeps its initial 1.
    EXPECT_EQ(storage(placed, std::to_string(unkeyed->getId()) + ":w0"), std::vector<float>(8, 1.0f));
}
