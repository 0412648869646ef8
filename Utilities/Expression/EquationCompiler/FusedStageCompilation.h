// The pieces of fused-stage compilation that other compiler parts and the emitter share: compiled
// element types, the transposed-output test, transpose peeling and direct ragged extents.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/PhysicalExpression.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"
#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

/// One entry per named input, fp32 for a start: each input node sets its slot's type, and every
/// node of one slot must agree; every slot must be read by some node.
std::vector<DataType> collectCompiledInputDTypes(const PhysicalExpression &expr);
/// The resolved output type of each stage output's node, in output order.
std::vector<DataType> collectCompiledOutputDTypes(const PhysicalExecutionStage &stage);
/// Whether some output has layout 1 (transposed materialization).
bool stageHasTransposedMaterializedOutput(const std::vector<CompiledStageOutput> &outputs);
/// Steps from `node` through a chain of TRANSPOSE nodes to their first input, flipping `parity`
/// once per transpose; kNoExprNode comes back unchanged with parity false.
uint32_t peelExplicitTransposeChain(const PhysicalExpression &expr, uint32_t node, bool &parity);
/// The common storage type of the tensor inputs (runtime scalars skipped); empty for none or when
/// two differ. `storageDTypes` holds one entry per input slot.
std::optional<DataType> getSingleTensorInputStorageDType(const PhysicalExpression &expr,
                                                         const std::vector<DataType> &storageDTypes);
/// Whether `node` is an input node reading `slot` (kNoExprNode and out-of-range indices: false).
bool nodeReadsInputSlot(const PhysicalExpression &expr, uint32_t node, uint32_t slot);

/// A RAGGED_VALUEWISE_EXTENT node whose row offsets come straight from an input slot.
struct DirectRaggedRuntimeExtent {
    uint32_t valuesNode = kNoExprNode;
    uint32_t offsetsNode = kNoExprNode;
    uint32_t offsetsInputSlot = kNoExprNode;
    RaggedRuntimeExtentSource source = RaggedRuntimeExtentSource::DEVICE_OFFSETS;
    /// The node's runtime partition metadata.
    const uint64_t *raggedRuntimeBatchSize = nullptr;
    const uint64_t *maxActiveValues = nullptr;
    const uint64_t *elementsPerValue = nullptr;
};

/// The direct ragged extent of `node`; empty for kNoExprNode, an out-of-range index or another
/// operation. Throws when the extent lacks its operands, its offsets are not a direct input, or its
/// partition metadata is missing.
std::optional<DirectRaggedRuntimeExtent> directRaggedRuntimeExtent(const PhysicalExpression &expr, uint32_t node);

/// The canonical text of a padded-ragged pointwise stage: the stage's text, then
/// "|t8b_padded_pointwise:B=<B>;C=<C>;access=" and each access code followed by a comma.
std::string paddedRaggedPointwiseCanonicalText(const PhysicalExecutionStage &stage,
                                               const std::vector<PaddedRaggedPointwiseInputAccess> &inputAccesses,
                                               uint64_t B, uint64_t C);

}  // namespace VexaImplementation
