// On/off switches read from the environment at each call, so a test or a probing run can flip them
// without restarting the process.
#pragma once

namespace VexaImplementation {

/// False when `name` is unset, empty or exactly "0"; true for any other value ("false" and " 0"
/// included).
bool environmentEnabled(const char *name);

}  // namespace VexaImplementation
