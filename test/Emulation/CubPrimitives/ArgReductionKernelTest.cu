// The arg-reduction kernels through their launch entry points: every kernel family and storage
// type against a host reference (ties, NaN, misaligned starts, both index widths), composed stages
// with carried indices of both widths, the refusals of the route choice, and the tile, warp and
// row-lane planning of the tiled launchers.
#include "ReductionTestSupport.h"

#include "Utilities/TensorOperations/Cub/CubArgReduction.h"
#include "Utilities/TensorOperations/Cub/CubArgReductionLaunch.h"
#include "Utilities/TensorOperations/Cub/CubArgReductionOffsetSegmentedKernels.cuh"
#include "Utilities/TensorOperations/Cub/CubArgReductionOperation.cuh"
#include "Utilities/TensorOperations/Cub/CubReduction.h"

#include <cmath>
#include <limits>
#include <optional>

using namespace ReductionTest;
using namespace VexaImplementation::CubReductionInternal;
using Dims = std::vector<uint64_t>;

namespace {

struct Winner {
    double value;
    uint64_t index;
};

/// Whether (v, i) beats (bestValue, bestIndex): NaN first, then the extreme, then the smaller index.
bool beats(bool isMax, double v, uint64_t i, double bestValue, uint64_t bestIndex) {
    if (std::isnan(v) || std::isnan(bestValue))
        return std::isnan(v) && (!std::isnan(bestValue) || i < bestIndex);
    if (v != bestValue)
        return isMax ? v > bestValue : v < bestValue;
    return i < bestIndex;
}

/// Winners of [outer][rows][inner] over the rows, the index (carried or 0) + row * stride kept in
/// 32 bits when `wrap32`.
std::vector<Winner> referenceWinners(bool isMax, const std::vector<double> &x, uint64_t outer, uint64_t rows,
                                     uint64_t inner, const std::vector<uint64_t> *carried = nullptr,
                                     uint64_t stride = 1, bool wrap32 = false) {
    std::vector<Winner> winners(outer * inner, Winner{0, ~0ull});
    for (uint64_t o = 0; o < outer; ++o)
        for (uint64_t c = 0; c < inner; ++c) {
            Winner &w = winners[o * inner + c];
            for (uint64_t r = 0; r < rows; ++r) {
                const uint64_t e = (o * rows + r) * inner + c;
                uint64_t index = (carried != nullptr ? (*carried)[e] : 0) + r * stride;
                if (wrap32)
                    index &= 0xFFFFFFFFull;
                if (r == 0 || beats(isMax, x[e], index, w.value, w.index))
                    w = Winner{x[e], index};
            }
        }
    return winners;
}

/// Grid values with ties everywhere, NaNs now and then and a few infinities.
std::vector<float> testValues(uint64_t n, uint64_t seed) {
    std::vector<float> values = gridValues(n, seed);
    for (uint64_t i = 13; i < n; i += 211)
        values[i] = std::nanf("");
    for (uint64_t i = 5; i < n; i += 331)
        values[i] = (i % 2 ? 1.0f : -1.0f) * std::numeric_limits<float>::infinity();
    return values;
}

std::vector<uint64_t> downloadIndices(const Tensor &indices, Stream &stream) {
    if (indices.getDataType() == DataType::UINT64)
        return downloadRaw<uint64_t>(indices, stream);
    std::vector<uint64_t> wide;
    for (uint32_t i : downloadRaw<uint32_t>(indices, stream))
        wide.push_back(i);
    return wide;
}

void expectWinners(const std::vector<Winner> &expected, const std::vector<float> &values,
                   const std::vector<uint64_t> &indices) {
    ASSERT_EQ(indices.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(indices[i], expected[i].index) << "output " << i;
        if (std::isnan(expected[i].value))
            EXPECT_TRUE(std::isnan(values[i])) << "output " << i;
        else
            EXPECT_EQ(values[i], expected[i].value) << "output " << i;
    }
}

/// A dense tensor of `dims` starting `offset` elements into a larger allocation, so that segment
/// and row starts fall off 16-byte boundaries.
Tensor uploadShifted(const std::vector<float> &values, DataType type, const Dims &dims, uint64_t offset,
                     Stream &stream) {
    std::vector<float> padded(offset, 0.0f);
    padded.insert(padded.end(), values.begin(), values.end());
    const Tensor whole = uploadAs(padded, type, {padded.size()}, stream);
    std::vector<uint64_t> strides(dims.size(), 1);
    for (size_t k = dims.size() - 1; k-- > 0;)
        strides[k] = strides[k + 1] * dims[k + 1];
    return whole.aliasView(dims, strides, offset);
}

struct DirectCase {
    const char *family;
    DataType type;
    Dims dims;  // [outer, rows, inner]; the middle axis is reduced
    uint64_t offset;
};

}  // namespace

