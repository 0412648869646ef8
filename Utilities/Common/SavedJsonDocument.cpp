// See SavedJsonDocument.h.
#include "Utilities/Common/SavedJsonDocument.h"

#include <cctype>

namespace VexaImplementation {

// Turns JSON library exceptions into readable messages about a saved document, and snake_case
// kinds into class names. savedDocumentFault takes its reason from jsonErrorReason, whose view
// points into the exception's own text and is valid only while that exception lives.
std::string_view jsonErrorReason(const nlohmann::json::exception &error) {
    std::string_view text = error.what();
    if (text.starts_with("[json.exception.")) {
        const size_t end = text.find("] ");
        if (end != std::string_view::npos)
            text.remove_prefix(end + 2);
    }
    return text;
}

std::string savedDocumentFault(std::string_view document, const nlohmann::json::exception &error) {
    const std::string_view reason = jsonErrorReason(error);
    // out_of_range.403 is the library's "key 'has_bias' not found".
    constexpr std::string_view keyPrefix = "key '";
    constexpr std::string_view keySuffix = "' not found";
    if (error.id == 403 && reason.starts_with(keyPrefix) && reason.ends_with(keySuffix)) {
        // For "key 'has_bias' not found" this is 24 - 5 - 11 = 8 characters from position 5:
        // has_bias.
        const std::string_view key =
            reason.substr(keyPrefix.size(), reason.size() - keyPrefix.size() - keySuffix.size());
        return std::string(document) + " field '" + std::string(key) + "' is missing.";
    }
    std::string message = std::string(document) + " could not be read: " + std::string(reason);
    if (!message.ends_with("."))
        message += ".";
    return message;
}

// "layer_norm" becomes "LayerNorm". Underscores are dropped, even doubled or trailing ones, and
// letters inside a word keep their case.
std::string kindClassName(std::string_view snakeCaseKind) {
    std::string name;
    bool capitalize = true;
    for (const char c : snakeCaseKind) {
        if (c == '_') {
            capitalize = true;
            continue;
        }
        // std::toupper is undefined for negative values, which a plain char can hold, hence the
        // cast to unsigned char.
        name.push_back(capitalize ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
        capitalize = false;
    }
    return name;
}

}  // namespace VexaImplementation
