// The exact texts of representative specialised-broadcast kernels as the source emitter writes them
// (test/Expression/BroadcastKernels checks the emitter still writes these): the installed NVRTC
// must compile each for sm_89.
#pragma once

#include "RealNvrtc/FusedKernelSources.h"

#include <vector>

namespace VexaTest {

// Builds a fresh list of eight kernels, each given as a name, the full CUDA source and the
// function to look up in it. The third string has to match the function defined in the text, and
// extern "C" keeps that name unmangled. The sources are raw strings, so their spaces, inner
// comments, #include lines and final newline are all data: reformatting one changes the pinned
// text, and the host compiler never acts on those includes. The kernels cover a pairwise
// broadcast, one bounded by a count read at run time, and six that transpose through a
// shared-memory tile filled before __syncthreads and read after it.
inline std::vector<PinnedFusedKernel> specializedBroadcastSources() {
    // Shapes are literals in each text, so indices and bounds must change together. In the first
    // kernel thread 5 writes elements 10 and 11: 10 / 6 gives row 1 and 10 % 6 column 4, so in0 is
    // read from offset 10 and in1 from offset 1 for both lanes. In the ragged kernel a count of 7
    // gives 56 elements, or 7 packets of 8 halves, and larger counts are capped at 10 rows. The
    // transposing kernels take numRows before numCols when named transposed, but numCols first
    // when named transpose_consumer, so launch arguments must follow each signature.
    return {
        {"vector2_specialized_broadcast",
         R"vexa(#include <cuda_fp16.h>
extern "C" __global__
void fused_kernel(const half* in0, const half* in1, float in2, half* out0) {
  unsigned int idx = blockIdx.x * blockDim.x + threadIdx.x;

  if (idx < 12U) {
    const unsigned int idx0 = idx << 1;
    const unsigned int idx1 = idx0 + 1U;
    unsigned int in0_offset0 = 0U;
    unsigned int in1_offset0 = 0U;
    unsigned int in2_offset0 = 0U;
    unsigned int in1_offset1 = 0U;
    unsigned int in2_offset1 = 0U;

    const unsigned int c0_0 = ((idx0 / 6U) & 3U);
    in0_offset0 += c0_0 * 6U;
    in1_offset0 += c0_0;
    const unsigned int c0_1 = (idx0 % 6U);
    in0_offset0 += c0_1;

    const unsigned int c1_0 = ((idx1 / 6U) & 3U);
    in1_offset1 += c1_0;
    const unsigned int c1_1 = (idx1 % 6U);

    const bool in0_native_aligned = ((reinterpret_cast<unsigned long long>(in0 + in0_offset0) & 3ULL) == 0ULL);
    half2 t0 = (in0_native_aligned ? reinterpret_cast<const half2*>(in0 + in0_offset0)[0] : __halves2half2(in0[in0_offset0], in0[in0_offset0 + 1]));
    half2 t1 = __halves2half2(in1[in1_offset0], in1[in1_offset1]);
    half2 t2 = __halves2half2(half(in2), half(in2));
    half2 t3 = __hmul2(t0, t1);
    half2 t4 = __hadd2(t3, t2);

    const half2 out0_packed = t4;
    const bool out0_native_aligned = ((reinterpret_cast<unsigned long long>(out0 + idx0) & 3ULL) == 0ULL);
    if (out0_native_aligned) {
      *reinterpret_cast<half2*>(out0 + idx0) = out0_packed;
    } else {
      const half* out0_packed_scalars = reinterpret_cast<const half*>(&out0_packed);
      out0[idx0] = out0_packed_scalars[0];
      if (idx0 + 1U < 24U) {
        out0[idx0 + 1U] = out0_packed_scalars[1];
      }
    }
  }

}
)vexa",
         "fused_kernel"},
        {"ragged_wide_specialized_broadcast",
         R"vexa(#include <cuda_fp16.h>
extern "C" __global__
void fused_kernel(const half* in0, const unsigned int* in1, const half* in2, float in3, float in4, half* out0) {
  const unsigned long long active_values_raw = static_cast<unsigned long long>(in1[2ULL]);
  const unsigned long long active_values = active_values_raw < 10ULL ? active_values_raw : 10ULL;
  const unsigned int thread_packet = blockIdx.x * blockDim.x + threadIdx.x;
  const unsigned int packet_grid_stride = static_cast<unsigned int>(blockDim.x) * static_cast<unsigned int>(gridDim.x);

  const unsigned long long runtime_numel_g0_u64 = active_values * 8ULL;
  const unsigned int runtime_numel_g0 = static_cast<unsigned int>(runtime_numel_g0_u64 < 80ULL ? runtime_numel_g0_u64 : 80ULL);
  const unsigned int packet_count_g0 = runtime_numel_g0 / 8U;
  for (unsigned int packet_idx = thread_packet; packet_idx < packet_count_g0; packet_idx += packet_grid_stride) {
    const unsigned int scalar_base = packet_idx * 8U;
    unsigned int in0_offset_base = 0U;
    unsigned int in2_offset_base = 0U;
    const unsigned int c_base_0 = ((scalar_base >> 3) % 10U);
    in0_offset_base += (c_base_0 << 3);
    const unsigned int c_base_1 = (scalar_base & 7U);
    in0_offset_base += c_base_1;
    in2_offset_base += c_base_1;

    union { float4 packet; half2 pairs[4]; } in0_packet;
    if (((reinterpret_cast<unsigned long long>(in0 + in0_offset_base) & 15ULL) == 0ULL)) {
      in0_packet.packet = *reinterpret_cast<const float4*>(in0 + in0_offset_base);
    } else {
      in0_packet.pairs[0] = __halves2half2(in0[in0_offset_base + 0U], in0[in0_offset_base + 1U]);
      in0_packet.pairs[1] = __halves2half2(in0[in0_offset_base + 2U], in0[in0_offset_base + 3U]);
      in0_packet.pairs[2] = __halves2half2(in0[in0_offset_base + 4U], in0[in0_offset_base + 5U]);
      in0_packet.pairs[3] = __halves2half2(in0[in0_offset_base + 6U], in0[in0_offset_base + 7U]);
    }
    const half2* in0_packet_data = in0_packet.pairs;
    union { float4 packet; half2 pairs[4]; } in2_packet;
    if (((reinterpret_cast<unsigned long long>(in2 + in2_offset_base) & 15ULL) == 0ULL)) {
      in2_packet.packet = *reinterpret_cast<const float4*>(in2 + in2_offset_base);
    } else {
      in2_packet.pairs[0] = __halves2half2(in2[in2_offset_base + 0U], in2[in2_offset_base + 1U]);
      in2_packet.pairs[1] = __halves2half2(in2[in2_offset_base + 2U], in2[in2_offset_base + 3U]);
      in2_packet.pairs[2] = __halves2half2(in2[in2_offset_base + 4U], in2[in2_offset_base + 5U]);
      in2_packet.pairs[3] = __halves2half2(in2[in2_offset_base + 6U], in2[in2_offset_base + 7U]);
    }
    const half2* in2_packet_data = in2_packet.pairs;
    union { float4 packet; half2 pairs[4]; } out0_packet;
    half2* out0_packet_data = out0_packet.pairs;

    half2 t0_rbp0 = in0_packet_data[0];
    half2 t2_rbp0 = in2_packet_data[0];
    half2 t3_rbp0 = t0_rbp0;
    half2 t4_rbp0 = __hmul2(t3_rbp0, t2_rbp0);
    half2 t5_rbp0 = __halves2half2(half(in3), half(in3));
    half2 t6_rbp0 = __halves2half2(half(in4), half(in4));
    half2 t7_rbp0 = __hmul2(t4_rbp0, t5_rbp0);
    half2 t8_rbp0 = __hadd2(t7_rbp0, t6_rbp0);
    out0_packet_data[0] = t8_rbp0;

    half2 t0_rbp1 = in0_packet_data[1];
    half2 t2_rbp1 = in2_packet_data[1];
    half2 t3_rbp1 = t0_rbp1;
    half2 t4_rbp1 = __hmul2(t3_rbp1, t2_rbp1);
    half2 t5_rbp1 = __halves2half2(half(in3), half(in3));
    half2 t6_rbp1 = __halves2half2(half(in4), half(in4));
    half2 t7_rbp1 = __hmul2(t4_rbp1, t5_rbp1);
    half2 t8_rbp1 = __hadd2(t7_rbp1, t6_rbp1);
    out0_packet_data[1] = t8_rbp1;

    half2 t0_rbp2 = in0_packet_data[2];
    half2 t2_rbp2 = in2_packet_data[2];
    half2 t3_rbp2 = t0_rbp2;
    half2 t4_rbp2 = __hmul2(t3_rbp2, t2_rbp2);
    half2 t5_rbp2 = __halves2half2(half(in3), half(in3));
    half2 t6_rbp2 = __halves2half2(half(in4), half(in4));
    half2 t7_rbp2 = __hmul2(t4_rbp2, t5_rbp2);
    half2 t8_rbp2 = __hadd2(t7_rbp2, t6_rbp2);
    out0_packet_data[2] = t8_rbp2;

    half2 t0_rbp3 = in0_packet_data[3];
    half2 t2_rbp3 = in2_packet_data[3];
    half2 t3_rbp3 = t0_rbp3;
    half2 t4_rbp3 = __hmul2(t3_rbp3, t2_rbp3);
    half2 t5_rbp3 = __halves2half2(half(in3), half(in3));
    half2 t6_rbp3 = __halves2half2(half(in4), half(in4));
    half2 t7_rbp3 = __hmul2(t4_rbp3, t5_rbp3);
    half2 t8_rbp3 = __hadd2(t7_rbp3, t6_rbp3);
    out0_packet_data[3] = t8_rbp3;

    if (((reinterpret_cast<unsigned long long>(out0 + scalar_base) & 15ULL) == 0ULL)) {
      *reinterpret_cast<float4*>(out0 + scalar_base) = out0_packet.packet;
    } else {
      out0[scalar_base + 0U] = out0_packet.pairs[0].x;
      out0[scalar_base + 1U] = out0_packet.pairs[0].y;
      out0[scalar_base + 2U] = out0_packet.pairs[1].x;
      out0[scalar_base + 3U] = out0_packet.pairs[1].y;
      out0[scalar_base + 4U] = out0_packet.pairs[2].x;
      out0[scalar_base + 5U] = out0_packet.pairs[2].y;
      out0[scalar_base + 6U] = out0_packet.pairs[3].x;
      out0[scalar_base + 7U] = out0_packet.pairs[3].y;
    }
  }

}
)vexa",
         "fused_kernel"},
        {"transposed_specialized_broadcast",
         R"vexa(#include <cuda_fp16.h>
template <int Bytes> struct vexa_transpose_storage_for_bytes;
template <> struct vexa_transpose_storage_for_bytes<1> { typedef unsigned char type; };
template <> struct vexa_transpose_storage_for_bytes<2> { typedef unsigned short type; };
template <> struct vexa_transpose_storage_for_bytes<4> { typedef unsigned int type; };

template <typename T>
__device__ __forceinline__ typename vexa_transpose_storage_for_bytes<sizeof(T)>::type vexa_transpose_scalar_bits(T value) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "transpose shared-memory swizzle supports scalar storage types of 1, 2, or 4 bytes");
  union { typename vexa_transpose_storage_for_bytes<sizeof(T)>::type bits; T value; } u;
  u.bits = 0;
  u.value = value;
  return u.bits;
}

