// The half conversions' instruction-set loops against the element rules: every fp16 pattern, every
// upper half of the fp32 patterns with the lower halves where rounding turns, and every alignment of
// short ranges with and without streaming stores.
#include "Utilities/TensorOperations/DataTypeConversions/ElementConversionRules.h"
#include "Utilities/TensorOperations/DataTypeConversions/HostHalfConversions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace ConversionTest {
namespace {

using namespace VexaImplementation::HostConversion;
namespace Rules = VexaImplementation::ElementConversion;

// The portable loops are run on every CPU; the best set joins them when it is a different one, so
// a CPU whose best set is Portable does not run the same loops twice.
std::vector<HalfInstructionSet> instructionSetsOfThisCpu() {
    std::vector<HalfInstructionSet> sets{HalfInstructionSet::Portable};
    if (bestHalfInstructionSet() != HalfInstructionSet::Portable)
        sets.push_back(bestHalfInstructionSet());
    return sets;
}

float floatOfBits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// The tests compare floats through these bits because == would reject two identical NaN patterns
// and would accept -0 where +0 is expected.
uint32_t bitsOfFloat(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

/// fp32 patterns: every upper 16 bits with lower halves at and around the fp16 and bf16 rounding
/// points (half a step, ties, one either side) and the subnormal-range carries.
std::vector<float> floatPatterns() {
    // fp16 drops 13 of the 23 fp32 fraction bits, so in its normal range one step is 0x2000 and
    // half a step 0x1000; 0x1000 is a tie above an even kept bit and 0x3000 a tie above an odd
    // one. bf16 drops all 16 low bits, so its tie is 0x8000, with 0x7FFF and 0x8001 on either
    // side.
    const uint32_t lowHalves[] = {0x0000, 0x0001, 0x0FFF, 0x1000, 0x1001, 0x1FFF, 0x2000, 0x3000,
                                  0x7FFF, 0x8000, 0x8001, 0xC000, 0xE000, 0xF000, 0xFFFF, 0x5A5A};
    std::vector<float> values;
    values.reserve(65536 * std::size(lowHalves));
    // The upper half holds the sign, the exponent and the top 7 fraction bits, so the loop also
    // reaches infinities, NaNs, subnormals and both zeros. With 16 lower halves it yields 65536 *
    // 16 = 1048576 values.
    for (uint32_t high = 0; high < 65536; ++high)
        for (uint32_t low : lowHalves)
            values.push_back(floatOfBits(high << 16 | low));
    return values;
}

TEST(HalfInstructionSets, GiveTheElementRulesOnEveryPatternClass) {
    const std::vector<float> floats = floatPatterns();
    std::vector<uint16_t> halves(65536);
    for (uint32_t h = 0; h < 65536; ++h)
        halves[h] = static_cast<uint16_t>(h);
    for (HalfInstructionSet set : instructionSetsOfThisCpu()) {
        for (bool streaming : {false, true}) {
            SCOPED_TRACE(std::string(halfInstructionSetName(set)) + (streaming ? ", streaming" : ""));
            std::vector<uint16_t> toHalf(floats.size()), toBf16(floats.size());
            convertFloatToHalf(floats.data(), toHalf.data(), int64_t(floats.size()), streaming, set);
            convertFloatToBf16(floats.data(), toBf16.data(), int64_t(floats.size()), streaming, set);
            // Limits the output when a loop is wrong throughout. The count carries on into the
            // widening loop, whose limit is 10: after 5 narrowing failures 5 more can be reported
            // there, after none all 10. It starts again for each set and streaming mode.
            size_t wrong = 0;
            for (size_t i = 0; i < floats.size() && wrong < 5; ++i) {
                if (toHalf[i] != Rules::roundFloatToHalf(floats[i]) || toBf16[i] != Rules::roundFloatToBf16(floats[i])) {
                    ++wrong;
                    ADD_FAILURE() << std::hex << "fp32 0x" << bitsOfFloat(floats[i]) << ": fp16 0x" << toHalf[i]
                                  << " (rule 0x" << Rules::roundFloatToHalf(floats[i]) << "), bf16 0x" << toBf16[i]
                                  << " (rule 0x" << Rules::roundFloatToBf16(floats[i]) << ")";
                }
            }
            std::vector<float> widened(halves.size()), widenedBf16(halves.size());
            convertHalfToFloat(halves.data(), widened.data(), int64_t(halves.size()), streaming, set);
            convertBf16ToFloat(halves.data(), widenedBf16.data(), int64_t(halves.size()), streaming, set);
            for (uint32_t h = 0; h < 65536 && wrong < 10; ++h) {
                const float bf16Rule = Rules::widenNarrowFloat<__nv_bfloat16>(static_cast<uint16_t>(h));
                if (bitsOfFloat(widened[h]) != bitsOfFloat(Rules::widenHalf(h)) ||
                    bitsOfFloat(widenedBf16[h]) != bitsOfFloat(bf16Rule)) {
                    ++wrong;
                    ADD_FAILURE() << std::hex << "0x" << h << ": as fp16 0x" << bitsOfFloat(widened[h]) << " (rule 0x"
                                  << bitsOfFloat(Rules::widenHalf(h)) << "), as bf16 0x" << bitsOfFloat(widenedBf16[h])
                                  << " (rule 0x" << bitsOfFloat(bf16Rule) << ")";
                }
            }
        }
    }
}

// Heads before the aligned part, vector bodies and tails: every start offset of a 32-byte line and
// lengths around the vector width, with guard elements on both sides left alone.
TEST(HalfInstructionSets, EveryAlignmentAndLengthStaysInsideItsRange) {
    constexpr uint16_t guard = 0xA5A5;
    const std::vector<float> floats = floatPatterns();
    for (HalfInstructionSet set : instructionSetsOfThisCpu())
        for (bool streaming : {false, true})
            for (int64_t offset = 0; offset < 17; ++offset)
                for (int64_t count : {0, 1, 7, 8, 15, 16, 17, 31, 33, 100}) {
                    SCOPED_TRACE(std::string(halfInstructionSetName(set)) + " offset " + std::to_string(offset) +
                                 " count " + std::to_string(count) + (streaming ? " streaming" : ""));
                    // Each offset step moves the source by 3 floats, 12 bytes, but the 16-bit
                    // output by 2 bytes, so the two alignments do not move in step. The last
                    // element read is 40000 + 48 + 99 = 40147, well inside the 1048576 patterns.
                    const float *source = floats.data() + 40000 + offset * 3;
                    // The 32-byte alignment lets the offset alone decide where the output starts:
                    // 16 elements fill a line, so offsets 0 to 15 give each possible start and 16
                    // is aligned again. The largest range ends at 16 + 100 = 116, which leaves 44
                    // guards behind it.
                    alignas(32) uint16_t narrow[160];
                    std::fill(std::begin(narrow), std::end(narrow), guard);
                    convertFloatToHalf(source, narrow + offset, count, streaming, set);
                    // The whole array is checked, not just the range, so a stray write on either
                    // side fails; with count 0 all 160 elements must still be the guard.
                    for (int64_t i = 0; i < 160; ++i)
                        ASSERT_EQ(narrow[i], i >= offset && i < offset + count ? Rules::roundFloatToHalf(source[i - offset])
                                                                              : guard);
                    std::fill(std::begin(narrow), std::end(narrow), guard);
                    convertFloatToBf16(source, narrow + offset, count, streaming, set);
                    for (int64_t i = 0; i < 160; ++i)
                        ASSERT_EQ(narrow[i], i >= offset && i < offset + count ? Rules::roundFloatToBf16(source[i - offset])
                                                                              : guard);
                    alignas(32) float wide[160];
                    // -7 is 0xC700 as fp16 and 0xC0E0 as bf16, and neither occurs among the halves
                    // read here, so an element left unwritten cannot pass for a converted one.
                    std::fill(std::begin(wide), std::end(wide), -7.0f);
                    const uint16_t *halves = reinterpret_cast<const uint16_t *>(source);
                    convertHalfToFloat(halves, wide + offset, count, streaming, set);
                    for (int64_t i = 0; i < 160; ++i)
                        ASSERT_EQ(bitsOfFloat(wide[i]), i >= offset && i < offset + count
                                                            ? bitsOfFloat(Rules::widenHalf(halves[i - offset]))
                                                            : bitsOfFloat(-7.0f));
                    // Without the refill a skipped element could pass on the earlier result, since
                    // 0x0000 widens to 0 under both formats.
                    std::fill(std::begin(wide), std::end(wide), -7.0f);
                    convertBf16ToFloat(halves, wide + offset, count, streaming, set);
                    for (int64_t i = 0; i < 160; ++i)
                        ASSERT_EQ(bitsOfFloat(wide[i]),
                                  i >= offset && i < offset + count
                                      ? bitsOfFloat(Rules::widenNarrowFloat<__nv_bfloat16>(halves[i - offset]))
                                      : bitsOfFloat(-7.0f));
                }
}

}  // namespace
}  // namespace ConversionTest
