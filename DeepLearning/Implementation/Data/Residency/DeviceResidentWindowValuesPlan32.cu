// The window kernels writing values from 32-bit row plans.
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentWindowKernels.cuh"

namespace VexaImplementation::DeviceResidentWindow {

template void launchForLayout<DeviceResidentWindowRowPlan32, false>(const WindowLaunch &, uint64_t, uint32_t,
                                                                       cudaStream_t);

}  // namespace VexaImplementation::DeviceResidentWindow
