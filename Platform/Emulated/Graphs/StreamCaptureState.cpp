// Stream capture state (stand-in until the stream workers offer their capture hook).
#include "Graphs/StreamCaptureState.h"

namespace VexaEmulation {

bool isStreamCapturing(cudaStream_t) { return false; }

cudaError_t captureGraphLaunch(cudaStream_t, std::shared_ptr<const PlanGraph>) { return cudaErrorNotSupported; }

}  // namespace VexaEmulation
