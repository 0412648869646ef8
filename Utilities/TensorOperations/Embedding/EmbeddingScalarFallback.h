// Host launchers of the ahead-of-time embedding lookup (dense and ragged), instanced for every
// index type, value type and padding mode.
#pragma once

#include "Utilities/TensorOperations/Embedding/EmbeddingKernels.h"

namespace VexaImplementation {

/// Launches the dense scalar kernel on the calling thread's current device with `gridBlocks`
/// blocks of 256 threads. Asynchronous; the CUDA failure text of cudaPeekAtLastError on failure.
template <typename IndexT, typename ValueT, bool HasPaddingIndex>
void launchScalarEmbeddingForwardWithGrid(const PreparedEmbeddingForward &prepared, uint32_t gridBlocks,
                                          const Tensor &indices, const Tensor &weights, Tensor &output, Stream stream);
/// The same for a plan with a ragged extent (its active count is read on the device).
template <typename IndexT, typename ValueT, bool HasPaddingIndex>
void launchScalarEmbeddingForwardRaggedWithGrid(const PreparedEmbeddingForward &prepared, uint32_t gridBlocks,
                                                const Tensor &indices, const Tensor &weights, Tensor &output,
                                                Stream stream);

/// The plan launchers of the scalar strategy: the grid of the plan, the epilogue list ignored.
template <typename IndexT, typename ValueT, bool HasPaddingIndex>
void launchPreparedScalarEmbeddingForward(const PreparedEmbeddingForward &prepared, const Tensor &indices,
                                          const Tensor &weights, Tensor &output, Stream stream,
                                          const std::vector<Tensor> &epilogueInputs) {
    (void)epilogueInputs;
    launchScalarEmbeddingForwardWithGrid<IndexT, ValueT, HasPaddingIndex>(prepared, prepared.grid_blocks, indices,
                                                                          weights, output, stream);
}
template <typename IndexT, typename ValueT, bool HasPaddingIndex>
void launchPreparedScalarEmbeddingForwardRagged(const PreparedEmbeddingForward &prepared, const Tensor &indices,
                                                const Tensor &weights, Tensor &output, Stream stream,
                                                const std::vector<Tensor> &epilogueInputs) {
    (void)epilogueInputs;
    launchScalarEmbeddingForwardRaggedWithGrid<IndexT, ValueT, HasPaddingIndex>(prepared, prepared.grid_blocks,
                                                                                indices, weights, output, stream);
}

}  // namespace VexaImplementation
