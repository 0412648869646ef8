// Generated sparse-row update sources, pinned: each kernel form (scalar fp16, aligned vector-of-4
// bf16, masked vector-of-4 fp16) with digamma and a non-finite literal, and a host kernel that
// splices the fused fragments. The real NVRTC must compile them; the emulated tests check the
// emitters write exactly these texts.
#pragma once

#include <string>
#include <vector>

namespace VexaTest {

// Builds complete CUDA sources by joining shared device-function strings with one kernel body
// each, and hands them out as a list of label, source and entry name. A kernel turns a flat index
// into a row slot and a position in the row, looks up the table row in rows, computes max(in0 -
// in2 * digamma(in1), -infinity) and stores it at that table row. The fragments are joined in
// dependency order: includes, digamma, vector access, then masked access, which calls the vector
// helpers. Text is compared exactly, so spaces and line ends inside the raw strings count.
struct SparseRowUpdateGoldenText {
    // Tells the entries apart by kernel form, storage type of the table and row width;
    // sparse_vec4_masked_fp16_d258 is the masked form over half values with 258 elements per row.
    // The label appears nowhere in the source text.
    std::string label;
    // A whole translation unit that needs nothing added before compiling: it carries its own
    // includes and the definitions of the helpers its kernel calls. An edit to a shared fragment
    // therefore changes the source of each entry that splices it, and a digamma edit reaches all
    // four.
    std::string source;
    // Must equal the function name written in source, character for character. The kernels are
    // declared extern "C", so the compiled symbol is not mangled and can be looked up by this
    // plain name. A rename has to be made in both places.
    std::string kernelName;
};

// The text every generated source opens with, and the device functions the sources share.
inline const std::string kSparseRowGoldenInclude = "#include <cuda_fp16.h>\n#include <cuda_bf16.h>\n\n";
// Returns NaN for NaN, negative infinity and the poles at zero and the negative integers, and
// infinity for infinity. Other x <= 0 are reflected: -pi/tan(pi*x) goes into result and x becomes
// 1 - x, which is above 1. The loop then applies digamma(x) = digamma(x + 1) - 1/x until x reaches
// 8, because the closing asymptotic series is accurate only for large x. For x = -0.5, x becomes
// 1.5 and seven rounds bring it to 8.5; a positive start takes at most eight rounds. The pole test
// must precede the reflection, whose tangent would be zero there.
inline const std::string kSparseRowGoldenDigamma = R"SRC(__device__ __forceinline__ float vexa_digammaf(float x) {
  const float vexa_inf = __int_as_float(0x7f800000);
  if (x != x) return x;
  if (x == vexa_inf) return x;
  if (x == -vexa_inf) return __int_as_float(0x7fffffff);
  const float pi = 3.14159265358979323846264338327950288f;
  float result = 0.0f;
  if (x <= 0.0f) {
    if (floorf(x) == x) return __int_as_float(0x7fffffff);
    result -= pi / tanf(pi * x);
    x = 1.0f - x;
  }
  while (x < 8.0f) {
    result -= 1.0f / x;
    x += 1.0f;
  }
  const float inv = 1.0f / x;
  const float inv2 = inv * inv;
  result += logf(x) - 0.5f * inv -
            inv2 * (1.0f / 12.0f - inv2 * (1.0f / 120.0f - inv2 * (1.0f / 252.0f - inv2 * (1.0f / 240.0f - inv2 / 132.0f))));
  return result;
}
)SRC";
// Overloads on the pointer type let one kernel text serve three storage types while computing in
// float. The plain float versions need p + i on a 16-byte boundary, the half versions need an even
// i from an aligned p because they move pairs, and bfloat16 goes element by element. The _full
// load takes any i, given an aligned p: it reads two neighbouring aligned vectors and picks four
// lanes. For i = 6, shift is 2 and base 4, so it takes elements 6 and 7 from the first and 8 and 9
// from the second.
inline const std::string kSparseRowGoldenVector4Access = R"SRC(__device__ __forceinline__ float4 vexa_sparse_load_float4(const float* p, unsigned long long i) {
  return *reinterpret_cast<const float4*>(p + i);
}
__device__ __forceinline__ float4 vexa_sparse_load_float4_full(const float* p, unsigned long long i) {
  const unsigned long long shift = i & 3ULL;
  if (shift == 0ULL) return *reinterpret_cast<const float4*>(p + i);
  const unsigned long long base = i & ~3ULL;
  const float4 lo = *reinterpret_cast<const float4*>(p + base);
  const float4 hi = *reinterpret_cast<const float4*>(p + base + 4ULL);
  if (shift == 1ULL) return make_float4(lo.y, lo.z, lo.w, hi.x);
  if (shift == 2ULL) return make_float4(lo.z, lo.w, hi.x, hi.y);
  return make_float4(lo.w, hi.x, hi.y, hi.z);
}
__device__ __forceinline__ float4 vexa_sparse_load_float4(const __half* p, unsigned long long i) {
  const float2 a = __half22float2(*reinterpret_cast<const __half2*>(p + i));
  const float2 b = __half22float2(*reinterpret_cast<const __half2*>(p + i + 2ULL));
  return make_float4(a.x, a.y, b.x, b.y);
}
__device__ __forceinline__ float4 vexa_sparse_load_float4(const __nv_bfloat16* p, unsigned long long i) {
  return make_float4(__bfloat162float(p[i]), __bfloat162float(p[i + 1ULL]), __bfloat162float(p[i + 2ULL]), __bfloat162float(p[i + 3ULL]));
}
__device__ __forceinline__ void vexa_sparse_store_float4(float* p, unsigned long long i, float4 v) {
  *reinterpret_cast<float4*>(p + i) = v;
}
__device__ __forceinline__ void vexa_sparse_store_float4(__half* p, unsigned long long i, float4 v) {
  *reinterpret_cast<__half2*>(p + i) = __floats2half2_rn(v.x, v.y);
  *reinterpret_cast<__half2*>(p + i + 2ULL) = __floats2half2_rn(v.z, v.w);
}
__device__ __forceinline__ void vexa_sparse_store_float4(__nv_bfloat16* p, unsigned long long i, float4 v) {
  p[i] = __float2bfloat16(v.x);
  p[i + 1ULL] = __float2bfloat16(v.y);
  p[i + 2ULL] = __float2bfloat16(v.z);
  p[i + 3ULL] = __float2bfloat16(v.w);
}
)SRC";
// Handles row ends and unaligned rows: lanes says how many of the four elements exist. Loads put
// zero in absent lanes, and stores leave their memory untouched, since it may belong to the next
// row or lie past the buffer. With width 258 the last vector starts at 256 and has 2 lanes;
// storing four would overwrite the first two elements of the following row. Wide access is used
// only where alignment permits: row 1 starts at 258, and 258 & 3 is 2, so a float load there goes
// through _full, while a float store writes single elements.
inline const std::string kSparseRowGoldenVector4MaskedAccess = R"SRC(__device__ __forceinline__ float4 vexa_sparse_load_float4_masked(const float* p, unsigned long long i, unsigned int lanes) {
  if (lanes >= 4U) return vexa_sparse_load_float4_full(p, i);
  float4 v = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  if (lanes > 0U) v.x = p[i];
  if (lanes > 1U) v.y = p[i + 1ULL];
  if (lanes > 2U) v.z = p[i + 2ULL];
  return v;
}
__device__ __forceinline__ float4 vexa_sparse_load_float4_masked(const __half* p, unsigned long long i, unsigned int lanes) {
  if (lanes >= 4U && (i & 1ULL) == 0ULL) return vexa_sparse_load_float4(p, i);
  float4 v = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  if (lanes > 0U) v.x = __half2float(p[i]);
  if (lanes > 1U) v.y = __half2float(p[i + 1ULL]);
  if (lanes > 2U) v.z = __half2float(p[i + 2ULL]);
  if (lanes > 3U) v.w = __half2float(p[i + 3ULL]);
  return v;
}
__device__ __forceinline__ float4 vexa_sparse_load_float4_masked(const __nv_bfloat16* p, unsigned long long i, unsigned int lanes) {
  float4 v = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  if (lanes > 0U) v.x = __bfloat162float(p[i]);
  if (lanes > 1U) v.y = __bfloat162float(p[i + 1ULL]);
  if (lanes > 2U) v.z = __bfloat162float(p[i + 2ULL]);
  if (lanes > 3U) v.w = __bfloat162float(p[i + 3ULL]);
  return v;
}
__device__ __forceinline__ void vexa_sparse_store_float4_masked(float* p, unsigned long long i, float4 v, unsigned int lanes) {
  if (lanes >= 4U && (i & 3ULL) == 0ULL) {
    *reinterpret_cast<float4*>(p + i) = v;
    return;
  }
  if (lanes > 0U) p[i] = v.x;
  if (lanes > 1U) p[i + 1ULL] = v.y;
  if (lanes > 2U) p[i + 2ULL] = v.z;
  if (lanes > 3U) p[i + 3ULL] = v.w;
}
__device__ __forceinline__ void vexa_sparse_store_float4_masked(__half* p, unsigned long long i, float4 v, unsigned int lanes) {
  if (lanes >= 4U && (i & 1ULL) == 0ULL) {
    vexa_sparse_store_float4(p, i, v);
    return;
  }
  if (lanes > 0U) p[i] = __float2half_rn(v.x);
  if (lanes > 1U) p[i + 1ULL] = __float2half_rn(v.y);
  if (lanes > 2U) p[i + 2ULL] = __float2half_rn(v.z);
  if (lanes > 3U) p[i + 3ULL] = __float2half_rn(v.w);
}
__device__ __forceinline__ void vexa_sparse_store_float4_masked(__nv_bfloat16* p, unsigned long long i, float4 v, unsigned int lanes) {
  if (lanes > 0U) p[i] = __float2bfloat16(v.x);
  if (lanes > 1U) p[i + 1ULL] = __float2bfloat16(v.y);
  if (lanes > 2U) p[i + 2ULL] = __float2bfloat16(v.z);
  if (lanes > 3U) p[i + 3ULL] = __float2bfloat16(v.w);
}
)SRC";

