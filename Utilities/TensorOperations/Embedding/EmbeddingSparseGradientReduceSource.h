// CUDA source of the four generated sparse-gradient reducers (low-run, high-run, ultra-high partial,
// ultra-high final), specialised to the row and gradient types, the embedding dimension and an
// optional fused optimizer row update; and their compilation into a prepared gradient.
#pragma once

#include "Utilities/TensorOperations/Embedding/EmbeddingSparseGradient.h"

#include <string>

namespace VexaImplementation {

enum class SparseGradientReducer { LOW_RUN, HIGH_RUN, ULTRA_HIGH_PARTIAL, ULTRA_HIGH_FINAL };

/// "<prefix><row code>_g<gradient code>_d<D>", with "_sru" when fused (never for the partial reducer).
std::string sparseGradientReducerKernelName(SparseGradientReducer reducer, DataType rowDataType,
                                            DataType gradientDataType, uint64_t embeddingDim, bool fused);
/// The whole source of one reducer. `fused` is null without a fused update (ignored by the partial
/// reducer). std::runtime_error for an unsupported type, std::invalid_argument for a dimension
/// outside [1, 1048576].
std::string emitSparseGradientReducerSource(SparseGradientReducer reducer, DataType rowDataType,
                                            DataType gradientDataType, uint64_t embeddingDim, const std::string &name,
                                            const SparseRowUpdateFusionSource *fused, uint32_t tokensPerPartial);
/// Generates, compiles and loads the four reducers into `prepared` (once; a second call does nothing).
void compileGraphReduceKernel(PreparedEmbeddingSparseGradient &prepared);

}  // namespace VexaImplementation
