// Copies and sets: cudaMemcpy(Async), cudaMemcpy2D(Async), cudaMemcpyPeer(Async) and cudaMemset*.
//
// Note [Copy ordering]
// Every copy runs in its stream's order, as a Memcpy operation. Beyond that the host-side rules of
// the real runtime hold:
//  - an asynchronous copy whose source is pageable host memory takes the source at call time (it is
//    staged before the call returns), so the caller may reuse the buffer at once;
//  - an asynchronous copy into pageable host memory returns only once the copy has completed;
//  - cudaMemcpy waits for its copy, except device-to-device copies, which only queue;
//  - cudaMemset queues, except on page-locked host memory, where it waits;
//  - with the device flag cudaDeviceSyncMemops, cudaMemcpy and cudaMemset always wait.
// While a stream is capturing neither staging nor waiting happens: the captured operation reads
// its source when the graph runs.
#include "Runtime/DeviceMemory.h"
#include "Runtime/EmulatedDevices.h"
#include "Runtime/EntryPoint.h"
#include "Runtime/ErrorState.h"
#include "Runtime/OperationDescriptions.h"
#include "Runtime/ParallelCopy.h"
#include "Runtime/PointerClassification.h"
#include "Runtime/StreamCapture.h"
#include "Runtime/Streams.h"

#include <cstring>
#include <memory>

using namespace VexaEmulation;

