// The expression a fully connected layer stamps: matrix product, bias, fused activation, residual or
// output dropout, epilogue and batch-validity mask, for dense inputs and for ragged values.
#pragma once

#include "DeepLearning/Api/Layers/LayerExpressionSupport.h"
#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionDescriptor.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"
#include "Utilities/Expression/DynamicExpression.h"
#include "Utilities/Expression/Expression.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Vexa {

/// The execution variant of a fully connected expression with output dropout that leaves dropout
/// out (evaluation passes, or training with dropout switched off). Variant 0 is the primary one.
inline constexpr uint32_t FC_EVALUATION_VARIANT = 1;
/// The variants a batch whose every row is valid runs in place of 0 and of FC_EVALUATION_VARIANT:
/// the same graphs without the batch-validity masks. Built only when the expression reads a mask.
inline constexpr uint32_t FC_FULL_BATCH_VARIANT = 2;
inline constexpr uint32_t FC_FULL_BATCH_EVALUATION_VARIANT = 3;

struct FullyConnectedExpressionOptions {
    uint64_t layerId = 0;
    bool hasBias = false;
    /// Keep every dimension but the last and multiply the last; otherwise the first dimension is the
    /// batch and the others are flattened into the features.
    bool preserveInputPrefixDimensions = false;
    VexaImplementation::TensorPlacement placement;
    VexaImplementation::DataType weightsDataType = VexaImplementation::DataType::FP32;
    VexaImplementation::DataType computeDataType = VexaImplementation::DataType::FP32;
    VexaImplementation::DataType outputDataType = VexaImplementation::DataType::FP32;
    FusedActivation activation;
    /// Ragged layers: the packed value rows of the input.
    std::optional<uint64_t> packedRowCapacity;
    /// Ragged layers: the input that carries the row partition ([1] active count or [B + 1] offsets).
    std::optional<std::string> rowPartitionInputName;
    std::optional<VexaImplementation::RowPartitionDescriptor> rowPartitionDescriptor;
    /// Reads the layer's result through "__fully_connected_epilogue_input" and the inputs named in
    /// `epilogueAuxInputNames`.
    std::optional<VexaImplementation::Expression> epilogue;
    std::vector<std::string> epilogueAuxInputNames;
    float dropoutProbability = 0.0f;
    int64_t dropoutSeed = 0;
    bool hasResidual = false;
};

// Note [Fully connected expression order]
// x W, then + bias, then the activation; then the residual (added inside the dropout kernel when
// there is output dropout, so dropout applies to the projection only), then the epilogue, the
// reshape to the physical output, the batch-validity mask (rows it marks invalid are 0, bias and
// activation included) and the output type. With output dropout the same graph without the dropout
// kernel is compiled again as FC_EVALUATION_VARIANT. With a mask, each of these is compiled once more
// without it, for full batches.

/// The layer's dynamic expression. Inputs: "feature_input"; the row-partition input (ragged) or
/// "__vexa_batch_validity_mask" (dense; optional at build time); "residual_input" when there is a
/// residual; the epilogue's inputs; "weights"; "biases" with a bias. Output: "feature_output". The
/// builder refuses every inconsistent tensor with std::runtime_error before it compiles anything.
VexaImplementation::DynamicExpression buildFullyConnectedExpression(
    FullyConnectedExpressionOptions options, LayerEquationCompiler compile = defaultLayerEquationCompiler());

}  // namespace Vexa
