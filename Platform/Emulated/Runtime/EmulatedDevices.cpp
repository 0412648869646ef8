// The emulated devices and the device-level entry points: count, selection, properties, attributes,
// peer access, limits and flags.
#include "Runtime/EmulatedDevices.h"

#include "Runtime/EmulationSettings.h"
#include "Runtime/EntryPoint.h"
#include "Runtime/ErrorState.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace VexaEmulation {

namespace {

// Sizes each device's peer table, which is indexed by peer device number, so the configured device
// count must not exceed it. Raising the count beyond 16 means raising this constant too.
constexpr int maxDevicesEmulatedDevices = 16;
// The stream priority range of sm_89 parts: 0 is the least, -5 the greatest priority.
constexpr int leastStreamPriority = 0;
constexpr int greatestStreamPriority = -5;

// Fills the struct once per device while the device table is built. Values that depend on the
// configuration come from `settings`, and the others are fixed here. `settings.pciBusIds` must
// hold an entry for `device`, since it is indexed without a check.
cudaDeviceProp buildProperties(const EmulationSettings &settings, int device) {
    cudaDeviceProp p;
    // Fields that get no assignment below stay zero because of this; `tccDriver`, which
    // attributeValue reports, is one of them.
    std::memset(&p, 0, sizeof(p));
    std::snprintf(p.name, sizeof(p.name), "Vexa emulated GPU %d (CPU emulation of compute capability %d.%d)", device,
                  settings.computeMajor, settings.computeMinor);
    // Gives each device its own repeatable identifier: byte 0 is 86 for device 0 and 117 for
    // device 1. Because 31 is odd, two devices whose numbers differ by less than 256 never share a
    // byte at the same position, even after the cast to char wraps.
    for (int i = 0; i < 16; ++i) p.uuid.bytes[i] = static_cast<char>(0x56 + i * 7 + device * 31);
    p.totalGlobalMem = settings.memoryBytes;
    p.sharedMemPerBlock = 48 * 1024;
    p.regsPerBlock = 65536;
    p.warpSize = 32;
    p.memPitch = 2147483647;
    p.maxThreadsPerBlock = 1024;
    p.maxThreadsDim[0] = 1024;
    p.maxThreadsDim[1] = 1024;
    p.maxThreadsDim[2] = 64;
    p.maxGridSize[0] = 2147483647;
    p.maxGridSize[1] = 65535;
    p.maxGridSize[2] = 65535;
    p.totalConstMem = 65536;
    p.major = settings.computeMajor;
    p.minor = settings.computeMinor;
    p.textureAlignment = 512;
    p.texturePitchAlignment = 32;
    p.multiProcessorCount = settings.multiProcessorCount;
    p.integrated = 0;
    p.canMapHostMemory = 1;
    p.maxTexture1D = 131072;
    p.maxTexture2D[0] = 131072;
    p.maxTexture2D[1] = 65536;
    p.maxTexture3D[0] = p.maxTexture3D[1] = p.maxTexture3D[2] = 16384;
    p.maxSurface1D = 32768;
    p.maxSurface2D[0] = 131072;
    p.maxSurface2D[1] = 65536;
    p.surfaceAlignment = 512;
    p.concurrentKernels = 1;
    p.ECCEnabled = 0;
    p.pciBusID = settings.pciBusIds[device];
    p.pciDeviceID = 0;
    p.pciDomainID = 0;
    p.asyncEngineCount = 2;
    p.unifiedAddressing = 1;
    p.memoryBusWidth = 384;
    p.l2CacheSize = settings.l2CacheBytes;
    p.persistingL2CacheMaxSize = settings.persistingL2MaxBytes;
    p.maxThreadsPerMultiProcessor = 1536;
    p.streamPrioritiesSupported = 1;
    p.globalL1CacheSupported = 1;
    p.localL1CacheSupported = 1;
    // Equals the opt-in maximum of one block plus the reserved part set below: 99 KiB + 1 KiB =
    // 100 KiB. Keep the three values consistent when one of them changes.
    p.sharedMemPerMultiprocessor = 100 * 1024;
    p.regsPerMultiprocessor = 65536;
    p.managedMemory = 0;
    p.isMultiGpuBoard = 0;
    // Each device forms a group of its own, in line with `isMultiGpuBoard` being 0.
    p.multiGpuBoardGroupID = device;
    p.hostNativeAtomicSupported = 0;
    p.pageableMemoryAccess = 0;
    p.concurrentManagedAccess = 0;
    p.computePreemptionSupported = 1;
    p.canUseHostPointerForRegisteredMem = 1;
    p.cooperativeLaunch = 1;
    p.sharedMemPerBlockOptin = 99 * 1024;
    p.maxBlocksPerMultiProcessor = 24;
    p.accessPolicyMaxWindowSize = settings.accessPolicyMaxWindowBytes;
    p.reservedSharedMemPerBlock = 1024;
    p.hostRegisterSupported = 1;
    p.hostRegisterReadOnlySupported = 1;
    p.memoryPoolsSupported = 0;
    // Follows the configured compute capability, so a device set up as 8.9 reports 0 and one set
    // up as 9.0 reports 1.
    p.clusterLaunch = settings.computeMajor >= 9 ? 1 : 0;
    p.deviceNumaConfig = 0;
    p.deviceNumaId = -1;
    p.hostNumaId = -1;
    return p;
}

// What a program can change about one device. The mutex guards the three members after it, and
// since every device has its own instance, calls on different devices do not wait for each other.
struct DeviceSettingsState {
    std::mutex mutex;
    // Indexed by the numeric value of cudaLimit, not by device. Zero filling makes every limit
    // start as unset, which readLimit turns into the default.
    std::array<size_t, 16> limits{};
    // Entry `i` says whether this device may access device `i`. The permission has a direction:
    // device 0 enabling device 1 sets nothing in device 1's state.
    std::array<bool, maxDevicesEmulatedDevices> peerEnabled{};
    unsigned flags = 0;
};

// Both vectors are indexed by device number and grow together, so a number valid for one is valid
// for the other. They are filled before the table is first handed out and not resized afterwards,
// which is why `properties` can be read without a lock.
struct DeviceTable {
    std::vector<cudaDeviceProp> properties;
    // Held by pointer because a std::mutex can be neither copied nor moved, so the states could
    // not be stored directly in a vector that grows by push_back.
    std::vector<DeviceSettingsState *> states;
};

// Leaked on purpose (Note [Emulation lifetime]): the table outlives every static destructor.
DeviceTable &deviceTable() {
    // The language runs this initialiser once, even when several threads make the first call
    // together; the others wait until the table is complete.
    static DeviceTable *table = [] {
        auto *t = new DeviceTable;
        const EmulationSettings &settings = emulationSettings();
        // With a settings error the table stays empty. The device count is then 0 and
        // isValidDevice rejects every number, so no half-configured device can be reached.
        if (settings.error.empty()) {
            for (int device = 0; device < settings.deviceCount; ++device) {
                t->properties.push_back(buildProperties(settings, device));
                t->states.push_back(new DeviceSettingsState);
            }
        }
        return t;
    }();
    return *table;
}

// Read by every entry point that acts on the current device and set around every stream operation
// that runs; the initial-exec model makes each access an offset from the thread pointer rather than a
// call (the library is linked into the programs that start with it, Note [Shared memory at a fixed
// thread offset] in cmake/PlatformEmulated.cmake).
thread_local int threadCurrentDevice __attribute__((tls_model("initial-exec"))) = 0;

// Values that readLimit reports until a program sets the limit, and again after
// resetDeviceSettings. The return after the switch covers numbers outside the enumeration.
size_t defaultLimit(cudaLimit limit) {
    switch (limit) {
    case cudaLimitStackSize: return 1024;
    case cudaLimitPrintfFifoSize: return 1048576;
    case cudaLimitMallocHeapSize: return 8388608;
    case cudaLimitDevRuntimeSyncDepth: return 2;
    case cudaLimitDevRuntimePendingLaunchCount: return 2048;
    case cudaLimitMaxL2FetchGranularity: return 64;
    case cudaLimitPersistingL2CacheSize: return 0;
    }
    return 0;
}

// Guards the use of a limit as an array index: a caller may pass any integer cast to cudaLimit,
// and the entry points reject it here before `limits` is touched. A limit added to this list also
// needs a case in defaultLimit, or it would read as 0.
bool knownLimit(cudaLimit limit) {
    switch (limit) {
    case cudaLimitStackSize:
    case cudaLimitPrintfFifoSize:
    case cudaLimitMallocHeapSize:
    case cudaLimitDevRuntimeSyncDepth:
    case cudaLimitDevRuntimePendingLaunchCount:
    case cudaLimitMaxL2FetchGranularity:
    case cudaLimitPersistingL2CacheSize:
        return true;
    }
    return false;
}

// Neither checks the number nor takes the lock. The caller must have validated `device` and must
// hold `state.mutex` while it uses the members.
DeviceSettingsState &settingsOf(int device) {
    DeviceSettingsState &state = *deviceTable().states[device];
    return state;
}

// Limits start unset (0 in the array means "default"); a stored value is the value plus one.
size_t readLimit(DeviceSettingsState &state, cudaLimit limit) {
    // The offset of one keeps an explicit zero apart from "unset". Setting the stack size to 0
    // stores 1 and reads back as 0, while a stored 0 reads back as the default 1024. The caller
    // must hold the state's mutex.
    size_t stored = state.limits[static_cast<size_t>(limit)];
    return stored == 0 ? defaultLimit(limit) : stored - 1;
}

}  // namespace