namespace {

enum class HostWait { Never, WhenPageable, UnlessDeviceToDevice };

size_t extentOf(size_t pitch, size_t width, size_t height) { return pitch * (height - 1) + width; }

bool validKind(cudaMemcpyKind kind) {
    return kind == cudaMemcpyHostToHost || kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToHost ||
           kind == cudaMemcpyDeviceToDevice || kind == cudaMemcpyDefault;
}

bool onDevice(const PointerInfo &info) { return info.kind == PointerKind::Device; }

// A copy's description together with its source staged at call time, when it has one.
struct StagedCopy {
    MemcpyDescription copy;
    std::shared_ptr<char[]> staged;
};

// Checks the pointers of a copy against its kind, as the real runtime does under unified addressing:
// the device side of a copy must be device-accessible memory (device memory or page-locked host
// memory), the host side must be host memory.
cudaError_t checkSides(cudaMemcpyKind kind, const PointerInfo &dst, const PointerInfo &src) {
    if (dst.kind == PointerKind::InvalidDevice || src.kind == PointerKind::InvalidDevice) return cudaErrorInvalidValue;
    bool dstDeviceSide = false, srcDeviceSide = false;
    switch (kind) {
    case cudaMemcpyHostToHost: break;
    case cudaMemcpyHostToDevice: dstDeviceSide = true; break;
    case cudaMemcpyDeviceToHost: srcDeviceSide = true; break;
    case cudaMemcpyDeviceToDevice: dstDeviceSide = srcDeviceSide = true; break;
    default: return cudaSuccess;  // cudaMemcpyDefault: the pointers say what the copy is
    }
    if (dstDeviceSide ? !dst.deviceAccessible() : !dst.hostAccessible()) return cudaErrorInvalidValue;
    if (srcDeviceSide ? !src.deviceAccessible() : !src.hostAccessible()) return cudaErrorInvalidValue;
    return cudaSuccess;
}

cudaError_t issueCopy(MemcpyDescription copy, cudaStream_t stream, HostWait hostWait) {
    if (!validKind(copy.kind)) return cudaErrorInvalidMemcpyDirection;
    if (copy.height > 1 && (copy.dstPitch < copy.widthBytes || copy.srcPitch < copy.widthBytes))
        return cudaErrorInvalidPitchValue;
    StreamPointer target;
    if (cudaError_t error = resolveStream(stream, target); error != cudaSuccess) return error;
    if (copy.widthBytes == 0 || copy.height == 0) return cudaSuccess;
    if (copy.dst == nullptr || copy.src == nullptr) return cudaErrorInvalidValue;

    PointerInfo dst = classifyPointer(copy.dst);
    PointerInfo src = classifyPointer(copy.src);
    if (copy.dstDevice >= 0) {  // peer copy: both sides are device memory of the named devices
        if (!onDevice(dst) || dst.device != copy.dstDevice || !onDevice(src) || src.device != copy.srcDevice)
            return cudaErrorInvalidValue;
    } else if (cudaError_t error = checkSides(copy.kind, dst, src); error != cudaSuccess) {
        return error;
    }
    size_t dstExtent = extentOf(copy.dstPitch, copy.widthBytes, copy.height);
    size_t srcExtent = extentOf(copy.srcPitch, copy.widthBytes, copy.height);
    if (!rangeInsideAllocation(dst, copy.dst, dstExtent) || !rangeInsideAllocation(src, copy.src, srcExtent))
        return cudaErrorInvalidValue;
    if (dst.kind == PointerKind::RegisteredHost && (dst.flags & cudaHostRegisterReadOnly) != 0)
        return cudaErrorInvalidValue;

    bool capturing = captureSinkOf(target) != nullptr;
    bool pageableSource = src.kind == PointerKind::Pageable;
    bool pageableDestination = dst.kind == PointerKind::Pageable;
    bool deviceToDevice = onDevice(dst) && onDevice(src);

    StreamOperation operation;
    operation.kind = OperationKind::Memcpy;
    operation.brief = copy.height <= briefTransferBytes / copy.widthBytes;
    // The description keeps the copy (and its staged source) alive as long as the operation, so
    // `execute` holds only its address, which std::function stores without an allocation (Note [An
    // event operation's record] in Events.cpp).
    auto owner = std::make_shared<StagedCopy>();
    owner->copy = copy;
    const StagedCopy *described = owner.get();
    if (pageableSource && !capturing) {
        // Note [Copy ordering]: the source is taken now.
        // Not value-initialised: the copy overwrites every byte, and zeroing a batch first took as long.
        owner->staged = std::make_shared_for_overwrite<char[]>(copy.widthBytes * copy.height);
        copyRows(owner->staged.get(), copy.widthBytes, copy.src, copy.srcPitch, copy.widthBytes, copy.height);
        operation.execute = [described] {
            const MemcpyDescription &c = described->copy;
            copyRows(c.dst, c.dstPitch, described->staged.get(), c.widthBytes, c.widthBytes, c.height);
            return cudaSuccess;
        };
    } else {
        operation.execute = [described] {
            const MemcpyDescription &c = described->copy;
            copyRows(c.dst, c.dstPitch, c.src, c.srcPitch, c.widthBytes, c.height);
            return cudaSuccess;
        };
    }
    operation.description = std::shared_ptr<const MemcpyDescription>(std::move(owner), &described->copy);
    bool wait = !capturing &&
                ((hostWait == HostWait::WhenPageable && pageableDestination) ||
                 (hostWait == HostWait::UnlessDeviceToDevice && (!deviceToDevice || deviceSyncsMemops(target->device))));
    StreamPoint point;
    if (cudaError_t error = enqueue(target, stream, std::move(operation), &point); error != cudaSuccess) return error;
    if (wait) {
        point.wait();
        if (cudaError_t sticky = stickyError(target->device); sticky != cudaSuccess) return sticky;
    }
    return cudaSuccess;
}

MemcpyDescription linear(void *dst, const void *src, size_t count, cudaMemcpyKind kind) {
    return MemcpyDescription{dst, count, src, count, count, 1, kind, -1, -1};
}

cudaError_t issueMemset(MemsetDescription set, cudaStream_t stream, bool synchronousCall) {
    if (set.height > 1 && set.pitch < set.width) return cudaErrorInvalidPitchValue;
    StreamPointer target;
    if (cudaError_t error = resolveStream(stream, target); error != cudaSuccess) return error;
    if (set.width == 0 || set.height == 0) return cudaSuccess;
    PointerInfo info = classifyPointer(set.dst);
    if (!info.deviceAccessible() || !rangeInsideAllocation(info, set.dst, extentOf(set.pitch, set.width, set.height)))
        return cudaErrorInvalidValue;
    if (info.kind == PointerKind::RegisteredHost && (info.flags & cudaHostRegisterReadOnly) != 0)
        return cudaErrorInvalidValue;
    bool capturing = captureSinkOf(target) != nullptr;
    StreamOperation operation;
    operation.kind = OperationKind::Memset;
    auto description = std::make_shared<const MemsetDescription>(set);
    operation.brief = set.height <= briefTransferBytes / set.width;
    // As a copy's: the description outlives every call of `execute`, which holds only its address.
    // Zeros over a block no work has touched yet change nothing, and would only fault its pages in
    // (Note [Slab slots opened before device work] in DeviceMemory.cpp); a captured set runs later.
    operation.leavesMemoryAsIs = (set.value & 0xff) == 0 && !capturing &&
                                 unopenedDeviceBlock(info);
    operation.execute = [described = description.get(), leavesMemoryAsIs = operation.leavesMemoryAsIs] {
        if (leavesMemoryAsIs) return cudaSuccess;
        auto *dst = static_cast<unsigned char *>(described->dst);
        for (size_t row = 0; row < described->height; ++row)
            std::memset(dst + row * described->pitch, static_cast<int>(described->value & 0xff), described->width);
        return cudaSuccess;
    };
    operation.description = std::move(description);
    StreamPoint point;
    if (cudaError_t error = enqueue(target, stream, std::move(operation), &point); error != cudaSuccess) return error;
    if (synchronousCall && !capturing && (!onDevice(info) || deviceSyncsMemops(target->device))) point.wait();
    return cudaSuccess;
}

}  // namespace

