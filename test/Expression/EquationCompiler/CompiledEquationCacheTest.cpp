// The compiled-equation cache: key identity, least-recently-used eviction at its capacity.
#include "CompiledEquationTestSupport.h"

#include "Utilities/Expression/EquationCompiler/CompiledEquationCache.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace VexaImplementation;

EquationCacheKey keyOf(const std::string &text) {
    EquationCacheKey key;
    key.canonicalText = text;
    key.signature.computeCapabilityMajor = 8;
    key.signature.computeCapabilityMinor = 9;
    key.uint32Indexing = true;
    return key;
}

TEST(CompiledEquationCache, EveryFieldOfTheKeyCounts) {
    const EquationCacheKey base = keyOf("ADD(IN0,IN1)");
    std::vector<EquationCacheKey> variants(6, base);
    variants[0].canonicalText = "ADD(IN1,IN0)";
    variants[1].signature.inputCount = 3;
    variants[2].signature.computeCapabilityMinor = 6;
    variants[3].signature.deviceNum = 1;
    variants[4].signature.useFastMath = true;
    variants[5].uint32Indexing = false;
    for (const EquationCacheKey &variant : variants)
        EXPECT_FALSE(variant == base);
    // Fast math changes equality only, so both fall into one bucket and stay two entries.
    EXPECT_EQ(EquationCacheKeyHash{}(variants[4]), EquationCacheKeyHash{}(base));
    EXPECT_NE(EquationCacheKeyHash{}(variants[3]), EquationCacheKeyHash{}(base));

    CompiledEquationLruCache cache(4);
    cache.put(base, std::make_shared<CompiledEquation>());
    cache.put(variants[4], std::make_shared<CompiledEquation>());
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_NE(cache.get(base).value(), cache.get(variants[4]).value());
}

TEST(CompiledEquationCache, LeastRecentlyUsedEntryIsEvictedAtCapacity) {
    CompiledEquationLruCache &cache = compiledEquationCache();
    EXPECT_EQ(cache.getCapacity(), kCompiledEquationCacheCapacity);
    const uint64_t before = EquationCompiler::compiledEquationCacheEntryCountForTests();
    auto earliest = std::make_shared<CompiledEquation>();
    auto looked = std::make_shared<CompiledEquation>();
    cache.put(keyOf("eviction-earliest"), earliest);
    cache.put(keyOf("eviction-looked-up"), looked);
    for (size_t i = 0; i + 2 < kCompiledEquationCacheCapacity; ++i) {
        cache.put(keyOf("eviction-" + std::to_string(i)), std::make_shared<CompiledEquation>());
        if (i == 0)
            EXPECT_EQ(cacheLookup(keyOf("eviction-looked-up")), looked);
    }
    // Full with the new entries only (older ones went first); the next one evicts the earliest,
    // which was never looked up, while the entry looked up after it stays.
    EXPECT_EQ(cache.size(), kCompiledEquationCacheCapacity);
    cache.put(keyOf("eviction-last"), std::make_shared<CompiledEquation>());
    EXPECT_EQ(cacheLookup(keyOf("eviction-earliest")), nullptr);
    EXPECT_EQ(cacheLookup(keyOf("eviction-looked-up")), looked);
    EXPECT_NE(cacheLookup(keyOf("eviction-0")), nullptr);
    EXPECT_EQ(cache.size(), kCompiledEquationCacheCapacity);
    EXPECT_GE(EquationCompiler::compiledEquationCacheEntryCountForTests(), before);
    // An evicted equation lives on with its holders.
    EXPECT_EQ(earliest.use_count(), 1);
    // Leave room for the other tests of this program.
    for (const std::string &name : {std::string("eviction-looked-up"), std::string("eviction-last")})
        cache.erase(keyOf(name));
    for (size_t i = 0; i + 2 < kCompiledEquationCacheCapacity; ++i)
        cache.erase(keyOf("eviction-" + std::to_string(i)));
}

}  // namespace
