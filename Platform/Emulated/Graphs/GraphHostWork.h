// Host-function nodes run as the runtime runs host functions of a stream.
#pragma once

#include "Graphs/GraphObjects.h"

namespace VexaEmulation {

/// Calls a host node's function on the calling stream worker, under the same rules as a host
/// function enqueued with cudaLaunchHostFunc (no CUDA calls from inside it).
cudaError_t runHostWork(const HostWork &work);

}  // namespace VexaEmulation
