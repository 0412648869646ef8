// Pieces of matmul stamping shared by the stage handler and FusedEquation::stampMatmul: expression
// workspace, the per-group operand views of a grouped MATMUL and one-element scalar views.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"
#include "Utilities/Expression/EquationCompiler/RuntimeValues.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace VexaImplementation {

/// A one-dimensional uint8 workspace of `bytes` bytes on `placement`, reported and labelled
/// "<name>: <detail>" while it is allocated; empty for 0 bytes.
std::optional<Tensor> allocateExpressionWorkspace(const TensorPlacement &placement, uint64_t bytes,
                                                  std::string_view name, std::string_view detail);

/// A [batchCount, rows, columns] alias view of the last two axes of `tensor`, `batchStride` elements
/// apart from `elementOffset` on. Throws std::runtime_error "Grouped MATMUL <label> requires a rank >= 2
/// tensor with valid strides." and "Grouped MATMUL <label> requires a non-zero batch count.".
Tensor groupedMatmulBatchView(const Tensor &tensor, uint64_t batchCount, uint64_t batchStride, uint64_t elementOffset,
                              const std::string &label);

/// The tensor a runtime input names: a tensor as it is, or a one-element view of the scalar a
/// tensor-scalar binding points at. Throws std::runtime_error for a float and for bindings that do
/// not fit their buffer (messages name `label`).
Tensor runtimeInputTensorScalarView(const RuntimeInput &runtimeInput, const std::string &label);

}  // namespace VexaImplementation
