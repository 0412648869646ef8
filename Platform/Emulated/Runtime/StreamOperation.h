// The contract between the emulated runtime's streams and everything that puts work on them:
// kernel launches, copies, host functions, library calls and graph capture all submit a
// StreamOperation through submitToStream.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace VexaEmulation {

/// What a stream operation is; graph capture turns each kind into the matching graph node.
enum class OperationKind {
    Kernel,
    Memcpy,
    Memset,
    HostFunction,
    EventRecord,
    EventWait,
    LibraryCall,
    Empty,
};

/// One unit of work in stream order. `execute` runs on the stream's runner after every earlier
/// operation of the stream has finished. It returns cudaSuccess or the error the work raised; a
/// sticky error (e.g. a kernel fault) poisons the device as on real hardware.
struct StreamOperation {
    OperationKind kind = OperationKind::Empty;
    std::function<cudaError_t()> execute;
    /// Kind-specific description (for example a kernel's node parameters) read by graph capture
    /// and node queries; may be null.
    std::shared_ptr<const void> description;
    /// Set by the submitter for work known to take microseconds and to wait for nothing (a kernel that
    /// ran briefly last time, a small copy or set, an event record or wait): the submitting thread may
    /// run it itself (Note [Work run by its submitter] in Streams.h).
    bool brief = false;
    /// Set for work that changes no device memory and reads none (a set of zeros over a block no work
    /// has touched yet, which reads as zeros already): queueing it opens and closes no blocks (Note
    /// [Slab slots opened before device work] in DeviceMemory.cpp).
    bool leavesMemoryAsIs = false;
    /// The kernel's or library call's label in the operation timeline, set only while it records.
    const char *label = nullptr;
};

/// Copies and sets up to this size are brief: at most some 15 microseconds (a batch of 32 images of
/// 28 x 28 floats, 100 KB, copies in 5), less than a hand-off to a sleeping runner (20 to 130).
constexpr size_t briefTransferBytes = 256 << 10;

/// Validates `stream` (null is the legacy default stream, cudaStreamPerThread the per-thread one) and
/// enqueues `operation` in its order, or appends it to the capture graph when the stream is
/// capturing. Returns without waiting; the error is the launch-time error, never the work's own.
cudaError_t submitToStream(cudaStream_t stream, StreamOperation operation);

/// The device a stream belongs to (null and the per-thread stream: the calling thread's current
/// device), or -1 when the stream is unknown or destroyed.
int deviceOfStream(cudaStream_t stream);

}  // namespace VexaEmulation
