/*
 * Rejects a name by a case-sensitive prefix test: "__arg" and "__arg0" throw, "__ar" and "_arg0"
 * pass.
 */
#include "Utilities/Expression/Logical/UserInputName.h"

#include <stdexcept>

namespace VexaImplementation {

void validateUserInputName(const std::string &name) {
    if (name.size() >= 5 && name.compare(0, 5, "__arg") == 0)
        throw std::runtime_error("Input names may not start with reserved prefix '__arg'.");
}

}  // namespace VexaImplementation
