// The flat, index-linked form of one expression that the equation compiler consumes.
#pragma once

#include "Utilities/Expression/Core/ExprNode.h"
#include "Utilities/Expression/Core/NamedInput.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace VexaImplementation {

class CudaKernelExpression;

/// A plain value: copying copies every node and input and shares the kernel specifications.
struct PhysicalExpression {
    /// Operands refer to each other by position in this vector; every operand precedes its user.
    std::vector<ExprNode> nodes;
    /// The named input slots; an input's slot equals its position.
    std::vector<NamedInput> inputs;
    /// The user kernels that CUDA_KERNEL nodes refer to by cuda_kernel_spec_index.
    std::vector<std::shared_ptr<const CudaKernelExpression>> cuda_kernels;
    /// The single root, kNoExprNode when the expression has several outputs or none.
    uint32_t output_node = kNoExprNode;

    /// Returns the slot of the input called `name`, appending a new slot numbered after the existing
    /// ones when there is none. A name that exists with another kind throws std::runtime_error
    /// "Input kind mismatch for input: <name>".
    uint32_t getOrCreateInputSlot(const std::string &name, NamedInput::Kind kind);
};

}  // namespace VexaImplementation
