// The naming rule for inputs that users declare.
#pragma once

#include <string>

namespace VexaImplementation {

/// Names beginning with "__arg" are reserved for the system's own generated arguments: a name of five
/// or more characters with that prefix throws std::runtime_error. Empty names pass here.
void validateUserInputName(const std::string &name);

}  // namespace VexaImplementation
