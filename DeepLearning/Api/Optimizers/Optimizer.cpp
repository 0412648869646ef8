// See Optimizer.h.
#include "DeepLearning/Api/Optimizers/Optimizer.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

namespace Vexa {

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
    VEXA_CHECK(j.contains("optimizer_type"));
    const std::string type = j.at("optimizer_type").get<std::string>();
    return findRegistered(getRegistry(), type, "Unknown optimizer type: ")(archiveReader, j, network);
}

}  // namespace Vexa
