// The templates every value reduction is an instance of: one strategy selection and one workspace
// query written over the input element type T and the operation's functor triple (combine Op,
// pre-operation Pre applied to each widened element, post-operation Post applied to each result)
// and its identity. Each operation's entry unit (CubReduction<Operation>.cu) names its triple and
// identity and switches on the input type; the definitions are in CubReductionOperation.cuh.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/TensorOperations/Cub/CubReductionGeometry.h"

#include <cuda_runtime_api.h>

#include <cstdint>

namespace VexaImplementation {

class Stream;
class Tensor;

namespace CubReductionInternal {

/// Enqueues the reduction of `input` into `output` (its own element type) on `stream`: a CUB
/// device reduction for the Full and FixedSegment paths, the tiled strategies for
/// TiledFixedSegment, nothing for the inert path. The workspace holds `workspaceBytes`, the value
/// queryReductionBytesForInput returned for the same geometry and types. Refuses the
/// offset-segmented and composed paths and an unknown path value with std::logic_error, an output
/// type the typed store cannot write with std::invalid_argument.
template <typename T, typename Op, typename Pre, typename Post>
void launchReductionForInput(const Tensor &workspace, uint64_t workspaceBytes, const Tensor &input,
                             const Tensor &output, const CubReductionGeometry &geometry, Op op, float initial, Pre pre,
                             Post post, float runtimeOutputScale, cudaStream_t stream);

/// The workspace bytes the same launch needs, at least 1; takes every decision the launch takes.
/// The pointers only type CUB's size queries and may be null. Enqueues nothing.
template <typename T, typename Op, typename Pre, typename Post>
uint64_t queryReductionBytesForInput(const T *input, uint64_t inputElements, void *output, DataType outputType,
                                     const CubReductionGeometry &geometry, Op op, float initial, Pre pre, Post post,
                                     float runtimeOutputScale, int gpuNum, cudaStream_t stream);

/// The input-type switch of an operation's launch: the instance of launchReductionForInput for the
/// input's element type (fp16, fp32, fp8 e4m3, fp8 e5m2, bf16); any other type is
/// std::invalid_argument "Unsupported CUB tensor reduction input dtype value <code>." before
/// anything is enqueued.
template <typename Op, typename Pre, typename Post>
void launchOperationReduction(const Tensor &workspace, uint64_t workspaceBytes, const Tensor &input,
                              const Tensor &output, const CubReductionGeometry &geometry, Op op, float initial,
                              Pre pre, Post post, float runtimeOutputScale, const Stream &stream);

/// The same switch for the query, with the same refusal; never touches the device for a refused type.
template <typename Op, typename Pre, typename Post>
uint64_t queryOperationReductionBytes(DataType inputType, const void *input, uint64_t inputElements,
                                      DataType outputType, const void *output, const CubReductionGeometry &geometry,
                                      Op op, float initial, Pre pre, Post post, float runtimeOutputScale,
                                      const Stream &stream);

}  // namespace CubReductionInternal

}  // namespace VexaImplementation