class ArgReductionKernels : public ReductionFixture {
   protected:
    /// Runs the direct reduction of the middle axis through the launch entry point and compares
    /// values and indices with the reference.
    void runDirect(const DirectCase &c, bool isMax, DataType indexType) {
        SCOPED_TRACE(::testing::Message() << c.family << " " << TensorDescriptor::getElementTypeName(c.type) << " ["
                                          << c.dims[0] << ", " << c.dims[1] << ", " << c.dims[2] << "] offset "
                                          << c.offset << (isMax ? " max" : " min"));
        const uint64_t n = c.dims[0] * c.dims[1] * c.dims[2];
        const std::vector<float> values = testValues(n, n + c.offset);
        const Tensor input = uploadShifted(values, c.type, c.dims, c.offset, stream);
        const CubReductionGeometry geometry = CubReduction::analyzeGeometry(c.dims, 1u);
        const Tensor valueOut(gpu(), TensorDescriptor(DataType::FP32, {c.dims[0] * c.dims[2]}));
        const Tensor indexOut(gpu(), TensorDescriptor(indexType, {c.dims[0] * c.dims[2]}));
        const ArgReductionEntryPoints &rule = isMax ? argMaxReductionEntryPoints() : argMinReductionEntryPoints();
        const uint64_t bytes = rule.queryBytes(input, &valueOut, &indexOut, geometry, stream);
        EXPECT_EQ(bytes, rule.queryBytes(c.type, DataType::FP32, indexType, geometry, stream));
        const Tensor workspace(gpu(), TensorDescriptor(DataType::UINT8, {bytes}));
        void *scratch = const_cast<void *>(workspace.getMemPtr<void>());
        rule.launch(scratch, bytes, input, &valueOut, &indexOut, geometry, stream);
        const std::vector<Winner> expected =
            referenceWinners(isMax, storedValues(values, c.type, stream), c.dims[0], c.dims[1], c.dims[2]);
        expectWinners(expected, download(valueOut, stream), downloadIndices(indexOut, stream));
    }
};

