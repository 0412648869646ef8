// The stages that move a ragged value between its packed form ([maxTotalValues, channels] rows
// grouped by row offsets) and its padded form (a PaddedRaggedSequence), and the functions the padded
// stages share to shape a sequence for the current batch.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequence.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequenceKernel.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

// Note [Padded ragged width per batch]
// A padded value has one width W per batch, the smallest member of its placement-time width family
// that holds the batch's longest row (0 when every row is empty). The pack stage that opens a padded
// region picks W from the host offsets the batch published and reconfigures the shared sequence;
// every later stage of the plan reads the width the sequence then holds. That host state is written
// while enqueueing, without a lock, so the stages of one plan are enqueued from one thread in order.
// Every launch plan is prepared at construction for every family member: a run is a map lookup and
// one launch.

/// Throws std::runtime_error "T8A padded ragged <what> does not match its compiled representation."
/// unless the static part of `sequence`'s plan equals `layout`.
void validatePaddedLayoutMatches(const PaddedRaggedSequence &sequence, const CompiledPaddedRaggedSequenceLayout &layout,
                                 const std::string &what);

/// The plan of `layout` at width `width` with no active values, without any row partition. Products
/// are overflow-checked; a value type without a whole-byte size throws std::invalid_argument "Ragged
/// Conv1D padded plan requires a whole-byte value dtype.".
PaddedRaggedSequencePlan makeStructuralPaddedPlan(const CompiledPaddedRaggedSequenceLayout &layout, uint64_t width);

/// Picks the current batch's width from `widthFamily` (ascending) and the host offsets bound to the
/// sequence's row offsets, and reconfigures the sequence to it. Throws std::runtime_error "Padded
/// ragged value has an empty placement-time width-capacity family." for an empty family; the row
/// partition's own failures (no host offsets bound, a bad layout) propagate.
void preparePaddedForCurrentPartition(PaddedRaggedSequence &sequence, const CompiledPaddedRaggedSequenceLayout &layout,
                                      const std::vector<uint64_t> &widthFamily);

/// Packed to padded, choosing the width of each batch.
class StampedPaddedRaggedPack {
   public:
    /// Validates the sequence against `layout`, `packedSource` as a dense [maxTotalValues, channels]
    /// tensor of the value type on the storage's placement, and the width family (complete, every
    /// member in 1 .. maxValuesPerRow, no repeats); prepares one launch plan per member.
    StampedPaddedRaggedPack(CompiledPaddedRaggedSequenceLayout layout, std::vector<uint64_t> widthFamily,
                            const Tensor &packedSource, std::shared_ptr<PaddedRaggedSequence> padded,
                            const Stream &stream);

    /// Reconfigures the sequence for the current batch, then enqueues the copy (nothing for an
    /// all-empty batch).
    void runOn(Stream &stream) const;
    void run() const;
    uint32_t gpuNum() const;

    const std::shared_ptr<PaddedRaggedSequence> &getPadded() const { return padded; }
    const Tensor &getPackedSource() const { return packedSource; }

   private:
    CompiledPaddedRaggedSequenceLayout layout;
    std::vector<uint64_t> widthFamily;
    Tensor packedSource;
    std::shared_ptr<PaddedRaggedSequence> padded;
    std::unordered_map<uint64_t, PaddedRaggedPackLaunchPlan> packLaunchPlans;
    Stream stream;
};

/// Padded to packed, at the width the sequence currently holds.
class StampedPaddedRaggedUnpack {
   public:
    /// The same checks as the pack stage, for the destination.
    StampedPaddedRaggedUnpack(CompiledPaddedRaggedSequenceLayout layout, std::vector<uint64_t> widthFamily,
                              std::shared_ptr<PaddedRaggedSequence> padded, Tensor packedDestination,
                              const Stream &stream);

    /// Enqueues the copy of the batch's rows into the packed destination (nothing at width 0).
    /// Packed rows beyond the batch's active values keep their contents.
    void runOn(Stream &stream) const;
    void run() const;
    uint32_t gpuNum() const;

    const std::shared_ptr<PaddedRaggedSequence> &getPadded() const { return padded; }
    const Tensor &getPackedDestination() const { return packedDestination; }

   private:
    CompiledPaddedRaggedSequenceLayout layout;
    std::vector<uint64_t> widthFamily;
    std::shared_ptr<PaddedRaggedSequence> padded;
    Tensor packedDestination;
    std::unordered_map<uint64_t, PaddedRaggedPackLaunchPlan> unpackLaunchPlans;
    Stream stream;
};

}  // namespace VexaImplementation