// Taken from the table rather than from the settings, so it is 0 when the settings carry an error,
// whatever device count they name.
int emulatedDeviceCount() { return static_cast<int>(deviceTable().properties.size()); }

// Requires a valid number, as the index is not checked. The reference stays usable for the life of
// the process, because the table is neither resized nor freed.
const cudaDeviceProp &emulatedDeviceProperties(int device) { return deviceTable().properties[device]; }

// The selection of the calling thread. A thread that has selected nothing gets 0, even when there
// are no devices, so callers that need a real device must check for one.
int currentDevice() { return threadCurrentDevice; }

bool isValidDevice(int device) { return device >= 0 && device < emulatedDeviceCount(); }

// Stores the number unchecked and for the calling thread alone; cudaSetDevice validates it first.
void setCurrentDevice(int device) { threadCurrentDevice = device; }

// Tells whether `device` may access memory of `peerDevice`, as recorded by
// cudaDeviceEnablePeerAccess. Unknown numbers give false instead of an error, and a device can
// access itself without any entry in the table.
bool peerAccessEnabled(int device, int peerDevice) {
    if (!isValidDevice(device) || !isValidDevice(peerDevice)) return false;
    if (device == peerDevice) return true;
    DeviceSettingsState &state = settingsOf(device);
    std::lock_guard lock(state.mutex);
    return state.peerEnabled[peerDevice];
}

