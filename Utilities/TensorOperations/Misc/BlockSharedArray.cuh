// A block's static shared array keyed by what it depends on, so that the kernels that agree on that
// share one declaration instead of each template instantiation declaring its own.
//
// Note [Shared arrays keyed by use]
// On the emulated device a static __shared__ variable is a thread-local object of every thread
// (Note [Static shared memory] in Platform/Emulated/Device/DeviceQualifiers.h), so each instantiation
// of a kernel template added its arrays to the library's static thread-local storage, which every new
// thread of the process allocates and zeroes when it starts: 3.6 MB, most of it tiles and staging
// areas of kernels instantiated for many type pairs whose arrays depend on one or two template
// arguments. Such a kernel takes its array from blockSharedArray, keyed by those arguments: one object
// per (Tag, T, N). Sharing is sound: a block only ever touches its own kernel's arrays, a worker of the
// emulated device runs one block at a time, and on a GPU every kernel still has its own copy in its
// block's shared memory. Two arrays of one kernel name different tags.
#pragma once

#include <cstddef>

namespace VexaImplementation {

/// The block's shared T[N] for `Tag` (T may itself be an array type: a tile's row).
template <typename Tag, typename T, size_t N>
__device__ inline T *blockSharedArray() {
    __shared__ T storage[N];
    return storage;
}

}  // namespace VexaImplementation
