// See DeviceDatasetMemoryReservations.h.
#include "DeepLearning/Implementation/Data/Residency/DeviceDatasetMemoryReservations.h"

#include "DeepLearning/Api/Data/DeviceDatasetResidency.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Data/CheckedArithmetic.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <string>

namespace VexaImplementation {

namespace {

std::string reservationOverflowMessage(std::string_view operation, std::string_view label) {
    std::string text(label);
    text += " overflow while ";
    text += operation;
    text += '.';
    return text;
}

uint64_t addDeviceDatasetMemoryReservations(uint64_t a, uint64_t b, std::string_view label) {
    return checkedAdd(a, b, label, reservationOverflowMessage);
}

// cudaMemGetInfo reports on the current device, so the scoped GPU has to be set before the query.
// The total is fetched only because the call needs a place to write it. A failed query throws
// instead of reading as no free memory.
uint64_t measuredFreeBytes(int deviceNum) {
    ScopedGpu gpu(deviceNum);
    size_t freeBytes = 0, totalBytes = 0;
    const cudaError_t status = cudaMemGetInfo(&freeBytes, &totalBytes);
    if (status != cudaSuccess) throw std::runtime_error(std::string("device_memory_query_failed:") + cudaGetErrorString(status));
    return freeBytes;
}

}  // namespace

// The function-local static is built once, on first use and thread-safely, so callers share one
// set of figures per device.
DeviceDatasetMemoryReservationManager &DeviceDatasetMemoryReservationManager::instance() {
    static DeviceDatasetMemoryReservationManager manager;
    return manager;
}

DeviceDatasetMemoryReservationManager::DeviceReservationState &DeviceDatasetMemoryReservationManager::liveState(int deviceNum) {
    DeviceReservationState &state = devices[deviceNum];
    // Copies are held by weak pointer, so destroying a dataset needs no call here: its bytes stop
    // counting the next time the state is fetched through this method. A device seen for the first
    // time starts with a zeroed state.
    std::erase_if(state.committed, [](const CommittedCopy &copy) { return copy.dataset.expired(); });
    return state;
}

uint64_t DeviceDatasetMemoryReservationManager::committedBytes(const DeviceReservationState &state) {
    uint64_t total = 0;
    for (const CommittedCopy &copy : state.committed)
        total = addDeviceDatasetMemoryReservations(total, copy.bytes, "Device dataset committed bytes");
    return total;
}

uint64_t DeviceDatasetMemoryReservationManager::admit(int deviceNum, uint64_t storageBytes, uint64_t requiredBytes,
                                                      std::optional<uint64_t> availableBytes) {
    // Held through the query and the decision, so two admissions on one device see each other.
    std::lock_guard<std::mutex> lock(mutex);
    DeviceReservationState &state = liveState(deviceNum);
    // Counted before the memory query, so a query that throws leaves an attempt without a
    // rejection.
    ++state.admissionAttempts;
    uint64_t freeBytes = 0;
    uint64_t unavailable = 0;
    if (availableBytes.has_value()) {
        freeBytes = *availableBytes;
        // The caller's figure is taken as the budget for all copies, so committed ones must be
        // subtracted from it as well.
        unavailable = addDeviceDatasetMemoryReservations(committedBytes(state), state.reservedBytes,
                                                         "Device dataset unavailable bytes");
    } else {
        // Committed copies are already missing from the measured free memory.
        freeBytes = measuredFreeBytes(deviceNum);
        // Constructions in flight may not have allocated their memory yet, so their reservations
        // are subtracted. What they have already allocated is then counted twice, which errs
        // towards refusal.
        unavailable = state.reservedBytes;
    }
    // Both subtractions stop at 0, as unsigned values would otherwise wrap to a huge headroom.
    // With 10 GiB free and 3 GiB reserved, the headroom is 7 GiB and 5 GiB are usable, so a
    // request for 6 GiB is refused and one for exactly 5 GiB passes.
    const uint64_t headroom = unavailable < freeBytes ? freeBytes - unavailable : 0;
    const uint64_t usable = headroom > SAFETY_RESERVE_BYTES ? headroom - SAFETY_RESERVE_BYTES : 0;
    if (usable < requiredBytes) {
        ++state.admissionRejections;
        throw Vexa::DeviceDatasetResidencyAdmissionError(
            "Insufficient device memory for device dataset residency required_bytes=" + std::to_string(requiredBytes) +
                " available_bytes=" + std::to_string(headroom) + " safety_reserve_bytes=" + std::to_string(SAFETY_RESERVE_BYTES) +
                " usable_bytes_after_reserve=" + std::to_string(usable),
            requiredBytes, headroom);
    }
    // Only the storage bytes are reserved; the batch rings in requiredBytes are checked above but
    // not held. The sum is taken before the assignment, so an overflow error leaves the
    // reservation unchanged.
    state.reservedBytes =
        addDeviceDatasetMemoryReservations(state.reservedBytes, storageBytes, "Device dataset reserved bytes");
    state.peakReservedBytes = std::max(state.peakReservedBytes, state.reservedBytes);
    return headroom;
}

// Both changes happen under one lock, so an admission cannot see the copy as both reserved and
// committed, or as neither. `storageBytes` must be the amount given to admit, or the remaining
// reservations are misstated.
void DeviceDatasetMemoryReservationManager::commit(int deviceNum, const std::shared_ptr<const DeviceResidentNamedDataset> &dataset,
                                                   uint64_t storageBytes) {
    std::lock_guard<std::mutex> lock(mutex);
    DeviceReservationState &state = devices[deviceNum];
    // Stops at 0 when less is reserved than is given back, as after a reset() between admit and
    // commit.
    state.reservedBytes = state.reservedBytes > storageBytes ? state.reservedBytes - storageBytes : 0;
    state.committed.push_back({dataset, storageBytes});
}

// Pairs with an admit that was not committed. The peak keeps its value, since it records the
// highest reservation reached.
void DeviceDatasetMemoryReservationManager::release(int deviceNum, uint64_t storageBytes) {
    std::lock_guard<std::mutex> lock(mutex);
    DeviceReservationState &state = devices[deviceNum];
    state.reservedBytes = state.reservedBytes > storageBytes ? state.reservedBytes - storageBytes : 0;
}

DeviceDatasetMemoryReservationManager::Telemetry DeviceDatasetMemoryReservationManager::telemetry(int deviceNum) {
    std::lock_guard<std::mutex> lock(mutex);
    // Reading the figures also drops expired copies, so committedBytes covers only datasets still
    // alive.
    const DeviceReservationState &state = liveState(deviceNum);
    return Telemetry{state.admissionAttempts, state.admissionRejections, state.reservedBytes, state.peakReservedBytes,
                     committedBytes(state)};
}

void DeviceDatasetMemoryReservationManager::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    // Forgets reservations in flight and live committed copies along with the counters, so later
    // admissions with a caller's figure no longer subtract them.
    devices.clear();
}

}  // namespace VexaImplementation
