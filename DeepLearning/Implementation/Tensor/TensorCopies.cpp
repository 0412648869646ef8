// Tensor copies and transfers between host and GPU memory; see Tensor.h.
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include "DeepLearning/Implementation/Tensor/TensorFlatAccess.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/DataTypeConversions/TypeConverter.h"

#include <cuda_runtime_api.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace VexaImplementation {

namespace {

// Copies tensor contents between host and GPU memory, either as a whole tensor or as a byte range.
// A whole copy passes a stream check, then picks its route from the two element types and
// placements: a plain CUDA copy, a conversion in one placement, or a byte transfer followed by a
// conversion inside the destination. That last route calls the route selection again on a second
// handle to the destination. Section copies skip all of this and only check placements, flatness
// and bounds. Work goes onto the caller's stream, so its order there decides when the bytes
// arrive.
bool onGpu(const TensorPlacement &placement) { return placement.getMemDevice() == TensorPlacement::MemDevices::GPU; }
bool onHost(const TensorPlacement &placement) { return placement.getMemDevice() == TensorPlacement::MemDevices::CPU; }

/// offset + sizeBytes <= limit, without wrapping.
bool sectionFits(uint64_t offset, uint64_t sizeBytes, uint64_t limit) {
    // The size is compared first so that limit - sizeBytes cannot go below zero. With limit 100,
    // offset 90 and size 20, 20 <= 100 holds but 90 <= 80 fails. An offset near the 64-bit
    // maximum, whose sum with the size would wrap to a small number, fails the same way. Size 0
    // fits at any offset up to and including the limit.
    return sizeBytes <= limit && offset <= limit - sizeBytes;
}

}  // namespace

// Public entry: settles which streams are acceptable, then hands over to copyFromAsyncImpl. The
// internal staging step calls the Impl directly and so does not repeat this check.
void Tensor::copyFromAsync(Tensor source, Stream stream) {
    VEXA_CHECK(!uninitialized());
    // Holds zero, one or two GPU numbers, the source's before the destination's. An uninitialized
    // source adds nothing here and is rejected by the Impl.
    std::vector<int32_t> devicesInvolved;
    if (source.isInitialized() && onGpu(source.placement))
        devicesInvolved.push_back(source.placement.getDeviceNum());
    if (onGpu(placement))
        devicesInvolved.push_back(placement.getDeviceNum());
    // The stream must belong to one of the GPUs taking part: a copy from GPU 0 to GPU 1 accepts a
    // stream of either, but not one of GPU 2. A host-to-host copy accepts a stream of any GPU.
    if (!devicesInvolved.empty())
        VEXA_CHECK(stream.getGpuNum() == devicesInvolved[0] ||
                   (devicesInvolved.size() == 2 && stream.getGpuNum() == devicesInvolved[1]));
    copyFromAsyncImpl(source, stream);
}

