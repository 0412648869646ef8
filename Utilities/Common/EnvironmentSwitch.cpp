/*
 * Looks the variable up with getenv and tests for null first, because strcmp needs a real string.
 */
#include "Utilities/Common/EnvironmentSwitch.h"

#include <cstdlib>
#include <cstring>

namespace VexaImplementation {

bool environmentEnabled(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace VexaImplementation
