// The two reductions that run as one CUB device call: a whole-tensor reduction (path Full, also a
// strided rank-1 view) through cub::DeviceReduce, and equal consecutive segments (path
// FixedSegment) through cub::DeviceSegmentedReduce with a uniform segment size. Both widen and
// pre-transform each element to fp32 on the fly and finish every result through the typed store,
// so they take the same functor triple as the row kernels. One instantiation per input storage
// type and functor triple in CubReductionDevicePaths<Type>.cu. Internal to the typed value-reduction launch.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>
#include <string>

namespace VexaImplementation::CubReductionInternal {

struct ValueReductionLaunch;

/// CUB's temporary-storage bytes for the launch's Full or FixedSegment geometry, at least 1; the
/// launch's addresses may be null (they only type the call). No stream work.
template <typename In, typename Op, typename Pre, typename Post>
uint64_t queryDevicePathBytes(const ValueReductionLaunch &launch, Op op, float initial, Pre pre, Post post);
/// Enqueues the one CUB call on the launch's stream with the workspace as CUB's temporary storage;
/// zero segments enqueue nothing.
template <typename In, typename Op, typename Pre, typename Post>
void launchDevicePath(const ValueReductionLaunch &launch, Op op, float initial, Pre pre, Post post);

/// Throws the std::runtime_error of a failed CUB call: "<source>:<line>: <call> failed with <name>
/// (<code>): <description>".
[[noreturn]] void throwFailedDeviceReductionCall(cudaError_t status, int line, const char *callText);

}  // namespace VexaImplementation::CubReductionInternal
