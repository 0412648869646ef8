// See Initializer.h.
#include "DeepLearning/Api/Initializers/Initializer.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

namespace Vexa {

nlohmann::json Initializer::serialize(vexa_file::TarWriter &, VexaImplementation::Stream,
                                      std::shared_ptr<VexaImplementation::Initializer>, std::string) const {
    return architectureJson();
}

TypeRegistry<Initializer::Deserializer> &Initializer::getRegistry() {
    static TypeRegistry<Deserializer> registry;
    return registry;
}

void Initializer::registerLayer(std::string name, std::function<Deserializer> deserializer) {
    getRegistry().emplace(std::move(name), std::move(deserializer));
}

std::shared_ptr<Initializer> Initializer::deserialize(const nlohmann::json &j) {
    VEXA_CHECK(j.contains("initializer_type"));
    const std::string type = j.at("initializer_type").get<std::string>();
    return findRegistered(getRegistry(), type, "Unknown initializer type: ")(j);
}

}  // namespace Vexa
