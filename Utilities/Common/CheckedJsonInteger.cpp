// The out-of-line halves of the checked JSON integer readers (CheckedJsonInteger.h).
#include "Utilities/Common/CheckedJsonInteger.h"

namespace VexaImplementation {

std::string jsonTextOf(const nlohmann::json &value) { return value.dump(); }

void throwBadJsonField(const nlohmann::json &value, std::string_view context, std::string_view field,
                       std::string_view detail, std::string_view requirement) {
    std::string message(context);
    message += " field '";
    message += field;
    message += "'";
    if (!detail.empty()) {
        message += " ";
        message += detail;
    }
    message += " must be ";
    message += requirement;
    message += ", got " + jsonTextOf(value) + ".";
    throw std::runtime_error(message);
}

void throwBadJsonInteger(const nlohmann::json &value, std::string_view context, std::string_view field,
                         std::string_view detail, bool isSigned, size_t bits) {
    throwBadJsonField(value, context, field, detail,
                      std::string(isSigned ? "a signed" : "an unsigned") + " integer of at most " + std::to_string(bits) +
                          " bits");
}

const nlohmann::json *optionalJsonMember(const nlohmann::json &object, const std::string &key, std::string_view context) {
    if (!object.is_object())
        throw std::runtime_error(std::string(context) + " must be a JSON object holding field '" + key + "', got " +
                                 jsonTextOf(object) + ".");
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const nlohmann::json &requiredJsonMember(const nlohmann::json &object, const std::string &key, std::string_view context) {
    if (const nlohmann::json *found = optionalJsonMember(object, key, context))
        return *found;
    throw std::runtime_error(std::string(context) + " field '" + key + "' is missing.");
}

}  // namespace VexaImplementation
