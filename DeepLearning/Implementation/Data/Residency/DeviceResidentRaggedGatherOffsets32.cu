// The ragged value gather for 32-bit destination offsets.
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentRaggedGatherKernels.cuh"

namespace VexaImplementation::DeviceResidentRaggedGather {

template void launchTyped<uint32_t>(const RaggedGatherArguments &, uint64_t, uint32_t, cudaStream_t);

}  // namespace VexaImplementation::DeviceResidentRaggedGather
