// The GPU fill launchers (constant, random, identity diagonal) and their instantiations; see
// Tensor.h and TensorFillKernels.cuh.
#include "DeepLearning/Implementation/Tensor/TensorFill.h"

#include "DeepLearning/Implementation/Tensor/TensorFillKernels.cuh"
#include "DeepLearning/Implementation/Tensor/TensorFlatAccess.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/DataTypeConversions/ElementTypeList.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime_api.h>

#include <cmath>
#include <random>
#include <type_traits>

namespace VexaImplementation {

namespace {

uint64_t blocksFor(uint64_t items, uint64_t itemsPerBlock) { return (items + itemsPerBlock - 1) / itemsPerBlock; }

template <typename T, typename U>
void launchRandom(void *mem, uint64_t numElements, double minValue, double maxValue, uint64_t seed,
                  cudaStream_t stream) {
    using Policy = TensorFillPolicy;
    // The span is taken in double and rounded once to U.
    const U low = static_cast<U>(minValue);
    const U span = static_cast<U>(maxValue - minValue);
    const uint64_t blocks = blocksFor(numElements, uint64_t(Policy::threadsPerBlock) * Policy::randomElementsPerThread);
    constexpr auto kernel = setRandomValues<T, U>;
    vexaLaunch(kernel, dim3(static_cast<unsigned>(blocks)), dim3(Policy::threadsPerBlock), 0, stream,
               static_cast<T *>(mem), numElements, low, span, seed);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

}  // namespace

template <typename T>
void Tensor::launchFillValueGpuKernel(T value, T *mem, uint64_t numElements, uint32_t gpuNum, Stream stream) {
    // The tensor's own placement decides the device; gpuNum is the caller's copy of it.
    (void)gpuNum;
    VEXA_CHECK(getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    ScopedGpu scopedGpu(placement.getDeviceNum());
    if (numElements == 0)
        return;
    const FillKernels::VectorSplit split = FillKernels::vectorSplit(mem, numElements);
    // Head and tail are shorter than one vector, so one block covers them when there are few vectors.
    const uint64_t blocks = blocksFor(split.vectors == 0 ? 1 : split.vectors, TensorFillPolicy::threadsPerBlock);
    const dim3 grid(static_cast<unsigned>(blocks));
    const dim3 block(TensorFillPolicy::threadsPerBlock);
    if constexpr (sizeof(T) == 1)
        vexaLaunch(fillValue1B<T>, grid, block, 0, stream.getStream(), value, mem, numElements);
    else if constexpr (sizeof(T) == 2)
        vexaLaunch(fillValue2B<T>, grid, block, 0, stream.getStream(), value, mem, numElements);
    else if constexpr (sizeof(T) == 4)
        vexaLaunch(fillValue4B<T>, grid, block, 0, stream.getStream(), value, mem, numElements);
    else
        vexaLaunch(fillValue8B<T>, grid, block, 0, stream.getStream(), value, mem, numElements);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

template <typename T>
void Tensor::launchGpuFillRandom(void *mem, uint64_t numElements, double minValue, double maxValue, Stream stream) {
    if (numElements == 0)
        return;
    uint64_t seed = 0;
    {
        std::random_device device("default");
        seed = Tensor::getThreadIdHash64(device());
    }
    constexpr ElementConversion::Kind kind = ElementConversion::kindOf<T>();
    if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t>) {
        const double limit = TensorFillPolicy::singlePrecisionRandomRange;
        if (std::fabs(maxValue) > limit || std::fabs(minValue) > limit || std::fabs(maxValue - minValue) > limit)
            launchRandom<T, double>(mem, numElements, minValue, maxValue, seed, stream.getStream());
        else
            launchRandom<T, float>(mem, numElements, minValue, maxValue, seed, stream.getStream());
    } else if constexpr (kind == ElementConversion::Kind::Fp64 || sizeof(T) == 8) {
        launchRandom<T, double>(mem, numElements, minValue, maxValue, seed, stream.getStream());
    } else {
        launchRandom<T, float>(mem, numElements, minValue, maxValue, seed, stream.getStream());
    }
}

void Tensor::fillGpuIdentityMatrixOnes(Stream stream) {
    VEXA_CHECK(getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    ScopedGpu scopedGpu(placement.getDeviceNum());
    const DataType dataType = getDataType();
    requireFlatElements(*this, "Tensor::fillGpuIdentityMatrixOnes");
    const uint32_t N = static_cast<uint32_t>(getDimensions()[0]);
    // The diagonal's flat offsets reach N * N - 1.
    VEXA_CHECK(static_cast<uint64_t>(N) * N <= getTotalNumElements());
    visitStorageElementType(dataType, "fillGpuIdentityMatrixOnes", [&]<typename T>() {
        const uint64_t blocks = blocksFor(N, TensorFillPolicy::threadsPerBlock);
        vexaLaunch(fillIdentityOnes<T>, dim3(static_cast<unsigned>(blocks)), dim3(TensorFillPolicy::threadsPerBlock), 0,
                   stream.getStream(), getMemPtr<T>(), N);
        VEXA_CHECK_STATUS(cudaGetLastError());
    });
}

#define VEXA_INSTANTIATE_GPU_FILL_LAUNCHERS(code, type, name)                                                     \
    template void Tensor::launchFillValueGpuKernel<type>(type, type *, uint64_t, uint32_t, Stream);              \
    template void Tensor::launchGpuFillRandom<type>(void *, uint64_t, double, double, Stream);
VEXA_FOR_EACH_STORAGE_ELEMENT_TYPE(VEXA_INSTANTIATE_GPU_FILL_LAUNCHERS)
#undef VEXA_INSTANTIATE_GPU_FILL_LAUNCHERS

}  // namespace VexaImplementation
