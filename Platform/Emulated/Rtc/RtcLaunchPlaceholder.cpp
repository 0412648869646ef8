// Stand-in until module kernels run on the kernel engine: launches are reported as not supported.
#include "Rtc/RtcLaunch.h"

namespace VexaEmulation {

cudaError_t launchModuleKernel(std::shared_ptr<const ModuleKernel>, const ModuleLaunch &) {
    return cudaErrorNotSupported;
}

cudaError_t moduleKernelOccupancy(const ModuleKernel &, int, size_t, int *) { return cudaErrorNotSupported; }

}  // namespace VexaEmulation
