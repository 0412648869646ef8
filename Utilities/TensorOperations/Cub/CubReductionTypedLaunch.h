// The typed launch entry points of the reduction kernels, one instantiation per input storage type
// (fp16, fp32, fp8 e4m3, fp8 e5m2, bf16) and operation functor triple. Internal to the reduction
// launchers.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionGeometry.h"
#include "Utilities/TensorOperations/Cub/CubReductionLaunchPlan.h"

#include <cuda_runtime_api.h>

#include <cstdint>

namespace VexaImplementation::CubReductionInternal {

struct ValueReductionLaunch {
    const void *input;
    /// Input elements: the item count of a whole-tensor reduction.
    uint64_t inputElements;
    void *output;
    /// DataType code of the output.
    int32_t outputCode;
    float scale;
    ReductionWalk walk;
    ReductionLaunchPlan plan;
    void *workspace;
    uint64_t workspaceBytes;
    cudaStream_t stream;
    /// The geometry the walk came from: the pitched, payload-transpose and row-split launchers read
    /// it. May be null for a dense walk.
    const CubReductionGeometry *geometry;
    /// The geometry and input type take the row split (CubReductionRowSplit.h); the workspace then
    /// holds its partials.
    bool rowSplit;
};

/// The tiled strategies of one input type and one functor triple: picks the strategy from the
/// geometry, enqueues its launches on the stream and throws the CUDA failure text of a failed
/// launch. Instantiated for the triples of VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS in
/// CubReductionKernels<Type>.cu.
template <typename In, typename Op, typename Pre, typename Post>
void launchValueReductionTyped(const ValueReductionLaunch &launch, Op op, float initial, Pre pre, Post post);

}  // namespace VexaImplementation::CubReductionInternal
