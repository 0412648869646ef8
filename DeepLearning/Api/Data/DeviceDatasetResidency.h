// The per-dataset cache of device-resident copies and the lease a session holds on one copy.
//
// Each dataset object owns one cache, so every session that asks for the same device and field set
// can share one resident copy; a lease keeps its copy alive. A new copy is built only after the
// process-wide admission has reserved its bytes on the GPU, and is checked before it is published.
#pragma once

#include "DeepLearning/Api/Data/DeviceDatasetStorage.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace VexaImplementation {
class DeviceResidentNamedDataset;
}

namespace Vexa {

/// A request for a resident copy with these fields on this GPU, and the callback that builds it.
struct DeviceDatasetResidencyRequest {
    std::string datasetId;
    uint64_t numExamples = 0;
    VexaImplementation::TensorPlacement placement;
    std::set<uint64_t> fieldIds;
    /// The device bytes the copy's allocations take; this is what admission reserves.
    uint64_t storageBytes = 0;
    /// The storage plus the session's batch rings; this must fit for admission.
    uint64_t requiredBytes = 0;
    /// The storage mode the user asked for (the admission does not depend on it).
    DeviceDatasetStorage requestedStorage = DeviceDatasetStorage::BestEffort;
    /// When set, replaces the measured free device memory.
    std::optional<uint64_t> availableBytes;
    std::function<std::shared_ptr<const VexaImplementation::DeviceResidentNamedDataset>()> construct;
};

/// A copy that does not fit on its GPU (or a placement that is not a GPU).
class DeviceDatasetResidencyAdmissionError : public std::runtime_error {
   public:
    DeviceDatasetResidencyAdmissionError(const std::string &message, uint64_t requiredBytes, uint64_t availableBytes)
        : std::runtime_error(message), requiredBytes(requiredBytes), availableBytes(availableBytes) {}
    uint64_t requiredBytes;
    uint64_t availableBytes;
};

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

    /// The live copy for the request's device and fields, the result of a construction already
    /// running for them, or a new copy built by `construct` after admission. A failed construction
    /// leaves no entry and no reservation; requests waiting for it receive its exception.
    DeviceDatasetLease acquire(const DeviceDatasetResidencyRequest &request);
    /// Forgets keys with neither a live copy nor a construction in flight.
    void clearExpired();

    Telemetry getTelemetry() const {
        std::lock_guard<std::mutex> lock(mutex);
        return telemetry;
    }

   private:
    mutable std::mutex mutex;
    std::map<ReplicaKey, CacheEntry> entries;
    Telemetry telemetry;
};

struct DeviceDatasetMemoryReservationTelemetry {
    uint64_t admissionAttempts = 0;
    uint64_t admissionRejections = 0;
    uint64_t reservedBytes = 0;
    uint64_t peakReservedBytes = 0;
    uint64_t committedBytes = 0;
};
DeviceDatasetMemoryReservationTelemetry getDeviceDatasetMemoryReservationTelemetryForTesting(int deviceNum);
void resetDeviceDatasetMemoryReservationsForTesting();

}  // namespace Vexa
