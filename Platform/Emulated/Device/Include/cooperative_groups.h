// Emulated <cooperative_groups.h>. The toolkit's header compiles only under nvcc, so emulated builds
// get the cooperative-groups API from here, built on the engine: the thread block, thread-block tiles
// of 1 to 32 threads (warp collectives over the tile's lanes) and of 64 to 1024 threads (a barrier
// among the tile's threads), dynamic tiles, coalesced groups, and the grid group (whose sync needs a
// cooperative launch, which the emulation does not offer: it traps). The group algorithms (reduce,
// scans, memcpy_async) are in the cooperative_groups/ headers of this folder.
#pragma once

#include "VexaEmulation/KernelDeviceInterface.h"

#include <cuda_runtime.h>

#include <type_traits>

namespace cooperative_groups {

namespace details {
inline unsigned blockThreadCount() { return blockDim.x * blockDim.y * blockDim.z; }
inline unsigned blockThreadRank() { return ::VexaEmulation::Device::currentThreadState.linearThread; }

/// The lanes of the caller's warp that belong to its tile of `size` (a power of two up to 32) threads.
inline unsigned tileMask(unsigned size) {
    const unsigned lane = blockThreadRank() & 31u;
    const unsigned base = lane & ~(size - 1u);
    unsigned mask = size >= 32 ? 0xffffffffu : (((1u << size) - 1u) << base);
    // A partial last warp has fewer lanes.
    const unsigned warpFirst = blockThreadRank() & ~31u;
    const unsigned present = blockThreadCount() - warpFirst;
    if (present < 32) mask &= (1u << present) - 1u;
    return mask;
}

/// The barrier of a tile: a warp collective for up to 32 threads, a group barrier beyond.
inline void tileSync(unsigned size) {
    if (size <= 32) {
        __syncwarp(tileMask(size));
        return;
    }
    const unsigned tile = blockThreadRank() / size;
    const unsigned first = tile * size;
    const unsigned count = blockThreadCount() - first < size ? blockThreadCount() - first : size;
    ::VexaEmulation::Device::synchronizeGroup((static_cast<unsigned long long>(size) << 32) | tile, count);
}
}  // namespace details

class thread_block {
public:
    static void sync() { __syncthreads(); }
    static unsigned long long thread_rank() { return details::blockThreadRank(); }
    static unsigned long long size() { return details::blockThreadCount(); }
    static unsigned long long num_threads() { return details::blockThreadCount(); }
    static dim3 group_index() { return dim3(blockIdx.x, blockIdx.y, blockIdx.z); }
    static dim3 thread_index() { return dim3(threadIdx.x, threadIdx.y, threadIdx.z); }
    static dim3 group_dim() { return dim3(blockDim.x, blockDim.y, blockDim.z); }
    static dim3 dim_threads() { return group_dim(); }
    static bool is_valid() { return true; }
    unsigned long long meta_group_rank() const { return 0; }
    unsigned long long meta_group_size() const { return 1; }
};

inline thread_block this_thread_block() { return thread_block(); }

/// A group of a size known at run time (tiled_partition(parent, n), coalesced and block groups seen
/// through the generic interface).
class thread_group {
public:
    explicit thread_group(unsigned tileSize) : tileSize_(tileSize) {}
    thread_group(const thread_block &) : tileSize_(0) {}
    unsigned long long size() const { return tileSize_ ? tileSize_ : details::blockThreadCount(); }
    unsigned long long num_threads() const { return size(); }
    unsigned long long thread_rank() const {
        return tileSize_ ? details::blockThreadRank() % tileSize_ : details::blockThreadRank();
    }
    void sync() const {
        if (tileSize_) details::tileSync(tileSize_);
        else __syncthreads();
    }
    bool is_valid() const { return true; }
    unsigned long long meta_group_rank() const { return tileSize_ ? details::blockThreadRank() / tileSize_ : 0; }
    unsigned long long meta_group_size() const {
        return tileSize_ ? (details::blockThreadCount() + tileSize_ - 1) / tileSize_ : 1;
    }

private:
    unsigned tileSize_;
};

template <unsigned Size, typename ParentT = void>
class thread_block_tile {
    static_assert(Size >= 1 && Size <= 1024 && (Size & (Size - 1)) == 0, "tile size must be a power of two up to 1024");

public:
    thread_block_tile() = default;
    template <unsigned OtherSize, typename OtherParent>
    thread_block_tile(const thread_block_tile<OtherSize, OtherParent> &) {
        static_assert(OtherSize == Size, "tiles convert only between equal sizes");
    }
    operator thread_group() const { return thread_group(Size); }

    static constexpr unsigned long long num_threads() { return Size; }
    static constexpr unsigned long long size() { return Size; }
    static unsigned long long thread_rank() { return details::blockThreadRank() & (Size - 1); }
    static unsigned long long meta_group_rank() { return details::blockThreadRank() / Size; }
    static unsigned long long meta_group_size() { return (details::blockThreadCount() + Size - 1) / Size; }
    static void sync() { details::tileSync(Size); }
    static bool is_valid() { return true; }