// Tests run from cheap identity checks to element counts before anything is enqueued. After that
// the first matching route does the work: same type, same placement, then conversion across
// placements.
void Tensor::copyFromAsyncImpl(Tensor source, Stream copyStream) {
    VEXA_CHECK(!uninitialized());
    VEXA_CHECK(!source.uninitialized());
    // Equal ids mean both handles share one allocation, the only case in which the regions can
    // coincide or overlap.
    if (instanceId == source.instanceId && getDescriptor().getDataType() == source.getDescriptor().getDataType()) {
        // The same elements: nothing to do. Other regions of the same allocation are copied, unless
        // they overlap, which no single copy can do safely.
        if (getMemPtr<void>() == source.getMemPtr<void>())
            return;
        // Addresses are compared as integers, over half-open byte ranges. For two 16-byte regions,
        // starts 0 and 8 overlap (0 < 24 and 8 < 16) and throw, while starts 0 and 16 only touch
        // (16 < 16 is false) and are copied.
        const uintptr_t destStart = reinterpret_cast<uintptr_t>(getMemPtr<void>());
        const uintptr_t sourceStart = reinterpret_cast<uintptr_t>(source.getMemPtr<void>());
        const uint64_t bytes = source.getDescriptor().getArraySizeInBytes();
        if (destStart < sourceStart + bytes && sourceStart < destStart + getDescriptor().getArraySizeInBytes())
            throw std::runtime_error("Tensor::copyFromAsync refuses a copy between overlapping regions of one "
                                     "allocation.");
    }
    VEXA_CHECK(copyStream.isInitialized());

    // These are the presented descriptors, so an override decides the type, count and byte size
    // used below. The staging step further down depends on this.
    const TensorDescriptor sourceDescriptor = source.getDescriptor();
    const TensorDescriptor destDescriptor = getDescriptor();
    requireFlatElements(*this, "Tensor::copyFromAsync");
    requireFlatElements(source, "Tensor::copyFromAsync");
    // Note [Copies address first elements]: both sides start at their first element, so a view at an
    // element offset copies its own elements rather than the start of the shared allocation.
    void *destMem = getMemPtr<void>();
    void *sourceMem = source.getMemPtr<void>();

    // Only the counts have to agree, so [2, 6] copies into [3, 4]. The dimensions are printed and
    // flushed before the check fails, because the failed condition itself does not show them.
    if (sourceDescriptor.getTotalNumElements() != destDescriptor.getTotalNumElements()) {
        std::printf("Error: total number of elements does not match when copying tensors.\n source dimensions %s\n "
                    "dest dimensions %s\n",
                    source.dimensionsToString().c_str(), dimensionsToString().c_str());
        std::fflush(stdout);
        VEXA_CHECK(sourceDescriptor.getTotalNumElements() == destDescriptor.getTotalNumElements());
    }

    const DataType sourceDataType = sourceDescriptor.getDataType();
    const DataType destDataType = destDescriptor.getDataType();
    const int64_t numElements = static_cast<int64_t>(sourceDescriptor.getTotalNumElements());

    // Equal types need no conversion, so the source's byte size serves for both sides: the counts
    // were matched above. The branches differ in copy direction and in which GPU is made active
    // while the call is issued.
    if (sourceDataType == destDataType) {
        VEXA_CHECK(placement.getMemDevice() == TensorPlacement::MemDevices::CPU ||
                   placement.getMemDevice() == TensorPlacement::MemDevices::GPU);
        VEXA_CHECK(source.placement.getMemDevice() == TensorPlacement::MemDevices::CPU ||
                   source.placement.getMemDevice() == TensorPlacement::MemDevices::GPU);
        if (onHost(source.placement) && onHost(placement)) {
            ScopedGpu scopedGpu(0);
            VEXA_CHECK_STATUS(cudaMemcpyAsync(destMem, sourceMem, sourceDescriptor.getArraySizeInBytes(),
                                              cudaMemcpyHostToHost, copyStream.getStream()));
        } else if (onHost(source.placement)) {
            ScopedGpu scopedGpu(placement.getDeviceNum());
            VEXA_CHECK_STATUS(cudaMemcpyAsync(destMem, sourceMem, sourceDescriptor.getArraySizeInBytes(),
                                              cudaMemcpyHostToDevice, copyStream.getStream()));
        } else if (onHost(placement)) {
            ScopedGpu scopedGpu(source.placement.getDeviceNum());
            VEXA_CHECK_STATUS(cudaMemcpyAsync(destMem, sourceMem, sourceDescriptor.getArraySizeInBytes(),
                                              cudaMemcpyDeviceToHost, copyStream.getStream()));
        } else if (source.placement.getDeviceNum() == placement.getDeviceNum()) {
            ScopedGpu scopedGpu(placement.getDeviceNum());
            VEXA_CHECK_STATUS(cudaMemcpyAsync( destMem, sourceMem, sourceDescriptor.getArraySizeInBytes(),
                                              cudaMemcpyDeviceToDevice, copyStream.getStream()));
        } else {
            // Two different GPUs: the peer copy names both devices explicitly, and the
            // destination's GPU is the active one.
            const int destDeviceNum = placement.getDeviceNum();
            const int sourceDeviceNum = source.placement.getDeviceNum();
            ScopedGpu scopedGpu(destDeviceNum);
            VEXA_CHECK_STATUS(cudaMemcpyPeerAsync( destMem, destDeviceNum, sourceMem, sourceDeviceNum,
                                                  sourceDescriptor.getArraySizeInBytes(), copyStream.getStream()));
        }
        return;
    }

    // Types differ but the memory is in one place, so the converter reads the source and writes
    // the destination directly. No staging is needed, and the destination may be smaller in bytes
    // than the source.
    if (source.placement == placement) {
        if (onHost(placement)) {
            ScopedGpu scopedGpu(0);
            TypeConverter::convertType(source, *this, sourceDataType, destDataType, numElements, copyStream);
        } else {
            ScopedGpu scopedGpu(placement.getDeviceNum());
            TypeConverter::convertType(sourceMem, destMem, sourceDataType, destDataType, numElements, copyStream,
                                       placement.getDeviceNum());
        }
        return;
    }

    // A converting copy across placements moves the source's bytes into this tensor's memory and
    // converts them there in place; that memory is the only staging buffer.
    if (destDescriptor.getArraySizeInBytes() < sourceDescriptor.getArraySizeInBytes())
        throw std::runtime_error(
            "Tensor::copyFromAsync refuses preserving cross-placement copies where the destination data type is "
            "smaller than the source data type because that requires a hidden temporary; use an explicit staging "
            "buffer (fast) or a temporary (slow) when this path is intended");
    // The conversion runs on the destination GPU, so this route is stricter than copyFromAsync:
    // converting FP16 on GPU 0 into FP32 on GPU 1 needs a stream of GPU 1, although a plain copy
    // would also take one of GPU 0.
    if (onGpu(placement))
        VEXA_CHECK(placement.getDeviceNum() == copyStream.getGpuNum());
    // A second handle on this tensor's memory. The override belongs to that handle alone, so this
    // tensor keeps its own element type while staging presents the source's. For 100 INT8 elements
    // going into FP32, staging covers the first 100 of the 400 destination bytes.
    Tensor staging(*this);
    staging.overrideDescriptor(sourceDescriptor);
    // Both sides now present the same type, so the nested call takes the plain copy route and
    // returns; it cannot recurse further.
    staging.copyFromAsyncImpl(source, copyStream);
    // Enqueued on the same stream after the transfer, so the conversion finds the source's bytes
    // already in place. Using another stream would lose that order.
    if (onHost(placement))
        TypeConverter::convertType(staging, *this, sourceDataType, destDataType, numElements, copyStream);
    else
        TypeConverter::convertType(destMem, destMem, sourceDataType, destDataType, numElements, copyStream,
                                   placement.getDeviceNum());
}

