// Checks of the offset-segmented reductions and arg-reductions on their offsets tensor: its
// placement, type and shape, and (when the offsets already exist) its contents.
#pragma once

#include <cstdint>

namespace VexaImplementation {

class Stream;
class Tensor;

namespace CubSegmentedReductionChecks {

/// A dense uint32 or uint64 offsets tensor of shape [num_segments + 1] (at least one segment) on
/// the values' GPU, sharing no byte with the values; the stream must be of that GPU.
/// std::invalid_argument.
void requireSegmentOffsets(const Tensor &values, const Tensor &offsets, const Stream &stream);
/// Reads the offsets to the host, blocking until the caller's stream has run all earlier work, and
/// refuses offsets that do not start at 0, decrease, or pass the values' row count.
void validateSegmentOffsetContentsAtStamp(const Tensor &values, const Tensor &offsets, const Stream &stream);

}  // namespace CubSegmentedReductionChecks

}  // namespace VexaImplementation
