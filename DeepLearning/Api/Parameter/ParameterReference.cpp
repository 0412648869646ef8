// See ParameterReference.h.
#include "DeepLearning/Api/Parameter/ParameterReference.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>
#include <tuple>

namespace Vexa {

// Makes, compares and saves the key that names one parameter. Loading goes through this checking
// constructor, so a loaded reference obeys the same rules as one made in code.
ParameterReference::ParameterReference(uint64_t parameterizableId, std::string parameterName)
    : parameterizableId(parameterizableId), parameterName(std::move(parameterName)), initialized(true) {
    if (this->parameterizableId == 0)
        throw std::runtime_error("ParameterReference requires a non-zero parameterizable id.");
    if (this->parameterName.empty())
        throw std::runtime_error("ParameterReference requires a non-empty parameter name.");
}

bool ParameterReference::operator==(const ParameterReference &other) const {
    return initialized == other.initialized && parameterizableId == other.parameterizableId &&
           parameterName == other.parameterName;
}

// The tuple is compared from left to right, so (2, "z") comes before (10, "a"): ids count as
// numbers and names only break ties. It uses the same members as operator==, so two references of
// which neither is less are equal.
bool ParameterReference::operator<(const ParameterReference &other) const {
    return std::tie(initialized, parameterizableId, parameterName) <
           std::tie(other.initialized, other.parameterizableId, other.parameterName);
}

nlohmann::json ParameterReference::architectureJson() const {
    // An uninitialized reference has id 0 and an empty name, which deserialize would refuse, so it
    // is stopped before it is written.
    if (!initialized)
        throw std::runtime_error("Cannot serialize an uninitialized ParameterReference.");
    return {{"version", "1.0.0"}, {"parameterizable_id", parameterizableId}, {"parameter_name", parameterName}};
}

ParameterReference ParameterReference::deserialize(const nlohmann::json &j) {
    const std::string version = j.at("version").get<std::string>();
    if (version != "1.0.0")
        throw std::runtime_error("Unsupported ParameterReference version: " + version);
    const std::string name = j.at("parameter_name").get<std::string>();
    return ParameterReference(
        VexaImplementation::checkedJsonMember<uint64_t>(j, "parameterizable_id", "Saved parameter reference"), name);
}

}  // namespace Vexa
