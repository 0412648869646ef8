// The stage that zeroes the packed rows of a ragged value between the batch's active values and the
// capacity bucket its consumers read, so that a consumer running on the bucket never reads stale rows.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>
#include <vector>

namespace VexaImplementation {

class StampedSanitizePackedTail {
   public:
    /// `values` is the dense packed tensor of `packedRowCapacity` rows, `offsets` its row partition's
    /// offsets (whose memory carries the published host state). `producedOutsideThePlan`: no stage of
    /// the plan writes `values`, which another layer may then read too (Note [Shared packed tails]).
    StampedSanitizePackedTail(Tensor values, Tensor offsets, uint64_t raggedBatchSize, uint64_t packedRowCapacity,
                              const Stream &stream, bool producedOutsideThePlan = false);

    /// Zeroes rows [active, bucket) of the current batch on `stream`; nothing when active is a bucket
    /// or when the fan-out that shares `values` zeroed them already (Note [Shared packed tails]).
    void runOn(Stream &stream) const;
    void run() const;

    uint32_t gpuNum() const { return static_cast<uint32_t>(values.getPlacement().getDeviceNum()); }

    Tensor values;
    Tensor offsets;
    uint64_t raggedBatchSize;
    uint64_t packedRowCapacity;
    uint64_t rowElementCount = 0;
    std::vector<uint64_t> capacityBuckets;
    Stream stampingStream;
    /// Registered as a reader of values shared by a fan-out.
    bool sharedReader = false;
};

}  // namespace VexaImplementation
