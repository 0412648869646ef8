// The per-dataset cache of device-resident copies and the lease a session holds on one copy.
//
// Each dataset object owns one cache, so every session that asks for the same device and field set
// can share one resident copy; a lease keeps its copy alive. Admission and construction of copies
// belong to the device-resident storage selection.
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace VexaImplementation {
class DeviceResidentNamedDataset;
}

namespace Vexa {

/// One session's hold on a resident copy: how it was obtained and, when this request built it, the
/// headroom measured at admission.
struct DeviceDatasetLease {
    std::shared_ptr<const VexaImplementation::DeviceResidentNamedDataset> dataset;
    bool cacheHit = false;
    bool joinedConstruction = false;
    bool constructed = false;
    uint64_t availableBytes = 0;

    /// The leased copy; std::runtime_error "DeviceDatasetLease is empty." when there is none.
    const VexaImplementation::DeviceResidentNamedDataset *get() const;
    const VexaImplementation::DeviceResidentNamedDataset *operator->() const { return get(); }
};

/// The resident copies of one dataset object, keyed by device and field set. Empty when its dataset
/// is made; copies are remembered weakly, so a copy lives only as long as some lease holds it.
class DeviceDatasetResidencyCache {
   public:
    /// Counters of the cache's requests, in this order.
    struct Telemetry {
        uint64_t hits = 0;
        uint64_t constructionsStarted = 0;
        uint64_t joins = 0;
        uint64_t constructionsSucceeded = 0;
        uint64_t constructionsFailed = 0;
    };

    /// Device number first, then the field ids in lexicographic order.
    struct ReplicaKey {
        int deviceNum = 0;
        std::set<uint64_t> fieldIds;
        bool operator<(const ReplicaKey &other) const {
            if (deviceNum != other.deviceNum) return deviceNum < other.deviceNum;
            return fieldIds < other.fieldIds;
        }
    };

    /// A published copy, and the construction that is running for the key, if any.
    struct CacheEntry {
        std::weak_ptr<const VexaImplementation::DeviceResidentNamedDataset> resident;
        std::shared_future<std::shared_ptr<const VexaImplementation::DeviceResidentNamedDataset>> inFlight;
    };

    DeviceDatasetResidencyCache() = default;
    DeviceDatasetResidencyCache(const DeviceDatasetResidencyCache &) = delete;
    DeviceDatasetResidencyCache &operator=(const DeviceDatasetResidencyCache &) = delete;

    Telemetry getTelemetry() const {
        std::lock_guard<std::mutex> lock(mutex);
        return telemetry;
    }

   private:
    mutable std::mutex mutex;
    std::map<ReplicaKey, CacheEntry> entries;
    Telemetry telemetry;
};

}  // namespace Vexa
