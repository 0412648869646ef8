// Persisting-L2 try operations on devices and CUDA streams; see PersistingL2.h.
#include "Utilities/Common/PersistingL2.h"

#include <cmath>
#include <string>

namespace VexaImplementation {

namespace {

// Reads a GPU's persisting-L2 abilities and applies set-aside sizes, cache resets and stream
// windows, turning CUDA errors into result values. The set and reset operations first call
// queryPersistingL2Capabilities and leave through unusable unless the GPU is supported; clearing a
// window skips that query. Each operation then selects the GPU with selectDevice, makes one CUDA
// call and lets resultOf translate its error. The state they share is the thread's current device,
// which a DeviceRestoreGuard in each function puts back on return.
constexpr int32_t invalidValueError = 1;          // cudaErrorInvalidValue
constexpr int32_t unsupportedLimitError = 215;    // cudaErrorUnsupportedLimit
constexpr int32_t notSupportedError = 801;        // cudaErrorNotSupported
// Shared by setting and clearing a window, so both report failures under the same call name.
constexpr const char *windowCall = "cudaStreamSetAttribute(cudaStreamAttributeAccessPolicyWindow)";

/// Restores the device that was active before a try operation selected another one; the result of
/// the restoring cudaSetDevice is ignored.
struct DeviceRestoreGuard {
    // -1 means that no device was recorded, and release then leaves the current one alone.
    int32_t previousDevice = -1;
    bool restore = false;

    DeviceRestoreGuard() = default;
    DeviceRestoreGuard(const DeviceRestoreGuard &) = delete;
    DeviceRestoreGuard &operator=(const DeviceRestoreGuard &) = delete;
    ~DeviceRestoreGuard() { release(); }

