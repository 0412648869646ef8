/*
 * Hands the source bytes to the shared text hash and adds nothing.
 */
#include "Utilities/Expression/CustomKernel/StableSourceHash.h"

#include "Utilities/Expression/Canonical/Fnv1a64.h"

namespace VexaImplementation {

std::string stableSourceHash(std::string_view source) { return fnv1a64HashText(source); }

}  // namespace VexaImplementation
