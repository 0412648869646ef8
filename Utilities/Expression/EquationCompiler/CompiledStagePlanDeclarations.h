// The compiled plans of the dedicated stage kinds, declared. Each is defined with the compiler of its
// kind; stages and compiler entry points only hold or return them by shared pointer.
#pragma once

namespace VexaImplementation {

struct CompiledCudaKernel;
struct CompiledReduction;
struct CompiledArgMinMax;
struct CompiledSegmentedReduction;
struct CompiledSegmentedBroadcast;
struct CompiledRaggedConv1dCausal;
struct CompiledRaggedConv1dCausalBackwardData;
struct CompiledRaggedConv1dCausalBackwardFilter;
struct CompiledScan;
struct CompiledSoftmax;
struct CompiledRmsNorm;
struct CompiledLayerNorm;
struct CompiledRmsNormBackward;
struct CompiledEmbeddingLookup;
struct CompiledMatmul;
struct CompiledInPlaceRope;
struct CompiledAttention;
struct CompiledAttentionBackward;
struct CompiledConvolution;
struct CompiledConvolutionBackward;
struct CompiledReduceMinMaxBackward;
struct CompiledScanMinMaxBackward;

}  // namespace VexaImplementation