namespace {

// Wording for the error message below, such as "GPU 1" or "the host".
std::string placementText(const TensorPlacement &placement) {
    return placement.getMemDevice() == TensorPlacement::MemDevices::GPU ? "GPU " + std::to_string(placement.getDeviceNum())
                                                                         : std::string("the host");
}

/// A section copy moves bytes between a host tensor and a GPU tensor of the stream's GPU; anything
/// else would reach the copy engine as an invalid value.
void requireSectionPlacements(const char *operation, const TensorPlacement &host, const TensorPlacement &device,
                              const Stream &stream) {
    // The device side is tested for being on a GPU before its number is compared with the
    // stream's. The message gives all three placements, so a swapped pair of tensors can be
    // recognized from the text.
    if (host.getMemDevice() != TensorPlacement::MemDevices::CPU || !onGpu(device) ||
        device.getDeviceNum() != stream.getGpuNum())
        throw std::invalid_argument(std::string("Tensor::") + operation + " copies between a host tensor and a " +
                                    "tensor on the stream's GPU " + std::to_string(stream.getGpuNum()) +
                                    ", but the host side is on " + placementText(host) + " and the GPU side on " +
                                    placementText(device) + ".");
}

}  // namespace

// This tensor is the host source and dest the GPU side; downloadSection mirrors it. Each check
// throws before the copy is enqueued, so a refused call leaves dest untouched.
void Tensor::uploadSection(Tensor &dest, Stream &stream, uint64_t sourceOffset, uint64_t destOffset,
                           uint64_t sizeBytes) {
    requireSectionPlacements("uploadSection", getPlacement(), dest.getPlacement(), stream);
    requireFlatElements(*this, "Tensor::uploadSection");
    requireFlatElements(dest, "Tensor::uploadSection");
    // The limits come from each tensor's own descriptor; an override does not widen them.
    const uint64_t sourceArraySizeBytes = getArraySizeInBytes();
    const uint64_t destArraySizeBytes = dest.getArraySizeInBytes();
    // The sums of the reported conditions are tested without wrapping.
    if (!sectionFits(sourceOffset, sizeBytes, sourceArraySizeBytes))
        VexaError::throwFailedCheck("sourceOffset + sizeBytes <= sourceArraySizeBytes", __FILE__, __LINE__, __func__);
    if (!sectionFits(destOffset, sizeBytes, destArraySizeBytes))
        VexaError::throwFailedCheck("destOffset + sizeBytes <= destArraySizeBytes", __FILE__, __LINE__, __func__);
    // Offsets count bytes from each handle's first element, not from the start of the allocation,
    // so for a view they are relative to the view.
    char *destMemBytes = static_cast<char *>(dest.getMemPtr<void>());
    const char *sourceMemBytes = static_cast<const char *>(getMemPtr<void>());
    VEXA_CHECK_STATUS(cudaMemcpyAsync(destMemBytes + destOffset, sourceMemBytes + sourceOffset, sizeBytes,
                                      cudaMemcpyHostToDevice, stream.getStream()));
}

