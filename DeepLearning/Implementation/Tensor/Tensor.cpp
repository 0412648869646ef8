// Tensor construction, allocation, release, identity and clones; see Tensor.h.
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionState.h"
#include "DeepLearning/Implementation/Tensor/SharedOwnership.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/GpuMemoryDiagnostics.h"
#include "Utilities/Common/StatusCheck.h"

#include <cuda_runtime_api.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Added to every payload by allocateMemory, so a tensor of 4096 payload bytes requests 4224;
// getArraySizeInBytes does not include it.
constexpr uint64_t spareBytesAfterData = 128;
// Host memory up to this alignment comes from cudaHostAlloc, whose blocks are page aligned.
constexpr uint32_t largestPinnedAllocationAlignment = 256;

// A power of two has one bit set, which subtracting 1 clears: 64 & 63 is 0, while 96 & 95 leaves
// 64. Zero needs its own test because the mask alone would accept it.
bool isPow2(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Builds one message from everything known about the failure and throws it as std::runtime_error.
// `memBytes` includes the spare bytes, so "requested" exceeds "tensor_payload" by 128 bytes. The
// memory figures appear only when the query succeeded, and `restoreStatus` is cudaSuccess when no
// device switch had to be undone.
[[noreturn]] void throwGpuAllocationFailure(cudaError_t mallocStatus, int gpuNum, uint64_t memBytes,
                                            const TensorDescriptor &descriptor, bool memInfoValid, size_t freeBytes,
                                            size_t totalBytes, const std::string &allocationContext,
                                            cudaError_t restoreStatus) {
    const auto name = [](cudaError_t status) {
        const char *text = cudaGetErrorName(status);
        return text != nullptr ? text : "cudaErrorUnknown";
    };
    const auto description = [](cudaError_t status) {
        const char *text = cudaGetErrorString(status);
        return text != nullptr ? text : "<no description>";
    };
    std::ostringstream message;
    message << "GPU tensor allocation failed with " << name(mallocStatus) << " (" << static_cast<int>(mallocStatus)
            << "): " << description(mallocStatus) << "; gpu=" << gpuNum
            << "; requested=" << formatGpuMemoryBytes(memBytes)
            << "; tensor_payload=" << formatGpuMemoryBytes(descriptor.getArraySizeInBytes())
            << "; dtype=" << TensorDescriptor::getElementTypeName(descriptor.getDataType())
            << "; dims=" << descriptor.toString();
    if (memInfoValid)
        message << "; free_before_failure=" << formatGpuMemoryBytes(freeBytes)
                << "; total=" << formatGpuMemoryBytes(totalBytes);
    if (!allocationContext.empty())
        message << "; allocation_context=\"" << allocationContext << "\"";
    if (restoreStatus != cudaSuccess)
        message << "; additionally failed to restore CUDA device with " << name(restoreStatus) << ": "
                << description(restoreStatus);
    throw std::runtime_error(message.str());
}

}  // namespace

// Starts at 1, which leaves 0 for a handle that dropReference has emptied. Being atomic, it gives
// tensors constructed on different threads distinct ids.
std::atomic<uint64_t> Tensor::nextInstanceId{1};

Tensor::BackingMemory::BackingMemory(TensorPlacement placement) : placement(placement) {}

// A destructor must not throw, so a failed status inside releaseChecked is written to standard
// error and the attachments are still reset.
Tensor::BackingMemory::~BackingMemory() {
    SharedOwnership::releaseReportingFailure("Tensor", "release backing memory", [this] { releaseChecked(); });
    // The attachments describe the memory, so they go after it.
    logicalWorkRecord.reset();
    rowPartitionHostState.reset();
}

// Frees the block with the call that matches how it was allocated, and does nothing when `mem` is
// null, as after a failed allocation. The choice rests on this object's own placement and
// `hostRegistered`, since the tensor that allocated the block may be gone.
void Tensor::BackingMemory::releaseChecked() {
    if (mem == nullptr)
        return;
    if (placement.getMemDevice() == TensorPlacement::MemDevices::CPU) {
        // Cleared before the free, so the memory is released exactly once whatever happens next.
        void *memory = mem;
        mem = nullptr;
        if (hostRegistered) {
            hostRegistered = false;
            // The status is kept rather than checked at once, so that a failed unregister cannot
            // skip the std::free below it.
            const cudaError_t unregisterStatus = cudaHostUnregister(memory);
            std::free(memory);
            VEXA_CHECK_STATUS(unregisterStatus);
        } else {
            VEXA_CHECK_STATUS(cudaFreeHost(memory));
        }
        return;
    }
    VEXA_CHECK(placement.getMemDevice() == TensorPlacement::MemDevices::GPU);

    // The block is freed with its own GPU current, and the calling thread then gets its previous
    // device back.
    int previousGpuNum = -1;
    VEXA_CHECK_STATUS(cudaGetDevice(&previousGpuNum));
    const int targetGpuNum = placement.getDeviceNum();
    if (previousGpuNum == targetGpuNum) {
        void *memory = mem;
        mem = nullptr;
        const cudaError_t freeStatus = cudaFree(memory);
        VEXA_CHECK_STATUS(freeStatus);
        return;
    }
    VEXA_CHECK_STATUS(cudaSetDevice(targetGpuNum));
    void *memory = mem;
    mem = nullptr;
    const cudaError_t freeStatus = cudaFree(memory);
    // The device is restored before either status is checked; otherwise a failed free would leave
    // the thread on the target GPU. If both calls failed, the free is the one reported.
    const cudaError_t restoreStatus = cudaSetDevice(previousGpuNum);
    VEXA_CHECK_STATUS(freeStatus);
    VEXA_CHECK_STATUS(restoreStatus);
}