template <typename T>
__device__ __forceinline__ T vexa_transpose_scalar_from_bits(typename vexa_transpose_storage_for_bytes<sizeof(T)>::type bits) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "transpose shared-memory swizzle supports scalar storage types of 1, 2, or 4 bytes");
  union { typename vexa_transpose_storage_for_bytes<sizeof(T)>::type bits; T value; } u;
  u.bits = bits;
  return u.value;
}

template <typename T>
__device__ __forceinline__ unsigned int vexa_pack_transpose_word(T value) {
  static_assert(sizeof(T) <= 4, "transpose shared-memory swizzle supports scalar storage types up to 32 bits");
  return static_cast<unsigned int>(vexa_transpose_scalar_bits(value));
}

template <typename T>
__device__ __forceinline__ T vexa_unpack_transpose_word(unsigned int word) {
  static_assert(sizeof(T) <= 4, "transpose shared-memory swizzle supports scalar storage types up to 32 bits");
  return vexa_transpose_scalar_from_bits<T>(static_cast<typename vexa_transpose_storage_for_bytes<sizeof(T)>::type>(word));
}

#define TILE_DIM 32
#define BLOCK_ROWS 8

extern "C" __global__
void fused_kernel(const half* __restrict__ in0, const half* __restrict__ in1, half* __restrict__ out0, unsigned int numRows, unsigned int numCols, unsigned int batchCount) {
  const unsigned int rowTiles = numRows / 32U + (numRows % 32U != 0U ? 1U : 0U);
  if (rowTiles == 0U) return;
  const unsigned int flatBlockY = static_cast<unsigned int>(blockIdx.y) + static_cast<unsigned int>(blockIdx.z) * static_cast<unsigned int>(gridDim.y);
  const unsigned int batchIdx = flatBlockY / rowTiles;
  if (batchIdx >= batchCount) return;
  const unsigned int rowTile = flatBlockY - batchIdx * rowTiles;
  const unsigned int matrixOffset = batchIdx * numRows * numCols;
  // Shared-memory transpose tiles are always 32-bit bank words. The +1 column
  // padding is therefore really +1 4-byte bank slot, not +1 scalar element.
  // Narrow scalar values occupy/pack into these words so transposed shared-memory
  // reads/writes keep the same bank-friendly layout as the classic 32x33 tile.
  __shared__ unsigned int tile[TILE_DIM][TILE_DIM + 1];
  constexpr unsigned int PACK_SCALARS = 2U;
  constexpr unsigned int TILE_COL_SCALARS = TILE_DIM * PACK_SCALARS;
  constexpr unsigned int LANE_BITS = 8U * sizeof(half);
  constexpr unsigned int LANE_MASK = (1U << LANE_BITS) - 1U;
  const unsigned int rowStart = rowTile * TILE_DIM;
  const unsigned int colStart = static_cast<unsigned int>(blockIdx.x) * TILE_COL_SCALARS;
  const unsigned int packedCol = threadIdx.x;
  const unsigned int logicalColBase = colStart + packedCol * PACK_SCALARS;
  for (unsigned int j = 0; j < TILE_DIM; j += BLOCK_ROWS) {
    const unsigned int logicalRow = rowStart + threadIdx.y + j;
    unsigned int output_pack = 0U;
    if (logicalRow < numRows && logicalColBase + 2U <= numCols) {
      const unsigned int idx0 = matrixOffset + logicalRow * numCols + logicalColBase + 0U;
      unsigned int in0_offset0 = 0U;
      unsigned int in1_offset0 = 0U;
      const unsigned int c0_0 = ((idx0 / 37U) % 5U);
      in0_offset0 += c0_0 * 37U;
      const unsigned int c0_1 = (idx0 % 37U);
      in0_offset0 += c0_1;
      in1_offset0 += c0_1;
      const bool in0_native_aligned = ((reinterpret_cast<unsigned long long>(in0 + in0_offset0) & 3ULL) == 0ULL);
      const bool in1_native_aligned = ((reinterpret_cast<unsigned long long>(in1 + in1_offset0) & 3ULL) == 0ULL);
      half2 t0_sp = (in0_native_aligned ? reinterpret_cast<const half2*>(in0 + in0_offset0)[0] : __halves2half2(in0[in0_offset0], in0[in0_offset0 + 1]));
      half2 t1_sp = (in1_native_aligned ? reinterpret_cast<const half2*>(in1 + in1_offset0)[0] : __halves2half2(in1[in1_offset0], in1[in1_offset0 + 1]));
      half2 t2_sp = __halves2half2(__float2half_rn(2.0f), __float2half_rn(2.0f));
      half2 t3_sp = __hmul2(t0_sp, t2_sp);
      half2 t4_sp = __hadd2(t3_sp, t1_sp);
      output_pack |= vexa_pack_transpose_word<half2>(t4_sp) << (0U * LANE_BITS);
    } else if (logicalRow < numRows) {
      for (unsigned int lane = 0U; lane < 2U; ++lane) {
        const unsigned int logicalCol = logicalColBase + lane;
        if (logicalCol < numCols) {
          const unsigned int idx = matrixOffset + logicalRow * numCols + logicalCol;
          const unsigned int logical_idx = idx;
          const unsigned int out_dim_0 = 5U;
          const unsigned int out_dim_1 = 37U;
          unsigned int in0_offset = 0U;
          unsigned int in1_offset = 0U;
          const unsigned int c_0 = ((logical_idx / 37U) % 5U);
          in0_offset += c_0 * 37U;
          const unsigned int c_1 = (logical_idx % 37U);
          in0_offset += c_1;
          in1_offset += c_1;
          const half t0 = in0[in0_offset];
          const half t1 = in1[in1_offset];
          const half t3 = (t0 * half(2.0f));
          const half t4 = (t3 + t1);
          output_pack |= vexa_pack_transpose_word<half>(t4) << (lane * LANE_BITS);
        }
      }
    }
    tile[threadIdx.y + j][packedCol] = output_pack;
  }
  __syncthreads();
  constexpr unsigned int PACKED_OUTPUT_COLS_PER_TILE = TILE_DIM / PACK_SCALARS;
  constexpr unsigned int PACKED_STORES_PER_TILE = TILE_COL_SCALARS * PACKED_OUTPUT_COLS_PER_TILE;
  const unsigned int threadLinear = threadIdx.y * TILE_DIM + threadIdx.x;
  for (unsigned int packedStore = threadLinear; packedStore < PACKED_STORES_PER_TILE; packedStore += TILE_DIM * BLOCK_ROWS) {
    const unsigned int localOutRow = packedStore / PACKED_OUTPUT_COLS_PER_TILE;
    const unsigned int localOutPackCol = packedStore - localOutRow * PACKED_OUTPUT_COLS_PER_TILE;
    const unsigned int inputPackCol = localOutRow / PACK_SCALARS;
    const unsigned int inputColLane = localOutRow - inputPackCol * PACK_SCALARS;
    const unsigned int outputRow = colStart + localOutRow;
    const unsigned int outputColBase = rowStart + localOutPackCol * PACK_SCALARS;
    if (outputRow >= numCols) continue;
    unsigned int output_pack = 0U;
    for (unsigned int lane = 0; lane < PACK_SCALARS; ++lane) {
      const unsigned int word = tile[localOutPackCol * PACK_SCALARS + lane][inputPackCol];
      output_pack |= ((word >> (inputColLane * LANE_BITS)) & LANE_MASK) << (lane * LANE_BITS);
    }
    const unsigned int out_base_idx = matrixOffset + outputRow * numRows + outputColBase;
    const bool outputPackedStoreOk = outputColBase + PACK_SCALARS <= numRows && (reinterpret_cast<unsigned long long>(out0 + out_base_idx) & 3ULL) == 0ULL;
    if (outputPackedStoreOk) {
      *reinterpret_cast<unsigned int*>(out0 + out_base_idx) = output_pack;
    } else {
      for (unsigned int lane = 0; lane < PACK_SCALARS; ++lane) {
        if (outputColBase + lane < numRows) out0[out_base_idx + lane] = vexa_unpack_transpose_word<half>(output_pack >> (lane * LANE_BITS));
      }
    }
  }
}
)vexa",
         "fused_kernel"},
        {"transpose_consumer_specialized_broadcast",
         R"vexa(template <int Bytes> struct vexa_transpose_storage_for_bytes;
template <> struct vexa_transpose_storage_for_bytes<1> { typedef unsigned char type; };
template <> struct vexa_transpose_storage_for_bytes<2> { typedef unsigned short type; };
template <> struct vexa_transpose_storage_for_bytes<4> { typedef unsigned int type; };

template <typename T>
__device__ __forceinline__ typename vexa_transpose_storage_for_bytes<sizeof(T)>::type vexa_transpose_scalar_bits(T value) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "transpose shared-memory swizzle supports scalar storage types of 1, 2, or 4 bytes");
  union { typename vexa_transpose_storage_for_bytes<sizeof(T)>::type bits; T value; } u;
  u.bits = 0;
  u.value = value;
  return u.bits;
}

