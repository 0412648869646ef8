// The compiled plans of the attention stages, from which the stamped attention stages build their
// cuDNN graphs.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/ExprOp.h"

#include <cstdint>
#include <string>

namespace VexaImplementation {

class Tensor;
struct CudnnAttentionDescriptor;

/// The settings both directions share, copied from the attention node.
struct CompiledAttentionSettings {
    int32_t qLayout = 0;
    int32_t kLayout = 0;
    int32_t vLayout = 0;
    int32_t oLayout = 0;
    int32_t maskKind = 0;
    int64_t diagonalLeftBound = 0;
    int64_t diagonalRightBound = 0;
    /// 0 when the node gives no scale.
    float scale = 0.0f;
    bool hasScale = false;
    bool alibiMask = false;
    bool bias = false;
    bool paddingMask = false;
    bool raggedOffsets = false;
    uint64_t raggedQueryMaxSequenceLength = 0;
    uint64_t raggedKvMaxSequenceLength = 0;
    bool pagedKvCache = false;
    int64_t pagedKvMaxSequenceLength = 0;
    float dropoutProbability = 0.0f;
};

struct CompiledAttention {
    CompiledAttentionSettings settings;
    bool fp8ForwardScaling = false;
    DataType computeDType = DataType::FP32;
    DataType outputDType = DataType::FP16;
    /// "vexa_expr_attention".
    std::string graphName;

    /// The validated forward descriptor of a call on these tensors (`raggedBatch` 0 for a dense
    /// call); statistics generation off.
    CudnnAttentionDescriptor descriptorFor(const Tensor &q, const Tensor &k, const Tensor &v, const Tensor &o,
                                           uint64_t raggedBatch) const;
};

struct CompiledAttentionBackward {
    CompiledAttentionSettings settings;
    DataType computeDType = DataType::FP32;
    DataType qDType = DataType::FP16;
    DataType kDType = DataType::FP16;
    DataType vDType = DataType::FP16;
    /// "vexa_expr_attention_backward".
    std::string graphName;
    /// The gradient routes the stage holds.
    bool dqRequested = false;
    bool dkRequested = false;
    bool dvRequested = false;
    bool dbiasRequested = false;
    /// Asks the backward graph for a deterministic algorithm; compilation leaves it off.
    bool deterministicBackward = false;

    /// The validated backward descriptor (statistics on, the deterministic flag passed through).
    CudnnAttentionDescriptor descriptorFor(const Tensor &q, const Tensor &k, const Tensor &v, const Tensor &o,
                                           uint64_t raggedBatch) const;
    /// The type of a gradient route: q's for ATTN_BW_Q and ATTN_BW_BIAS, k's and v's for theirs.
    DataType outputDTypeFor(ExprOp route) const;
};

}  // namespace VexaImplementation
