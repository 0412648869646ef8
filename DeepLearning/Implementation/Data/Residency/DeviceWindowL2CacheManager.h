// The process-wide registry of window sources pinned in a GPU's persisting L2 cache. Window fields
// read their source buffers over and over; several sessions and sources may compete for one GPU's
// persisting-L2 budget, so per GPU the manager queries the capabilities once, sets the budget aside
// once, counts leases per source and keeps one hit ratio that every registered source's window must
// use so that all windows together fit the budget. A refused request never throws: it is a lease
// without manager whose snapshot carries the status and the reason.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace Vexa {

/// What a caller asks to pin: the device allocation `tensorId` (non-zero) of `bytes` bytes at `base`.
struct DeviceWindowL2CacheSource {
    int32_t deviceNum = 0;
    uint64_t tensorId = 0;
    const void *base = nullptr;
    uint64_t bytes = 0;
};

/// 0 enabled; 1 unsupported (no usable persisting L2, a zero budget, or a state or source no longer
/// registered); 2 larger than the device's maximum access-policy window; 3 invalid argument; 4 any
/// other CUDA error.
enum class DeviceWindowL2CacheStatus : uint8_t {
    Enabled = 0,
    Unsupported = 1,
    SourceTooLarge = 2,
    InvalidArgument = 3,
    CudaError = 4
};

/// "unsupported", "source_too_large", "invalid_argument", "cuda_error", "unknown" for others; empty
/// for Enabled.
std::string deviceWindowL2CacheStatusReason(DeviceWindowL2CacheStatus status);

struct DeviceWindowL2CacheLeaseSnapshot {
    DeviceWindowL2CacheStatus status = DeviceWindowL2CacheStatus::Unsupported;
    int32_t deviceNum = -1;
    uint64_t tensorId = 0;
    const void *base = nullptr;
    uint64_t bytes = 0;
    uint64_t budgetBytes = 0;
    uint64_t activeHotBytes = 0;
    /// The device's change counter: it moves whenever the hot bytes or a source's hit ratio change.
    uint64_t generation = 0;
    /// The hit ratio this source's window must use.
    float hitRatio = 0.0f;
    /// Empty when enabled, otherwise why not.
    std::string message;
};

struct DeviceWindowL2CacheTelemetry {
    bool queried = false;
    bool available = false;
    uint64_t budgetBytes = 0;
    uint64_t maxWindowBytes = 0;
    uint64_t activeHotBytes = 0;
    uint64_t sourceCount = 0;
    uint64_t activeLeases = 0;
    uint64_t generation = 0;
    std::string message;
};

/// The summary a compact resident session keeps of its window sources; `policy` is the session's
/// WindowedDeviceCache setting (0 off, 1 auto, 2 required).
struct DeviceWindowL2CacheReport {
    int32_t policy = 1;
    bool attempted = false;
    bool enabled = false;
    std::string status;
    uint64_t sources = 0;
    uint64_t enabledSources = 0;
    uint64_t sourceBytes = 0;
    uint64_t budgetBytes = 0;
    uint64_t maxWindowBytes = 0;
    uint64_t activeHotBytes = 0;
    float hitRatio = 0.0f;
};

/// Thrown by a compact resident session when the "required" window cache policy cannot be met.
class WindowedDeviceCacheRequiredError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

class DeviceWindowL2CacheManager;

/// A counted claim on one source, or (without manager) a refusal. Movable, not copyable; a single
/// lease object is not thread-safe.
class DeviceWindowL2CacheLease {
   public:
    DeviceWindowL2CacheLease() = default;
    DeviceWindowL2CacheLease(DeviceWindowL2CacheManager *manager, int32_t deviceNum, uint64_t tensorId,
                             DeviceWindowL2CacheLeaseSnapshot snapshot);
    DeviceWindowL2CacheLease(DeviceWindowL2CacheLease &&other) noexcept;
    DeviceWindowL2CacheLease &operator=(DeviceWindowL2CacheLease &&other) noexcept;
    DeviceWindowL2CacheLease(const DeviceWindowL2CacheLease &) = delete;
    DeviceWindowL2CacheLease &operator=(const DeviceWindowL2CacheLease &) = delete;
    ~DeviceWindowL2CacheLease();

    /// Gives the reference back now; afterwards the lease holds nothing.
    void release() noexcept;
    /// The live state of the source when the lease holds one, else the stored refusal.
    DeviceWindowL2CacheLeaseSnapshot snapshot() const;
    bool holdsSource() const { return manager != nullptr; }

   private:
    DeviceWindowL2CacheManager *manager = nullptr;
    int32_t deviceNum = -1;
    uint64_t tensorId = 0;
    DeviceWindowL2CacheLeaseSnapshot stored;
};

class DeviceWindowL2CacheManager {
   public:
    /// The process-wide manager.
    static DeviceWindowL2CacheManager &instance();

    DeviceWindowL2CacheManager();
    /// Frees the registry without any CUDA call.
    ~DeviceWindowL2CacheManager();
    DeviceWindowL2CacheManager(const DeviceWindowL2CacheManager &) = delete;
    DeviceWindowL2CacheManager &operator=(const DeviceWindowL2CacheManager &) = delete;

    /// Never throws for bad input or CUDA failures: a refusal is a lease without manager.
    DeviceWindowL2CacheLease acquire(const DeviceWindowL2CacheSource &source);
    /// Drops one reference; unknown devices, sources or zero counts change nothing.
    void release(int32_t deviceNum, uint64_t tensorId) noexcept;
    DeviceWindowL2CacheLeaseSnapshot snapshot(int32_t deviceNum, uint64_t tensorId, const void *base, uint64_t bytes) const;
    DeviceWindowL2CacheTelemetry telemetry(int32_t deviceNum) const;
    /// Forgets every device state; leases still alive release nothing afterwards.
    void resetForTesting();

   private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace Vexa

namespace VexaImplementation {

/// The hit ratio that lets windows over `activeBytes` bytes fit `budgetBytes`: min(budget / active,
/// 1) rounded to float, stepped once to the next float below when the rounded ratio would exceed the
/// budget; 0 when either is 0.
float deviceWindowL2HitRatio(uint64_t activeBytes, uint64_t budgetBytes);

}  // namespace VexaImplementation
