// Reading integer fields of the project's JSON files (saved networks, optimizers and training
// programs, dataset layouts and manifests, split manifests, archive indexes): only a JSON integer
// within the field's type is taken.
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

/// Throws the std::runtime_error of checkedJsonInteger for `value`, read as an integer of `bits` bits.
[[noreturn]] void throwBadJsonInteger(const nlohmann::json &value, std::string_view context, std::string_view field,
                                      std::string_view detail, bool isSigned, size_t bits);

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

/// Member `key` of `object` through checkedJsonInteger; a missing member gets the JSON library's
/// out_of_range error, as every other required field does.
template <std::integral T>
T checkedJsonMember(const nlohmann::json &object, const std::string &key, std::string_view context,
                    std::string_view detail = {}) {
    return checkedJsonInteger<T>(object.at(key), context, key, detail);
}

/// Member `key` of `object` through checkedJsonInteger, or `fallback` when the object has none.
template <std::integral T>
T checkedJsonMemberOr(const nlohmann::json &object, const std::string &key, T fallback, std::string_view context,
                      std::string_view detail = {}) {
    const auto found = object.find(key);
    return found == object.end() ? fallback : checkedJsonInteger<T>(*found, context, key, detail);
}

/// Member `key` of `object`, a JSON array of integers, each through checkedJsonInteger.
template <std::integral T>
std::vector<T> checkedJsonIntegerList(const nlohmann::json &object, const std::string &key, std::string_view context,
                                      std::string_view detail = {}) {
    const nlohmann::json &list = object.at(key);
    if (!list.is_array())
        throw std::runtime_error(std::string(context) + " field '" + key + "'" +
                                 (detail.empty() ? std::string() : " " + std::string(detail)) +
                                 " must be an array of integers, got " + jsonTextOf(list) + ".");
    std::vector<T> values;
    values.reserve(list.size());
    for (const nlohmann::json &element : list)
        values.push_back(checkedJsonInteger<T>(element, context, key, detail));
    return values;
}

}  // namespace VexaImplementation
