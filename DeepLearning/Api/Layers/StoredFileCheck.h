// Loading a saved layer by the rules that built it.
#pragma once

#include <stdexcept>
#include <string>

namespace Vexa {

/// Runs `check`, a builder's rule applied to a loaded document: the std::invalid_argument that is a
/// bad call while building is a bad file here, so it is thrown again as std::runtime_error with the
/// same text.
template <typename Check>
void runAsStoredFileCheck(Check &&check) {
    try {
        check();
    } catch (const std::invalid_argument &violation) {
        throw std::runtime_error(violation.what());
    }
}

/// As above, the sentence led by the document it refuses: "<document> is refused: <rule>".
template <typename Check>
void runAsStoredFileCheck(const std::string &document, Check &&check) {
    try {
        check();
    } catch (const std::invalid_argument &violation) {
        throw std::runtime_error(document + " is refused: " + violation.what());
    }
}

}  // namespace Vexa
