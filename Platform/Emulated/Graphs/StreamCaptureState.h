// What the rest of the emulation asks of stream capture.
#pragma once

#include "Graphs/GraphExecutable.h"

namespace VexaEmulation {

/// True when `stream` takes part in an active or invalidated capture sequence.
bool isStreamCapturing(cudaStream_t stream);
/// Appends a launch of an executable graph (its plan at the time of the call) to the capture of
/// `stream` as a child-graph node.
cudaError_t captureGraphLaunch(cudaStream_t stream, std::shared_ptr<const PlanGraph> plan);

}  // namespace VexaEmulation
