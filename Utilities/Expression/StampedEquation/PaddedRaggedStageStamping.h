// Pieces of stamping for values that live in padded form: the padded sequence a compiled padded
// representation is stamped into, and the stage that zeroes its positions beyond each row's length
// before a consumer reads them.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"
#include "Utilities/Expression/StampedEquation/StageStamping.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionStage.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequence.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

/// The sequence that holds a value of `representation` for every batch: storage on `placement`
/// reserved for the widest of its width capacities W, the plan of the layout at width W with no
/// active values, and `offsets` as its row offsets. Throws std::runtime_error
/// - "T8A padded ragged representation has no placement-time width capacities.";
/// - "T8A padded ragged representation offsets do not match its compiled layout." (offsets not of the
///   layout's offsets type or not exactly [batch size + 1]);
/// - "T8A padded ragged representation requires a whole-byte value dtype.";
/// - "FLOP count overflow in T8A padded-ragged reserved B*C." (likewise "...B*C*W", "...value bytes");
/// and PaddedRaggedSequence's construction errors propagate.
std::shared_ptr<PaddedRaggedSequence> makePaddedRaggedSequence(
    const CompiledPaddedRaggedValueRepresentation &representation, const Tensor &offsets,
    const TensorPlacement &placement);

/// A value held in padded form during a stamping: its sequence and the representation it has.
struct RuntimePaddedRaggedValue {
    std::shared_ptr<PaddedRaggedSequence> sequence;
    CompiledPaddedRaggedValueRepresentation representation;
};

/// One SanitizePaddedRaggedTail stage made during a stamping.
struct SanitizedPaddedRaggedTailRecord {
    StampedTensorIdentity padded;
    uint32_t producerStageIndex = 0;
    CompiledPaddedRaggedSequenceLayout layout;
    StampedTensorIdentity offsets;
    std::vector<uint64_t> widthCapacities;
    uint32_t stageIndex = 0;
};

/// Makes `dependencies` (a consumer's list) hold the index of a SanitizePaddedRaggedTail stage that
/// zeroes the tail positions of `padded` as stage `producerStageIndex` wrote it: the stage made
/// earlier in this stamping for the same storage and producer when its metadata matches, else a new
/// stage appended to `stages`, depending on the producer and on the producer of the representation's
/// offsets value (from `producers`, value id to stage index). Throws std::runtime_error, appending
/// nothing:
/// - "SANITIZE_PADDED_RAGGED_TAIL requires a physical padded value." (no sequence);
/// - "SANITIZE_PADDED_RAGGED_TAIL requires the padded producer to precede sanitation.";
/// - "SANITIZE_PADDED_RAGGED_TAIL requires a placement-time width family.";
/// - "SANITIZE_PADDED_RAGGED_TAIL padded value does not use the requested canonical offsets slice.";
/// - "SANITIZE_PADDED_RAGGED_TAIL physical value does not match its compiler representation.";
/// - "One padded physical generation cannot be sanitized against conflicting ragged representation
///   metadata." (an earlier stage for the same storage and producer with other metadata).
/// A sequence without storage fails the tensor check.
void sanitizePaddedRaggedTail(std::vector<StampedExecutionStage> &stages,
                              std::vector<SanitizedPaddedRaggedTailRecord> &records,
                              const std::unordered_map<uint32_t, uint32_t> &producers,
                              const std::shared_ptr<PaddedRaggedSequence> &padded,
                              const CompiledPaddedRaggedValueRepresentation &representation,
                              uint32_t producerStageIndex, const Tensor &offsets, const Stream &stream,
                              std::vector<uint32_t> &dependencies);

}  // namespace VexaImplementation
