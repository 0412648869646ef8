// Checks and factories of ragged runtime extents; see Note [Ragged runtime extents].
#include "DeepLearning/Implementation/Tensor/RaggedRuntimeExtent.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/CudaDriver/CudaGraph.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

/// The largest gridDim.x a device accepts; the 32-bit field itself would hold twice as much.
constexpr uint64_t kMaxGridDimX = 2147483647ull;

// Turns the device-resident count of active ragged values into launch bounds for kernels. An
// extent pairs a one-element GPU view of the count with a fixed capacity and the elements per
// value; it is built from an offsets tensor, a ready count tensor or a row partition. The grid
// bounds come from the capacity, so they do not depend on the current batch's count. The
// descriptor function passes both on: the count tensor to read on the device and the capacity grid
// as the ceiling.
uint32_t gridCovering(uint64_t elements, uint32_t blockDimX) {
    // Rounds up without forming elements + blockDimX - 1, which could wrap near the 64-bit limit.
    // 1000 elements in blocks of 256 give 3 with remainder 232, so 4 blocks; 1024 elements also
    // give 4. Both callers rule out blockDimX 0 before the division.
    const uint64_t grid = elements / blockDimX + (elements % blockDimX != 0 ? 1 : 0);
    // Zero elements give grid 0 and fail here too; past this test the cast to 32 bits cannot
    // truncate.
    if (grid < 1 || grid > kMaxGridDimX)
        throw std::invalid_argument("ragged runtime extent max gridDim.x exceeds CUDA 1D grid range.");
    return static_cast<uint32_t>(grid);
}

bool isOffsetsType(DataType dataType) { return dataType == DataType::UINT32 || dataType == DataType::UINT64; }

}  // namespace

