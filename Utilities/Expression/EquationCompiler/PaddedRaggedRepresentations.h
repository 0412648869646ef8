// Which logical values of a compiled graph live in padded-ragged form: the layouts that ragged
// causal conv1d stages fix, handed on through extent markers and to the pointwise stages between
// them.
#pragma once

#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace VexaImplementation {

/// The padded widths a ragged causal conv1d plan picks from, ascending and ending with
/// `maxValuesPerRow` M: {M} below 8; else 8, 16, 32, 64 up to M, then 128 and four steps per doubling
/// (160, 192, 224, 256, 320, ...) up to M, then M. Throws std::invalid_argument "Ragged Conv1D
/// max_values_per_row must be non-zero when building width capacities." for M = 0.
std::vector<uint64_t> makeRaggedConv1dWidthCapacities(uint64_t maxValuesPerRow);

/// Records that `valueId` lives in `layout` over the rows of `offsetsValueId`; an equal record is
/// accepted, a different one throws std::runtime_error "A logical Expression value was assigned
/// conflicting padded-ragged physical representations.".
void recordPaddedRaggedSequenceLayout(CompiledOutputs &compiled, uint32_t valueId, uint32_t offsetsValueId,
                                      const CompiledPaddedRaggedSequenceLayout &layout);

/// Records the layouts the ragged causal conv1d stages of `compiled` fix: the forward pass for its
/// values and its output, backward-data for its grad_output and its output (both outputs join
/// `paddedProducers`), backward-filter for its input and its grad_output; the offsets are each
/// stage's third input. Throws std::runtime_error for such a stage without its three inputs and one
/// output, and for conflicting records.
void recordRaggedConv1dLayouts(CompiledOutputs &compiled, std::unordered_set<uint32_t> &paddedProducers);

// Note [Padded-ragged propagation]
// A ragged causal conv1d keeps its values padded (rows of a fixed width) and records that layout for
// the values it reads and writes. Two kinds of fused stages carry a padded value on without unpadding
// it: a stage that only forwards ragged_valuewise_extent(values, offsets) gives its output the
// values' representation; and a pointwise stage whose output marker names the same offsets and
// channel count adopts the representation of its padded inputs (a convolution's output, or the
// output of an earlier pointwise stage that adopted one), or of the stages that read it, until no
// stage changes. A stage offered two different representations is left unpadded.

/// Hands recorded representations on to forwarding marker stages and retained pointwise stages of
/// `compiled`, in stage order. `paddedProducers` holds the values that padded stages write and
/// grows with the forwarding stages' outputs. Throws std::runtime_error for conflicting records.
void propagatePaddedRaggedRepresentations(CompiledOutputs &compiled, std::unordered_set<uint32_t> &paddedProducers);

}  // namespace VexaImplementation
