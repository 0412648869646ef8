// What the rest of the emulation asks of stream capture.
#pragma once

#include "Graphs/GraphExecutable.h"

namespace VexaEmulation {

/// True when `stream` belongs to an active or invalidated capture sequence.
bool isStreamCapturing(cudaStream_t stream);
/// Appends a launch of an executable graph (its plan at the time of the call) to the capture of
/// `stream` as a child-graph node.
cudaError_t captureGraphLaunch(cudaStream_t stream, std::shared_ptr<const PlanGraph> plan);

/// For runtime calls that are unsafe during capture (allocation, freeing, synchronous copies and
/// synchronisation): cudaSuccess when the calling thread may make them, else
/// cudaErrorStreamCaptureUnsupported, after invalidating the captures that forbid them. The rules
/// are the capture modes' (cudaStreamBeginCapture's mode and cudaThreadExchangeStreamCaptureMode).
cudaError_t refuseUnsafeCallDuringCapture();

}  // namespace VexaEmulation
