// The rule for the names a ragged custom loss gives its inputs and outputs.
#pragma once

#include <string>

namespace VexaImplementation {

/// Refuses (std::invalid_argument) an empty name and a name beginning with "__", the prefix of the
/// library's own expression inputs and outputs; a single leading underscore is the user's. `role`
/// ("predictions input", "loss output", ...) goes into the message.
void validateRaggedCustomLossPublicName(const std::string &name, const char *role);

}  // namespace VexaImplementation