template <typename T>
__device__ __forceinline__ T vexa_transpose_scalar_from_bits(typename vexa_transpose_storage_for_bytes<sizeof(T)>::type bits) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "transpose shared-memory swizzle supports scalar storage types of 1, 2, or 4 bytes");
  union { typename vexa_transpose_storage_for_bytes<sizeof(T)>::type bits; T value; } u;
  u.bits = bits;
  return u.value;
}

template <typename T>
__device__ __forceinline__ unsigned int vexa_pack_transpose_word(T value) {
  static_assert(sizeof(T) <= 4, "transpose shared-memory swizzle supports scalar storage types up to 32 bits");
  return static_cast<unsigned int>(vexa_transpose_scalar_bits(value));
}

template <typename T>
__device__ __forceinline__ T vexa_unpack_transpose_word(unsigned int word) {
  static_assert(sizeof(T) <= 4, "transpose shared-memory swizzle supports scalar storage types up to 32 bits");
  return vexa_transpose_scalar_from_bits<T>(static_cast<typename vexa_transpose_storage_for_bytes<sizeof(T)>::type>(word));
}

#define TILE_DIM 32
#define BLOCK_ROWS 8

extern "C" __global__
void fused_kernel(const float* __restrict__ in0, const float* __restrict__ in1, float* __restrict__ out0, unsigned int numCols, unsigned int numRows, unsigned int batchCount) {
  const unsigned int colTiles = numCols / 32U + (numCols % 32U != 0U ? 1U : 0U);
  if (colTiles == 0U) return;
  const unsigned int flatBlockY = static_cast<unsigned int>(blockIdx.y) + static_cast<unsigned int>(blockIdx.z) * static_cast<unsigned int>(gridDim.y);
  const unsigned int batchIdx = flatBlockY / colTiles;
  if (batchIdx >= batchCount) return;
  const unsigned int colTile = flatBlockY - batchIdx * colTiles;
  const unsigned int rowTile = static_cast<unsigned int>(blockIdx.x);
  const unsigned int matrixOffset = batchIdx * numRows * numCols;
  __shared__ unsigned int frontier_tile0[TILE_DIM][TILE_DIM + 1];
  constexpr unsigned int LOGICAL_TRANSPOSE_SLOT_BYTES = 4U;
  constexpr unsigned int LOGICAL_TRANSPOSE_PACK_SCALARS = 1U;
  const unsigned int rowBase = rowTile * (TILE_DIM * LOGICAL_TRANSPOSE_PACK_SCALARS);
  for (unsigned int j = 0; j < TILE_DIM; j += BLOCK_ROWS) {
    const unsigned int src_col = colTile * TILE_DIM + threadIdx.y + j;
    const unsigned int src_row_base = rowBase + threadIdx.x * LOGICAL_TRANSPOSE_PACK_SCALARS;
    if (src_col < numCols && src_row_base < numRows) {
      const unsigned int src_idx_base = matrixOffset + src_col * numRows + src_row_base;
      unsigned int frontier_word0 = 0U;
      for (unsigned int lane = 0; lane < LOGICAL_TRANSPOSE_PACK_SCALARS; ++lane) {
        if (src_row_base + lane < numRows) {
          const unsigned int src_idx = src_idx_base + lane;
          const unsigned int logical_offset_f0_im0_0 = src_idx;
          unsigned long long input_residual_0_f0_im0_0_storage = static_cast<unsigned long long>(logical_offset_f0_im0_0);
          unsigned long long input_storage_idx_0_f0_im0_0_storage = 0ULL;
          const unsigned long long input_coord_0_1_f0_im0_0_storage = input_residual_0_f0_im0_0_storage % 4ULL;
          input_residual_0_f0_im0_0_storage /= 4ULL;
          input_storage_idx_0_f0_im0_0_storage += input_coord_0_1_f0_im0_0_storage;
          const unsigned long long input_coord_0_0_f0_im0_0_storage = input_residual_0_f0_im0_0_storage % 6ULL;
          input_residual_0_f0_im0_0_storage /= 6ULL;
          input_storage_idx_0_f0_im0_0_storage += (input_coord_0_0_f0_im0_0_storage << 2);
          const float t0_f0_im0_0 = in0[input_storage_idx_0_f0_im0_0_storage];
          frontier_word0 |= vexa_pack_transpose_word<float>(t0_f0_im0_0);
        }
      }
      frontier_tile0[threadIdx.y + j][threadIdx.x] = frontier_word0;
    }
  }
  __syncthreads();
  for (unsigned int j = 0; j < TILE_DIM * LOGICAL_TRANSPOSE_PACK_SCALARS; j += BLOCK_ROWS) {
    const unsigned int localRow = threadIdx.y + j;
    const unsigned int row = rowBase + localRow;
    const unsigned int col = colTile * TILE_DIM + threadIdx.x;
    if (row < numRows && col < numCols) {
      const unsigned int idx = matrixOffset + row * numCols + col;
      const float frontier0 = vexa_unpack_transpose_word<float>(frontier_tile0[threadIdx.x][localRow / LOGICAL_TRANSPOSE_PACK_SCALARS]);
      unsigned int offset_im1_1 = 0U;
      const unsigned int offset_im1_1_c0 = (idx % 6U);
      offset_im1_1 += offset_im1_1_c0;
      const float t1_im1_1 = in1[offset_im1_1];
      const float t3_im3_0 = (frontier0 + t1_im1_1);
      out0[idx] = t3_im3_0;
    }
  }
}
)vexa",
         "fused_kernel"},
        {"transposed_fp8_pair_specialized_broadcast",
         R"vexa(#include <cuda_fp16.h>
#include <cuda_fp8.h>

__device__ __forceinline__ __nv_fp8_e4m3 vexa_to_fp8_e4m3_satfinite(float value) {
    __nv_fp8_e4m3 result;
    result.__x = __nv_cvt_float_to_fp8(value, __NV_SATFINITE, __NV_E4M3);
    return result;
}
__device__ __forceinline__ __nv_fp8x2_e4m3 vexa_to_fp8x2_e4m3_satfinite(float2 value) {
    __nv_fp8x2_e4m3 result;
    result.__x = __nv_cvt_float2_to_fp8x2(value, __NV_SATFINITE, __NV_E4M3);
    return result;
}

template <int Bytes> struct vexa_transpose_storage_for_bytes;
template <> struct vexa_transpose_storage_for_bytes<1> { typedef unsigned char type; };
template <> struct vexa_transpose_storage_for_bytes<2> { typedef unsigned short type; };
template <> struct vexa_transpose_storage_for_bytes<4> { typedef unsigned int type; };

template <typename T>
__device__ __forceinline__ typename vexa_transpose_storage_for_bytes<sizeof(T)>::type vexa_transpose_scalar_bits(T value) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "transpose shared-memory swizzle supports scalar storage types of 1, 2, or 4 bytes");
  union { typename vexa_transpose_storage_for_bytes<sizeof(T)>::type bits; T value; } u;
  u.bits = 0;
  u.value = value;
  return u.bits;
}

