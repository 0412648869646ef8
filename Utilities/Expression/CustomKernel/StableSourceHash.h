// The stable hash text that identifies a custom kernel's CUDA source.
#pragma once

#include <string>
#include <string_view>

namespace VexaImplementation {

/// "fnv1a64:" and 16 lower-case hex digits of the FNV-1a hash of the bytes of `source` (see
/// Note [Hash start value]). Saved kernel objects and source listings carry it, so it is reproduced
/// bit for bit.
std::string stableSourceHash(std::string_view source);

}  // namespace VexaImplementation
