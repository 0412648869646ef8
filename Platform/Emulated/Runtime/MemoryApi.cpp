// Memory entry points: device allocations, page-locked host memory, host registration, memory
// information and pointer attributes.
#include "Graphs/StreamCaptureState.h"
#include "Runtime/DeviceMemory.h"
#include "Runtime/EmulatedDevices.h"
#include "Runtime/EntryPoint.h"
#include "Runtime/ErrorState.h"
#include "Runtime/PointerClassification.h"
#include "Runtime/Streams.h"

using namespace VexaEmulation;

namespace {

// Shared body of cudaHostAlloc and cudaMallocHost. It returns its code without recording it, so
// each caller passes the result through recordError. `*pointer` is written only on success; after
// an error the caller's variable keeps its old value.
cudaError_t hostAlloc(void **pointer, size_t size, unsigned flags) {
    if (pointer == nullptr) return cudaErrorInvalidValue;
    constexpr unsigned known = cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined;
    // A bit outside the three known flags rejects the whole call: with known bits 1, 2 and 4,
    // flags of 8 leave 8 after masking and fail, while flags of 6 leave 0 and pass.
    if ((flags & ~known) != 0) return cudaErrorInvalidValue;
    int device = currentDevice();
    if (!isValidDevice(device)) return cudaErrorNoDevice;
    if (cudaError_t sticky = stickyError(device); sticky != cudaSuccess) return sticky;
    // An empty request succeeds with a null pointer, which cudaFreeHost accepts as a no-op.
    // Because this test follows the device and sticky error checks, even an empty request reports
    // a device in error.
    if (size == 0) {
        *pointer = nullptr;
        return cudaSuccess;
    }
    // The current device is stored with the block and comes back as PointerInfo::device, although
    // device work on other devices may use the memory too.
    void *memory = allocatePinnedHostMemory(size, flags, device);
    if (memory == nullptr) return cudaErrorMemoryAllocation;
    *pointer = memory;
    return cudaSuccess;
}

}  // namespace

// Allocates on the calling thread's current device. The checks run in a fixed order that decides
// which error wins: capture, null output, current device, sticky error, and last the allocation
// itself. `*devPtr` is set only when the call succeeds.
cudaError_t cudaMalloc(void **devPtr, size_t size) {
    VEXA_CUDA_ENTRY_POINT();
    if (cudaError_t capture = refuseUnsafeCallDuringCapture(); capture != cudaSuccess) return recordError(capture);
    if (devPtr == nullptr) return recordError(cudaErrorInvalidValue);
    VEXA_REQUIRE_CURRENT_DEVICE(device);
    if (cudaError_t sticky = stickyError(device); sticky != cudaSuccess) return recordError(sticky);
    if (size == 0) {
        *devPtr = nullptr;
        return cudaSuccess;
    }
    void *memory = allocateDeviceMemory(device, size);
    if (memory == nullptr) return recordError(cudaErrorMemoryAllocation);
    *devPtr = memory;
    return cudaSuccess;
}