template <typename T>
__device__ __forceinline__ T vexa_transpose_scalar_from_bits(typename vexa_transpose_storage_for_bytes<sizeof(T)>::type bits) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "transpose shared-memory swizzle supports scalar storage types of 1, 2, or 4 bytes");
  union { typename vexa_transpose_storage_for_bytes<sizeof(T)>::type bits; T value; } u;
  u.bits = bits;
  return u.value;
}

template <typename T>
__device__ __forceinline__ unsigned int vexa_pack_transpose_word(T value) {
  static_assert(sizeof(T) <= 4, "transpose shared-memory swizzle supports scalar storage types up to 32 bits");
  return static_cast<unsigned int>(vexa_transpose_scalar_bits(value));
}

template <typename T>
__device__ __forceinline__ T vexa_unpack_transpose_word(unsigned int word) {
  static_assert(sizeof(T) <= 4, "transpose shared-memory swizzle supports scalar storage types up to 32 bits");
  return vexa_transpose_scalar_from_bits<T>(static_cast<typename vexa_transpose_storage_for_bytes<sizeof(T)>::type>(word));
}

#define TILE_DIM 32
#define BLOCK_ROWS 8

extern "C" __global__
void fused_kernel(const __nv_fp8_e4m3* __restrict__ in0, const __nv_fp8_e4m3* __restrict__ in1, __nv_fp8_e4m3* __restrict__ out0, unsigned int numRows, unsigned int numCols, unsigned int batchCount) {
  const unsigned int rowTiles = numRows / 32U + (numRows % 32U != 0U ? 1U : 0U);
  if (rowTiles == 0U) return;
  const unsigned int flatBlockY = static_cast<unsigned int>(blockIdx.y) + static_cast<unsigned int>(blockIdx.z) * static_cast<unsigned int>(gridDim.y);
  const unsigned int batchIdx = flatBlockY / rowTiles;
  if (batchIdx >= batchCount) return;
  const unsigned int rowTile = flatBlockY - batchIdx * rowTiles;
  const unsigned int matrixOffset = batchIdx * numRows * numCols;
  // Shared-memory transpose tiles are always 32-bit bank words. The +1 column
  // padding is therefore really +1 4-byte bank slot, not +1 scalar element.
  // Narrow scalar values occupy/pack into these words so transposed shared-memory
  // reads/writes keep the same bank-friendly layout as the classic 32x33 tile.
  __shared__ unsigned int tile[TILE_DIM][TILE_DIM + 1];
  constexpr unsigned int PACK_SCALARS = 4U;
  constexpr unsigned int TILE_COL_SCALARS = TILE_DIM * PACK_SCALARS;
  constexpr unsigned int LANE_BITS = 8U * sizeof(__nv_fp8_e4m3);
  constexpr unsigned int LANE_MASK = (1U << LANE_BITS) - 1U;
  const unsigned int rowStart = rowTile * TILE_DIM;
  const unsigned int colStart = static_cast<unsigned int>(blockIdx.x) * TILE_COL_SCALARS;
  const unsigned int packedCol = threadIdx.x;
  const unsigned int logicalColBase = colStart + packedCol * PACK_SCALARS;
  for (unsigned int j = 0; j < TILE_DIM; j += BLOCK_ROWS) {
    const unsigned int logicalRow = rowStart + threadIdx.y + j;
    unsigned int output_pack = 0U;
    if (logicalRow < numRows && logicalColBase + 2U <= numCols) {
      const unsigned int idx0 = matrixOffset + logicalRow * numCols + logicalColBase + 0U;
      unsigned int in0_offset0 = 0U;
      unsigned int in1_offset0 = 0U;
      const unsigned int c0_0 = ((idx0 / 37U) % 5U);
      in0_offset0 += c0_0 * 37U;
      const unsigned int c0_1 = (idx0 % 37U);
      in0_offset0 += c0_1;
      in1_offset0 += c0_1;
      const bool in0_native_aligned = ((reinterpret_cast<unsigned long long>(in0 + in0_offset0) & 1ULL) == 0ULL);
      const bool in1_native_aligned = ((reinterpret_cast<unsigned long long>(in1 + in1_offset0) & 1ULL) == 0ULL);
      half2 t0_sp = (in0_native_aligned ? static_cast<__half2>(reinterpret_cast<const __nv_fp8x2_e4m3*>(in0 + in0_offset0)[0]) : __halves2half2(static_cast<half>(in0[in0_offset0]), static_cast<half>(in0[in0_offset0 + 1])));
      half2 t1_sp = (in1_native_aligned ? static_cast<__half2>(reinterpret_cast<const __nv_fp8x2_e4m3*>(in1 + in1_offset0)[0]) : __halves2half2(static_cast<half>(in1[in1_offset0]), static_cast<half>(in1[in1_offset0 + 1])));
      half2 t2_sp = __hmul2(t0_sp, t1_sp);
      half2 t3_sp = __hadd2(t2_sp, t0_sp);
      output_pack |= vexa_pack_transpose_word<__nv_fp8x2_e4m3>(vexa_to_fp8x2_e4m3_satfinite(__half22float2(t3_sp))) << (0U * LANE_BITS);
    } else if (logicalRow < numRows) {
      for (unsigned int lane = 0U; lane < 2U; ++lane) {
        const unsigned int logicalCol = logicalColBase + lane;
        if (logicalCol < numCols) {
          const unsigned int idx = matrixOffset + logicalRow * numCols + logicalCol;
          const unsigned int logical_idx = idx;
          const unsigned int out_dim_0 = 5U;
          const unsigned int out_dim_1 = 37U;
          unsigned int in0_offset = 0U;
          unsigned int in1_offset = 0U;
          const unsigned int c_0 = ((logical_idx / 37U) % 5U);
          in0_offset += c_0 * 37U;
          const unsigned int c_1 = (logical_idx % 37U);
          in0_offset += c_1;
          in1_offset += c_1;
          const __nv_fp8_e4m3 t0 = in0[in0_offset];
          const __nv_fp8_e4m3 t1 = in1[in1_offset];
          const half t2 = (half(float(t0)) * half(float(t1)));
          const half t3 = (t2 + half(float(t0)));
          output_pack |= vexa_pack_transpose_word<__nv_fp8_e4m3>(vexa_to_fp8_e4m3_satfinite(float(t3))) << (lane * LANE_BITS);
        }
      }
    }
    if (logicalRow < numRows && logicalColBase + 4U <= numCols) {
      const unsigned int idx0 = matrixOffset + logicalRow * numCols + logicalColBase + 2U;
      unsigned int in0_offset0 = 0U;
      unsigned int in1_offset0 = 0U;
      const unsigned int c0_0 = ((idx0 / 37U) % 5U);
      in0_offset0 += c0_0 * 37U;
      const unsigned int c0_1 = (idx0 % 37U);
      in0_offset0 += c0_1;
      in1_offset0 += c0_1;
      const bool in0_native_aligned = ((reinterpret_cast<unsigned long long>(in0 + in0_offset0) & 1ULL) == 0ULL);
      const bool in1_native_aligned = ((reinterpret_cast<unsigned long long>(in1 + in1_offset0) & 1ULL) == 0ULL);
      half2 t0_sp = (in0_native_aligned ? static_cast<__half2>(reinterpret_cast<const __nv_fp8x2_e4m3*>(in0 + in0_offset0)[0]) : __halves2half2(static_cast<half>(in0[in0_offset0]), static_cast<half>(in0[in0_offset0 + 1])));
      half2 t1_sp = (in1_native_aligned ? static_cast<__half2>(reinterpret_cast<const __nv_fp8x2_e4m3*>(in1 + in1_offset0)[0]) : __halves2half2(static_cast<half>(in1[in1_offset0]), static_cast<half>(in1[in1_offset0 + 1])));
      half2 t2_sp = __hmul2(t0_sp, t1_sp);
      half2 t3_sp = __hadd2(t2_sp, t0_sp);
      output_pack |= vexa_pack_transpose_word<__nv_fp8x2_e4m3>(vexa_to_fp8x2_e4m3_satfinite(__half22float2(t3_sp))) << (2U * LANE_BITS);
    } else if (logicalRow < numRows) {
      for (unsigned int lane = 2U; lane < 4U; ++lane) {
        const unsigned int logicalCol = logicalColBase + lane;
        if (logicalCol < numCols) {
          const unsigned int idx = matrixOffset + logicalRow * numCols + logicalCol;
          const unsigned int logical_idx = idx;
          const unsigned int out_dim_0 = 5U;
          const unsigned int out_dim_1 = 37U;
          unsigned int in0_offset = 0U;
          unsigned int in1_offset = 0U;
          const unsigned int c_0 = ((logical_idx / 37U) % 5U);
          in0_offset += c_0 * 37U;
          const unsigned int c_1 = (logical_idx % 37U);
          in0_offset += c_1;
          in1_offset += c_1;
          const __nv_fp8_e4m3 t0 = in0[in0_offset];
          const __nv_fp8_e4m3 t1 = in1[in1_offset];
          const half t2 = (half(float(t0)) * half(float(t1)));
          const half t3 = (t2 + half(float(t0)));
          output_pack |= vexa_pack_transpose_word<__nv_fp8_e4m3>(vexa_to_fp8_e4m3_satfinite(float(t3))) << (lane * LANE_BITS);
        }
      }
    }
    tile[threadIdx.y + j][packedCol] = output_pack;
  }
  __syncthreads();
  constexpr unsigned int PACKED_OUTPUT_COLS_PER_TILE = TILE_DIM / PACK_SCALARS;
  constexpr unsigned int PACKED_STORES_PER_TILE = TILE_COL_SCALARS * PACKED_OUTPUT_COLS_PER_TILE;
  const unsigned int threadLinear = threadIdx.y * TILE_DIM + threadIdx.x;
  for (unsigned int packedStore = threadLinear; packedStore < PACKED_STORES_PER_TILE; packedStore += TILE_DIM * BLOCK_ROWS) {
    const unsigned int localOutRow = packedStore / PACKED_OUTPUT_COLS_PER_TILE;
    const unsigned int localOutPackCol = packedStore - localOutRow * PACKED_OUTPUT_COLS_PER_TILE;
    const unsigned int inputPackCol = localOutRow / PACK_SCALARS;
    const unsigned int inputColLane = localOutRow - inputPackCol * PACK_SCALARS;
    const unsigned int outputRow = colStart + localOutRow;
    const unsigned int outputColBase = rowStart + localOutPackCol * PACK_SCALARS;
    if (outputRow >= numCols) continue;
    unsigned int output_pack = 0U;
    for (unsigned int lane = 0; lane < PACK_SCALARS; ++lane) {
      const unsigned int word = tile[localOutPackCol * PACK_SCALARS + lane][inputPackCol];
      output_pack |= ((word >> (inputColLane * LANE_BITS)) & LANE_MASK) << (lane * LANE_BITS);
    }
    const unsigned int out_base_idx = matrixOffset + outputRow * numRows + outputColBase;
    const bool outputPackedStoreOk = outputColBase + PACK_SCALARS <= numRows && (reinterpret_cast<unsigned long long>(out0 + out_base_idx) & 3ULL) == 0ULL;
    if (outputPackedStoreOk) {
      *reinterpret_cast<unsigned int*>(out0 + out_base_idx) = output_pack;
    } else {
      for (unsigned int lane = 0; lane < PACK_SCALARS; ++lane) {
        if (outputColBase + lane < numRows) out0[out_base_idx + lane] = vexa_unpack_transpose_word<__nv_fp8_e4m3>(output_pack >> (lane * LANE_BITS));
      }
    }
  }
}
)vexa",
         "fused_kernel"},
        {"transposed_line_specialized_broadcast",
         R"vexa(#include <cuda_fp16.h>
#include <cuda_fp8.h>

__device__ __forceinline__ __nv_fp8_e4m3 vexa_to_fp8_e4m3_satfinite(float value) {
    __nv_fp8_e4m3 result;
    result.__x = __nv_cvt_float_to_fp8(value, __NV_SATFINITE, __NV_E4M3);
    return result;
}
__device__ __forceinline__ __nv_fp8x2_e4m3 vexa_to_fp8x2_e4m3_satfinite(float2 value) {
    __nv_fp8x2_e4m3 result;
    result.__x = __nv_cvt_float2_to_fp8x2(value, __NV_SATFINITE, __NV_E4M3);
    return result;
}

template <int Bytes> struct vexa_transpose_storage_for_bytes;
template <> struct vexa_transpose_storage_for_bytes<1> { typedef unsigned char type; };
template <> struct vexa_transpose_storage_for_bytes<2> { typedef unsigned short type; };
template <> struct vexa_transpose_storage_for_bytes<4> { typedef unsigned int type; };

template <typename T>
__device__ __forceinline__ typename vexa_transpose_storage_for_bytes<sizeof(T)>::type vexa_transpose_scalar_bits(T value) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "transpose shared-memory swizzle supports scalar storage types of 1, 2, or 4 bytes");
  union { typename vexa_transpose_storage_for_bytes<sizeof(T)>::type bits; T value; } u;
  u.bits = 0;
  u.value = value;
  return u.bits;
}

