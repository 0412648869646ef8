// Device prelude, part 7: the special registers CCCL reads through cuda::ptx. The toolkit defines
// these only when compiling for a GPU (they are inline PTX), so host compilation of CUB and the
// cooperative groups gets them from here.
#pragma once

#include "VexaEmulation/KernelDeviceInterface.h"

#include <cstdint>

namespace cuda::ptx {
// The low five bits of the block-wide thread number give the lane and the remaining bits give the
// warp: thread 37 is lane 5 of warp 1. The mask functions below start from this lane alone, so
// they don't allow for a partial last warp and can name lanes that have no thread.
template <typename = void>
inline std::uint32_t get_sreg_laneid() { return ::VexaEmulation::Device::currentThreadState.linearThread & 31u; }
template <typename = void>
inline std::uint32_t get_sreg_warpid() { return ::VexaEmulation::Device::currentThreadState.linearThread >> 5; }
template <typename = void>
inline std::uint32_t get_sreg_lanemask_eq() { return 1u << get_sreg_laneid(); }
// Lane 5 gives 0x1f, the five lanes below it. Lane 0 gives 0.
template <typename = void>
inline std::uint32_t get_sreg_lanemask_lt() { return (1u << get_sreg_laneid()) - 1u; }
// The shift is split in two because lane 31 would otherwise need a shift by 32, which is undefined
// for a 32-bit value. In two steps the bit drops out, and 0 - 1 gives the full mask.
template <typename = void>
inline std::uint32_t get_sreg_lanemask_le() { return ((1u << get_sreg_laneid()) << 1) - 1u; }
// Complement of the "le" mask, so the caller's own lane is excluded and lane 31 gets 0.
template <typename = void>
inline std::uint32_t get_sreg_lanemask_gt() { return ~get_sreg_lanemask_le(); }
// Includes the caller's own lane: lane 5 gives 0xffffffe0.
template <typename = void>
inline std::uint32_t get_sreg_lanemask_ge() { return ~get_sreg_lanemask_lt(); }
template <typename = void>
inline std::uint32_t get_sreg_tid_x() { return ::threadIdx.x; }
template <typename = void>
inline std::uint32_t get_sreg_tid_y() { return ::threadIdx.y; }
template <typename = void>
inline std::uint32_t get_sreg_tid_z() { return ::threadIdx.z; }
template <typename = void>
inline std::uint32_t get_sreg_ntid_x() { return ::blockDim.x; }
template <typename = void>
inline std::uint32_t get_sreg_ntid_y() { return ::blockDim.y; }
template <typename = void>
inline std::uint32_t get_sreg_ntid_z() { return ::blockDim.z; }
template <typename = void>
inline std::uint32_t get_sreg_ctaid_x() { return ::blockIdx.x; }
template <typename = void>
inline std::uint32_t get_sreg_ctaid_y() { return ::blockIdx.y; }
template <typename = void>
inline std::uint32_t get_sreg_ctaid_z() { return ::blockIdx.z; }
template <typename = void>
inline std::uint32_t get_sreg_nctaid_x() { return ::gridDim.x; }
template <typename = void>
inline std::uint32_t get_sreg_nctaid_y() { return ::gridDim.y; }
template <typename = void>
inline std::uint32_t get_sreg_nctaid_z() { return ::gridDim.z; }
}  // namespace cuda::ptx
