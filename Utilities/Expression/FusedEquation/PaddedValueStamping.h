// Stamping of values that live in padded ragged form: leaving the padded form on demand (an unpack
// stage), entering it (a pack stage), and extent-marker stages that only re-label a padded value.
#pragma once

#include "Utilities/Expression/FusedEquation/StampingContext.h"

#include <cstdint>
#include <memory>
#include <string>

namespace VexaImplementation {

// Note [Padded values in stamping]
// A value a padded stage writes (a ragged causal conv1d, a padded pointwise stage) is kept only in
// padded form: it has a padded key ((value id << 32) | offsets value id) in the context's padded
// tables and no entry in the value table. Padded consumers read the sequence directly; any other
// consumer, and a public output, materialises it: one unpack stage per value id writes its packed
// form (into the caller's tensor when there is one) and the value table then holds it. The padded
// form stays, so later padded consumers still read it. A packed value that a padded consumer reads
// enters the padded region through one pack stage per value and row partition.

/// Makes the packed value `valueId` present in the value table: already there, an alias of a present
/// source, or unpacked from its padded form. Throws std::runtime_error:
/// - "Missing logical packed value and no retained padded-ragged representation is available.";
/// - "Retained padded-ragged value is missing its physical value or producer stage.";
/// - "Preallocated padded-ragged exit tensor does not match the logical packed layout.".
void materializeLogicalValue(StampingContext &context, uint32_t valueId);

/// The padded sequence of `valueId` under `representation`, made by a pack stage of its packed value
/// (over `offsets`) the first time it is asked for. Throws std::runtime_error with `texts` where the
/// caller's messages differ (conv1d inputs, pointwise inputs).
struct PaddedRegionEntryTexts {
    const char *conflictingRepresentation;
    const char *missingPackedValue;
    const char *packedMismatch;
};
std::shared_ptr<PaddedRaggedSequence> enterPaddedRegion(StampingContext &context, uint32_t valueId,
                                                        const CompiledPaddedRaggedValueRepresentation &representation,
                                                        const Tensor &offsets, const PaddedRegionEntryTexts &texts);

/// The padded sequence of operand `valueId` (X or dY, named `label` in messages) of a ragged conv1d
/// backward-filter stage under `layout` and the stage's offsets, entered through a pack stage when
/// needed, with its tail zeroed after its producer; the zeroing stage joins `dependencies`.
std::shared_ptr<PaddedRaggedSequence> paddedSequenceForLayout(StampingContext &context, uint32_t valueId,
                                                              const CompiledPaddedRaggedSequenceLayout &layout,
                                                              const std::string &label, const Tensor &offsets,
                                                              uint32_t offsetsValueId,
                                                              std::vector<uint32_t> &dependencies);

/// Registers `sequence` as the padded value `key` written by stage `producer`; the value id loses its
/// packed entries until it is materialised. Throws std::runtime_error `producedTwice` when the key or
/// the value id already has a padded form.
void registerPaddedValue(StampingContext &context, uint32_t valueId, uint32_t offsetsValueId,
                         std::shared_ptr<PaddedRaggedSequence> sequence,
                         const CompiledPaddedRaggedValueRepresentation &representation, uint32_t producer,
                         const char *producedTwice);

/// For a fused stage that only applies a ragged valuewise extent marker to a value that exists only
/// padded: re-labels the padded value as the marker's output and returns true (no stage is stamped).
/// False when the stage does not qualify. Throws std::runtime_error "T8A retained padded extent-marker
/// source is missing its producer stage." and "T8A extent-marker padded output was produced more than
/// once.".
bool elideExtentMarkerStage(StampingContext &context, const CompiledExecutionStage &stage);

}  // namespace VexaImplementation
