// The finite-value check kernels; see FiniteCheckKernel.h.
#include "DeepLearning/Implementation/Layers/Utility/FiniteCheckKernel.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/Misc/StorageElements.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <limits>
#include <stdexcept>

namespace VexaImplementation {
namespace {

using Counter = unsigned long long;

__device__ inline void recordElement(double x, uint64_t index, uint32_t maxReportedIndices, FiniteCheckResult *result) {
    const double magnitude = fabs(x);
    uint32_t kind;
    if (isnan(magnitude)) {
        kind = 1;
        atomicAdd(reinterpret_cast<Counter *>(&result->nanCount), 1ull);
    } else if (magnitude == INFINITY) {
        kind = x < 0 ? 3u : 2u;
        atomicAdd(reinterpret_cast<Counter *>(kind == 3 ? &result->negativeInfinityCount
                                                        : &result->positiveInfinityCount),
                  1ull);
    } else {
        return;
    }
    const Counter slot = atomicAdd(reinterpret_cast<Counter *>(&result->nonFiniteCount), 1ull);
    if (slot < maxReportedIndices) {
        result->sampleFlatIndices[slot] = index;
        result->sampleKinds[slot] = kind;
    }
}

template <typename T>
__device__ inline void checkElements(const T *data, uint64_t n, uint32_t maxReportedIndices,
                                     FiniteCheckResult *result) {
    if (blockIdx.x == 0 && threadIdx.x == 0)
        result->checkedElements = n;
    const uint64_t stride = static_cast<uint64_t>(blockDim.x) * gridDim.x;
    for (uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n; i += stride)
        recordElement(VexaStorageElements::widenToDouble(data[i]), i, maxReportedIndices, result);
}

template <typename T>
__global__ void finiteCheckKernel(const T *data, uint64_t numElements, uint32_t maxReportedIndices,
                                  FiniteCheckResult *result) {
    checkElements(data, numElements, maxReportedIndices, result);
}

template <typename T, typename Offset>
__global__ void raggedFiniteCheckKernel(const T *data, const Offset *activeValueCount, uint64_t maxTotalValues,
                                        uint64_t elementsPerValue, uint32_t maxReportedIndices,
                                        FiniteCheckResult *result) {
    const uint64_t active = static_cast<uint64_t>(*activeValueCount);
    const uint64_t values = active < maxTotalValues ? active : maxTotalValues;
    checkElements(data, values * elementsPerValue, maxReportedIndices, result);
}

uint32_t gridFor(uint64_t n) {
    if (n + 255 > 16777215)
        return 65535;
    return n + 255 > 511 ? static_cast<uint32_t>((n + 255) / 256) : 1;
}

/// Calls body.template operator()<T>() for a floating-point storage type.
template <typename Body>
void withStorageType(DataType dataType, Body &&body) {
    switch (dataType) {
        case DataType::FP16: return body.template operator()<__half>();
        case DataType::FP32: return body.template operator()<float>();
        case DataType::FP64: return body.template operator()<double>();
        case DataType::FP8_E4M3: return body.template operator()<__nv_fp8_e4m3>();
        case DataType::FP8_E5M2: return body.template operator()<__nv_fp8_e5m2>();
        case DataType::BF16: return body.template operator()<__nv_bfloat16>();
        default: throw std::invalid_argument("FiniteCheck GPU kernel only accepts floating-point tensor storage types.");
    }
}

}  // namespace

void launchFiniteCheck(const void *data, DataType dataType, uint64_t numElements, uint32_t maxReportedIndices,
                       FiniteCheckResult *result, Stream stream) {
    VEXA_CHECK(data != nullptr);
    VEXA_CHECK(result != nullptr);
    VEXA_CHECK(numElements > 0);
    VEXA_CHECK(maxReportedIndices <= FINITE_CHECK_MAX_REPORTED_INDICES);
    withStorageType(dataType, [&]<typename T>() {
        vexaLaunch((finiteCheckKernel<T>), dim3(gridFor(numElements)), dim3(256), 0, stream.getStream(),
                   static_cast<const T *>(data), numElements, maxReportedIndices, result);
        VEXA_CHECK_STATUS(cudaGetLastError());
    });
}

void launchRaggedFiniteCheck(const void *data, DataType dataType, const void *activeValueCount,
                             DataType activeValueCountDataType, uint64_t maxTotalValues, uint64_t elementsPerValue,
                             uint32_t maxReportedIndices, FiniteCheckResult *result, Stream stream) {
    VEXA_CHECK(data != nullptr);
    VEXA_CHECK(activeValueCount != nullptr);
    VEXA_CHECK(result != nullptr);
    VEXA_CHECK(maxTotalValues > 0);
    VEXA_CHECK(elementsPerValue > 0);
    VEXA_CHECK(maxReportedIndices <= FINITE_CHECK_MAX_REPORTED_INDICES);
    VEXA_CHECK(maxTotalValues <= std::numeric_limits<uint64_t>::max() / elementsPerValue);
    withStorageType(dataType, [&]<typename T>() {
        auto launch = [&]<typename Offset>() {
            vexaLaunch((raggedFiniteCheckKernel<T, Offset>), dim3(gridFor(maxTotalValues * elementsPerValue)),
                       dim3(256), 0, stream.getStream(), static_cast<const T *>(data),
                       static_cast<const Offset *>(activeValueCount), maxTotalValues, elementsPerValue,
                       maxReportedIndices, result);
            VEXA_CHECK_STATUS(cudaGetLastError());
        };
        if (activeValueCountDataType == DataType::UINT32)
            launch.template operator()<unsigned int>();
        else if (activeValueCountDataType == DataType::UINT64)
            launch.template operator()<unsigned long>();
        else
            throw std::invalid_argument("Ragged FiniteCheck active count must use UINT32 or UINT64 storage.");
    });
}

}  // namespace VexaImplementation