// Here this tensor is the host destination and source the GPU side, so the roles of the two
// offsets are reversed against uploadSection. The host bytes may be read only once the stream has
// run the copy.
void Tensor::downloadSection(Tensor &source, Stream &stream, uint64_t sourceOffset, uint64_t destOffset,
                             uint64_t sizeBytes) {
    requireSectionPlacements("downloadSection", getPlacement(), source.getPlacement(), stream);
    requireFlatElements(*this, "Tensor::downloadSection");
    requireFlatElements(source, "Tensor::downloadSection");
    const uint64_t destArraySizeBytes = getArraySizeInBytes();
    const uint64_t sourceArraySizeBytes = source.getArraySizeInBytes();
    // Both ranges are checked separately, since the two tensors can differ in size: 64 bytes may
    // fit the source at offset 0 and still run past the end of the destination.
    if (!sectionFits(destOffset, sizeBytes, destArraySizeBytes))
        VexaError::throwFailedCheck("destOffset + sizeBytes <= destArraySizeBytes", __FILE__, __LINE__, __func__);
    if (!sectionFits(sourceOffset, sizeBytes, sourceArraySizeBytes))
        VexaError::throwFailedCheck("sourceOffset + sizeBytes <= sourceArraySizeBytes", __FILE__, __LINE__, __func__);
    char *destMemBytes = static_cast<char *>(getMemPtr<void>());
    const char *sourceMemBytes = static_cast<const char *>(source.getMemPtr<void>());
    VEXA_CHECK_STATUS(cudaMemcpyAsync(destMemBytes + destOffset, sourceMemBytes + sourceOffset, sizeBytes,
                                      cudaMemcpyDeviceToHost, stream.getStream()));
}

}  // namespace VexaImplementation
