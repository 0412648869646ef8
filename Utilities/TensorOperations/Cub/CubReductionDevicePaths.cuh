// Definitions of the whole-tensor and fixed-segment CUB reductions, included once per input type
// by CubReductionDevicePaths<Type>.cu; see CubReductionDevicePaths.h.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionDevicePaths.h"
#include "Utilities/TensorOperations/Cub/CubReductionGeometry.h"
#include "Utilities/TensorOperations/Cub/CubReductionInternalChecks.h"
#include "Utilities/TensorOperations/Cub/CubReductionOperationFunctors.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.h"

#include <cub/device/device_reduce.cuh>
#include <cub/device/device_segmented_reduce.cuh>
#include <cuda/iterator>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/iterator/transform_iterator.h>

#include <cstddef>

namespace VexaImplementation::CubReductionInternal {

namespace DevicePathDetail {

using CubReductionKernels::AffineStridedToFp32;
using CubReductionKernels::ConvertAndTransformInputToFp32;
using CubReductionKernels::FinalizeAndStoreRuntimeFp32;

// Call texts and the fixed source lines the failure text names, so a failure reads the same
// whatever file holds the call.
constexpr int stridedLaunchLine = 3791, contiguousLaunchLine = 3800, segmentedLaunchLine = 3813;
constexpr int stridedQueryLine = 3712, contiguousQueryLine = 3721, segmentedQueryLine = 3734;
constexpr const char *stridedLaunchText =
    "cub::DeviceReduce::Reduce(temp_storage_ptr, temp_storage_bytes, input_iterator, output_iterator, "
    "static_cast<int64_t>(input.getTotalNumElements()), reduction_op, init, stream)";
constexpr const char *contiguousLaunchText =
    "cub::DeviceReduce::TransformReduce(temp_storage_ptr, temp_storage_bytes, input.getMemPtr<InputT>(), "
    "output_iterator, static_cast<int64_t>(input.getTotalNumElements()), reduction_op, device_input_transform, "
    "init, stream)";
constexpr const char *segmentedLaunchText =
    "cub::DeviceSegmentedReduce::Reduce(temp_storage_ptr, temp_storage_bytes, input_iterator, output_iterator, "
    "static_cast<int64_t>(geometry.output_elements), static_cast<int>(geometry.reduction_size), reduction_op, "
    "init, stream)";
constexpr const char *stridedQueryText =
    "cub::DeviceReduce::Reduce(nullptr, queried_bytes, input_iterator, output_iterator, "
    "static_cast<int64_t>(input_elements), reduction_op, init, stream)";
constexpr const char *contiguousQueryText =
    "cub::DeviceReduce::TransformReduce(nullptr, queried_bytes, input, output_iterator, "
    "static_cast<int64_t>(input_elements), reduction_op, device_input_transform, init, stream)";
constexpr const char *segmentedQueryText =
    "cub::DeviceSegmentedReduce::Reduce(nullptr, queried_bytes, input_iterator, output_iterator, "
    "static_cast<int64_t>(geometry.output_elements), static_cast<int>(geometry.reduction_size), reduction_op, "
    "init, stream)";

inline void checkCall(cudaError_t status, int line, const char *text) {
    if (status != cudaSuccess) [[unlikely]]
        throwFailedDeviceReductionCall(status, line, text);
}

/// Runs the one CUB call of the launch's geometry with `temporary` as CUB's storage (null: the
/// size query). Returns CUB's byte count.
template <typename In, typename Op, typename Pre, typename Post>
size_t runDevicePath(const ValueReductionLaunch &l, void *temporary, size_t bytes, Op op, float init, Pre pre,
                     Post post) {
    const CubReductionGeometry &g = *l.geometry;
    const bool query = temporary == nullptr;
    const In *input = static_cast<const In *>(l.input);
    const cuda::tabulate_output_iterator<FinalizeAndStoreRuntimeFp32<Post>, long> output(
        FinalizeAndStoreRuntimeFp32<Post>{l.output, l.outputCode, post, l.scale}, 0);
    if (g.path == CubReductionPath::Full) {
        const int64_t items = static_cast<int64_t>(l.inputElements);
        if (g.strided_full_reduction) {
            const auto strided = thrust::make_transform_iterator(thrust::counting_iterator<long>(0),
                                                                 AffineStridedToFp32<In, Pre>{input, g.input_stride, pre});
            checkCall(cub::DeviceReduce::Reduce(temporary, bytes, strided, output, items, op, init, l.stream),
                      query ? stridedQueryLine : stridedLaunchLine, query ? stridedQueryText : stridedLaunchText);
        } else {
            checkCall(cub::DeviceReduce::TransformReduce(temporary, bytes, input, output, items, op,
                                                         ConvertAndTransformInputToFp32<In, Pre>{pre}, init, l.stream),
                      query ? contiguousQueryLine : contiguousLaunchLine,
                      query ? contiguousQueryText : contiguousLaunchText);
        }
        return bytes;
    }
    VEXA_REDUCTION_CHECK(g.path == CubReductionPath::FixedSegment, "geometry.path == CubReductionPath::FixedSegment");
    VEXA_REDUCTION_CHECK(g.reduction_size <= 2147483647ull, "geometry.reduction_size <= INT_MAX");
    const auto converted = thrust::make_transform_iterator(input, ConvertAndTransformInputToFp32<In, Pre>{pre});
    checkCall(cub::DeviceSegmentedReduce::Reduce(temporary, bytes, converted, output,
                                                 static_cast<int64_t>(g.output_elements),
                                                 static_cast<int>(g.reduction_size), op, init, l.stream),
              query ? segmentedQueryLine : segmentedLaunchLine, query ? segmentedQueryText : segmentedLaunchText);
    return bytes;
}

}  // namespace DevicePathDetail

template <typename In, typename Op, typename Pre, typename Post>
uint64_t queryDevicePathBytes(const ValueReductionLaunch &l, Op op, float initial, Pre pre, Post post) {
    if (l.geometry->path == CubReductionPath::FixedSegment && static_cast<int64_t>(l.geometry->output_elements) <= 0)
        return 1;
    const size_t bytes = DevicePathDetail::runDevicePath<In>(l, nullptr, 0, op, initial, pre, post);
    return bytes < 1 ? 1 : bytes;
}

template <typename In, typename Op, typename Pre, typename Post>
void launchDevicePath(const ValueReductionLaunch &l, Op op, float initial, Pre pre, Post post) {
    if (l.geometry->path == CubReductionPath::FixedSegment && static_cast<int64_t>(l.geometry->output_elements) <= 0)
        return;
    DevicePathDetail::runDevicePath<In>(l, l.workspace, static_cast<size_t>(l.workspaceBytes), op, initial, pre, post);
}

}  // namespace VexaImplementation::CubReductionInternal

// Explicit instances for one input type and one functor triple (VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS).
#define VEXA_INSTANTIATE_DEVICE_PATHS(In, Op, Pre, Post)                                                   \
    template uint64_t VexaImplementation::CubReductionInternal::queryDevicePathBytes<In, Op, Pre, Post>(    \
        const ::VexaImplementation::CubReductionInternal::ValueReductionLaunch &, Op, float, Pre, Post);    \
    template void VexaImplementation::CubReductionInternal::launchDevicePath<In, Op, Pre, Post>(            \
        const ::VexaImplementation::CubReductionInternal::ValueReductionLaunch &, Op, float, Pre, Post);
