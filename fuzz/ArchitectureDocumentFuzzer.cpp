// Architecture documents through Network::loadArchitectureJson. A document the loader accepts must
// also be written back and read again, and the network read back must write the same document.
#include "FuzzSupport.h"
#include "SeedLayerNetworks.h"
#include "test/Support/ArchiveRewrite.h"
#include "test/Support/LoaderSeedNetworks.h"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace VexaFuzz {

void writeSeeds(const std::filesystem::path &directory) {
    Vexa::Network dense("net");
    VexaTest::defineDenseNetwork(dense);
    writeText(directory / "dense.json", dense.architectureJsonString());
    for (const auto &[name, define] : documentSeedNetworks()) {
        Vexa::Network network("net");
        define(network);
        writeText(directory / (name + ".json"), network.architectureJsonString());
    }
    // A loss metric whose labels differ from its predictions in shape, once refused only by an
    // internal check: p [4] and y [4] into the metric, whose labels are then the input z [1].
    Vexa::Network lossMetric("net");
    const Vexa::Tensor p = VexaTest::seed_networks::input(lossMetric, "p", {4});
    const Vexa::Tensor y = VexaTest::seed_networks::input(lossMetric, "y", {4});
    const Vexa::Tensor z = VexaTest::seed_networks::input(lossMetric, "z", {1});
    VexaTest::seed_networks::output(lossMetric, "metric",
                                    Vexa::LossMetric::Builder().network(lossMetric).predictions(p).labels(y).build().getMetric());
    nlohmann::json unfitLabels = lossMetric.architectureJson();
    VexaTest::savedLayerOfType(unfitLabels, "loss_metric")["labels"] = z.architectureJson();
    writeText(directory / "loss-metric-labels-of-other-dimensions.json", unfitLabels.dump());
    Vexa::Network mixed("net");
    VexaTest::defineMixedNetwork(mixed);
    const nlohmann::json document = mixed.architectureJson();
    writeText(directory / "mixed.json", document.dump());
    // Integers that were once truncated or wrapped, or failed an internal check.
    const std::vector<std::pair<std::string, std::function<void(nlohmann::json &)>>> edits = {
        {"output-features-beyond-32-bits",
         [](nlohmann::json &d) {
             VexaTest::savedLayerOfType(d, "fully_connected")["num_output_features"] = 4294967297ull;
         }},
        {"num-classes-negative",
         [](nlohmann::json &d) { VexaTest::savedLayerOfType(d, "categorical_cross_entropy")["num_classes"] = -1; }},
        {"head-dim-negative", [](nlohmann::json &d) { VexaTest::savedLayerOfType(d, "attention")["head_dim"] = -1; }},
        {"pooling-window-fraction",
         [](nlohmann::json &d) { VexaTest::savedLayerOfType(d, "pooling")["window_height"] = 2.5; }},
        {"epoch-negative", [](nlohmann::json &d) { d.at("default_optimizer")["epoch"] = -1; }},
        {"dimension-negative-zero",
         [](nlohmann::json &d) {
             VexaTest::savedLayerOfType(d, "pooling").at("feature_output")["dimensions"] = {1, -0.0, 2};
         }},
    };
    for (const auto &[name, edit] : edits) {
        nlohmann::json edited = document;
        edit(edited);
        writeText(directory / (name + ".json"), edited.dump());
    }
}

namespace {

// A load gives every layer, tensor and optimizer an id of this process (and the layers their default
// names from those ids), so two saves of one network differ by a renumbering of them: one each way,
// kept for the whole document.
struct Renumbering {
    std::map<nlohmann::json, nlohmann::json> firstToSecond, secondToFirst;

    bool consistent(const nlohmann::json &first, const nlohmann::json &second) {
        const auto [forward, newFirst] = firstToSecond.emplace(first, second);
        const auto [backward, newSecond] = secondToFirst.emplace(second, first);
        return forward->second == second && backward->second == first;
    }
};

// The ragged network inputs and outputs name their tensors by id under keys of their own.
bool isRenumbered(const std::string &key) {
    return key == "id" || key == "layer_name" || key == "values_tensor_id" || key == "row_partition_token_tensor_id";
}

/// The JSON pointer of the first place where `second` is not `first` renumbered; none when it is.
std::optional<std::string> firstDifference(const nlohmann::json &first, const nlohmann::json &second,
                                           const std::string &path, Renumbering &renumbering) {
    if (first.type() != second.type() || first.size() != second.size())
        return path;
    if (first.is_object()) {
        for (const auto &[key, value] : first.items()) {
            const std::string at = path + "/" + key;
            if (!second.contains(key))
                return at;
            if (isRenumbered(key) && value.is_primitive()) {
                if (!renumbering.consistent(value, second.at(key)))
                    return at;
            } else if (const auto where = firstDifference(value, second.at(key), at, renumbering)) {
                return where;
            }
        }
        return std::nullopt;
    }
    if (first.is_array()) {
        for (size_t i = 0; i < first.size(); ++i)
            if (const auto where = firstDifference(first[i], second[i], path + "/" + std::to_string(i), renumbering))
                return where;
        return std::nullopt;
    }
    return first == second ? std::nullopt : std::optional<std::string>(path);
}

}  // namespace

void fuzzOne(const uint8_t *data, size_t size) {
    nlohmann::json document;
    if (!parseJson(data, size, document))
        return;
    Vexa::Network network("net");
    bool accepted = false;
    refusalsAllowed([&] {
        network.loadArchitectureJson(document, nullptr);
        accepted = true;
    });
    if (!accepted)
        return;
    // An accepted document is the network's from now on: it must survive a save, and the network
    // read back from the save must save the same document.
    const nlohmann::json saved = nlohmann::json::parse(network.architectureJsonString());
    Vexa::Network again("net");
    again.loadArchitectureJson(saved, nullptr);
    const nlohmann::json savedAgain = nlohmann::json::parse(again.architectureJsonString());
    Renumbering renumbering;
    if (const std::optional<std::string> where = firstDifference(saved, savedAgain, "", renumbering))
        throw std::logic_error("The network read back from its saved document saves another one, at " + *where + ": " +
                               nlohmann::json::diff(saved, savedAgain).dump());
}

}  // namespace VexaFuzz
