// Reading the numeric fields of the project's JSON files (saved networks, optimizers and training
// programs, dataset layouts and manifests, split manifests, archive indexes): only a JSON integer
// within an integer field's type, or a JSON number within a real field's type, is taken.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace VexaImplementation {

// Note [Checked JSON integers]
// The JSON library converts any number to any integer type: a float out of the type's range is
// undefined behaviour, a fraction is truncated (a record size of 32.9 reads as 32), and a negative
// number wraps into a huge unsigned one. A damaged or hand-edited file must be refused with a
// sentence naming the document and the field instead, so every integer field of these files is read
// here, with the document named by the context ("Saved FullyConnected layer document field
// 'num_output_features' must be an unsigned integer of at most 32 bits, got 2.5.").

/// `value` as JSON text, for messages about a bad field. Out of line: the JSON library's serializer is
/// compiled once for the library instead of in every unit that reads a checked field.
std::string jsonTextOf(const nlohmann::json &value);

/// Throws std::runtime_error "<context> field '<field>'[ <detail>] must be <requirement>, got <value>.".
[[noreturn]] void throwBadJsonField(const nlohmann::json &value, std::string_view context, std::string_view field,
                                    std::string_view detail, std::string_view requirement);

/// Throws the std::runtime_error of checkedJsonInteger for `value`, read as an integer of `bits` bits.
[[noreturn]] void throwBadJsonInteger(const nlohmann::json &value, std::string_view context, std::string_view field,
                                      std::string_view detail, bool isSigned, size_t bits);

/// Member `key` of `object`: std::runtime_error "<context> field '<key>' is missing." when `object`
/// has none, and "<context> must be a JSON object holding field '<key>', got 7." when it is no object.
const nlohmann::json &requiredJsonMember(const nlohmann::json &object, const std::string &key, std::string_view context);

/// Member `key` of `object`, or null when it has none; a non-object is refused as by requiredJsonMember.
const nlohmann::json *optionalJsonMember(const nlohmann::json &object, const std::string &key, std::string_view context);

/// `value` as T when it is a JSON integer in T's range (a fraction, a float or a non-number never
/// is); nothing otherwise.
template <std::integral T>
std::optional<T> jsonIntegerWithin(const nlohmann::json &value) {
    static_assert(!std::is_same_v<T, bool>, "booleans are not integer fields");
    if (value.is_number_unsigned()) {
        const uint64_t stored = value.get<uint64_t>();
        if (stored <= static_cast<uint64_t>(std::numeric_limits<T>::max()))
            return static_cast<T>(stored);
    } else if (value.is_number_integer()) {
        const int64_t stored = value.get<int64_t>();
        // A document built in memory holds non-negative integers as signed ones too.
        if constexpr (std::is_signed_v<T>) {
            if (stored >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                stored <= static_cast<int64_t>(std::numeric_limits<T>::max()))
                return static_cast<T>(stored);
        } else {
            if (stored >= 0 && static_cast<uint64_t>(stored) <= static_cast<uint64_t>(std::numeric_limits<T>::max()))
                return static_cast<T>(stored);
        }
    }
    return std::nullopt;
}

/// `value` as T when it is a JSON integer in T's range; otherwise std::runtime_error "<context>
/// field '<field>'[ <detail>] must be an unsigned integer of at most 64 bits, got 32.9.".
template <std::integral T>
T checkedJsonInteger(const nlohmann::json &value, std::string_view context, std::string_view field,
                     std::string_view detail = {}) {
    if (const std::optional<T> stored = jsonIntegerWithin<T>(value))
        return *stored;
    throwBadJsonInteger(value, context, field, detail, std::is_signed_v<T>, sizeof(T) * 8);
}

// Note [Checked JSON reals]
// The JSON library reads true as 1.0 and narrows any number to float unchecked, and a double beyond
// the float range converted to float is undefined behaviour (a saved epsilon of 1e300). Real fields
// are read here too, and refused with a sentence naming the document and the field. JSON text holds
// no infinity or NaN, so every finite double is a value some writer could have saved.

