// Pieces of stamping that build or look up the stages of a plan: the tail-clearing stage of packed
// ragged values, the caller's tensor for a stage output, and the runtime-scalar name of a matmul
// coefficient.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Core/NamedInput.h"
#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionStage.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

class CompiledExecutionStage;

/// Appends `index` unless `list` already holds it.
void appendStageIndexOnce(std::vector<uint32_t> &list, uint32_t index);

/// Where a tensor's elements are: its backing memory, its element offset and its element count.
struct StampedTensorIdentity {
    const void *memory = nullptr;
    uint64_t elementOffset = 0;
    uint64_t elementCount = 0;

    static StampedTensorIdentity of(const Tensor &tensor);
    bool operator==(const StampedTensorIdentity &) const = default;
};

/// One SanitizePackedTail stage made during a stamping.
struct SanitizedPackedTailRecord {
    StampedTensorIdentity values;
    StampedTensorIdentity offsets;
    /// The values' producer stage index + 1; 0 when no stage produces them.
    uint64_t generation = 0;
    uint64_t raggedBatchSize = 0;
    uint64_t packedRowCapacity = 0;
    uint64_t stageIndex = 0;
};
static_assert(sizeof(SanitizedPackedTailRecord) == 80, "one record per sanitized packed value");

/// Makes `dependencies` (a consumer's list) hold the index of a SanitizePackedTail stage that clears
/// `values` beyond the rows its partition uses: the stage made earlier in this stamping for the same
/// values and producer when its metadata matches, else a new stage appended to `stages`, depending
/// on the producers of the values and of the offsets (from `producers`, value id to stage index).
/// Throws std::runtime_error "SANITIZE_PACKED_TAIL requires compiled packed-row metadata." when either
/// count is 0, and "One packed physical value cannot be sanitized against conflicting row-partition
/// metadata." for a conflicting earlier stage; nothing is appended then.
void sanitizePackedTail(std::vector<StampedExecutionStage> &stages, std::vector<SanitizedPackedTailRecord> &records,
                        const std::unordered_map<uint32_t, uint32_t> &producers, uint32_t valuesValueId,
                        uint32_t offsetsValueId, const Tensor &values, const Tensor &offsets, uint64_t raggedBatchSize,
                        uint64_t packedRowCapacity, const Stream &stream, std::vector<uint32_t> &dependencies);

/// The caller's tensor for a stage output: the preallocated output of its name, else the tensor bound
/// directly to its value id, else the one bound as an alias source; reshaped (a new handle on the same
/// memory) to `runtimeDims` resolved against its own dimensions. Empty when the caller has none, and
/// for a strided view: a stage writes densely, so such an output is computed aside and copied into
/// the view in its own layout when the plan runs. resolveDynamicAliasDims's errors propagate, under
/// "Preallocated stage output alias".
std::optional<Tensor> findPreallocatedStageOutput(const CompiledStageOutput &output,
                                                  const std::vector<uint64_t> &runtimeDims,
                                                  const std::unordered_map<std::string, Tensor> &preallocatedOutputs,
                                                  const std::unordered_map<uint32_t, Tensor> &directBindings,
                                                  const std::unordered_map<uint32_t, Tensor> &aliasSourceBindings);

/// The runtime-scalar name of the matmul coefficient read at local input `slot` of `stage`: the name of
/// the root input the slot reads when that input is a runtime scalar; none for slot 0xFFFFFFFF or
/// another input. Throws std::runtime_error "Matmul stage runtime scalar local slot is out of range."
/// for a slot past the stage's inputs.
std::optional<std::string> matmulRuntimeScalarName(const CompiledExecutionStage &stage, uint32_t slot,
                                                   const std::vector<NamedInput> &rootInputs);

}  // namespace VexaImplementation