template <typename T>
__device__ __forceinline__ T vexa_transpose_scalar_from_bits(typename vexa_transpose_storage_for_bytes<sizeof(T)>::type bits) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "transpose shared-memory swizzle supports scalar storage types of 1, 2, or 4 bytes");
  union { typename vexa_transpose_storage_for_bytes<sizeof(T)>::type bits; T value; } u;
  u.bits = bits;
  return u.value;
}

template <typename T>
__device__ __forceinline__ unsigned int vexa_pack_transpose_word(T value) {
  static_assert(sizeof(T) <= 4, "transpose shared-memory swizzle supports scalar storage types up to 32 bits");
  return static_cast<unsigned int>(vexa_transpose_scalar_bits(value));
}

template <typename T>
__device__ __forceinline__ T vexa_unpack_transpose_word(unsigned int word) {
  static_assert(sizeof(T) <= 4, "transpose shared-memory swizzle supports scalar storage types up to 32 bits");
  return vexa_transpose_scalar_from_bits<T>(static_cast<typename vexa_transpose_storage_for_bytes<sizeof(T)>::type>(word));
}

#define TILE_DIM 32
#define BLOCK_ROWS 8

extern "C" __global__
void fused_kernel(const half* __restrict__ in0, const half* __restrict__ in1, __nv_fp8_e4m3* __restrict__ out0, unsigned int numRows, unsigned int numCols, unsigned int batchCount) {
  const unsigned int rowTiles = numRows / 32U + (numRows % 32U != 0U ? 1U : 0U);
  if (rowTiles == 0U) return;
  const unsigned int flatBlockY = static_cast<unsigned int>(blockIdx.y) + static_cast<unsigned int>(blockIdx.z) * static_cast<unsigned int>(gridDim.y);
  const unsigned int batchIdx = flatBlockY / rowTiles;
  if (batchIdx >= batchCount) return;
  const unsigned int rowTile = flatBlockY - batchIdx * rowTiles;
  const unsigned int matrixOffset = batchIdx * numRows * numCols;
  // Shared-memory transpose tiles are always 32-bit bank words. The +1 column
  // padding is therefore really +1 4-byte bank slot, not +1 scalar element.
  // Narrow scalar values occupy/pack into these words so transposed shared-memory
  // reads/writes keep the same bank-friendly layout as the classic 32x33 tile.
  __shared__ unsigned int tile[TILE_DIM][TILE_DIM + 1];
  constexpr unsigned int READ_PACK_SCALARS = 2U;
  constexpr unsigned int WRITE_PACK_SCALARS = 4U;
  constexpr unsigned int TILE_COL_SCALARS = TILE_DIM;
  union InputPack { unsigned int raw; half lanes[READ_PACK_SCALARS]; };
  constexpr unsigned int LANE_BITS = 8U * sizeof(__nv_fp8_e4m3);
  constexpr unsigned int LANE_MASK = (1U << LANE_BITS) - 1U;
  const unsigned int rowStart = rowTile * TILE_DIM;
  const unsigned int colStart = static_cast<unsigned int>(blockIdx.x) * TILE_COL_SCALARS;
  const unsigned int threadLinear = threadIdx.y * TILE_DIM + threadIdx.x;
  constexpr unsigned int READ_PACKS_PER_ROW = TILE_COL_SCALARS / READ_PACK_SCALARS;
  constexpr unsigned int READ_TASKS_PER_TILE = TILE_DIM * READ_PACKS_PER_ROW;
  for (unsigned int readTask = threadLinear; readTask < READ_TASKS_PER_TILE; readTask += TILE_DIM * BLOCK_ROWS) {
    const unsigned int localRow = readTask / READ_PACKS_PER_ROW;
    const unsigned int localReadPackCol = readTask - localRow * READ_PACKS_PER_ROW;
    const unsigned int logicalRow = rowStart + localRow;
    const unsigned int logicalColBase = colStart + localReadPackCol * READ_PACK_SCALARS;
    if (logicalRow >= numRows) continue;
    const unsigned int idx_base = matrixOffset + logicalRow * numCols + logicalColBase;
    unsigned int in0_offset_base = 0U;
    unsigned int in1_offset_base = 0U;
    const unsigned int c_base_0 = ((idx_base / 37U) % 5U);
    in0_offset_base += c_base_0 * 37U;
    const unsigned int c_base_1 = (idx_base % 37U);
    in0_offset_base += c_base_1;
    in1_offset_base += c_base_1;
    const bool inputPackedLoadOk = logicalColBase + READ_PACK_SCALARS <= numCols &&
        (reinterpret_cast<unsigned long long>(in0 + in0_offset_base) & 3ULL) == 0ULL &&
        (reinterpret_cast<unsigned long long>(in1 + in1_offset_base) & 3ULL) == 0ULL;
    if (inputPackedLoadOk) {
      InputPack in0_chunk;
      in0_chunk.raw = *reinterpret_cast<const unsigned int*>(in0 + in0_offset_base);
      InputPack in1_chunk;
      in1_chunk.raw = *reinterpret_cast<const unsigned int*>(in1 + in1_offset_base);
      for (unsigned int laneIter = 0; laneIter < READ_PACK_SCALARS; ++laneIter) {
        const unsigned int LANE = ((localReadPackCol + laneIter) & (READ_PACK_SCALARS - 1U));
        const unsigned int LOCAL_COL = localReadPackCol * READ_PACK_SCALARS + LANE;
        const unsigned int idx = idx_base + LANE;
        const unsigned int logical_idx = idx;
        const unsigned int out_dim_0 = 5U;
        const unsigned int out_dim_1 = 37U;
        unsigned int in0_offset = 0U;
        unsigned int in1_offset = 0U;
        const unsigned int c_0 = ((logical_idx / 37U) % 5U);
        in0_offset += c_0 * 37U;
        const unsigned int c_1 = (logical_idx % 37U);
        in0_offset += c_1;
        in1_offset += c_1;
        const half t0 = in0_chunk.lanes[LANE];
        const half t1 = in1_chunk.lanes[LANE];
        const float t2 = (float(t0) + float(t1));
        tile[localRow][LOCAL_COL] = vexa_pack_transpose_word<__nv_fp8_e4m3>(vexa_to_fp8_e4m3_satfinite(t2));
      }
      continue;
    }
    for (unsigned int laneIter = 0; laneIter < READ_PACK_SCALARS; ++laneIter) {
      const unsigned int LANE = ((localReadPackCol + laneIter) & (READ_PACK_SCALARS - 1U));
      const unsigned int LOCAL_COL = localReadPackCol * READ_PACK_SCALARS + LANE;
      const unsigned int logicalCol = logicalColBase + LANE;
      if (logicalCol < numCols) {
        const unsigned int idx = matrixOffset + logicalRow * numCols + logicalCol;
        const unsigned int logical_idx = idx;
        const unsigned int out_dim_0 = 5U;
        const unsigned int out_dim_1 = 37U;
        unsigned int in0_offset = 0U;
        unsigned int in1_offset = 0U;
        const unsigned int c_0 = ((logical_idx / 37U) % 5U);
        in0_offset += c_0 * 37U;
        const unsigned int c_1 = (logical_idx % 37U);
        in0_offset += c_1;
        in1_offset += c_1;
        const half t0 = in0[in0_offset];
        const half t1 = in1[in1_offset];
        const float t2 = (float(t0) + float(t1));
        tile[localRow][LOCAL_COL] = vexa_pack_transpose_word<__nv_fp8_e4m3>(vexa_to_fp8_e4m3_satfinite(t2));
      }
    }
  }
  __syncthreads();
  constexpr unsigned int WRITE_PACKS_PER_ROW = TILE_DIM / WRITE_PACK_SCALARS;
  constexpr unsigned int WRITE_TASKS_PER_TILE = TILE_COL_SCALARS * WRITE_PACKS_PER_ROW;
  for (unsigned int writeTask = threadLinear; writeTask < WRITE_TASKS_PER_TILE; writeTask += TILE_DIM * BLOCK_ROWS) {
    const unsigned int localOutRow = writeTask / WRITE_PACKS_PER_ROW;
    const unsigned int localOutPackCol = writeTask - localOutRow * WRITE_PACKS_PER_ROW;
    const unsigned int outputRow = colStart + localOutRow;
    const unsigned int outputColBase = rowStart + localOutPackCol * WRITE_PACK_SCALARS;
    if (outputRow >= numCols) continue;
    const unsigned int out_base_idx = matrixOffset + outputRow * numRows + outputColBase;
    unsigned int output_pack = 0U;
    for (unsigned int lane = 0; lane < WRITE_PACK_SCALARS; ++lane) {
      if (outputColBase + lane < numRows)
        output_pack |= (tile[localOutPackCol * WRITE_PACK_SCALARS + lane][localOutRow] & LANE_MASK) << (lane * LANE_BITS);
    }
    const bool outputPackedStoreOk = outputColBase + WRITE_PACK_SCALARS <= numRows && (reinterpret_cast<unsigned long long>(out0 + out_base_idx) & 3ULL) == 0ULL;
    if (outputPackedStoreOk) {
      *reinterpret_cast<unsigned int*>(out0 + out_base_idx) = output_pack;
    } else {
      for (unsigned int lane = 0; lane < WRITE_PACK_SCALARS; ++lane) {
        if (outputColBase + lane < numRows) out0[out_base_idx + lane] = vexa_unpack_transpose_word<__nv_fp8_e4m3>(output_pack >> (lane * LANE_BITS));
      }
    }
  }
}
)vexa",
         "fused_kernel"},
        {"transpose_consumer_packed_specialized_broadcast",
         R"vexa(#include <cuda_fp16.h>
template <int Bytes> struct vexa_transpose_storage_for_bytes;
template <> struct vexa_transpose_storage_for_bytes<1> { typedef unsigned char type; };
template <> struct vexa_transpose_storage_for_bytes<2> { typedef unsigned short type; };
template <> struct vexa_transpose_storage_for_bytes<4> { typedef unsigned int type; };

template <typename T>
__device__ __forceinline__ typename vexa_transpose_storage_for_bytes<sizeof(T)>::type vexa_transpose_scalar_bits(T value) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "transpose shared-memory swizzle supports scalar storage types of 1, 2, or 4 bytes");
  union { typename vexa_transpose_storage_for_bytes<sizeof(T)>::type bits; T value; } u;
  u.bits = 0;
  u.value = value;
  return u.bits;
}

