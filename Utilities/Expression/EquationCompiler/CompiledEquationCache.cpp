// The compiled-equation caches; see Note [Compiled-equation cache].
#include "Utilities/Expression/EquationCompiler/CompiledEquationCache.h"

#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"

namespace VexaImplementation {

namespace {

// Built while the library loads, before any thread can compile.
CompiledEquationLruCache compiledEquations(kCompiledEquationCacheCapacity);
SpecializedBroadcastLruCache specializedBroadcasts(kCompiledEquationCacheCapacity);

}  // namespace

CompiledEquationLruCache &compiledEquationCache() { return compiledEquations; }

SpecializedBroadcastLruCache &specializedBroadcastCache() { return specializedBroadcasts; }

std::shared_ptr<CompiledEquation> cacheLookup(const EquationCacheKey &key) {
    std::optional<std::shared_ptr<CompiledEquation>> found = compiledEquations.get(key);
    return found.has_value() ? std::move(*found) : nullptr;
}

uint64_t EquationCompiler::compiledEquationCacheEntryCountForTests() {
    return compiledEquations.size() + specializedBroadcasts.size();
}

}  // namespace VexaImplementation
