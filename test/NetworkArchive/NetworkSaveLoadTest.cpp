// Saving a network and loading it back: a trained network reloads to the same predictions,
// parameters and next training step; definitions reload to the same document; stamps are read
// round-robin; damaged documents are refused with their messages. Inference without labels, of a
// loaded network and of one built in memory.
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/NetworkArchiveFiles.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Optimizers/Adam.h"
#include "DeepLearning/Implementation/Parameter/Parameterizable.h"
#include "Utilities/TarFile/TarReader.h"

#include "ArchiveTestLayers.h"
#include "Support/ArchiveRewrite.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include <unistd.h>

using namespace ArchiveTest;
using nlohmann::json;
using VexaImplementation::Event;
using VexaTest::thrownText;

namespace {

// Every batch these tests feed has this many rows, and placeFor places networks for the same
// number, so the two can't drift apart.
constexpr uint32_t kBatch = 2;

// The process id and a counter keep the folders of parallel processes and of several fixtures in
// one process apart, for example "..._4711_0" and "..._4711_1".
struct TempDirectory {
    std::filesystem::path path;
    TempDirectory() {
        path = std::filesystem::temp_directory_path() /
               ("vexa_network_archive_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
        // A folder left by an earlier process with the same id would make the saves that don't
        // overwrite fail, so it is cleared first.
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempDirectory() { std::filesystem::remove_all(path); }
    // The static lives inside the function, so instances share one count without a definition
    // outside the struct.
    static int &counter() {
        static int value = 0;
        return value;
    }
};

/// x -> Scale -> "y", with a copy loss against "labels" and Adam as the default optimizer.
void defineScaleNetwork(Vexa::Network &network) {
    // The network holds six layers in the end: the inputs x and labels, Scale, the output y,
    // CopyLoss and the output loss. Tests count on that number. Declared dimensions leave out the
    // batch, which hostBatch adds in front: {4} here, {2, 4} there.
    const Tensor x = Vexa::NetworkInput::Builder().network(network).name("x").dimensions({4}).dataType(DataType::FP32).build()
                         .getFeatureOutput().value();
    const Tensor labels = Vexa::NetworkInput::Builder().network(network).name("labels").dimensions({4})
                              .dataType(DataType::FP32).build().getFeatureOutput().value();
    // The tensor is made first and then handed to Scale as its output, so that the output layer
    // and the loss below can refer to the same y.
    const Tensor y(DataType::FP32, {4});
    Scale(x, y).addToNetwork(&network);
    Vexa::NetworkOutput::Builder().network(network).name("y").inputTensor(y).dataType(DataType::FP32).build();
    // The loss equals the labels element by element, so a test can predict it from the labels it
    // fed, without knowing the weights.
    const Tensor rawLoss(DataType::FP32, {4});
    CopyLoss(y, labels, rawLoss).addToNetwork(&network);
    Vexa::NetworkOutput::Builder().network(network).name("loss").inputTensor(rawLoss).dataType(DataType::FP32).build();
    // Adam keeps moments and a step count beside the weights, which gives the reload tests
    // optimizer state to compare.
    network.setDefaultOptimizer(Vexa::Adam::Builder().alpha(0.05f).build());
}

// Element i is base + sin(i), so hostBatch(0.5) begins 0.5, 1.341, 1.409. The values depend on the
// base alone: two calls with one base give identical floats, which the exact comparisons in the
// tests rely on.
VexaImplementation::Tensor hostBatch(float base) {
    VexaImplementation::Tensor tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(DataType::FP32, {kBatch, 4}));
    // The count covers the batch too: 2 rows of 4 make i run from 0 to 7.
    for (uint64_t i = 0; i < tensor.getTotalNumElements(); ++i)
        tensor.getMemPtr<float>()[i] = base + std::sin(static_cast<float>(i));
    return tensor;
}

// TRAINING and INFERENCE go through the same place call and differ in its last argument, while
// EVALUATION has a call of its own.
enum class Placement { TRAINING, INFERENCE, EVALUATION };

// Places the network for kBatch rows and returns once the events that placing handed out have
// completed, so callers can submit batches or read weights straight away.
std::shared_ptr<Vexa::PlacedNetwork> placeFor(Vexa::Network &network, Placement placement) {
    std::vector<Event> events;
    std::shared_ptr<Vexa::PlacedNetwork> placed = placement == Placement::EVALUATION
                                                      ? network.placeForEvaluation(kBatch, events)
                                                      : network.place(kBatch, events, placement == Placement::INFERENCE);
    // Without this wait a caller could read parameters while the work behind these events is still
    // running.
    for (Event &event : events)
        event.synchronize();
    return placed;
}

std::shared_ptr<Vexa::PlacedNetwork> placeForTraining(Vexa::Network &network) {
    return placeFor(network, Placement::TRAINING);
}

/// One batch (a training step unless `inferenceOnly`); returns the predictions it computed.
std::vector<float> sendBatch(Vexa::PlacedNetwork &placed, float base, bool inferenceOnly) {
    // submitBatch fills both maps. The helper waits on the event it returns for the batch and
    // leaves `ready` unread.
    Vexa::PlacedNetwork::TensorMap outputs;
    Vexa::PlacedNetwork::EventMap ready;
    // Labels go along even when `inferenceOnly` is set, so this helper doesn't exercise batches
    // without labels; the tests call infer for those. The labels are the inputs shifted by one.
    Event done = placed.submitBatch(0, {{"x", hostBatch(base)}, {"labels", hostBatch(base + 1)}}, outputs, ready,
                                    inferenceOnly, nullptr, true);
    // The predictions are read after this wait, since the batch may still be running when
    // submitBatch returns.
    done.synchronize();
    return VexaTest::readTensor<float>(outputs.at("y"));
}

// Changes the weights and the optimizer state, so a test comparing two networks must give both the
// same steps in the same order.
std::vector<float> trainStep(Vexa::PlacedNetwork &placed, float base) { return sendBatch(placed, base, false); }
// The input is the same on each call and no training step is taken, so a difference between two
// results points to different weights.
std::vector<float> predictions(Vexa::PlacedNetwork &placed) { return sendBatch(placed, 0.5f, true); }

/// The scale network "net" after one training step, and a folder to save it in.
struct OneStepTrainedNetwork {
    // Members are destroyed in reverse order: the placed network goes first, then the network, and
    // the folder last. Tests also unpack the struct by position as directory, original, trained,
    // so a new order here would change what those names refer to.
    TempDirectory directory;
    // The name decides the archive's file name, "net.vexa.tar", so a network meant to load it must
    // be called "net" as well.
    Vexa::Network original{"net"};
    std::shared_ptr<Vexa::PlacedNetwork> trained;