// Takes the lock that readLimit relies on. `device` and `limit` must already be validated, since
// both end up as array indexes.
size_t deviceLimit(int device, cudaLimit limit) {
    DeviceSettingsState &state = settingsOf(device);
    std::lock_guard lock(state.mutex);
    return readLimit(state, limit);
}

bool deviceUsesBlockingSync(int device) {
    if (!isValidDevice(device)) return false;
    DeviceSettingsState &state = settingsOf(device);
    std::lock_guard lock(state.mutex);
    // The schedule is a field of several bits holding one choice, so it is masked out and compared
    // as a whole. Other flags, such as cudaDeviceMapHost, do not affect the result.
    return (state.flags & cudaDeviceScheduleMask) == cudaDeviceScheduleBlockingSync;
}

bool deviceSyncsMemops(int device) {
    if (!isValidDevice(device)) return false;
    DeviceSettingsState &state = settingsOf(device);
    std::lock_guard lock(state.mutex);
    // Unlike the schedule, this is an independent bit and can be combined with any scheduling
    // choice, so a plain bit test is enough.
    return (state.flags & cudaDeviceSyncMemops) != 0;
}

// Puts the device back to its initial state within one hold of the lock, so no other thread sees
// limits cleared but flags still set. It clears the permissions this device holds; those other
// devices hold towards it are kept in their own states. `device` must be valid.
void resetDeviceSettings(int device) {
    DeviceSettingsState &state = settingsOf(device);
    std::lock_guard lock(state.mutex);
    state.limits.fill(0);
    state.peerEnabled.fill(false);
    state.flags = 0;
}

cudaError_t entryGate() {
    // Tested first, so a call made while insideHostFunction() is true gets cudaErrorNotPermitted
    // even if the settings are also in error.
    if (insideHostFunction()) return cudaErrorNotPermitted;
    if (!emulationSettings().error.empty()) return cudaErrorInitializationError;
    return cudaSuccess;
}

}  // namespace VexaEmulation

using namespace VexaEmulation;

