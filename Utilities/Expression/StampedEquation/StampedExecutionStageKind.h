// The kinds of stamped execution stages, their names and the kind groups the plan treats apart.
#pragma once

#include <cstdint>
#include <string>

namespace VexaImplementation {

/// The kind of one stamped stage. The numbers differ from the compiled stage kinds of the same name;
/// DependencyBarrier has no compiled counterpart.
enum class StampedExecutionStageKind : uint32_t {
    FusedKernel = 0,
    CudaKernel = 1,
    Reduction = 2,
    ArgMinMax = 3,
    SegmentedReduction = 4,
    SegmentedBroadcast = 5,
    PaddedRaggedPack = 6,
    PaddedRaggedPointwise = 7,
    RaggedConv1dCausal = 8,
    RaggedConv1dCausalBackwardData = 9,
    PaddedRaggedUnpack = 10,
    Scan = 11,
    Softmax = 12,
    SanitizePackedTail = 13,
    SanitizePaddedRaggedTail = 14,
    RmsNorm = 15,
    LayerNorm = 16,
    RmsNormBackward = 17,
    EmbeddingLookup = 18,
    Matmul = 19,
    DependencyBarrier = 20,
    InPlaceRope = 21,
    Attention = 22,
    AttentionBackward = 23,
    Convolution = 24,
    ConvolutionBackward = 25,
    ReduceMinMaxBackward = 26,
    ScanMinMaxBackward = 27,
    Conditional = 28,
    RaggedConv1dCausalBackwardFilter = 29,
};

/// The largest kind code.
inline constexpr uint32_t kLastStampedExecutionStageKind = 29;

/// "FusedKernel" ... "RaggedConv1dCausalBackwardFilter"; "<unknown>" for any other value.
std::string stampedExecutionStageKindToString(uint32_t kind);

/// The five kinds that run a cuDNN-frontend convolution plan. Their operations keep execution state
/// that belongs to the stream they were stamped on, so plans run them only on that stream.
bool isFrontendConvolutionStageKind(StampedExecutionStageKind kind);

}  // namespace VexaImplementation