// Lists one scalar, one aligned vector, one masked vector and one fused host kernel, in that
// order. The list is built on the first call and kept, so later calls cost no string work and
// return the same entries. That first call copies the fragment strings above, so it must not run
// before they are initialised. Adding a case means giving it a label, a source and the matching
// kernel name together.
inline const std::vector<SparseRowUpdateGoldenText> &sparseRowUpdateGoldenTexts() {
    // Threads share the work by stepping through idx with the total thread count as stride: with 8
    // threads, thread 3 takes 3, 11 and 19. At width 6, idx 11 is slot 1, position 5; if rows[1]
    // is 7, in1 is read at 11 but in0 and out0 at 7 * 6 + 5 = 47. Slots beyond 4 are cut off and
    // row ids from 12 up are skipped. Repeated ids are not summed, so they should be distinct. The
    // fused kernel has no loop and needs a thread for each of its count * 2 vectors.
    static const std::vector<SparseRowUpdateGoldenText> texts = {
        {"sparse_scalar_fp16_d6", kSparseRowGoldenInclude + kSparseRowGoldenDigamma + R"SRC(__device__ __forceinline__ float vexa_sparse_load_float(const float* p, unsigned long long i) { return p[i]; }
__device__ __forceinline__ float vexa_sparse_load_float(const __half* p, unsigned long long i) { return __half2float(p[i]); }
__device__ __forceinline__ float vexa_sparse_load_float(const __nv_bfloat16* p, unsigned long long i) { return __bfloat162float(p[i]); }
__device__ __forceinline__ void vexa_sparse_store_float(float* p, unsigned long long i, float v) { p[i] = v; }
__device__ __forceinline__ void vexa_sparse_store_float(__half* p, unsigned long long i, float v) { p[i] = __float2half_rn(v); }
__device__ __forceinline__ void vexa_sparse_store_float(__nv_bfloat16* p, unsigned long long i, float v) { p[i] = __float2bfloat16(v); }

extern "C" __global__
void vexa_sparse_row_update_v12_d6_r19(const unsigned int* rows, const unsigned int* num_rows, const __half* in0, const float* in1, float in2, __half* out0) {
  const unsigned long long requested_rows = static_cast<unsigned long long>(num_rows[0]);
  const unsigned long long active_rows = requested_rows < 4ULL ? requested_rows : 4ULL;
  const unsigned long long embedding_dim = 6ULL;
  const unsigned long long total = active_rows * embedding_dim;
  const unsigned long long stride = static_cast<unsigned long long>(gridDim.x) * blockDim.x;
  for (unsigned long long idx = static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x; idx < total; idx += stride) {
    const unsigned long long logical_row = idx / embedding_dim;
    const unsigned long long dim = idx - logical_row * embedding_dim;
    const unsigned long long row = static_cast<unsigned long long>(rows[logical_row]);
    if (row >= 12ULL) continue;
    const unsigned long long logical_offset = logical_row * embedding_dim + dim;
    const unsigned long long indexed_offset = row * embedding_dim + dim;

    const float t0 = vexa_sparse_load_float(in0, indexed_offset);
    const float t1 = vexa_sparse_load_float(in1, logical_offset);
    const float t2 = in2;
    const float t3 = vexa_digammaf(t1);
    const float t4 = (t2 * t3);
    const float t5 = (-__int_as_float(0x7f800000));
    const float t6 = (t0 - t4);
    const float t7 = fmaxf(t6, t5);
    vexa_sparse_store_float(out0, indexed_offset, t7);
  }
}
)SRC", "vexa_sparse_row_update_v12_d6_r19"},
        {"sparse_vec4_bf16_d8", kSparseRowGoldenInclude + kSparseRowGoldenDigamma + kSparseRowGoldenVector4Access + R"SRC(
extern "C" __global__
void vexa_sparse_row_update_v12_d8_vec4_r19(const unsigned int* rows, const unsigned int* num_rows, const __nv_bfloat16* in0, const float* in1, float in2, __nv_bfloat16* out0) {
  const unsigned long long requested_rows = static_cast<unsigned long long>(num_rows[0]);
  const unsigned long long active_rows = requested_rows < 4ULL ? requested_rows : 4ULL;
  const unsigned long long embedding_dim = 8ULL;
  const unsigned long long vectors_per_row = 2ULL;
  const unsigned long long total = active_rows * vectors_per_row;
  const unsigned long long stride = static_cast<unsigned long long>(gridDim.x) * blockDim.x;
  for (unsigned long long idx = static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x; idx < total; idx += stride) {
    const unsigned long long logical_row = idx / vectors_per_row;
    const unsigned long long vector_idx = idx - logical_row * vectors_per_row;
    const unsigned long long dim = vector_idx * 4ULL;
    constexpr unsigned int vector_valid_lanes = 4U;
    const unsigned long long row = static_cast<unsigned long long>(rows[logical_row]);
    if (row >= 12ULL) continue;
    const unsigned long long logical_offset = logical_row * embedding_dim + dim;
    const unsigned long long indexed_offset = row * embedding_dim + dim;

    const float4 t0 = vexa_sparse_load_float4(in0, indexed_offset);
    const float4 t1 = vexa_sparse_load_float4(in1, logical_offset);
    const float4 t2 = make_float4(in2, in2, in2, in2);
    const float4 t3 = make_float4(vexa_digammaf(t1.x), vexa_digammaf(t1.y), vexa_digammaf(t1.z), vexa_digammaf(t1.w));
    const float4 t4 = make_float4((t2.x * t3.x), (t2.y * t3.y), (t2.z * t3.z), (t2.w * t3.w));
    const float4 t5 = make_float4((-__int_as_float(0x7f800000)), (-__int_as_float(0x7f800000)), (-__int_as_float(0x7f800000)), (-__int_as_float(0x7f800000)));
    const float4 t6 = make_float4((t0.x - t4.x), (t0.y - t4.y), (t0.z - t4.z), (t0.w - t4.w));
    const float4 t7 = make_float4(fmaxf(t6.x, t5.x), fmaxf(t6.y, t5.y), fmaxf(t6.z, t5.z), fmaxf(t6.w, t5.w));
    vexa_sparse_store_float4(out0, indexed_offset, t7);
  }
}
)SRC", "vexa_sparse_row_update_v12_d8_vec4_r19"},
        {"sparse_vec4_masked_fp16_d258", kSparseRowGoldenInclude + kSparseRowGoldenDigamma + kSparseRowGoldenVector4Access + kSparseRowGoldenVector4MaskedAccess + R"SRC(
extern "C" __global__
void vexa_sparse_row_update_v12_d258_vec4_masked_r19(const unsigned int* rows, const unsigned int* num_rows, const __half* in0, const float* in1, float in2, __half* out0) {
  const unsigned long long requested_rows = static_cast<unsigned long long>(num_rows[0]);
  const unsigned long long active_rows = requested_rows < 4ULL ? requested_rows : 4ULL;
  const unsigned long long embedding_dim = 258ULL;
  const unsigned long long vectors_per_row = 65ULL;
  const unsigned long long total = active_rows * vectors_per_row;
  const unsigned long long stride = static_cast<unsigned long long>(gridDim.x) * blockDim.x;
  for (unsigned long long idx = static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x; idx < total; idx += stride) {
    const unsigned long long logical_row = idx / vectors_per_row;
    const unsigned long long vector_idx = idx - logical_row * vectors_per_row;
    const unsigned long long dim = vector_idx * 4ULL;
    const unsigned int vector_valid_lanes = (dim + 4ULL <= embedding_dim) ? 4U : static_cast<unsigned int>(embedding_dim - dim);
    const unsigned long long row = static_cast<unsigned long long>(rows[logical_row]);
    if (row >= 12ULL) continue;
    const unsigned long long logical_offset = logical_row * embedding_dim + dim;
    const unsigned long long indexed_offset = row * embedding_dim + dim;

    const float4 t0 = vexa_sparse_load_float4_masked(in0, indexed_offset, vector_valid_lanes);
    const float4 t1 = vexa_sparse_load_float4_masked(in1, logical_offset, vector_valid_lanes);
    const float4 t2 = make_float4(in2, in2, in2, in2);
    const float4 t3 = make_float4(vexa_digammaf(t1.x), vexa_digammaf(t1.y), vexa_digammaf(t1.z), vexa_digammaf(t1.w));
    const float4 t4 = make_float4((t2.x * t3.x), (t2.y * t3.y), (t2.z * t3.z), (t2.w * t3.w));
    const float4 t5 = make_float4((-__int_as_float(0x7f800000)), (-__int_as_float(0x7f800000)), (-__int_as_float(0x7f800000)), (-__int_as_float(0x7f800000)));
    const float4 t6 = make_float4((t0.x - t4.x), (t0.y - t4.y), (t0.z - t4.z), (t0.w - t4.w));
    const float4 t7 = make_float4(fmaxf(t6.x, t5.x), fmaxf(t6.y, t5.y), fmaxf(t6.z, t5.z), fmaxf(t6.w, t5.w));
    vexa_sparse_store_float4_masked(out0, indexed_offset, t7, vector_valid_lanes);
  }
}
)SRC", "vexa_sparse_row_update_v12_d258_vec4_masked_r19"},
        {"sparse_fused_fp32_d6", kSparseRowGoldenInclude + kSparseRowGoldenDigamma + kSparseRowGoldenVector4Access + kSparseRowGoldenVector4MaskedAccess + R"SRC(
extern "C" __global__ void host_kernel(const unsigned int* rows, const float* gradient, unsigned long long count, const float* __restrict__ sru_in0, const float* __restrict__ sru_in2, float* __restrict__ sru_out0) {
  const unsigned long long embeddingDim = 6ULL;
  const unsigned long long vectors = (embeddingDim + 3ULL) / 4ULL;
  const unsigned long long idx = static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (idx >= count * vectors) return;
  const unsigned long long sru_logical_row = idx / vectors;
  const unsigned long long sru_vector_index = idx - sru_logical_row * vectors;
  const unsigned long long sru_indexed_row = rows[sru_logical_row];
  const unsigned int sru_vector_valid_lanes = (sru_vector_index * 4ULL + 4ULL <= embeddingDim) ? 4U : static_cast<unsigned int>(embeddingDim - sru_vector_index * 4ULL);
  const float4 sum = vexa_sparse_load_float4_masked(gradient, sru_logical_row * embeddingDim + sru_vector_index * 4ULL, sru_vector_valid_lanes);
  if (sru_logical_row < 4ULL && sru_indexed_row < 12ULL) {
  const unsigned long long sru_logical_offset = sru_logical_row * embeddingDim + sru_vector_index * 4ULL;
  const unsigned long long sru_indexed_offset = sru_indexed_row * embeddingDim + sru_vector_index * 4ULL;
  const float4 t0 = vexa_sparse_load_float4_masked(sru_in0, sru_indexed_offset, sru_vector_valid_lanes);
  const float4 t1 = sum;
  const float4 t2 = make_float4(sru_in2[0], sru_in2[0], sru_in2[0], sru_in2[0]);
  const float4 t3 = make_float4(vexa_digammaf(t1.x), vexa_digammaf(t1.y), vexa_digammaf(t1.z), vexa_digammaf(t1.w));
  const float4 t4 = make_float4((t2.x * t3.x), (t2.y * t3.y), (t2.z * t3.z), (t2.w * t3.w));
  const float4 t5 = make_float4((-__int_as_float(0x7f800000)), (-__int_as_float(0x7f800000)), (-__int_as_float(0x7f800000)), (-__int_as_float(0x7f800000)));
  const float4 t6 = make_float4((t0.x - t4.x), (t0.y - t4.y), (t0.z - t4.z), (t0.w - t4.w));
  const float4 t7 = make_float4(fmaxf(t6.x, t5.x), fmaxf(t6.y, t5.y), fmaxf(t6.z, t5.z), fmaxf(t6.w, t5.w));
  vexa_sparse_store_float4_masked(sru_out0, sru_indexed_offset, t7, sru_vector_valid_lanes);
  }
}
)SRC", "host_kernel"},
    };
    // The reference stays valid until static destruction at program exit, so callers may keep
    // pointers to entries or their strings. The list is const, which keeps one test from altering
    // the texts another one reads.
    return texts;
}

}  // namespace VexaTest
