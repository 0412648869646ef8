// Equality and hash of compiled-equation keys.
#include "Utilities/Expression/EquationCompiler/EquationSignature.h"

#include <functional>

namespace VexaImplementation {

// Compares and hashes the keys under which compiled kernels are cached. Equality reads each field
// while the hash skips one, so keys that differ only in useFastMath share a hash value and are
// told apart by the comparison.
bool operator==(const EquationCacheKey &a, const EquationCacheKey &b) {
    return a.canonicalText == b.canonicalText && a.signature.inputCount == b.signature.inputCount &&
           a.signature.computeCapabilityMajor == b.signature.computeCapabilityMajor &&
           a.signature.computeCapabilityMinor == b.signature.computeCapabilityMinor &&
           a.signature.deviceNum == b.signature.deviceNum && a.signature.useFastMath == b.signature.useFastMath &&
           a.uint32Indexing == b.uint32Indexing;
}

size_t EquationCacheKeyHash::operator()(const EquationCacheKey &key) const {
    // Signed fields are widened with their sign.
    const auto widen = [](int32_t value) { return static_cast<uint64_t>(static_cast<int64_t>(value)); };
    uint64_t h = std::hash<std::string>{}(key.canonicalText);
    // The signature's integers get a seed of their own, joined to the text hash as one value.
    // hashCombine depends on order, so exchanging two fields gives another hash.
    uint64_t s = 0;
    s = hashCombine(s, key.signature.inputCount);
    s = hashCombine(s, widen(key.signature.computeCapabilityMajor));
    s = hashCombine(s, widen(key.signature.computeCapabilityMinor));
    s = hashCombine(s, widen(key.signature.deviceNum));
    h = hashCombine(h, s);
    h = hashCombine(h, key.uint32Indexing ? 1 : 0);
    return static_cast<size_t>(h);
}

}  // namespace VexaImplementation
