// Loading a saved layer by the rules that built it.
#pragma once

#include <stdexcept>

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

}  // namespace Vexa
