// The expression a scaled-dot-product attention layer stamps, and the run-time binding of its tensors.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Builders/AttentionOptions.h"
#include "Utilities/Expression/DynamicExpression.h"

#include <cstdint>
#include <optional>

namespace Vexa {

/// The execution variant of a scaled-dot-product attention with dropout that draws none: the one
/// evaluation and inference passes run.
inline constexpr uint32_t kScaledDotProductAttentionEvaluationVariant = 1;

/// The resolved configuration of one layer, as the expression needs it.
struct ScaledDotProductAttentionExpressionConfig {
    bool hasBias = false;
    bool hasSequenceLengths = false;
    bool queryRagged = false;
    bool keyValueRagged = false;
    /// The longest row of a ragged side (else that side's logical sequence length).
    uint64_t maxQuerySequence = 0;
    uint64_t maxKeyValueSequence = 0;
    bool fp8 = false;
    VexaImplementation::AttentionTensorLayout layout = VexaImplementation::AttentionTensorLayout::BHSD;
    VexaImplementation::AttentionMaskKind maskKind = VexaImplementation::AttentionMaskKind::None;
    int64_t diagonalLeftBound = 0;
    int64_t diagonalRightBound = 0;
    bool useAlibiMask = false;
    std::optional<double> attentionScale;
    float dropoutProbability = 0.0f;
    int64_t dropoutSeed = 0;
    int64_t dropoutOffset = 0;
    VexaImplementation::DataType queryType = VexaImplementation::DataType::FP16;
    VexaImplementation::DataType biasType = VexaImplementation::DataType::FP32;
    VexaImplementation::DataType queryOffsetsType = VexaImplementation::DataType::UINT32;
    VexaImplementation::DataType keyValueOffsetsType = VexaImplementation::DataType::UINT32;
    VexaImplementation::DataType computeType = VexaImplementation::DataType::FP32;
    VexaImplementation::DataType outputType = VexaImplementation::DataType::FP16;
};

// Note [Scaled-dot-product attention at run time]
// The graph is one attention node, built once. Each stamp binds the layer's tensors: dense query,
// key and value carry the batch in front ([B, H, S, D] or [B, S, H, D]), ragged ones are packed
// [T, H, D] with their [B + 1] row offsets. A dense side of a mixed call gets a uniform partition
// of its own sequence length, so the attention node always sees two partitions. With dropout, each
// stamp owns a dropout state whose pre-run hook writes the run's (seed, offset) to the device
// (Note [Attention dropout offsets]).

/// Input names are those of ScaledDotProductAttention::attentionInputNames, the output is "output".
/// The build refuses mismatched tensors with std::runtime_error before it compiles anything.
VexaImplementation::DynamicExpression makeScaledDotProductAttentionExpression(
    const ScaledDotProductAttentionExpressionConfig &config);

}  // namespace Vexa
