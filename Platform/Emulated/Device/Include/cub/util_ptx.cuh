// Emulated <cub/util_ptx.cuh>: CUB's warp-level building blocks (bit-field extraction, the shuffle
// words, warp masks, label matching) written against the emulation's warp collectives instead of
// inline PTX. Same names and meanings as the toolkit's header, which it replaces for .cu files of
// emulated builds (Device/Include comes before the toolkit on their include path).
#pragma once

#include <cub/config.cuh>

#include <cub/util_debug.cuh>
#include <cub/util_type.cuh>

#include <cstring>

CUB_NAMESPACE_BEGIN

namespace detail::emulation {
/// The lane a PTX shfl.sync in `mode` reads for `lane`: the PTX rule with its packed segment mask and
/// clamp (`control`), falling back to the lane itself where PTX's predicate is false.
inline int shuffleSource(int mode, unsigned lane, int b, int control) {
    const unsigned segmentMask = (static_cast<unsigned>(control) >> 8) & 0x1fu;
    const unsigned clamp = static_cast<unsigned>(control) & 0x1fu;
    const int maxLane = static_cast<int>((lane & segmentMask) | (clamp & ~segmentMask));
    const int self = static_cast<int>(lane);
    switch (mode) {
    case 0: {  // up
        const int j = self - b;
        return j >= maxLane ? j : self;
    }
    default: {  // down
        const int j = self + b;
        return j <= maxLane ? j : self;
    }
    }
}

template <typename T, typename Step>
inline T shuffleWords(T input, Step step) {
    constexpr int words = (sizeof(T) + sizeof(unsigned) - 1) / sizeof(unsigned);
    unsigned in[words] = {}, out[words];
    std::memcpy(in, &input, sizeof(T));
    for (int word = 0; word < words; ++word) out[word] = step(in[word]);
    T output;
    std::memcpy(&output, out, sizeof(T));
    return output;
}
}  // namespace detail::emulation

template <typename UnsignedBits, int BYTE_LEN>
inline unsigned int BFE(UnsignedBits source, unsigned int bit_start, unsigned int num_bits,
                        detail::constant_t<BYTE_LEN> /*byte_len*/) {
    const unsigned long long bits = static_cast<unsigned long long>(source);
    if (num_bits == 0 || bit_start >= 64) return 0;
    const unsigned long long mask = num_bits >= 64 ? ~0ull : ((1ull << num_bits) - 1);
    return static_cast<unsigned int>((bits >> bit_start) & mask);
}

template <typename UnsignedBits>
inline unsigned int BFE(UnsignedBits source, unsigned int bit_start, unsigned int num_bits) {
    return BFE(source, bit_start, num_bits, detail::constant_v<int{sizeof(UnsignedBits)}>);
}

inline unsigned int SHFL_UP_SYNC(unsigned int word, int src_offset, int flags, unsigned int member_mask) {
    const int source = detail::emulation::shuffleSource(0, ::cuda::ptx::get_sreg_laneid(), src_offset, flags);
    return __shfl_sync(member_mask, word, source, 32);
}

inline unsigned int SHFL_DOWN_SYNC(unsigned int word, int src_offset, int flags, unsigned int member_mask) {
    const int source = detail::emulation::shuffleSource(1, ::cuda::ptx::get_sreg_laneid(), src_offset, flags);
    return __shfl_sync(member_mask, word, source, 32);
}

/// Ends the calling CUDA thread (PTX exit); the others of its block go on.
inline void ThreadExit() { ::VexaEmulation::Device::exitThread(); }

inline int RowMajorTid(int block_dim_x, int block_dim_y, int block_dim_z) {
    return ((block_dim_z == 1) ? 0 : (threadIdx.z * block_dim_x * block_dim_y)) +
           ((block_dim_y == 1) ? 0 : (threadIdx.y * block_dim_x)) + threadIdx.x;
}

template <int LOGICAL_WARP_THREADS>
_CCCL_HOST_DEVICE inline unsigned int WarpMask(unsigned int warp_id) {
    constexpr bool is_pow_of_two = PowerOfTwo<LOGICAL_WARP_THREADS>::VALUE;
    constexpr bool is_arch_warp = LOGICAL_WARP_THREADS == detail::warp_threads;
    unsigned int member_mask = 0xFFFFFFFFu >> (detail::warp_threads - LOGICAL_WARP_THREADS);
    if constexpr (is_pow_of_two && !is_arch_warp) member_mask <<= warp_id * LOGICAL_WARP_THREADS;
    (void)warp_id;
    return member_mask;
}

template <int LOGICAL_WARP_THREADS, typename T>
inline T ShuffleUp(T input, int src_offset, int first_thread, unsigned int member_mask) {
    constexpr int control = (32 - LOGICAL_WARP_THREADS) << 8;
    return detail::emulation::shuffleWords(
        input, [&](unsigned word) { return SHFL_UP_SYNC(word, src_offset, first_thread | control, member_mask); });
}

template <int LOGICAL_WARP_THREADS, typename T>
inline T ShuffleDown(T input, int src_offset, int last_thread, unsigned int member_mask) {
    constexpr int control = (32 - LOGICAL_WARP_THREADS) << 8;
    return detail::emulation::shuffleWords(
        input, [&](unsigned word) { return SHFL_DOWN_SYNC(word, src_offset, last_thread | control, member_mask); });
}

template <int LOGICAL_WARP_THREADS, typename T>
inline T ShuffleIndex(T input, int src_lane, unsigned int member_mask) {
    return detail::emulation::shuffleWords(
        input, [&](unsigned word) { return __shfl_sync(member_mask, word, src_lane, LOGICAL_WARP_THREADS); });
}

namespace detail {

template <int LABEL_BITS, int WARP_ACTIVE_THREADS>
struct warp_matcher_t {
    static unsigned int match_any(unsigned int label) {
        const unsigned active = WARP_ACTIVE_THREADS >= 32 ? 0xffffffffu : ((1u << WARP_ACTIVE_THREADS) - 1u);
        const unsigned bits = LABEL_BITS >= 32 ? label : (label & ((1u << LABEL_BITS) - 1u));
        return __match_any_sync(active, bits) & active;
    }
};

inline uint32_t LogicShiftLeft(uint32_t val, uint32_t num_bits) { return num_bits >= 32 ? 0u : val << num_bits; }
inline uint32_t LogicShiftRight(uint32_t val, uint32_t num_bits) { return num_bits >= 32 ? 0u : val >> num_bits; }

}  // namespace detail

template <int LABEL_BITS, int WARP_ACTIVE_THREADS = detail::warp_threads>
inline unsigned int MatchAny(unsigned int label) {
    return detail::warp_matcher_t<LABEL_BITS, WARP_ACTIVE_THREADS>::match_any(label);
}

CUB_NAMESPACE_END
