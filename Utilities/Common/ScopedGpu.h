// Switching the calling thread's active GPU for the length of a scope.
#pragma once

namespace VexaImplementation {

/// Makes a GPU the calling thread's active device and switches back to the previous device when the
/// scope ends, also when an exception leaves it. Callers never observe a changed active device.
class ScopedGpu {
   public:
    /// Makes `newDeviceNum` active and returns the device that was active before. Asks CUDA for the
    /// device count and the active device on every call (nothing is cached) and skips cudaSetDevice
    /// when the device already is active. A number at or above the count is a failed check.
    static int swapActiveDevice(int newDeviceNum);

    /// Switches to `deviceNum` (see swapActiveDevice).
    explicit ScopedGpu(int deviceNum);
    /// Switches back when the device was changed. A failed switch back throws when the scope ends
    /// normally; while another exception unwinds the scope it is reported on standard error instead,
    /// so the original exception reaches the caller.
    ~ScopedGpu() noexcept(false);

    ScopedGpu(const ScopedGpu &) = delete;
    ScopedGpu &operator=(const ScopedGpu &) = delete;

    int getPreviousDeviceNum() const { return previousDeviceNum; }

   private:
    int deviceNum;
    int previousDeviceNum;
    int uncaughtExceptionsAtEntry;
};

}  // namespace VexaImplementation
