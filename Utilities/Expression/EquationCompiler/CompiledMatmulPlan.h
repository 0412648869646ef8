// The compiled plan of a matmul stage: the product, its element types, scales, epilogues and packed
// rows, from which the stamped matmul builds its cuBLASLt plan.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/ExprNode.h"
#include "Utilities/Expression/Core/PhysicalExpression.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace VexaImplementation {

struct CompiledMatmul {
    /// MATMUL (D = alpha op(A) op(B)) or GEMM (D = alpha op(A) op(B) + beta op(C)).
    ExprOp op = ExprOp::MATMUL;
    bool transposeA = false;
    bool transposeB = false;
    bool transposeC = false;
    /// The constant factors, each already multiplied by a constant scale node.
    double alpha = 1.0;
    double beta = 0.0;
    /// The input slots of dynamic scales; kNoExprNode for a constant scale.
    uint32_t alphaScaleSlot = kNoExprNode;
    uint32_t betaScaleSlot = kNoExprNode;
    DataType promotedDType = DataType::FP32;
    DataType aDType = DataType::FP32;
    DataType bDType = DataType::FP32;
    /// The accumulation input's type (the output type unless C is read in its own type).
    DataType cDType = DataType::FP32;
    DataType outputDType = DataType::FP32;
    /// The node's compute type, else the output type.
    DataType computeDType = DataType::FP32;
    MatmulEpilogue epilogue = MatmulEpilogue::Default;
    MatmulBackwardEpilogue backwardEpilogue = MatmulBackwardEpilogue::Default;
    /// The input slot of the value a backward epilogue reads; kNoExprNode without one.
    uint32_t backwardEpilogueAuxSlot = kNoExprNode;
    bool forwardEpilogueAux = false;
    MatmulPackedRowBinding packedRowBinding = MatmulPackedRowBinding::None;
    uint64_t packedRowCapacity = 0;
    uint32_t rowPartitionSlot = kNoExprNode;
    uint64_t raggedBatchSize = 0;
    /// Set exactly when a backward epilogue is.
    std::optional<DataType> backwardEpilogueAuxDType;
    /// Set when the stage also produces bias gradients.
    std::optional<DataType> biasGradientDType;
};

/// Whether an activation may be folded into the epilogue of the product `node`: a MATMUL or GEMM
/// with no epilogue, epilogue operand, packed rows or transposes and a two-dimensional output
/// (`outputDims` holds every node's output dims).
bool canFuseMatmulActivationEpilogue(const PhysicalExpression &expr, uint32_t node,
                                     const std::vector<std::vector<uint64_t>> &outputDims);

}  // namespace VexaImplementation
