// Strict readers of numbers in saved expression documents.
#pragma once

#include "Utilities/Common/CheckedJsonInteger.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace VexaImplementation {

// Note [Strict integer fields]
// The JSON library converts any number to any integer type without a range check, so a stored -1
// would read as 4294967295 ("no node") and 4294967296 as node 0. Integer fields therefore accept only
// JSON integers that fit their type, and refuse everything else with a sentence naming the field.
// Non-numbers keep failing with the JSON library's own type error, as every other field does.

/// The integer `value` of `field` as T.
template <std::integral T>
T readJsonInteger(const nlohmann::json &value, std::string_view field) {
    if (const std::optional<T> stored = jsonIntegerWithin<T>(value))
        return *stored;
    if (value.is_number_float())
        throw std::runtime_error("Serialized expression field '" + std::string(field) +
                                 "' must be an integer, not a floating-point number.");
    // The JSON library would convert a boolean to 0 or 1; give its own type error instead.
    if (!value.is_number_integer())
        throw nlohmann::json::type_error::create(302, "type must be number, but is " + std::string(value.type_name()),
                                                 &value);
    throw std::runtime_error("Serialized expression field '" + std::string(field) + "' holds " + jsonTextOf(value) +
                             ", which is outside the range of its " + std::to_string(sizeof(T) * 8) + "-bit " +
                             (std::is_signed_v<T> ? "signed" : "unsigned") + " integer type.");
}

/// A JSON number as a double; a boolean or any other non-number gets the JSON library's type error
/// (the library itself would read true as 1).
inline double readJsonNumber(const nlohmann::json &value) {
    if (!value.is_number())
        throw nlohmann::json::type_error::create(302, "type must be number, but is " + std::string(value.type_name()),
                                                 &value);
    return value.get<double>();
}

/// `value` as a finite number: JSON text has no spelling for infinities and NaN (they are written as
/// null), so a document built in memory that holds one could not be read back once saved.
inline double readFiniteJsonNumber(const nlohmann::json &value, const char *key) {
    const double number = readJsonNumber(value);
    if (!std::isfinite(number))
        throw std::runtime_error("Serialized expression field '" + std::string(key) + "' holds " +
                                 (std::isnan(number) ? std::string("NaN") : std::string(number > 0 ? "+" : "-") + "infinity") +
                                 ", which JSON cannot carry.");
    return number;
}

// Note [Non-finite reals]
// Constants of an expression may be infinite or NaN (attention masks hold -inf). JSON text has no
// spelling for them and the JSON library writes them as null, which then reads neither back nor
// apart (inf and NaN would share one key). Such values are written as the strings "inf", "-inf"
// and "nan" instead; every finite value stays a JSON number, so existing documents read unchanged.

/// `number` as JSON: itself when finite, else "inf", "-inf" or "nan" (Note [Non-finite reals]).
inline nlohmann::json writeJsonReal(double number) {
    if (std::isnan(number))
        return "nan";
    if (std::isinf(number))
        return number > 0 ? "inf" : "-inf";
    return number;
}

/// A value written by writeJsonReal. Any other string, or a non-number, gets the JSON library's type
/// error; an infinity or NaN held as a number (only possible in a document built in memory) is refused
/// as by readFiniteJsonNumber.
inline double readJsonReal(const nlohmann::json &value, const char *key) {
    if (value.is_string()) {
        const std::string &text = value.get_ref<const std::string &>();
        if (text == "inf")
            return std::numeric_limits<double>::infinity();
        if (text == "-inf")
            return -std::numeric_limits<double>::infinity();
        if (text == "nan")
            return std::numeric_limits<double>::quiet_NaN();
    }
    return readFiniteJsonNumber(value, key);
}

/// Member `key` of `object` read as T, or `fallback` when the object has no such member.
template <std::integral T>
T readJsonIntegerOr(const nlohmann::json &object, const char *key, T fallback) {
    const auto found = object.find(key);
    return found == object.end() ? fallback : readJsonInteger<T>(*found, key);
}

/// Member `key` of `object`, which must be present (the JSON library's error otherwise).
template <std::integral T>
T readJsonRequiredInteger(const nlohmann::json &object, const char *key) {
    return readJsonInteger<T>(object.at(key), key);
}

}  // namespace VexaImplementation
