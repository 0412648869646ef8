// Instruction-set choice and the portable loops of the half conversions; see Note [Half conversions
// by instruction set] in HostHalfConversions.h.
#include "Utilities/TensorOperations/DataTypeConversions/HostHalfConversions.h"

#include "Utilities/TensorOperations/DataTypeConversions/ElementConversionRules.h"
#include "Utilities/TensorOperations/DataTypeConversions/HostHalfConversionsAvx2.h"

#include <unistd.h>

namespace VexaImplementation::HostConversion {

namespace {

// Picks between two implementations of the fp32, fp16 and bf16 conversions and holds the scalar
// one. Each converter branches on the set its caller passes: Avx2F16c hands over the whole range,
// leftover elements included, to the matching Avx2 function, while Portable applies the
// ElementConversion rule to one element at a time here. The CPU probe and the cache-size query
// each run once and keep their answer in a function-local static, so later calls only read it.
bool cpuRunsAvx2F16c() {
    __builtin_cpu_init();
    // Both features must be present, because the Avx2 functions are compiled for the pair and
    // would fault on a CPU lacking either.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
}

}  // namespace

HalfInstructionSet bestHalfInstructionSet() {
    static const HalfInstructionSet best = cpuRunsAvx2F16c() ? HalfInstructionSet::Avx2F16c : HalfInstructionSet::Portable;
    return best;
}

const char *halfInstructionSetName(HalfInstructionSet set) {
    return set == HalfInstructionSet::Avx2F16c ? "avx2+f16c" : "portable";
}

// The comparison is strict: if neither cache size is known the limit is 32 << 20 = 33554432 bytes,
// and exactly that many bytes still use ordinary stores.
bool preferStreamingStores(uint64_t bytes) {
    static const uint64_t lastLevelCacheBytes = [] {
        // sysconf gives 0 or -1 for a size it does not know, hence the tests for > 0 before the
        // cast to unsigned.
        const long l3 = ::sysconf(_SC_LEVEL3_CACHE_SIZE);
        const long l2 = ::sysconf(_SC_LEVEL2_CACHE_SIZE);
        // Unknown sizes: assume a common server's last-level cache.
        return static_cast<uint64_t>(l3 > 0 ? l3 : (l2 > 0 ? l2 : 32l << 20));
    }();
    return bytes > lastLevelCacheBytes;
}

void convertFloatToHalf(const float *source, uint16_t *dest, int64_t count, bool streamingStores,
                        HalfInstructionSet set) {
    if (set == HalfInstructionSet::Avx2F16c) {
        convertFloatToHalfAvx2(source, dest, count, streamingStores);
        return;
    }
    // streamingStores has no effect on the portable path, which writes through the caches.
    for (int64_t i = 0; i < count; ++i)
        dest[i] = ElementConversion::roundFloatToHalf(source[i]);
}

void convertHalfToFloat(const uint16_t *source, float *dest, int64_t count, bool streamingStores,
                        HalfInstructionSet set) {
    if (set == HalfInstructionSet::Avx2F16c) {
        convertHalfToFloatAvx2(source, dest, count, streamingStores);
        return;
    }
    for (int64_t i = 0; i < count; ++i)
        dest[i] = ElementConversion::widenHalf(source[i]);
}

void convertFloatToBf16(const float *source, uint16_t *dest, int64_t count, bool streamingStores,
                        HalfInstructionSet set) {
    if (set == HalfInstructionSet::Avx2F16c) {
        convertFloatToBf16Avx2(source, dest, count, streamingStores);
        return;
    }
    for (int64_t i = 0; i < count; ++i)
        dest[i] = ElementConversion::roundFloatToBf16(source[i]);
}

void convertBf16ToFloat(const uint16_t *source, float *dest, int64_t count, bool streamingStores,
                        HalfInstructionSet set) {
    if (set == HalfInstructionSet::Avx2F16c) {
        convertBf16ToFloatAvx2(source, dest, count, streamingStores);
        return;
    }
    for (int64_t i = 0; i < count; ++i)
        dest[i] = ElementConversion::widenNarrowFloat<__nv_bfloat16>(source[i]);
}

}  // namespace VexaImplementation::HostConversion
