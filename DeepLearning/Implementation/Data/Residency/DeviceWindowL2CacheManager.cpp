// See DeviceWindowL2CacheManager.h.
#include "DeepLearning/Implementation/Data/Residency/DeviceWindowL2CacheManager.h"

#include "Utilities/Common/PersistingL2.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

namespace VexaImplementation {

namespace {

// Sticks at the maximum instead of wrapping. A wrapped total of active bytes would look small and
// yield a hit ratio far too high for the budget.
uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

/// Whether `bytes` times `ratio` (exactly) exceeds `budget`. A float is m * 2^e with a 24-bit m, so
/// the product is compared in 128-bit integers.
bool exceedsBudget(uint64_t bytes, float ratio, uint64_t budget) {
    int exponent = 0;
    const float mantissa = std::frexp(ratio, &exponent);  // ratio = mantissa * 2^exponent, 0.5 <= mantissa < 1
    const unsigned __int128 m = static_cast<unsigned __int128>(std::ldexp(mantissa, 24));  // ratio = m * 2^(exponent - 24)
    const int shift = 24 - exponent;  // ratio = m / 2^shift, and shift >= 24 since ratio <= 1
    // A 64-bit count times a 24-bit mantissa needs at most 88 bits, so this product is exact.
    const unsigned __int128 product = static_cast<unsigned __int128>(bytes) * m;
    // Shifting a 128-bit value by 128 or more is undefined, so such tiny ratios are settled here:
    // with a budget of at least 1 the scaled budget exceeds any 88-bit product.
    if (shift >= 128) return product != 0 && budget == 0;
    // bytes * m / 2^shift > budget  <=>  bytes * m > budget * 2^shift (budget * 2^shift may overflow:
    // then it is larger than any product of a 64-bit and a 24-bit number).
    if (shift >= 64 + 24) return false;
    // The shift is below 88 here and so well defined, but high bits of a large budget may still be
    // lost. Shifting back on the next line detects that; the true limit is then at least 2^128,
    // beyond any product.
    const unsigned __int128 limit = static_cast<unsigned __int128>(budget) << shift;
    if ((limit >> shift) != budget) return false;
    return product > limit;
}

}  // namespace

// The share of each active byte that may be kept hot so that the total stays within the budget.
// Without active bytes or without a budget it is 0, which also avoids the division by zero.
float deviceWindowL2HitRatio(uint64_t activeBytes, uint64_t budgetBytes) {
    if (activeBytes == 0 || budgetBytes == 0) return 0.0f;
    // Capped at 1 when everything fits. The conversion to float rounds to nearest and may
    // therefore land slightly above the true quotient.
    float ratio = static_cast<float>(std::min(double(budgetBytes) / double(activeBytes), 1.0));
    // With 3 active bytes and a budget of 1, the nearest float to 1/3 is 11184811 / 2^25. Three
    // times that mantissa is 33554433, one more than 2^25, so the ratio exceeds the budget and
    // moves down to the next float, 11184810 / 2^25, which fits.
    if (ratio > 0.0f && exceedsBudget(activeBytes, ratio, budgetBytes)) ratio = std::nextafter(ratio, 0.0f);
    return ratio;
}

}  // namespace VexaImplementation

