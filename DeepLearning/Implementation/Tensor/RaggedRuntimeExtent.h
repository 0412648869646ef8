// The run-time extent of ragged values for kernel launchers: where on the GPU the active value count
// lies, the capacity that bounds it and the elements of one value.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/CudaDriver/CudaGraphDynamicGrid.h"

#include <cstdint>

namespace VexaImplementation {

// Note [Ragged runtime extents]
// Kernels over ragged values run inside captured graphs whose launch shapes are fixed at capture,
// while the values in use change with every batch and are known on the device only (the last device
// offset). A launcher either covers the capacity and lets each thread compare its index with the
// device count, or points a device-updatable kernel node at the count so that its grid is set on the
// device before it runs. Either way no host synchronisation is needed and the graph stays valid.

/// Every failure here is std::invalid_argument naming the broken rule.
struct RaggedRuntimeExtent {
    /// One uint32 or uint64 element of shape [1] on a GPU, usually a view of the device offsets at
    /// index batchSize.
    Tensor activeValueCount;
    /// Capacity in values; non-zero in a usable extent.
    uint64_t maxActiveValues = 0;
    /// Elements of one value; non-zero.
    uint64_t elementsPerValue = 1;

    /// Throws at the first broken rule: initialized, non-zero sizes, GPU, dense, shape [1], uint32
    /// or uint64.
    void validate() const;
    /// maxActiveValues * elementsPerValue; throws when it does not fit in 64 bits.
    uint64_t maxLaunchElements() const;
    /// Blocks of blockDimX threads covering maxLaunchElements; throws for blockDimX 0 and for a grid
    /// outside 1 .. 2147483647, the largest gridDim.x a device accepts.
    uint32_t maxGridDimX(uint32_t blockDimX) const;
};

/// The one-element view of device `offsets` at index batchSize: the count where the kernels that
/// write the offsets leave it.
Tensor rowPartitionActiveValueCount(const Tensor &offsets, uint64_t batchSize);
/// The extent of the values partitioned by device `offsets`.
RaggedRuntimeExtent raggedRuntimeExtentFromOffsets(const Tensor &offsets, uint64_t batchSize, uint64_t maxActiveValues,
                                                   uint64_t elementsPerValue);
/// The extent over a device count, validated.
RaggedRuntimeExtent raggedRuntimeExtentFromActiveValueCount(const Tensor &activeValueCount, uint64_t maxActiveValues,
                                                            uint64_t elementsPerValue);
/// The descriptor that sizes `targetNode`'s 1-D grid from the extent's device count, for
/// launchUpdateDeviceGrid1DFromScalar; the node must be initialized and on the count's GPU.
DynamicGrid1DFromScalarDescriptor raggedRuntimeExtentDynamicGrid1DDescriptor(
    const RaggedRuntimeExtent &extent, const DeviceUpdatableKernelNodeDeviceHandle *targetNode,
    uint32_t targetBlockDimX, uint32_t minGridDimX);

}  // namespace VexaImplementation
