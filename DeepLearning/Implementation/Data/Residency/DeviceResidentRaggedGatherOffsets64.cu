// The ragged value gather for 64-bit destination offsets.
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentRaggedGatherKernels.cuh"

namespace VexaImplementation::DeviceResidentRaggedGather {

template void launchTyped<uint64_t>(const RaggedGatherArguments &, uint64_t, uint32_t, cudaStream_t);

}  // namespace VexaImplementation::DeviceResidentRaggedGather
