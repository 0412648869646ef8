// The offset-segmented arg-reductions with uint64 offsets; see CubArgReductionOffsetSegmentedTyped.h.
#include "Utilities/TensorOperations/Cub/CubArgReductionOffsetSegmentedTyped.cuh"

namespace VexaImplementation::CubReductionInternal {

VEXA_FOR_EACH_OFFSET_SEGMENTED_ARG_REDUCTION_OFFSETS_FUNCTION(VEXA_INSTANTIATE_OFFSET_SEGMENTED_ARG_REDUCTION, unsigned long)

}  // namespace VexaImplementation::CubReductionInternal
