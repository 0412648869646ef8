// The offset-segmented arg-reductions of one offsets type (see CubArgReductionOffsetSegmented.h, which
// checks the offsets type and calls these). Each offsets type is instantiated in a unit of its own
// (CubArgReductionOffsetSegmentedOffset32.cu and ...Offset64.cu): both hold every values type and
// operation, and one unit for both took over a minute to compile.
#pragma once

#include "Utilities/TensorOperations/Cub/CubArgReductionOp.h"

#include <cstdint>

namespace VexaImplementation {

class Stream;
class Tensor;

namespace CubReductionInternal {

/// queryOffsetSegmentedArgReductionBytes for rank-1 values and offsets of type Offset.
template <typename Offset>
uint64_t queryScalarOffsetSegmentedArgReductionBytes(CubArgReductionOp op, const Tensor &values, const Tensor &output,
                                                     const Tensor &offsets, uint64_t numSegments,
                                                     const Stream &stream);
/// launchOffsetSegmentedArgReduction for offsets of type Offset; V is the checked trailing value size.
template <typename Offset>
void launchOffsetSegmentedArgReductionOfOffsets(CubArgReductionOp op, void *workspace, uint64_t workspaceBytes,
                                                const Tensor &values, const Tensor &output, const Tensor &offsets,
                                                uint64_t numSegments, uint64_t V, const Stream &stream);

#define VEXA_FOR_EACH_OFFSET_SEGMENTED_ARG_REDUCTION_OFFSETS_FUNCTION(X, Offset)                                    \
    X(uint64_t, queryScalarOffsetSegmentedArgReductionBytes<Offset>,                                                \
      (CubArgReductionOp, const Tensor &, const Tensor &, const Tensor &, uint64_t, const Stream &))                \
    X(void, launchOffsetSegmentedArgReductionOfOffsets<Offset>,                                                     \
      (CubArgReductionOp, void *, uint64_t, const Tensor &, const Tensor &, const Tensor &, uint64_t, uint64_t,      \
       const Stream &))
#define VEXA_EXTERN_OFFSET_SEGMENTED_ARG_REDUCTION(Result, Function, Parameters) extern template Result Function Parameters;
VEXA_FOR_EACH_OFFSET_SEGMENTED_ARG_REDUCTION_OFFSETS_FUNCTION(VEXA_EXTERN_OFFSET_SEGMENTED_ARG_REDUCTION, unsigned int)
VEXA_FOR_EACH_OFFSET_SEGMENTED_ARG_REDUCTION_OFFSETS_FUNCTION(VEXA_EXTERN_OFFSET_SEGMENTED_ARG_REDUCTION, unsigned long)
#undef VEXA_EXTERN_OFFSET_SEGMENTED_ARG_REDUCTION

}  // namespace CubReductionInternal

}  // namespace VexaImplementation
