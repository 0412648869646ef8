// Host-function nodes.
#include "Graphs/GraphHostWork.h"

namespace VexaEmulation {

cudaError_t runHostWork(const HostWork &work) {
    work.function(work.userData);
    return cudaSuccess;
}

}  // namespace VexaEmulation
