// A whole saved network archive, or a model document written into one (Note [Archive inputs]),
// through Network::load; an archive the loader accepts is placed too.
#include "FuzzSupport.h"
#include "SeedLayerNetworks.h"
#include "test/Support/LoaderSeedNetworks.h"

#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include "test/Support/ArchiveRewrite.h"

#include <functional>

namespace VexaFuzz {

namespace {

void copyArchive(const std::filesystem::path &saved, const std::filesystem::path &seed) {
    std::filesystem::copy_file(saved / "net.vexa.tar", seed, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove_all(saved);
}

using Edits = std::vector<std::pair<std::string, std::function<void(nlohmann::json &)>>>;

/// Model documents that were once accepted: a trained layer without one parameter's storage, which
/// loaded with that weight initialised afresh; an Adam alpha of -1 and has_bias false beside a saved
/// biases parameter, refused only when placed, by internal checks; a fractional output count,
/// truncated.
const Edits &onceAcceptedEdits() {
    static const Edits edits = {
        {"missing-weights-storage",
         [](nlohmann::json &m) {
             VexaTest::savedLayerOfType(m, "fully_connected").at("parameters").at("weights").erase("storage_file");
         }},
        {"adam-alpha-negative", [](nlohmann::json &m) { m.at("default_optimizer")["alpha"] = -1; }},
        {"has-bias-false-with-biases",
         [](nlohmann::json &m) { VexaTest::savedLayerOfType(m, "fully_connected")["has_bias"] = false; }},
        {"fractional-output-features",
         [](nlohmann::json &m) { VexaTest::savedLayerOfType(m, "fully_connected")["num_output_features"] = 2.5; }},
    };
    return edits;
}

}  // namespace

void writeSeeds(const std::filesystem::path &directory) {
    const std::filesystem::path saved = scratchFolder() / "seed";
    NamedSeedNetworks networks = placeableSeedNetworks();
    networks.emplace(networks.begin(), "definition", VexaTest::defineDenseNetwork);
    for (const auto &[name, define] : networks) {
        Vexa::Network definition("net");
        define(definition);
        definition.save(saved.string(), true);
        copyArchive(saved, directory / (name + ".vexa.tar"));
    }

    Vexa::Network trained("net");
    VexaTest::defineDenseNetwork(trained);
    std::vector<VexaImplementation::Event> events;
    std::shared_ptr<Vexa::PlacedNetwork> placed = trained.place(2, events, false);
    for (VexaImplementation::Event &event : events)
        event.synchronize();
    placed->save(saved.string(), true, true);
    writeModelDocumentSeeds(saved, directory, "trained", onceAcceptedEdits());
    copyArchive(saved, directory / "trained.vexa.tar");
    placed->releaseGpuResources();
}

void fuzzOne(const uint8_t *data, size_t size) {
    const std::filesystem::path directory = scratchFolder() / "archive";
    refusalsAllowed([&] { writeArchiveInput(data, size, directory, keptTensorFiles("NetworkArchiveFuzzer")); });
    if (!std::filesystem::exists(directory / "net.vexa.tar"))
        return;
    Vexa::Network network("net");
    bool accepted = false;
    refusalsAllowed([&] {
        network.load(directory.string());
        accepted = true;
    });
    if (!accepted)
        return;
    // An accepted archive must also place: a fault of the file is the loader's to find.
    refusalsAllowed([&] {
        std::vector<VexaImplementation::Event> events;
        std::shared_ptr<Vexa::PlacedNetwork> placed = network.place(1, events, false);
        for (VexaImplementation::Event &event : events)
            event.synchronize();
        placed->releaseGpuResources();
    });
}

}  // namespace VexaFuzz