namespace {

// Looks an attribute up in the device's properties, or answers with a constant where no property
// is used. `known` carries failure separately because 0 and -1 are both genuine answers here.
// Properties held as size_t are narrowed to int, so their values in buildProperties must fit one.
int attributeValue(const cudaDeviceProp &p, cudaDeviceAttr attribute, bool &known) {
    known = true;
    switch (attribute) {
    case cudaDevAttrMaxThreadsPerBlock: return p.maxThreadsPerBlock;
    case cudaDevAttrMaxBlockDimX: return p.maxThreadsDim[0];
    case cudaDevAttrMaxBlockDimY: return p.maxThreadsDim[1];
    case cudaDevAttrMaxBlockDimZ: return p.maxThreadsDim[2];
    case cudaDevAttrMaxGridDimX: return p.maxGridSize[0];
    case cudaDevAttrMaxGridDimY: return p.maxGridSize[1];
    case cudaDevAttrMaxGridDimZ: return p.maxGridSize[2];
    case cudaDevAttrMaxSharedMemoryPerBlock: return static_cast<int>(p.sharedMemPerBlock);
    case cudaDevAttrTotalConstantMemory: return static_cast<int>(p.totalConstMem);
    case cudaDevAttrWarpSize: return p.warpSize;
    case cudaDevAttrMaxPitch: return static_cast<int>(p.memPitch);
    case cudaDevAttrMaxRegistersPerBlock: return p.regsPerBlock;
    // The API expresses clock rates in kilohertz, so this is 2.52 GHz; the memory clock below uses
    // the same unit.
    case cudaDevAttrClockRate: return 2520000;
    case cudaDevAttrTextureAlignment: return static_cast<int>(p.textureAlignment);
    case cudaDevAttrGpuOverlap: return 1;
    case cudaDevAttrMultiProcessorCount: return p.multiProcessorCount;
    case cudaDevAttrKernelExecTimeout: return 0;
    case cudaDevAttrIntegrated: return p.integrated;
    case cudaDevAttrCanMapHostMemory: return p.canMapHostMemory;
    case cudaDevAttrComputeMode: return cudaComputeModeDefault;
    case cudaDevAttrMaxTexture1DWidth: return p.maxTexture1D;
    case cudaDevAttrMaxTexture2DWidth: return p.maxTexture2D[0];
    case cudaDevAttrMaxTexture2DHeight: return p.maxTexture2D[1];
    case cudaDevAttrMaxTexture3DWidth: return p.maxTexture3D[0];
    case cudaDevAttrMaxTexture3DHeight: return p.maxTexture3D[1];
    case cudaDevAttrMaxTexture3DDepth: return p.maxTexture3D[2];
    case cudaDevAttrSurfaceAlignment: return static_cast<int>(p.surfaceAlignment);
    case cudaDevAttrConcurrentKernels: return p.concurrentKernels;
    case cudaDevAttrEccEnabled: return p.ECCEnabled;
    case cudaDevAttrPciBusId: return p.pciBusID;
    case cudaDevAttrPciDeviceId: return p.pciDeviceID;
    case cudaDevAttrTccDriver: return p.tccDriver;
    case cudaDevAttrMemoryClockRate: return 10501000;
    case cudaDevAttrGlobalMemoryBusWidth: return p.memoryBusWidth;
    case cudaDevAttrL2CacheSize: return p.l2CacheSize;
    case cudaDevAttrMaxThreadsPerMultiProcessor: return p.maxThreadsPerMultiProcessor;
    case cudaDevAttrAsyncEngineCount: return p.asyncEngineCount;
    case cudaDevAttrUnifiedAddressing: return p.unifiedAddressing;
    case cudaDevAttrPciDomainId: return p.pciDomainID;
    case cudaDevAttrTexturePitchAlignment: return static_cast<int>(p.texturePitchAlignment);
    case cudaDevAttrMaxSurface1DWidth: return p.maxSurface1D;
    case cudaDevAttrMaxSurface2DWidth: return p.maxSurface2D[0];
    case cudaDevAttrMaxSurface2DHeight: return p.maxSurface2D[1];
    case cudaDevAttrComputeCapabilityMajor: return p.major;
    case cudaDevAttrComputeCapabilityMinor: return p.minor;
    case cudaDevAttrStreamPrioritiesSupported: return p.streamPrioritiesSupported;
    case cudaDevAttrGlobalL1CacheSupported: return p.globalL1CacheSupported;
    case cudaDevAttrLocalL1CacheSupported: return p.localL1CacheSupported;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor: return static_cast<int>(p.sharedMemPerMultiprocessor);
    case cudaDevAttrMaxRegistersPerMultiprocessor: return p.regsPerMultiprocessor;
    case cudaDevAttrManagedMemory: return p.managedMemory;
    case cudaDevAttrIsMultiGpuBoard: return p.isMultiGpuBoard;
    case cudaDevAttrMultiGpuBoardGroupID: return p.multiGpuBoardGroupID;
    case cudaDevAttrHostNativeAtomicSupported: return p.hostNativeAtomicSupported;
    case cudaDevAttrSingleToDoublePrecisionPerfRatio: return 64;
    case cudaDevAttrPageableMemoryAccess: return p.pageableMemoryAccess;
    case cudaDevAttrConcurrentManagedAccess: return p.concurrentManagedAccess;
    case cudaDevAttrComputePreemptionSupported: return p.computePreemptionSupported;
    case cudaDevAttrCanUseHostPointerForRegisteredMem: return p.canUseHostPointerForRegisteredMem;
    case cudaDevAttrCooperativeLaunch: return p.cooperativeLaunch;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: return static_cast<int>(p.sharedMemPerBlockOptin);
    case cudaDevAttrCanFlushRemoteWrites: return 0;
    case cudaDevAttrHostRegisterSupported: return p.hostRegisterSupported;
    case cudaDevAttrPageableMemoryAccessUsesHostPageTables: return 0;
    case cudaDevAttrDirectManagedMemAccessFromHost: return 0;
    case cudaDevAttrMaxBlocksPerMultiprocessor: return p.maxBlocksPerMultiProcessor;
    case cudaDevAttrMaxPersistingL2CacheSize: return p.persistingL2CacheMaxSize;
    case cudaDevAttrMaxAccessPolicyWindowSize: return p.accessPolicyMaxWindowSize;
    case cudaDevAttrReservedSharedMemoryPerBlock: return static_cast<int>(p.reservedSharedMemPerBlock);
    case cudaDevAttrSparseCudaArraySupported: return 0;
    case cudaDevAttrHostRegisterReadOnlySupported: return p.hostRegisterReadOnlySupported;
    case cudaDevAttrTimelineSemaphoreInteropSupported: return 0;
    case cudaDevAttrMemoryPoolsSupported: return p.memoryPoolsSupported;
    case cudaDevAttrGPUDirectRDMASupported: return 0;
    case cudaDevAttrGPUDirectRDMAFlushWritesOptions: return 0;
    case cudaDevAttrGPUDirectRDMAWritesOrdering: return 0;
    case cudaDevAttrMemoryPoolSupportedHandleTypes: return 0;
    case cudaDevAttrClusterLaunch: return p.clusterLaunch;
    case cudaDevAttrDeferredMappingCudaArraySupported: return 0;
    case cudaDevAttrIpcEventSupport: return 0;
    case cudaDevAttrMemSyncDomainCount: return 1;
    // The three NUMA answers are written out here and also set in buildProperties as
    // `deviceNumaConfig`, `deviceNumaId` and `hostNumaId`. Change both places together, or the two
    // queries will disagree.
    case cudaDevAttrNumaConfig: return 0;
    case cudaDevAttrNumaId: return -1;
    case cudaDevAttrMpsEnabled: return 0;
    case cudaDevAttrHostNumaId: return -1;
    // Reached for numbers outside the list above; cudaDeviceGetAttribute turns this into
    // cudaErrorInvalidValue and leaves the caller's output untouched.
    default: known = false; return 0;
    }
}

// Needed because the switch in cudaDeviceGetP2PAttribute has a default that would otherwise answer
// for any integer cast to the enumeration.
bool validP2PAttribute(cudaDeviceP2PAttr attribute) {
    switch (attribute) {
    case cudaDevP2PAttrPerformanceRank:
    case cudaDevP2PAttrAccessSupported:
    case cudaDevP2PAttrNativeAtomicSupported:
    case cudaDevP2PAttrCudaArrayAccessSupported:
    case cudaDevP2PAttrOnlyPartialNativeAtomicSupported:
        return true;
    }
    return false;
}

}  // namespace

