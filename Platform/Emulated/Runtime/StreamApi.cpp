// Stream entry points: creation, destruction, queries, synchronisation and attributes, plus the
// device-wide cudaDeviceSynchronize and cudaDeviceReset.
#include "Graphs/StreamCaptureState.h"
#include "Runtime/DeviceMemory.h"
#include "Runtime/EmulatedDevices.h"
#include "Runtime/EntryPoint.h"
#include "Runtime/ErrorState.h"
#include "Runtime/Streams.h"

#include <cmath>

using namespace VexaEmulation;

namespace {

// A lower number is the more urgent priority, so the "greatest" is the smaller value and the clamp
// reads min(least, max(greatest, p)): -9 becomes -5, 3 becomes 0 and -2 stays.
constexpr int leastPriority = 0;
constexpr int greatestPriority = -5;

// Shared by the three creating entry points, which record the error it returns. The output is
// written only once every check has passed. The registry keeps the stream's state alive after the
// returned pointer is dropped; the caller holds nothing but the handle.
cudaError_t createUserStream(cudaStream_t *stream, unsigned flags, int priority) {
    if (stream == nullptr) return cudaErrorInvalidValue;
    // Fails on any bit besides cudaStreamNonBlocking; cudaStreamDefault is zero and passes.
    if ((flags & ~static_cast<unsigned>(cudaStreamNonBlocking)) != 0) return cudaErrorInvalidValue;
    int device = currentDevice();
    if (!isValidDevice(device)) return cudaErrorNoDevice;
    // A faulted device gets no new streams until cudaDeviceReset clears its sticky error.
    if (cudaError_t sticky = stickyError(device); sticky != cudaSuccess) return sticky;
    // Priorities outside the device's range are clamped to it, as on hardware.
    priority = std::min(leastPriority, std::max(greatestPriority, priority));
    *stream = VexaEmulation::createStream(device, flags, priority)->handle;
    return cudaSuccess;
}

// Created streams only: the default streams cannot be destroyed or given attributes of their own
// beyond what every stream accepts.
cudaError_t resolveForQuery(cudaStream_t handle, StreamPointer &stream) { return resolveStream(handle, stream); }

// The plain stream queries (flags, priority, device, id): a null output, then the stream, then the
// member.
template <typename Out, typename Member>
cudaError_t queryStream(cudaStream_t handle, Out *out, Member StreamState::*member) {
    if (out == nullptr) return cudaErrorInvalidValue;
    StreamPointer state;
    // Default stream handles resolve too, to a stream of the calling thread's current device that
    // is made on first use.
    if (cudaError_t error = resolveForQuery(handle, state); error != cudaSuccess) return error;
    *out = (*state).*member;
    return cudaSuccess;
}

// Serves both the hit and the miss property; the ban on persisting misses is left to the caller.
bool validAccessProperty(cudaAccessProperty property) {
    return property == cudaAccessPropertyNormal || property == cudaAccessPropertyStreaming ||
           property == cudaAccessPropertyPersisting;
}

}  // namespace

cudaError_t cudaStreamCreate(cudaStream_t *pStream) {
    VEXA_CUDA_ENTRY_POINT();
    return recordError(createUserStream(pStream, cudaStreamDefault, 0));
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t *pStream, unsigned int flags) {
    VEXA_CUDA_ENTRY_POINT();
    return recordError(createUserStream(pStream, flags, 0));
}

// A priority out of range is no error: the stream is created with the clamped value, which
// cudaStreamGetPriority then returns.
cudaError_t cudaStreamCreateWithPriority(cudaStream_t *pStream, unsigned int flags, int priority) {
    VEXA_CUDA_ENTRY_POINT();
    return recordError(createUserStream(pStream, flags, priority));
}

