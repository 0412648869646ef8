// Temporary stand-ins for the device table and error state, replaced by the emulated runtime proper.
#include "Runtime/EmulatedDevices.h"
#include "Runtime/ErrorState.h"

#include <cstring>

namespace VexaEmulation {

namespace {
// The last error belongs to each thread, while the sticky error is shared by all threads and
// devices.
thread_local cudaError_t lastError = cudaSuccess;
cudaError_t deviceStickyError = cudaSuccess;
}  // namespace

// With one device, 0 is the only index, matching currentDevice().
int emulatedDeviceCount() { return 1; }

const cudaDeviceProp &emulatedDeviceProperties(int) {
    // Built once, on the first call, and returned by reference for every index. The memset makes
    // properties not assigned below read as zero.
    static const cudaDeviceProp properties = [] {
        cudaDeviceProp p;
        std::memset(&p, 0, sizeof(p));
        std::strcpy(p.name, "Vexa emulated GPU");
        p.major = 8;
        p.minor = 9;
        p.multiProcessorCount = 16;
        p.maxThreadsPerBlock = 1024;
        p.maxThreadsDim[0] = 1024;
        p.maxThreadsDim[1] = 1024;
        p.maxThreadsDim[2] = 64;
        p.maxGridSize[0] = 2147483647;
        p.maxGridSize[1] = 65535;
        p.maxGridSize[2] = 65535;
        p.sharedMemPerBlock = 48 * 1024;
        p.sharedMemPerBlockOptin = 99 * 1024;
        p.warpSize = 32;
        return p;
    }();
    return properties;
}

int currentDevice() { return 0; }

cudaError_t recordError(cudaError_t error) {
    // Success never clears an earlier error. The code is returned unchanged so that entry points
    // can record and return in one statement.
    if (error != cudaSuccess) lastError = error;
    return error;
}

// A later call replaces the earlier error, whichever device it names.
void raiseStickyError(int, cudaError_t error) { deviceStickyError = error; }

cudaError_t stickyError(int) { return deviceStickyError; }

}  // namespace VexaEmulation
