// Device prelude, part 3: warp shuffles, votes, matches and reductions. Each call is one lane's part
// of a collective the engine completes when every lane of the member mask has arrived.
#pragma once

#include "VexaEmulation/KernelDeviceInterface.h"

#include <cstring>
#include <type_traits>

namespace VexaEmulation::Device {

// Moves a value of any size through an engine that carries 64 bits per collective. The number of
// collectives depends on sizeof(T), so the lanes of a mask must all call with a type of the same
// word count, or their calls no longer pair up.
template <typename T>
inline T shuffle(WarpOperation operation, unsigned mask, T value, int operand, int width) {
    static_assert(std::is_trivially_copyable_v<T>, "warp shuffles move trivially copyable values");
    // Rounds up to whole 8-byte words: a 4-byte value needs one, a 12-byte value two.
    constexpr unsigned words = (sizeof(T) + 7) / 8;
    // Zeroed so that the unused tail of the last word has a defined value when T doesn't fill it.
    unsigned long long buffer[words] = {};
    std::memcpy(buffer, &value, sizeof(T));
    // Each word repeats the same operand and width, so all pieces of the value come from the same
    // source lane.
    for (unsigned word = 0; word < words; ++word)
        buffer[word] = warpCollective(operation, mask, buffer[word], operand, width, nullptr);
    // T needs a default constructor here. Only sizeof(T) bytes are copied back, which drops the
    // padding of the last word.
    T result;
    std::memcpy(&result, buffer, sizeof(T));
    return result;
}

// The engine gets the bit pattern, not the value: 0.0f and -0.0f differ in the sign bit and so
// don't match, though they compare equal. A 4-byte value leaves the other half of the word zero.
template <typename T>
inline unsigned long long matchBits(T value) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "__match_*_sync compares 32- or 64-bit values");
    unsigned long long bits = 0;
    std::memcpy(&bits, &value, sizeof(T));
    return bits;
}

}  // namespace VexaEmulation::Device

template <typename T>
inline T __shfl_sync(unsigned mask, T var, int srcLane, int width = 32) {
    return ::VexaEmulation::Device::shuffle(::VexaEmulation::Device::WarpOperation::ShuffleIndex, mask, var, srcLane,
                                            width);
}
// delta is converted to int because the engine has one signed operand, shared with the source lane
// and the XOR mask of the other shuffles.
template <typename T>
inline T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = 32) {
    return ::VexaEmulation::Device::shuffle(::VexaEmulation::Device::WarpOperation::ShuffleUp, mask, var,
                                            static_cast<int>(delta), width);
}
template <typename T>
inline T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = 32) {
    return ::VexaEmulation::Device::shuffle(::VexaEmulation::Device::WarpOperation::ShuffleDown, mask, var,
                                            static_cast<int>(delta), width);
}
template <typename T>
inline T __shfl_xor_sync(unsigned mask, T var, int laneMask, int width = 32) {
    return ::VexaEmulation::Device::shuffle(::VexaEmulation::Device::WarpOperation::ShuffleXor, mask, var, laneMask,
                                            width);
}

inline void __syncwarp(unsigned mask = 0xffffffffu) {
    ::VexaEmulation::Device::warpCollective(::VexaEmulation::Device::WarpOperation::Synchronize, mask, 0, 0, 32,
                                            nullptr);
}
// The predicate is reduced to 0 or 1 first, so lanes passing 1 and 2 agree.
inline int __all_sync(unsigned mask, int predicate) {
    return static_cast<int>(::VexaEmulation::Device::warpCollective(::VexaEmulation::Device::WarpOperation::All, mask,
                                                                    predicate != 0, 0, 32, nullptr));
}
inline int __any_sync(unsigned mask, int predicate) {
    return static_cast<int>(::VexaEmulation::Device::warpCollective(::VexaEmulation::Device::WarpOperation::Any, mask,
                                                                    predicate != 0, 0, 32, nullptr));
}
// Unanimous means all true or all false. Every member gets the same answer from the first vote, so
// either all of them enter the second collective or none do. Predicates 1, 1, 0 give any = 1, then
// all = 0, so the result is 0.
inline int __uni_sync(unsigned mask, int predicate) {
    const int any = __any_sync(mask, predicate);
    return any ? __all_sync(mask, predicate) : 1;
}
// Bits are numbered by warp lane, not by position in the mask: if only lanes 8 and 11 vote true,
// the result is 0x900. The tiles in cooperative_groups.h shift it down to their own first lane.
inline unsigned __ballot_sync(unsigned mask, int predicate) {
    return static_cast<unsigned>(::VexaEmulation::Device::warpCollective(
        ::VexaEmulation::Device::WarpOperation::Ballot, mask, predicate != 0, 0, 32, nullptr));
}
inline unsigned __activemask() { return ::VexaEmulation::Device::activeLaneMask(); }

// Each lane gets the mask of members holding its own value: with 7, 9, 7 in lanes 0 to 2, lanes 0
// and 2 get 0b101 and lane 1 gets 0b010.
template <typename T>
inline unsigned __match_any_sync(unsigned mask, T value) {
    return static_cast<unsigned>(::VexaEmulation::Device::warpCollective(
        ::VexaEmulation::Device::WarpOperation::MatchAny, mask, ::VexaEmulation::Device::matchBits(value), 0, 32,
        nullptr));
}
template <typename T>
inline unsigned __match_all_sync(unsigned mask, T value, int *predicate) {
    // A local receives the engine's flag, so the caller's predicate pointer may be null.
    int allEqual = 0;
    const unsigned result = static_cast<unsigned>(::VexaEmulation::Device::warpCollective(
        ::VexaEmulation::Device::WarpOperation::MatchAll, mask, ::VexaEmulation::Device::matchBits(value), 0, 32,
        &allEqual));
    if (predicate) *predicate = allEqual;
    return result;
}

// Going through unsigned keeps the upper half of the 64-bit operand zero: int -1 is sent as
// 0xffffffff rather than sign-extended. The cast back to the result type keeps the low 32 bits.
#define VEXA_WARP_REDUCE(name, type, operation)                                                             \
    inline type name(unsigned mask, type value) {                                                           \
        return static_cast<type>(::VexaEmulation::Device::warpCollective(                                   \
            ::VexaEmulation::Device::WarpOperation::operation, mask,                                        \
            static_cast<unsigned long long>(static_cast<unsigned>(value)), 0, 32, nullptr));                \
    }
// Signed and unsigned addition share an operation because their low 32 bits agree: -1 + 3 is
// 0xffffffff + 3, which truncates to 2. Minimum and maximum need separate signed forms, since -1
// read as unsigned would be the largest value.
VEXA_WARP_REDUCE(__reduce_add_sync, unsigned, ReduceAddUnsigned)
VEXA_WARP_REDUCE(__reduce_add_sync, int, ReduceAddUnsigned)
VEXA_WARP_REDUCE(__reduce_min_sync, unsigned, ReduceMinUnsigned)
VEXA_WARP_REDUCE(__reduce_min_sync, int, ReduceMinSigned)
VEXA_WARP_REDUCE(__reduce_max_sync, unsigned, ReduceMaxUnsigned)
VEXA_WARP_REDUCE(__reduce_max_sync, int, ReduceMaxSigned)
VEXA_WARP_REDUCE(__reduce_and_sync, unsigned, ReduceAnd)
VEXA_WARP_REDUCE(__reduce_or_sync, unsigned, ReduceOr)
VEXA_WARP_REDUCE(__reduce_xor_sync, unsigned, ReduceXor)
#undef VEXA_WARP_REDUCE