// Does not wait: operations already queued still run, as whoever drains the stream holds its
// state.
cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    VEXA_CUDA_ENTRY_POINT();
    // resolveStream would accept these handles, and destroyStream would then mark a default stream
    // destroyed, so that later submissions to it fail.
    if (stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread)
        return recordError(cudaErrorInvalidResourceHandle);
    StreamPointer state;
    if (cudaError_t error = resolveStream(stream, state); error != cudaSuccess) return recordError(error);
    // Takes the handle out of the registry, then marks the state destroyed, so a submission that
    // resolved the handle just before is still refused in enqueue. Handles are never reused, so
    // destroying one twice gives cudaErrorInvalidResourceHandle.
    destroyStream(state);
    return cudaSuccess;
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
    VEXA_CUDA_ENTRY_POINT();
    StreamPointer state;
    if (cudaError_t error = resolveForQuery(stream, state); error != cudaSuccess) return recordError(error);
    if (auto sink = captureSinkOf(state)) return recordError(sink->illegalOperation(stream, "cudaStreamQuery"));
    if (cudaError_t sticky = stickyError(state->device); sticky != cudaSuccess) return recordError(sticky);
    // With five operations submitted and four completed the tail is not reached. That is a status
    // rather than a failure, so it is returned without being recorded.
    if (!state->tail(state).reached()) return cudaErrorNotReady;
    // runOperation stores the first non-sticky error of the stream's work under this mutex.
    // Reading and clearing it in one step reports it once, here or in a synchronisation, whichever
    // comes first.
    std::lock_guard lock(state->mutex);
    cudaError_t error = state->pendingError;
    state->pendingError = cudaSuccess;
    return recordError(error);
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    VEXA_CUDA_ENTRY_POINT();
    StreamPointer state;
    if (cudaError_t error = resolveForQuery(stream, state); error != cudaSuccess) return recordError(error);
    if (auto sink = captureSinkOf(state))
        return recordError(sink->illegalOperation(stream, "cudaStreamSynchronize"));
    return recordError(synchronizeStream(state));
}

cudaError_t cudaStreamGetFlags(cudaStream_t hStream, unsigned int *flags) {
    VEXA_CUDA_ENTRY_POINT();
    return recordError(queryStream(hStream, flags, &StreamState::flags));
}

cudaError_t cudaStreamGetPriority(cudaStream_t hStream, int *priority) {
    VEXA_CUDA_ENTRY_POINT();
    return recordError(queryStream(hStream, priority, &StreamState::priority));
}

cudaError_t cudaStreamGetDevice(cudaStream_t hStream, int *device) {
    VEXA_CUDA_ENTRY_POINT();
    return recordError(queryStream(hStream, device, &StreamState::device));
}

// Ids come from one counter for the streams of all devices, default streams included, and a
// created stream's handle is computed from its id.
cudaError_t cudaStreamGetId(cudaStream_t hStream, unsigned long long *streamId) {
    VEXA_CUDA_ENTRY_POINT();
    return recordError(queryStream(hStream, streamId, &StreamState::id));
}

// Each case checks its value before it takes the lock and writes, so a refused call leaves the
// stream as it was.
cudaError_t cudaStreamSetAttribute(cudaStream_t hStream, cudaStreamAttrID attr, const cudaStreamAttrValue *value) {
    VEXA_CUDA_ENTRY_POINT();
    if (value == nullptr) return recordError(cudaErrorInvalidValue);
    StreamPointer state;
    if (cudaError_t error = resolveForQuery(hStream, state); error != cudaSuccess) return recordError(error);
    // The limits are those of the stream's own device, which need not be the calling thread's
    // current one.
    const cudaDeviceProp &properties = emulatedDeviceProperties(state->device);
    switch (attr) {
    case cudaStreamAttributeAccessPolicyWindow: {
        const cudaAccessPolicyWindow &window = value->accessPolicyWindow;
        // An empty window passes here even on a device without window support, but its ratio and
        // properties are still checked below.
        if (window.num_bytes > 0 && properties.accessPolicyMaxWindowSize <= 0) return recordError(cudaErrorNotSupported);
        // The ratio test is written as a negated range so that NaN, for which both comparisons are
        // false, is refused along with values such as 1.5.
        if (window.num_bytes > static_cast<size_t>(std::max(properties.accessPolicyMaxWindowSize, 0)) ||
            !(window.hitRatio >= 0.0f && window.hitRatio <= 1.0f) || !validAccessProperty(window.hitProp) ||
            !validAccessProperty(window.missProp) || window.missProp == cudaAccessPropertyPersisting)
            return recordError(cudaErrorInvalidValue);
        std::lock_guard lock(state->mutex);
        state->accessPolicyWindow = window;
        return cudaSuccess;
    }
    case cudaStreamAttributeSynchronizationPolicy: {
        cudaSynchronizationPolicy policy = value->syncPolicy;
        if (policy < cudaSyncPolicyAuto || policy > cudaSyncPolicyBlockingSync) return recordError(cudaErrorInvalidValue);
        std::lock_guard lock(state->mutex);
        // Read by waitsBlocking at the next wait: blocking sync sleeps at once, spin and yield
        // poll first, and auto leaves the choice to the device's setting.
        state->synchronizationPolicy = policy;
        return cudaSuccess;
    }
    case cudaStreamAttributePriority: {
        std::lock_guard lock(state->mutex);
        state->priority = std::min(leastPriority, std::max(greatestPriority, value->priority));
        return cudaSuccess;
    }
    case cudaStreamAttributeMemSyncDomainMap: {
        std::lock_guard lock(state->mutex);
        state->memSyncDomainMap = value->memSyncDomainMap;
        return cudaSuccess;
    }
    case cudaStreamAttributeMemSyncDomain: {
        if (value->memSyncDomain != cudaLaunchMemSyncDomainDefault && value->memSyncDomain != cudaLaunchMemSyncDomainRemote)
            return recordError(cudaErrorInvalidValue);
        std::lock_guard lock(state->mutex);
        state->memSyncDomain = value->memSyncDomain;
        return cudaSuccess;
    }
    default:
        return recordError(cudaErrorInvalidValue);
    }
}

