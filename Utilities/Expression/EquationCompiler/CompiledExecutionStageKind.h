// The kinds of compiled execution stages and their names.
#pragma once

#include <cstdint>
#include <string>

namespace VexaImplementation {

/// The kind of one compiled stage; planned stages use the same numbers.
enum class CompiledExecutionStageKind : uint32_t {
    FusedKernel = 0,
    CudaKernel = 1,
    Reduction = 2,
    ArgMinMax = 3,
    SegmentedReduction = 4,
    SegmentedBroadcast = 5,
    RaggedConv1dCausal = 6,
    RaggedConv1dCausalBackwardData = 7,
    Scan = 8,
    Softmax = 9,
    RmsNorm = 10,
    LayerNorm = 11,
    RmsNormBackward = 12,
    EmbeddingLookup = 13,
    Matmul = 14,
    InPlaceRope = 15,
    Attention = 16,
    AttentionBackward = 17,
    Convolution = 18,
    ConvolutionBackward = 19,
    ReduceMinMaxBackward = 20,
    ScanMinMaxBackward = 21,
    RaggedConv1dCausalBackwardFilter = 22,
};

/// "FusedKernel" ... "RaggedConv1dCausalBackwardFilter"; "<unknown>" for any other value.
std::string compiledExecutionStageKindToString(uint32_t kind);

}  // namespace VexaImplementation
