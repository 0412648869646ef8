// Small single-precision products of the emulated graph library computed by its own loops, with the
// bits of the library product the convolutions otherwise call (Note [Chained products]).
#pragma once

#include <cstdint>

namespace VexaEmulation {

// Note [Chained products]
// The convolutions lower to many small products (one per image and group: 16 x 64 x 9 for the small
// CNN's layer), where oneDNN's sgemm spends far longer entering and packing than multiplying. For
// many such shapes, on one thread, its kernels compute every element of C = A B as one chain of fused
// multiply-adds from +0 in depth order, then store it or, with beta 1, add it to C; the convolutions
// then run the same chains in their own vector loops. Which shapes those are depends on the kernels
// oneDNN picks for the processor. On the one where the chains were first measured (a sweep of 23 row
// counts from 2 to 200, 20 column counts from 2 to 784 and 19 depths from 1 to 384, all four
// transposes, beta 0 and 1) it was every product of more than one row and column within one block of
// the depth (up to 384), except, with A plain and B transposed, those of fewer than 16 rows. On an
// AVX2 processor without AVX-512 (AMD family 25) the kernels oneDNN takes for small products work in
// tiles of 6 rows by 16 columns of row-major C: a remainder of 1 to 3 rows or of 1 to 8 columns
// is computed otherwise, and the depth is cut into blocks of 256 with A plain and of 96 with A
// transposed, so there the small CNN's backward data (9 x 64 x 16) is not chained.
// So that measured rule only narrows the shapes considered. Each shape it admits is confirmed once
// per process, on first use: the chains and the library's sgemm (one thread, compact leading
// dimensions, as the convolutions call it) multiply probe operands of random floats in [-1, 1), C
// stored and then added to, over enough products to compare some 4096 elements; only a shape that
// gives the same bits throughout runs as chains, and every other product, every one without the
// processor's fused multiply-adds, and every one while a test turns the chains off, goes to the
// library. The convolutions' bits are then the library's whichever path a shape takes; the tests
// check the chains against a scalar chain and every admitted shape of a sweep against the library on
// other operands.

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
/// frontendChainedProduct (the measured rule, confirmed on probe operands the first time the process
/// asks for the shape), and the chains are enabled (see the Note).
bool frontendProductIsChained(bool transposeA, bool transposeB, int64_t rows, int64_t columns, int64_t depth);

/// Every element of C one chain of fused multiply-adds over the depth in order from +0; stored, or added
/// to C when `accumulate`. Only for products frontendProductIsChained accepts.
void frontendChainedProduct(const FrontendProductOperands &operands, bool accumulate);

}  // namespace VexaEmulation
