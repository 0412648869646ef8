// See Initializer.h.
#include "DeepLearning/Api/Initializers/Initializer.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

namespace Vexa {

nlohmann::json Initializer::serialize(vexa_file::TarWriter &, VexaImplementation::Stream,
                                      std::shared_ptr<VexaImplementation::Initializer>, std::string) const {
    return architectureJson();
}

TypeRegistry<Initializer::Deserializer> &Initializer::getRegistry() {
    // Being local to the function, the registry is created on the first call. Registrations made
    // during static initialization in other source files therefore find it ready, whatever order
    // those files run in.
    static TypeRegistry<Deserializer> registry;
    return registry;
}

void Initializer::registerLayer(std::string name, std::function<Deserializer> deserializer) {
    getRegistry().emplace(std::move(name), std::move(deserializer));
}

std::shared_ptr<Initializer> Initializer::deserialize(const nlohmann::json &j) {
    // The order matters: at() is reached only once the document is known to be an object with that
    // field.
    if (!j.is_object() || !j.contains("initializer_type") || !j.at("initializer_type").is_string())
        throw std::runtime_error("Saved initializer document needs a string field 'initializer_type', got " + j.dump() +
                                 ".");
    const std::string type = j.at("initializer_type").get<std::string>();
    // The chosen deserializer gets the whole document, not just the type: "glorot" leads to
    // Glorot::deserialize, which reads version and mode itself.
    return findRegistered(getRegistry(), type, "Unknown initializer type: ")(j);
}

}  // namespace Vexa
