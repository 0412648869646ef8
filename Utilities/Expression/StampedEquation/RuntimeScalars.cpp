// The shared refusals of runtime scalars; see RuntimeScalars.h.
#include "Utilities/Expression/StampedEquation/RuntimeScalars.h"

#include <stdexcept>

namespace VexaImplementation {

void throwMissingRuntimeScalar(const std::string &name) {
    throw std::runtime_error("Missing value for runtime scalar: " + name +
                             "  - if it was meant to be constant, use a constant scalar instead.");
}

// The consumer text brings its own separator: "stamped equation: " and "lr" end the message as
// "stamped equation: lr". Wrapping the first literal in std::string is needed because two char
// pointers cannot be added.
void throwUnexpectedRuntimeScalar(const char *consumer, const std::string &name) {
    throw std::runtime_error(std::string("Unexpected runtime scalar override for ") + consumer + name);
}

}  // namespace VexaImplementation