namespace Vexa {

using VexaImplementation::saturatingAdd;

std::string deviceWindowL2CacheStatusReason(DeviceWindowL2CacheStatus status) {
    switch (status) {
        case DeviceWindowL2CacheStatus::Enabled:
            return "";
        case DeviceWindowL2CacheStatus::Unsupported:
            return "unsupported";
        case DeviceWindowL2CacheStatus::SourceTooLarge:
            return "source_too_large";
        case DeviceWindowL2CacheStatus::InvalidArgument:
            return "invalid_argument";
        case DeviceWindowL2CacheStatus::CudaError:
            return "cuda_error";
    }
    // Reached only for a value that is none of the enumerators; the switch has no default.
    return "unknown";
}

// The registry behind the manager. The manager's methods lock the mutex before touching the
// devices, while the static helpers take no lock themselves and expect the caller to hold it.
struct DeviceWindowL2CacheManager::Impl {
    // One registered allocation, shared by all leases on its tensor id. Base and size are fixed by
    // the first lease; the entry goes away with the last one.
    struct SourceState {
        const void *base = nullptr;
        uint64_t bytes = 0;
        uint64_t refCount = 0;
        float hitRatio = 0.0f;
    };
    struct DeviceState {
        // Set even when the query fails, so a device that refused is not asked again until the
        // registry is reset.
        bool queried = false;
        bool available = false;
        uint64_t budgetBytes = 0;
        uint64_t maxWindowBytes = 0;
        // Sum of the sizes of the leased sources, each counted once however many leases it has.
        uint64_t activeHotBytes = 0;
        uint64_t activeLeases = 0;
        // Rises when the active bytes or a source's hit ratio change, so comparing two snapshots
        // shows whether the ratios may have moved.
        uint64_t generation = 0;
        // The starting value matters: when the budget turns out to be zero, queryOnce sets only
        // the message and this status is what acquire reports.
        DeviceWindowL2CacheStatus status = DeviceWindowL2CacheStatus::Unsupported;
        std::string message;
        // Keyed by tensor id.
        std::map<uint64_t, SourceState> sources;
    };

    // Mutable because the const readers, snapshot and telemetry, have to lock it too. It is not
    // recursive, so code running under it must not call back into a locking method.
    mutable std::mutex mutex;
    std::map<int32_t, DeviceState> devices;

    static DeviceWindowL2CacheStatus statusOf(VexaImplementation::PersistingL2Status status) {
        switch (status) {
            case VexaImplementation::PersistingL2Status::Applied:
                return DeviceWindowL2CacheStatus::Enabled;
            case VexaImplementation::PersistingL2Status::Unsupported:
                return DeviceWindowL2CacheStatus::Unsupported;
            case VexaImplementation::PersistingL2Status::InvalidArgument:
                return DeviceWindowL2CacheStatus::InvalidArgument;
            case VexaImplementation::PersistingL2Status::CudaError:
                return DeviceWindowL2CacheStatus::CudaError;
        }
        return DeviceWindowL2CacheStatus::CudaError;
    }

    /// The capability query and the set-aside, once per device for the life of the registry. A
    /// refused CUDA call leaves its error as the thread's last error; it is consumed here, so that
    /// the caller's next launch check does not report it as its own.
    static void query(int32_t deviceNum, DeviceState &device) {
        queryOnce(deviceNum, device);
        if (!device.available) (void)cudaGetLastError();
    }

    static void queryOnce(int32_t deviceNum, DeviceState &device) {
        device.queried = true;
        const VexaImplementation::PersistingL2Capabilities capabilities =
            VexaImplementation::queryPersistingL2Capabilities(deviceNum);
        // Stored before the support test, so telemetry reports the limit for refused devices as
        // well.
        device.maxWindowBytes = capabilities.maxWindowBytes;
        if (!capabilities.supported) {
            device.available = false;
            // A query that completed but found no support is Unsupported. If the query itself
            // failed, error code 1 maps to InvalidArgument and any other code to CudaError.
            device.status = capabilities.queried               ? DeviceWindowL2CacheStatus::Unsupported
                            : capabilities.cudaError == 1      ? DeviceWindowL2CacheStatus::InvalidArgument
                                                               : DeviceWindowL2CacheStatus::CudaError;
            device.message = capabilities.message;
            return;
        }
        // A set-aside already in place on the device is adopted as the budget rather than changed,
        // clipped to the reported maximum. Only when there is none does the code request the
        // maximum.
        if (capabilities.currentSetAsideBytes != 0) {
            device.budgetBytes = std::min(capabilities.currentSetAsideBytes, capabilities.maxSetAsideBytes);
        } else {
            const VexaImplementation::PersistingL2Result result =
                VexaImplementation::trySetPersistingL2SetAsideBytes(deviceNum, capabilities.maxSetAsideBytes);
            if (result.status != VexaImplementation::PersistingL2Status::Applied) {
                device.available = false;
                device.status = statusOf(result.status);
                device.message = result.message;
                return;
            }
            device.budgetBytes = capabilities.maxSetAsideBytes;
        }
        if (device.budgetBytes != 0) {
            device.available = true;
            device.status = DeviceWindowL2CacheStatus::Enabled;
            device.message.clear();
        } else {
            device.available = false;
            device.message = "CUDA persisting-L2 budget is zero";
        }
    }

