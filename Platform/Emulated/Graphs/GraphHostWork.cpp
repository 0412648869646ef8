// Host-function nodes run on the runtime's callback thread, like cudaLaunchHostFunc work.
#include "Graphs/GraphHostWork.h"

#include "Runtime/HostFunctions.h"

namespace VexaEmulation {

cudaError_t runHostWork(const HostWork &work) {
    runOnCallbackThread([&work] { work.function(work.userData); });
    return cudaSuccess;
}

}  // namespace VexaEmulation
