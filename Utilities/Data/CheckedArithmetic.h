// Overflow-checked arithmetic on sizes, offsets and indices read from user data or files.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace VexaImplementation {

/// Turns a failed operation into the sentence that is thrown. `operation` is "adding",
/// "subtracting" or "multiplying"; `label` names the quantity being computed.
using OverflowMessage = std::string (*)(std::string_view operation, std::string_view label);

/// The common wording: the label followed by " overflow." ("DatasetWriter chunk offset overflow.").
inline std::string labelOverflowMessage(std::string_view, std::string_view label) {
    std::string text(label);
    text += " overflow.";
    return text;
}

/// The dataset layout's wording: "DatasetLayout overflow while adding <label>.".
inline std::string datasetLayoutOverflowMessage(std::string_view operation, std::string_view label) {
    std::string text = "DatasetLayout overflow while ";
    text += operation;
    text += ' ';
    text += label;
    text += '.';
    return text;
}

[[noreturn]] inline void throwOverflow(std::string_view operation, std::string_view label, OverflowMessage message) {
    throw std::runtime_error(message(operation, label));
}

/// a + b; throws std::runtime_error when the sum does not fit in 64 bits.
inline uint64_t checkedAdd(uint64_t a, uint64_t b, std::string_view label, OverflowMessage message = labelOverflowMessage) {
    uint64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) [[unlikely]]
        throwOverflow("adding", label, message);
    return sum;
}

/// a - b; throws when b > a.
inline uint64_t checkedSub(uint64_t a, uint64_t b, std::string_view label, OverflowMessage message = labelOverflowMessage) {
    if (b > a) [[unlikely]]
        throwOverflow("subtracting", label, message);
    return a - b;
}

/// a × b; a product with a zero factor never fails.
inline uint64_t checkedMul(uint64_t a, uint64_t b, std::string_view label, OverflowMessage message = labelOverflowMessage) {
    uint64_t product;
    if (__builtin_mul_overflow(a, b, &product)) [[unlikely]]
        throwOverflow("multiplying", label, message);
    return product;
}

/// The signed forms, for step indices that may be negative (named apart so that an unsigned call
/// with a literal operand never becomes ambiguous).
inline int64_t checkedAddSigned(int64_t a, int64_t b, std::string_view label, OverflowMessage message = labelOverflowMessage) {
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) [[unlikely]]
        throwOverflow("adding", label, message);
    return sum;
}

inline int64_t checkedSubSigned(int64_t a, int64_t b, std::string_view label, OverflowMessage message = labelOverflowMessage) {
    int64_t difference;
    if (__builtin_sub_overflow(a, b, &difference)) [[unlikely]]
        throwOverflow("subtracting", label, message);
    return difference;
}

inline int64_t checkedMulSigned(int64_t a, int64_t b, std::string_view label, OverflowMessage message = labelOverflowMessage) {
    int64_t product;
    if (__builtin_mul_overflow(a, b, &product)) [[unlikely]]
        throwOverflow("multiplying", label, message);
    return product;
}

/// Whether a + b (or a × b) fits, for callers that word their own failure.
inline bool fitsAdd(int64_t a, int64_t b, int64_t &result) { return !__builtin_add_overflow(a, b, &result); }
inline bool fitsMul(int64_t a, int64_t b, int64_t &result) { return !__builtin_mul_overflow(a, b, &result); }

}  // namespace VexaImplementation
