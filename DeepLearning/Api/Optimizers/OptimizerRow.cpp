// See OptimizerRow.h.
#include "DeepLearning/Api/Optimizers/OptimizerRow.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cctype>
#include <sstream>
#include <stdexcept>

namespace Vexa {

// Supplies the bound predicates, name helpers and failure reports that the optimizer templates
// share. A row lists its bounds, and checkBounds and checkSavedBounds walk them in order, throwing
// at the first one the value breaks. The exception type tells the two apart: invalid_argument for
// a value the program holds, runtime_error for one read from a saved document.
const ValueBound Bounds::positive{[](float value) { return value > 0.0f; }, "greater than 0"};
const ValueBound Bounds::nonNegative{[](float value) { return value >= 0.0f; }, "at least 0"};
const ValueBound Bounds::atMostOne{[](float value) { return value <= 1.0f; }, "at most 1"};
const ValueBound Bounds::atLeastOne{[](float value) { return value >= 1.0f; }, "at least 1"};
const ValueBound Bounds::decayRate{[](float value) { return value >= 0.0f && value < 1.0f; },
                                   "at least 0 and below 1"};

namespace OptimizerScheme {

void failCheck(const std::string &condition) {
    VexaImplementation::VexaError::throwFailedCheck(condition.c_str(), __FILE__, __LINE__, __func__);
}

std::string qualifiedName(const std::string &prefix, const std::string &name) {
    // The empty test comes first because back() on an empty string is undefined. A prefix ending
    // in a dot leaves the name alone: "state." and "alpha" give "state.alpha".
    if (prefix.empty() || prefix.back() == '.')
        return prefix + name;
    std::string capitalised = name;
    if (!capitalised.empty())
        capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[0])));
    return prefix + capitalised;
}

std::string camelCase(const std::string &snakeCase) {
    std::string camel;
    bool upper = false;
    for (char c : snakeCase) {
        if (c == '_') {
            upper = true;
            continue;
        }
        // A run of underscores acts as one, and a trailing one just disappears. The unsigned char
        // cast keeps toupper defined for negative char values.
        camel += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return camel;
}

void checkBounds(float value, const std::vector<ValueBound> &bounds, const std::string &className,
                 const std::string &setting, const char *source) {
    for (const ValueBound &bound : bounds) {
        if (bound.holds(value))
            continue;
        // An Sgd setter given decay 1.5 reports "Sgd decay must be at most 1, but the setter was
        // given 1.5. Use a finite decay at most 1."
        std::ostringstream text;
        text << className << " " << setting << " must be " << bound.meaning << ", but " << source << " " << value
             << ". Use a finite " << setting << " " << bound.meaning << ".";
        throw std::invalid_argument(text.str());
    }
}

void checkSavedBounds(float value, const std::vector<ValueBound> &bounds, const std::string &className,
                      const std::string &jsonKey) {
    for (const ValueBound &bound : bounds)
        if (!bound.holds(value))
            throw std::runtime_error("Saved " + className + " optimizer document field '" + jsonKey + "' must be " +
                                     bound.meaning + ", got " + nlohmann::json(value).dump() + ".");
}

void checkTypeAndVersion(const nlohmann::json &j, const std::string &typeWord, const std::string &className,
                         const std::string &typeMismatch, const std::string &version) {
    const std::string type = j.at("optimizer_type").get<std::string>();
    // Type is compared before version, so another optimizer's document is reported as a mismatch
    // whatever its version.
    if (type != typeWord)
        throw std::runtime_error(typeMismatch + className + "::deserialize: " + type);
    const std::string readVersion = j.at("version").get<std::string>();
    if (readVersion != version)
        throw std::runtime_error("Unsupported version in " + className + "::deserialize: " + readVersion);
}

// Where the row validates setters, setFloat checks the bounds first, so an out-of-range value is
// reported ahead of this refusal.
void refusePlacedSetter(const std::string &className) {
    throw std::runtime_error("FIXME: Implement " + className + "::updateParameters()");
}

}  // namespace OptimizerScheme

}  // namespace Vexa