cudaError_t cudaGetDeviceCount(int *count) {
    VEXA_CUDA_ENTRY_POINT();
    if (count == nullptr) return recordError(cudaErrorInvalidValue);
    *count = emulatedDeviceCount();
    // The count has been written by now, so a caller that gets cudaErrorNoDevice still finds 0 in
    // its variable.
    if (*count == 0) return recordError(cudaErrorNoDevice);
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int *device) {
    VEXA_CUDA_ENTRY_POINT();
    if (device == nullptr) return recordError(cudaErrorInvalidValue);
    // currentDevice() would give 0 here even without devices, so the empty case has to be caught
    // before its result is passed on.
    if (emulatedDeviceCount() == 0) return recordError(cudaErrorNoDevice);
    *device = currentDevice();
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    VEXA_CUDA_ENTRY_POINT();
    // With no devices every number is invalid. Testing for that first lets the caller tell
    // "nothing to select" from "wrong number".
    if (emulatedDeviceCount() == 0) return recordError(cudaErrorNoDevice);
    if (!isValidDevice(device)) return recordError(cudaErrorInvalidDevice);
    setCurrentDevice(device);
    return cudaSuccess;
}

// Validates its arguments and changes nothing: the calling thread keeps its current device, and
// the flags stored for the device stay as they were.
cudaError_t cudaInitDevice(int device, unsigned int deviceFlags, unsigned int flags) {
    VEXA_CUDA_ENTRY_POINT();
    if (emulatedDeviceCount() == 0) return recordError(cudaErrorNoDevice);
    if (!isValidDevice(device)) return recordError(cudaErrorInvalidDevice);
    if ((deviceFlags & ~static_cast<unsigned>(cudaDeviceMask)) != 0 || flags != 0)
        return recordError(cudaErrorInvalidValue);
    return cudaSuccess;
}

