// Definitions of the typed device scans and arg-scans, included once per element type by
// CubScan<Type>.cu; see CubScanTypedLaunch.h.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveSupport.h"
#include "Utilities/TensorOperations/Cub/CubScanKernels.cuh"
#include "Utilities/TensorOperations/Cub/CubScanTypedLaunch.h"

#include <VexaPlatform/KernelLaunch.h>
#include <cub/device/device_scan.cuh>
#include <cuda/std/iterator>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/iterator/transform_iterator.h>

#include <stdexcept>

namespace VexaImplementation::CubScanInternal {

template <typename T, typename F>
void withScanOperator(CubScanOp op, F &&f) {
    switch (op) {
        case CubScanOp::Sum:
            return f(CubScanSumOp<T>{});
        case CubScanOp::Min:
            return f(CubScanMinOp<T>{});
        case CubScanOp::Max:
            return f(CubScanMaxOp<T>{});
        case CubScanOp::Product:
            return f(CubScanProductOp<T>{});
    }
    throw std::invalid_argument("Unsupported CUB scan op.");
}

template <typename T, typename F>
void withArgScanOperator(CubArgScanOp op, const char *refusal, F &&f) {
    switch (op) {
        case CubArgScanOp::Min:
            return f(CubArgScanMinOp<T>{});
        case CubArgScanOp::Max:
            return f(CubArgScanMaxOp<T>{});
    }
    throw std::invalid_argument(refusal);
}

/// Forward: the element pointers; reverse: reverse iterators on one past the last scanned element.
template <typename T, typename F>
void withScanIterators(const T *input, T *output, int cubItems, CubScanDirection direction, F &&f) {
    switch (direction) {
        case CubScanDirection::Forward:
            return f(input, output);
        case CubScanDirection::Reverse:
            return f(::cuda::std::reverse_iterator<const T *>(input + cubItems),
                     ::cuda::std::reverse_iterator<T *>(output + cubItems));
    }
    throw std::invalid_argument("Unsupported CUB scan direction.");
}

template <typename T, typename Op, typename InputIt, typename OutputIt>
uint64_t queryDeviceScanIterator(InputIt input_begin, OutputIt output_begin, int cub_items, CubScanMode mode,
                                 Op scan_op, T init) {
    size_t queried_bytes = 0;
    switch (mode) {
        case CubScanMode::Exclusive:
            VEXA_CHECK_STATUS(cub::DeviceScan::ExclusiveScan(nullptr, queried_bytes, input_begin, output_begin, scan_op, init, cub_items));
            return queried_bytes;
        case CubScanMode::Inclusive:
            VEXA_CHECK_STATUS(cub::DeviceScan::InclusiveScan(nullptr, queried_bytes, input_begin, output_begin, scan_op, cub_items));
            return queried_bytes;
    }
    throw std::invalid_argument("Unsupported CUB scan mode.");
}

template <typename T, typename Op, typename InputIt, typename OutputIt>
void launchDeviceScanIterator(void *temp_storage_ptr, uint64_t tempStorageBytes, InputIt input_begin,
                              OutputIt output_begin, int cub_items, cudaStream_t stream, CubScanMode mode, Op scan_op,
                              T init) {
    size_t temp_storage_bytes = tempStorageBytes;
    switch (mode) {
        case CubScanMode::Exclusive:
            VEXA_CHECK_STATUS(cub::DeviceScan::ExclusiveScan(
                temp_storage_ptr, temp_storage_bytes, input_begin, output_begin, scan_op, init, cub_items, stream));
            return;
        case CubScanMode::Inclusive:
            VEXA_CHECK_STATUS(cub::DeviceScan::InclusiveScan(
                temp_storage_ptr, temp_storage_bytes, input_begin, output_begin, scan_op, cub_items, stream));
            return;
    }
    throw std::invalid_argument("Unsupported CUB scan mode.");
}

template <typename T>
uint64_t queryDeviceScanBytes(const Tensor &input, const Tensor &output, int cubItems, CubScanOp op, CubScanMode mode,
                              CubScanDirection direction) {
    uint64_t bytes = 0;
    withScanOperator<T>(op, [&](auto scanOp) {
        withScanIterators(input.getMemPtr<T>(), const_cast<T *>(output.getMemPtr<T>()), cubItems, direction,
                          [&](auto in, auto out) {
                              bytes = queryDeviceScanIterator<T>(in, out, cubItems, mode, scanOp, scanIdentity<T>(op));
                          });
    });
    return bytes;
}

template <typename T>
void runDeviceScan(void *tempStorage, uint64_t tempStorageBytes, const Tensor &input, Tensor &output, int cubItems,
                   cudaStream_t stream, CubScanOp op, CubScanMode mode, CubScanDirection direction) {
    withScanOperator<T>(op, [&](auto scanOp) {
        withScanIterators(input.getMemPtr<T>(), output.getMemPtr<T>(), cubItems, direction, [&](auto in, auto out) {
            launchDeviceScanIterator<T>(tempStorage, tempStorageBytes, in, out, cubItems, stream, mode, scanOp,
                                        scanIdentity<T>(op));
        });
    });
}

template <typename T>
using ArgScanInputIterator =
    thrust::transform_iterator<CubArgScanInputOp<T>, thrust::counting_iterator<unsigned int>>;

template <typename T>
ArgScanInputIterator<T> argScanInput(const T *values, unsigned int numItems, CubScanDirection direction) {
    return ArgScanInputIterator<T>(thrust::counting_iterator<unsigned int>(0u),
                                   CubArgScanInputOp<T>{values, numItems, direction});
}

template <typename T, typename Op>
uint64_t queryDeviceArgScan(const Tensor &in, uint64_t numItems, CubScanMode mode, Op scan_op,
                            CubArgScanPair<T> init) {
    const int cub_items = static_cast<int>(CubDevicePrimitiveSupport::checkedCubNumItems(numItems));
    const ArgScanInputIterator<T> input_begin = argScanInput(in.getMemPtr<T>(), static_cast<unsigned int>(cub_items),
                                                             CubScanDirection::Forward);
    CubArgScanPair<T> *output_begin = nullptr;
    size_t queried_bytes = 0;
    switch (mode) {
        case CubScanMode::Exclusive:
            VEXA_CHECK_STATUS(cub::DeviceScan::ExclusiveScan(nullptr, queried_bytes, input_begin, output_begin, scan_op, init, cub_items));
            return queried_bytes;
        case CubScanMode::Inclusive:
            VEXA_CHECK_STATUS(cub::DeviceScan::InclusiveScan(nullptr, queried_bytes, input_begin, output_begin, scan_op, cub_items));
            return queried_bytes;
    }
    throw std::invalid_argument("Unsupported CUB arg scan mode.");
}

template <typename T>
uint64_t queryDeviceArgScanBytes(const Tensor &input, uint64_t numItems, CubArgScanOp op, CubScanMode mode) {
    uint64_t bytes = 0;
    withArgScanOperator<T>(op, "Unsupported CUB arg scan op.", [&](auto scanOp) {
        bytes = queryDeviceArgScan<T>(input, numItems, mode, scanOp, argScanInitPair<T>(op));
    });
    return bytes;
}

template <typename T, typename Op>
void launchDeviceArgScan(const CubDeviceArgScanPlan &plan, const Tensor &tempStorage, const Tensor &input,
                         Tensor &output, Stream &stream, Op scan_op, CubArgScanPair<T> init) {
    const int cub_items = static_cast<int>(CubDevicePrimitiveSupport::checkedCubNumItems(plan.numItems));
    char *workspace = static_cast<char *>(CubDevicePrimitiveSupport::mutableCubTempStoragePtr(tempStorage));
    const uint64_t pairBytes = argScanPairStorageBytes(plan.numItems, "CUB arg scan pair workspace size overflow.");
    if (plan.tempStorageBytes < pairBytes)
        throw std::invalid_argument("CUB arg scan plan's temp_storage_bytes is smaller than its pair buffer.");
    CubArgScanPair<T> *pair_output = reinterpret_cast<CubArgScanPair<T> *>(workspace);
    void *cub_temp = workspace + pairBytes;
    size_t cub_temp_bytes = plan.tempStorageBytes - pairBytes;
    const unsigned int count = static_cast<unsigned int>(cub_items);
    const ArgScanInputIterator<T> input_begin = argScanInput(input.getMemPtr<T>(), count, plan.direction);
    switch (plan.mode) {
        case CubScanMode::Exclusive:
            VEXA_CHECK_STATUS(cub::DeviceScan::ExclusiveScan(cub_temp, cub_temp_bytes, input_begin, pair_output, scan_op, init, cub_items, stream.getStream()));
            break;
        case CubScanMode::Inclusive:
            VEXA_CHECK_STATUS(cub::DeviceScan::InclusiveScan(cub_temp, cub_temp_bytes, input_begin, pair_output, scan_op, cub_items, stream.getStream()));
            break;
        default:
            throw std::invalid_argument("Unsupported CUB arg scan mode.");
    }
    vexaLaunch(extractArgScanIndicesKernel<T>, dim3((count + scanKernelThreads - 1) / scanKernelThreads),
               dim3(scanKernelThreads), 0, stream.getStream(), pair_output, output.getMemPtr<unsigned int>(), count,
               plan.direction);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

template <typename T>
void runDeviceArgScan(const CubDeviceArgScanPlan &plan, const Tensor &tempStorage, const Tensor &input,
                      Tensor &output, Stream &stream) {
    withArgScanOperator<T>(plan.op, "Unsupported CUB arg scan op.", [&](auto scanOp) {
        launchDeviceArgScan<T>(plan, tempStorage, input, output, stream, scanOp, argScanInitPair<T>(plan.op));
    });
}

template <typename T>
void launchArgScanValueGather(const Tensor &valueInput, const Tensor &indices, Tensor &valueOutput,
                              unsigned int count, CubArgScanOp op, cudaStream_t stream) {
    const unsigned int blocks = (count + scanKernelThreads - 1) / scanKernelThreads;
    vexaLaunch(gatherArgScanValuesFromIndicesKernel<T>, dim3(blocks), dim3(scanKernelThreads), 0, stream,
               valueInput.getMemPtr<T>(), indices.getMemPtr<unsigned int>(), valueOutput.getMemPtr<T>(), count, op,
               scanHighestValue<T>(), scanLowestValue<T>());
    VEXA_CHECK_STATUS(cudaGetLastError());
}

#define VEXA_INSTANTIATE_DEVICE_SCANS(T)                                                                             \
    template uint64_t queryDeviceScanBytes<T>(const Tensor &, const Tensor &, int, CubScanOp, CubScanMode,            \
                                              CubScanDirection);                                                     \
    template void runDeviceScan<T>(void *, uint64_t, const Tensor &, Tensor &, int, cudaStream_t, CubScanOp,          \
                                   CubScanMode, CubScanDirection);                                                   \
    template uint64_t queryDeviceArgScanBytes<T>(const Tensor &, uint64_t, CubArgScanOp, CubScanMode);              \
    template void runDeviceArgScan<T>(const CubDeviceArgScanPlan &, const Tensor &, const Tensor &, Tensor &,         \
                                      Stream &);                                                                     \
    template void launchArgScanValueGather<T>(const Tensor &, const Tensor &, Tensor &, unsigned int, CubArgScanOp,   \
                                              cudaStream_t);

}  // namespace VexaImplementation::CubScanInternal
