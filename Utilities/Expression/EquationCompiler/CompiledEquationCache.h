// The process-wide caches of compiled equations, keyed by canonical stage text, target and device.
#pragma once

#include "Utilities/Expression/EquationCompiler/CompiledEquation.h"
#include "Utilities/Expression/EquationCompiler/EquationSignature.h"
#include "Utilities/WorkQueue/LruCacheThreadSafe.h"

#include <cstddef>
#include <memory>
#include <string>

namespace VexaImplementation {

using CompiledEquationLruCache =
    LruCacheThreadSafe<EquationCacheKey, std::shared_ptr<CompiledEquation>, EquationCacheKeyHash>;

/// Entries each cache keeps before the least recently used one is evicted.
inline constexpr size_t kCompiledEquationCacheCapacity = 10000;

// Note [Compiled-equation cache]
// One LRU map per process behind one mutex, built when the library loads. Lookups and inserts hold
// the mutex for one call; compilation runs outside it, so two threads missing on one key both
// compile and the later insert wins (each keeps the object it built). A stage whose compilation
// fails leaves no entry. An evicted equation lives on while stages or runners hold it; its module
// is unloaded with the last holder. The key holds the device (Note [Compiled-equation key by
// device]).

/// Fused stages and padded-ragged pointwise stages.
CompiledEquationLruCache &compiledEquationCache();
// Note [Specialized-broadcast cache]
// Specialised-broadcast kernels are compiled for the concrete groups of a stamping, so the
// canonical stage text does not tell them apart: they are keyed by "|sm=" major minor "|dev="
// device "|fast=" 0/1 "|src=" and the generated source, which holds every count, extent and stride.
using SpecializedBroadcastLruCache = LruCacheThreadSafe<std::string, std::shared_ptr<CompiledEquation>>;

/// The kernels of specialized-broadcast stages, keyed by target and source text.
SpecializedBroadcastLruCache &specializedBroadcastCache();

/// The cached equation of `key`, made the most recent; null on a miss.
std::shared_ptr<CompiledEquation> cacheLookup(const EquationCacheKey &key);

}  // namespace VexaImplementation
