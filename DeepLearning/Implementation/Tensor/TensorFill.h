// Host side of tensor fills: the argument blocks and host functions of host-tensor fills, the host
// thread split, and the launch geometry of the GPU fill kernels.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/HostFunction.h"

#include <cstdint>

namespace VexaImplementation {

/// Host fills of n elements use min(processors, n / 500000) threads (1 when that is 0), each taking
/// consecutive chunks of ceil(n / threads) elements (Note [Host parallel loops]); one thread fills
/// on the calling thread alone.
struct HostFillSplit {
    int threads;
    uint64_t chunk;
};
HostFillSplit hostFillSplit(uint64_t numElements);

struct CpuFillParams : HostFunctionArgsBase {
    double value = 0.0;
    Tensor tensor;
};
struct FillRandomArgs : HostFunctionArgsBase {
    Tensor tensor;
    double minValue = 0.0;
    double maxValue = 0.0;
};
struct MemsetArgs : HostFunctionArgsBase {
    Tensor tensor;
    int8_t value = 0;
    /// 0 means the whole tensor.
    uint64_t numElements = 0;
};
struct IdentityMatrixArgs : HostFunctionArgsBase {
    Tensor tensor;
};

// The host functions, run on the CUDA callback thread with their block.
void fillValue(void *params);
void fillCpuRandom(void *args);
void callMemsetOnTensor(void *args);
void fillCpuIdentityMatrixOnes(void *args);

/// Launch geometry of the GPU fill kernels (blocks of 256 threads).
struct TensorFillPolicy {
    static constexpr unsigned threadsPerBlock = 256;
    /// The constant fill stores one 16-byte vector per thread.
    static constexpr unsigned vectorBytes = 16;
    /// The random fill produces this many elements per thread, one block width apart.
    static constexpr unsigned randomElementsPerThread = 4;
    /// int32 and uint32 random fills compute in double when a bound or the span exceeds this.
    static constexpr double singlePrecisionRandomRange = 1000000.0;
};

}  // namespace VexaImplementation
