// See Parameterizable.h.
#include "DeepLearning/Api/Parameter/Parameterizable.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>

namespace Vexa {

namespace {
// Keeps a layer's parameter definitions in a vector, in order of addition, with a name-to-index
// map beside it for lookups. addParameter grows both together, so the index stored for a name
// stays its position in the vector. Freezing, references, binding and saving walk the result of
// getParameters, and references and bindings also carry the id from getParameterizableId. The
// definitions are shared pointers, so a training flag set in one walk is seen by the next walk and
// by a later save. Refused names and malformed JSON end in std::runtime_error through
// refuseParameterizable.
[[noreturn]] void refuseParameterizable(const std::string &message) { throw std::runtime_error(message); }
}  // namespace

// Resolves the names from listParameters through the index map, which gives back the vector's
// order. The method is virtual, so an override decides what freezing, binding and saving work on,
// whereas getParameterSpecification and listParameters read the private containers directly.
std::vector<std::shared_ptr<ParameterSpecification>> Parameterizable::getParameters() const {
    std::vector<std::shared_ptr<ParameterSpecification>> parameterDefinitions;
    for (const std::string &name : listParameters())
        parameterDefinitions.push_back(parameters[parameterIndexByName.at(name)]);
    return parameterDefinitions;
}

void Parameterizable::addParameter(const std::shared_ptr<ParameterSpecification> &parameter) {
    if (parameter == nullptr)
        refuseParameterizable("Trying to add a null parameter definition.");
    const std::string &name = parameter->getName();
    // Tested before either container changes, so a refused add leaves both as they were. Without
    // it, emplace would keep the old index for a repeated name while the vector still grew.
    if (hasParameter(name))
        refuseParameterizable("Trying to add parameter named " + name +
                              " but that parameter is already present. Existing parameters: " + listParametersString());
    // The size is read before push_back, so it is the index the new element is about to get: the
    // first parameter maps to 0, the third to 2.
    parameterIndexByName.emplace(name, parameters.size());
    parameters.push_back(parameter);
}

std::shared_ptr<ParameterSpecification> Parameterizable::getParameterSpecification(const std::string &name) const {
    const auto found = parameterIndexByName.find(name);
    if (found == parameterIndexByName.end())
        refuseParameterizable("Parameter '" + name + "' is not present on this parameterizable API layer.");
    return parameters[found->second];
}

std::vector<std::string> Parameterizable::listParameters() const {
    std::vector<std::string> names;
    for (const std::shared_ptr<ParameterSpecification> &parameter : parameters)
        names.push_back(parameter->getName());
    return names;
}

std::string Parameterizable::listParametersString() const {
    std::string joined;
    for (const std::string &name : listParameters())
        joined += (joined.empty() ? "" : ", ") + name;
    return joined.empty() ? "<none>" : joined;
}

// Parameters that aren't trainable are passed over because setTrainingInitiallyEnabled throws for
// them.
void Parameterizable::freezeTraining() {
    for (const std::shared_ptr<ParameterSpecification> &parameter : getParameters())
        if (parameter->isTrainable())
            parameter->setTrainingInitiallyEnabled(false);
}

// Enables each trainable parameter, including one that was disabled individually before
// freezeTraining; the earlier mix of flags isn't remembered.
void Parameterizable::unfreezeTraining() {
    for (const std::shared_ptr<ParameterSpecification> &parameter : getParameters())
        if (parameter->isTrainable())
            parameter->setTrainingInitiallyEnabled(true);
}

bool Parameterizable::isTrainingFrozen() const {
    // Separates "nothing to train" from "frozen": with no parameters, or with untrainable ones
    // alone, this stays false and so does the result.
    bool anyTrainable = false;
    for (const std::shared_ptr<ParameterSpecification> &parameter : getParameters()) {
        if (!parameter->isTrainable())
            continue;
        anyTrainable = true;
        if (parameter->isTrainingInitiallyEnabled())
            return false;
    }
    return anyTrainable;
}

ParameterReference Parameterizable::getParameterReference(const std::string &name) const {
    // Called for its exception alone: an unknown name throws here instead of producing a reference
    // to a parameter that isn't present.
    getParameterSpecification(name);
    return ParameterReference(getParameterizableId(), name);
}

std::vector<ParameterReference> Parameterizable::getParameterReferences(bool trainableOnly, bool trainingEnabledOnly) const {
    std::vector<ParameterReference> references;
    for (const std::shared_ptr<ParameterSpecification> &parameter : getParameters()) {
        if (parameter == nullptr)
            continue;
        if (trainableOnly && !parameter->isTrainable())
            continue;
        // isTrainingInitiallyEnabled already requires trainable, so (false, true) selects the same
        // parameters as (true, true); (true, false) also keeps the frozen ones.
        if (trainingEnabledOnly && !parameter->isTrainingInitiallyEnabled())
            continue;
        references.emplace_back(getParameterizableId(), parameter->getName());
    }
    return references;
}

BoundParameter Parameterizable::getBoundParameter(PlacedNetwork *placedNetwork, const std::string &name) const {
    std::shared_ptr<ParameterSpecification> parameterDefinition = getParameterSpecification(name);
    // Moves the local shared pointer, not the definition, which stays in this object's list.
    return BoundParameter(std::move(parameterDefinition), placedNetwork, getParameterizableId());
}

std::vector<BoundParameter> Parameterizable::getBoundParameters(PlacedNetwork *placedNetwork) const {
    std::vector<BoundParameter> bound;
    for (const std::shared_ptr<ParameterSpecification> &parameter : getParameters()) {
        VEXA_CHECK(parameter != nullptr);
        bound.emplace_back(parameter, placedNetwork, getParameterizableId());
    }
    return bound;
}

nlohmann::json Parameterizable::getParametersArchitectureJson(bool includeStorageFile) const {
    // Starts as an explicit object, so a layer without parameters yields {"parameters": {}}; a
    // default-constructed json would be null.
    nlohmann::json parameterDefinitions = nlohmann::json::object();
    for (const std::shared_ptr<ParameterSpecification> &parameter : getParameters())
        if (parameter != nullptr)
            parameterDefinitions[parameter->getName()] = parameter->architectureJson(includeStorageFile);
    return {{"parameters", parameterDefinitions}};
}

void Parameterizable::serializeParameters(nlohmann::json &parametersJson, vexa_file::TarWriter &archiveWriter,
                                          VexaImplementation::Stream stream, bool saveOptimizerState,
                                          VexaImplementation::StampedNetwork &stampedNetwork,
                                          const std::string &filePrefix) const {
    const std::vector<std::shared_ptr<ParameterSpecification>> parameterDefinitions = getParameters();
    if (parameterDefinitions.empty()) {
        // Runs before the object test below, so a layer without parameters accepts whatever JSON
        // it is given, null included, and leaves {} in its place.
        parametersJson = nlohmann::json::object();
        return;
    }
    if (!parametersJson.is_object())
        refuseParameterizable("Parameterizable::serializeParameters expected a JSON object keyed by parameter name.");
    const uint64_t id = getParameterizableId();
    for (const std::shared_ptr<ParameterSpecification> &parameterDefinition : parameterDefinitions) {
        if (parameterDefinition == nullptr)
            refuseParameterizable("Parameterizable contains a null ParameterSpecification.");
        const std::string &name = parameterDefinition->getName();
        // An entry the caller already filled in is kept as the starting point; a missing one
        // starts from the definition's JSON without a storage file name.
        if (!parametersJson.contains(name))
            parametersJson[name] = parameterDefinition->architectureJson(false);
        if (!parametersJson.at(name).is_object())
            refuseParameterizable("Parameter JSON for '" + name + "' must be an object.");
        // Prefix "layer12" and parameter "weight" give "layer12_weight", so names stay distinct
        // within a layer and the prefix has to keep layers apart.
        const std::string fileBase = filePrefix + "_" + name;
        // The finished entry replaces its own input. If a later parameter throws, the entries
        // before it have already been replaced in the caller's JSON.
        parametersJson[name] = BoundParameter::serialize(parametersJson.at(name), parameterDefinition, archiveWriter, stream,
                                                         saveOptimizerState, stampedNetwork, fileBase, id);
    }
}

}  // namespace Vexa
