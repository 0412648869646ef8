// The hook through which stream capture takes over a stream: while a stream has a capture sink,
// submitToStream hands every operation to the sink instead of running it.
#pragma once

#include "Runtime/StreamOperation.h"

#include <cuda_runtime.h>

#include <memory>

namespace VexaEmulation {

/// Receives the operations submitted to a capturing stream (one sink per capture sequence; streams
/// that join the capture share it).
class StreamCaptureSink {
public:
    virtual ~StreamCaptureSink();
    /// Takes `operation`, submitted to the capturing `stream`, into the capture. The result is
    /// returned by the entry point that submitted it.
    virtual cudaError_t append(cudaStream_t stream, StreamOperation operation) = 0;
    /// Called when an entry point that is illegal during capture is used on the capturing `stream`
    /// (cudaStreamSynchronize, cudaStreamQuery). The result (by default
    /// cudaErrorStreamCaptureUnsupported) is returned by that entry point;
    /// a sink may invalidate its capture here.
    virtual cudaError_t illegalOperation(cudaStream_t stream, const char *entryPoint);
    /// Called when work submitted to the legacy default stream would have to wait for the capturing
    /// blocking `stream` (Note [Legacy default stream]). The result (by default
    /// cudaErrorStreamCaptureImplicit) is returned by the submitting entry point.
    virtual cudaError_t implicitSynchronization(cudaStream_t stream);
};

/// Installs (or with null removes) the capture sink of `stream` (a created stream, or null or
/// cudaStreamPerThread for the calling thread's default streams). Returns cudaErrorInvalidResourceHandle
/// for an unknown or destroyed stream.
cudaError_t setStreamCaptureSink(cudaStream_t stream, std::shared_ptr<StreamCaptureSink> sink);
/// The capture sink of `stream`, or null.
std::shared_ptr<StreamCaptureSink> streamCaptureSink(cudaStream_t stream);

/// Note [Events recorded during capture]
/// cudaEventRecord on a capturing stream hands the EventRecord operation to the sink and remembers
/// the sink on the event. A later cudaStreamWaitEvent of a non-capturing stream on that event makes
/// the waiting stream join the capture (its sink becomes the event's sink, then the EventWait
/// operation is appended), as cross-stream capture does on real hardware. Recording the event on a
/// stream that is not capturing forgets the sink.

}  // namespace VexaEmulation
