// The options of a rotary position embedding node: axes, base, offset and the frequency scaling.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace VexaImplementation {

/// How the rotation frequencies are scaled; the node stores the number. The layer-level spellings
/// are "none", "linear", "dynamic_ntk", "yarn", "longrope" and "llama3".
enum class RotaryScalingKind : uint8_t {
    None = 0,
    Linear = 1,
    DynamicNtk = 2,
    Yarn = 3,
    LongRope = 4,
    Llama3 = 5,
};

/// Every field goes into the rope node attribute of the same name (with the "rope_" prefix),
/// except the attention factor, which is derived when absent (see Expression::rotaryPositionEmbedding).
struct RotaryPositionEmbeddingOptions {
    int32_t sequence_axis = 2;
    int32_t head_dim_axis = 3;
    /// 0: the whole head dimension rotates.
    uint64_t rotary_dim = 0;
    double base = 10000.0;
    int64_t position_offset = 0;
    bool interleaved = false;
    bool inverse = false;
    RotaryScalingKind scaling_kind = RotaryScalingKind::None;
    double scaling_factor = 1.0;
    /// 0: not given.
    uint64_t original_max_position_embeddings = 0;
    std::optional<double> attention_factor;
    double yarn_beta_fast = 32.0;
    double yarn_beta_slow = 1.0;
    double llama3_low_freq_factor = 1.0;
    double llama3_high_freq_factor = 4.0;
    std::vector<double> long_rope_short_factors;
    std::vector<double> long_rope_long_factors;
    std::optional<DataType> output_dtype;
    std::optional<DataType> compute_dtype;
    bool allow_in_place_materialization = false;
};

}  // namespace VexaImplementation
