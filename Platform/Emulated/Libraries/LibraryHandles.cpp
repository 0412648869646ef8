// The registries of the emulated library handles.
#include "Libraries/LibraryHandles.h"

#include "Runtime/StreamOperation.h"

namespace VexaEmulation {

// Builds one process-wide registry per kind of library handle on first use, and decides whether a
// stream suits a device. The registries are heap objects behind function-local statics, so their
// construction is thread-safe and no destructor runs at exit. Their bases lie 0x100000000 apart,
// which at 16 per handle leaves each kind about 268 million values.
HandleRegistry<cublasHandle_t, CublasHandleState> &cublasHandles() {
    static auto *registry = new HandleRegistry<cublasHandle_t, CublasHandleState>(0x7eb100000000ull);
    return *registry;
}

HandleRegistry<cublasLtHandle_t, CublasLtHandleState> &cublasLtHandles() {
    static auto *registry = new HandleRegistry<cublasLtHandle_t, CublasLtHandleState>(0x7eb200000000ull);
    return *registry;
}

HandleRegistry<cudnnHandle_t, CudnnHandleState> &cudnnHandles() {
    static auto *registry = new HandleRegistry<cudnnHandle_t, CudnnHandleState>(0x7eb300000000ull);
    return *registry;
}

HandleRegistry<cusparseHandle_t, CusparseHandleState> &cusparseHandles() {
    static auto *registry = new HandleRegistry<cusparseHandle_t, CusparseHandleState>(0x7eb400000000ull);
    return *registry;
}

bool streamUsableOnDevice(cudaStream_t stream, int device, bool &streamExists) {
    if (stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread) {
        streamExists = true;
        return true;  // resolved against the current device when work is issued
    }
    // A negative device means an unknown stream, so streamExists separates that case from a live
    // stream of another device.
    int streamDevice = deviceOfStream(stream);
    streamExists = streamDevice >= 0;
    return streamDevice == device;
}

}  // namespace VexaEmulation
