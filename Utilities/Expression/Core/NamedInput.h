// One named input slot of a physical expression.
#pragma once

#include <cstdint>
#include <string>

namespace VexaImplementation {

struct NamedInput {
    /// What an input slot is bound to at run time. Kind k is read by the leaf operation with code
    /// k + 3 (IN, RIN, TRIN).
    enum class Kind : uint8_t {
        /// A tensor.
        TENSOR = 0,
        /// A host fp32 value supplied at each run.
        RUNTIME_SCALAR = 1,
        /// A scalar read from a one-element device tensor at each run.
        TENSOR_RUNTIME_SCALAR = 2,
    };

    /// Unique within one expression.
    std::string name;
    /// Equal to the slot's position in the expression's input table.
    uint32_t slot = 0;
    Kind kind = Kind::TENSOR;
};

/// "tensor", "runtime_scalar_fp32", "tensor_runtime_scalar"; std::runtime_error
/// "Unknown NamedInput::Kind." for any other value.
std::string namedInputKindToString(NamedInput::Kind kind);

}  // namespace VexaImplementation
