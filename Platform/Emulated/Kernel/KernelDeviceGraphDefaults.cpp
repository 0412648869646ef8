// Weak defaults of the device runtime's graph calls: the graph emulation defines the real ones in
// the same library (a strong definition replaces these at link time). Without it, a kernel that
// calls them is not part of a graph, which the device runtime reports as an invalid value.
#include "Device/DeviceGraphFunctions.h"

extern "C" {
__attribute__((weak)) void cudaGraphSetConditional(cudaGraphConditionalHandle, unsigned int) {}
__attribute__((weak)) cudaError_t cudaGraphKernelNodeSetGridDim(cudaGraphDeviceNode_t, dim3) { return cudaErrorInvalidValue; }
__attribute__((weak)) cudaError_t cudaGraphKernelNodeSetEnabled(cudaGraphDeviceNode_t, bool) { return cudaErrorInvalidValue; }
__attribute__((weak)) cudaError_t cudaGraphKernelNodeSetParam(cudaGraphDeviceNode_t, size_t, const void *, size_t) {
    return cudaErrorInvalidValue;
}
}