template <typename T>
__device__ __forceinline__ T vexa_transpose_scalar_from_bits(typename vexa_transpose_storage_for_bytes<sizeof(T)>::type bits) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "transpose shared-memory swizzle supports scalar storage types of 1, 2, or 4 bytes");
  union { typename vexa_transpose_storage_for_bytes<sizeof(T)>::type bits; T value; } u;
  u.bits = bits;
  return u.value;
}

template <typename T>
__device__ __forceinline__ unsigned int vexa_pack_transpose_word(T value) {
  static_assert(sizeof(T) <= 4, "transpose shared-memory swizzle supports scalar storage types up to 32 bits");
  return static_cast<unsigned int>(vexa_transpose_scalar_bits(value));
}

template <typename T>
__device__ __forceinline__ T vexa_unpack_transpose_word(unsigned int word) {
  static_assert(sizeof(T) <= 4, "transpose shared-memory swizzle supports scalar storage types up to 32 bits");
  return vexa_transpose_scalar_from_bits<T>(static_cast<typename vexa_transpose_storage_for_bytes<sizeof(T)>::type>(word));
}

#define TILE_DIM 32
#define BLOCK_ROWS 8

extern "C" __global__
void fused_kernel(const half* __restrict__ in0, const half* __restrict__ in1, half* __restrict__ out0, unsigned int numCols, unsigned int numRows, unsigned int batchCount) {
  const unsigned int colTiles = numCols / 32U + (numCols % 32U != 0U ? 1U : 0U);
  if (colTiles == 0U) return;
  const unsigned int flatBlockY = static_cast<unsigned int>(blockIdx.y) + static_cast<unsigned int>(blockIdx.z) * static_cast<unsigned int>(gridDim.y);
  const unsigned int batchIdx = flatBlockY / colTiles;
  if (batchIdx >= batchCount) return;
  const unsigned int colTile = flatBlockY - batchIdx * colTiles;
  const unsigned int rowTile = static_cast<unsigned int>(blockIdx.x);
  const unsigned int matrixOffset = batchIdx * numRows * numCols;
  __shared__ unsigned int frontier_tile0[TILE_DIM][TILE_DIM + 1];
  constexpr unsigned int LOGICAL_TRANSPOSE_SLOT_BYTES = 2U;
  constexpr unsigned int LOGICAL_TRANSPOSE_PACK_SCALARS = 2U;
  constexpr unsigned int LANE_BITS = 8U * LOGICAL_TRANSPOSE_SLOT_BYTES;
  constexpr unsigned int LANE_MASK = (1U << LANE_BITS) - 1U;
  const unsigned int rowBase = rowTile * (TILE_DIM * LOGICAL_TRANSPOSE_PACK_SCALARS);
  for (unsigned int j = 0; j < TILE_DIM; j += BLOCK_ROWS) {
    const unsigned int src_col = colTile * TILE_DIM + threadIdx.y + j;
    const unsigned int src_row_base = rowBase + threadIdx.x * LOGICAL_TRANSPOSE_PACK_SCALARS;
    if (src_col < numCols && src_row_base < numRows) {
      const unsigned int src_idx_base = matrixOffset + src_col * numRows + src_row_base;
      unsigned int frontier_word0 = 0U;
      if (src_row_base + LOGICAL_TRANSPOSE_PACK_SCALARS <= numRows && (reinterpret_cast<unsigned long long>(in0 + src_idx_base) & 3ULL) == 0ULL) {
        frontier_word0 = *reinterpret_cast<const unsigned int*>(in0 + src_idx_base);
      } else {
        for (unsigned int lane = 0; lane < LOGICAL_TRANSPOSE_PACK_SCALARS; ++lane) {
          if (src_row_base + lane < numRows) {
            const unsigned int src_idx = src_idx_base + lane;
            const unsigned int logical_offset_f0_im0_0 = src_idx;
            unsigned long long input_residual_0_f0_im0_0_storage = static_cast<unsigned long long>(logical_offset_f0_im0_0);
            unsigned long long input_storage_idx_0_f0_im0_0_storage = 0ULL;
            const unsigned long long input_coord_0_1_f0_im0_0_storage = input_residual_0_f0_im0_0_storage % 4ULL;
            input_residual_0_f0_im0_0_storage /= 4ULL;
            input_storage_idx_0_f0_im0_0_storage += input_coord_0_1_f0_im0_0_storage;
            const unsigned long long input_coord_0_0_f0_im0_0_storage = input_residual_0_f0_im0_0_storage % 6ULL;
            input_residual_0_f0_im0_0_storage /= 6ULL;
            input_storage_idx_0_f0_im0_0_storage += (input_coord_0_0_f0_im0_0_storage << 2);
            const half t0_f0_im0_0 = in0[input_storage_idx_0_f0_im0_0_storage];
            frontier_word0 |= vexa_pack_transpose_word<half>(t0_f0_im0_0) << (lane * LANE_BITS);
          }
        }
      }
      frontier_tile0[threadIdx.y + j][threadIdx.x] = frontier_word0;
    }
  }
  __syncthreads();
  for (unsigned int j = 0; j < TILE_DIM * LOGICAL_TRANSPOSE_PACK_SCALARS; j += BLOCK_ROWS) {
    const unsigned int localRow = threadIdx.y + j;
    const unsigned int row = rowBase + localRow;
    const unsigned int col = colTile * TILE_DIM + threadIdx.x;
    if (row < numRows && col < numCols) {
      const unsigned int idx = matrixOffset + row * numCols + col;
      const half frontier0 = vexa_unpack_transpose_word<half>((frontier_tile0[threadIdx.x][localRow / LOGICAL_TRANSPOSE_PACK_SCALARS] >> ((localRow % LOGICAL_TRANSPOSE_PACK_SCALARS) * LANE_BITS)) & LANE_MASK);
      unsigned int offset_im1_1 = 0U;
      const unsigned int offset_im1_1_c0 = (idx % 6U);
      offset_im1_1 += offset_im1_1_c0;
      const half t1_im1_1 = in1[offset_im1_1];
      const half t3_im3_0 = (frontier0 + t1_im1_1);
      out0[idx] = t3_im3_0;
    }
  }
}
)vexa",
         "fused_kernel"},
        {"transpose_consumer_pair_specialized_broadcast",
         R"vexa(#include <cuda_bf16.h>
template <int Bytes> struct vexa_transpose_storage_for_bytes;
template <> struct vexa_transpose_storage_for_bytes<1> { typedef unsigned char type; };
template <> struct vexa_transpose_storage_for_bytes<2> { typedef unsigned short type; };
template <> struct vexa_transpose_storage_for_bytes<4> { typedef unsigned int type; };

template <typename T>
__device__ __forceinline__ typename vexa_transpose_storage_for_bytes<sizeof(T)>::type vexa_transpose_scalar_bits(T value) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "transpose shared-memory swizzle supports scalar storage types of 1, 2, or 4 bytes");
  union { typename vexa_transpose_storage_for_bytes<sizeof(T)>::type bits; T value; } u;
  u.bits = 0;
  u.value = value;
  return u.bits;
}