Tensor::Tensor() = default;

Tensor::Tensor(TensorPlacement placement, TensorDescriptor descriptor, uint32_t alignmentBytes) {
    construct(placement, std::move(descriptor), alignmentBytes);
}

Tensor::~Tensor() = default;

// Resets the handle to a dense, unstrided view at element offset 0 over new memory. The backing
// memory is created before allocateMemory, which requires it to exist and be empty. If the
// allocation throws, its `mem` is still null and there is nothing to free.
void Tensor::construct(TensorPlacement placement, TensorDescriptor descriptor, uint32_t alignmentBytes) {
    placement.checkValidForTensor("construct");
    this->placement = placement;
    this->descriptor = std::move(descriptor);
    storageElementOffset = 0;
    // Reads the member, because the parameter of the same name has just been moved from.
    storageNumElements = this->descriptor.getTotalNumElements();
    customStrides.clear();
    descriptorOverridden = false;
    backingMemory = std::make_shared<BackingMemory>(placement);
    instanceId = nextInstanceId.fetch_add(1);
    allocateMemory(alignmentBytes);
}

// Sizes the request and hands it to the allocator for the placement. A tensor without elements is
// refused. `alignmentBytes` of 0 means no particular alignment; other values must be powers of
// two, and only the host path uses them.
void Tensor::allocateMemory(uint32_t alignmentBytes) {
    VEXA_CHECK(backingMemory != nullptr);
    // Overwriting a non-null pointer would leak its block.
    VEXA_CHECK(backingMemory->mem == nullptr);
    // Allocation follows the tensor's placement but release follows the backing memory's, so a
    // mismatch would free the block with the wrong call or on the wrong GPU.
    VEXA_CHECK(backingMemory->placement == placement);
    const uint64_t numElements = descriptor.getTotalNumElements();
    VEXA_CHECK(numElements > 0);
    if (alignmentBytes != 0)
        VEXA_CHECK(isPow2(alignmentBytes));

    uint64_t memBytes = 0;
    // Without this check a payload of 2^64 - 100 bytes would wrap to a request of 28 bytes and
    // succeed.
    if (__builtin_add_overflow(descriptor.getArraySizeInBytes(), spareBytesAfterData, &memBytes))
        throw std::overflow_error("Tensor allocation of " + std::to_string(descriptor.getArraySizeInBytes()) +
                                  " bytes plus its spare bytes does not fit in 64 bits.");
    if (placement.getMemDevice() == TensorPlacement::MemDevices::CPU) {
        allocateHostMemory(memBytes, alignmentBytes);
        return;
    }
    VEXA_CHECK(placement.getMemDevice() == TensorPlacement::MemDevices::GPU);
    allocateGpuMemory(memBytes);
}

// Both paths give page-locked memory usable from every CUDA device. An alignment of 256 still goes
// to cudaHostAlloc, while 512 takes aligned heap memory and registers it.
void Tensor::allocateHostMemory(uint64_t memBytes, uint32_t alignmentBytes) {
    if (alignmentBytes > largestPinnedAllocationAlignment) {
        void *pointer = nullptr;
        // posix_memalign returns its error code instead of setting errno, so `result` is what
        // strerror receives.
        int result = posix_memalign(&pointer, alignmentBytes, memBytes);
        if (result == 0 && pointer == nullptr)
            result = ENOMEM;
        if (result != 0)
            throw std::runtime_error(std::string("posix_memalign failed: ") + std::strerror(result));
        const cudaError_t registerStatus = cudaHostRegister(pointer, memBytes, cudaHostRegisterPortable);
        if (registerStatus != cudaSuccess) {
            // The backing memory does not own the pointer yet, so it has to be freed here before
            // the check throws.
            std::free(pointer);
            VEXA_CHECK_STATUS(registerStatus);
        }
        backingMemory->mem = pointer;
        // Tells releaseChecked to unregister and std::free this block instead of passing it to
        // cudaFreeHost.
        backingMemory->hostRegistered = true;
        return;
    }
    const cudaError_t status = cudaHostAlloc(&backingMemory->mem, memBytes, cudaHostAllocPortable);
    if (status != cudaSuccess) {
        // Never let a failed call's output reach the release path.
        backingMemory->mem = nullptr;
        throwFailedStatus(status, __FILE__, __LINE__, "cudaHostAlloc(&backingMemory->mem, memBytes, cudaHostAllocPortable)");
    }
}

