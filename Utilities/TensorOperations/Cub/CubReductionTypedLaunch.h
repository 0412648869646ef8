// The typed launch entry points of the reduction kernels, one instantiation per input storage type
// (fp16, fp32, fp8 e4m3, fp8 e5m2, bf16). Internal to the reduction launchers.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionGeometry.h"
#include "Utilities/TensorOperations/Cub/CubReductionLaunchPlan.h"
#include "Utilities/TensorOperations/Cub/CubReductionStageSemantics.h"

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
    CubReductionStageSemantics semantics;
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

/// Each enqueues the plan's launches on the stream and throws the CUDA failure text of a failed
/// launch; an unsupported semantic combination is std::logic_error.
template <typename In>
void launchValueReductionTyped(const ValueReductionLaunch &launch);

}  // namespace VexaImplementation::CubReductionInternal
