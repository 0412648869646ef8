// See Optimizer.h.
#include "DeepLearning/Api/Optimizers/Optimizer.h"

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Optimizer.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/SavedJsonDocument.h"

#include <stdexcept>
#include <unordered_set>

namespace Vexa {

std::atomic<uint64_t> Optimizer::nextId{1};

namespace {

// The id each loaded optimizer's saved id was given, so that the parameters that shared one optimizer
// share it again. File-local: a copy of this file linked into a program beside the library (the
// fuzz harnesses) keeps a map of its own instead of constructing and destroying the library's twice.
std::mutex optimizerIdsLock;
std::unordered_map<uint64_t, uint64_t> optimizerIdsByOriginalId;

}  // namespace

Optimizer::Optimizer() : originalId(0), id(nextId.fetch_add(1)) { originalId = id; }

Optimizer::Optimizer(uint64_t originalId) : originalId(originalId), id(0) {
    std::lock_guard<std::mutex> lock(optimizerIdsLock);
    const auto [mapped, inserted] = optimizerIdsByOriginalId.try_emplace(originalId, 0);
    if (inserted)
        mapped->second = nextId.fetch_add(1);
    id = mapped->second;
}

void Optimizer::compile(std::shared_ptr<VexaImplementation::Optimizer> optimizer, VexaImplementation::Tensor weights,
                        VexaImplementation::Stream stream) {
    VEXA_CHECK(optimizer != nullptr);
    optimizer->compile(weights, stream, true);
}

std::unordered_map<std::string, float> Optimizer::getAllHyperParameters(PlacedNetwork *) {
    throw std::runtime_error(getType() +
                             "::getAllHyperParameters is not supported: each parameter's optimizer holds its own "
                             "hyper-parameters.");
}

void Optimizer::addToNetwork(Network *network) {
    VEXA_CHECK(network != nullptr);
    network->addToNetwork(this);
}

// Note [One schedule step per implementation optimizer]
// Every stamp owns its implementation optimizers, each with its own runtime state, so each must
// advance once per call; two stamps on one GPU are two schedules. A parameter shared by several
// layers of a stamp reaches one optimizer more than once, hence the set.
void Optimizer::updateHyperParameters(PlacedNetwork *placedNetwork, uint64_t epoch, uint64_t batch,
                                      uint64_t batchesPerEpoch) {
    VEXA_CHECK(placedNetwork != nullptr);
    std::unordered_set<const VexaImplementation::Optimizer *> updated;
    for (uint32_t stamp = 0; stamp < placedNetwork->getNumStamps(); ++stamp) {
        for (const auto &layer : placedNetwork->getStampedNetwork(stamp).trainableLayersShared) {
            VEXA_CHECK(layer != nullptr);
            for (const std::string &name : layer->listParameters()) {
                const auto parameter = layer->getParameter(name);
                if (parameter == nullptr || !parameter->hasOptimizer())
                    continue;
                const std::shared_ptr<VexaImplementation::Optimizer> optimizer = parameter->getOptimizer();
                if (optimizer != nullptr && updated.insert(optimizer.get()).second)
                    optimizer->updateHyperParameters(epoch, batch, batchesPerEpoch);
            }
        }
    }
}

std::vector<VexaImplementation::Event> Optimizer::initialize(std::shared_ptr<VexaImplementation::Optimizer>, bool,
                                                             std::shared_ptr<VexaImplementation::Optimizer>,
                                                             std::optional<VexaImplementation::Event>) {
    return {};
}

nlohmann::json Optimizer::serialize(vexa_file::TarWriter &, VexaImplementation::Stream,
                                    std::shared_ptr<VexaImplementation::Optimizer>, std::string, bool) const {
    return architectureJson();
}

TypeRegistry<Optimizer::Deserializer> &Optimizer::getRegistry() {
    static TypeRegistry<Deserializer> registry;
    return registry;
}

void Optimizer::registerLayer(std::string name, std::function<Deserializer> deserializer) {
    getRegistry().emplace(std::move(name), std::move(deserializer));
}

std::shared_ptr<Optimizer> Optimizer::deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader,
                                                  const nlohmann::json &j, Network *network) {
    if (!j.is_object() || !j.contains("optimizer_type") || !j.at("optimizer_type").is_string())
        throw std::runtime_error("Saved optimizer document needs a string field 'optimizer_type', got " + j.dump() +
                                 ".");
    const std::string type = j.at("optimizer_type").get<std::string>();
    const std::function<Deserializer> read = findRegistered(getRegistry(), type, "Unknown optimizer type: ");
    // Note [Saved document faults]
    return VexaImplementation::readingSavedDocument(
        "Saved " + VexaImplementation::kindClassName(type) + " optimizer document",
        [&] { return read(archiveReader, j, network); });
}

}  // namespace Vexa