// Allocates with the target GPU current and gives the caller its previous device back on success
// and on failure alike.
void Tensor::allocateGpuMemory(uint64_t memBytes) {
    int previousGpuNum = -1;
    VEXA_CHECK_STATUS(cudaGetDevice(&previousGpuNum));
    const int targetGpuNum = placement.getDeviceNum();
    const bool switched = previousGpuNum != targetGpuNum;
    if (switched)
        VEXA_CHECK_STATUS(cudaSetDevice(targetGpuNum));

    const cudaError_t mallocStatus = cudaMalloc(&backingMemory->mem, memBytes);
    if (mallocStatus == cudaSuccess) {
        if (switched) {
            // The memory stays owned by the backing memory, which frees it as the throw unwinds.
            const cudaError_t restoreStatus = cudaSetDevice(previousGpuNum);
            VEXA_CHECK_STATUS(restoreStatus);
        }
        return;
    }

    // Keeps the release path from freeing whatever the failed call left in the pointer.
    backingMemory->mem = nullptr;
    // An out-of-memory failure is reported by the exception below; leaving it pending would make
    // the next unrelated launch check fail with it.
    (void)cudaGetLastError();
    size_t freeBytes = 0;
    size_t totalBytes = 0;
    // Queried before the device is restored, because cudaMemGetInfo describes the current device
    // and the figures must be those of the target GPU.
    const bool memInfoValid = cudaMemGetInfo(&freeBytes, &totalBytes) == cudaSuccess;
    if (!memInfoValid) {
        freeBytes = 0;
        totalBytes = 0;
        (void)cudaGetLastError();
    }
    const std::string allocationContext = currentGpuAllocationContext();
    cudaError_t restoreStatus = cudaSuccess;
    if (switched) {
        // A failure here is passed on rather than thrown, so the allocation failure stays the main
        // error.
        restoreStatus = cudaSetDevice(previousGpuNum);
        if (restoreStatus != cudaSuccess)
            (void)cudaGetLastError();
    }
    throwGpuAllocationFailure(mallocStatus, targetGpuNum, memBytes, descriptor, memInfoValid, freeBytes, totalBytes,
                              allocationContext, restoreStatus);
}

// Allocates a new tensor with the same placement and descriptor, its own memory and a new instance
// id. The elements are not copied, and an alignment requested for the source is not carried over.
// An uninitialized tensor yields another one.
Tensor Tensor::clone() const {
    if (uninitialized())
        return Tensor();
    return Tensor(placement, descriptor, 0);
}

// Returns the handle to an empty state, keeping only the device number. The memory itself is freed
// only if this was the last reference to it.
void Tensor::dropReference() {
    placement = TensorPlacement(static_cast<TensorPlacement::MemDevices>(0), placement.getDeviceNum());
    backingMemory.reset();
    storageElementOffset = 0;
    storageNumElements = 0;
    customStrides.clear();
    instanceId = 0;
    descriptor = TensorDescriptor();
    descriptorOverridden = false;
    overriddenDescriptor = TensorDescriptor();
}

// Compares identity, not contents: two tensors holding equal values but constructed separately
// differ.
bool Tensor::operator==(const Tensor &other) const {
    VEXA_CHECK(!uninitialized());
    VEXA_CHECK(!other.uninitialized());
    return instanceId == other.instanceId;
}

bool Tensor::operator!=(const Tensor &other) const {
    VEXA_CHECK(!uninitialized());
    VEXA_CHECK(!other.uninitialized());
    return instanceId != other.instanceId;
}

// Orders by instance id, so among tensors set up by construct the one that drew its id earlier
// comes first.
bool Tensor::operator<(const Tensor &other) const {
    VEXA_CHECK(!uninitialized());
    VEXA_CHECK(!other.uninitialized());
    return instanceId < other.instanceId;
}

std::vector<uint64_t> Tensor::getDimensions() const {
    VEXA_CHECK(!uninitialized());
    return descriptor.getDimensions();
}

DataType Tensor::getDataType() const {
    VEXA_CHECK(!uninitialized());
    return descriptor.getDataType();
}

uint64_t Tensor::getTotalNumElements() const {
    VEXA_CHECK(!uninitialized());
    return descriptor.getTotalNumElements();
}

// The payload alone; the allocation behind it is larger by the spare bytes.
uint64_t Tensor::getArraySizeInBytes() const {
    VEXA_CHECK(!uninitialized());
    return descriptor.getArraySizeInBytes();
}

}  // namespace VexaImplementation