// Hands out a copy of the struct built at start-up, so changes the caller makes to it do not reach
// the table.
cudaError_t cudaGetDeviceProperties(cudaDeviceProp *prop, int device) {
    VEXA_CUDA_ENTRY_POINT();
    if (prop == nullptr) return recordError(cudaErrorInvalidValue);
    if (!isValidDevice(device)) return recordError(cudaErrorInvalidDevice);
    *prop = emulatedDeviceProperties(device);
    return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int *value, cudaDeviceAttr attr, int device) {
    VEXA_CUDA_ENTRY_POINT();
    if (value == nullptr) return recordError(cudaErrorInvalidValue);
    if (!isValidDevice(device)) return recordError(cudaErrorInvalidDevice);
    bool known = false;
    int result = attributeValue(emulatedDeviceProperties(device), attr, known);
    // Checked before the output is written, so an unknown attribute does not overwrite the
    // caller's value.
    if (!known) return recordError(cudaErrorInvalidValue);
    *value = result;
    return cudaSuccess;
}

cudaError_t cudaDeviceGetPCIBusId(char *pciBusId, int len, int device) {
    VEXA_CUDA_ENTRY_POINT();
    if (pciBusId == nullptr || len <= 0) return recordError(cudaErrorInvalidValue);
    if (!isValidDevice(device)) return recordError(cudaErrorInvalidDevice);
    const cudaDeviceProp &p = emulatedDeviceProperties(device);
    // Writes eight digits of domain, then bus, device and a fixed function 0: bus 1 gives
    // "00000000:01:00.0". That is 16 characters, so `len` must be at least 17 for the whole text.
    // A smaller buffer receives a shortened but terminated string, and the call still succeeds.
    std::snprintf(pciBusId, static_cast<size_t>(len), "%08X:%02X:%02X.0", p.pciDomainID, p.pciBusID, p.pciDeviceID);
    return cudaSuccess;
}

cudaError_t cudaDeviceGetByPCIBusId(int *device, const char *pciBusId) {
    VEXA_CUDA_ENTRY_POINT();
    if (device == nullptr || pciBusId == nullptr) return recordError(cudaErrorInvalidValue);
    unsigned domain = 0, bus = 0, slot = 0, function = 0;
    // All four hexadecimal parts are required, but their width and letter case are free:
    // "0000:01:00.0" finds the same device as the eight-digit form cudaDeviceGetPCIBusId writes.
    // Text with fewer parts is cudaErrorInvalidValue, while a well-formed address that matches no
    // device ends as cudaErrorInvalidDevice.
    if (std::sscanf(pciBusId, "%x:%x:%x.%x", &domain, &bus, &slot, &function) != 4)
        return recordError(cudaErrorInvalidValue);
    for (int d = 0; d < emulatedDeviceCount(); ++d) {
        const cudaDeviceProp &p = emulatedDeviceProperties(d);
        // Emulated devices have function 0 only, so an address naming another function matches
        // none of them. The lowest matching device number wins.
        if (static_cast<unsigned>(p.pciDomainID) == domain && static_cast<unsigned>(p.pciBusID) == bus &&
            static_cast<unsigned>(p.pciDeviceID) == slot && function == 0) {
            *device = d;
            return cudaSuccess;
        }
    }
    return recordError(cudaErrorInvalidDevice);
}

cudaError_t cudaDeviceGetP2PAttribute(int *value, cudaDeviceP2PAttr attr, int srcDevice, int dstDevice) {
    VEXA_CUDA_ENTRY_POINT();
    if (value == nullptr || !validP2PAttribute(attr)) return recordError(cudaErrorInvalidValue);
    // A device paired with itself is an error here, whereas cudaDeviceCanAccessPeer accepts the
    // same pair and answers 0.
    if (!isValidDevice(srcDevice) || !isValidDevice(dstDevice) || srcDevice == dstDevice)
        return recordError(cudaErrorInvalidDevice);
    // Reflects what the configuration allows between devices, not whether a program has enabled
    // access; peerAccessEnabled answers the latter.
    bool supported = emulationSettings().peerAccess;
    switch (attr) {
    case cudaDevP2PAttrPerformanceRank: *value = 0; break;
    case cudaDevP2PAttrOnlyPartialNativeAtomicSupported: *value = 0; break;
    // Covers the access, native atomic and array access attributes, which all follow the one peer
    // setting. Other numbers were already refused by validP2PAttribute.
    default: *value = supported ? 1 : 0; break;
    }
    return cudaSuccess;
}

