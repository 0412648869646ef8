// The emulated graph library's chained products (Note [Chained products] in FrontendChainedProduct.h):
// tiles of 4 rows by 16 columns held in eight vectors of sums, one fused multiply-add per depth step
// each, so every element keeps its own chain in depth order.
#include "Libraries/Frontend/FrontendChainedProduct.h"

#include "Libraries/Frontend/FrontendDnnl.h"

#include <VexaEmulation/TestHooks.h>

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#define VEXA_FRONTEND_AVX2_FMA __attribute__((target("avx2,fma")))

namespace VexaEmulation {

namespace {

constexpr int64_t lanes = 8;
constexpr int64_t tileColumns = 2 * lanes;
/// The deepest product the library runs as one block of the depth.
constexpr int64_t libraryDepthBlock = 384;
/// Fewer rows than this, with A plain and B transposed, take a library kernel that splits the chain.
constexpr int64_t fewestRowsOfChainedTransposedB = 16;

std::atomic<bool> &chainsEnabled() {
    static std::atomic<bool> enabled{true};
    return enabled;
}

bool processorFusesMultiplyAdds() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

/// The first `count` lanes of a vector (none for a count of 0 or less, all for 8 or more).
VEXA_FRONTEND_AVX2_FMA inline __m256i firstLanes(int64_t count) {
    const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(std::clamp<int64_t>(count, 0, lanes))), index);
}

/// Rows [row, row + Rows) by columns [column, column + 16) of C, of which the first `width` exist (all
/// 16 when Full).
template <int Rows, bool Full>
VEXA_FRONTEND_AVX2_FMA void chainTile(const FrontendProductOperands &p, int64_t row, int64_t column, int64_t width,
                                      bool accumulate) {
    const __m256i low = firstLanes(Full ? lanes : width), high = firstLanes(Full ? lanes : width - lanes);
    const int64_t aRowStep = p.aRowStep, aDepthStep = p.aDepthStep, bRowStep = p.bRowStep, depth = p.depth;
    // The sums stay in registers: the loops over rows are unrolled.
    __m256 sums[Rows][2];
#pragma GCC unroll 4
    for (int r = 0; r < Rows; ++r) sums[r][0] = sums[r][1] = _mm256_setzero_ps();
    const float *a = p.a + row * aRowStep;
    const float *b = p.b + column;
    for (int64_t k = 0; k < depth; ++k, a += aDepthStep, b += bRowStep) {
        const __m256 b0 = Full ? _mm256_loadu_ps(b) : _mm256_maskload_ps(b, low);
        const __m256 b1 = Full ? _mm256_loadu_ps(b + lanes) : _mm256_maskload_ps(b + lanes, high);
#pragma GCC unroll 4
        for (int r = 0; r < Rows; ++r) {
            const __m256 factor = _mm256_broadcast_ss(a + r * aRowStep);
            sums[r][0] = _mm256_fmadd_ps(factor, b0, sums[r][0]);
            sums[r][1] = _mm256_fmadd_ps(factor, b1, sums[r][1]);
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < Rows; ++r)
        for (int half = 0; half < 2; ++half) {
            float *target = p.c + (row + r) * p.cRowStep + column + half * lanes;
            const __m256i mask = half == 0 ? low : high;
            __m256 value = sums[r][half];
            if (accumulate) value = _mm256_add_ps(Full ? _mm256_loadu_ps(target) : _mm256_maskload_ps(target, mask), value);
            if (Full)
                _mm256_storeu_ps(target, value);
            else
                _mm256_maskstore_ps(target, mask, value);
        }
}

template <int Rows>
VEXA_FRONTEND_AVX2_FMA void chainRows(const FrontendProductOperands &p, int64_t row, bool accumulate) {
    int64_t column = 0;
    for (; column + tileColumns <= p.columns; column += tileColumns) chainTile<Rows, true>(p, row, column, tileColumns, accumulate);
    if (column < p.columns) chainTile<Rows, false>(p, row, column, p.columns - column, accumulate);
}

VEXA_FRONTEND_AVX2_FMA void chainedProductAvx2(const FrontendProductOperands &p, bool accumulate) {
    int64_t row = 0;
    for (; row + 4 <= p.rows; row += 4) chainRows<4>(p, row, accumulate);
    switch (p.rows - row) {
    case 3: chainRows<3>(p, row, accumulate); break;
    case 2: chainRows<2>(p, row, accumulate); break;
    case 1: chainRows<1>(p, row, accumulate); break;
    default: break;
    }
}

/// A product shape as the convolutions hand it to the library: transposes and sizes, the leading
/// dimensions those of compact operands.
using ProductShape = std::tuple<bool, bool, int64_t, int64_t, int64_t>;

/// Uniform floats in [-1, 1) on a grid of 2^-23, the same sequence in every process.
class ProbeValues {
public:
    float next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<float>(static_cast<int64_t>(state_ >> 40) - (int64_t(1) << 23)) * 0x1p-23f;
    }

private:
    uint64_t state_ = 0x9e3779b97f4a7c15ull;
};

