// The expression a multi-head attention layer stamps: projections, head split, rotary position
// embedding, the fused attention, the output projection, residual, output dropout and epilogue.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Builders/AttentionOptions.h"
#include "Utilities/Expression/Builders/RotaryPositionEmbeddingOptions.h"
#include "Utilities/Expression/DynamicExpression.h"
#include "Utilities/Expression/Expression.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Vexa {

/// The execution variant of an attention expression with dropout that leaves every dropout out.
inline constexpr uint32_t kAttentionEvaluationVariant = 1;
inline constexpr const char *kAttentionQueryRopePositionOffsetsInputName = "query_rope_position_offsets";
inline constexpr const char *kAttentionKeyRopePositionOffsetsInputName = "key_rope_position_offsets";

/// One resolved attention configuration (the builder's settings and the sizes of its inputs).
struct AttentionExpressionConfig {
    /// The sequence length of a dense side; the packed value capacity of a ragged side.
    uint64_t queryLength = 0;
    uint64_t keyValueLength = 0;
    /// Ragged sides: the longest row (else the side's length).
    uint64_t queryMaxSequence = 0;
    uint64_t keyValueMaxSequence = 0;
    uint64_t queryFeatures = 0;
    uint64_t keyFeatures = 0;
    uint64_t valueFeatures = 0;
    uint32_t outputFeatures = 0;
    uint32_t numHeads = 0;
    uint32_t numKeyValueHeads = 0;
    uint32_t headDim = 0;
    uint32_t valueDim = 0;
    bool hasBias = false;
    bool useRope = false;
    bool ropeInPlace = false;
    VexaImplementation::RotaryPositionEmbeddingOptions ropeOptions;
    int64_t queryRopePositionOffset = 0;
    int64_t keyRopePositionOffset = 0;
    VexaImplementation::AttentionMaskKind maskKind = VexaImplementation::AttentionMaskKind::None;
    int64_t diagonalLeftBound = 0;
    int64_t diagonalRightBound = 0;
    bool useAlibiMask = false;
    std::optional<double> attentionScale;
    float sdpaDropoutProbability = 0.0f;
    int64_t sdpaDropoutSeed = 0;
    int64_t sdpaDropoutOffset = 0;
    float outputDropoutProbability = 0.0f;
    int64_t outputDropoutSeed = 0;
    bool hasResidual = false;
    bool hasScoreBias = false;
    bool hasSequenceLengths = false;
    bool queryRagged = false;
    bool keyValueRagged = false;
    bool hasQueryRopePositionOffsets = false;
    bool hasKeyRopePositionOffsets = false;
    /// The batch of the ragged tensors; 0 when nothing is ragged.
    uint64_t raggedBatch = 0;
    VexaImplementation::DataType queryPartitionType = VexaImplementation::DataType::UINT32;
    VexaImplementation::DataType keyValuePartitionType = VexaImplementation::DataType::UINT32;
    VexaImplementation::DataType inputType = VexaImplementation::DataType::FP16;
    VexaImplementation::DataType weightsType = VexaImplementation::DataType::FP16;
    VexaImplementation::DataType computeType = VexaImplementation::DataType::FP32;
    VexaImplementation::DataType outputType = VexaImplementation::DataType::FP16;
    /// Reads the projected result through "__attention_epilogue_input".
    std::optional<VexaImplementation::Expression> epilogue;
    std::vector<std::string> epilogueInputNames;
};

// Note [Attention expression]
// Dense inputs arrive as [B, S, F] and are projected as [B S, F] rows; ragged inputs are packed
// [T, F] values with a [B + 1] row partition, projected row by row up to their run-time extent.
// Heads are token-major (BSHD) everywhere, so the head split is a reshape and grouped key/value
// heads need no repetition. RoPE rotates Q and K after the split; on a ragged side its positions
// come from the row partition (position within the row plus the row's origin), computed by the
// pre-run hook. A dense side of a mixed call gets a uniform row partition. With any dropout the
// same graph without dropout is compiled as kAttentionEvaluationVariant.

/// Input names: "query_input", "key_input", "value_input", the optional ports in port order, the four
/// weights, the four biases (with hasBias) and the epilogue inputs; output "feature_output". The
/// build refuses tensors that do not fit the configuration with std::runtime_error before it
/// compiles anything.
VexaImplementation::DynamicExpression makeAttentionExpression(const AttentionExpressionConfig &config);

}  // namespace Vexa
