// Temporary in-order stand-in for stream submission: runs every operation at once on the calling
// thread. Replaced by the stream workers of the emulated runtime.
#include "Runtime/StreamOperation.h"

namespace VexaEmulation {

cudaError_t submitToStream(cudaStream_t, StreamOperation operation) {
    if (!operation.execute) return cudaSuccess;
    return operation.execute();
}

int deviceOfStream(cudaStream_t) { return 0; }

}  // namespace VexaEmulation
