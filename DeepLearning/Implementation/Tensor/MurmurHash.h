// General-purpose byte hashes exported for any caller.
#pragma once

#include <cstdint>

namespace VexaImplementation {

/// MurmurHash2, 32-bit: bit-identical to the published reference on little-endian machines.
uint32_t murmurHash(const void *key, int32_t len, uint32_t seed);

/// MurmurHash64A, 64-bit: bit-identical to the published reference on little-endian machines.
uint64_t murmurHash64(const void *key, int32_t len, uint64_t seed);

}  // namespace VexaImplementation
