// The shared states of a block's two-stage pipelines (cuda::make_pipeline for a tile of the block).
//
// Note [Pipeline states as plain bytes]
// make_pipeline initialises the state it is given (its barriers and count), and shared memory runs no
// constructor: a __shared__ array of cuda::pipeline_shared_state itself asks for a dynamic
// initialisation that nvcc drops with a warning (#20054-D) in every kernel that declares one. So the
// states are plain bytes of the state's size and alignment, from one array per count shared by the
// kernels (Note [Shared arrays keyed by use]).
#pragma once

#include "Utilities/TensorOperations/Misc/BlockSharedArray.cuh"

#include <cuda/pipeline>

#include <cstddef>

namespace VexaImplementation {

using BlockPipelineState = cuda::pipeline_shared_state<cuda::thread_scope_block, 2>;

/// Room for one BlockPipelineState, with nothing to construct.
struct alignas(BlockPipelineState) BlockPipelineStateBytes {
    unsigned char bytes[sizeof(BlockPipelineState)];
};

struct BlockPipelineStatesTag;

/// The block's shared states of `Count` two-stage pipelines, for make_pipeline to initialise.
template <size_t Count>
__device__ inline BlockPipelineState *blockPipelineStates() {
    return reinterpret_cast<BlockPipelineState *>(
        blockSharedArray<BlockPipelineStatesTag, BlockPipelineStateBytes, Count>());
}

}  // namespace VexaImplementation