// Frees a block on whichever device owns it, which need not be the current one; the owner comes
// from classifying the address.
cudaError_t cudaFree(void *devPtr) {
    VEXA_CUDA_ENTRY_POINT();
    if (cudaError_t capture = refuseUnsafeCallDuringCapture(); capture != cudaSuccess) return recordError(capture);
    // Null is a successful no-op, but only after the capture check, so even freeing null is
    // refused while that check fails.
    if (devPtr == nullptr) return cudaSuccess;
    PointerInfo info = classifyPointer(devPtr);
    // Only the exact start of a live block can be freed. A pointer 16 bytes into a block still
    // classifies as Device, but its base differs, so it is rejected; an already freed address
    // classifies as InvalidDevice and fails the first test.
    if (info.kind != PointerKind::Device || info.base != devPtr) return recordError(cudaErrorInvalidValue);
    // This asks about the owning device, so a sticky error on another device does not stop the
    // free. On an error the block stays allocated.
    if (cudaError_t sticky = stickyError(info.device); sticky != cudaSuccess) return recordError(sticky);
    // As on hardware, freeing waits for the device's work, so no queued operation still uses the block;
    // an error of that work stays for its stream's synchronization to report.
    waitForDeviceWork(info.device);
    int device = -1;
    if (!freeDeviceMemory(devPtr, device)) return recordError(cudaErrorInvalidValue);  // freed concurrently
    return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t *free, size_t *total) {
    VEXA_CUDA_ENTRY_POINT();
    // Both outputs are required, and the test must come before deviceMemoryInfo, whose arguments
    // dereference them.
    if (free == nullptr || total == nullptr) return recordError(cudaErrorInvalidValue);
    VEXA_REQUIRE_CURRENT_DEVICE(device);
    if (cudaError_t sticky = stickyError(device); sticky != cudaSuccess) return recordError(sticky);
    deviceMemoryInfo(device, *free, *total);
    return cudaSuccess;
}

cudaError_t cudaHostAlloc(void **pHost, size_t size, unsigned int flags) {
    VEXA_CUDA_ENTRY_POINT();
    if (cudaError_t capture = refuseUnsafeCallDuringCapture(); capture != cudaSuccess) return recordError(capture);
    return recordError(hostAlloc(pHost, size, flags));
}

cudaError_t cudaMallocHost(void **ptr, size_t size) {
    VEXA_CUDA_ENTRY_POINT();
    if (cudaError_t capture = refuseUnsafeCallDuringCapture(); capture != cudaSuccess) return recordError(capture);
    return recordError(hostAlloc(ptr, size, cudaHostAllocDefault));
}

cudaError_t cudaFreeHost(void *ptr) {
    VEXA_CUDA_ENTRY_POINT();
    if (cudaError_t capture = refuseUnsafeCallDuringCapture(); capture != cudaSuccess) return recordError(capture);
    if (ptr == nullptr) return cudaSuccess;
    PointerInfo info = classifyPointer(ptr);
    // Memory from cudaHostRegister has the kind RegisteredHost and is refused here;
    // cudaHostUnregister releases it. As in cudaFree, an interior pointer is refused as well.
    if (info.kind != PointerKind::PinnedHost || info.base != ptr) return recordError(cudaErrorInvalidValue);
    // Freeing page-locked memory waits for all device work, as on hardware, so no queued copy still
    // reads or writes it.
    for (int device = 0; device < emulatedDeviceCount(); ++device) waitForDeviceWork(device);
    if (!freePinnedHostMemory(ptr)) return recordError(cudaErrorInvalidValue);
    return cudaSuccess;
}

// Makes existing host memory page-locked for the current device. Unlike the allocation calls, it
// treats size 0 as an error and does not ask whether a capture is under way.
cudaError_t cudaHostRegister(void *ptr, size_t size, unsigned int flags) {
    VEXA_CUDA_ENTRY_POINT();
    constexpr unsigned known =
        cudaHostRegisterPortable | cudaHostRegisterMapped | cudaHostRegisterIoMemory | cudaHostRegisterReadOnly;
    if (ptr == nullptr || size == 0 || (flags & ~known) != 0) return recordError(cudaErrorInvalidValue);
    // Registering I/O memory needs a device mapping of a bus address, which the emulation cannot make.
    if ((flags & cudaHostRegisterIoMemory) != 0) return recordError(cudaErrorNotSupported);
    VEXA_REQUIRE_CURRENT_DEVICE(device);
    PointerInfo info = classifyPointer(ptr);
    // Addresses in a device's range are an invalid argument whether or not a live allocation holds
    // them, so they are sorted out before the next test.
    if (info.kind == PointerKind::Device || info.kind == PointerKind::InvalidDevice)
        return recordError(cudaErrorInvalidValue);
    // With the device kinds gone, what is left besides Pageable is PinnedHost and RegisteredHost.
    // Memory from cudaHostAlloc therefore counts as already registered.
    if (info.kind != PointerKind::Pageable) return recordError(cudaErrorHostMemoryAlreadyRegistered);
    return recordError(registerHostMemory(ptr, size, flags, device));
}