    // The layers must exist before placing, and the step needs the placed network.
    OneStepTrainedNetwork() {
        defineScaleNetwork(original);
        trained = placeForTraining(original);
        trainStep(*trained, 1.0f);
    }
};

// Comparing whole sets of names catches an output too many as well as one missing, which looking
// up "y" alone would not.
std::set<std::string> namesOf(const Vexa::PlacedNetwork::TensorMap &outputs) {
    std::set<std::string> names;
    for (const auto &entry : outputs)
        names.insert(entry.first);
    return names;
}

// Reads "w" of the first trainable layer. The layer's id in the network definition leads to its
// physical counterpart in stamp 0, and that one holds the storage.
std::vector<float> weights(Vexa::PlacedNetwork &placed) {
    const uint64_t layerId = placed.getNetwork().getTrainableLayers().at(0)->getId();
    // The map holds physical layers by their base type, so the cast is what gives access to the
    // parameters.
    auto *parameters = dynamic_cast<VexaImplementation::Parameterizable *>(
        placed.getStampedNetwork(0).apiLayerToPhysicalLayerShared.at(layerId).get());
    EXPECT_NE(parameters, nullptr);
    return VexaTest::readTensor<float>(parameters->getParameter("w")->getStorage().value());
}

/// The document with every tensor id and layer name renumbered in order of appearance, so two
/// definitions of one network compare equal whatever ids their objects were given.
json canonical(const json &document) {
    // Tensor ids and layer numbers share this map, and it lasts for the whole walk, so an id met
    // in two places gets one number and the links between layers survive.
    std::map<uint64_t, uint64_t> ids;
    // emplace keeps an entry that already exists, and the size is taken before inserting. Ids 17,
    // 23, 17 therefore become 0, 1, 0.
    const auto renumber = [&](uint64_t id) { return ids.emplace(id, ids.size()).first->second; };
    // The lambda calls itself, which needs a named type it can capture by reference; `auto` would
    // not compile here. `key` is the field name the value was found under.
    std::function<json(const json &, const std::string &)> walk = [&](const json &value, const std::string &key) -> json {
        // This JSON type iterates object members sorted by key, so the order of appearance doesn't
        // depend on the order in which fields were written.
        if (value.is_object()) {
            json result = json::object();
            for (const auto &[name, member] : value.items())
                result[name] = walk(member, name);
            return result;
        }
        // Elements take the key of their array, so a list of ids under a field ending in
        // "_tensor_id" is renumbered too.
        if (value.is_array()) {
            json result = json::array();
            for (const json &member : value)
                result.push_back(walk(member, key));
            return result;
        }
        // Matching the field name as well as the kind of number keeps dimensions, counts and other
        // integers as they are, so a real difference in them still shows.
        if (value.is_number_unsigned() && (key == "id" || key.ends_with("_tensor_id")))
            return renumber(value.get<uint64_t>());
        // "layer12" is looked up as 12 + 2^62. The offset keeps it apart from a tensor with id 12,
        // which would otherwise get the same number. Names of another form, such as "encoder",
        // stay as they are and must match exactly.
        if (value.is_string() && key == "layer_name" && std::regex_match(value.get<std::string>(), std::regex("layer[0-9]+")))
            return "layer#" + std::to_string(renumber(std::stoull(value.get<std::string>().substr(5)) + (1ULL << 62)));
        return value;
    };
    return walk(document, "");
}

// Reads the document back out of the archive on disk, so a test sees what was written and not what
// the network holds in memory.
json savedDocument(const std::filesystem::path &directory, const std::string &name) {
    vexa_file::TarReader reader(name, directory);
    return Vexa::readArchiveJson(reader, name + ".vexa.json");
}

}  // namespace

// Equality is exact throughout, with no tolerance: parameters have to come back bit for bit, or
// the two networks drift apart.
TEST(NetworkSaveLoad, ATrainedNetworkReloadsToTheSamePredictionsParametersAndNextStep) {
    TempDirectory directory;
    Vexa::Network original("net");
    defineScaleNetwork(original);
    std::shared_ptr<Vexa::PlacedNetwork> trained = placeForTraining(original);
    // Steps with bases 0, 1 and 2 move the weights away from their initial values and build up
    // Adam state worth restoring.
    for (int step = 0; step < 3; ++step)
        trainStep(*trained, static_cast<float>(step));
    trained->save(directory.path.string(), false, true);

    // load looks for the archive by the network's own name, so this one has to be "net" too.
    Vexa::Network loaded("net");
    loaded.load(directory.path.string());
    std::shared_ptr<Vexa::PlacedNetwork> reloaded = placeForTraining(loaded);
    // These two checks cover the parameters. They would pass even if the optimizer state had been
    // lost.
    EXPECT_EQ(weights(*reloaded), weights(*trained));
    EXPECT_EQ(predictions(*reloaded), predictions(*trained));
    // The Adam moments and step count came along, so the next step moves both alike.
    EXPECT_EQ(trainStep(*reloaded, 7.0f), trainStep(*trained, 7.0f));
    // The weights after the extra step depend on Adam's moments and step count, so a reload that
    // dropped them would show up here at the latest.
    EXPECT_EQ(weights(*reloaded), weights(*trained));
    EXPECT_EQ(predictions(*reloaded), predictions(*trained));
}

// A trained archive whose layer lost its parameter's storage is refused (it loaded with that weight
// initialised afresh beside the saved Adam moments); a definition, which stores no parameter, loads.
TEST(NetworkSaveLoad, ATrainedLayerWithoutItsParameterStorageIsRefused) {
    OneStepTrainedNetwork fixture;
    // A reference binding: the names stand for the fixture's own members, and nothing is copied.
    auto &[directory, original, trained] = fixture;
    trained->save(directory.path.string(), true, true);
    // The edit removes just the reference to the weight's storage. The layer still lists "w", so
    // the loader meets a parameter that is named but has no data.
    VexaTest::rewriteArchive(directory.path, "net", [](json &model) {
        for (json &layer : model.at("layers"))
            if (layer.contains("parameters"))
                layer.at("parameters").at("w").erase("storage_file");
    });
    Vexa::Network damaged("net");
    // The layer's generated name contains a number that depends on how many objects were made
    // before, so the sentence is checked in two parts around it.
    const std::string refusal = thrownText([&] { damaged.load(directory.path.string()); });
    EXPECT_TRUE(VexaTest::startsWith(refusal, "Saved layer 'layer")) << refusal;
    EXPECT_TRUE(VexaTest::contains(refusal, "' holds trained state, but its parameter \"w\" has no 'storage_file': the "
                                            "archive is incomplete."))
        << refusal;

    // Saving through the network instead of the placed network writes a definition. The overwrite
    // flag is needed because the damaged archive is still in the folder.
    original.save(directory.path.string(), true);
    Vexa::Network definition("net");
    EXPECT_NO_THROW(definition.load(directory.path.string()));
}

// An inference placement of a loaded network leaves out its labels and the loss on them, so batches
// without labels infer; its evaluation and training placements keep both.
TEST(NetworkSaveLoad, ALoadedNetworkInfersWithoutLabelsAndStillEvaluatesAndTrainsWithThem) {
    OneStepTrainedNetwork fixture;
    auto &[directory, original, trained] = fixture;
    // Taken with base 0.5, the input the infer calls below use as well, so the results can be
    // compared directly.
    const std::vector<float> before = predictions(*trained);
    trained->save(directory.path.string(), false, false);

    Vexa::Network loaded("net");
    loaded.load(directory.path.string());
    // What a host feeds it for inference is what that placement reads.
    EXPECT_EQ(loaded.getInferenceNetworkInputNames(), std::vector<std::string>{"x"});
    // Placing for inference changes what getGraphLayers reports: of the six layers, the labels
    // input, CopyLoss and the loss output drop out, which leaves three.
    std::shared_ptr<Vexa::PlacedNetwork> inference = placeFor(loaded, Placement::INFERENCE);
    EXPECT_EQ(loaded.getGraphLayers().size(), 3u) << "x, the scale and its output";
    // The second pass shows that one batch without labels doesn't upset the next.
    for (int batch = 0; batch < 2; ++batch) {
        const Vexa::PlacedNetwork::TensorMap outputs = inference->infer({{"x", hostBatch(0.5f)}});
        EXPECT_EQ(namesOf(outputs), std::set<std::string>{"y"}) << "batch " << batch;
        EXPECT_EQ(VexaTest::readTensor<float>(outputs.at("y")), before) << "batch " << batch;
    }
    // A dataset's batch carries its labels: the placement does without them.
    EXPECT_EQ(VexaTest::readTensor<float>(inference->infer({{"x", hostBatch(0.5f)}, {"labels", hostBatch(2.0f)}}).at("y")),
              before);

    // The same network object is placed again, which shows that the inference placement left the
    // labels and loss out without losing them from the network.
    std::shared_ptr<Vexa::PlacedNetwork> evaluation = placeFor(loaded, Placement::EVALUATION);
    // The labels use base 2.0 and the inputs 0.5, so a loss taken from the wrong tensor could not
    // pass the check below.
    const Vexa::PlacedNetwork::TensorMap evaluated =
        evaluation->infer({{"x", hostBatch(0.5f)}, {"labels", hostBatch(2.0f)}});
    // Evaluation gives the same predictions as before the save, so it ran on the saved weights.
    EXPECT_EQ(VexaTest::readTensor<float>(evaluated.at("y")), before);
    EXPECT_EQ(VexaTest::readTensor<float>(evaluated.at("loss")), VexaTest::readTensor<float>(hostBatch(2.0f)))
        << "the raw loss copies the labels";

    std::shared_ptr<Vexa::PlacedNetwork> retrained = placeForTraining(loaded);
    // All six layers are back in the graph, yet the inputs named for inference remain x alone:
    // that answer doesn't follow the latest placement.
    EXPECT_EQ(loaded.getGraphLayers().size(), 6u);
    EXPECT_EQ(loaded.getInferenceNetworkInputNames(), std::vector<std::string>{"x"});
    // The network must be trained here before the comparison; the loaded weights on their own
    // would reproduce `before`.
    trainStep(*retrained, 1.0f);
    EXPECT_NE(predictions(*retrained), before) << "the step had its loss to learn from";
    // Placed for inference again, it leaves them out again.
    EXPECT_EQ(namesOf(placeFor(loaded, Placement::INFERENCE)->infer({{"x", hostBatch(0.5f)}})), std::set<std::string>{"y"});
}

// A network that still has its loss (built here, not loaded), placed for inference, infers from
// batches without the labels: the loss is left out of their results, its predictions are forgotten
// at the end of each such batch, and a batch with labels gets its own loss.
TEST(InferenceBatches, BatchesWithoutLabelsLeaveTheLossOutAndMixNothingIntoLaterBatches) {
    Vexa::Network network("net");
    defineScaleNetwork(network);
    std::shared_ptr<Vexa::PlacedNetwork> inference = placeFor(network, Placement::INFERENCE);
    std::vector<std::vector<float>> unlabeled;
    // Two different inputs, so that a result left over from one batch can be told from the
    // other's.
    for (float base : {0.5f, 1.0f}) {
        const Vexa::PlacedNetwork::TensorMap outputs = inference->infer({{"x", hostBatch(base)}});
        EXPECT_EQ(namesOf(outputs), std::set<std::string>{"y"}) << base;
        unlabeled.push_back(VexaTest::readTensor<float>(outputs.at("y")));
    }
    // Guards the checks below: if both results were equal, a stale prediction would go unnoticed.
    EXPECT_NE(unlabeled[0], unlabeled[1]);

    // Repeats base 0.5, now with labels. The predictions must equal the first result, and the loss
    // must equal this batch's labels.
    const Vexa::PlacedNetwork::TensorMap labeled = inference->infer({{"x", hostBatch(0.5f)}, {"labels", hostBatch(2.0f)}});
    EXPECT_EQ(VexaTest::readTensor<float>(labeled.at("y")), unlabeled[0]);
    EXPECT_EQ(VexaTest::readTensor<float>(labeled.at("loss")), VexaTest::readTensor<float>(hostBatch(2.0f)));
    // Goes back to a batch without labels right after one with them. Getting the second result
    // again shows that nothing of the labelled batch stayed behind.
    EXPECT_EQ(VexaTest::readTensor<float>(inference->infer({{"x", hostBatch(1.0f)}}).at("y")), unlabeled[1]);
}

TEST(NetworkSaveLoad, ADefinitionReloadsToTheSameDocumentAndLoadedLayersFollowExistingOnes) {
    TempDirectory directory;
    Vexa::Network original("net");
    defineScaleNetwork(original);
    original.save(directory.path.string(), false);
    const json saved = savedDocument(directory.path, "net");
    // Both sides come from the same network object, so the ids agree and no renumbering is needed.
    // Comparing parsed JSON leaves whitespace out of it.
    EXPECT_EQ(saved, json::parse(original.architectureJsonString()));
    EXPECT_EQ(saved.at("layers").size(), 6u);
    EXPECT_TRUE(saved.contains("default_optimizer"));

    Vexa::Network loaded("net");
    loaded.load(directory.path.string());
    // The loaded network's tensors and layers may carry other ids than the saved ones, so both
    // documents are renumbered before comparing.
    EXPECT_EQ(canonical(loaded.architectureJson()), canonical(saved));

    EXPECT_NE(thrownText([&] { original.save(directory.path.string(), false); }), "") << "an existing archive is kept";
    // The same call with the overwrite flag set replaces the archive that the line above refused
    // to touch.
    original.save(directory.path.string(), true);

    // This network already has a layer when it loads: 1 existing + 6 loaded = 7.
    Vexa::Network extended("net");
    Vexa::NetworkInput::Builder().network(extended).name("first").dimensions({2}).dataType(DataType::FP32).build();
    extended.load(directory.path.string());
    ASSERT_EQ(extended.getLayers().size(), 7u);
    // Index 0 still belongs to the existing layer, so loading appends and doesn't replace or
    // insert in front.
    EXPECT_EQ(extended.architectureJson().at("layers").at(0).at("name"), "first");
}

TEST(NetworkSaveLoad, APlainNetworkWritesLayersAlone) {
    Vexa::Network network("net");
    Vexa::NetworkInput::Builder().network(network).name("x").dimensions({4}).dataType(DataType::FP32).build();
    const json document = network.architectureJson();
    // The size counts top-level keys. One key means that no optimizer or other optional section is
    // written when the network has none.
    ASSERT_EQ(document.size(), 1u);
    EXPECT_EQ(document.at("layers").size(), 1u);
    // Indent 4 and no escaping of non-ASCII text.
    EXPECT_NE(network.architectureJsonString().find("\n    \"layers\""), std::string::npos);
}

namespace {

/// Records which stamp each of its saves was handed.
class StampRecorder : public Vexa::Layer {
   public:
    // Sets the inherited tensors and the initialized flag by hand, as this class has no builder to
    // do it.
    explicit StampRecorder(std::vector<const VexaImplementation::StampedNetwork *> *seen) : seen(seen) {
        featureInput = Tensor(DataType::FP32, {1});
        featureOutput = Tensor(DataType::FP32, {1});
        initialized = true;
    }
    // The copy carries the same `seen` pointer, so saves of a clone are recorded in the test's
    // vector too.
    std::shared_ptr<Vexa::Layer> clone() const override { return std::make_shared<StampRecorder>(*this); }
    std::string getLayerType() const override { return "StampRecorder"; }
    json serialize(vexa_file::TarWriter &, VexaImplementation::Stream, bool,
                   VexaImplementation::StampedNetwork &stamp) const override {
        // The address identifies the stamp; its contents don't matter to the test. The method is
        // const, but the vector lies outside the object and can still grow.
        seen->push_back(&stamp);
        return json::object();
    }
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement,
                                                     std::shared_ptr<VexaImplementation::Layer>, std::shared_ptr<Vexa::Layer>,
                                                     Tensor, bool) const override {
        // The layer is saved but not placed in this test, so it has no physical counterpart to
        // offer.
        return nullptr;
    }

