// The window kernels writing validity masks from 32-bit row plans.
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentWindowKernels.cuh"

namespace VexaImplementation::DeviceResidentWindow {

template void launchForLayout<DeviceResidentWindowRowPlan32, true>(const WindowLaunch &, uint64_t, uint32_t,
                                                                       cudaStream_t);

}  // namespace VexaImplementation::DeviceResidentWindow
