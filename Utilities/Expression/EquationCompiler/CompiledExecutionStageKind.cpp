// Names of the compiled stage kinds.
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStageKind.h"

namespace VexaImplementation {

// Turns a stage kind's number into its name for messages, by table lookup.
std::string compiledExecutionStageKindToString(uint32_t kind) {
    // Position is the kind's number, so the order must follow the enum: entry 8 is "Scan".
    static constexpr const char *kNames[] = {
        "FusedKernel", "CudaKernel", "Reduction", "ArgMinMax", "SegmentedReduction", "SegmentedBroadcast",
        "RaggedConv1dCausal", "RaggedConv1dCausalBackwardData", "Scan", "Softmax", "RmsNorm", "LayerNorm",
        "RmsNormBackward", "EmbeddingLookup", "Matmul", "InPlaceRope", "Attention", "AttentionBackward",
        "Convolution", "ConvolutionBackward", "ReduceMinMaxBackward", "ScanMinMaxBackward",
        "RaggedConv1dCausalBackwardFilter",
    };
    // The table has 23 names, so 22 is the last valid index.
    return kind < sizeof(kNames) / sizeof(kNames[0]) ? kNames[kind] : "<unknown>";
}

}  // namespace VexaImplementation
