// See ParameterConstraint.h.
#include "DeepLearning/Api/Parameter/ParameterConstraint.h"

#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa {

// Writes the fields that all constraint kinds share and rebuilds a constraint from its saved JSON.
// The templated kinds in the header start from this object and add the bounds they have;
// deserialize picks the kind by its type string and reads those bounds back.
nlohmann::json ParameterConstraint::architectureJson() const {
    return {{"version", getVersion()}, {"constraint_type", getConstraintType()}};
}

namespace {

double savedBound(const nlohmann::json &j, const std::string &key) {
    return VexaImplementation::checkedJsonMember<double>(j, key, "Saved ParameterConstraint document");
}

}  // namespace

std::shared_ptr<ParameterConstraint> ParameterConstraint::deserialize(const nlohmann::json &j) {
    const std::string version = j.at("version").get<std::string>();
    // The version is checked before the type is read, so a document of another version is refused
    // whatever it contains.
    if (version != getVersion())
        throw std::runtime_error("Unsupported version in ParameterConstraint::deserialize: " + version);
    const std::string type = j.at("constraint_type").get<std::string>();
    // These strings must stay equal to the constraintType of the implementation twins, which is
    // what gets saved.
    if (type == "non_negative")
        return std::make_shared<NonNegativeParameterConstraint>();
    if (type == "non_positive")
        return std::make_shared<NonPositiveParameterConstraint>();
    if (type == "min")
        return std::make_shared<MinParameterConstraint>(savedBound(j, "min_value"));
    if (type == "max")
        return std::make_shared<MaxParameterConstraint>(savedBound(j, "max_value"));
    if (type == "min_max") {
        const double maxValue = savedBound(j, "max_value");
        const double minValue = savedBound(j, "min_value");
        return std::make_shared<MinMaxParameterConstraint>(minValue, maxValue);
    }
    throw std::runtime_error("Unknown ParameterConstraint type: " + type + ".");
}

}  // namespace Vexa
