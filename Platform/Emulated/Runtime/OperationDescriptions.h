// What each kind of stream operation carries in StreamOperation::description, so that graph capture
// can rebuild the operation as a graph node.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>

namespace VexaEmulation {

/// OperationKind::EventRecord and OperationKind::EventWait.
struct EventOperationDescription {
    cudaEvent_t event = nullptr;
    /// cudaEventRecordWithFlags / cudaStreamWaitEvent flags (cudaEventRecordExternal,
    /// cudaEventWaitExternal).
    unsigned flags = 0;
};

/// OperationKind::HostFunction: cudaLaunchHostFunc's function and argument.
struct HostFunctionDescription {
    cudaHostFn_t function = nullptr;
    void *userData = nullptr;
};

/// OperationKind::Memcpy: a 2-D copy (a 1-D copy has height 1 and pitches equal to the width).
/// While a stream is capturing, the operation reads its source when it runs (no call-time staging).
struct MemcpyDescription {
    void *dst = nullptr;
    size_t dstPitch = 0;
    const void *src = nullptr;
    size_t srcPitch = 0;
    size_t widthBytes = 0;
    size_t height = 1;
    cudaMemcpyKind kind = cudaMemcpyDefault;
    /// Devices of a cudaMemcpyPeerAsync copy; -1 for other copies.
    int dstDevice = -1;
    int srcDevice = -1;
};

/// OperationKind::Memset: the fields of cudaMemsetParams.
struct MemsetDescription {
    void *dst = nullptr;
    size_t pitch = 0;
    unsigned value = 0;
    unsigned elementSize = 1;
    size_t width = 0;
    size_t height = 1;
};

}  // namespace VexaEmulation
