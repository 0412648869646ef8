// What the two public attention layers share: overflow-checked sizes, data-type and mask names, the
// uniform row partition of a dense side in mixed dense/ragged attention, and the dropout state that
// gives each run of a stamped attention a fresh, reproducible offset.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Builders/AttentionOptions.h"
#include "Utilities/Expression/EquationCompiler/RuntimeValues.h"

#include <cstdint>
#include <string>

namespace Vexa {

/// The ragged-partition requirement of a row-partition port: the device [B + 1] row offsets (the
/// attention reads whole rows, not an active count).
inline constexpr int kAttentionDeviceOffsetsRequirement = 4;

/// "fp16", "fp32", "fp8_e4m3", "fp8_e5m2" or "bf16"; any other type "dtype(<code>)".
std::string attentionDataTypeName(VexaImplementation::DataType type);

/// a * b; std::invalid_argument "<owner> <what> overflows uint64_t." when it does not fit.
uint64_t attentionCheckedMul(uint64_t a, uint64_t b, const std::string &owner, const std::string &what);

/// Kinds 2 and 4: the masks aligned at the bottom-right corner (decode masks).
bool isBottomRightAttentionMask(VexaImplementation::AttentionMaskKind kind);

/// "none", "causal_top_left", "causal_bottom_right", "sliding_window_top_left" or
/// "sliding_window_bottom_right"; std::runtime_error `unknownMessage` for another value.
std::string attentionMaskKindName(VexaImplementation::AttentionMaskKind kind, const std::string &unknownMessage);
/// The kind of one of those names; std::runtime_error `unknownPrefix` + text otherwise.
VexaImplementation::AttentionMaskKind attentionMaskKindFromName(const std::string &name, const std::string &unknownPrefix);

/// Offsets i * sequenceLength for i = 0 .. batchSize on `placement`, of `offsetsType` (uint32 or
/// uint64); the stream is synchronized before the tensor is returned. Refusals, in this order:
/// std::invalid_argument "<owner> uniform row partition dtype must be UINT32 or UINT64.",
/// "<owner> uniform row partition requires non-zero batch and sequence length.", the overflow of
/// the capacity (named `capacityName`), and std::overflow_error "<owner> uniform UINT32 row
/// partition exceeds representable capacity.".
VexaImplementation::Tensor makeUniformAttentionRowPartition(const std::string &owner, const std::string &capacityName,
                                                            const VexaImplementation::TensorPlacement &placement,
                                                            VexaImplementation::DataType offsetsType, uint64_t batchSize,
                                                            uint64_t sequenceLength, VexaImplementation::Stream &stream);

// Note [Attention dropout offsets]
// The attention kernels draw their mask from (seed, offset) read from a two-element device buffer.
// Each run writes the pair into the buffer on its own stream before it runs and then moves the
// host offset on by the number of scores one run draws (batch x heads x query rows x key rows),
// so run n uses offset + n x advance: no two runs of one stamp share a mask, and the same seed,
// offset and run order reproduce the same masks. The backward reads the same buffer, which still
// holds its forward's pair until the next forward writes it.
class AttentionDropoutRuntimeState {
   public:
    /// `advance` 0 becomes 1.
    AttentionDropoutRuntimeState(std::string owner, int64_t seed, int64_t offset, int64_t advance);

    /// The advance of one run: (batch x heads) x (queryLength x keyLength), each product checked
    /// (std::invalid_argument), then std::overflow_error "<owner> dropout offset advance exceeds
    /// int64_t range." beyond the signed range.
    static int64_t offsetAdvance(const std::string &owner, uint64_t batch, uint64_t heads, uint64_t queryLength,
                                 uint64_t keyLength);

    /// Keeps the buffer when it lives on `placement`, else allocates an INT64 [2] there.
    void ensureBuffer(const VexaImplementation::TensorPlacement &placement);
    VexaImplementation::TensorScalarBinding seedBinding() const;
    VexaImplementation::TensorScalarBinding offsetBinding() const;

    /// Writes (seed, offset) into the buffer on `stream`, then advances the offset; std::overflow_error
    /// "<owner> automatic dropout offset advance would exceed int64_t range." (the offset kept) when
    /// the next offset would pass the int64 maximum.
    void prepareRun(VexaImplementation::Stream &stream);

    int64_t seed() const { return seed_; }
    int64_t offset() const { return offset_; }
    int64_t advance() const { return advance_; }

   private:
    std::string owner_;
    int64_t seed_;
    int64_t offset_;
    int64_t advance_;
    VexaImplementation::Tensor buffer_;
};

}  // namespace Vexa
