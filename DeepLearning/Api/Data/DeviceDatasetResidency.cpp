// Sharing, admission and checking of device-resident copies; see DeviceDatasetResidency.h.
#include "DeepLearning/Api/Data/DeviceDatasetResidency.h"

#include "DeepLearning/Implementation/Data/Residency/DeviceDatasetMemoryReservations.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentNamedDataset.h"

#include <exception>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::DeviceDatasetMemoryReservationManager;
using VexaImplementation::DeviceResidentNamedDataset;
using VexaImplementation::TensorPlacement;

// Lets requests for the same device and field set share one device copy. Under the mutex, acquire
// either leases the live copy, joins a construction already running, or registers itself as the
// builder. The builder then works without the mutex: it reserves memory, constructs, checks the
// result, commits the bytes, and lastly publishes through the entry and the promise. A failure on
// that path reaches both the builder's caller and the joined requests.
const VexaImplementation::DeviceResidentNamedDataset *DeviceDatasetLease::get() const {
    if (dataset == nullptr) throw std::runtime_error("DeviceDatasetLease is empty.");
    return dataset.get();
}

namespace {

// Throws at the first mismatch, with null tested first because the later tests dereference the
// copy. It runs between admit and commit, so a refused copy still has its reservation released.
// Extra fields are accepted.
void checkConstructedCopy(const std::shared_ptr<const DeviceResidentNamedDataset> &copy,
                          const DeviceDatasetResidencyRequest &request) {
    if (copy == nullptr) throw std::runtime_error("Device dataset residency construction returned null.");
    if (copy->getDatasetId().toString() != request.datasetId)
        throw std::runtime_error("Device dataset residency construction returned the wrong dataset identity.");
    if (copy->getNumExamples() != request.numExamples)
        throw std::runtime_error("Device dataset residency construction returned the wrong dataset generation.");
    if (!(copy->getPlacement() == request.placement))
        throw std::runtime_error("Device dataset residency construction returned the wrong placement.");
    // The reservation counts what the allocations take, so the copy is measured the same way.
    if (copy->deviceAllocationBytes() != request.storageBytes)
        throw std::runtime_error("Device dataset residency construction returned an unexpected byte size.");
    for (uint64_t fieldId : request.fieldIds)
        if (!copy->hasField(fieldId)) throw std::runtime_error("Device dataset residency construction omitted a required field.");
}

}  // namespace

DeviceDatasetLease DeviceDatasetResidencyCache::acquire(const DeviceDatasetResidencyRequest &request) {
    // These checks precede the lock, so a malformed request leaves the entries and counters
    // untouched.
    if (request.numExamples == 0) throw std::runtime_error("Device dataset residency requires at least one example.");
    if (request.fieldIds.empty()) throw std::runtime_error("Device dataset residency requires at least one field.");
    if (!request.construct) throw std::runtime_error("Device dataset residency requires a construction callback.");
    // Byte counts and the storage mode are not part of the key, so requests differing only in
    // those share an entry.
    const ReplicaKey key{static_cast<int>(request.placement.getDeviceNum()), request.fieldIds};

    std::promise<std::shared_ptr<const DeviceResidentNamedDataset>> promise;
    {
        std::unique_lock<std::mutex> lock(mutex);
        CacheEntry &entry = entries[key];
        if (std::shared_ptr<const DeviceResidentNamedDataset> live = entry.resident.lock()) {
            ++telemetry.hits;
            DeviceDatasetLease lease;
            lease.dataset = std::move(live);
            lease.cacheHit = true;
            return lease;
        }
        if (entry.inFlight.valid()) {
            ++telemetry.joins;
            // The future is copied because a failing builder erases the entry that the reference
            // points to. Waiting with the mutex held would deadlock, since the builder needs it to
            // publish before it fulfils the promise.
            const auto inFlight = entry.inFlight;
            lock.unlock();
            DeviceDatasetLease lease;
            lease.dataset = inFlight.get();  // rethrows the builder's exception
            lease.joinedConstruction = true;
            return lease;
        }
        // Set under the same lock as the two lookups, so a second request for this key joins
        // instead of building again.
        entry.inFlight = promise.get_future().share();
        ++telemetry.constructionsStarted;
    }

    DeviceDatasetMemoryReservationManager &manager = DeviceDatasetMemoryReservationManager::instance();
    const int deviceNum = key.deviceNum;
    bool admitted = false;
    try {
        if (request.placement.getMemDevice() != TensorPlacement::MemDevices::GPU)
            throw DeviceDatasetResidencyAdmissionError("Device dataset residency requires a GPU placement.", 0, 0);
        if (request.storageBytes == 0 || request.requiredBytes < request.storageBytes)
            throw std::runtime_error("Device dataset residency request has an invalid byte estimate.");
        const uint64_t headroom = manager.admit(deviceNum, request.storageBytes, request.requiredBytes, request.availableBytes);
        // True only while the reservation is uncommitted; the handler reads it to decide whether
        // bytes must be given back.
        admitted = true;
        std::shared_ptr<const DeviceResidentNamedDataset> copy = request.construct();
        checkConstructedCopy(copy, request);
        manager.commit(deviceNum, copy, request.storageBytes);
        admitted = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            CacheEntry &entry = entries[key];
            entry.resident = copy;
            // The future's shared state owns the copy, so keeping it here would hold the copy
            // alive after the last lease ended.
            entry.inFlight = {};
            ++telemetry.constructionsSucceeded;
        }
        promise.set_value(copy);
        DeviceDatasetLease lease;
        lease.dataset = std::move(copy);
        lease.constructed = true;
        lease.availableBytes = headroom;
        return lease;
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (admitted) manager.release(deviceNum, request.storageBytes);
        // Joined requests hold their own futures, so they still receive the exception after the
        // entry is erased below.
        promise.set_exception(failure);
        {
            std::lock_guard<std::mutex> lock(mutex);
            entries.erase(key);
            ++telemetry.constructionsFailed;
        }
        std::rethrow_exception(failure);
    }
}

void DeviceDatasetResidencyCache::clearExpired() {
    std::lock_guard<std::mutex> lock(mutex);
    // A first construction has an empty weak pointer, which counts as expired. Without the future
    // test its entry would be dropped and a second build could start.
    std::erase_if(entries, [](const auto &entry) { return !entry.second.inFlight.valid() && entry.second.resident.expired(); });
}

DeviceDatasetMemoryReservationTelemetry getDeviceDatasetMemoryReservationTelemetryForTesting(int deviceNum) {
    const auto telemetry = DeviceDatasetMemoryReservationManager::instance().telemetry(deviceNum);
    // Initialised by position, so the order must match the struct's members.
    return DeviceDatasetMemoryReservationTelemetry{telemetry.admissionAttempts, telemetry.admissionRejections,
                                                   telemetry.reservedBytes, telemetry.peakReservedBytes,
                                                   telemetry.committedBytes};
}

// Acts on the process-wide manager, so it affects more than one dataset's cache.
void resetDeviceDatasetMemoryReservationsForTesting() { DeviceDatasetMemoryReservationManager::instance().reset(); }

}  // namespace Vexa
