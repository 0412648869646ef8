// Emulated <cooperative_groups/memcpy_async.h>: the group-collective copy as a synchronous copy split
// among the group's threads; wait() is the group's barrier, so the data is visible to every thread of
// the group after it, exactly as after the asynchronous copy completes.
#pragma once

#include "../cooperative_groups.h"

#include <cstddef>
#include <cstring>

namespace cooperative_groups {

template <typename Group>
void memcpy_async(const Group &group, void *destination, const void *source, size_t bytes) {
    const size_t threads = group.size(), rank = group.thread_rank();
    const size_t chunk = (bytes + threads - 1) / threads;
    const size_t first = rank * chunk;
    if (first < bytes)
        std::memcpy(static_cast<char *>(destination) + first, static_cast<const char *>(source) + first,
                    bytes - first < chunk ? bytes - first : chunk);
}

template <typename Group, typename T>
void memcpy_async(const Group &group, T *destination, size_t destinationCount, const T *source, size_t sourceCount) {
    memcpy_async(group, static_cast<void *>(destination), static_cast<const void *>(source),
                 (destinationCount < sourceCount ? destinationCount : sourceCount) * sizeof(T));
}

template <typename Group>
void wait(const Group &group) {
    group.sync();
}

template <unsigned NumStages, typename Group>
void wait_prior(const Group &group) {
    group.sync();
}

}  // namespace cooperative_groups
