// See SharedPackedTails.h.
#include "Utilities/Expression/StampedEquation/SharedPackedTails.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/Expression/StampedEquation/Normalization/NormalizationExecutableFamily.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

namespace VexaImplementation::SharedPackedTails {

// Note [Shared packed tails]
// A stage that reads a packed ragged value up to a capacity bucket needs the rows between the
// batch's active values and the bucket to be zero, and a SanitizePackedTail stage of its plan zeroes
// them on the plan's stream. When several layers read one value (a fan-out hands it to each on a
// stream of its own), each plan's stage wrote the shared tail while the other layers' stages read
// it, ordered by nothing: harmless only while every writer writes zeros. So the fan-out owns such a
// value's tail: the readers' stages register at stamping, and each batch the fan-out zeroes, on the
// producer's stream before the event its consumers wait for, every row any registered reader reads
// past the active values. A reader's stage then writes nothing when that zeroing covers its rows at
// its own active count. Readers that do not zero (a layer norm reads the bucket as it is) are ordered
// after the zeroing by the same event. The fan-out reads the batch's count where every producer of a
// packed value publishes it before handing the value on: on the value itself (the network input, the
// layers that propagate their input's partition to their outputs). A value with nothing published
// there, or readers whose own partition disagrees with it, are left to the readers' own stages.

namespace {

using Key = std::tuple<const void *, uint64_t, uint64_t>;

Key keyOf(const Tensor &values) {
    return {values.getBaseMemPtr(), values.getStorageElementOffset(), values.getTotalNumElements()};
}

struct SharedValue {
    unsigned shares = 0;
    // The packed-row geometry every reader agrees on; readers that disagree leave the tail to their
    // own stages.
    uint64_t packedRowCapacity = 0;
    uint64_t rowElementCount = 0;
    bool conflicting = false;
    std::vector<std::vector<uint64_t>> readerBuckets;
    // The rows the current batch's zeroing covered.
    bool zeroed = false;
    uint64_t zeroedActive = 0;
    uint64_t zeroedEnd = 0;
};

struct Registry {
    std::mutex mutex;
    std::map<Key, SharedValue> values;
};

// Leaked on purpose: fan-outs of networks still alive at exit unshare after static destructors ran.
Registry &registry() {
    static auto *instance = new Registry;
    return *instance;
}

}  // namespace

void share(const Tensor &values) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    ++r.values[keyOf(values)].shares;
}

void unshare(const Tensor &values) noexcept {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.values.find(keyOf(values));
    if (found != r.values.end() && --found->second.shares == 0)
        r.values.erase(found);
}

bool registerReader(const Tensor &values, uint64_t packedRowCapacity, uint64_t rowElementCount,
                    const std::vector<uint64_t> &capacityBuckets) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.values.find(keyOf(values));
    if (found == r.values.end())
        return false;
    SharedValue &shared = found->second;
    if (shared.readerBuckets.empty()) {
        shared.packedRowCapacity = packedRowCapacity;
        shared.rowElementCount = rowElementCount;
    } else if (shared.packedRowCapacity != packedRowCapacity || shared.rowElementCount != rowElementCount) {
        shared.conflicting = true;
    }
    if (std::find(shared.readerBuckets.begin(), shared.readerBuckets.end(), capacityBuckets) ==
        shared.readerBuckets.end())
        shared.readerBuckets.push_back(capacityBuckets);
    return true;
}

void zeroTailForBatch(const Tensor &values, Stream &stream) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.values.find(keyOf(values));
    if (found == r.values.end())
        return;
    SharedValue &shared = found->second;
    shared.zeroed = false;
    if (shared.readerBuckets.empty() || shared.conflicting)
        return;
    const std::optional<uint64_t> active = RowPartitionRuntime::getPublishedHostActiveValueCountIfAvailable(values);
    // A count past the capacity is refused by the readers' own stages.
    if (!active.has_value() || *active > shared.packedRowCapacity)
        return;
    uint64_t end = *active;
    for (const std::vector<uint64_t> &buckets : shared.readerBuckets)
        end = std::max(end, bucketForActiveValues(*active, buckets));
    if (end > *active) {
        Tensor tail = values.aliasView({(end - *active) * shared.rowElementCount}, {1}, *active * shared.rowElementCount);
        tail.memsetAsync(stream, 0);
    }
    shared.zeroed = true;
    shared.zeroedActive = *active;
    shared.zeroedEnd = end;
}

bool tailZeroedUpstream(const Tensor &values, uint64_t active, uint64_t bucket) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.values.find(keyOf(values));
    if (found == r.values.end())
        return false;
    const SharedValue &shared = found->second;
    return shared.zeroed && shared.zeroedActive == active && shared.zeroedEnd >= bucket;
}

}  // namespace VexaImplementation::SharedPackedTails
