// Names and groups of the stamped stage kinds.
#include "Utilities/Expression/StampedEquation/StampedExecutionStageKind.h"

namespace VexaImplementation {

// Takes the raw code instead of the enum, so values outside the enum can be passed and still get a
// printable answer.
std::string stampedExecutionStageKindToString(uint32_t kind) {
    // Indexed by kind code, so the names must keep the order of the stage table that runOn
    // dispatches through.
    static constexpr const char *kNames[] = {
        "FusedKernel",
        "CudaKernel",
        "Reduction",
        "ArgMinMax",
        "SegmentedReduction",
        "SegmentedBroadcast",
        "PaddedRaggedPack",
        "PaddedRaggedPointwise",
        "RaggedConv1dCausal",
        "RaggedConv1dCausalBackwardData",
        "PaddedRaggedUnpack",
        "Scan",
        "Softmax",
        "SanitizePackedTail",
        "SanitizePaddedRaggedTail",
        "RmsNorm",
        "LayerNorm",
        "RmsNormBackward",
        "EmbeddingLookup",
        "Matmul",
        "DependencyBarrier",
        "InPlaceRope",
        "Attention",
        "AttentionBackward",
        "Convolution",
        "ConvolutionBackward",
        "ReduceMinMaxBackward",
        "ScanMinMaxBackward",
        "Conditional",
        "RaggedConv1dCausalBackwardFilter",
    };
    // Catches a missing name when a kind is added, but not two names in swapped places.
    static_assert(sizeof(kNames) / sizeof(kNames[0]) == kLastStampedExecutionStageKind + 1);
    // Code 20 gives DependencyBarrier and 30 gives the fallback text.
    return kind <= kLastStampedExecutionStageKind ? kNames[kind] : "<unknown>";
}

// The listed kinds have codes 8, 9, 24, 25 and 29, so no single range test could replace the
// switch.
bool isFrontendConvolutionStageKind(StampedExecutionStageKind kind) {
    switch (kind) {
        case StampedExecutionStageKind::RaggedConv1dCausal:
        case StampedExecutionStageKind::RaggedConv1dCausalBackwardData:
        case StampedExecutionStageKind::Convolution:
        case StampedExecutionStageKind::ConvolutionBackward:
        case StampedExecutionStageKind::RaggedConv1dCausalBackwardFilter:
            return true;
        // A newly added kind lands here silently, so a new convolution kind of this group must be
        // listed above by hand.
        default:
            return false;
    }
}

}  // namespace VexaImplementation