// Looks at metadata alone: the count stays on the device, so its value is not compared with
// maxActiveValues.
void RaggedRuntimeExtent::validate() const {
    if (!activeValueCount.isInitialized())
        throw std::invalid_argument("ragged runtime extent activeValueCount tensor is not initialized.");
    if (maxActiveValues == 0)
        throw std::invalid_argument("ragged runtime extent maxActiveValues must be non-zero.");
    if (elementsPerValue == 0)
        throw std::invalid_argument("ragged runtime extent elementsPerValue must be non-zero.");
    if (activeValueCount.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::invalid_argument("ragged runtime extent activeValueCount tensor must live on GPU memory.");
    if (!activeValueCount.isDenseContiguous())
        throw std::invalid_argument("ragged runtime extent activeValueCount tensor must be dense contiguous.");
    // Exactly rank 1 with one element; a [1, 1] tensor fails although it also holds a single
    // count.
    if (activeValueCount.getDimensions() != std::vector<uint64_t>{1})
        throw std::invalid_argument("ragged runtime extent activeValueCount tensor must have shape [1].");
    if (!isOffsetsType(activeValueCount.getDataType()))
        throw std::invalid_argument("ragged runtime extent activeValueCount dtype must be UINT32 or UINT64.");
}

uint64_t RaggedRuntimeExtent::maxLaunchElements() const {
    uint64_t elements = 0;
    // The builtin returns true when the product does not fit. A wrapped product would give a grid
    // too small to cover the capacity.
    if (__builtin_mul_overflow(maxActiveValues, elementsPerValue, &elements))
        throw std::invalid_argument("ragged runtime extent max launch elements overflows uint64_t.");
    return elements;
}

// 100 values of 64 elements with 256 threads per block give 6400 / 256 = 25 blocks. validate is
// not called here; a zero capacity is caught as grid 0.
uint32_t RaggedRuntimeExtent::maxGridDimX(uint32_t blockDimX) const {
    if (blockDimX == 0)
        throw std::invalid_argument("ragged runtime extent blockDimX must be non-zero.");
    return gridCovering(maxLaunchElements(), blockDimX);
}

// The offset at index batchSize is the end of the last row and so the total. For offsets [0, 3, 3,
// 7] and batch size 3, the view covers the 7.
Tensor rowPartitionActiveValueCount(const Tensor &offsets, uint64_t batchSize) {
    if (!offsets.isInitialized())
        throw std::invalid_argument("ragged runtime extent offsets tensor is not initialized.");
    if (offsets.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::invalid_argument("ragged runtime extent offsets tensor must live on GPU memory.");
    if (!offsets.isDenseContiguous())
        throw std::invalid_argument("ragged runtime extent offsets tensor must be dense contiguous.");
    if (offsets.getDimensions().size() != 1)
        throw std::invalid_argument("ragged runtime extent offsets tensor must be rank 1.");
    // At the maximum, batchSize + 1 in the next check would wrap to 0 and every tensor would pass
    // it.
    if (batchSize == std::numeric_limits<uint64_t>::max())
        throw std::invalid_argument("ragged runtime extent batch_size overflows offsets element count.");
    // The tensor may be longer than needed; the count is read at index batchSize, not at the
    // tensor's end.
    if (offsets.getTotalNumElements() < batchSize + 1)
        throw std::invalid_argument("ragged runtime extent offsets tensor does not contain batch_size + 1 elements.");
    if (!isOffsetsType(offsets.getDataType()))
        throw std::invalid_argument("ragged runtime extent offsets dtype must be UINT32 or UINT64.");
    // The view aliases the offsets' memory, so a count written there later by a kernel is seen
    // through the extent without rebuilding it.
    return offsets.aliasView({1}, {1}, batchSize);
}

RaggedRuntimeExtent raggedRuntimeExtentFromOffsets(const Tensor &offsets, uint64_t batchSize, uint64_t maxActiveValues,
                                                   uint64_t elementsPerValue) {
    if (maxActiveValues == 0)
        throw std::invalid_argument("ragged runtime extent max_total_values must be non-zero.");
    if (elementsPerValue == 0)
        throw std::invalid_argument("ragged runtime extent elements_per_value must be non-zero.");
    // No validate call: the checks on the offsets and the two sizes already cover its rules for
    // this view.
    return RaggedRuntimeExtent{rowPartitionActiveValueCount(offsets, batchSize), maxActiveValues, elementsPerValue};
}

RaggedRuntimeExtent raggedRuntimeExtentFromActiveValueCount(const Tensor &activeValueCount, uint64_t maxActiveValues,
                                                            uint64_t elementsPerValue) {
    RaggedRuntimeExtent extent{activeValueCount, maxActiveValues, elementsPerValue};
    // The count tensor comes straight from the caller, so the full set of rules has to be checked
    // here.
    extent.validate();
    return extent;
}

DynamicGrid1DFromScalarDescriptor raggedRuntimeExtentDynamicGrid1DDescriptor(
    const RaggedRuntimeExtent &extent, const DeviceUpdatableKernelNodeDeviceHandle *targetNode,
    uint32_t targetBlockDimX, uint32_t minGridDimX) {
    // The extent's fields are public and may have been filled by hand, so it is checked before its
    // placement is read below.
    extent.validate();
    if (targetNode == nullptr || targetNode->getDeviceNode() == nullptr)
        throw std::invalid_argument(
            "ragged runtime extent dynamic-grid descriptor requires an initialized target-node handle.");
    if (targetNode->getGpuNum() != static_cast<int32_t>(extent.activeValueCount.getPlacement().getDeviceNum()))
        throw std::invalid_argument(
            "ragged runtime extent dynamic-grid target-node handle must live on the active-count GPU.");
    if (targetBlockDimX == 0)
        throw std::invalid_argument("ragged runtime extent dynamic-grid target blockDim.x must be non-zero.");
    if (minGridDimX == 0)
        throw std::invalid_argument("ragged runtime extent dynamic-grid min gridDim.x must be non-zero.");
    DynamicGrid1DFromScalarDescriptor descriptor;
    // Only the pointer is stored, so the handle must outlive every use of the descriptor.
    descriptor.targetNode = targetNode;
    descriptor.countTensor = extent.activeValueCount;
    descriptor.itemsPerCount = extent.elementsPerValue;
    descriptor.targetBlockDimX = targetBlockDimX;
    descriptor.minGridDimX = minGridDimX;
    // The ceiling uses the target kernel's own block size, so a descriptor made for one blockDim.x
    // does not fit a kernel with another.
    descriptor.maxGridDimX = gridCovering(extent.maxLaunchElements(), targetBlockDimX);
    return descriptor;
}

RaggedRuntimeExtent RowPartitionRuntime::getRuntimeExtent(uint64_t elementsPerValue) const {
    requireInitialized();
    // A batch must be bound even though the extent reads the count on the device: launching over a
    // partition no producer has published for this batch would read stale offsets.
    (void)requireHostOffsets();
    // A partition can have host offsets and still no device tensor; that is a state error, hence
    // runtime_error and not invalid_argument.
    if (!offsets.isInitialized())
        throw std::runtime_error(
            "RowPartitionRuntime has no device active-count/offsets representation for runtime extent execution.");
    if (getMaxTotalValues() == 0)
        throw std::invalid_argument("ragged runtime extent max_total_values must be non-zero.");
    if (elementsPerValue == 0)
        throw std::invalid_argument("ragged runtime extent elements_per_value must be non-zero.");
    return RaggedRuntimeExtent{rowPartitionActiveValueCount(offsets, getBatchSize()), getMaxTotalValues(),
                               elementsPerValue};
}

}  // namespace VexaImplementation
