// Whole rows of the emulated cuBLASLt's stored types to and from fp32: the conversions of
// LtElements.h a contiguous run of elements at a time.
#pragma once

#include <cstdint>

namespace VexaEmulation {

// Note [Row conversions]
// Converting element by element costs a type dispatch and, for fp16, a call into the compiler's
// software conversion per element, which made writing fp16 products as slow as a good part of the
// product itself. A row at a time, fp16 and bf16 go through the CPU's conversion instructions (F16C's vcvtps2ph with
// round-to-nearest-even and vcvtph2ps, AVX2 integer arithmetic for bf16) where it has them, checked
// once at run time. Every path gives the bits of the element conversions for every input: ties to
// even, subnormals, overflow to infinity, and NaNs with their sign and payload kept and made quiet
// (F16C and the software conversion agree on all 2^32 fp32 inputs). The instructions are enabled
// per function, not for the file, so no inline function of a header is compiled for them.

/// Stores `values[e] * scale` as elements offset .. offset + count - 1 of an array of `type`.
void storeLtRow(int32_t type, void *base, int64_t offset, const float *values, int64_t count, float scale);
/// Loads elements offset .. offset + count - 1 of an array of `type` as fp32.
void loadLtRow(int32_t type, const void *base, int64_t offset, float *values, int64_t count);

}  // namespace VexaEmulation