   private:
    // Not owned. The vector must outlive the network that holds the layers, which is why the test
    // declares it first.
    std::vector<const VexaImplementation::StampedNetwork *> *seen;
};

}  // namespace

TEST(NetworkSaveLoad, LayersTakeTheirParametersFromTheStampsRoundRobin) {
    TempDirectory directory;
    std::vector<const VexaImplementation::StampedNetwork *> seen;
    Vexa::Network network("net");
    // Five layers over three stamps make the sequence wrap: layer i is expected to read stamp i %
    // 3, so 0, 1, 2, 0, 1.
    for (int i = 0; i < 5; ++i)
        StampRecorder(&seen).addToNetwork(&network);
    // Default-constructed stamps are enough because the recorder reads nothing from them. The
    // vector must not grow afterwards, since the addresses of its elements are compared.
    std::vector<VexaImplementation::StampedNetwork> stamps(3);
    network.save(stamps, directory.path.string(), false, false);
    ASSERT_EQ(seen.size(), 5u);
    const std::vector<const VexaImplementation::StampedNetwork *> expected = {&stamps[0], &stamps[1], &stamps[2], &stamps[0],
                                                                              &stamps[1]};
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(std::filesystem::exists(directory.path / "keys.json")) << "no kernels, no key file";
}

TEST(NetworkSaveLoad, DamagedDocumentsAreRefusedWithTheirMessages) {
    Vexa::Network source("net");
    Vexa::NetworkInput::Builder().network(source).name("x").dimensions({4}).dataType(DataType::FP32).build();
    const json good = source.architectureJson();
    // Each case edits its own copy of the good document, so faults don't add up from one case to
    // the next.
    const auto edited = [&](const std::function<void(json &)> &edit) {
        json document = good;
        edit(document);
        return document;
    };
    // The source has one layer, so index 0 is the one valid layer_index and 7 lies outside. A
    // "layers" field that is missing and one of the wrong kind give the same message.
    const std::vector<std::pair<json, std::string>> cases = {
        {edited([](json &d) { d["layers"] = json::object(); }), "\"layers\" is not a JSON array"},
        {edited([](json &d) { d.erase("layers"); }), "\"layers\" is not a JSON array"},
        {edited([](json &d) { d["clone_source_keys"] = 3; }), "\"clone_source_keys\" is not a JSON array"},
        {edited([](json &d) { d["clone_source_keys"] = json::array({{{"layer_index", 7}, {"key", "k"}}}); }),
         "clone_source_keys entry references invalid layer_index 7"},
        {edited([](json &d) { d["ragged_network_inputs"] = "x"; }), "\"ragged_network_inputs\" is not a JSON array"},
        {edited([](json &d) { d["ragged_network_outputs"] = json::object(); }), "\"ragged_network_outputs\" is not a JSON array"},
        {edited([](json &d) { d["ragged_network_inputs"] = json::array({{{"version", "9.9.9"}}}); }),
         "Unsupported ragged_network_inputs version: 9.9.9"},
        {edited([](json &d) { d["ragged_network_outputs"] = json::array({{{"version", "1.3.0"}}}); }),
         "Unsupported ragged_network_outputs version: 1.3.0"},
        {edited([](json &d) {
             // Version "1.3.0" is accepted for inputs although the case above refuses it for
             // outputs, so this entry gets past the version check and fails on its partition input
             // "a", which the document doesn't define.
             d["ragged_network_inputs"] = json::array(
                 {{{"version", "1.3.0"}, {"name", "b"}, {"values_input_name", "x"}, {"values_tensor_id", 1},
                   {"partition_input_name", "a"}}});
         }),
         "Shared ragged input 'b' references missing partition input 'a'."},
    };
    for (const auto &[document, message] : cases) {
        // A new network for each case keeps anything a refused load may have added out of the next
        // one.
        Vexa::Network network("net");
        EXPECT_EQ(thrownText([&] { network.loadArchitectureJson(document, nullptr); }), message) << document.dump();
    }
}

