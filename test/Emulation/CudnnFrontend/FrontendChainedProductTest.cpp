// The emulated graph library's chained products: each element one chain of fused multiply-adds from
// +0 in depth order whatever tile it falls in, and every shape the convolutions take as chains gives
// oneDNN's single-threaded sgemm bits on operands other than those its verdict was probed on.
#include "Libraries/Frontend/FrontendChainedProduct.h"
#include "Libraries/Frontend/FrontendDnnl.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using VexaEmulation::FrontendProductOperands;

namespace {

// Random operands for one product. B is kept as depth rows of columns values, A is stored
// transposed on request, and c holds the starting values of the result.
struct Operands {
    int64_t rows, columns, depth;
    bool transposeA;
    std::vector<float> a, b, c;

    // The vector sizes read the members rows, columns and depth, which works because those are
    // declared, and so initialized, before the vectors.
    Operands(int64_t rows_, int64_t columns_, int64_t depth_, bool transposeA_, std::mt19937 &random, float aScale = 1.0f)
        : rows(rows_), columns(columns_), depth(depth_), transposeA(transposeA_), a(rows * depth), b(depth * columns), c(rows * columns) {
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        for (float &v : a) v = aScale * value(random);
        for (float &v : b) v = value(random);
        for (float &v : c) v = value(random);
    }
    // Transposed A is stored as depth rows of length rows. With rows = 3, element (1, 2) is a[2 *
    // 3 + 1] = a[7].
    float aAt(int64_t i, int64_t k) const { return transposeA ? a[k * rows + i] : a[i * depth + k]; }
    // The result points into this object and into out, so both must outlive its use. The two
    // numbers after A are its steps to the next row and to the next depth: 1 and rows when
    // transposed, depth and 1 otherwise.
    FrontendProductOperands forChains(std::vector<float> &out) const {
        return {rows, columns, depth, a.data(), transposeA ? 1 : depth, transposeA ? rows : 1, b.data(), columns, out.data(), columns};
    }
};

/// The convolutions call the library on one thread (inside their own parallel loop).
class OneLibraryThread {
public:
    // Remembers the current OpenMP limit so that the destructor can put it back at the end of the
    // scope, even when an ASSERT leaves the test early.
    OneLibraryThread() : previous_(omp_get_max_threads()) { omp_set_num_threads(1); }
    ~OneLibraryThread() { omp_set_num_threads(previous_); }

private:
    int previous_;
};

// Compares representations because == treats +0 and -0 as equal, and the sign of zero is part of
// what is tested.
bool sameBits(float x, float y) { return std::memcmp(&x, &y, sizeof(float)) == 0; }

TEST(FrontendChainedProduct, EveryElementIsOneChainFromPositiveZero) {
    // A fixed seed makes failures repeatable. One generator feeds all combinations in turn, so
    // adding a size changes the operands of those after it.
    std::mt19937 random(7);
    // Full and partial tiles of 4 rows by 16 columns; A all negative zeros makes every sum one of -0s,
    // which the chain from +0 gives as +0.
    for (const float aScale : {1.0f, -0.0f})
        for (const bool transposeA : {false, true})
            for (const int64_t rows : {1, 3, 4, 5, 7})
                for (const int64_t columns : {1, 8, 15, 16, 17, 33})
                    for (const int64_t depth : {1, 2, 9})
                        for (const bool accumulate : {false, true}) {
                            const Operands p(rows, columns, depth, transposeA, random, aScale);
                            // out starts as a copy of c in both modes: accumulation must add to
                            // these values, and a plain product must overwrite them.
                            std::vector<float> out = p.c;
                            VexaEmulation::frontendChainedProduct(p.forChains(out), accumulate);
                            for (int64_t i = 0; i < rows; ++i)
                                for (int64_t j = 0; j < columns; ++j) {
                                    float sum = 0.0f;
                                    // std::fma rounds once per step. A separate multiply and add
                                    // would round twice and could differ in the last bit, as could
                                    // another order of k.
                                    for (int64_t k = 0; k < depth; ++k) sum = std::fma(p.aAt(i, k), p.b[k * columns + j], sum);
                                    // The old value is added once, after the chain, and does not
                                    // start it. With c = 2^24 and two products of 1, this gives
                                    // 2^24 + 2, whereas a chain started from c would round back to
                                    // 2^24 at each step.
                                    const float expected = accumulate ? p.c[i * columns + j] + sum : sum;
                                    ASSERT_TRUE(sameBits(out[i * columns + j], expected))
                                        << rows << " x " << columns << " x " << depth << (transposeA ? " A transposed" : "")
                                        << (accumulate ? " accumulated" : "") << ", element (" << i << ", " << j << "): "
                                        << out[i * columns + j] << " as chains, " << expected << " expected";
                                }
                        }
}

TEST(FrontendChainedProduct, EveryShapeTakenAsChainsGivesTheLibraryBits) {
    const VexaEmulation::FrontendDnnl *dnnl = VexaEmulation::frontendDnnl();
    ASSERT_NE(dnnl, nullptr);
    std::mt19937 random(11);
    // Has to be in place before the first sgemm call and lasts until the test ends, since
    // splitting the work between threads could change how sums are rounded.
    const OneLibraryThread oneThread;
    for (const bool transposeA : {false, true})
        for (const bool transposeB : {false, true})
            for (const int64_t rows : {2, 3, 4, 6, 9, 16, 17, 20})
                for (const int64_t columns : {2, 9, 16, 24, 64})
                    for (const int64_t depth : {1, 9, 64, 100, 256, 384}) {
                        // Only shapes accepted as chains promise the library's bits, so the others
                        // are not compared.
                        if (!VexaEmulation::frontendProductIsChained(transposeA, transposeB, rows, columns, depth)) continue;
                        const Operands p(rows, columns, depth, transposeA, random);
                        std::vector<float> bLibrary(p.b.size());
                        // The chained product reads B in its plain layout, so only the library's
                        // copy is rearranged. With transposeB and depth = 9, element (k = 2, j =
                        // 1) moves to 1 * 9 + 2 = 11.
                        for (int64_t k = 0; k < depth; ++k)
                            for (int64_t j = 0; j < columns; ++j)
                                bLibrary[transposeB ? j * depth + k : k * columns + j] = p.b[k * columns + j];
                        for (const bool accumulate : {false, true}) {
                            // Both sides start from the same c, so accumulated results can be
                            // compared too.
                            std::vector<float> chains = p.c, library = p.c;
                            VexaEmulation::frontendChainedProduct(p.forChains(chains), accumulate);
                            // The leading dimensions are the row lengths as stored: rows for
                            // transposed A and depth otherwise, depth for transposed B and columns
                            // otherwise. The last factor is 1 to add to the old result and 0 to
                            // replace it.
                            dnnl->sgemm(transposeA ? 'T' : 'N', transposeB ? 'T' : 'N', rows, columns, depth, 1.0f, p.a.data(),
                                        transposeA ? rows : depth, bLibrary.data(), transposeB ? depth : columns, accumulate ? 1.0f : 0.0f,
                                        library.data(), columns);
                            // There is no tolerance: one differing bit fails and ends the test at
                            // the first such element.
                            for (size_t i = 0; i < chains.size(); ++i)
                                ASSERT_TRUE(sameBits(chains[i], library[i]))
                                    << (transposeA ? 'T' : 'N') << (transposeB ? 'T' : 'N') << ' ' << rows << " x " << columns << " x "
                                    << depth << (accumulate ? " accumulated" : "") << ", element " << i << ": " << library[i]
                                    << " through the library, " << chains[i] << " as chains";
                        }
                    }
}

}  // namespace
