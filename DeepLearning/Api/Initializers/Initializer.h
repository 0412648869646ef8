// The interface initializers: how a parameter's storage gets its first values when a placed
// network is initialized.
#pragma once

#include "DeepLearning/Api/Layers/TypeRegistry.h"
#include "DeepLearning/Implementation/Initializers/Initializer.h"
#include "Utilities/Common/Stream.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace vexa_file {
class TarWriter;
}  // namespace vexa_file

namespace Vexa {

/// Small and serializable; stamp() makes the implementation initializer that fills the tensor.
class Initializer {
   public:
    using Deserializer = std::shared_ptr<Initializer>(const nlohmann::json &);

    virtual ~Initializer() = default;
    virtual std::shared_ptr<Initializer> clone() const = 0;
    virtual std::shared_ptr<VexaImplementation::Initializer> stamp() const = 0;
    virtual nlohmann::json architectureJson() const = 0;
    /// The saved form for a stamped twin; by default the architecture JSON (nothing is written).
    virtual nlohmann::json serialize(vexa_file::TarWriter &archiveWriter, VexaImplementation::Stream stream,
                                     std::shared_ptr<VexaImplementation::Initializer> stampedInitializer,
                                     std::string fileBase) const;
    virtual std::string getVersion() const { return "1.0.0"; }

    /// The registry lookup by "initializer_type".
    static std::shared_ptr<Initializer> deserialize(const nlohmann::json &j);
    static TypeRegistry<Deserializer> &getRegistry();
    static void registerLayer(std::string name, std::function<Deserializer> deserializer);
};

}  // namespace Vexa
