// The segmented broadcast: one value vector per segment copied to every row of that segment of a
// packed output, optionally divided by the segment's row count (the backward of a segmented mean).
#pragma once

namespace VexaImplementation {

class Stream;
class Tensor;

/// values [B, D...], offsets [B + 1] (uint32 or uint64, in rows), output [N, D...] of the values'
/// type (fp16, bf16, fp32, fp64, fp8 e4m3, fp8 e5m2), all on the stream's GPU. Segment b writes
/// rows offsets[b] .. offsets[b + 1] - 1 of the output; rows at or after offsets[B] are not
/// written. Segment bounds are clamped to the output's rows on the device, so offsets past the end
/// (or decreasing ones) write nothing outside the output. std::runtime_error for every refused
/// argument, before any work is enqueued.
void launchSegmentedBroadcast(const Tensor &values, const Tensor &offsets, Tensor &output, bool divideByCount,
                              Stream &stream);

}  // namespace VexaImplementation