/// `value` as T when it is a JSON number within T's finite range; otherwise std::runtime_error
/// "<context> field '<field>' must be a number within the 32-bit floating-point range, got true.".
template <std::floating_point T>
T checkedJsonReal(const nlohmann::json &value, std::string_view context, std::string_view field,
                  std::string_view detail = {}) {
    if (value.is_number()) {
        const double stored = value.get<double>();
        if (stored >= -static_cast<double>(std::numeric_limits<T>::max()) &&
            stored <= static_cast<double>(std::numeric_limits<T>::max()))
            return static_cast<T>(stored);
    }
    throwBadJsonField(value, context, field, detail,
                      "a number within the " + std::to_string(sizeof(T) * 8) + "-bit floating-point range");
}

/// A numeric field's type: an integer (not bool) or a floating-point type.
template <typename T>
concept JsonNumberField = (std::integral<T> && !std::is_same_v<T, bool>) || std::floating_point<T>;

/// `value` through checkedJsonInteger or checkedJsonReal, as T asks.
template <JsonNumberField T>
T checkedJsonNumber(const nlohmann::json &value, std::string_view context, std::string_view field,
                    std::string_view detail = {}) {
    if constexpr (std::floating_point<T>)
        return checkedJsonReal<T>(value, context, field, detail);
    else
        return checkedJsonInteger<T>(value, context, field, detail);
}

/// Member `key` of `object` through checkedJsonNumber; a missing member is refused as by
/// requiredJsonMember. The type comes from the field read (checkedJsonMember<double>).
template <JsonNumberField T>
T checkedJsonMember(const nlohmann::json &object, const std::string &key, std::string_view context,
                    std::string_view detail = {}) {
    return checkedJsonNumber<T>(requiredJsonMember(object, key, context), context, key, detail);
}

/// Member `key` of `object` through checkedJsonNumber, or `fallback` (whose type is the field's)
/// when the object has none.
template <JsonNumberField T>
T checkedJsonMemberOr(const nlohmann::json &object, const std::string &key, T fallback, std::string_view context,
                      std::string_view detail = {}) {
    const nlohmann::json *found = optionalJsonMember(object, key, context);
    return found == nullptr ? fallback : checkedJsonNumber<T>(*found, context, key, detail);
}

/// `list`, the value of field `key`, as a JSON array of numbers, each through checkedJsonNumber.
template <JsonNumberField T>
std::vector<T> checkedJsonNumberList(const nlohmann::json &list, const std::string &key, std::string_view context,
                                     std::string_view detail = {}) {
    if (!list.is_array())
        throwBadJsonField(list, context, key, detail,
                          std::floating_point<T> ? "an array of numbers" : "an array of integers");
    std::vector<T> values;
    values.reserve(list.size());
    for (const nlohmann::json &element : list)
        values.push_back(checkedJsonNumber<T>(element, context, key, detail));
    return values;
}

/// Member `key` of `object`, a JSON array of integers, each through checkedJsonInteger.
template <std::integral T>
std::vector<T> checkedJsonIntegerList(const nlohmann::json &object, const std::string &key, std::string_view context,
                                      std::string_view detail = {}) {
    return checkedJsonNumberList<T>(requiredJsonMember(object, key, context), key, context, detail);
}

/// Member `key` of `object`, a JSON array of numbers, each through checkedJsonReal; `fallback` when
/// the object has none.
template <std::floating_point T>
std::vector<T> checkedJsonRealListOr(const nlohmann::json &object, const std::string &key, const std::vector<T> &fallback,
                                     std::string_view context) {
    const nlohmann::json *list = optionalJsonMember(object, key, context);
    return list == nullptr ? fallback : checkedJsonNumberList<T>(*list, key, context);
}

}  // namespace VexaImplementation