// Answers whether access could be enabled, without looking at whether it has been. For a device
// and itself the answer is 0 with success, although peerAccessEnabled gives true for that pair.
cudaError_t cudaDeviceCanAccessPeer(int *canAccessPeer, int device, int peerDevice) {
    VEXA_CUDA_ENTRY_POINT();
    if (canAccessPeer == nullptr) return recordError(cudaErrorInvalidValue);
    if (!isValidDevice(device) || !isValidDevice(peerDevice)) return recordError(cudaErrorInvalidDevice);
    *canAccessPeer = device != peerDevice && emulationSettings().peerAccess ? 1 : 0;
    return cudaSuccess;
}

cudaError_t cudaDeviceEnablePeerAccess(int peerDevice, unsigned int flags) {
    VEXA_CUDA_ENTRY_POINT();
    if (flags != 0) return recordError(cudaErrorInvalidValue);
    // Supplies `device`, the current device used below. The permission is recorded for that device
    // towards `peerDevice`, so access both ways takes a second call with the other device current.
    VEXA_REQUIRE_CURRENT_DEVICE(device);
    if (!isValidDevice(peerDevice) || peerDevice == device) return recordError(cudaErrorInvalidDevice);
    if (!emulationSettings().peerAccess) return recordError(cudaErrorPeerAccessUnsupported);
    DeviceSettingsState &state = settingsOf(device);
    std::lock_guard lock(state.mutex);
    // The test and the change happen under one lock. If two threads enable the same peer at once,
    // one succeeds and the other gets cudaErrorPeerAccessAlreadyEnabled.
    if (state.peerEnabled[peerDevice]) return recordError(cudaErrorPeerAccessAlreadyEnabled);
    state.peerEnabled[peerDevice] = true;
    return cudaSuccess;
}

cudaError_t cudaDeviceDisablePeerAccess(int peerDevice) {
    VEXA_CUDA_ENTRY_POINT();
    VEXA_REQUIRE_CURRENT_DEVICE(device);
    if (!isValidDevice(peerDevice) || peerDevice == device) return recordError(cudaErrorInvalidDevice);
    DeviceSettingsState &state = settingsOf(device);
    std::lock_guard lock(state.mutex);
    // The peer setting needs no test of its own here: without it cudaDeviceEnablePeerAccess never
    // sets an entry, so the call ends with this error.
    if (!state.peerEnabled[peerDevice]) return recordError(cudaErrorPeerAccessNotEnabled);
    state.peerEnabled[peerDevice] = false;
    return cudaSuccess;
}

// Checks the limit, adjusts or refuses the value where a rule applies, and stores it for the
// current device. Every refusal comes before the store, so a failed call leaves the earlier value
// in force.
cudaError_t cudaDeviceSetLimit(cudaLimit limit, size_t value) {
    VEXA_CUDA_ENTRY_POINT();
    if (!knownLimit(limit)) return recordError(cudaErrorUnsupportedLimit);
    VEXA_REQUIRE_CURRENT_DEVICE(device);
    // An error already held for the device is returned before the value is looked at, so the limit
    // cannot be changed while that error stands.
    if (cudaError_t sticky = stickyError(device); sticky != cudaSuccess) return recordError(sticky);
    const cudaDeviceProp &p = emulatedDeviceProperties(device);
    switch (limit) {
    case cudaLimitPersistingL2CacheSize:
        // The maximum is a signed int. Ruling out zero and negative values first matters because a
        // negative one would turn into a huge size_t in the cast below and disable the cap.
        if (p.persistingL2CacheMaxSize <= 0) return recordError(cudaErrorUnsupportedLimit);
        // As on hardware, the set-aside region is capped at what the device offers.
        if (value > static_cast<size_t>(p.persistingL2CacheMaxSize)) value = static_cast<size_t>(p.persistingL2CacheMaxSize);
        break;
    case cudaLimitMaxL2FetchGranularity:
        // Too large a value is refused here, not reduced as for the persisting cache size: 128 is
        // accepted and 129 is an error.
        if (value > 128) return recordError(cudaErrorInvalidValue);
        break;
    case cudaLimitDevRuntimeSyncDepth:
        if (p.major >= 9) return recordError(cudaErrorUnsupportedLimit);
        break;
    // The remaining known limits are stored as given, with no upper bound applied.
    default:
        break;
    }
    DeviceSettingsState &state = settingsOf(device);
    std::lock_guard lock(state.mutex);
    // Stored with the offset of one that readLimit removes, so a request for 0 is kept as 1 and is
    // not mistaken for "unset".
    state.limits[static_cast<size_t>(limit)] = value + 1;
    return cudaSuccess;
}

