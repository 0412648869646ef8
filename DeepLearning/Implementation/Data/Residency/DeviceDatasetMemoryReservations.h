// Process-wide admission of device-resident dataset copies: a copy is admitted only when the free
// memory of its GPU, less what is committed to other copies or reserved by constructions in flight,
// less a fixed 2 GiB safety reserve, covers the bytes it requires.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace VexaImplementation {

class DeviceResidentNamedDataset;

class DeviceDatasetMemoryReservationManager {
   public:
    static constexpr uint64_t SAFETY_RESERVE_BYTES = 2147483648ull;

    static DeviceDatasetMemoryReservationManager &instance();

    /// Reserves `storageBytes` on `deviceNum` when `requiredBytes` fit, and returns the headroom
    /// measured (free less unavailable bytes). `availableBytes`, when set, replaces the measured free
    /// memory and then committed copies count as unavailable too. Throws
    /// Vexa::DeviceDatasetResidencyAdmissionError when the request does not fit.
    uint64_t admit(int deviceNum, uint64_t storageBytes, uint64_t requiredBytes, std::optional<uint64_t> availableBytes);
    /// Moves an admitted reservation to the committed copies.
    void commit(int deviceNum, const std::shared_ptr<const DeviceResidentNamedDataset> &dataset, uint64_t storageBytes);
    /// Gives an admitted reservation back after a failed construction.
    void release(int deviceNum, uint64_t storageBytes);

    struct Telemetry {
        uint64_t admissionAttempts = 0;
        uint64_t admissionRejections = 0;
        uint64_t reservedBytes = 0;
        uint64_t peakReservedBytes = 0;
        uint64_t committedBytes = 0;
    };
    Telemetry telemetry(int deviceNum);
    void reset();

   private:
    struct CommittedCopy {
        std::weak_ptr<const DeviceResidentNamedDataset> dataset;
        uint64_t bytes = 0;
    };
    struct DeviceReservationState {
        uint64_t reservedBytes = 0;
        uint64_t peakReservedBytes = 0;
        uint64_t admissionAttempts = 0;
        uint64_t admissionRejections = 0;
        std::vector<CommittedCopy> committed;
    };
    /// The device's state with expired copies dropped; the caller holds the mutex.
    DeviceReservationState &liveState(int deviceNum);
    static uint64_t committedBytes(const DeviceReservationState &state);

    std::mutex mutex;
    std::map<int, DeviceReservationState> devices;
};

}  // namespace VexaImplementation
