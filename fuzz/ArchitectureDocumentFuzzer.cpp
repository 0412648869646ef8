// Architecture documents through Network::loadArchitectureJson. A document the loader accepts must
// also be written back and read again.
#include "FuzzSupport.h"
#include "SeedLayerNetworks.h"
#include "test/Support/ArchiveRewrite.h"
#include "test/Support/LoaderSeedNetworks.h"

#include <functional>

namespace VexaFuzz {

void writeSeeds(const std::filesystem::path &directory) {
    Vexa::Network dense("net");
    VexaTest::defineDenseNetwork(dense);
    writeText(directory / "dense.json", dense.architectureJsonString());
    for (const auto &[name, define] : std::vector<std::pair<std::string, std::function<void(Vexa::Network &)>>>{
             {"custom-loss", defineCustomLossNetwork}, {"metrics", defineMetricsNetwork}, {"shaping", defineShapingNetwork}}) {
        Vexa::Network network("net");
        define(network);
        writeText(directory / (name + ".json"), network.architectureJsonString());
    }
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
    // An accepted document is the network's from now on: it must survive a save.
    Vexa::Network again("net");
    again.loadArchitectureJson(nlohmann::json::parse(network.architectureJsonString()), nullptr);
}

}  // namespace VexaFuzz