cudaError_t cudaDeviceGetLimit(size_t *pValue, cudaLimit limit) {
    VEXA_CUDA_ENTRY_POINT();
    if (pValue == nullptr) return recordError(cudaErrorInvalidValue);
    if (!knownLimit(limit)) return recordError(cudaErrorUnsupportedLimit);
    VEXA_REQUIRE_CURRENT_DEVICE(device);
    // Gives the same error as cudaDeviceSetLimit on a device without a persisting cache, instead
    // of reporting the default 0 as if the limit existed. Where it is supported, the value read
    // back is the capped one, which can be smaller than the value requested.
    if (limit == cudaLimitPersistingL2CacheSize && emulatedDeviceProperties(device).persistingL2CacheMaxSize <= 0)
        return recordError(cudaErrorUnsupportedLimit);
    *pValue = deviceLimit(device, limit);
    return cudaSuccess;
}

cudaError_t cudaCtxResetPersistingL2Cache(void) {
    VEXA_CUDA_ENTRY_POINT();
    VEXA_REQUIRE_CURRENT_DEVICE(device);
    if (cudaError_t sticky = stickyError(device); sticky != cudaSuccess) return recordError(sticky);
    // A device without a persisting cache gives cudaErrorNotSupported here, while the two limit
    // calls report cudaErrorUnsupportedLimit for the same condition.
    if (emulatedDeviceProperties(device).persistingL2CacheMaxSize <= 0) return recordError(cudaErrorNotSupported);
    // The emulation has no cache lines to demote; the call is accepted as on hardware.
    return cudaSuccess;
}

// Either pointer may be null when the caller wants just one end of the range. The greatest
// priority is the smaller number, so code that clamps a priority must use -5 as the lower bound
// and 0 as the upper.
cudaError_t cudaDeviceGetStreamPriorityRange(int *leastPriority, int *greatestPriority) {
    VEXA_CUDA_ENTRY_POINT();
    if (leastPriority != nullptr) *leastPriority = leastStreamPriority;
    if (greatestPriority != nullptr) *greatestPriority = greatestStreamPriority;
    return cudaSuccess;
}

cudaError_t cudaSetDeviceFlags(unsigned int flags) {
    VEXA_CUDA_ENTRY_POINT();
    if ((flags & ~static_cast<unsigned>(cudaDeviceMask)) != 0) return recordError(cudaErrorInvalidValue);
    unsigned schedule = flags & cudaDeviceScheduleMask;
    // The schedule must be exactly one of the four choices. Passing the first mask test is not
    // enough: spin and yield together (1 | 2 = 3) lie within the mask but are refused here.
    if (schedule != cudaDeviceScheduleAuto && schedule != cudaDeviceScheduleSpin &&
        schedule != cudaDeviceScheduleYield && schedule != cudaDeviceScheduleBlockingSync)
        return recordError(cudaErrorInvalidValue);
    VEXA_REQUIRE_CURRENT_DEVICE(device);
    DeviceSettingsState &state = settingsOf(device);
    std::lock_guard lock(state.mutex);
    // Mapped pinned memory is always on under unified addressing, as on hardware.
    state.flags = flags | cudaDeviceMapHost;
    return cudaSuccess;
}

// Reports the flags of the current device, with cudaDeviceMapHost added on reading as well. A new
// or reset device stores 0, and without that addition it would report the bit only after
// cudaSetDeviceFlags had been called.
cudaError_t cudaGetDeviceFlags(unsigned int *flags) {
    VEXA_CUDA_ENTRY_POINT();
    if (flags == nullptr) return recordError(cudaErrorInvalidValue);
    VEXA_REQUIRE_CURRENT_DEVICE(device);
    DeviceSettingsState &state = settingsOf(device);
    std::lock_guard lock(state.mutex);
    *flags = state.flags | cudaDeviceMapHost;
    return cudaSuccess;
}

// Answers with the version of the CUDA headers this library was compiled against, fixed at build
// time.
cudaError_t cudaRuntimeGetVersion(int *runtimeVersion) {
    VEXA_CUDA_ENTRY_POINT();
    if (runtimeVersion == nullptr) return recordError(cudaErrorInvalidValue);
    *runtimeVersion = CUDART_VERSION;
    return cudaSuccess;
}

// Gives the same constant as cudaRuntimeGetVersion, as no separate driver stands behind the
// emulation. A program that compares the two finds them equal.
cudaError_t cudaDriverGetVersion(int *driverVersion) {
    VEXA_CUDA_ENTRY_POINT();
    if (driverVersion == nullptr) return recordError(cudaErrorInvalidValue);
    *driverVersion = CUDART_VERSION;
    return cudaSuccess;
}
