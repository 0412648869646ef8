// Sizing a device-updatable kernel node's grid on the GPU from a count in device memory, so a later
// kernel of the same graph runs with a grid that fits the work without a host round trip.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>

namespace VexaImplementation {

class DeviceUpdatableKernelNodeDeviceHandle;

/// The bit an update kernel ORs into its error word when the device runtime refuses the new grid;
/// the node then keeps the grid it had, and the word stays set until the caller clears it.
constexpr uint32_t DYNAMIC_GRID_UPDATE_FAILED = 1u;

/// Grid x = ceil(count * itemsPerCount / targetBlockDimX) clamped to [minGridDimX, maxGridDimX].
struct DynamicGrid1DFromScalarDescriptor {
    /// Its device slot holds the node to update (uploaded before the update kernel runs).
    const DeviceUpdatableKernelNodeDeviceHandle *targetNode = nullptr;
    /// One uint16, uint32 or uint64 element of shape [1] on the target GPU.
    Tensor countTensor;
    uint64_t itemsPerCount = 0;
    uint32_t targetBlockDimX = 0;
    uint32_t minGridDimX = 0;
    uint32_t maxGridDimX = 0;
    /// Optional (uninitialized: not reported): one UINT32 element of shape [1] on the target GPU.
    Tensor errorWord;
};

/// Grid (count * gridDimXPerRow clamped to [minGridDimX, maxGridDimX], gridDimY, 1).
struct DynamicGrid2DFromScalarDescriptor {
    const DeviceUpdatableKernelNodeDeviceHandle *targetNode = nullptr;
    Tensor countTensor;
    uint32_t gridDimY = 0;
    uint64_t gridDimXPerRow = 0;
    uint32_t minGridDimX = 0;
    uint32_t maxGridDimX = 0;
    /// Checked on the host only: gridDimY must not exceed it.
    uint32_t maxGridDimY = 0;
    /// As in DynamicGrid1DFromScalarDescriptor.
    Tensor errorWord;
};

/// Enqueue on `stream` a one-thread kernel that sets the target node's grid from the count when it
/// runs; meant to be captured into the graph that holds the node, before the node. Throw
/// std::invalid_argument for a bad descriptor (an error word that is not one uint32 on the GPU included) before anything is enqueued, and the CUDA failure
/// text when the launch fails. Switch to the stream's GPU and back.
void launchUpdateDeviceGrid1DFromScalar(const DynamicGrid1DFromScalarDescriptor &descriptor, Stream stream);
void launchUpdateDeviceGrid2DFromScalar(const DynamicGrid2DFromScalarDescriptor &descriptor, Stream stream);

}  // namespace VexaImplementation
