// The exact texts of representative fused kernels as the source emitter writes them (the emulated
// tests in test/Expression/FusedKernels check the emitter still writes these and run the same
// stages): the installed NVRTC must compile each for sm_89.
#pragma once

#include <string>
#include <vector>

namespace VexaTest {

// One CUDA kernel held as text, with what a test needs to compile it and find its entry point. The
// three strings belong together: source is a whole translation unit, kernelName must be the
// function that this source defines, and label tells the case apart from the others. Nothing here
// checks that they agree, so renaming the function inside a source means changing kernelName in
// the same entry. Initialisation in fusedKernelSources is positional, so reordering these members
// would silently swap strings, as all three have the same type.
struct PinnedFusedKernel {
    // Tells the entries apart, which kernelName cannot do: nine of the ten entries share the entry
    // point fused_kernel, and only the last one differs. Keep each label distinct, or a failure
    // could not be traced to one kernel.
    std::string label;
    // Complete program text, including its own helper functions and macros. Entries using half,
    // bfloat16 or FP8 types include cuda_fp16.h, cuda_bf16.h or cuda_fp8.h, so the compile must be
    // able to resolve those headers; the first and last entries include none. The text starts
    // directly after the opening parenthesis of the raw literal, so it has no leading blank line,
    // and it ends with a newline. Spaces, blank lines and the comments inside it are part of the
    // value, so reformatting a literal changes what is compared as well as what is compiled.
    std::string source;
    // Must equal the name after void in the source. Each kernel is declared extern "C", so its
    // symbol is not mangled and this plain string can be used to look it up after compilation.
    std::string kernelName;
};

// Builds a new vector on each call, so a caller may change its copy freely; inline lets several
// translation units include the header. The flat kernels give each thread one packet and round the
// packet count up: with numel 20 and 8 lanes, 20 / 8 plus 1 gives 3 packets, and the last starts
// at 16 with 4 elements left. Packets that are short or not 16-byte aligned take narrower paths
// that test each index against the remainder. The ragged kernel first limits the length: in1[2] of
// 5 gives 5 * 3 = 15 elements, hence 2 packets, if numel is at least 15.
inline std::vector<PinnedFusedKernel> fusedKernelSources() {
    // Raw literals end only at )vexa", so quotes in the static_assert messages need no escaping.
    // The transpose kernels assume blocks of 32 by 8 threads, matching the launch bound of 256:
    // loops step by 256 from the thread's linear index, so two-scalar packing shares 64 * 16 =
    // 1024 stores as 4 per thread. __syncthreads must stay between filling and reading the tile,
    // since threads read words written by others. Entries named line store one scalar per tile
    // word because their read and write packs differ in size. In the padded kernel numel 24 gives
    // width 4, so idx 9 uses channel 2 and idx 13 channel 0.
    return {
        {"wide_scalar_flat",
         R"vexa(extern "C" __global__ void __launch_bounds__(256) fused_kernel(const float *__restrict__ in0, float in1, const float *__restrict__ in2, float *__restrict__ out0, unsigned int numel) {
  const unsigned int idx = blockIdx.x * blockDim.x + threadIdx.x;
  if (idx >= (numel / 8U + (numel % 8U != 0U ? 1U : 0U))) return;
  const unsigned int base = idx * 8U;

  const bool full_chunk = numel - base >= 8U;
  const bool chunk_aligned = ((reinterpret_cast<unsigned long long>(in0) & 15ULL) == 0ULL) && ((reinterpret_cast<unsigned long long>(in2) & 15ULL) == 0ULL) && ((reinterpret_cast<unsigned long long>(out0) & 15ULL) == 0ULL);
  const bool half_aligned = ((reinterpret_cast<unsigned long long>(in0) & 15ULL) == 0ULL) && ((reinterpret_cast<unsigned long long>(in2) & 15ULL) == 0ULL) && ((reinterpret_cast<unsigned long long>(out0) & 15ULL) == 0ULL);

  if (full_chunk && chunk_aligned) {
    const float4 in0_chunk0 = *reinterpret_cast<const float4*>(in0 + base);
    const float4 in0_chunk1 = *reinterpret_cast<const float4*>(in0 + base + 4U);
    const float4 in2_chunk0 = *reinterpret_cast<const float4*>(in2 + base);
    const float4 in2_chunk1 = *reinterpret_cast<const float4*>(in2 + base + 4U);

    float4 out0_chunk0;
    float4 out0_chunk1;

    const float t0_fast_l0 = in0_chunk0.x;
    const float t1_fast_l0 = in1;
    const float t2_fast_l0 = in2_chunk0.x;
    const float t3_fast_l0 = (t0_fast_l0 * t1_fast_l0);
    const float t4_fast_l0 = (t3_fast_l0 + t2_fast_l0);
    out0_chunk0.x = t4_fast_l0;

    const float t0_fast_l1 = in0_chunk0.y;
    const float t1_fast_l1 = in1;
    const float t2_fast_l1 = in2_chunk0.y;
    const float t3_fast_l1 = (t0_fast_l1 * t1_fast_l1);
    const float t4_fast_l1 = (t3_fast_l1 + t2_fast_l1);
    out0_chunk0.y = t4_fast_l1;

    const float t0_fast_l2 = in0_chunk0.z;
    const float t1_fast_l2 = in1;
    const float t2_fast_l2 = in2_chunk0.z;
    const float t3_fast_l2 = (t0_fast_l2 * t1_fast_l2);
    const float t4_fast_l2 = (t3_fast_l2 + t2_fast_l2);
    out0_chunk0.z = t4_fast_l2;

    const float t0_fast_l3 = in0_chunk0.w;
    const float t1_fast_l3 = in1;
    const float t2_fast_l3 = in2_chunk0.w;
    const float t3_fast_l3 = (t0_fast_l3 * t1_fast_l3);
    const float t4_fast_l3 = (t3_fast_l3 + t2_fast_l3);
    out0_chunk0.w = t4_fast_l3;

    const float t0_fast_l4 = in0_chunk1.x;
    const float t1_fast_l4 = in1;
    const float t2_fast_l4 = in2_chunk1.x;
    const float t3_fast_l4 = (t0_fast_l4 * t1_fast_l4);
    const float t4_fast_l4 = (t3_fast_l4 + t2_fast_l4);
    out0_chunk1.x = t4_fast_l4;

    const float t0_fast_l5 = in0_chunk1.y;
    const float t1_fast_l5 = in1;
    const float t2_fast_l5 = in2_chunk1.y;
    const float t3_fast_l5 = (t0_fast_l5 * t1_fast_l5);
    const float t4_fast_l5 = (t3_fast_l5 + t2_fast_l5);
    out0_chunk1.y = t4_fast_l5;

    const float t0_fast_l6 = in0_chunk1.z;
    const float t1_fast_l6 = in1;
    const float t2_fast_l6 = in2_chunk1.z;
    const float t3_fast_l6 = (t0_fast_l6 * t1_fast_l6);
    const float t4_fast_l6 = (t3_fast_l6 + t2_fast_l6);
    out0_chunk1.z = t4_fast_l6;

    const float t0_fast_l7 = in0_chunk1.w;
    const float t1_fast_l7 = in1;
    const float t2_fast_l7 = in2_chunk1.w;
    const float t3_fast_l7 = (t0_fast_l7 * t1_fast_l7);
    const float t4_fast_l7 = (t3_fast_l7 + t2_fast_l7);
    out0_chunk1.w = t4_fast_l7;

    *reinterpret_cast<float4*>(out0 + base) = out0_chunk0;
    *reinterpret_cast<float4*>(out0 + base + 4U) = out0_chunk1;
    return;
  }

  if (numel - base >= 4U && half_aligned) {
    const float4 in0_half0 = *reinterpret_cast<const float4*>(in0 + base);
    const float4 in2_half0 = *reinterpret_cast<const float4*>(in2 + base);

    float4 out0_half0;

    const float t0_half0_l0 = in0_half0.x;
    const float t1_half0_l0 = in1;
    const float t2_half0_l0 = in2_half0.x;
    const float t3_half0_l0 = (t0_half0_l0 * t1_half0_l0);
    const float t4_half0_l0 = (t3_half0_l0 + t2_half0_l0);
    out0_half0.x = t4_half0_l0;

    const float t0_half0_l1 = in0_half0.y;
    const float t1_half0_l1 = in1;
    const float t2_half0_l1 = in2_half0.y;
    const float t3_half0_l1 = (t0_half0_l1 * t1_half0_l1);
    const float t4_half0_l1 = (t3_half0_l1 + t2_half0_l1);
    out0_half0.y = t4_half0_l1;

    const float t0_half0_l2 = in0_half0.z;
    const float t1_half0_l2 = in1;
    const float t2_half0_l2 = in2_half0.z;
    const float t3_half0_l2 = (t0_half0_l2 * t1_half0_l2);
    const float t4_half0_l2 = (t3_half0_l2 + t2_half0_l2);
    out0_half0.z = t4_half0_l2;

    const float t0_half0_l3 = in0_half0.w;
    const float t1_half0_l3 = in1;
    const float t2_half0_l3 = in2_half0.w;
    const float t3_half0_l3 = (t0_half0_l3 * t1_half0_l3);
    const float t4_half0_l3 = (t3_half0_l3 + t2_half0_l3);
    out0_half0.w = t4_half0_l3;

    *reinterpret_cast<float4*>(out0 + base) = out0_half0;
  } else {
    if (0U < numel - base) {
      const unsigned int lane_idx_0 = base + 0U;
      const float t0_scalar_l0 = in0[lane_idx_0];
      const float t1_scalar_l0 = in1;
      const float t2_scalar_l0 = in2[lane_idx_0];
      const float t3_scalar_l0 = (t0_scalar_l0 * t1_scalar_l0);
      const float t4_scalar_l0 = (t3_scalar_l0 + t2_scalar_l0);
      out0[lane_idx_0] = t4_scalar_l0;
    }
    if (1U < numel - base) {
      const unsigned int lane_idx_1 = base + 1U;
      const float t0_scalar_l1 = in0[lane_idx_1];
      const float t1_scalar_l1 = in1;
      const float t2_scalar_l1 = in2[lane_idx_1];
      const float t3_scalar_l1 = (t0_scalar_l1 * t1_scalar_l1);
      const float t4_scalar_l1 = (t3_scalar_l1 + t2_scalar_l1);
      out0[lane_idx_1] = t4_scalar_l1;
    }
    if (2U < numel - base) {
      const unsigned int lane_idx_2 = base + 2U;
      const float t0_scalar_l2 = in0[lane_idx_2];
      const float t1_scalar_l2 = in1;
      const float t2_scalar_l2 = in2[lane_idx_2];
      const float t3_scalar_l2 = (t0_scalar_l2 * t1_scalar_l2);
      const float t4_scalar_l2 = (t3_scalar_l2 + t2_scalar_l2);
      out0[lane_idx_2] = t4_scalar_l2;
    }
    if (3U < numel - base) {
      const unsigned int lane_idx_3 = base + 3U;
      const float t0_scalar_l3 = in0[lane_idx_3];
      const float t1_scalar_l3 = in1;
      const float t2_scalar_l3 = in2[lane_idx_3];
      const float t3_scalar_l3 = (t0_scalar_l3 * t1_scalar_l3);
      const float t4_scalar_l3 = (t3_scalar_l3 + t2_scalar_l3);
      out0[lane_idx_3] = t4_scalar_l3;
    }
  }
  if (numel - base >= 8U && half_aligned) {
    const float4 in0_half1 = *reinterpret_cast<const float4*>(in0 + base + 4U);
    const float4 in2_half1 = *reinterpret_cast<const float4*>(in2 + base + 4U);

    float4 out0_half1;

    const float t0_half1_l0 = in0_half1.x;
    const float t1_half1_l0 = in1;
    const float t2_half1_l0 = in2_half1.x;
    const float t3_half1_l0 = (t0_half1_l0 * t1_half1_l0);
    const float t4_half1_l0 = (t3_half1_l0 + t2_half1_l0);
    out0_half1.x = t4_half1_l0;

    const float t0_half1_l1 = in0_half1.y;
    const float t1_half1_l1 = in1;
    const float t2_half1_l1 = in2_half1.y;
    const float t3_half1_l1 = (t0_half1_l1 * t1_half1_l1);
    const float t4_half1_l1 = (t3_half1_l1 + t2_half1_l1);
    out0_half1.y = t4_half1_l1;

    const float t0_half1_l2 = in0_half1.z;
    const float t1_half1_l2 = in1;
    const float t2_half1_l2 = in2_half1.z;
    const float t3_half1_l2 = (t0_half1_l2 * t1_half1_l2);
    const float t4_half1_l2 = (t3_half1_l2 + t2_half1_l2);
    out0_half1.z = t4_half1_l2;

    const float t0_half1_l3 = in0_half1.w;
    const float t1_half1_l3 = in1;
    const float t2_half1_l3 = in2_half1.w;
    const float t3_half1_l3 = (t0_half1_l3 * t1_half1_l3);
    const float t4_half1_l3 = (t3_half1_l3 + t2_half1_l3);
    out0_half1.w = t4_half1_l3;

    *reinterpret_cast<float4*>(out0 + base + 4U) = out0_half1;
  } else {
    if (4U < numel - base) {
      const unsigned int lane_idx_4 = base + 4U;
      const float t0_scalar_l4 = in0[lane_idx_4];
      const float t1_scalar_l4 = in1;
      const float t2_scalar_l4 = in2[lane_idx_4];
      const float t3_scalar_l4 = (t0_scalar_l4 * t1_scalar_l4);
      const float t4_scalar_l4 = (t3_scalar_l4 + t2_scalar_l4);
      out0[lane_idx_4] = t4_scalar_l4;
    }
    if (5U < numel - base) {
      const unsigned int lane_idx_5 = base + 5U;
      const float t0_scalar_l5 = in0[lane_idx_5];
      const float t1_scalar_l5 = in1;
      const float t2_scalar_l5 = in2[lane_idx_5];
      const float t3_scalar_l5 = (t0_scalar_l5 * t1_scalar_l5);
      const float t4_scalar_l5 = (t3_scalar_l5 + t2_scalar_l5);
      out0[lane_idx_5] = t4_scalar_l5;
    }
    if (6U < numel - base) {
      const unsigned int lane_idx_6 = base + 6U;
      const float t0_scalar_l6 = in0[lane_idx_6];
      const float t1_scalar_l6 = in1;
      const float t2_scalar_l6 = in2[lane_idx_6];
      const float t3_scalar_l6 = (t0_scalar_l6 * t1_scalar_l6);
      const float t4_scalar_l6 = (t3_scalar_l6 + t2_scalar_l6);
      out0[lane_idx_6] = t4_scalar_l6;
    }
    if (7U < numel - base) {
      const unsigned int lane_idx_7 = base + 7U;
      const float t0_scalar_l7 = in0[lane_idx_7];
      const float t1_scalar_l7 = in1;
      const float t2_scalar_l7 = in2[lane_idx_7];
      const float t3_scalar_l7 = (t0_scalar_l7 * t1_scalar_l7);
      const float t4_scalar_l7 = (t3_scalar_l7 + t2_scalar_l7);
      out0[lane_idx_7] = t4_scalar_l7;
    }
  }
}
)vexa",
         "fused_kernel"},
        {"vector2_flat",
         R"vexa(#include <cuda_fp16.h>
extern "C" __global__ void __launch_bounds__(256) fused_kernel(const half *__restrict__ in0, float in1, const half *__restrict__ in2, half *__restrict__ out0, unsigned long long numel) {
  const unsigned long long idx = static_cast<unsigned long long>(blockIdx.x) * static_cast<unsigned long long>(blockDim.x) + static_cast<unsigned long long>(threadIdx.x);
  if (idx >= (numel / 8ULL + (numel % 8ULL != 0ULL ? 1ULL : 0ULL))) return;
  const unsigned long long scalar_base = idx * 8ULL;
  const bool full_packet = numel - scalar_base >= 8ULL;
  const bool packet_aligned = ((reinterpret_cast<unsigned long long>(in0) & 15ULL) == 0ULL) && ((reinterpret_cast<unsigned long long>(in2) & 15ULL) == 0ULL) && ((reinterpret_cast<unsigned long long>(out0) & 15ULL) == 0ULL);

  if (full_packet && packet_aligned) {
    union { float4 packet; half2 pairs[4]; } in0_chunk;
    in0_chunk.packet = reinterpret_cast<const float4*>(in0)[idx];
    union { float4 packet; half2 pairs[4]; } in2_chunk;
    in2_chunk.packet = reinterpret_cast<const float4*>(in2)[idx];
    union { float4 packet; half2 pairs[4]; } out0_chunk;
    half2 t0_p0 = in0_chunk.pairs[0];
    half2 t1_p0 = __halves2half2(half(in1), half(in1));
    half2 t2_p0 = in2_chunk.pairs[0];
    half2 t3_p0 = __hmul2(t0_p0, t1_p0);
    half2 t4_p0 = __hadd2(t3_p0, t2_p0);
    out0_chunk.pairs[0] = t4_p0;
    half2 t0_p1 = in0_chunk.pairs[1];
    half2 t1_p1 = __halves2half2(half(in1), half(in1));
    half2 t2_p1 = in2_chunk.pairs[1];
    half2 t3_p1 = __hmul2(t0_p1, t1_p1);
    half2 t4_p1 = __hadd2(t3_p1, t2_p1);
    out0_chunk.pairs[1] = t4_p1;
    half2 t0_p2 = in0_chunk.pairs[2];
    half2 t1_p2 = __halves2half2(half(in1), half(in1));
    half2 t2_p2 = in2_chunk.pairs[2];
    half2 t3_p2 = __hmul2(t0_p2, t1_p2);
    half2 t4_p2 = __hadd2(t3_p2, t2_p2);
    out0_chunk.pairs[2] = t4_p2;
    half2 t0_p3 = in0_chunk.pairs[3];
    half2 t1_p3 = __halves2half2(half(in1), half(in1));
    half2 t2_p3 = in2_chunk.pairs[3];
    half2 t3_p3 = __hmul2(t0_p3, t1_p3);
    half2 t4_p3 = __hadd2(t3_p3, t2_p3);
    out0_chunk.pairs[3] = t4_p3;
    reinterpret_cast<float4*>(out0)[idx] = out0_chunk.packet;
    return;
  }

  if (0ULL < numel - scalar_base) {
    const bool has_second_0 = 1ULL < numel - scalar_base;
    union { half2 pair; half lanes[2]; } in0_pair_0;
    in0_pair_0.lanes[0] = in0[scalar_base + 0ULL];
    in0_pair_0.lanes[1] = has_second_0 ? in0[scalar_base + 1ULL] : half(0.0f);
    union { half2 pair; half lanes[2]; } in2_pair_0;
    in2_pair_0.lanes[0] = in2[scalar_base + 0ULL];
    in2_pair_0.lanes[1] = has_second_0 ? in2[scalar_base + 1ULL] : half(0.0f);
    half2 t0_q0 = in0_pair_0.pair;
    half2 t1_q0 = __halves2half2(half(in1), half(in1));
    half2 t2_q0 = in2_pair_0.pair;
    half2 t3_q0 = __hmul2(t0_q0, t1_q0);
    half2 t4_q0 = __hadd2(t3_q0, t2_q0);
    union { half2 pair; half lanes[2]; } out0_pair_0;
    out0_pair_0.pair = t4_q0;
    out0[scalar_base + 0ULL] = out0_pair_0.lanes[0];
    if (has_second_0) out0[scalar_base + 1ULL] = out0_pair_0.lanes[1];
  }
  if (2ULL < numel - scalar_base) {
    const bool has_second_1 = 3ULL < numel - scalar_base;
    union { half2 pair; half lanes[2]; } in0_pair_1;
    in0_pair_1.lanes[0] = in0[scalar_base + 2ULL];
    in0_pair_1.lanes[1] = has_second_1 ? in0[scalar_base + 3ULL] : half(0.0f);
    union { half2 pair; half lanes[2]; } in2_pair_1;
    in2_pair_1.lanes[0] = in2[scalar_base + 2ULL];
    in2_pair_1.lanes[1] = has_second_1 ? in2[scalar_base + 3ULL] : half(0.0f);
    half2 t0_q1 = in0_pair_1.pair;
    half2 t1_q1 = __halves2half2(half(in1), half(in1));
    half2 t2_q1 = in2_pair_1.pair;
    half2 t3_q1 = __hmul2(t0_q1, t1_q1);
    half2 t4_q1 = __hadd2(t3_q1, t2_q1);
    union { half2 pair; half lanes[2]; } out0_pair_1;
    out0_pair_1.pair = t4_q1;
    out0[scalar_base + 2ULL] = out0_pair_1.lanes[0];
    if (has_second_1) out0[scalar_base + 3ULL] = out0_pair_1.lanes[1];
  }
  if (4ULL < numel - scalar_base) {
    const bool has_second_2 = 5ULL < numel - scalar_base;
    union { half2 pair; half lanes[2]; } in0_pair_2;
    in0_pair_2.lanes[0] = in0[scalar_base + 4ULL];
    in0_pair_2.lanes[1] = has_second_2 ? in0[scalar_base + 5ULL] : half(0.0f);
    union { half2 pair; half lanes[2]; } in2_pair_2;
    in2_pair_2.lanes[0] = in2[scalar_base + 4ULL];
    in2_pair_2.lanes[1] = has_second_2 ? in2[scalar_base + 5ULL] : half(0.0f);
    half2 t0_q2 = in0_pair_2.pair;
    half2 t1_q2 = __halves2half2(half(in1), half(in1));
    half2 t2_q2 = in2_pair_2.pair;
    half2 t3_q2 = __hmul2(t0_q2, t1_q2);
    half2 t4_q2 = __hadd2(t3_q2, t2_q2);
    union { half2 pair; half lanes[2]; } out0_pair_2;
    out0_pair_2.pair = t4_q2;
    out0[scalar_base + 4ULL] = out0_pair_2.lanes[0];
    if (has_second_2) out0[scalar_base + 5ULL] = out0_pair_2.lanes[1];
  }
  if (6ULL < numel - scalar_base) {
    const bool has_second_3 = 7ULL < numel - scalar_base;
    union { half2 pair; half lanes[2]; } in0_pair_3;
    in0_pair_3.lanes[0] = in0[scalar_base + 6ULL];
    in0_pair_3.lanes[1] = has_second_3 ? in0[scalar_base + 7ULL] : half(0.0f);
    union { half2 pair; half lanes[2]; } in2_pair_3;
    in2_pair_3.lanes[0] = in2[scalar_base + 6ULL];
    in2_pair_3.lanes[1] = has_second_3 ? in2[scalar_base + 7ULL] : half(0.0f);
    half2 t0_q3 = in0_pair_3.pair;
    half2 t1_q3 = __halves2half2(half(in1), half(in1));
    half2 t2_q3 = in2_pair_3.pair;
    half2 t3_q3 = __hmul2(t0_q3, t1_q3);
    half2 t4_q3 = __hadd2(t3_q3, t2_q3);
    union { half2 pair; half lanes[2]; } out0_pair_3;
    out0_pair_3.pair = t4_q3;
    out0[scalar_base + 6ULL] = out0_pair_3.lanes[0];
    if (has_second_3) out0[scalar_base + 7ULL] = out0_pair_3.lanes[1];
  }
}
)vexa",
         "fused_kernel"},
        {"vector2_fp8_flat",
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

extern "C" __global__ void __launch_bounds__(256) fused_kernel(const __nv_fp8_e4m3 *__restrict__ in0, const __nv_fp8_e4m3 *__restrict__ in1, __nv_fp8_e4m3 *__restrict__ out0, unsigned int numel) {
  const unsigned int idx = blockIdx.x * blockDim.x + threadIdx.x;
  if (idx >= (numel / 16U + (numel % 16U != 0U ? 1U : 0U))) return;
  const unsigned int scalar_base = idx * 16U;
  const bool full_packet = numel - scalar_base >= 16U;
  const bool packet_aligned = ((reinterpret_cast<unsigned long long>(in0) & 15ULL) == 0ULL) && ((reinterpret_cast<unsigned long long>(in1) & 15ULL) == 0ULL) && ((reinterpret_cast<unsigned long long>(out0) & 15ULL) == 0ULL);

  if (full_packet && packet_aligned) {
    union { float4 packet; __nv_fp8x2_e4m3 pairs[8]; } in0_chunk;
    in0_chunk.packet = reinterpret_cast<const float4*>(in0)[idx];
    union { float4 packet; __nv_fp8x2_e4m3 pairs[8]; } in1_chunk;
    in1_chunk.packet = reinterpret_cast<const float4*>(in1)[idx];
    union { float4 packet; __nv_fp8x2_e4m3 pairs[8]; } out0_chunk;
    half2 t0_p0 = static_cast<__half2>(in0_chunk.pairs[0]);
    half2 t1_p0 = static_cast<__half2>(in1_chunk.pairs[0]);
    half2 t2_p0 = __hmul2(t0_p0, t1_p0);
    half2 t3_p0 = __hadd2(t2_p0, t0_p0);
    out0_chunk.pairs[0] = vexa_to_fp8x2_e4m3_satfinite(__half22float2(t3_p0));
    half2 t0_p1 = static_cast<__half2>(in0_chunk.pairs[1]);
    half2 t1_p1 = static_cast<__half2>(in1_chunk.pairs[1]);
    half2 t2_p1 = __hmul2(t0_p1, t1_p1);
    half2 t3_p1 = __hadd2(t2_p1, t0_p1);
    out0_chunk.pairs[1] = vexa_to_fp8x2_e4m3_satfinite(__half22float2(t3_p1));
    half2 t0_p2 = static_cast<__half2>(in0_chunk.pairs[2]);
    half2 t1_p2 = static_cast<__half2>(in1_chunk.pairs[2]);
    half2 t2_p2 = __hmul2(t0_p2, t1_p2);
    half2 t3_p2 = __hadd2(t2_p2, t0_p2);
    out0_chunk.pairs[2] = vexa_to_fp8x2_e4m3_satfinite(__half22float2(t3_p2));
    half2 t0_p3 = static_cast<__half2>(in0_chunk.pairs[3]);
    half2 t1_p3 = static_cast<__half2>(in1_chunk.pairs[3]);
    half2 t2_p3 = __hmul2(t0_p3, t1_p3);
    half2 t3_p3 = __hadd2(t2_p3, t0_p3);
    out0_chunk.pairs[3] = vexa_to_fp8x2_e4m3_satfinite(__half22float2(t3_p3));
    half2 t0_p4 = static_cast<__half2>(in0_chunk.pairs[4]);
    half2 t1_p4 = static_cast<__half2>(in1_chunk.pairs[4]);
    half2 t2_p4 = __hmul2(t0_p4, t1_p4);
    half2 t3_p4 = __hadd2(t2_p4, t0_p4);
    out0_chunk.pairs[4] = vexa_to_fp8x2_e4m3_satfinite(__half22float2(t3_p4));
    half2 t0_p5 = static_cast<__half2>(in0_chunk.pairs[5]);
    half2 t1_p5 = static_cast<__half2>(in1_chunk.pairs[5]);
    half2 t2_p5 = __hmul2(t0_p5, t1_p5);
    half2 t3_p5 = __hadd2(t2_p5, t0_p5);
    out0_chunk.pairs[5] = vexa_to_fp8x2_e4m3_satfinite(__half22float2(t3_p5));
    half2 t0_p6 = static_cast<__half2>(in0_chunk.pairs[6]);
    half2 t1_p6 = static_cast<__half2>(in1_chunk.pairs[6]);
    half2 t2_p6 = __hmul2(t0_p6, t1_p6);
    half2 t3_p6 = __hadd2(t2_p6, t0_p6);
    out0_chunk.pairs[6] = vexa_to_fp8x2_e4m3_satfinite(__half22float2(t3_p6));
    half2 t0_p7 = static_cast<__half2>(in0_chunk.pairs[7]);
    half2 t1_p7 = static_cast<__half2>(in1_chunk.pairs[7]);
    half2 t2_p7 = __hmul2(t0_p7, t1_p7);
    half2 t3_p7 = __hadd2(t2_p7, t0_p7);
    out0_chunk.pairs[7] = vexa_to_fp8x2_e4m3_satfinite(__half22float2(t3_p7));
    reinterpret_cast<float4*>(out0)[idx] = out0_chunk.packet;
    return;
  }

  if (0U < numel - scalar_base) {
    const bool has_second_0 = 1U < numel - scalar_base;
    union { __nv_fp8x2_e4m3 pair; __nv_fp8_e4m3 lanes[2]; } in0_pair_0;
    in0_pair_0.lanes[0] = in0[scalar_base + 0U];
    in0_pair_0.lanes[1] = has_second_0 ? in0[scalar_base + 1U] : vexa_to_fp8_e4m3_satfinite(0.0f);
    union { __nv_fp8x2_e4m3 pair; __nv_fp8_e4m3 lanes[2]; } in1_pair_0;
    in1_pair_0.lanes[0] = in1[scalar_base + 0U];
    in1_pair_0.lanes[1] = has_second_0 ? in1[scalar_base + 1U] : vexa_to_fp8_e4m3_satfinite(0.0f);
    half2 t0_q0 = static_cast<__half2>(in0_pair_0.pair);
    half2 t1_q0 = static_cast<__half2>(in1_pair_0.pair);
    half2 t2_q0 = __hmul2(t0_q0, t1_q0);
    half2 t3_q0 = __hadd2(t2_q0, t0_q0);
    union { __nv_fp8x2_e4m3 pair; __nv_fp8_e4m3 lanes[2]; } out0_pair_0;
    out0_pair_0.pair = vexa_to_fp8x2_e4m3_satfinite(__half22float2(t3_q0));
    out0[scalar_base + 0U] = out0_pair_0.lanes[0];
    if (has_second_0) out0[scalar_base + 1U] = out0_pair_0.lanes[1];
  }
  if (2U < numel - scalar_base) {
    const bool has_second_1 = 3U < numel - scalar_base;
    union { __nv_fp8x2_e4m3 pair; __nv_fp8_e4m3 lanes[2]; } in0_pair_1;
    in0_pair_1.lanes[0] = in0[scalar_base + 2U];
    in0_pair_1.lanes[1] = has_second_1 ? in0[scalar_base + 3U] : vexa_to_fp8_e4m3_satfinite(0.0f);
    union { __nv_fp8x2_e4m3 pair; __nv_fp8_e4m3 lanes[2]; } in1_pair_1;
    in1_pair_1.lanes[0] = in1[scalar_base + 2U];
    in1_pair_1.lanes[1] = has_second_1 ? in1[scalar_base + 3U] : vexa_to_fp8_e4m3_satfinite(0.0f);
    half2 t0_q1 = static_cast<__half2>(in0_pair_1.pair);
    half2 t1_q1 = static_cast<__half2>(in1_pair_1.pair);
    half2 t2_q1 = __hmul2(t0_q1, t1_q1);
    half2 t3_q1 = __hadd2(t2_q1, t0_q1);
    union { __nv_fp8x2_e4m3 pair; __nv_fp8_e4m3 lanes[2]; } out0_pair_1;
    out0_pair_1.pair = vexa_to_fp8x2_e4m3_satfinite(__half22float2(t3_q1));
    out0[scalar_base + 2U] = out0_pair_1.lanes[0];
    if (has_second_1) out0[scalar_base + 3U] = out0_pair_1.lanes[1];
  }
  if (4U < numel - scalar_base) {
    const bool has_second_2 = 5U < numel - scalar_base;
    union { __nv_fp8x2_e4m3 pair; __nv_fp8_e4m3 lanes[2]; } in0_pair_2;
    in0_pair_2.lanes[0] = in0[scalar_base + 4U];
    in0_pair_2.lanes[1] = has_second_2 ? in0[scalar_base + 5U] : vexa_to_fp8_e4m3_satfinite(0.0f);
    union { __nv_fp8x2_e4m3 pair; __nv_fp8_e4m3 lanes[2]; } in1_pair_2;
    in1_pair_2.lanes[0] = in1[scalar_base + 4U];
    in1_pair_2.lanes[1] = has_second_2 ? in1[scalar_base + 5U] : vexa_to_fp8_e4m3_satfinite(0.0f);
    half2 t0_q2 = static_cast<__half2>(in0_pair_2.pair);
    half2 t1_q2 = static_cast<__half2>(in1_pair_2.pair);
    half2 t2_q2 = __hmul2(t0_q2, t1_q2);
    half2 t3_q2 = __hadd2(t2_q2, t0_q2);
    union { __nv_fp8x2_e4m3 pair; __nv_fp8_e4m3 lanes[2]; } out0_pair_2;
    out0_pair_2.pair = vexa_to_fp8x2_e4m3_satfinite(__half22float2(t3_q2));
    out0[scalar_base + 4U] = out0_pair_2.lanes[0];
    if (has_second_2) out0[scalar_base + 5U] = out0_pair_2.lanes[1];
  }
  if (6U < numel - scalar_base) {
    const bool has_second_3 = 7U < numel - scalar_base;
    union { __nv_fp8x2_e4m3 pair; __nv_fp8_e4m3 lanes[2]; } in0_pair_3;
    in0_pair_3.lanes[0] = in0[scalar_base + 6U];
    in0_pair_3.lanes[1] = has_second_3 ? in0[scalar_base + 7U] : vexa_to_fp8_e4m3_satfinite(0.0f);
    union { __nv_fp8x2_e4m3 pair; __nv_fp8_e4m3 lanes[2]; } in1_pair_3;
    in1_pair_3.lanes[0] = in1[scalar_base + 6U];
    in1_pair_3.lanes[1] = has_second_3 ? in1[scalar_base + 7U] : vexa_to_fp8_e4m3_satfinite(0.0f);
    half2 t0_q3 = static_cast<__half2>(in0_pair_3.pair);
    half2 t1_q3 = static_cast<__half2>(in1_pair_3.pair);
    half2 t2_q3 = __hmul2(t0_q3, t1_q3);
    half2 t3_q3 = __hadd2(t2_q3, t0_q3);
    union { __nv_fp8x2_e4m3 pair; __nv_fp8_e4m3 lanes[2]; } out0_pair_3;
    out0_pair_3.pair = vexa_to_fp8x2_e4m3_satfinite(__half22float2(t3_q3));
    out0[scalar_base + 6U] = out0_pair_3.lanes[0];
    if (has_second_3) out0[scalar_base + 7U] = out0_pair_3.lanes[1];
  }
  if (8U < numel - scalar_base) {
    const bool has_second_4 = 9U < numel - scalar_base;
    union { __nv_fp8x2_e4m3 pair; __nv_fp8_e4m3 lanes[2]; } in0_pair_4;
    in0_pair_4.lanes[0] = in0[scalar_base + 8U];
    in0_pair_4.lanes[1] = has_second_4 ? in0[scalar_base + 9U] : vexa_to_fp8_e4m3_satfinite(0.0f);
    union { __nv_fp8x2_e4m3 pair; __nv_fp8_e4m3 lanes[2]; } in1_pair_4;
    in1_pair_4.lanes[0] = in1[scalar_base + 8U];
    in1_pair_4.lanes[1] = has_second_4 ? in1[scalar_base + 9U] : vexa_to_fp8_e4m3_satfinite(0.0f);
    half2 t0_q4 = static_cast<__half2>(in0_pair_4.pair);
    half2 t1_q4 = static_cast<__half2>(in1_pair_4.pair);
    half2 t2_q4 = __hmul2(t0_q4, t1_q4);
    half2 t3_q4 = __hadd2(t2_q4, t0_q4);
    union { __nv_fp8x2_e4m3 pair; __nv_fp8_e4m3 lanes[2]; } out0_pair_4;
    out0_pair_4.pair = vexa_to_fp8x2_e4m3_satfinite(__half22float2(t3_q4));
    out0[scalar_base + 8U] = out0_pair_4.lanes[0];
    if (has_second_4) out0[scalar_base + 9U] = out0_pair_4.lanes[1];
  }
  if (10U < numel - scalar_base) {
    const bool has_second_5 = 11U < numel - scalar_base;
    union { __nv_fp8x2_e4m3 pair; __nv_fp8_e4m3 lanes[2]; } in0_pair_5;
    in0_pair_5.lanes[0] = in0[scalar_base + 10U];
    in0_pair_5.lanes[1] = has_second_5 ? in0[scalar_base + 11U] : vexa_to_fp8_e4m3_satfinite(0.0f);
    union { __nv_fp8x2_e4m3 pair; __nv_fp8_e4m3 lanes[2]; } in1_pair_5;
    in1_pair_5.lanes[0] = in1[scalar_base + 10U];
    in1_pair_5.lanes[1] = has_second_5 ? in1[scalar_base + 11U] : vexa_to_fp8_e4m3_satfinite(0.0f);
    half2 t0_q5 = static_cast<__half2>(in0_pair_5.pair);
    half2 t1_q5 = static_cast<__half2>(in1_pair_5.pair);
    half2 t2_q5 = __hmul2(t0_q5, t1_q5);
    half2 t3_q5 = __hadd2(t2_q5, t0_q5);
    union { __nv_fp8x2_e4m3 pair; __nv_fp8_e4m3 lanes[2]; } out0_pair_5;
    out0_pair_5.pair = vexa_to_fp8x2_e4m3_satfinite(__half22float2(t3_q5));
    out0[scalar_base + 10U] = out0_pair_5.lanes[0];
    if (has_second_5) out0[scalar_base + 11U] = out0_pair_5.lanes[1];
  }
  if (12U < numel - scalar_base) {
    const bool has_second_6 = 13U < numel - scalar_base;
    union { __nv_fp8x2_e4m3 pair; __nv_fp8_e4m3 lanes[2]; } in0_pair_6;
    in0_pair_6.lanes[0] = in0[scalar_base + 12U];
    in0_pair_6.lanes[1] = has_second_6 ? in0[scalar_base + 13U] : vexa_to_fp8_e4m3_satfinite(0.0f);
    union { __nv_fp8x2_e4m3 pair; __nv_fp8_e4m3 lanes[2]; } in1_pair_6;
    in1_pair_6.lanes[0] = in1[scalar_base + 12U];
    in1_pair_6.lanes[1] = has_second_6 ? in1[scalar_base + 13U] : vexa_to_fp8_e4m3_satfinite(0.0f);
    half2 t0_q6 = static_cast<__half2>(in0_pair_6.pair);
    half2 t1_q6 = static_cast<__half2>(in1_pair_6.pair);
    half2 t2_q6 = __hmul2(t0_q6, t1_q6);
    half2 t3_q6 = __hadd2(t2_q6, t0_q6);
    union { __nv_fp8x2_e4m3 pair; __nv_fp8_e4m3 lanes[2]; } out0_pair_6;
    out0_pair_6.pair = vexa_to_fp8x2_e4m3_satfinite(__half22float2(t3_q6));
    out0[scalar_base + 12U] = out0_pair_6.lanes[0];
    if (has_second_6) out0[scalar_base + 13U] = out0_pair_6.lanes[1];
  }
  if (14U < numel - scalar_base) {
    const bool has_second_7 = 15U < numel - scalar_base;
    union { __nv_fp8x2_e4m3 pair; __nv_fp8_e4m3 lanes[2]; } in0_pair_7;
    in0_pair_7.lanes[0] = in0[scalar_base + 14U];
    in0_pair_7.lanes[1] = has_second_7 ? in0[scalar_base + 15U] : vexa_to_fp8_e4m3_satfinite(0.0f);
    union { __nv_fp8x2_e4m3 pair; __nv_fp8_e4m3 lanes[2]; } in1_pair_7;
    in1_pair_7.lanes[0] = in1[scalar_base + 14U];
    in1_pair_7.lanes[1] = has_second_7 ? in1[scalar_base + 15U] : vexa_to_fp8_e4m3_satfinite(0.0f);
    half2 t0_q7 = static_cast<__half2>(in0_pair_7.pair);
    half2 t1_q7 = static_cast<__half2>(in1_pair_7.pair);
    half2 t2_q7 = __hmul2(t0_q7, t1_q7);
    half2 t3_q7 = __hadd2(t2_q7, t0_q7);
    union { __nv_fp8x2_e4m3 pair; __nv_fp8_e4m3 lanes[2]; } out0_pair_7;
    out0_pair_7.pair = vexa_to_fp8x2_e4m3_satfinite(__half22float2(t3_q7));
    out0[scalar_base + 14U] = out0_pair_7.lanes[0];
    if (has_second_7) out0[scalar_base + 15U] = out0_pair_7.lanes[1];
  }
}
)vexa",
         "fused_kernel"},
        {"vector2_ragged_flat",
         R"vexa(#include <cuda_fp16.h>
extern "C" __global__ void __launch_bounds__(256) fused_kernel(const half *__restrict__ in0, const unsigned int *__restrict__ in1, half *__restrict__ out0, unsigned int numel) {
  const unsigned long long active_values_raw = static_cast<unsigned long long>(in1[2ULL]);
  const unsigned long long active_values = active_values_raw < 10ULL ? active_values_raw : 10ULL;
  const unsigned long long runtime_numel_u64 = active_values * 3ULL;
  const unsigned int runtime_numel = static_cast<unsigned int>(runtime_numel_u64 < static_cast<unsigned long long>(numel) ? runtime_numel_u64 : static_cast<unsigned long long>(numel));
  const unsigned int packet_count = (runtime_numel / 8U + (runtime_numel % 8U != 0U ? 1U : 0U));
  const unsigned int grid_stride = static_cast<unsigned int>(blockDim.x) * static_cast<unsigned int>(gridDim.x);
  for (unsigned int idx = blockIdx.x * blockDim.x + threadIdx.x; idx < packet_count; idx = packet_count - idx > grid_stride ? idx + grid_stride : packet_count) {
    const unsigned int scalar_base = idx * 8U;
    const bool full_packet = runtime_numel - scalar_base >= 8U;
    const bool packet_aligned = ((reinterpret_cast<unsigned long long>(in0) & 15ULL) == 0ULL) && ((reinterpret_cast<unsigned long long>(out0) & 15ULL) == 0ULL);

    if (full_packet && packet_aligned) {
      union { float4 packet; half2 pairs[4]; } in0_chunk;
      in0_chunk.packet = reinterpret_cast<const float4*>(in0)[idx];
      union { float4 packet; half2 pairs[4]; } out0_chunk;
      half2 t0_p0 = in0_chunk.pairs[0];
      half2 t2_p0 = t0_p0;
      half2 t3_p0 = __halves2half2(__float2half_rn(1.0f), __float2half_rn(1.0f));
      half2 t4_p0 = __hmul2(t2_p0, t2_p0);
      half2 t5_p0 = __hadd2(t4_p0, t3_p0);
      out0_chunk.pairs[0] = t5_p0;
      half2 t0_p1 = in0_chunk.pairs[1];
      half2 t2_p1 = t0_p1;
      half2 t3_p1 = __halves2half2(__float2half_rn(1.0f), __float2half_rn(1.0f));
      half2 t4_p1 = __hmul2(t2_p1, t2_p1);
      half2 t5_p1 = __hadd2(t4_p1, t3_p1);
      out0_chunk.pairs[1] = t5_p1;
      half2 t0_p2 = in0_chunk.pairs[2];
      half2 t2_p2 = t0_p2;
      half2 t3_p2 = __halves2half2(__float2half_rn(1.0f), __float2half_rn(1.0f));
      half2 t4_p2 = __hmul2(t2_p2, t2_p2);
      half2 t5_p2 = __hadd2(t4_p2, t3_p2);
      out0_chunk.pairs[2] = t5_p2;
      half2 t0_p3 = in0_chunk.pairs[3];
      half2 t2_p3 = t0_p3;
      half2 t3_p3 = __halves2half2(__float2half_rn(1.0f), __float2half_rn(1.0f));
      half2 t4_p3 = __hmul2(t2_p3, t2_p3);
      half2 t5_p3 = __hadd2(t4_p3, t3_p3);
      out0_chunk.pairs[3] = t5_p3;
      reinterpret_cast<float4*>(out0)[idx] = out0_chunk.packet;
      continue;
    }

    if (0U < runtime_numel - scalar_base) {
      const bool has_second_0 = 1U < runtime_numel - scalar_base;
      union { half2 pair; half lanes[2]; } in0_pair_0;
      in0_pair_0.lanes[0] = in0[scalar_base + 0U];
      in0_pair_0.lanes[1] = has_second_0 ? in0[scalar_base + 1U] : half(0.0f);
      half2 t0_q0 = in0_pair_0.pair;
      half2 t2_q0 = t0_q0;
      half2 t3_q0 = __halves2half2(__float2half_rn(1.0f), __float2half_rn(1.0f));
      half2 t4_q0 = __hmul2(t2_q0, t2_q0);
      half2 t5_q0 = __hadd2(t4_q0, t3_q0);
      union { half2 pair; half lanes[2]; } out0_pair_0;
      out0_pair_0.pair = t5_q0;
      out0[scalar_base + 0U] = out0_pair_0.lanes[0];
      if (has_second_0) out0[scalar_base + 1U] = out0_pair_0.lanes[1];
    }
    if (2U < runtime_numel - scalar_base) {
      const bool has_second_1 = 3U < runtime_numel - scalar_base;
      union { half2 pair; half lanes[2]; } in0_pair_1;
      in0_pair_1.lanes[0] = in0[scalar_base + 2U];
      in0_pair_1.lanes[1] = has_second_1 ? in0[scalar_base + 3U] : half(0.0f);
      half2 t0_q1 = in0_pair_1.pair;
      half2 t2_q1 = t0_q1;
      half2 t3_q1 = __halves2half2(__float2half_rn(1.0f), __float2half_rn(1.0f));
      half2 t4_q1 = __hmul2(t2_q1, t2_q1);
      half2 t5_q1 = __hadd2(t4_q1, t3_q1);
      union { half2 pair; half lanes[2]; } out0_pair_1;
      out0_pair_1.pair = t5_q1;
      out0[scalar_base + 2U] = out0_pair_1.lanes[0];
      if (has_second_1) out0[scalar_base + 3U] = out0_pair_1.lanes[1];
    }
    if (4U < runtime_numel - scalar_base) {
      const bool has_second_2 = 5U < runtime_numel - scalar_base;
      union { half2 pair; half lanes[2]; } in0_pair_2;
      in0_pair_2.lanes[0] = in0[scalar_base + 4U];
      in0_pair_2.lanes[1] = has_second_2 ? in0[scalar_base + 5U] : half(0.0f);
      half2 t0_q2 = in0_pair_2.pair;
      half2 t2_q2 = t0_q2;
      half2 t3_q2 = __halves2half2(__float2half_rn(1.0f), __float2half_rn(1.0f));
      half2 t4_q2 = __hmul2(t2_q2, t2_q2);
      half2 t5_q2 = __hadd2(t4_q2, t3_q2);
      union { half2 pair; half lanes[2]; } out0_pair_2;
      out0_pair_2.pair = t5_q2;
      out0[scalar_base + 4U] = out0_pair_2.lanes[0];
      if (has_second_2) out0[scalar_base + 5U] = out0_pair_2.lanes[1];
    }
    if (6U < runtime_numel - scalar_base) {
      const bool has_second_3 = 7U < runtime_numel - scalar_base;
      union { half2 pair; half lanes[2]; } in0_pair_3;
      in0_pair_3.lanes[0] = in0[scalar_base + 6U];
      in0_pair_3.lanes[1] = has_second_3 ? in0[scalar_base + 7U] : half(0.0f);
      half2 t0_q3 = in0_pair_3.pair;
      half2 t2_q3 = t0_q3;
      half2 t3_q3 = __halves2half2(__float2half_rn(1.0f), __float2half_rn(1.0f));
      half2 t4_q3 = __hmul2(t2_q3, t2_q3);
      half2 t5_q3 = __hadd2(t4_q3, t3_q3);
      union { half2 pair; half lanes[2]; } out0_pair_3;
      out0_pair_3.pair = t5_q3;
      out0[scalar_base + 6U] = out0_pair_3.lanes[0];
      if (has_second_3) out0[scalar_base + 7U] = out0_pair_3.lanes[1];
    }
  }
}
)vexa",
         "fused_kernel"},
        {"tiled_transpose_fused",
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

extern "C" __global__ void __launch_bounds__(256) fused_kernel(const half *__restrict__ in0, const half *__restrict__ in1, half *__restrict__ out0, unsigned int numRows, unsigned int numCols, unsigned int batchCount) {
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
  using OutputVec2 = half2;
  using InputVec2 = half2;
  const half2 c2 = __halves2half2(__float2half_rn(2.0f), __float2half_rn(2.0f));
  for (unsigned int j = 0; j < TILE_DIM; j += BLOCK_ROWS) {
    const unsigned int logicalRow = rowStart + threadIdx.y + j;
    unsigned int output_pack = 0U;
    const unsigned int idx_base = matrixOffset + logicalRow * numCols + logicalColBase;
    if (logicalRow < numRows && logicalColBase + PACK_SCALARS <= numCols && (reinterpret_cast<unsigned long long>(in0 + idx_base) & 3ULL) == 0ULL && (reinterpret_cast<unsigned long long>(in1 + idx_base) & 3ULL) == 0ULL) {
      union { unsigned int raw; InputVec2 pairs[PACK_SCALARS / 2U]; } in0_pack;
      in0_pack.raw = *reinterpret_cast<const unsigned int*>(in0 + idx_base);
      union { unsigned int raw; InputVec2 pairs[PACK_SCALARS / 2U]; } in1_pack;
      in1_pack.raw = *reinterpret_cast<const unsigned int*>(in1 + idx_base);
      union { unsigned int raw; OutputVec2 pairs[PACK_SCALARS / 2U]; } output_word;
      {
        constexpr unsigned int PAIR = 0U;
        half2 t0_tp0 = in0_pack.pairs[PAIR];
        half2 t1_tp0 = in1_pack.pairs[PAIR];
        half2 t2_tp0 = c2;
        half2 t3_tp0 = __hmul2(t0_tp0, t2_tp0);
        half2 t4_tp0 = __hadd2(t3_tp0, t1_tp0);
        output_word.pairs[PAIR] = t4_tp0;
      }
      output_pack = output_word.raw;
    } else if (logicalRow < numRows) {
      for (unsigned int lane = 0; lane < PACK_SCALARS; ++lane) {
        const unsigned int logicalCol = logicalColBase + lane;
        if (logicalCol < numCols) {
          const unsigned int idx = matrixOffset + logicalRow * numCols + logicalCol;
          const half t0 = in0[idx];
          const half t1 = in1[idx];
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
        {"tiled_transpose_line_fused",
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

extern "C" __global__ void __launch_bounds__(256) fused_kernel(const half *__restrict__ in0, const half *__restrict__ in1, __nv_fp8_e4m3 *__restrict__ out0, unsigned int numRows, unsigned int numCols, unsigned int batchCount) {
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
  constexpr unsigned int LANE_BITS = 8U * sizeof(__nv_fp8_e4m3);
  constexpr unsigned int LANE_MASK = LANE_BITS == 32U ? 0xFFFFFFFFU : (1U << LANE_BITS) - 1U;
  const unsigned int rowStart = rowTile * TILE_DIM;
  const unsigned int colStart = static_cast<unsigned int>(blockIdx.x) * TILE_DIM;
  const unsigned int threadLinear = threadIdx.y * TILE_DIM + threadIdx.x;
  constexpr unsigned int READ_PACKS_PER_ROW = TILE_DIM / READ_PACK_SCALARS;
  for (unsigned int readTask = threadLinear; readTask < TILE_DIM * READ_PACKS_PER_ROW; readTask += TILE_DIM * BLOCK_ROWS) {
    const unsigned int localRow = readTask / READ_PACKS_PER_ROW;
    const unsigned int localReadPackCol = readTask - localRow * READ_PACKS_PER_ROW;
    const unsigned int logicalRow = rowStart + localRow;
    const unsigned int logicalColBase = colStart + localReadPackCol * READ_PACK_SCALARS;
    if (logicalRow >= numRows) continue;
    const unsigned int idx_base = matrixOffset + logicalRow * numCols + logicalColBase;
    if (logicalColBase + READ_PACK_SCALARS <= numCols && (reinterpret_cast<unsigned long long>(in0 + idx_base) & 3ULL) == 0ULL && (reinterpret_cast<unsigned long long>(in1 + idx_base) & 3ULL) == 0ULL) {
      union { unsigned int packet; half lanes[2]; } in0_chunk;
      in0_chunk.packet = *reinterpret_cast<const unsigned int*>(in0 + idx_base);
      union { unsigned int packet; half lanes[2]; } in1_chunk;
      in1_chunk.packet = *reinterpret_cast<const unsigned int*>(in1 + idx_base);
      for (unsigned int laneIter = 0; laneIter < READ_PACK_SCALARS; ++laneIter) {
        const unsigned int LANE = ((localReadPackCol + laneIter) & (READ_PACK_SCALARS - 1U));
        const unsigned int LOCAL_COL = localReadPackCol * READ_PACK_SCALARS + LANE;
        const unsigned int idx = idx_base + LANE;
        const half t0_dl = in0_chunk.lanes[LANE];
        const half t1_dl = in1_chunk.lanes[LANE];
        const half t3_dl = (t0_dl * half(2.0f));
        const half t4_dl = (t3_dl + t1_dl);
        tile[localRow][LOCAL_COL] = vexa_pack_transpose_word<__nv_fp8_e4m3>(vexa_to_fp8_e4m3_satfinite(float(t4_dl)));
      }
    } else {
      for (unsigned int laneIter = 0; laneIter < READ_PACK_SCALARS; ++laneIter) {
        const unsigned int LANE = ((localReadPackCol + laneIter) & (READ_PACK_SCALARS - 1U));
        const unsigned int LOCAL_COL = localReadPackCol * READ_PACK_SCALARS + LANE;
        const unsigned int logicalCol = logicalColBase + LANE;
        if (logicalCol < numCols) {
          const unsigned int idx = matrixOffset + logicalRow * numCols + logicalCol;
          const half t0 = in0[idx];
          const half t1 = in1[idx];
          const half t3 = (t0 * half(2.0f));
          const half t4 = (t3 + t1);
          tile[localRow][LOCAL_COL] = vexa_pack_transpose_word<__nv_fp8_e4m3>(vexa_to_fp8_e4m3_satfinite(float(t4)));
        }
      }
    }
  }
  __syncthreads();
  constexpr unsigned int WRITE_PACKS_PER_ROW = TILE_DIM / WRITE_PACK_SCALARS;
  for (unsigned int writeTask = threadLinear; writeTask < TILE_DIM * WRITE_PACKS_PER_ROW; writeTask += TILE_DIM * BLOCK_ROWS) {
    const unsigned int localOutRow = writeTask / WRITE_PACKS_PER_ROW;
    const unsigned int localOutPackCol = writeTask - localOutRow * WRITE_PACKS_PER_ROW;
    const unsigned int outputRow = colStart + localOutRow;
    const unsigned int outputColBase = rowStart + localOutPackCol * WRITE_PACK_SCALARS;
    if (outputRow >= numCols) continue;
    const unsigned int out_base_idx = matrixOffset + outputRow * numRows + outputColBase;
    unsigned int output_pack = 0U;
    for (unsigned int lane = 0; lane < WRITE_PACK_SCALARS; ++lane)
      output_pack |= (tile[localOutPackCol * WRITE_PACK_SCALARS + lane][localOutRow] & LANE_MASK) << (lane * LANE_BITS);
    if (outputColBase + WRITE_PACK_SCALARS <= numRows && (reinterpret_cast<unsigned long long>(out0 + out_base_idx) & 3ULL) == 0ULL) {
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
        {"tiled_transpose_float2_fused",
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

extern "C" __global__ void __launch_bounds__(256) fused_kernel(const __nv_bfloat16 *__restrict__ in0, const __nv_bfloat16 *__restrict__ in1, __nv_bfloat16 *__restrict__ out0, unsigned int numRows, unsigned int numCols, unsigned int batchCount) {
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
  constexpr unsigned int LANE_BITS = 8U * sizeof(__nv_bfloat16);
  constexpr unsigned int LANE_MASK = (1U << LANE_BITS) - 1U;
  const unsigned int rowStart = rowTile * TILE_DIM;
  const unsigned int colStart = static_cast<unsigned int>(blockIdx.x) * TILE_COL_SCALARS;
  const unsigned int packedCol = threadIdx.x;
  const unsigned int logicalColBase = colStart + packedCol * PACK_SCALARS;
  using OutputVec2 = __nv_bfloat162;
  using InputVec2 = __nv_bfloat162;
  const float2 c2 = make_float2(2.0f, 2.0f);
  for (unsigned int j = 0; j < TILE_DIM; j += BLOCK_ROWS) {
    const unsigned int logicalRow = rowStart + threadIdx.y + j;
    unsigned int output_pack = 0U;
    const unsigned int idx_base = matrixOffset + logicalRow * numCols + logicalColBase;
    if (logicalRow < numRows && logicalColBase + PACK_SCALARS <= numCols && (reinterpret_cast<unsigned long long>(in0 + idx_base) & 3ULL) == 0ULL && (reinterpret_cast<unsigned long long>(in1 + idx_base) & 3ULL) == 0ULL) {
      union { unsigned int raw; InputVec2 pairs[PACK_SCALARS / 2U]; } in0_pack;
      in0_pack.raw = *reinterpret_cast<const unsigned int*>(in0 + idx_base);
      union { unsigned int raw; InputVec2 pairs[PACK_SCALARS / 2U]; } in1_pack;
      in1_pack.raw = *reinterpret_cast<const unsigned int*>(in1 + idx_base);
      union { unsigned int raw; OutputVec2 pairs[PACK_SCALARS / 2U]; } output_word;
      {
        constexpr unsigned int PAIR = 0U;
        float2 t0_tp0 = __bfloat1622float2(in0_pack.pairs[PAIR]);
        float2 t1_tp0 = __bfloat1622float2(in1_pack.pairs[PAIR]);
        float2 t2_tp0 = c2;
        float2 t3_tp0 = make_float2(t0_tp0.x * t2_tp0.x, t0_tp0.y * t2_tp0.y);
        float2 t4_tp0 = make_float2(t3_tp0.x + t1_tp0.x, t3_tp0.y + t1_tp0.y);
        output_word.pairs[PAIR] = __float22bfloat162_rn(t4_tp0);
      }
      output_pack = output_word.raw;
    } else if (logicalRow < numRows) {
      for (unsigned int lane = 0; lane < PACK_SCALARS; ++lane) {
        const unsigned int logicalCol = logicalColBase + lane;
        if (logicalCol < numCols) {
          const unsigned int idx = matrixOffset + logicalRow * numCols + logicalCol;
          const __nv_bfloat16 t0 = in0[idx];
          const __nv_bfloat16 t1 = in1[idx];
          const float t3 = (float(t0) * 2.0f);
          const float t4 = (t3 + float(t1));
          output_pack |= vexa_pack_transpose_word<__nv_bfloat16>(__nv_bfloat16(t4)) << (lane * LANE_BITS);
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
        if (outputColBase + lane < numRows) out0[out_base_idx + lane] = vexa_unpack_transpose_word<__nv_bfloat16>(output_pack >> (lane * LANE_BITS));
      }
    }
  }
}
)vexa",
         "fused_kernel"},
        {"tiled_transpose_fp8_pairs_fused",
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

extern "C" __global__ void __launch_bounds__(256) fused_kernel(const __nv_fp8_e4m3 *__restrict__ in0, const __nv_fp8_e4m3 *__restrict__ in1, __nv_fp8_e4m3 *__restrict__ out0, unsigned int numRows, unsigned int numCols, unsigned int batchCount) {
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
  using OutputVec2 = __nv_fp8x2_e4m3;
  using InputVec2 = __nv_fp8x2_e4m3;
  const half2 c2 = __halves2half2(__float2half_rn(2.0f), __float2half_rn(2.0f));
  for (unsigned int j = 0; j < TILE_DIM; j += BLOCK_ROWS) {
    const unsigned int logicalRow = rowStart + threadIdx.y + j;
    unsigned int output_pack = 0U;
    const unsigned int idx_base = matrixOffset + logicalRow * numCols + logicalColBase;
    if (logicalRow < numRows && logicalColBase + PACK_SCALARS <= numCols && (reinterpret_cast<unsigned long long>(in0 + idx_base) & 3ULL) == 0ULL && (reinterpret_cast<unsigned long long>(in1 + idx_base) & 3ULL) == 0ULL) {
      union { unsigned int raw; InputVec2 pairs[PACK_SCALARS / 2U]; } in0_pack;
      in0_pack.raw = *reinterpret_cast<const unsigned int*>(in0 + idx_base);
      union { unsigned int raw; InputVec2 pairs[PACK_SCALARS / 2U]; } in1_pack;
      in1_pack.raw = *reinterpret_cast<const unsigned int*>(in1 + idx_base);
      union { unsigned int raw; OutputVec2 pairs[PACK_SCALARS / 2U]; } output_word;
      {
        constexpr unsigned int PAIR = 0U;
        half2 t0_tp0 = static_cast<__half2>(in0_pack.pairs[PAIR]);
        half2 t1_tp0 = static_cast<__half2>(in1_pack.pairs[PAIR]);
        half2 t2_tp0 = c2;
        half2 t3_tp0 = __hmul2(t0_tp0, t2_tp0);
        half2 t4_tp0 = __hadd2(t3_tp0, t1_tp0);
        output_word.pairs[PAIR] = vexa_to_fp8x2_e4m3_satfinite(__half22float2(t4_tp0));
      }
      {
        constexpr unsigned int PAIR = 1U;
        half2 t0_tp1 = static_cast<__half2>(in0_pack.pairs[PAIR]);
        half2 t1_tp1 = static_cast<__half2>(in1_pack.pairs[PAIR]);
        half2 t2_tp1 = c2;
        half2 t3_tp1 = __hmul2(t0_tp1, t2_tp1);
        half2 t4_tp1 = __hadd2(t3_tp1, t1_tp1);
        output_word.pairs[PAIR] = vexa_to_fp8x2_e4m3_satfinite(__half22float2(t4_tp1));
      }
      output_pack = output_word.raw;
    } else if (logicalRow < numRows) {
      for (unsigned int lane = 0; lane < PACK_SCALARS; ++lane) {
        const unsigned int logicalCol = logicalColBase + lane;
        if (logicalCol < numCols) {
          const unsigned int idx = matrixOffset + logicalRow * numCols + logicalCol;
          const __nv_fp8_e4m3 t0 = in0[idx];
          const __nv_fp8_e4m3 t1 = in1[idx];
          const half t3 = (half(float(t0)) * half(2.0f));
          const half t4 = (t3 + half(float(t1)));
          output_pack |= vexa_pack_transpose_word<__nv_fp8_e4m3>(vexa_to_fp8_e4m3_satfinite(float(t4))) << (lane * LANE_BITS);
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
        {"tiled_transpose_fp8_line_fused",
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

extern "C" __global__ void __launch_bounds__(256) fused_kernel(const __nv_fp8_e4m3 *__restrict__ in0, const __nv_fp8_e4m3 *__restrict__ in1, half *__restrict__ out0, unsigned int numRows, unsigned int numCols, unsigned int batchCount) {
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
  constexpr unsigned int READ_PACK_SCALARS = 4U;
  constexpr unsigned int WRITE_PACK_SCALARS = 2U;
  constexpr unsigned int LANE_BITS = 8U * sizeof(half);
  constexpr unsigned int LANE_MASK = LANE_BITS == 32U ? 0xFFFFFFFFU : (1U << LANE_BITS) - 1U;
  const unsigned int rowStart = rowTile * TILE_DIM;
  const unsigned int colStart = static_cast<unsigned int>(blockIdx.x) * TILE_DIM;
  const unsigned int threadLinear = threadIdx.y * TILE_DIM + threadIdx.x;
  constexpr unsigned int READ_PACKS_PER_ROW = TILE_DIM / READ_PACK_SCALARS;
  for (unsigned int readTask = threadLinear; readTask < TILE_DIM * READ_PACKS_PER_ROW; readTask += TILE_DIM * BLOCK_ROWS) {
    const unsigned int localRow = readTask / READ_PACKS_PER_ROW;
    const unsigned int localReadPackCol = readTask - localRow * READ_PACKS_PER_ROW;
    const unsigned int logicalRow = rowStart + localRow;
    const unsigned int logicalColBase = colStart + localReadPackCol * READ_PACK_SCALARS;
    if (logicalRow >= numRows) continue;
    const unsigned int idx_base = matrixOffset + logicalRow * numCols + logicalColBase;
    if (logicalColBase + READ_PACK_SCALARS <= numCols && (reinterpret_cast<unsigned long long>(in0 + idx_base) & 3ULL) == 0ULL && (reinterpret_cast<unsigned long long>(in1 + idx_base) & 3ULL) == 0ULL) {
      union { unsigned int packet; __nv_fp8_e4m3 lanes[4]; } in0_chunk;
      in0_chunk.packet = *reinterpret_cast<const unsigned int*>(in0 + idx_base);
      union { unsigned int packet; __nv_fp8_e4m3 lanes[4]; } in1_chunk;
      in1_chunk.packet = *reinterpret_cast<const unsigned int*>(in1 + idx_base);
      {
        const unsigned int LANE = 0U;
        const unsigned int idx = idx_base + LANE;
        const __nv_fp8_e4m3 t0_dl0 = in0_chunk.lanes[0];
        const __nv_fp8_e4m3 t1_dl0 = in1_chunk.lanes[0];
        const half t3_dl0 = (half(float(t0_dl0)) * half(2.0f));
        const half t4_dl0 = (t3_dl0 + half(float(t1_dl0)));
        tile[localRow][localReadPackCol * READ_PACK_SCALARS + LANE] = vexa_pack_transpose_word<half>(t4_dl0);
      }
      {
        const unsigned int LANE = 1U;
        const unsigned int idx = idx_base + LANE;
        const __nv_fp8_e4m3 t0_dl1 = in0_chunk.lanes[1];
        const __nv_fp8_e4m3 t1_dl1 = in1_chunk.lanes[1];
        const half t3_dl1 = (half(float(t0_dl1)) * half(2.0f));
        const half t4_dl1 = (t3_dl1 + half(float(t1_dl1)));
        tile[localRow][localReadPackCol * READ_PACK_SCALARS + LANE] = vexa_pack_transpose_word<half>(t4_dl1);
      }
      {
        const unsigned int LANE = 2U;
        const unsigned int idx = idx_base + LANE;
        const __nv_fp8_e4m3 t0_dl2 = in0_chunk.lanes[2];
        const __nv_fp8_e4m3 t1_dl2 = in1_chunk.lanes[2];
        const half t3_dl2 = (half(float(t0_dl2)) * half(2.0f));
        const half t4_dl2 = (t3_dl2 + half(float(t1_dl2)));
        tile[localRow][localReadPackCol * READ_PACK_SCALARS + LANE] = vexa_pack_transpose_word<half>(t4_dl2);
      }
      {
        const unsigned int LANE = 3U;
        const unsigned int idx = idx_base + LANE;
        const __nv_fp8_e4m3 t0_dl3 = in0_chunk.lanes[3];
        const __nv_fp8_e4m3 t1_dl3 = in1_chunk.lanes[3];
        const half t3_dl3 = (half(float(t0_dl3)) * half(2.0f));
        const half t4_dl3 = (t3_dl3 + half(float(t1_dl3)));
        tile[localRow][localReadPackCol * READ_PACK_SCALARS + LANE] = vexa_pack_transpose_word<half>(t4_dl3);
      }
    } else {
      {
        const unsigned int LANE = 0U;
        const unsigned int logicalCol = logicalColBase + 0U;
        if (logicalCol < numCols) {
          const unsigned int idx = matrixOffset + logicalRow * numCols + logicalCol;
          const __nv_fp8_e4m3 t0_dls0 = in0[idx];
          const __nv_fp8_e4m3 t1_dls0 = in1[idx];
          const half t3_dls0 = (half(float(t0_dls0)) * half(2.0f));
          const half t4_dls0 = (t3_dls0 + half(float(t1_dls0)));
          tile[localRow][localReadPackCol * READ_PACK_SCALARS + LANE] = vexa_pack_transpose_word<half>(t4_dls0);
        }
      }
      {
        const unsigned int LANE = 1U;
        const unsigned int logicalCol = logicalColBase + 1U;
        if (logicalCol < numCols) {
          const unsigned int idx = matrixOffset + logicalRow * numCols + logicalCol;
          const __nv_fp8_e4m3 t0_dls1 = in0[idx];
          const __nv_fp8_e4m3 t1_dls1 = in1[idx];
          const half t3_dls1 = (half(float(t0_dls1)) * half(2.0f));
          const half t4_dls1 = (t3_dls1 + half(float(t1_dls1)));
          tile[localRow][localReadPackCol * READ_PACK_SCALARS + LANE] = vexa_pack_transpose_word<half>(t4_dls1);
        }
      }
      {
        const unsigned int LANE = 2U;
        const unsigned int logicalCol = logicalColBase + 2U;
        if (logicalCol < numCols) {
          const unsigned int idx = matrixOffset + logicalRow * numCols + logicalCol;
          const __nv_fp8_e4m3 t0_dls2 = in0[idx];
          const __nv_fp8_e4m3 t1_dls2 = in1[idx];
          const half t3_dls2 = (half(float(t0_dls2)) * half(2.0f));
          const half t4_dls2 = (t3_dls2 + half(float(t1_dls2)));
          tile[localRow][localReadPackCol * READ_PACK_SCALARS + LANE] = vexa_pack_transpose_word<half>(t4_dls2);
        }
      }
      {
        const unsigned int LANE = 3U;
        const unsigned int logicalCol = logicalColBase + 3U;
        if (logicalCol < numCols) {
          const unsigned int idx = matrixOffset + logicalRow * numCols + logicalCol;
          const __nv_fp8_e4m3 t0_dls3 = in0[idx];
          const __nv_fp8_e4m3 t1_dls3 = in1[idx];
          const half t3_dls3 = (half(float(t0_dls3)) * half(2.0f));
          const half t4_dls3 = (t3_dls3 + half(float(t1_dls3)));
          tile[localRow][localReadPackCol * READ_PACK_SCALARS + LANE] = vexa_pack_transpose_word<half>(t4_dls3);
        }
      }
    }
  }
  __syncthreads();
  constexpr unsigned int WRITE_PACKS_PER_ROW = TILE_DIM / WRITE_PACK_SCALARS;
  for (unsigned int writeTask = threadLinear; writeTask < TILE_DIM * WRITE_PACKS_PER_ROW; writeTask += TILE_DIM * BLOCK_ROWS) {
    const unsigned int localOutRow = writeTask / WRITE_PACKS_PER_ROW;
    const unsigned int localOutPackCol = writeTask - localOutRow * WRITE_PACKS_PER_ROW;
    const unsigned int outputRow = colStart + localOutRow;
    const unsigned int outputColBase = rowStart + localOutPackCol * WRITE_PACK_SCALARS;
    if (outputRow >= numCols) continue;
    const unsigned int out_base_idx = matrixOffset + outputRow * numRows + outputColBase;
    unsigned int output_pack = 0U;
    for (unsigned int lane = 0; lane < WRITE_PACK_SCALARS; ++lane)
      output_pack |= (tile[localOutPackCol * WRITE_PACK_SCALARS + lane][localOutRow] & LANE_MASK) << (lane * LANE_BITS);
    if (outputColBase + WRITE_PACK_SCALARS <= numRows && (reinterpret_cast<unsigned long long>(out0 + out_base_idx) & 3ULL) == 0ULL) {
      *reinterpret_cast<unsigned int*>(out0 + out_base_idx) = output_pack;
    } else {
      for (unsigned int lane = 0; lane < WRITE_PACK_SCALARS; ++lane) {
        if (outputColBase + lane < numRows) out0[out_base_idx + lane] = vexa_unpack_transpose_word<half>(output_pack >> (lane * LANE_BITS));
      }
    }
  }
}
)vexa",
         "fused_kernel"},
        {"padded_ragged_pointwise",
         R"vexa(extern "C" __global__ void __launch_bounds__(256) padded_ragged_pointwise(const float *__restrict__ in0, const float *__restrict__ in1, float in2, const float *__restrict__ in3, float *__restrict__ out0, unsigned int numel) {
  const unsigned int idx = static_cast<unsigned int>(blockIdx.x) * static_cast<unsigned int>(blockDim.x) + static_cast<unsigned int>(threadIdx.x);
  if (idx >= numel || numel == 0U) return;
  constexpr unsigned int PADDED_BATCH = 2U;
  constexpr unsigned int PADDED_CHANNELS = 3U;
  constexpr unsigned int PADDED_ROW_CHANNELS = PADDED_BATCH * PADDED_CHANNELS;
  const unsigned int width = numel / PADDED_ROW_CHANNELS;
  if (width == 0U || width * PADDED_ROW_CHANNELS != numel) return;
  const unsigned int channel = (idx / width) % PADDED_CHANNELS;
  const float t0 = in0[idx];
  const float t1 = in1[channel];
  const float t2 = in2;
  const float t3 = in3[0];
  const float t4 = (t0 * t1);
  const float t5 = (t4 + t2);
  const float t6 = (t5 + t3);
  out0[idx] = t6;
}
)vexa",
         "padded_ragged_pointwise"},
    };
}

}  // namespace VexaTest
