// Stage builders of softmax, the normalisations, convolution and the embedding lookup: each cuts one
// node out of the planned expression into a stage of its own kind. Operands that are ragged extents
// bind the extent's values and, as one more input, its row offsets.
#pragma once

#include "Utilities/Expression/EquationCompiler/OperandStageBuilders.h"

namespace VexaImplementation {

/// SOFTMAX (dense, or over a direct ragged extent) and RAGGED_SOFTMAX_BWD (Y, dY, offsets). Refuses fp8
/// input with std::invalid_argument.
PhysicalExecutionStage buildSoftmaxStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                         const std::string &name, const StageValueIds &valueIds);
/// RMSNORM: input, scale[, offsets].
PhysicalExecutionStage buildRmsNormStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                         const std::string &name, const StageValueIds &valueIds);
/// LAYERNORM: input, scale, bias[, offsets].
PhysicalExecutionStage buildLayerNormStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                           const std::string &name, const StageValueIds &valueIds);
/// RMSNORM_BW_X and RMSNORM_BW_SCALE: x, scale, dY[, offsets]; a packed-row capacity and a ragged x
/// go together.
PhysicalExecutionStage buildRmsNormBackwardStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                                 const std::string &name, const StageValueIds &valueIds);
/// The dense 2-D and 3-D convolutions and their backward forms, as a Convolution stage.
PhysicalExecutionStage buildConvolutionStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                             const std::string &name, const StageValueIds &valueIds);
/// EMBEDDING_LOOKUP: indices, weights; three nodes, output node 2.
PhysicalExecutionStage buildEmbeddingLookupStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                                 const std::string &name, const StageValueIds &valueIds);

}  // namespace VexaImplementation