cudaError_t cudaStreamGetAttribute(cudaStream_t hStream, cudaStreamAttrID attr, cudaStreamAttrValue *value_out) {
    VEXA_CUDA_ENTRY_POINT();
    if (value_out == nullptr) return recordError(cudaErrorInvalidValue);
    StreamPointer state;
    if (cudaError_t error = resolveForQuery(hStream, state); error != cudaSuccess) return recordError(error);
    // Held over the whole switch, so that a window or domain map is never read half written by a
    // concurrent cudaStreamSetAttribute.
    std::lock_guard lock(state->mutex);
    switch (attr) {
    case cudaStreamAttributeAccessPolicyWindow: value_out->accessPolicyWindow = state->accessPolicyWindow; break;
    case cudaStreamAttributeSynchronizationPolicy: value_out->syncPolicy = state->synchronizationPolicy; break;
    case cudaStreamAttributePriority: value_out->priority = state->priority; break;
    case cudaStreamAttributeMemSyncDomainMap: value_out->memSyncDomainMap = state->memSyncDomainMap; break;
    case cudaStreamAttributeMemSyncDomain: value_out->memSyncDomain = state->memSyncDomain; break;
    default: return recordError(cudaErrorInvalidValue);
    }
    return cudaSuccess;
}

cudaError_t cudaStreamCopyAttributes(cudaStream_t dst, cudaStream_t src) {
    VEXA_CUDA_ENTRY_POINT();
    StreamPointer to, from;
    if (cudaError_t error = resolveForQuery(dst, to); error != cudaSuccess) return recordError(error);
    if (cudaError_t error = resolveForQuery(src, from); error != cudaSuccess) return recordError(error);
    // Locking one mutex twice below would be undefined. The states are compared, not the handles,
    // because null and cudaStreamLegacy name the same stream.
    if (to == from) return cudaSuccess;
    // Takes both mutexes without deadlock, even when another thread copies in the opposite
    // direction.
    std::scoped_lock lock(to->mutex, from->mutex);
    to->accessPolicyWindow = from->accessPolicyWindow;
    to->synchronizationPolicy = from->synchronizationPolicy;
    // Already clamped when the source stream got it, so it needs no second check.
    to->priority = from->priority;
    to->memSyncDomainMap = from->memSyncDomainMap;
    to->memSyncDomain = from->memSyncDomain;
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) {
    VEXA_CUDA_ENTRY_POINT();
    if (cudaError_t capture = refuseUnsafeCallDuringCapture(); capture != cudaSuccess) return recordError(capture);
    VEXA_REQUIRE_CURRENT_DEVICE(device);
    // Waits for the device's streams one by one and clears each pending error, but returns just
    // the first in list order; a sticky error takes precedence over it.
    return recordError(synchronizeDevice(device));
}

cudaError_t cudaDeviceReset(void) {
    VEXA_CUDA_ENTRY_POINT();
    VEXA_REQUIRE_CURRENT_DEVICE(device);
    // Like the real call: wait for the device's work, then release everything it holds. Handles of
    // its streams become invalid; events survive, since a record only refers to finished work now.
    synchronizeDevice(device);
    // Covers created streams only; the default streams stay usable after the reset.
    destroyDeviceStreams(device);
    // Comes after the wait, since queued work may still use these blocks.
    freeAllDeviceMemory(device);
    resetDeviceSettings(device);
    // Cleared last: until then a faulted device goes on refusing submissions and new streams while
    // it is torn down.
    clearStickyError(device);
    // Errors of the work waited for above are dropped, so the reset succeeds even after a fault.
    return cudaSuccess;
}