    /// One hit ratio for every registered source so that all windows together fit the budget.
    static void rebalance(DeviceState &device) {
        uint64_t active = 0, leases = 0;
        // Two sources of 60 and 40 MiB with a budget of 50 MiB give 100 active MiB and a ratio of
        // 0.5 for both. A second lease on the first source raises the lease count but neither the
        // bytes nor the ratio.
        for (const auto &[id, source] : device.sources) {
            if (source.refCount == 0) continue;
            active = saturatingAdd(active, source.bytes);
            leases = saturatingAdd(leases, source.refCount);
        }
        const float ratio = VexaImplementation::deviceWindowL2HitRatio(active, device.budgetBytes);
        // The total counts as a change on its own: while everything fits, a new source alters the
        // active bytes though the older sources keep their ratio of 1.
        bool changed = active != device.activeHotBytes;
        for (auto &[id, source] : device.sources) {
            const float wanted = source.refCount > 0 ? ratio : 0.0f;
            if (!(source.hitRatio == wanted)) {
                source.hitRatio = wanted;
                changed = true;
            }
        }
        device.activeHotBytes = active;
        device.activeLeases = leases;
        if (changed) ++device.generation;
    }
};

namespace {

// Fills in only the identity, status and message. Hit ratio, budget, active bytes and generation
// keep their defaults unless the caller sets them.
DeviceWindowL2CacheLeaseSnapshot sourceSnapshot(DeviceWindowL2CacheStatus status, const DeviceWindowL2CacheSource &source,
                                                std::string message) {
    DeviceWindowL2CacheLeaseSnapshot snapshot;
    snapshot.status = status;
    snapshot.deviceNum = source.deviceNum;
    snapshot.tensorId = source.tensorId;
    snapshot.base = source.base;
    snapshot.bytes = source.bytes;
    snapshot.message = std::move(message);
    return snapshot;
}

}  // namespace

// A function-local static, so the first call constructs it and concurrent first calls are
// serialized by the language.
DeviceWindowL2CacheManager &DeviceWindowL2CacheManager::instance() {
    static DeviceWindowL2CacheManager manager;
    return manager;
}

DeviceWindowL2CacheManager::DeviceWindowL2CacheManager() : impl(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is a complete type, as destroying it through a unique_ptr requires.
DeviceWindowL2CacheManager::~DeviceWindowL2CacheManager() = default;

// Registers one more lease on a source. A refusal is not an exception but a lease without a
// manager, whose snapshot carries the status and the reason; an accepted one holds one reference
// count until it is released.
DeviceWindowL2CacheLease DeviceWindowL2CacheManager::acquire(const DeviceWindowL2CacheSource &source) {
    // The null manager makes the lease inert: its release does nothing and its snapshot returns
    // the stored one.
    auto refuse = [&](DeviceWindowL2CacheStatus status, std::string message) {
        return DeviceWindowL2CacheLease(nullptr, source.deviceNum, source.tensorId,
                                        sourceSnapshot(status, source, std::move(message)));
    };
    if (source.deviceNum < 0)
        return refuse(DeviceWindowL2CacheStatus::InvalidArgument, "window L2 cache source deviceNum must be non-negative");
    if (source.tensorId == 0)
        return refuse(DeviceWindowL2CacheStatus::InvalidArgument, "window L2 cache source tensorId must be non-zero");
    if (source.base == nullptr)
        return refuse(DeviceWindowL2CacheStatus::InvalidArgument, "window L2 cache source base must not be null");
    if (source.bytes == 0)
        return refuse(DeviceWindowL2CacheStatus::InvalidArgument, "window L2 cache source bytes must be greater than zero");

    // Held across the first device query as well, so two threads cannot both query the device and
    // request the set-aside.
    std::lock_guard<std::mutex> lock(impl->mutex);
    Impl::DeviceState &device = impl->devices[source.deviceNum];
    if (!device.queried) Impl::query(source.deviceNum, device);
    if (!device.available) return refuse(device.status, device.message);
    auto refuseWithFigures = [&](DeviceWindowL2CacheStatus status, std::string message) {
        // This temporary lease is read and destroyed while the mutex is held. That works only
        // because its manager is null: otherwise snapshot and the destructor would lock the same
        // mutex again.
        DeviceWindowL2CacheLease lease = refuse(status, std::move(message));
        DeviceWindowL2CacheLeaseSnapshot snapshot = lease.snapshot();
        snapshot.budgetBytes = device.budgetBytes;
        snapshot.activeHotBytes = device.activeHotBytes;
        snapshot.generation = device.generation;
        return DeviceWindowL2CacheLease(nullptr, source.deviceNum, source.tensorId, std::move(snapshot));
    };
    if (source.bytes > device.maxWindowBytes)
        return refuseWithFigures(DeviceWindowL2CacheStatus::SourceTooLarge,
                                 "window L2 cache source exceeds CUDA access-policy window limit");
    auto found = device.sources.find(source.tensorId);
    // One tensor id must name one allocation while it is leased. Accepting another base or size
    // would make the shared entry wrong for the leases already given out.
    if (found != device.sources.end() && (found->second.base != source.base || found->second.bytes != source.bytes))
        return refuseWithFigures(DeviceWindowL2CacheStatus::InvalidArgument,
                                 "window L2 cache tensorId was already registered with different allocation metadata");
    // Inserted with a count of 0; the increment below adds the new lease for fresh and known
    // sources alike.
    if (found == device.sources.end())
        found = device.sources.emplace(source.tensorId, Impl::SourceState{source.base, source.bytes, 0, 0.0f}).first;
    // Checked before the increment, since a count wrapping to 0 would make a leased source look
    // unused.
    if (found->second.refCount == std::numeric_limits<uint64_t>::max())
        return refuseWithFigures(DeviceWindowL2CacheStatus::InvalidArgument, "window L2 cache source lease refcount overflow");
    ++found->second.refCount;
    // A new source lowers the share of the others, so ratios of leases handed out earlier may
    // change here.
    Impl::rebalance(device);
    // The snapshot stored in the lease has no ratio or device figures. Callers get those from the
    // lease's snapshot method, which asks the manager for the current values.
    return DeviceWindowL2CacheLease(this, source.deviceNum, source.tensorId,
                                    sourceSnapshot(DeviceWindowL2CacheStatus::Enabled, source, ""));
}

// Called by a lease giving up its count. An unknown device or source is ignored, which is what a
// lease meets when the registry was reset after it was acquired.
void DeviceWindowL2CacheManager::release(int32_t deviceNum, uint64_t tensorId) noexcept {
    std::lock_guard<std::mutex> lock(impl->mutex);
    const auto device = impl->devices.find(deviceNum);
    if (device == impl->devices.end()) return;
    const auto source = device->second.sources.find(tensorId);
    if (source == device->second.sources.end() || source->second.refCount == 0) return;
    // Erasing before the rebalance takes the source out of the total: when the 60 MiB source
    // leaves, the 40 MiB one fits a 50 MiB budget and its ratio rises to 1. It also frees the
    // tensor id for a different allocation.
    if (--source->second.refCount == 0) device->second.sources.erase(source);
    Impl::rebalance(device->second);
}

// Base and bytes are the caller's record of the source and appear in the result only if the source
// is no longer registered; otherwise the registry's own values are used.
DeviceWindowL2CacheLeaseSnapshot DeviceWindowL2CacheManager::snapshot(int32_t deviceNum, uint64_t tensorId, const void *base,
                                                                      uint64_t bytes) const {
    const DeviceWindowL2CacheSource asked{deviceNum, tensorId, base, bytes};
    std::lock_guard<std::mutex> lock(impl->mutex);
    const auto device = impl->devices.find(deviceNum);
    if (device == impl->devices.end())
        return sourceSnapshot(DeviceWindowL2CacheStatus::Unsupported, asked,
                              "window L2 cache device state is no longer registered");
    const Impl::DeviceState &state = device->second;
    const auto source = state.sources.find(tensorId);
    DeviceWindowL2CacheLeaseSnapshot snapshot;
    if (source == state.sources.end() || source->second.refCount == 0) {
        snapshot = sourceSnapshot(DeviceWindowL2CacheStatus::Unsupported, asked, "window L2 cache source is no longer registered");
    } else {
        snapshot = sourceSnapshot(DeviceWindowL2CacheStatus::Enabled,
                                  {deviceNum, tensorId, source->second.base, source->second.bytes}, "");
        snapshot.hitRatio = source->second.hitRatio;
    }
    // Device figures are reported even when the source is gone, in which case the hit ratio keeps
    // its default.
    snapshot.budgetBytes = state.budgetBytes;
    snapshot.activeHotBytes = state.activeHotBytes;
    snapshot.generation = state.generation;
    return snapshot;
}

DeviceWindowL2CacheTelemetry DeviceWindowL2CacheManager::telemetry(int32_t deviceNum) const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    DeviceWindowL2CacheTelemetry telemetry;
    // Looks the device up instead of indexing the map, so asking about an unused device neither
    // creates an entry nor triggers a query; it returns default telemetry.
    const auto device = impl->devices.find(deviceNum);
    if (device == impl->devices.end()) return telemetry;
    const Impl::DeviceState &state = device->second;
    telemetry.queried = state.queried;
    telemetry.available = state.available;
    telemetry.budgetBytes = state.budgetBytes;
    telemetry.maxWindowBytes = state.maxWindowBytes;
    telemetry.activeHotBytes = state.activeHotBytes;
    telemetry.sourceCount = state.sources.size();
    telemetry.activeLeases = state.activeLeases;
    telemetry.generation = state.generation;
    telemetry.message = state.message;
    return telemetry;
}

// Forgets devices along with their query results, so the next acquire queries again. No CUDA call
// is made here. Leases still held find no device: their release does nothing and their snapshot
// reports Unsupported.
void DeviceWindowL2CacheManager::resetForTesting() {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->devices.clear();
}

// A non-null manager means the lease owns one reference count that acquire has already added; the
// constructor itself adds none.
DeviceWindowL2CacheLease::DeviceWindowL2CacheLease(DeviceWindowL2CacheManager *manager, int32_t deviceNum, uint64_t tensorId,
                                                   DeviceWindowL2CacheLeaseSnapshot snapshot)
    : manager(manager), deviceNum(deviceNum), tensorId(tensorId), stored(std::move(snapshot)) {}

DeviceWindowL2CacheLease::DeviceWindowL2CacheLease(DeviceWindowL2CacheLease &&other) noexcept
    : manager(other.manager), deviceNum(other.deviceNum), tensorId(other.tensorId), stored(std::move(other.stored)) {
    // Clearing the manager hands over the reference count; otherwise both destructors would
    // release it.
    other.manager = nullptr;
    other.deviceNum = -1;
    other.tensorId = 0;
    other.stored.message.clear();
}

DeviceWindowL2CacheLease &DeviceWindowL2CacheLease::operator=(DeviceWindowL2CacheLease &&other) noexcept {
    // Without this test a self-assignment would release the lease's own count and leave it empty.
    if (this == &other) return *this;
    // The count held so far is given back before the members are overwritten, as its device and
    // tensor id would be lost afterwards.
    release();
    manager = other.manager;
    deviceNum = other.deviceNum;
    tensorId = other.tensorId;
    stored = std::move(other.stored);
    other.manager = nullptr;
    other.deviceNum = -1;
    other.tensorId = 0;
    other.stored.message.clear();
    return *this;
}

DeviceWindowL2CacheLease::~DeviceWindowL2CacheLease() { release(); }

void DeviceWindowL2CacheLease::release() noexcept {
    if (manager == nullptr) return;
    manager->release(deviceNum, tensorId);
    // Makes a second call, or the destructor after an explicit release, do nothing. The stored
    // snapshot is kept.
    manager = nullptr;
    deviceNum = -1;
    tensorId = 0;
}

DeviceWindowL2CacheLeaseSnapshot DeviceWindowL2CacheLease::snapshot() const {
    // An active lease reads the registry each time, because its ratio shifts as other sources come
    // and go. The stored base and size serve as the fallback identity.
    if (manager != nullptr) return manager->snapshot(deviceNum, tensorId, stored.base, stored.bytes);
    return stored;
}

}  // namespace Vexa