TEST(NetworkSaveLoad, LoadingAMissingArchiveNamesWhatWasExpectedAndWhatIsThere) {
    TempDirectory directory;
    Vexa::Network network("absent");
    // Both file names are built from the network's name, and the same text begins the second
    // message below.
    const std::string expected = "Network::load: expected archive 'absent.vexa.tar' or sharded archive "
                                 "'absent.000000.vexa.tar' in directory " + directory.path.string() + ".";
    // The folder is still empty here, so the message ends after naming the directory.
    EXPECT_EQ(thrownText([&] { network.load(directory.path.string()); }), expected);

    // The archive of another network, and shards of a third: both saved names are given.
    Vexa::Network saved("net");
    defineScaleNetwork(saved);
    saved.save(directory.path.string(), false);
    // The content is no real archive: the message has to be put together from the file names. The
    // two shards count as one saved name, 'sharded'.
    for (const char *shard : {"sharded.000000.vexa.tar", "sharded.000001.vexa.tar"})
        std::ofstream(directory.path / shard) << "x";
    // The suggested constructor call takes the first name listed, 'net'.
    EXPECT_EQ(thrownText([&] { network.load(directory.path.string()); }),
              expected + " The directory holds the archive of network 'net', 'sharded', not of 'absent': load it into "
                         "a network constructed with the name it was saved under, e.g. Network(\"net\").");
}
