// See BoundParameter.h.
#include "DeepLearning/Api/Parameter/BoundParameter.h"

#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"
#include "DeepLearning/Implementation/Parameter/Parameterizable.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/TarFile/TarWriter.h"

#include <stdexcept>
#include <utility>
#include <vector>

namespace Vexa {

using VexaImplementation::PhysicalParameter;

namespace {

// Connects a parameter definition with its physical counterparts in a placed network, to read or
// switch their training state or to save their values. A lookup goes from the parameterizable id
// to the stamped layer, then through the Parameterizable interface and the parameter name to the
// physical parameter. Reading and switching go over the stamps by index, while saving works on the
// one stamped network it is handed. Switching runs in two passes, a check of every stamp and then
// the change, so that the stamps keep agreeing as reading requires.
[[noreturn]] void refuse(const std::string &message) { throw std::runtime_error(message); }

/// The stamped layer of an interface layer and its physical parameter of one name.
using ImplementationBinding =
    std::pair<std::shared_ptr<VexaImplementation::Layer>, std::shared_ptr<PhysicalParameter>>;

// An unknown id and a null layer are refused alike, before the cast; a layer that takes no
// parameters is refused after it. The layer is returned beside the parameter because
// setTrainingEnabled must also inspect its error inputs.
ImplementationBinding lookUpBinding(VexaImplementation::StampedNetwork &stampedNetwork, uint64_t id,
                                    const std::string &name) {
    const auto found = stampedNetwork.apiLayerToPhysicalLayerShared.find(id);
    if (found == stampedNetwork.apiLayerToPhysicalLayerShared.end() || found->second == nullptr)
        refuse("BoundParameter could not find the physical layer for api layer id " + std::to_string(id) + ".");
    const auto parameterizable = std::dynamic_pointer_cast<VexaImplementation::Parameterizable>(found->second);
    if (parameterizable == nullptr)
        refuse("BoundParameter api layer id " + std::to_string(id) + " is not parameterizable in the placed network.");
    return {found->second, parameterizable->getParameter(name)};
}

ImplementationBinding lookUpBinding(PlacedNetwork *placedNetwork, uint32_t stampIndex, uint64_t id,
                                    const std::string &name) {
    if (placedNetwork == nullptr)
        refuse("BoundParameter is not associated with a placed network.");
    // Valid indices end at getNumStamps() - 1: with two stamps, index 2 is refused before
    // getStampedNetwork is called.
    if (stampIndex >= placedNetwork->getNumStamps())
        refuse("BoundParameter stamp index out of range.");
    return lookUpBinding(placedNetwork->getStampedNetwork(stampIndex), id, name);
}

// One error input that holds a tensor is enough. A layer of another kind than MultiConnectionLayer
// counts as having no backward edge.
bool hasDownstreamBackwardEdge(const std::shared_ptr<VexaImplementation::Layer> &layer) {
    const auto multiConnection = std::dynamic_pointer_cast<VexaImplementation::MultiConnectionLayer>(layer);
    if (multiConnection == nullptr)
        return false;
    for (const std::optional<VexaImplementation::Tensor> &errorInput : multiConnection->getErrorInputs())
        if (errorInput.has_value())
            return true;
    return false;
}

}  // namespace

BoundParameter::BoundParameter(std::shared_ptr<ParameterSpecification> parameterDefinition, PlacedNetwork *placedNetwork,
                               uint64_t parameterizableId)
    : parameterDefinition(std::move(parameterDefinition)), placedNetwork(placedNetwork), parameterizableId(parameterizableId) {
    // The this-> matters: the argument of the same name has been moved from and is null by now, so
    // testing it would refuse every definition.
    if (this->parameterDefinition == nullptr)
        refuse("Cannot create a BoundParameter from a null Parameter.");
    if (this->placedNetwork == nullptr)
        refuse("Cannot create a BoundParameter without a placed network.");
}

bool BoundParameter::isTrainingEnabled() const {
    if (!parameterDefinition->isTrainable())
        return false;
    const uint32_t numStamps = placedNetwork->getNumStamps();
    if (numStamps == 0)
        return parameterDefinition->isTrainingInitiallyEnabled();
    // Stamp 0 gives the reference value and the others are compared with it. States of true, true,
    // false are refused at stamp 2; no majority is taken.
    const bool enabled = lookUpBinding(placedNetwork, 0, parameterizableId, getName()).second->isTrainingEnabled();
    for (uint32_t stamp = 1; stamp < numStamps; ++stamp)
        if (lookUpBinding(placedNetwork, stamp, parameterizableId, getName()).second->isTrainingEnabled() != enabled)
            refuse("BoundParameter found inconsistent training-enabled states across stamps for parameter '" + getName() +
                   "'.");
    return enabled;
}

void BoundParameter::setTrainingEnabled(bool enabled) {
    if (!parameterDefinition->isTrainable())
        refuse("Only trainable parameters may toggle training enabled. Parameter '" + getName() + "' is not trainable.");
    // Keeping the bindings spares the second pass a new lookup, which could fail halfway and leave
    // the stamps in different states.
    std::vector<ImplementationBinding> validated;
    for (uint32_t stamp = 0; stamp < placedNetwork->getNumStamps(); ++stamp) {
        ImplementationBinding binding = lookUpBinding(placedNetwork, stamp, parameterizableId, getName());
        const PhysicalParameter &physical = *binding.second;
        physical.validateTrainingEnabledChange(enabled);
        // Refused only when all of this holds: the state goes from off to on, storage is already
        // initialized, the parameter is expression-based and its layer has no error input.
        // Disabling never gets here, and neither does enabling a parameter whose state is already
        // on.
        if (enabled && !physical.isTrainingStateEnabled() && physical.isStorageInitialized() &&
            physical.isExpressionBased() && !hasDownstreamBackwardEdge(binding.first))
            refuse("Cannot enable placed expression-based parameter '" + physical.getName() +
                   "' because the layer was compiled without a downstream backward edge. Re-place the network so "
                   "backward topology, optimizer storage, and stream assignment can be rebuilt.");
        validated.push_back(std::move(binding));
    }
    for (const ImplementationBinding &binding : validated)
        binding.second->setTrainingEnabled(enabled);
}

nlohmann::json BoundParameter::serialize(nlohmann::json parameterJson, std::shared_ptr<ParameterSpecification> parameterDefinition,
                                         vexa_file::TarWriter &archiveWriter, VexaImplementation::Stream stream,
                                         bool saveOptimizerState, VexaImplementation::StampedNetwork &stampedNetwork,
                                         const std::string &fileBase, uint64_t parameterizableId) {
    const std::string &name = parameterDefinition->getName();
    const std::shared_ptr<PhysicalParameter> physical = lookUpBinding(stampedNetwork, parameterizableId, name).second;
    // This is the live state of the stamp, not the definition's initial flag, so a parameter
    // frozen after placement is saved as frozen. Without the key, a non-trainable parameter still
    // loads as disabled.
    if (parameterDefinition->isTrainable())
        parameterJson["training_enabled"] = physical->isTrainingStateEnabled();
    const std::shared_ptr<Initializer> apiInitializer = parameterDefinition->getInitializer();
    const std::shared_ptr<VexaImplementation::Initializer> physicalInitializer = physical->getInitializer();
    VEXA_CHECK(apiInitializer != nullptr);
    VEXA_CHECK(physicalInitializer != nullptr);
    // The interface initializer writes the JSON and is handed its physical twin, so both must
    // exist. The optimizer below is saved the same way, but only if the definition has its own.
    parameterJson["initializer"] = apiInitializer->serialize(archiveWriter, stream, physicalInitializer, fileBase);
    if (parameterDefinition->hasOptimizer())
        parameterJson["optimizer_override"] = parameterDefinition->getOptimizer()->serialize(
            archiveWriter, stream, physical->getOptimizer(), fileBase, saveOptimizerState);
    const std::optional<VexaImplementation::Tensor> physicalStorage = physical->getStorage();
    VEXA_CHECK(physicalStorage.has_value());
    // With fileBase "net_3" and name "weights" this is "net_3_parameter_weights.tensor". The JSON
    // and the archive must carry the same string, since loading finds the tensor by the name in
    // "storage_file".
    const std::string storageFile = fileBase + "_parameter_" + name + ".tensor";
    parameterJson["storage_file"] = storageFile;
    archiveWriter.addArchiveFile(storageFile, *physicalStorage);
    return parameterJson;
}

}  // namespace Vexa
