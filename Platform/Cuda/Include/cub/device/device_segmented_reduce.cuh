// <cub/device/device_segmented_reduce.cuh> for the cuda build: the toolkit's cub::DeviceSegmentedReduce
// plus the fixed-segment-size Reduce overload that CCCL 3.0 lacks (newer releases have it), expressed
// through the toolkit's offset form with computed offsets (segment s covers [s * size, (s + 1) * size)).
#pragma once

#define DeviceSegmentedReduce VexaToolkitDeviceSegmentedReduce
#include_next <cub/device/device_segmented_reduce.cuh>
#undef DeviceSegmentedReduce

#include <cuda/std/cstdint>

#include <thrust/iterator/counting_iterator.h>
#include <thrust/iterator/transform_iterator.h>

CUB_NAMESPACE_BEGIN

namespace detail::vexa_compat {
struct SegmentOffset {
    ::cuda::std::int64_t segment_size;
    __host__ __device__ ::cuda::std::int64_t operator()(::cuda::std::int64_t segment) const {
        return segment * segment_size;
    }
};
}  // namespace detail::vexa_compat

struct DeviceSegmentedReduce : VexaToolkitDeviceSegmentedReduce {
    using VexaToolkitDeviceSegmentedReduce::Reduce;

    template <typename InputIteratorT, typename OutputIteratorT, typename ReductionOpT, typename T>
    CUB_RUNTIME_FUNCTION static cudaError_t Reduce(void *d_temp_storage, size_t &temp_storage_bytes, InputIteratorT d_in,
                                                   OutputIteratorT d_out, ::cuda::std::int64_t num_segments,
                                                   int segment_size, ReductionOpT reduction_op, T initial_value,
                                                   cudaStream_t stream = 0) {
        if (segment_size < 0 || num_segments < 0) return cudaErrorInvalidValue;
        auto begin = THRUST_NS_QUALIFIER::make_transform_iterator(
            THRUST_NS_QUALIFIER::counting_iterator<::cuda::std::int64_t>(0),
            detail::vexa_compat::SegmentOffset{segment_size});
        return VexaToolkitDeviceSegmentedReduce::Reduce(d_temp_storage, temp_storage_bytes, d_in, d_out, num_segments,
                                                        begin, begin + 1, reduction_op, initial_value, stream);
    }
};

CUB_NAMESPACE_END
