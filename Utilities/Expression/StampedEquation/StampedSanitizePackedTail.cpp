// The packed-tail zeroing stage.
#include "Utilities/Expression/StampedEquation/StampedSanitizePackedTail.h"

#include "Utilities/Expression/StampedEquation/Normalization/NormalizationExecutableFamily.h"
#include "Utilities/Expression/StampedEquation/SharedPackedTails.h"
#include "Utilities/TensorOperations/Matmul/RaggedCapacityBuckets.h"

#include <stdexcept>

namespace VexaImplementation {

// Clears the packed rows between the active count and the capacity bucket chosen for it, so that
// work sized by the bucket reads zeros there. The constructor derives the row size and the bucket
// list from the capacity, and runOn combines them with the active count published for the offsets,
// which must therefore be available before each run. Values produced outside the plan are also
// registered as shared, which lets a run skip a tail already zeroed upstream.
StampedSanitizePackedTail::StampedSanitizePackedTail(Tensor values, Tensor offsets, uint64_t raggedBatchSize,
                                                     uint64_t packedRowCapacity, const Stream &stream,
                                                     bool producedOutsideThePlan)
    : values(std::move(values)),
      offsets(std::move(offsets)),
      raggedBatchSize(raggedBatchSize),
      packedRowCapacity(packedRowCapacity),
      stampingStream(stream) {
    // Guards the division, since the zero capacity is rejected only afterwards. The parameters
    // hide the members and values has been moved from, so this-> is needed to reach the tensor.
    if (packedRowCapacity != 0) {
        rowElementCount = this->values.getTotalNumElements() / packedRowCapacity;
        capacityBuckets = makeRaggedMatmulCapacityBuckets(packedRowCapacity);
    }
    if (packedRowCapacity == 0 || raggedBatchSize == 0)
        throw std::invalid_argument(
            "SANITIZE_PACKED_TAIL requires non-zero packed-row capacity and ragged batch size.");
    // runOn addresses the tail as one flat stretch, which needs contiguous storage and whole rows.
    // For example, 24 elements at capacity 6 give 4 per row.
    const uint64_t elements = this->values.getTotalNumElements();
    if (elements == 0 || elements % packedRowCapacity != 0 || rowElementCount == 0 ||
        !this->values.isDenseContiguous())
        throw std::runtime_error(
            "SANITIZE_PACKED_TAIL requires dense contiguous storage whose element count is divisible by packed-row "
            "capacity.");
    if (this->offsets.getPlacement() != this->values.getPlacement())
        throw std::runtime_error("SANITIZE_PACKED_TAIL tensor and row-partition offsets must share placement.");
    if (producedOutsideThePlan)
        sharedReader = SharedPackedTails::registerReader(this->values, packedRowCapacity, rowElementCount, capacityBuckets);
}

void StampedSanitizePackedTail::runOn(Stream &stream) const {
    const uint64_t active = requirePublishedActiveValueCount(offsets);
    if (active > packedRowCapacity)
        throw std::runtime_error("SANITIZE_PACKED_TAIL active packed rows exceed the packed-row capacity.");
    const uint64_t bucket = bucketForActiveValues(active, capacityBuckets);
    // A full bucket has no tail to clear.
    if (bucket == active || (sharedReader && SharedPackedTails::tailZeroedUpstream(values, active, bucket)))
        return;
    // The view is a flat run with stride 1. With 5 active rows, a bucket of 8 and 4 elements per
    // row, it covers 12 elements from element 20. Rows past the bucket are left untouched.
    Tensor tail = values.aliasView({(bucket - active) * rowElementCount}, {1}, active * rowElementCount);
    tail.memsetAsync(stream, 0);
}

void StampedSanitizePackedTail::run() const {
    Stream own = stampingStream;
    runOn(own);
}

}  // namespace VexaImplementation
