// Errors of the JSON library met while reading a saved document, turned into a sentence that names
// the document and, where the library names it, the field.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace VexaImplementation {

// Note [Saved document faults]
// A reader of a saved document asks the JSON library for members and values of the kinds it
// expects, and a damaged or hand-edited file answers with the library's own exception
// ("[json.exception.out_of_range.403] key 'has_bias' not found"), which names neither the file nor
// the layer. Rather than guarding each of several hundred reads, the entry point of each document
// kind (a layer, an optimizer, the network document, a training state) runs its reader through
// readingSavedDocument, which turns such an exception into a std::runtime_error in the form of the
// checked field readers (Note [Checked JSON integers]): "Saved FullyConnected layer document field
// 'has_bias' is missing.". The library names the member only when it is missing; for a value of
// the wrong kind the sentence carries the library's own description of it.

/// The JSON library's message without its "[json.exception.type_error.302] " prefix.
std::string_view jsonErrorReason(const nlohmann::json::exception &error);

/// The sentence for `error`, met while reading `document` ("Saved FullyConnected layer document").
std::string savedDocumentFault(std::string_view document, const nlohmann::json::exception &error);

/// `read()`, with an error of the JSON library that escapes it rethrown as std::runtime_error
/// savedDocumentFault(document, error). Every other exception passes unchanged.
template <typename Read>
decltype(auto) readingSavedDocument(std::string_view document, Read &&read) {
    try {
        return std::forward<Read>(read)();
    } catch (const nlohmann::json::exception &error) {
        throw std::runtime_error(savedDocumentFault(document, error));
    }
}

/// The JSON document parsed from `input` (a stream, or a first and a last pointer); text that is not
/// JSON is refused with std::runtime_error "<document> is not a JSON document: <the parser's
/// reason>.", `document` naming the file ("DatasetLayout manifest /data/set/manifest.json").
template <typename... Input>
nlohmann::json parseSavedJson(std::string_view document, Input &&...input) {
    try {
        return nlohmann::json::parse(std::forward<Input>(input)...);
    } catch (const nlohmann::json::parse_error &error) {
        throw std::runtime_error(std::string(document) + " is not a JSON document: " + std::string(jsonErrorReason(error)) +
                                 ".");
    }
}

/// "fully_connected" -> "FullyConnected": a saved kind name as the class name messages use.
std::string kindClassName(std::string_view snakeCaseKind);

}  // namespace VexaImplementation
