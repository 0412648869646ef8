// The launcher of the channel-one padded ragged row copy, between the conversion entry points and the
// kernel. Each combination of index types is an explicit instantiation (PaddedRaggedChannelOneOffset*.cu).
#pragma once

#include <cstdint>

namespace VexaImplementation {

class Tensor;
class Stream;
struct PaddedRaggedPackLaunchPlan;

namespace PaddedRaggedDetail {

/// Enqueues channelOnePaddedRaggedDirectCopyKernel with the plan's rows per block (a compile-time
/// member for each of 1, 2, 4, ..., 256; any other value is a std::logic_error), the plan's block count
/// and 256 threads. Source and destination are the packed and padded values in the direction given.
/// Does not read the launch status.
template <typename Offset, typename RowIndex, typename ValueIndex, typename ByteCount, bool PackedToPadded>
void launchChannelOneDirectCopyRows(const Tensor &source, Tensor &destination, const Tensor &offsets,
                                    const PaddedRaggedPackLaunchPlan &plan, Stream &stream, uint32_t *errorWord);

}  // namespace PaddedRaggedDetail
}  // namespace VexaImplementation

// MACRO(Offset, RowIndex, ValueIndex, ByteCount, PackedToPadded) for every index-width combination of
// one offset type and direction.
#define VEXA_PADDED_RAGGED_CHANNEL_ONE_INSTANTIATIONS(MACRO, O, D) \
    MACRO(O, uint32_t, uint32_t, uint32_t, D)                       \
    MACRO(O, uint32_t, uint32_t, uint64_t, D)                       \
    MACRO(O, uint32_t, uint64_t, uint32_t, D)                       \
    MACRO(O, uint32_t, uint64_t, uint64_t, D)                       \
    MACRO(O, uint64_t, uint32_t, uint32_t, D)                       \
    MACRO(O, uint64_t, uint32_t, uint64_t, D)                       \
    MACRO(O, uint64_t, uint64_t, uint32_t, D)                       \
    MACRO(O, uint64_t, uint64_t, uint64_t, D)