cudaError_t cudaHostUnregister(void *ptr) {
    VEXA_CUDA_ENTRY_POINT();
    if (ptr == nullptr) return recordError(cudaErrorInvalidValue);
    PointerInfo info = classifyPointer(ptr);
    // The pointer must be the one given to cudaHostRegister. An address further inside the range,
    // or memory from cudaHostAlloc, gets the same "not registered" error.
    if (info.kind != PointerKind::RegisteredHost || info.base != ptr) return recordError(cudaErrorHostMemoryNotRegistered);
    // Page-locked memory is reachable from every device, so waiting for the registering device
    // alone could leave another device's queued copy using the range.
    for (int device = 0; device < emulatedDeviceCount(); ++device) waitForDeviceWork(device);
    return recordError(unregisterHostMemory(ptr));
}

cudaError_t cudaHostGetDevicePointer(void **pDevice, void *pHost, unsigned int flags) {
    VEXA_CUDA_ENTRY_POINT();
    if (pDevice == nullptr || flags != 0) return recordError(cudaErrorInvalidValue);
    // The base is not compared here, so an interior pointer is accepted and is returned with its
    // offset intact.
    PointerInfo info = classifyPointer(pHost);
    if (info.kind != PointerKind::PinnedHost && info.kind != PointerKind::RegisteredHost)
        return recordError(cudaErrorInvalidValue);
    // Unified addressing: page-locked host memory has the same address on the device.
    *pDevice = pHost;
    return cudaSuccess;
}

cudaError_t cudaHostGetFlags(unsigned int *pFlags, void *pHost) {
    VEXA_CUDA_ENTRY_POINT();
    if (pFlags == nullptr) return recordError(cudaErrorInvalidValue);
    PointerInfo info = classifyPointer(pHost);
    // Registered memory is refused although PointerInfo carries flags for it as well; only pinned
    // allocations report theirs.
    if (info.kind != PointerKind::PinnedHost) return recordError(cudaErrorInvalidValue);
    // All page-locked memory is mapped under unified addressing, as on hardware.
    *pFlags = info.flags | cudaHostAllocMapped;
    return cudaSuccess;
}

cudaError_t cudaPointerGetAttributes(cudaPointerAttributes *attributes, const void *ptr) {
    VEXA_CUDA_ENTRY_POINT();
    if (attributes == nullptr) return recordError(cudaErrorInvalidValue);
    // Null is not an error for this query: it classifies as Pageable and is reported as
    // unregistered.
    PointerInfo info = classifyPointer(ptr);
    // Zeroed first, so a field that no case sets reads as zero, and copied out whole at the end.
    cudaPointerAttributes result{};
    switch (info.kind) {
    case PointerKind::Device:
        result.type = cudaMemoryTypeDevice;
        result.device = info.device;
        // The attributes hold the queried address itself, not the start of its block. The cast is
        // needed because their pointer fields are not const.
        result.devicePointer = const_cast<void *>(ptr);
        result.hostPointer = nullptr;
        break;
    case PointerKind::PinnedHost:
    case PointerKind::RegisteredHost:
        result.type = cudaMemoryTypeHost;
        result.device = info.device;
        result.devicePointer = const_cast<void *>(ptr);
        result.hostPointer = const_cast<void *>(ptr);
        break;
    case PointerKind::Pageable:
    // A freed device address gives a successful answer of "unregistered" instead of an error.
    case PointerKind::InvalidDevice:
        result.type = cudaMemoryTypeUnregistered;
        result.device = -2;
        result.devicePointer = nullptr;
        result.hostPointer = nullptr;
        break;
    }
    *attributes = result;
    return cudaSuccess;
}
