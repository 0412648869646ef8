// The offset-segmented arg-reductions: for values [rows, D...] (V = the product of D..., 1 for a
// rank-1 input) and offsets [num_segments + 1] (uint32 or uint64), the position of the minimum or
// maximum of every segment's column, compared as fp32 (a NaN wins, ties go to the smaller row).
// Each output element s * V + c receives the packed index row * V + c of the winner, an absolute
// position in the values, or all ones for an empty segment; uint32 outputs keep the low 32 bits.
// Offsets are clamped to the rows on the device, so bad offsets read nothing outside the values.
// Enqueue on `stream` only; the caller has the stream's GPU active.
#pragma once

#include "Utilities/TensorOperations/Cub/CubArgReductionOp.h"

#include <cstdint>

namespace VexaImplementation {

class Stream;
class Tensor;

namespace CubReductionInternal {

/// The workspace bytes of a launch with the same tensors: at least 1, CUB's figure for a rank-1
/// input. Enqueues nothing.
uint64_t queryOffsetSegmentedArgReductionBytes(CubArgReductionOp op, const Tensor &values, const Tensor &output,
                                               const Tensor &offsets, uint64_t numSegments, const Stream &stream);
/// Rank-1 values go through CUB's segmented reduce with the workspace; other ranks through the
/// narrow-vector kernel (V <= 16) or the wide-vector kernel, which need no workspace.
/// std::invalid_argument for an unsupported operation, values type or offsets type, a zero or
/// overflowing trailing value size, or rank-0 values.
void launchOffsetSegmentedArgReduction(CubArgReductionOp op, void *workspace, uint64_t workspaceBytes,
                                       const Tensor &values, const Tensor &output, const Tensor &offsets,
                                       uint64_t numSegments, const Stream &stream);

}  // namespace CubReductionInternal

}  // namespace VexaImplementation
