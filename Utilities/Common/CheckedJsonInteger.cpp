// The out-of-line halves of the checked JSON integer readers (CheckedJsonInteger.h).
#include "Utilities/Common/CheckedJsonInteger.h"

namespace VexaImplementation {

std::string jsonTextOf(const nlohmann::json &value) { return value.dump(); }

void throwBadJsonInteger(const nlohmann::json &value, std::string_view context, std::string_view field,
                         std::string_view detail, bool isSigned, size_t bits) {
    std::string message(context);
    message += " field '";
    message += field;
    message += "'";
    if (!detail.empty()) {
        message += " ";
        message += detail;
    }
    message += std::string(" must be ") + (isSigned ? "a signed" : "an unsigned") + " integer of at most " +
               std::to_string(bits) + " bits, got " + jsonTextOf(value) + ".";
    throw std::runtime_error(message);
}

}  // namespace VexaImplementation