/// Elements a shape's probe compares, over as many products as that takes: the library kernels that
/// split or round the chains otherwise differed from them in a fifth of the elements or more, even at
/// a depth of 2, so this many leave no real chance of agreeing by accident.
constexpr int64_t probedElements = 4096;
constexpr int64_t mostProbeProducts = 1024;

/// Whether oneDNN's sgemm on one thread gives the chains' bits for this shape, stored and then added
/// to C, on probe operands (see the Note).
bool libraryGivesTheChains(const FrontendDnnl &dnnl, const ProductShape &shape) {
    const auto [transposeA, transposeB, rows, columns, depth] = shape;
    const int64_t products = std::clamp<int64_t>((probedElements + rows * columns - 1) / (rows * columns), 2, mostProbeProducts);
    std::vector<float> a(rows * depth), b(depth * columns), bLibrary(depth * columns), chains(rows * columns), library(rows * columns);
    ProbeValues values;
    const int threadSetting = omp_get_max_threads();
    omp_set_num_threads(1);
    bool same = true;
    for (int64_t product = 0; product < products && same; ++product) {
        for (float &value : a) value = values.next();
        for (float &value : b) value = values.next();
        for (float &value : chains) value = values.next();
        library = chains;
        // The chains read B by depth rows; the library reads it as the convolution stores it.
        for (int64_t k = 0; k < depth; ++k)
            for (int64_t j = 0; j < columns; ++j) bLibrary[transposeB ? j * depth + k : k * columns + j] = b[k * columns + j];
        const FrontendProductOperands operands{rows, columns, depth, a.data(), transposeA ? 1 : depth, transposeA ? rows : 1,
                                               b.data(), columns, chains.data(), columns};
        for (const bool accumulate : {false, true}) {
            frontendChainedProduct(operands, accumulate);
            dnnl.sgemm(transposeA ? 'T' : 'N', transposeB ? 'T' : 'N', rows, columns, depth, 1.0f, a.data(), transposeA ? rows : depth,
                       bLibrary.data(), transposeB ? depth : columns, accumulate ? 1.0f : 0.0f, library.data(), columns);
            same = same && std::memcmp(chains.data(), library.data(), chains.size() * sizeof(float)) == 0;
        }
    }
    omp_set_num_threads(threadSetting);
    return same;
}

/// The probe's verdict for `shape`, probed on its first use in the process.
bool chainsConfirmed(const ProductShape &shape) {
    static std::mutex mutex;
    static std::map<ProductShape, bool> verdicts;
    std::lock_guard<std::mutex> lock(mutex);
    const auto known = verdicts.find(shape);
    if (known != verdicts.end()) return known->second;
    const FrontendDnnl *dnnl = frontendDnnl();
    const bool confirmed = dnnl != nullptr && libraryGivesTheChains(*dnnl, shape);
    verdicts.emplace(shape, confirmed);
    return confirmed;
}

}  // namespace

bool frontendProductIsChained(bool transposeA, bool transposeB, int64_t rows, int64_t columns, int64_t depth) {
    static const bool fused = processorFusesMultiplyAdds();
    if (!fused || !chainsEnabled().load(std::memory_order_relaxed)) return false;
    if (rows < 2 || columns < 2 || depth < 1 || depth > libraryDepthBlock) return false;
    if (!transposeA && transposeB && rows < fewestRowsOfChainedTransposedB) return false;
    return chainsConfirmed({transposeA, transposeB, rows, columns, depth});
}

void frontendChainedProduct(const FrontendProductOperands &operands, bool accumulate) {
    chainedProductAvx2(operands, accumulate);
}

bool setFrontendChainedProducts(bool enabled) { return chainsEnabled().exchange(enabled); }

}  // namespace VexaEmulation
