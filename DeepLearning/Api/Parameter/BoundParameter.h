// A parameter definition tied to a placed network: the live training state of that parameter on
// every stamp, and the saving of its current values.
#pragma once

#include "DeepLearning/Api/Parameter/ParameterSpecification.h"
#include "Utilities/Common/Stream.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace VexaImplementation {
class StampedNetwork;
}  // namespace VexaImplementation

namespace vexa_file {
class TarWriter;
}  // namespace vexa_file

namespace Vexa {

class PlacedNetwork;

/// The physical parameters are found anew on every call (nothing is cached) through the owner's
/// parameterizable id, under which each stamp registers its physical layer. The placed network must
/// outlive the bound parameter. No locking.
class BoundParameter {
   public:
    BoundParameter(std::shared_ptr<ParameterSpecification> parameterDefinition, PlacedNetwork *placedNetwork,
                   uint64_t parameterizableId);

    const std::string &getName() const { return parameterDefinition->getName(); }
    bool isTrainable() const { return parameterDefinition->isTrainable(); }
    bool hasOptimizer() const { return parameterDefinition->hasOptimizer(); }
    std::shared_ptr<Optimizer> getOptimizer() const { return parameterDefinition->getOptimizer(); }

    /// The state shared by every stamp (they must agree); the initial flag before any stamp exists.
    bool isTrainingEnabled() const;
    /// All or nothing: every stamp is validated before any changes.
    void setTrainingEnabled(bool enabled);

    /// The saved JSON of the parameter of `stampedNetwork`; writes its storage as the archive file
    /// fileBase + "_parameter_" + name + ".tensor".
    static nlohmann::json serialize(nlohmann::json parameterJson, std::shared_ptr<ParameterSpecification> parameterDefinition,
                                    vexa_file::TarWriter &archiveWriter, VexaImplementation::Stream stream,
                                    bool saveOptimizerState, VexaImplementation::StampedNetwork &stampedNetwork,
                                    const std::string &fileBase, uint64_t parameterizableId);

   private:
    std::shared_ptr<ParameterSpecification> parameterDefinition;
    PlacedNetwork *placedNetwork;
    uint64_t parameterizableId;
};

}  // namespace Vexa