    // May run more than once: clearing restore makes a second call, such as the destructor's, do
    // nothing.
    void release() {
        if (restore && previousDevice >= 0)
            (void)cudaSetDevice(previousDevice);
        restore = false;
    }
};

/// "<call> failed with <name> (<code>): <description>", without a source location.
std::string cudaFailureDetail(const char *call, cudaError_t error) {
    // Either text may be null, and building a std::string from a null pointer is undefined, hence
    // the fallbacks below.
    const char *name = cudaGetErrorName(error);
    const char *description = cudaGetErrorString(error);
    return std::string(call) + " failed with " + (name != nullptr ? name : "cudaErrorUnknown") + " (" +
           std::to_string(static_cast<int>(error)) + "): " + (description != nullptr ? description : "<no description>");
}

PersistingL2Result applied() { return PersistingL2Result{PersistingL2Status::Applied, 0, {}}; }

// Uses the same code as cudaErrorInvalidValue; unusable relies on it to turn a rejected gpuNum
// back into InvalidArgument.
PersistingL2Result invalidArgument(std::string message) {
    return PersistingL2Result{PersistingL2Status::InvalidArgument, invalidValueError, std::move(message)};
}

PersistingL2Result cudaFailure(const char *call, cudaError_t error) {
    return PersistingL2Result{PersistingL2Status::CudaError, static_cast<int32_t>(error), cudaFailureDetail(call, error)};
}

/// `unsupportedError` maps to Unsupported, any other failure to CudaError.
PersistingL2Result resultOf(const char *call, cudaError_t error, int32_t unsupportedError) {
    // The caller names the one code that means unsupported for its call. Code 215 is Unsupported
    // when setting the limit, while 801 is a CudaError there but Unsupported for the cache reset
    // and the windows.
    if (error == cudaSuccess)
        return applied();
    if (static_cast<int32_t>(error) == unsupportedError)
        return PersistingL2Result{PersistingL2Status::Unsupported, static_cast<int32_t>(error),
                                  cudaFailureDetail(call, error)};
    return cudaFailure(call, error);
}

// Makes gpuNum current and arms the guard, which belongs to the caller and must live until its
// last CUDA call that depends on the current device. An Applied result here only means that the
// device is selected.
PersistingL2Result selectDevice(int32_t gpuNum, DeviceRestoreGuard &guard) {
    if (gpuNum < 0)
        return invalidArgument("gpu_num must be non-negative");
    int count = 0;
    if (const cudaError_t error = cudaGetDeviceCount(&count); error != cudaSuccess)
        return cudaFailure("cudaGetDeviceCount", error);
    // Valid numbers are 0 to count - 1: with 2 devices, gpuNum 2 is rejected with the range [0, 2)
    // in the message, and with no devices every number is rejected.
    if (gpuNum >= count)
        return invalidArgument("gpu_num " + std::to_string(gpuNum) + " is outside the available CUDA device range [0, " +
                               std::to_string(count) + ")");
    int previous = -1;
    if (const cudaError_t error = cudaGetDevice(&previous); error != cudaSuccess)
        return cudaFailure("cudaGetDevice", error);
    guard.previousDevice = previous;
    if (gpuNum != previous) {
        // Armed before the switch, so the previous device is selected again even if cudaSetDevice
        // reports an error. When gpuNum is already current, neither a switch nor a restore takes
        // place.
        guard.restore = true;
        if (const cudaError_t error = cudaSetDevice(gpuNum); error != cudaSuccess)
            return cudaFailure("cudaSetDevice", error);
    }
    return applied();
}

// A plain cast would turn -1 into 18446744073709551615, and the maximum checks of the set
// operations would then let any size through.
uint64_t nonNegative(long long value) { return value < 0 ? 0 : static_cast<uint64_t>(value); }

/// The result of an operation that needed a usable GPU but got this capability result.
PersistingL2Result unusable(const PersistingL2Capabilities &capabilities) {
    // With the properties read, the GPU simply lacks the feature: Unsupported, with the query's
    // message. Otherwise the query itself failed, and its code tells a bad argument (1) from a
    // CUDA failure.
    PersistingL2Status status = PersistingL2Status::Unsupported;
    if (!capabilities.queried)
        status = capabilities.cudaError == invalidValueError ? PersistingL2Status::InvalidArgument
                                                             : PersistingL2Status::CudaError;
    return PersistingL2Result{status, capabilities.cudaError, capabilities.message};
}

}  // namespace

PersistingL2Capabilities queryPersistingL2Capabilities(int32_t gpuNum) {
    PersistingL2Capabilities capabilities;
    // Keeps gpuNum current until return, because cudaDeviceGetLimit below takes no device number.
    DeviceRestoreGuard guard;
    const PersistingL2Result selected = selectDevice(gpuNum, guard);
    if (selected.status != PersistingL2Status::Applied) {
        capabilities.cudaError = selected.cudaError;
        capabilities.message = selected.message;
        return capabilities;
    }
    cudaDeviceProp properties{};
    if (const cudaError_t error = cudaGetDeviceProperties(&properties, gpuNum); error != cudaSuccess) {
        capabilities.cudaError = static_cast<int32_t>(error);
        capabilities.message = cudaFailureDetail("cudaGetDeviceProperties", error);
        return capabilities;
    }
    // Set before the feature checks, so that a GPU failing one of them is reported as Unsupported
    // with cudaError 0 and not as a failed query.
    capabilities.queried = true;
    capabilities.l2CacheBytes = nonNegative(properties.l2CacheSize);
    capabilities.maxSetAsideBytes = nonNegative(properties.persistingL2CacheMaxSize);
    capabilities.maxWindowBytes = nonNegative(properties.accessPolicyMaxWindowSize);
    capabilities.computeCapabilityMajor = properties.major;
    capabilities.computeCapabilityMinor = properties.minor;
    // The first check that fails supplies the message, so a GPU of compute capability 7.5 gets the
    // version text whatever its sizes are.
    if (properties.major < 8) {
        capabilities.message = "persisting L2 cache access policy requires CUDA compute capability 8.0 or newer";
    } else if (properties.accessPolicyMaxWindowSize <= 0) {
        capabilities.message =
            "CUDA reports max access-policy window size of zero; persisting L2 access policy is unavailable";
    } else if (properties.persistingL2CacheMaxSize <= 0) {
        capabilities.message =
            "CUDA reports max persisting L2 set-aside size of zero; this can occur on unsupported or MIG configurations";
    } else {
        size_t limit = 0;
        if (const cudaError_t error = cudaDeviceGetLimit(&limit, cudaLimitPersistingL2CacheSize); error != cudaSuccess) {
            // Taken back so that unusable reports a CUDA failure instead of Unsupported; the sizes
            // and version read above stay filled in.
            capabilities.queried = false;
            capabilities.cudaError = static_cast<int32_t>(error);
            capabilities.message = cudaFailureDetail("cudaDeviceGetLimit(cudaLimitPersistingL2CacheSize)", error);
        } else {
            // Set only here, so supported implies compute capability 8.0 or newer, positive window
            // and set-aside maxima and a readable limit.
            capabilities.supported = true;
            capabilities.currentSetAsideBytes = limit;
        }
    }
    return capabilities;
}

PersistingL2Result trySetPersistingL2SetAsideBytes(int32_t gpuNum, uint64_t bytes) {
    const PersistingL2Capabilities capabilities = queryPersistingL2Capabilities(gpuNum);
    if (!capabilities.supported)
        return unusable(capabilities);
    // The maximum itself and 0 both pass.
    if (bytes > capabilities.maxSetAsideBytes)
        return invalidArgument("requested persisting L2 set-aside of " + std::to_string(bytes) +
                               " bytes exceeds device maximum of " + std::to_string(capabilities.maxSetAsideBytes) +
                               " bytes");
    // The query's guard has already put the previous device back, so the GPU must be selected
    // again: cudaDeviceSetLimit acts on the current device.
    DeviceRestoreGuard guard;
    if (PersistingL2Result selected = selectDevice(gpuNum, guard); selected.status != PersistingL2Status::Applied)
        return selected;
    return resultOf("cudaDeviceSetLimit(cudaLimitPersistingL2CacheSize)",
                    cudaDeviceSetLimit(cudaLimitPersistingL2CacheSize, bytes), unsupportedLimitError);
}

PersistingL2Result tryResetPersistingL2Cache(int32_t gpuNum) {
    const PersistingL2Capabilities capabilities = queryPersistingL2Capabilities(gpuNum);
    if (!capabilities.supported)
        return unusable(capabilities);
    DeviceRestoreGuard guard;
    if (PersistingL2Result selected = selectDevice(gpuNum, guard); selected.status != PersistingL2Status::Applied)
        return selected;
    // Acts on the current device's context, so it must run while the guard holds gpuNum selected.
    return resultOf("cudaCtxResetPersistingL2Cache", cudaCtxResetPersistingL2Cache(), notSupportedError);
}

PersistingL2Result trySetPersistingL2AccessPolicyWindow(int gpuNum, cudaStream_t stream, const void *base, size_t bytes,
                                                        float hitRatio) {
    // The argument checks come before the first CUDA call, so a bad argument is reported the same
    // way on every GPU. CUDA's default stream, handle 0, is refused here as well.
    if (stream == nullptr)
        return invalidArgument("stream must be initialized");
    if (base == nullptr)
        return invalidArgument("persisting L2 access-policy window base must not be null");
    if (bytes == 0)
        return invalidArgument("persisting L2 access-policy window bytes must be greater than zero");
    // The finite test is needed for NaN, for which both range comparisons are false; 0 and 1
    // themselves are accepted.
    if (!std::isfinite(hitRatio) || hitRatio < 0.0f || hitRatio > 1.0f)
        return invalidArgument("persisting L2 access-policy hit_ratio must be finite and in [0, 1]");
    const PersistingL2Capabilities capabilities = queryPersistingL2Capabilities(gpuNum);
    if (!capabilities.supported)
        return unusable(capabilities);
    if (bytes > capabilities.maxWindowBytes)
        return invalidArgument("requested persisting L2 access-policy window of " + std::to_string(bytes) +
                               " bytes exceeds device maximum of " + std::to_string(capabilities.maxWindowBytes) +
                               " bytes");
    DeviceRestoreGuard guard;
    if (PersistingL2Result selected = selectDevice(gpuNum, guard); selected.status != PersistingL2Status::Applied)
        return selected;
    cudaStreamAttrValue value{};
    // The CUDA struct holds a non-const pointer, so the const is dropped just to fill the field.
    value.accessPolicyWindow.base_ptr = const_cast<void *>(base);
    value.accessPolicyWindow.num_bytes = bytes;
    value.accessPolicyWindow.hitRatio = hitRatio;
    value.accessPolicyWindow.hitProp = cudaAccessPropertyPersisting;
    value.accessPolicyWindow.missProp = cudaAccessPropertyStreaming;
    return resultOf(windowCall, cudaStreamSetAttribute(stream, cudaStreamAttributeAccessPolicyWindow, &value),
                    notSupportedError);
}

PersistingL2Result tryClearPersistingL2AccessPolicyWindow(int32_t gpuNum, cudaStream_t stream) {
    if (stream == nullptr)
        return invalidArgument("stream must be initialized");
    // The capabilities are not queried here: on a GPU without the feature, the error code of the
    // CUDA call decides the result, and 801 gives Unsupported.
    DeviceRestoreGuard guard;
    if (PersistingL2Result selected = selectDevice(gpuNum, guard); selected.status != PersistingL2Status::Applied)
        return selected;
    // An all-zero value means no window.
    cudaStreamAttrValue value{};
    return resultOf(windowCall, cudaStreamSetAttribute(stream, cudaStreamAttributeAccessPolicyWindow, &value),
                    notSupportedError);
}

}  // namespace VexaImplementation
