// The tensor handle: typed memory on the host or one GPU, shared by every copy of the handle.
#pragma once

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace VexaImplementation {

class RowPartitionRuntime;
class Stream;

/// A handle to one allocation. Copies share the backing memory (reference counted) and are the same
/// tensor: identity is the instance id taken at construction, which copies and views keep. The
/// memory is released when the last sharing handle goes away. Handles are not synchronized; handles
/// that share memory may be copied and destroyed on different threads.
///
/// Every allocation carries 128 spare bytes after the data and is aligned to at least 16 bytes
/// (kernels that write whole 16-byte vectors rely on both). Host memory is always page-locked and
/// portable, so transfers can be asynchronous on any GPU's streams.
class Tensor {
   public:
    /// Host state of a row partition published on a backing memory; defined by the row-partition
    /// runtime.
    struct RowPartitionHostState;

    /// The allocation shared by every handle on it, with the slots other subsystems attach to it.
    /// Only ever owned through std::shared_ptr.
    struct BackingMemory {
        /// Bookkeeping of row-partition work registered on this memory; defined by the row-partition
        /// runtime, created there on first registration.
        struct RowPartitionLogicalWorkState;

        explicit BackingMemory(TensorPlacement placement);
        /// Releases the memory, reporting instead of throwing, then destroys the logical-work record
        /// and the row-partition host state.
        ~BackingMemory();
        BackingMemory(const BackingMemory &) = delete;
        BackingMemory &operator=(const BackingMemory &) = delete;

        /// Releases `mem` once (it is cleared before the free); throws the CUDA failure text on a
        /// failed free. The calling thread's active device is switched back afterwards.
        void releaseChecked();

        TensorPlacement placement;
        void *mem = nullptr;
        /// Host memory from posix_memalign plus cudaHostRegister (instead of cudaHostAlloc).
        bool hostRegistered = false;
        std::shared_ptr<RowPartitionHostState> rowPartitionHostState;
        std::unique_ptr<RowPartitionLogicalWorkState> logicalWorkRecord;
    };

    /// The uninitialized tensor: no placement, no memory, id 0.
    Tensor();
    /// Allocates at once. `alignmentBytes` 0 means no request; it must otherwise be a power of two.
    /// Host memory above 256-byte alignment comes from posix_memalign and is registered with CUDA;
    /// other host memory from cudaHostAlloc. GPU memory is allocated with the tensor's GPU active,
    /// and the caller's active device is restored.
    Tensor(TensorPlacement placement, TensorDescriptor descriptor, uint32_t alignmentBytes = 0);
    virtual ~Tensor();

    Tensor(const Tensor &) = default;
    Tensor &operator=(const Tensor &) = default;
    /// The source keeps its placement, id and offset but loses its memory: it is uninitialized.
    Tensor(Tensor &&) noexcept = default;
    Tensor &operator=(Tensor &&) noexcept = default;

    /// A new tensor of the same placement and own descriptor with its own memory and a new id.
    /// Contents, offset, custom strides and override are not carried over.
    Tensor clone() const;

    /// Returns this handle to the uninitialized state, releasing its share of the memory now.
    void dropReference();

    bool isInitialized() const { return backingMemory != nullptr; }
    bool uninitialized() const { return backingMemory == nullptr; }

    TensorPlacement getPlacement() const { return placement; }
    uint64_t getTensorId() const { return instanceId; }
    uint64_t getStorageElementOffset() const { return storageElementOffset; }
    bool hasCustomStrides() const { return !customStrides.empty(); }

    /// Identity comparisons on the instance id; both handles must be initialized.
    bool operator==(const Tensor &other) const;
    bool operator!=(const Tensor &other) const;
    bool operator<(const Tensor &other) const;

    /// The own dimensions (an override is not consulted).
    std::vector<uint64_t> getDimensions() const;
    /// The own data type and element count.
    DataType getDataType() const;
    uint64_t getTotalNumElements() const;
    /// The own element count times the element size, without the spare bytes.
    uint64_t getArraySizeInBytes() const;

    // Views and typed pointers. The own descriptor defines the memory layout; an override changes
    // only what getDescriptor() returns. Offsets and strides are counted in elements.

    /// The override while one is set, otherwise the own descriptor.
    TensorDescriptor getDescriptor() const;
    /// Sets an override for getDescriptor(). It must not address more bytes than this handle can
    /// reach in its allocation, since copies move the override's byte size.
    void overrideDescriptor(TensorDescriptor newDescriptor);
    void clearDescriptorOverride();

    /// A handle on the same memory (same id, so it compares equal to this one) presenting
    /// `dimensions` with `stridesElements`, starting `elementOffset` elements after this handle's first
    /// element. Every element it reaches must lie inside the allocation; views may overlap, repeat
    /// (stride 0) or run in any stride order.
    Tensor aliasView(const std::vector<uint64_t> &dimensions, const std::vector<uint64_t> &stridesElements,
                     uint64_t elementOffset) const;
    /// New own dimensions of the same element count; custom strides become the dense strides.
    void reshape(const std::vector<uint64_t> &newDimensions);
    /// The custom strides of a view, else the dense strides of the own dimensions.
    std::vector<uint64_t> getStridesElements() const;
    /// Whether the element strides are the dense strides of the own dimensions (offset aside).
    bool isDenseContiguous() const;
    /// "[2, 3, 4]".
    std::string dimensionsToString() const;

    /// The start of the allocation, without the element offset.
    void *getBaseMemPtr() const;
    /// The address of this handle's first element. T must match the own data type (void: any type;
    /// char: INT8 or UINT8); a mismatch is a failed check.
    template <typename T>
    T *getMemPtr();
    template <typename T>
    const T *getMemPtr() const;

    // Element access on the calling thread, at once; no stream is involved. A short index leaves
    // the trailing coordinates 0. T is not compared with the element type: the bytes are
    // reinterpreted.

    /// The address of one element (host or device).
    template <typename T>
    T *getElementPointer(std::vector<uint64_t> dimensionIndex);
    /// Reads one element of a host tensor; a GPU tensor is refused.
    template <typename T>
    T getElement(std::vector<uint64_t> dimensionIndex);
    /// Writes one element of a host tensor; a GPU tensor is refused.
    template <typename T>
    void setElement(std::vector<uint64_t> dimensionIndex, T value);

    // Copies and transfers (TensorCopies.cpp). Each enqueues its work on the given stream and returns
    // without waiting; the caller keeps both tensors alive until the stream has run it. Copies move
    // the flat element sequence from each tensor's first element, so strided views are refused
    // (materializeTensorViewAsync packs them).

    /// Copies all of `source` into this tensor (equal element counts; dimensions may differ), between
    /// any two placements, converting when the element types differ. A copy touching GPUs runs on a
    /// stream of one of them. A converting copy across placements stages the source's bytes in this
    /// tensor's memory, so the destination must be at least as large in bytes. Copying a tensor onto
    /// itself (or an alias view of it) with the same element type enqueues nothing.
    void copyFromAsync(Tensor source, Stream stream);
    /// Copies sizeBytes bytes from this host tensor at byte sourceOffset into `dest` (a GPU tensor of
    /// the stream's GPU) at byte destOffset. The active device is not switched.
    void uploadSection(Tensor &dest, Stream &stream, uint64_t sourceOffset, uint64_t destOffset, uint64_t sizeBytes);
    /// Copies sizeBytes bytes from `source` (a GPU tensor of the stream's GPU) at byte sourceOffset
    /// into this host tensor at byte destOffset. The active device is not switched.
    void downloadSection(Tensor &source, Stream &stream, uint64_t sourceOffset, uint64_t destOffset,
                         uint64_t sizeBytes);

    // Fills (TensorFills.cpp, GPU kernels in TensorFill.cu). They write the tensor's own element count
    // of its own element type from its first element. Host tensors are filled by a host function on
    // the stream, GPU tensors by kernels or cudaMemsetAsync on it; all return at once, except memset.

    /// Sets the bytes of the first numElements elements (0: all) of a host tensor to `value`, now.
    void memset(int8_t value, uint64_t numElements = 0);
    /// The same in stream order, for host and GPU tensors.
    void memsetAsync(Stream stream, int8_t value, uint64_t numElements = 0);
    /// Writes `value`, converted once to the element type (FillValues::fillValueAs), into every element.
    void fill(double value, Stream stream);
    void fillZero(Stream stream);
    /// Uniformly distributed values between the two bounds (in either order); integer types can
    /// reach both bounds. Not seedable: every call draws fresh seeds.
    void fillRandom(double minValue, double maxValue, Stream stream);
    /// New tensors (no alignment request), filled on `stream`; their contents are defined once the
    /// stream has reached the fill.
    static Tensor zeros(TensorPlacement placement, TensorDescriptor descriptor, Stream stream);
    static Tensor values(TensorPlacement placement, TensorDescriptor descriptor, Stream stream, double value);
    static Tensor randoms(TensorPlacement placement, TensorDescriptor descriptor, Stream stream, double minValue,
                          double maxValue);
    /// A new N x N tensor holding the identity matrix.
    static Tensor identityMatrix(uint32_t N, TensorPlacement placement, DataType dataType, Stream stream);

    /// GPU fill launchers. The constant fill (this tensor on a GPU, whose GPU it makes active) writes
    /// exactly numElements elements from `mem`. The random fill launches with the caller's active
    /// device and draws low + u * (max - min) with u in (0, 1]. The identity diagonal writes ones at
    /// i * (N + 1) of this [N, N] GPU tensor.
    template <typename T>
    void launchFillValueGpuKernel(T value, T *mem, uint64_t numElements, uint32_t gpuNum, Stream stream);
    template <typename T>
    void launchGpuFillRandom(void *mem, uint64_t numElements, double minValue, double maxValue, Stream stream);
    void fillGpuIdentityMatrixOnes(Stream stream);

    /// Per-thread random seeds: `seed` mixed with the calling OpenMP thread number (0 outside a
    /// parallel region), so the threads of one fill start different streams from one seed.
    static uint64_t getThreadIdHash64(uint64_t seed);
    static uint32_t getThreadIdHash(uint32_t seed);

   private:
    friend class RowPartitionRuntime;

    void construct(TensorPlacement placement, TensorDescriptor descriptor, uint32_t alignmentBytes);
    /// The route selection of copyFromAsync; also its own staging step.
    void copyFromAsyncImpl(Tensor source, Stream copyStream);
    void allocateMemory(uint32_t alignmentBytes);
    void allocateHostMemory(uint64_t memBytes, uint32_t alignmentBytes);
    void allocateGpuMemory(uint64_t memBytes);
    /// The number of elements this handle may address from its own first element.
    uint64_t reachableElements() const;

    static std::atomic<uint64_t> nextInstanceId;

    TensorPlacement placement;
    std::shared_ptr<BackingMemory> backingMemory;
    uint64_t storageElementOffset = 0;
    uint64_t storageNumElements = 0;
    std::vector<uint64_t> customStrides;
    uint64_t instanceId = 0;
    TensorDescriptor descriptor;
    bool descriptorOverridden = false;
    TensorDescriptor overriddenDescriptor;
};

template <>
void *Tensor::getElementPointer<void>(std::vector<uint64_t> dimensionIndex);

}  // namespace VexaImplementation
