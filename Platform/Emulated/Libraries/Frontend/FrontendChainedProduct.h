// Small single-precision products of the emulated graph library computed by its own loops, with the
// bits of the library product the convolutions otherwise call (Note [Chained products]).
#pragma once

#include <cstdint>

namespace VexaEmulation {

// Note [Chained products]
// The convolutions lower to many small products (one per image and group: 16 x 64 x 9 for the small
// CNN's layer), where oneDNN's sgemm spends far longer entering and packing than multiplying. Within
// one block of the depth (up to 384, one thread), its kernels compute every element of C = A B as one
// chain of fused multiply-adds from +0 in depth order, then store it or, with beta 1, add it to C: for
// products of more than one row and column with A not transposed or B not transposed, and, with A
// plain and B transposed, of at least 16 rows (fewer take a kernel that splits the chain). Measured
// over a sweep of 23 row counts from 2 to 200, 20 column counts from 2 to 784 and 19 depths from 1 to
// 384, in all four transposes and with beta 0 and 1; the tests compare both paths bit for bit. Where
// those conditions hold and the processor fuses multiply-adds, the convolutions run the same chains in
// their own vector loops; every other product, or every one while a test turns the chains off, still
// goes to the library.

/// C[rows x columns] = A B over `depth`, A(i, k) = a[i * aRowStep + k * aDepthStep], B(k, j) =
/// b[k * bRowStep + j], C(i, j) = c[i * cRowStep + j].
struct FrontendProductOperands {
    int64_t rows = 0, columns = 0, depth = 0;
    const float *a = nullptr;
    int64_t aRowStep = 0, aDepthStep = 0;
    const float *b = nullptr;
    int64_t bRowStep = 0;
    float *c = nullptr;
    int64_t cRowStep = 0;
};

/// Whether oneDNN's sgemm of this row-major shape on one thread gives the bits of
/// frontendChainedProduct, and the chains are enabled (see the Note).
bool frontendProductIsChained(bool transposeA, bool transposeB, int64_t rows, int64_t columns, int64_t depth);

/// Every element of C one chain of fused multiply-adds over the depth in order from +0; stored, or added
/// to C when `accumulate`. Only for products frontendProductIsChained accepts.
void frontendChainedProduct(const FrontendProductOperands &operands, bool accumulate);

}  // namespace VexaEmulation
