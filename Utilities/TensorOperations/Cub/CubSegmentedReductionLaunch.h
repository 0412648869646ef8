// Launchers and workspace queries of the offset-segmented reductions: values [rows, D...], segment
// s = rows offsets[s] .. offsets[s+1]-1, one output vector of D per segment. Enqueue on `stream`
// only; the caller has the stream's GPU active. An empty segment gives the combine's identity (0
// for a mean).
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionOp.h"

#include <cstdint>

namespace VexaImplementation {

class Stream;
class Tensor;

namespace CubReductionInternal {

/// At least 1.
uint64_t queryOffsetSegmentedReductionBytes(CubReductionOp op, const Tensor &values, const Tensor &output,
                                            const Tensor &offsets, uint64_t numItems, uint64_t numSegments,
                                            const Stream &stream);
/// Sum, Min, Max or Mean in fp32, stored in the output's type.
void launchOffsetSegmentedReduction(CubReductionOp op, void *workspace, uint64_t workspaceBytes, const Tensor &values,
                                    const Tensor &output, const Tensor &offsets, uint64_t numItems,
                                    uint64_t numSegments, const Stream &stream);

}  // namespace CubReductionInternal

}  // namespace VexaImplementation