cudaError_t cudaMemcpy(void *dst, const void *src, size_t count, cudaMemcpyKind kind) {
    VEXA_CUDA_ENTRY_POINT();
    return recordError(issueCopy(linear(dst, src, count, kind), nullptr, HostWait::UnlessDeviceToDevice));
}

cudaError_t cudaMemcpyAsync(void *dst, const void *src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
    VEXA_CUDA_ENTRY_POINT();
    return recordError(issueCopy(linear(dst, src, count, kind), stream, HostWait::WhenPageable));
}

cudaError_t cudaMemcpy2D(void *dst, size_t dpitch, const void *src, size_t spitch, size_t width, size_t height,
                         cudaMemcpyKind kind) {
    VEXA_CUDA_ENTRY_POINT();
    return recordError(issueCopy(MemcpyDescription{dst, dpitch, src, spitch, width, height, kind, -1, -1}, nullptr,
                                 HostWait::UnlessDeviceToDevice));
}

cudaError_t cudaMemcpy2DAsync(void *dst, size_t dpitch, const void *src, size_t spitch, size_t width, size_t height,
                              cudaMemcpyKind kind, cudaStream_t stream) {
    VEXA_CUDA_ENTRY_POINT();
    return recordError(issueCopy(MemcpyDescription{dst, dpitch, src, spitch, width, height, kind, -1, -1}, stream,
                                 HostWait::WhenPageable));
}

namespace {
cudaError_t peerCopy(void *dst, int dstDevice, const void *src, int srcDevice, size_t count, cudaStream_t stream,
                     HostWait wait) {
    if (!isValidDevice(dstDevice) || !isValidDevice(srcDevice)) return cudaErrorInvalidDevice;
    MemcpyDescription copy = linear(dst, src, count, cudaMemcpyDeviceToDevice);
    copy.dstDevice = dstDevice;
    copy.srcDevice = srcDevice;
    return issueCopy(copy, stream, wait);
}
}  // namespace

cudaError_t cudaMemcpyPeer(void *dst, int dstDevice, const void *src, int srcDevice, size_t count) {
    VEXA_CUDA_ENTRY_POINT();
    return recordError(peerCopy(dst, dstDevice, src, srcDevice, count, nullptr, HostWait::UnlessDeviceToDevice));
}

cudaError_t cudaMemcpyPeerAsync(void *dst, int dstDevice, const void *src, int srcDevice, size_t count,
                                cudaStream_t stream) {
    VEXA_CUDA_ENTRY_POINT();
    return recordError(peerCopy(dst, dstDevice, src, srcDevice, count, stream, HostWait::Never));
}

cudaError_t cudaMemset(void *devPtr, int value, size_t count) {
    VEXA_CUDA_ENTRY_POINT();
    return recordError(issueMemset(MemsetDescription{devPtr, count, static_cast<unsigned>(value), 1, count, 1},
                                   nullptr, true));
}

cudaError_t cudaMemsetAsync(void *devPtr, int value, size_t count, cudaStream_t stream) {
    VEXA_CUDA_ENTRY_POINT();
    return recordError(issueMemset(MemsetDescription{devPtr, count, static_cast<unsigned>(value), 1, count, 1},
                                   stream, false));
}

cudaError_t cudaMemset2D(void *devPtr, size_t pitch, int value, size_t width, size_t height) {
    VEXA_CUDA_ENTRY_POINT();
    return recordError(issueMemset(MemsetDescription{devPtr, pitch, static_cast<unsigned>(value), 1, width, height},
                                   nullptr, true));
}

cudaError_t cudaMemset2DAsync(void *devPtr, size_t pitch, int value, size_t width, size_t height,
                              cudaStream_t stream) {
    VEXA_CUDA_ENTRY_POINT();
    return recordError(issueMemset(MemsetDescription{devPtr, pitch, static_cast<unsigned>(value), 1, width, height},
                                   stream, false));
}