template <typename T>
__device__ __forceinline__ T vexa_transpose_scalar_from_bits(typename vexa_transpose_storage_for_bytes<sizeof(T)>::type bits) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "transpose shared-memory swizzle supports scalar storage types of 1, 2, or 4 bytes");
  union { typename vexa_transpose_storage_for_bytes<sizeof(T)>::type bits; T value; } u;
  u.bits = bits;
  return u.value;
}

template <typename T>
__device__ __forceinline__ unsigned int vexa_pack_transpose_word(T value) {
  static_assert(sizeof(T) <= 4, "transpose shared-memory swizzle supports scalar storage types up to 32 bits");
  return static_cast<unsigned int>(vexa_transpose_scalar_bits(value));
}

template <typename T>
__device__ __forceinline__ T vexa_unpack_transpose_word(unsigned int word) {
  static_assert(sizeof(T) <= 4, "transpose shared-memory swizzle supports scalar storage types up to 32 bits");
  return vexa_transpose_scalar_from_bits<T>(static_cast<typename vexa_transpose_storage_for_bytes<sizeof(T)>::type>(word));
}

#define TILE_DIM 32
#define BLOCK_ROWS 8

extern "C" __global__
void fused_kernel(const __nv_bfloat16* __restrict__ in0, __nv_bfloat16* __restrict__ out0, unsigned int numCols, unsigned int numRows, unsigned int batchCount) {
  const unsigned int colTiles = numCols / 32U + (numCols % 32U != 0U ? 1U : 0U);
  if (colTiles == 0U) return;
  const unsigned int flatBlockY = static_cast<unsigned int>(blockIdx.y) + static_cast<unsigned int>(blockIdx.z) * static_cast<unsigned int>(gridDim.y);
  const unsigned int batchIdx = flatBlockY / colTiles;
  if (batchIdx >= batchCount) return;
  const unsigned int colTile = flatBlockY - batchIdx * colTiles;
  const unsigned int rowTile = static_cast<unsigned int>(blockIdx.x);
  const unsigned int matrixOffset = batchIdx * numRows * numCols;
  __shared__ unsigned int frontier_tile0[TILE_DIM][TILE_DIM + 1];
  constexpr unsigned int LOGICAL_TRANSPOSE_SLOT_BYTES = 2U;
  constexpr unsigned int LOGICAL_TRANSPOSE_PACK_SCALARS = 2U;
  constexpr unsigned int LANE_BITS = 8U * LOGICAL_TRANSPOSE_SLOT_BYTES;
  constexpr unsigned int LANE_MASK = (1U << LANE_BITS) - 1U;
  const unsigned int rowBase = rowTile * (TILE_DIM * LOGICAL_TRANSPOSE_PACK_SCALARS);
  for (unsigned int j = 0; j < TILE_DIM; j += BLOCK_ROWS) {
    const unsigned int src_col = colTile * TILE_DIM + threadIdx.y + j;
    const unsigned int src_row_base = rowBase + threadIdx.x * LOGICAL_TRANSPOSE_PACK_SCALARS;
    if (src_col < numCols && src_row_base < numRows) {
      const unsigned int src_idx_base = matrixOffset + src_col * numRows + src_row_base;
      unsigned int frontier_word0 = 0U;
      if (src_row_base + LOGICAL_TRANSPOSE_PACK_SCALARS <= numRows && (reinterpret_cast<unsigned long long>(in0 + src_idx_base) & 3ULL) == 0ULL) {
        frontier_word0 = *reinterpret_cast<const unsigned int*>(in0 + src_idx_base);
      } else {
        for (unsigned int lane = 0; lane < LOGICAL_TRANSPOSE_PACK_SCALARS; ++lane) {
          if (src_row_base + lane < numRows) {
            const unsigned int src_idx = src_idx_base + lane;
            const unsigned int logical_offset_f0_im0_0 = src_idx;
            unsigned long long input_residual_0_f0_im0_0_storage = static_cast<unsigned long long>(logical_offset_f0_im0_0);
            unsigned long long input_storage_idx_0_f0_im0_0_storage = 0ULL;
            const unsigned long long input_coord_0_1_f0_im0_0_storage = input_residual_0_f0_im0_0_storage % 4ULL;
            input_residual_0_f0_im0_0_storage /= 4ULL;
            input_storage_idx_0_f0_im0_0_storage += input_coord_0_1_f0_im0_0_storage;
            const unsigned long long input_coord_0_0_f0_im0_0_storage = input_residual_0_f0_im0_0_storage % 6ULL;
            input_residual_0_f0_im0_0_storage /= 6ULL;
            input_storage_idx_0_f0_im0_0_storage += (input_coord_0_0_f0_im0_0_storage << 2);
            const __nv_bfloat16 t0_f0_im0_0 = in0[input_storage_idx_0_f0_im0_0_storage];
            frontier_word0 |= vexa_pack_transpose_word<__nv_bfloat16>(t0_f0_im0_0) << (lane * LANE_BITS);
          }
        }
      }
      frontier_tile0[threadIdx.y + j][threadIdx.x] = frontier_word0;
    }
  }
  __syncthreads();
  for (unsigned int j = 0; j < TILE_DIM * LOGICAL_TRANSPOSE_PACK_SCALARS / 2U; j += BLOCK_ROWS) {
    const unsigned int localRow = 2U * (threadIdx.y + j);
    const unsigned int row = rowBase + localRow;
    const unsigned int col = colTile * TILE_DIM + threadIdx.x;
    if (row < numRows && col < numCols) {
      const unsigned int idx = matrixOffset + row * numCols + col;
      const __nv_bfloat16 frontier0 = vexa_unpack_transpose_word<__nv_bfloat16>((frontier_tile0[threadIdx.x][localRow / LOGICAL_TRANSPOSE_PACK_SCALARS] >> ((localRow % LOGICAL_TRANSPOSE_PACK_SCALARS) * LANE_BITS)) & LANE_MASK);
      if (row + 1U < numRows) {
        const unsigned int idx1 = idx + numCols;
        const __nv_bfloat16 frontier0_1 = vexa_unpack_transpose_word<__nv_bfloat16>((frontier_tile0[threadIdx.x][localRow / LOGICAL_TRANSPOSE_PACK_SCALARS] >> ((localRow % LOGICAL_TRANSPOSE_PACK_SCALARS + 1U) * LANE_BITS)) & LANE_MASK);
        const __nv_bfloat162 frontier0_pair = __halves2bfloat162(frontier0, frontier0_1);
        const __nv_bfloat162 tv2_im2_2 = __floats2bfloat162_rn(0.5f, 0.5f);
        const __nv_bfloat162 tv3_im3_1 = __hmul2(frontier0_pair, tv2_im2_2);
        const __nv_bfloat162 tv4_im4_3 = __floats2bfloat162_rn(1.0f, 1.0f);
        const __nv_bfloat162 tv5_im5_0 = __hsub2(tv3_im3_1, tv4_im4_3);
        out0[idx] = tv5_im5_0.x;
        out0[idx1] = tv5_im5_0.y;
      } else {
        const float t2_im2_6 = 0.5f;
        const __nv_bfloat16 t3_im3_5 = (frontier0 * __nv_bfloat16(t2_im2_6));
        const float t4_im4_7 = 1.0f;
        const __nv_bfloat16 t5_im5_4 = (t3_im3_5 - __nv_bfloat16(t4_im4_7));
        out0[idx] = t5_im5_4;
      }
    }
  }
}
)vexa",
         "fused_kernel"},
    };
}

}  // namespace VexaTest
