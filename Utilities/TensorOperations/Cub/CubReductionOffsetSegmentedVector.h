// The vector paths of the offset-segmented reduction (values of two or more dimensions): the choice
// of family and kernel shape for one input and offset type. Instantiated once per input type.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionOp.h"

#include <cuda_runtime.h>

#include <cstdint>

namespace VexaImplementation {

class Tensor;

namespace CubReductionInternal {

/// Sum and mean (the mean divides by the segment's row count), minimum and maximum of the rows of
/// each segment, component by component, accumulated in fp32. Offsets are clamped on the device to
/// [0, rowCount] with begin <= end, so offsets that break their contract never read outside the
/// input. Throws std::invalid_argument for any other operation.
template <typename T, typename Offset>
void launchVectorForOperation(CubReductionOp op, const Tensor &input, Tensor &output, const Tensor &offsets,
                              uint64_t numSegments, uint64_t elementsPerValue, uint64_t rowCount, cudaStream_t stream);

}  // namespace CubReductionInternal

}  // namespace VexaImplementation
