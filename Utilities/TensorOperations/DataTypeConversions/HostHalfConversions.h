// The host loops of the busiest conversions (fp32 to and from fp16 and bf16), with
// the CPU's conversion instructions where it has them, chosen at run time.
#pragma once

#include <cstdint>

namespace VexaImplementation::HostConversion {

// Note [Half conversions by instruction set]: the portable loops apply the element rules one element
// at a time. On a CPU with AVX2 and F16C the same results come from the conversion instructions
// (vcvtps2ph with round-to-nearest-even, vcvtph2ps) and integer vector arithmetic for bf16, with the
// rules' NaN patterns blended in (the instructions keep a NaN's sign and payload, the rules give
// one pattern). AVX-512's bf16 conversion is not used: it flushes fp32 subnormals to zero and
// ignores the rounding rules' ties for them, so it could not give the rules' results without a
// correction that costs what it saves. Every path gives the same bits for every input.
enum class HalfInstructionSet { Portable, Avx2F16c };

/// The widest instruction set this CPU runs (checked once).
HalfInstructionSet bestHalfInstructionSet();
/// The name of an instruction set, for diagnostics and benchmarks.
const char *halfInstructionSetName(HalfInstructionSet set);

/// Converts `count` elements; source and destination do not overlap. `streamingStores` writes the
/// destination around the caches (for conversions larger than the last-level cache, whose output
/// would be evicted before it is read again). `set` must be one this CPU runs.
void convertFloatToHalf(const float *source, uint16_t *dest, int64_t count, bool streamingStores,
                        HalfInstructionSet set = bestHalfInstructionSet());
void convertHalfToFloat(const uint16_t *source, float *dest, int64_t count, bool streamingStores,
                        HalfInstructionSet set = bestHalfInstructionSet());
void convertFloatToBf16(const float *source, uint16_t *dest, int64_t count, bool streamingStores,
                        HalfInstructionSet set = bestHalfInstructionSet());
void convertBf16ToFloat(const uint16_t *source, float *dest, int64_t count, bool streamingStores,
                        HalfInstructionSet set = bestHalfInstructionSet());

/// True when a conversion moving `bytes` (source and destination) is better written around the
/// caches: more than the last-level cache holds.
bool preferStreamingStores(uint64_t bytes);

}  // namespace VexaImplementation::HostConversion
