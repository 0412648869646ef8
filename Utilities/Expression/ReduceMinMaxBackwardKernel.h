// The backward pass of min and max reductions: the gradient of each reduction group goes to its
// winning element (named by an arg reduction of the forward input), every other element keeping the
// zero the caller filled in first. Dense reductions over axes use a plan of device metadata built
// once at stamping; segmented reductions over ragged rows take every argument at launch.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <cuda_runtime_api.h>

#include <cstdint>
#include <vector>

namespace VexaImplementation {

class Stream;

/// The geometry of one dense reduction as device words: the input extents, the input strides, the
/// reduced axes (ascending, distinct) and per input axis its stride in the visible gradient shape
/// (0 for a squeezed axis), 3 x rank + numReducedAxes uint64 words in that order.
struct ReduceMinMaxBackwardScatterPlan {
    Tensor metadata;
    uint32_t rank = 0;
    uint32_t numReducedAxes = 0;
    /// The reduction groups: the product of the extents of the axes not reduced.
    uint64_t numOutputElements = 0;
};

/// Checks the geometry (std::runtime_error with its sentence for an empty rank, a placement that is
/// not the stream's GPU, no reduced axis, a zero extent, an axis out of range, a bad squeeze, an
/// overflow), uploads the metadata on `stream` and waits for it. The squeeze list follows the
/// reduction output-shape rule: the single value 2^64 - 1 squeezes every extent 1.
ReduceMinMaxBackwardScatterPlan prepareReduceMinMaxBackwardScatter(const std::vector<uint64_t> &inputDims,
                                                                   const std::vector<uint64_t> &reductionAxes,
                                                                   const std::vector<uint64_t> &squeezeAxes,
                                                                   const TensorPlacement &placement,
                                                                   const Stream &stream);

/// gradInput[winner of group g] = gradOutput[g] converted to the input gradient's type, for every
/// group; `winnerIndices` are uint32 positions inside each group (row-major over the reduced axes).
/// Both types are fp32, fp16, bf16, fp8 e4m3 or fp8 e5m2. Asynchronous; no launch-error query.
void launchReduceMinMaxBackwardScatter(const void *gradOutput, const uint32_t *winnerIndices, void *gradInput,
                                       const ReduceMinMaxBackwardScatterPlan &plan, DataType gradOutputType,
                                       DataType gradInputType, cudaStream_t stream);

/// Zeroes the value rows of the input gradient some batch row covers: min(offsets[offsetIndex],
/// numElements / elements_per_value) rows of elements_per_value elements. The row count is read on
/// the device. Gradient types fp16, fp32, fp64, fp8 e4m3, fp8 e5m2, bf16; offsets uint32 or uint64.
void launchSegmentedReduceMinMaxBackwardActivePrefixZero(const void *offsets, DataType offsetsType, uint64_t offsetIndex,
                                                         void *gradInput, uint64_t numElements,
                                                         uint64_t elements_per_value, DataType gradInputType,
                                                         cudaStream_t stream);

/// gradInput[winnerIndices[i]] = gradOutput[i] bit for bit; a 32-bit index 0xFFFFFFFF and any index
/// not below numInputElements (an empty row's all-ones marker) is skipped. Both gradients share one
/// type.
void launchSegmentedReduceMinMaxBackwardScatter(const void *gradOutput, const void *winnerIndices,
                                                DataType winnerIndicesType, void *gradInput, uint64_t numWinners,
                                                uint64_t numInputElements, DataType gradOutputType,
                                                DataType gradInputType, cudaStream_t stream);

}  // namespace VexaImplementation