    // Warp-level collectives: tiles of at most one warp only, as in CUDA.
    template <typename T>
    T shfl(T value, int source) const {
        static_assert(Size <= 32, "shuffles need a tile of at most 32 threads");
        return __shfl_sync(details::tileMask(Size), value, source, Size);
    }
    template <typename T>
    T shfl_down(T value, unsigned delta) const {
        static_assert(Size <= 32, "shuffles need a tile of at most 32 threads");
        return __shfl_down_sync(details::tileMask(Size), value, delta, Size);
    }
    template <typename T>
    T shfl_up(T value, unsigned delta) const {
        static_assert(Size <= 32, "shuffles need a tile of at most 32 threads");
        return __shfl_up_sync(details::tileMask(Size), value, delta, Size);
    }
    template <typename T>
    T shfl_xor(T value, unsigned laneMask) const {
        static_assert(Size <= 32, "shuffles need a tile of at most 32 threads");
        return __shfl_xor_sync(details::tileMask(Size), value, int(laneMask), Size);
    }
    int any(int predicate) const { return __any_sync(details::tileMask(Size), predicate); }
    int all(int predicate) const { return __all_sync(details::tileMask(Size), predicate); }
    unsigned ballot(int predicate) const {
        static_assert(Size <= 32, "ballot needs a tile of at most 32 threads");
        return __ballot_sync(details::tileMask(Size), predicate) >> laneBase();
    }
    template <typename T>
    unsigned match_any(T value) const {
        static_assert(Size <= 32, "match needs a tile of at most 32 threads");
        return __match_any_sync(details::tileMask(Size), value) >> laneBase();
    }
    template <typename T>
    unsigned match_all(T value, int &predicate) const {
        static_assert(Size <= 32, "match needs a tile of at most 32 threads");
        return __match_all_sync(details::tileMask(Size), value, &predicate) >> laneBase();
    }

private:
    static unsigned laneBase() { return Size >= 32 ? 0u : (details::blockThreadRank() & 31u & ~(Size - 1u)); }
};

/// The calling thread's tile of Size threads of the block (or of a larger tile).
template <unsigned Size, typename ParentT>
thread_block_tile<Size, ParentT> tiled_partition(const ParentT &) {
    return thread_block_tile<Size, ParentT>();
}

inline thread_group tiled_partition(const thread_group &, unsigned tileSize) { return thread_group(tileSize); }
inline thread_group tiled_partition(const thread_block &, unsigned tileSize) { return thread_group(tileSize); }

/// The threads of the caller's warp that are running (the emulation counts every lane that has not
/// exited: it runs without divergence).
class coalesced_group {
public:
    coalesced_group() : mask_(__activemask()) {}
    unsigned long long size() const { return static_cast<unsigned long long>(__popc(mask_)); }
    unsigned long long num_threads() const { return size(); }
    unsigned long long thread_rank() const {
        return static_cast<unsigned long long>(__popc(mask_ & ((1u << (details::blockThreadRank() & 31u)) - 1u)));
    }
    void sync() const { __syncwarp(mask_); }
    template <typename T>
    T shfl(T value, int rank) const {
        return __shfl_sync(mask_, value, __fns(mask_, 0, rank + 1), 32);
    }
    unsigned ballot(int predicate) const { return __ballot_sync(mask_, predicate); }
    int any(int predicate) const { return __any_sync(mask_, predicate); }
    int all(int predicate) const { return __all_sync(mask_, predicate); }

private:
    unsigned mask_;
};

inline coalesced_group coalesced_threads() { return coalesced_group(); }

class grid_group {
public:
    static bool is_valid() { return false; }
    static void sync() {
        ::VexaEmulation::Device::raiseKernelTrap(
            "cooperative_groups::grid_group::sync needs a cooperative launch, which the emulation does not offer");
    }
    static unsigned long long thread_rank() {
        const unsigned long long block = blockIdx.x + gridDim.x * (blockIdx.y + static_cast<unsigned long long>(gridDim.y) * blockIdx.z);
        return block * details::blockThreadCount() + details::blockThreadRank();
    }
    static unsigned long long size() {
        return static_cast<unsigned long long>(gridDim.x) * gridDim.y * gridDim.z * details::blockThreadCount();
    }
    static unsigned long long num_threads() { return size(); }
    static dim3 group_dim() { return dim3(gridDim.x, gridDim.y, gridDim.z); }
};

inline grid_group this_grid() { return grid_group(); }

template <typename Group>
inline void sync(const Group &group) {
    group.sync();
}

template <typename T = void>
struct plus {
    T operator()(const T &a, const T &b) const { return a + b; }
};
template <>
struct plus<void> {
    template <typename T>
    T operator()(const T &a, const T &b) const { return a + b; }
};
template <typename T = void>
struct less {
    T operator()(const T &a, const T &b) const { return b < a ? b : a; }
};
template <typename T = void>
struct greater {
    T operator()(const T &a, const T &b) const { return a < b ? b : a; }
};
template <typename T = void>
struct bit_and {
    T operator()(const T &a, const T &b) const { return a & b; }
};
template <typename T = void>
struct bit_or {
    T operator()(const T &a, const T &b) const { return a | b; }
};
template <typename T = void>
struct bit_xor {
    T operator()(const T &a, const T &b) const { return a ^ b; }
};

}  // namespace cooperative_groups

#include "cooperative_groups/reduce.h"
#include "cooperative_groups/scan.h"
#include "cooperative_groups/memcpy_async.h"
