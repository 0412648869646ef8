// The memory and CUDA error-state checks that end a model start-up on a GPU, and the decision on what
// a start-up that ran out of memory does next.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace VexaImplementation {

/// The free device memory that must remain after a model has started: 2 GiB.
inline constexpr uint64_t deviceStartupSafetyReserveBytes = 2147483648ull;

/// Base of every start-up memory failure this module raises; any exception of this class or a
/// derived one counts as a start-up memory failure.
class DeviceStartupInsufficientMemoryError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
    ~DeviceStartupInsufficientMemoryError() override;
};

/// A start-up that would leave less than the safety reserve of free device memory.
class DeviceStartupSafetyReserveError : public DeviceStartupInsufficientMemoryError {
   public:
    DeviceStartupSafetyReserveError(const std::string &message, uint64_t availableBytes, uint64_t requiredUnusedBytes)
        : DeviceStartupInsufficientMemoryError(message),
          availableBytes(availableBytes),
          requiredUnusedBytes(requiredUnusedBytes) {}
    ~DeviceStartupSafetyReserveError() override;

    /// The free device bytes that were measured.
    uint64_t availableBytes;
    /// The safety reserve (always deviceStartupSafetyReserveBytes).
    uint64_t requiredUnusedBytes;
};

/// What a start-up that ran out of memory does next.
enum class DeviceStartupMemoryFailureDisposition : int32_t {
    WaitForModelRelease = 0,
    RetryOnEmptyDevice = 1,
    Fail = 2,
};

/// The free bytes of `deviceNum` now. Blocking query; the calling thread's active device is restored.
uint64_t queryDeviceStartupAvailableBytes(int32_t deviceNum);

/// Throws DeviceStartupSafetyReserveError when fewer than deviceStartupSafetyReserveBytes are free.
/// `availableBytes` is the caller's own measurement; empty has the device queried now.
void enforceDeviceStartupSafetyReserve(int32_t deviceNum, std::optional<uint64_t> availableBytes);

/// Clears the calling thread's pending CUDA error on `deviceNum`. Never throws.
void clearDeviceStartupCudaErrorState(int32_t deviceNum) noexcept;

/// Throws the CUDA failure text of "cudaGetLastError()" when `deviceNum` has a pending error (and
/// clears it, as reading it does).
void requireCleanDeviceStartupCudaErrorState(int32_t deviceNum);

/// Waits for all work on `deviceNum` and clears its error state, so that a start-up can be retried
/// on a device with no resident model. A failed synchronisation that looks like a memory failure is
/// not reported (the retry classifies its own failure anew); any other throws.
void prepareDeviceForEmptyStartupRetry(int32_t deviceNum);

/// Wait while another resident model may still be released, retry once on an empty device, and fail
/// otherwise. A pure decision.
DeviceStartupMemoryFailureDisposition decideDeviceStartupMemoryFailureDisposition(uint64_t loadedModelCount,
                                                                                  uint64_t retryableLoadedModelCount,
                                                                                  bool emptyRetryAttempted);

/// Whether `failure` holds a start-up memory failure: a DeviceStartupInsufficientMemoryError, or a
/// std::exception whose text names a device memory failure. Empty gives false. Never throws.
bool isDeviceStartupMemoryFailure(const std::exception_ptr &failure) noexcept;

}  // namespace VexaImplementation
