// Embedding lookup forward on one GPU: output row i is the weights row that element i of the
// indices names, or zeros for an index at or above the vocabulary size or equal to the padding
// index. A lookup is prepared once for fixed tensors (strategy, grid, compiled kernel) and then
// launched per batch with one kernel launch; see Note [Embedding forward strategies].
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Embedding/EmbeddingLookupTypes.h"

#include <cuda.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

// Note [Embedding forward strategies]
// Rows of at most 32 elements take the generated tiny kernel (groups of 1-16 lanes per lookup);
// wider rows whose width is a multiple of 32 take the generated exact kernel (one warp per lookup,
// each lane moving 1, 2, 4 or 8 elements as one vector); every other width takes the ahead-of-time
// scalar kernel, which has no epilogue. Generated kernels are compiled through NVRTC and nvJitLink
// and shared through a process-wide cache. Every kernel, generated or not, writes a zero row for an
// index at or above the vocabulary size, so no path reads outside the table. The vector width also
// follows the alignment of the weights and output addresses; a launch with tensors less aligned
// than the plan's kernel needs runs the scalar kernel instead (a plan with an epilogue refuses).

constexpr uint32_t EMBEDDING_THREADS_PER_BLOCK = 256;
constexpr uint32_t EMBEDDING_WARPS_PER_BLOCK = 8;
constexpr uint32_t MAX_EMBEDDING_GRID_BLOCKS = 131072;
constexpr size_t MAX_EMBEDDING_EPILOGUE_INPUTS = 16;

/// A generated lookup kernel loaded on one GPU; immutable once published. Owns its module.
struct GeneratedEmbeddingKernel {
    std::string key;
    CUmodule module = nullptr;
    CUfunction kernel = nullptr;
    int32_t deviceNum = 0;
    ~GeneratedEmbeddingKernel();
};

struct PreparedEmbeddingForward;
using EmbeddingForwardLaunchFunction = void (*)(const PreparedEmbeddingForward &prepared, const Tensor &indices,
                                                const Tensor &weights, Tensor &output, Stream stream,
                                                const std::vector<Tensor> &epilogueInputs);
/// The scalar kernel's launch with an explicit grid (the plan's own, or the fallback grid).
using EmbeddingScalarLaunchFunction = void (*)(const PreparedEmbeddingForward &prepared, uint32_t gridBlocks,
                                               const Tensor &indices, const Tensor &weights, Tensor &output,
                                               Stream stream);

/// A prepared lookup; read-only after preparation, so several threads may launch it at once.
struct PreparedEmbeddingForward {
    EmbeddingForwardLaunchFunction launch_function = nullptr;
    std::shared_ptr<GeneratedEmbeddingKernel> generated_kernel;
    /// Lookups: the element count of the indices (the capacity with a ragged extent).
    uint64_t num_indices = 0;
    uint64_t vocabulary_size = 0;
    uint64_t embedding_dim = 0;
    uint64_t padding_index = 0;
    bool has_padding_index = false;
    /// Elements per lane of the exact kernel (1, 2, 4, 8); 0 for the other strategies.
    uint32_t elements_per_lane = 0;
    uint32_t grid_blocks = 1;
    int32_t gpu_num = 0;
    DataType index_data_type = DataType::UINT32;
    DataType value_data_type = DataType::FP32;
    EmbeddingForwardEpilogue epilogue;
    std::optional<RaggedRuntimeExtent> ragged_runtime_extent;
    /// Byte alignment the generated kernel's vector accesses need of weights and output (1 when it
    /// makes none).
    uint32_t vector_alignment_bytes = 1;
    /// The scalar kernel's launcher for this plan's types, used when a launch's weights or output are
    /// less aligned than vector_alignment_bytes; with its grid.
    EmbeddingScalarLaunchFunction scalar_launch_function = nullptr;
    uint32_t scalar_grid_blocks = 1;
};

/// Validates the tensors and prepares a dense lookup; compiles a generated kernel when the strategy
/// needs one. Nothing is written to `output`. std::invalid_argument for bad inputs, std::runtime_error
/// for a failed compilation.
std::shared_ptr<PreparedEmbeddingForward> prepareEmbeddingForward(const Tensor &indices, const Tensor &weights,
                                                                  const Tensor &output,
                                                                  std::optional<uint64_t> paddingIndex,
                                                                  const EmbeddingForwardEpilogue &epilogue);
/// The same for ragged indices: `indices` is the capacity buffer, the active count is read on the GPU.
std::shared_ptr<PreparedEmbeddingForward> prepareEmbeddingForwardRagged(const Tensor &indices, const Tensor &weights,
                                                                        const Tensor &output,
                                                                        std::optional<uint64_t> paddingIndex,
                                                                        const RaggedRuntimeExtent &raggedRuntimeExtent,
                                                                        const EmbeddingForwardEpilogue &epilogue);
/// Enqueues the lookup on `stream` (asynchronous). The tensors must have the element types, element
/// counts and GPU of preparation (checked, std::invalid_argument); `epilogueInputs` follow the
/// epilogue's input types.
void launchPreparedEmbeddingForward(const PreparedEmbeddingForward &prepared, const Tensor &indices,
                                    const Tensor &weights, Tensor &output, Stream stream,
                                    const std::vector<Tensor> &epilogueInputs);
/// Prepares and launches in one call (asynchronous); nothing is kept.
void launchEmbeddingForward(const Tensor &indices, const Tensor &weights, Tensor &output,
                            std::optional<uint64_t> paddingIndex, Stream stream);
void launchEmbeddingForwardRagged(const Tensor &indices, const Tensor &weights, Tensor &output,
                                  std::optional<uint64_t> paddingIndex, const RaggedRuntimeExtent &raggedRuntimeExtent,
                                  Stream stream);

/// Compiles `source` for GPU `deviceNum` to a loadable image through NVRTC and nvJitLink. Blocking.
std::vector<char> compileEmbeddingForwardCudaKernelToCubin(const std::string &source, const std::string &kernelName,
                                                           int deviceNum, uint32_t inputCount);

// Launch geometry (prepare time only).
/// max(1, min(ceil(warps / 8), 131072)).
uint32_t gridForWarps(uint64_t warps);
/// Blocks for `items` served by groups of `groupSize` lanes; std::invalid_argument unless the group
/// size divides 32.
uint32_t gridForTinyEmbedding(uint64_t items, uint32_t groupSize);
/// activeBlocksPerMultiprocessor times the GPU's multiprocessors, in [1, 131072].
uint64_t gridForDeviceOccupancy(int deviceNum, int activeBlocksPerMultiprocessor);
/// The occupancy grid of a generated kernel at 256 threads per block.
uint32_t gridForGeneratedRaggedEmbeddingOccupancy(const GeneratedEmbeddingKernel &kernel);
/// The occupancy grid of the ragged scalar kernel for these types and that active-count type.
template <typename IndexT, typename ValueT, bool HasPaddingIndex>
uint32_t gridForRaggedScalarEmbeddingOccupancy(int gpuNum, DataType activeCountType);

// Strategy functions.
uint32_t selectExactElementsPerLane(uint64_t embeddingDim, uint32_t maxElementsPerLane);
uint32_t tinyEmbeddingGroupSize(uint64_t embeddingDim);
uint32_t tinyEmbeddingElementsPerLane(uint64_t embeddingDim, uint32_t groupSize);

}  // namespace VexaImplementation