TEST_F(ArgReductionKernels, EveryFamilyAndStorageTypeMatchesTheReference) {
    using DT = DataType;
    const std::vector<DirectCase> cases = {
        // CUB's device reduce (one output).
        {"full", DT::FP32, {1, 1, 1}, 0},
        {"full", DT::FP16, {1, 70001, 1}, 3},
        {"full", DT::FP8_E5M2, {1, 4097, 1}, 1},
        // Contiguous segments: heads shorter than a segment, head + body + tail, 16-element vectors.
        {"segment", DT::FP32, {5, 3, 1}, 1},
        // Segments of up to 32 elements, a thread each: more rows than a block, the longest such
        // segment, and the first one a warp takes again.
        {"short segment", DT::FP32, {300, 10, 1}, 1},
        {"short segment", DT::FP16, {40, 32, 1}, 3},
        {"segment", DT::FP32, {9, 33, 1}, 0},
        {"segment", DT::FP32, {9, 130, 1}, 1},
        {"segment", DT::BF16, {7, 77, 1}, 3},
        {"segment", DT::FP8_E4M3, {4, 200, 1}, 5},
        {"segment", DT::FP8_E5M2, {70, 64, 1}, 0},
        // Async narrow tiles: every lane count, several tiles, head rows, tail rows, odd addresses.
        {"narrow", DT::FP32, {3, 600, 2}, 1},
        {"narrow", DT::FP32, {2, 50, 3}, 0},
        {"narrow", DT::FP16, {4, 7, 3}, 1},
        {"narrow", DT::BF16, {5, 40, 5}, 0},
        {"narrow", DT::FP8_E5M2, {3, 9, 5}, 1},
        {"narrow", DT::FP8_E4M3, {2, 300, 9}, 2},
        {"narrow", DT::FP16, {9, 20, 17}, 0},
        {"narrow", DT::FP32, {1, 100, 32}, 3},
        // Cooperative tiles: 8, 4, 2 and 1 warps per tile, unaligned tile starts, narrow last tiles.
        {"cooperative", DT::FP32, {1, 100, 33}, 0},
        {"cooperative", DT::FP32, {600, 3, 33}, 0},
        {"cooperative", DT::FP32, {3, 9, 130}, 2},
        {"cooperative", DT::FP16, {1, 3, 36}, 0},
        {"cooperative", DT::BF16, {2, 11, 300}, 1},
        {"cooperative", DT::FP32, {40, 30, 300}, 0},
        // The direct tiles of wide fp8 rows.
        {"direct", DT::FP8_E4M3, {3, 12, 40}, 0},
        {"direct", DT::FP8_E5M2, {1, 1000, 33}, 1},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        for (bool isMax : {true, false})
            runDirect(cases[i], isMax, i % 2 == 0 ? DataType::UINT32 : DataType::UINT64);
}

TEST_F(ArgReductionKernels, OutputsTakeEachTypeAndMayBeAbsent) {
    // 70000 wins: fp8 e4m3 saturates to 448, fp8 e5m2 overflows to infinity, bf16 rounds.
    const Tensor input = uploadAs({3.0f, 70000.0f, -2.0f, 500.0f}, DataType::FP32, {4}, stream);
    const CubReductionGeometry geometry = CubReduction::analyzeGeometry({4}, 0u);
    const ArgReductionEntryPoints &maximum = argMaxReductionEntryPoints();
    const uint64_t bytes = maximum.queryBytes(DataType::FP32, DataType::FP32, DataType::UINT32, geometry, stream);
    const Tensor workspace(gpu(), TensorDescriptor(DataType::UINT8, {bytes}));
    void *scratch = const_cast<void *>(workspace.getMemPtr<void>());
    struct Case {
        DataType type;
        float expected;
    };
    for (const Case &c : {Case{DataType::FP8_E4M3, 448.0f}, Case{DataType::FP8_E5M2, INFINITY},
                          Case{DataType::BF16, 70144.0f}, Case{DataType::FP16, INFINITY}}) {
        const Tensor value(gpu(), TensorDescriptor(c.type, {1}));
        maximum.launch(scratch, bytes, input, &value, nullptr, geometry, stream);
        EXPECT_EQ(download(value, stream)[0], c.expected) << TensorDescriptor::getElementTypeName(c.type);
    }
    // Only an index; a minimum of a tiled geometry written to uint64.
    const Tensor index(gpu(), TensorDescriptor(DataType::UINT64, {1}));
    maximum.launch(scratch, bytes, input, nullptr, &index, geometry, stream);
    EXPECT_EQ(downloadRaw<uint64_t>(index, stream)[0], 1u);
}

TEST_F(ArgReductionKernels, ComposedStagesCarryIndicesOfBothWidths) {
    // A later stage: fp32 values with carried indices near the top of the 32-bit range and a large
    // stride, so 32-bit indices wrap and 64-bit ones do not. Every direct path, both widths.
    struct Case {
        Dims dims;
        uint32_t axis;
        uint64_t outer, rows, inner;
    };
    const std::vector<Case> cases = {{{500}, 0, 1, 500, 1},        {{7, 50}, 1, 7, 50, 1},        {{300, 10}, 1, 300, 10, 1},
                                     {{3, 20, 5}, 1, 3, 20, 5},    {{2, 6, 40}, 1, 2, 6, 40},
                                     {{2, 300, 7}, 1, 2, 300, 7}};
    const uint64_t stride = 1000003;
    for (const Case &c : cases)
        for (DataType carriedType : {DataType::UINT32, DataType::UINT64})
            for (bool isMax : {true, false}) {
                SCOPED_TRACE(::testing::Message() << "[" << c.outer << ", " << c.rows << ", " << c.inner << "] "
                                                  << TensorDescriptor::getElementTypeName(carriedType));
                const uint64_t n = c.outer * c.rows * c.inner;
                const std::vector<float> values = testValues(n, 7 + n);
                const Tensor input = uploadAs(values, DataType::FP32, c.dims, stream);
                std::vector<uint64_t> carried(n);
                Tensor carriedHost(host(), TensorDescriptor(carriedType, c.dims));
                for (uint64_t i = 0; i < n; ++i) {
                    carried[i] = 0xFFFFF000ull + (i * 7919) % 4096;
                    if (carriedType == DataType::UINT64)
                        carriedHost.getMemPtr<uint64_t>()[i] = carried[i];
                    else
                        carriedHost.getMemPtr<uint32_t>()[i] = static_cast<uint32_t>(carried[i]);
                }
                Tensor carriedIndices(gpu(), TensorDescriptor(carriedType, c.dims));
                carriedIndices.copyFromAsync(carriedHost, stream);
                const CubReductionGeometry geometry = CubReduction::analyzeGeometry(c.dims, c.axis);
                const Tensor valueOut(gpu(), TensorDescriptor(DataType::FP32, {c.outer * c.inner}));
                const Tensor indexOut(gpu(), TensorDescriptor(carriedType, {c.outer * c.inner}));
                const ArgReductionEntryPoints &rule =
                    isMax ? argMaxReductionEntryPoints() : argMinReductionEntryPoints();
                const uint64_t bytes = rule.queryComposedStageBytes(input, &carriedIndices, &valueOut, &indexOut,
                                                                    geometry, stride, carriedType, stream);
                const Tensor workspace(gpu(), TensorDescriptor(DataType::UINT8, {bytes}));
                void *scratch = const_cast<void *>(workspace.getMemPtr<void>());
                rule.launchComposedStage(scratch, bytes, input, &carriedIndices, &valueOut, &indexOut, geometry, stride,
                                         carriedType, stream);
                const std::vector<Winner> expected =
                    referenceWinners(isMax, storedValues(values, DataType::FP32, stream), c.outer, c.rows, c.inner,
                                     &carried, stride, carriedType == DataType::UINT32);
                expectWinners(expected, download(valueOut, stream), downloadIndices(indexOut, stream));
            }
}

TEST_F(ArgReductionKernels, ComposedReductionsMatchTheDirectReference) {
    // Separate reduced runs go through a chain of stages that carry their indices (reaching the
    // carried-index members of the tiled and contiguous kernels and CUB); each result must be the
    // one-pass winner over the reduced positions, indexed in the flattened reduced axes.
    struct Case {
        DataType type;
        Dims dims;
        std::vector<uint32_t> axes;
        DataType index;
    };
    for (const Case &c : std::vector<Case>{{DataType::FP32, {40, 3, 50, 2}, {0, 2}, DataType::UINT32},
                                           {DataType::BF16, {30, 2, 7, 40}, {0, 2}, DataType::UINT64},
                                           {DataType::FP32, {9, 4, 33, 5}, {0, 2}, DataType::UINT32},
                                           {DataType::FP16, {6, 5, 4, 3}, {1, 3}, DataType::UINT32},
                                           {DataType::FP32, {300, 3, 5, 70}, {0, 2, 3}, DataType::UINT64}}) {
        uint64_t n = 1;
        for (uint64_t d : c.dims)
            n *= d;
        const std::vector<float> values = testValues(n, n);
        const Tensor input = uploadAs(values, c.type, c.dims, stream);
        const std::vector<double> stored = storedValues(values, c.type, stream);
        std::vector<bool> reduced(c.dims.size(), false);
        for (uint32_t a : c.axes)
            reduced[a] = true;
        for (CubArgReductionOp op : {CubArgReductionOp::ArgMin, CubArgReductionOp::ArgMax}) {
            SCOPED_TRACE(::testing::Message() << TensorDescriptor::getElementTypeName(c.type) << " " << n << " op "
                                              << static_cast<int>(op));
            const CubArgReduction reduction(op, c.axes, CubArgReductionOutputOptions{true, true, DataType::FP32, c.index});
            const auto composed = reduction.stamp(input, stream);
            ASSERT_GT(composed->getComposedStageAxes().size(), 1u);
            composed->run();
            // The one-pass winners, by brute force over the logical input.
            std::vector<Winner> expected;
            for (uint64_t i = 0; i < n; ++i) {
                uint64_t rest = i, out = 0, outStride = 1, local = 0, localStride = 1;
                for (size_t k = c.dims.size(); k-- > 0;) {
                    const uint64_t coordinate = rest % c.dims[k];
                    rest /= c.dims[k];
                    if (reduced[k]) {
                        local += coordinate * localStride;
                        localStride *= c.dims[k];
                    } else {
                        out += coordinate * outStride;
                        outStride *= c.dims[k];
                    }
                }
                if (expected.empty())
                    expected.assign(n / localStride, Winner{0, ~0ull});
                Winner &w = expected[out];
                if (w.index == ~0ull || beats(op == CubArgReductionOp::ArgMax, stored[i], local, w.value, w.index))
                    w = Winner{stored[i], local};
            }
            expectWinners(expected, download(*composed->getValueOutputTensor(), stream),
                          downloadIndices(*composed->getIndexOutputTensor(), stream));
        }
    }
}

TEST_F(ArgReductionKernels, GridsSmallerThanTheWorkStrideOverIt) {
    // Each kernel launched on fewer blocks than its launcher would pick must still write every
    // output once: blocks loop over segments, tiles, work items and slices.
    using Op = ArgMaximumCandidateFp32;
    const ArgReductionCandidateFp32 init{~0ull, -INFINITY};
    const cudaStream_t raw = stream.getStream();
    const dim3 block(ArgReductionPolicy::threads);
    struct Case {
        const char *kernel;
        Dims dims;
        uint32_t blocks;
    };
    for (const Case &c : std::vector<Case>{{"segment", {70, 13, 1}, 2},
                                           {"short segment", {600, 13, 1}, 2},
                                           {"direct", {20, 9, 40}, 3},
                                           {"cooperative", {30, 9, 132}, 3},
                                           {"narrow", {30, 40, 3}, 1}}) {
        SCOPED_TRACE(c.kernel);
        const uint64_t outer = c.dims[0], rows = c.dims[1], inner = c.dims[2], n = outer * rows * inner;
        const std::vector<float> values = testValues(n, n);
        const Tensor input = uploadAs(values, DataType::FP32, c.dims, stream);
        const Tensor valueOut(gpu(), TensorDescriptor(DataType::FP32, {outer * inner}));
        const Tensor indexOut(gpu(), TensorDescriptor(DataType::UINT32, {outer * inner}));
        const float *x = input.getMemPtr<float>();
        void *v = const_cast<void *>(valueOut.getMemPtr<void>());
        void *i = const_cast<void *>(indexOut.getMemPtr<void>());
        const std::string kernel = c.kernel;
        if (kernel == "short segment")
            vexaLaunch((shortContiguousSegmentArgReductionKernel<float, Op, false>), dim3(c.blocks), block, 0, raw, x,
                       nullptr, 1, v, DataType::FP32, i, DataType::UINT32, outer, rows, Op{}, init);
        else if (kernel == "segment")
            vexaLaunch((alignedContiguousSegmentArgReductionKernel<float, Op, 4, false>), dim3(c.blocks), block, 0, raw,
                       x, nullptr, 1, v, DataType::FP32, i, DataType::UINT32, outer, rows, Op{}, init);
        else if (kernel == "direct")
            vexaLaunch((directTiledFixedSegmentArgReductionKernel<float, Op, unsigned int, 1>), dim3(c.blocks), block, 0,
                       raw, x, static_cast<const unsigned int *>(nullptr), 1, v, DataType::FP32, i, DataType::UINT32,
                       outer, rows, inner, 2, Op{}, init);
        else if (kernel == "cooperative")
            vexaLaunch((alignedCooperativeTiledArgReductionKernel<float, Op, 4, 2, false>), dim3(c.blocks), block, 0, raw,
                       x, nullptr, 1, v, DataType::FP32, i, DataType::UINT32, outer, rows, inner, Op{}, init);
        else {
            const AsyncNarrowTilePlan plan = planAsyncNarrowTile(asyncStageCapacity<float, false>, inner, rows, 4);
            vexaLaunch((alignedAsyncNarrowTiledArgReductionKernel<float, Op, 8, false>), dim3(c.blocks), block,
                       ArgReductionPolicy::asyncSharedBytes, raw, x, nullptr, 1, v, DataType::FP32, i, DataType::UINT32,
                       outer, rows, inner, plan.tileRows, plan.copyAlignment, Op{}, init);
        }
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        expectWinners(referenceWinners(true, storedValues(values, DataType::FP32, stream), outer, rows, inner),
                      download(valueOut, stream), downloadIndices(indexOut, stream));
    }
    // The offset-segmented kernels: 20 segments of a [60, 3] and a [60, 300] input on one block.
    const std::vector<uint64_t> bounds = {0, 1, 1, 5, 9, 9, 10, 14, 20, 21, 30, 31, 33, 40, 41, 45, 50, 51, 55, 59, 60};
    Tensor offsetsHost(host(), TensorDescriptor(DataType::UINT32, {bounds.size()}));
    for (size_t k = 0; k < bounds.size(); ++k)
        offsetsHost.getMemPtr<uint32_t>()[k] = static_cast<uint32_t>(bounds[k]);
    Tensor offsets(gpu(), TensorDescriptor(DataType::UINT32, {bounds.size()}));
    offsets.copyFromAsync(offsetsHost, stream);
    for (uint64_t V : {3ull, 300ull}) {
        const std::vector<float> values = testValues(60 * V, V);
        const Tensor input = uploadAs(values, DataType::FP32, {60, V}, stream);
        const Tensor indexOut(gpu(), TensorDescriptor(DataType::UINT64, {20 * V}));
        void *out = const_cast<void *>(indexOut.getMemPtr<void>());
        if (V == 3)
            vexaLaunch((narrowVectorOffsetSegmentedArgReductionKernel<float, unsigned int, Op, unsigned int, 8>), dim3(1),
                       block, 0, raw, input.getMemPtr<float>(), offsets.getMemPtr<unsigned int>(), 60, out,
                       DataType::UINT64, 20, V, Op{}, init);
        else
            vexaLaunch((vectorOffsetSegmentedArgReductionKernel<float, unsigned int, Op, unsigned int>), dim3(3), block, 0,
                       raw, input.getMemPtr<float>(), offsets.getMemPtr<unsigned int>(), 60, out, DataType::UINT64, 20, V,
                       2, Op{}, init);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        const std::vector<double> stored = storedValues(values, DataType::FP32, stream);
        const std::vector<uint64_t> got = downloadRaw<uint64_t>(indexOut, stream);
        for (uint64_t s = 0; s < 20; ++s)
            for (uint64_t c = 0; c < V; ++c) {
                uint64_t best = ~0ull;
                for (uint64_t r = bounds[s]; r < bounds[s + 1]; ++r)
                    if (best == ~0ull || beats(true, stored[r * V + c], r, stored[best * V + c], best))
                        best = r;
                ASSERT_EQ(got[s * V + c], best == ~0ull ? best : best * V + c) << "V " << V << " segment " << s;
            }
    }
}

TEST_F(ArgReductionKernels, RouteRefusals) {
    using LE = std::logic_error;
    using IA = std::invalid_argument;
    CubReductionGeometry contiguous = CubReduction::analyzeGeometry({4, 6}, 1u);
    CubReductionGeometry tiled = CubReduction::analyzeGeometry({4, 6, 40}, 1u);
    CubReductionGeometry composed = CubReduction::analyzeGeometry({4, 6, 40}, std::vector<uint32_t>{0, 2});
    const Tensor bf16(gpu(), TensorDescriptor(DataType::BF16, {4, 6, 40}));
    const Tensor fp8(gpu(), TensorDescriptor(DataType::FP8_E4M3, {4, 6, 40}));
    const Tensor fp64(gpu(), TensorDescriptor(DataType::FP64, {4, 6}));
    const Tensor carried(gpu(), TensorDescriptor(DataType::UINT32, {4, 6, 40}));
    const Tensor out(gpu(), TensorDescriptor(DataType::UINT32, {160}));
    const Tensor workspace(gpu(), TensorDescriptor(DataType::UINT8, {1}));
    void *scratch = const_cast<void *>(workspace.getMemPtr<void>());
    const ArgReductionEntryPoints &maximum = argMaxReductionEntryPoints(), &minimum = argMinReductionEntryPoints();
    expectThrowWith<IA>([&] { maximum.queryBytes(DataType::FP64, std::nullopt, DataType::UINT32, contiguous, stream); },
                        "Unsupported CUB tensor reduction input dtype value 12.");
    expectThrowWith<IA>([&] { minimum.launch(scratch, 1, fp64, nullptr, &out, contiguous, stream); },
                        "Unsupported CUB tensor reduction input dtype value 12.");
    // The carried-index type is checked before the input is looked at.
    expectThrowWith<IA>([&] { maximum.queryComposedStageBytes(DataType::FP64, false, std::nullopt, DataType::UINT32,
                                                              contiguous, 1, DataType::INT64, stream); },
                        "Composed CUB arg reduction requires UINT32 or UINT64 carried indices.");
    expectThrowWith<LE>([&] { maximum.launch(scratch, 1, bf16, nullptr, &out, composed, stream); },
                        "Composed dense arg reduction must execute through its stamped direct stages.");
    expectThrowWith<LE>([&] { maximum.queryBytes(DataType::BF16, std::nullopt, DataType::UINT32, composed, stream); },
                        "Composed dense arg reduction must query its stamped direct stages.");
    expectThrowWith<LE>([&] { minimum.launchComposedStage(scratch, 1, bf16, nullptr, nullptr, &out, composed, 1,
                                                          DataType::UINT32, stream); },
                        "Composed dense CUB arg stage must resolve to a direct dense reducer family.");
    // Beyond 32-bit segments: the contiguous route refuses; a tiled geometry without a trailing run
    // gets a size but cannot launch.
    CubReductionGeometry longSegment = contiguous;
    longSegment.reduction_size = 1ull << 32;
    expectThrowWith<LE>([&] { minimum.queryBytes(DataType::FP32, std::nullopt, DataType::UINT64, longSegment, stream); },
                        "Direct contiguous ARG reduction above UINT32 cannot pass the CUB fixed-segment int-size gate.");
    CubReductionGeometry longTile = tiled;
    longTile.reduction_size = 1ull << 32;
    longTile.inner_size = 1;
    EXPECT_EQ(maximum.queryBytes(DataType::FP32, std::nullopt, DataType::UINT64, longTile, stream), 1u);
    expectThrowWith<LE>([&] { maximum.launch(scratch, 1, bf16, nullptr, &out, longTile, stream); },
                        "Tiled CUB arg reduction requires contiguous reduced axes and trailing width > 1.");
    // Carried indices need fp32 values where the kernels read 32-bit index vectors.
    expectThrowWith<LE>([&] { maximum.launchComposedStage(scratch, 1, bf16, &carried, nullptr, &out, tiled, 1,
                                                          DataType::UINT32, stream); },
                        "Normal UINT32 FP16/BF16/FP32 tiled ARG geometry must resolve to an ordained aligned fast path.");
    expectThrowWith<LE>([&] { maximum.launchComposedStage(scratch, 1, fp8, &carried, nullptr, &out, tiled, 1,
                                                          DataType::UINT32, stream); },
                        "Composed ARG stages with carried indices must consume FP32 values.");
    const CubReductionGeometry segments = CubReduction::analyzeGeometry({4, 6, 40}, std::vector<uint32_t>{1, 2});
    expectThrowWith<LE>([&] { minimum.queryComposedStageBytes(DataType::BF16, true, std::nullopt, DataType::UINT32,
                                                              segments, 1, DataType::UINT32, stream); },
                        "Composed ARG stages with carried indices must consume FP32 values.");
    // 64-bit indices go through CUB's segmented reduce, which takes any element type.
    EXPECT_NO_THROW(minimum.queryComposedStageBytes(DataType::BF16, true, std::nullopt, DataType::UINT64,
                                                    segments, 1, DataType::UINT64, stream));
}

TEST(ArgReductionPlanning, AsyncTilesCooperativeWarpsAndRowLanes) {
    struct Tile {
        uint64_t capacity, W, R, bytes, rows, alignment;
    };
    for (const Tile &t : std::vector<Tile>{{512, 2, 1000, 4, 256, 16},  {512, 9, 1000, 4, 56, 16},
                                           {512, 3, 5, 4, 4, 16},       {512, 3, 3, 4, 2, 8},
                                           {512, 31, 1, 4, 1, 4},       {256, 17, 1000, 4, 12, 16},
                                           {1024, 3, 4, 2, 4, 8},       {1024, 5, 3, 2, 2, 4},
                                           {1024, 3, 1, 2, 1, 0},       {2048, 5, 7, 1, 4, 4},
                                           {2048, 2, 100000, 1, 1024, 16}, {2048, 4, 3, 1, 2, 8}}) {
        const AsyncNarrowTilePlan plan = planAsyncNarrowTile(t.capacity, t.W, t.R, t.bytes);
        EXPECT_EQ(plan.tileRows, t.rows) << t.capacity << " " << t.W << " " << t.R;
        EXPECT_EQ(plan.copyAlignment, t.alignment) << t.capacity << " " << t.W << " " << t.R;
    }
    // (vec, element bytes, outer, rows, width) -> warps sharing a tile.
    EXPECT_EQ(chooseCooperativeWarps(4, 4, 1, 100, 33), 8);
    EXPECT_EQ(chooseCooperativeWarps(4, 4, 600, 3, 33), 4);
    EXPECT_EQ(chooseCooperativeWarps(4, 4, 2000, 50, 33), 4);
    EXPECT_EQ(chooseCooperativeWarps(8, 2, 1, 3, 36), 4);
    EXPECT_EQ(chooseDirectTiledRowLanes(1, 1000, 32), 8);
    EXPECT_EQ(chooseDirectTiledRowLanes(1, 3, 32), 2);
    EXPECT_EQ(chooseDirectTiledRowLanes(1, 1, 32), 1);
    EXPECT_EQ(chooseDirectTiledRowLanes(2048, 1000, 32), 1);
}
