/*
 * Gives the text of an input kind; a value outside the enumeration, such as a cast 3, matches no
 * case and reaches the throw.
 */
#include "Utilities/Expression/Core/NamedInput.h"

#include <stdexcept>

namespace VexaImplementation {

std::string namedInputKindToString(NamedInput::Kind kind) {
    switch (kind) {
        case NamedInput::Kind::TENSOR: return "tensor";
        case NamedInput::Kind::RUNTIME_SCALAR: return "runtime_scalar_fp32";
        case NamedInput::Kind::TENSOR_RUNTIME_SCALAR: return "tensor_runtime_scalar";
    }
    throw std::runtime_error("Unknown NamedInput::Kind.");
}

}  // namespace VexaImplementation
