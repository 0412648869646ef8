// Offset-segmented arg-reductions: the CUB route of rank-1 values and the narrow- and wide-vector
// kernels against a host reference (packed absolute indices, empty and long segments, every value
// size class, storage type, offset type and index type), offsets past the rows or decreasing, and
// the refusals of the launch entry.
#include "ReductionTestSupport.h"

#include "Utilities/TensorOperations/Cub/CubArgReductionOffsetSegmented.h"
#include "Utilities/TensorOperations/Cub/CubSegmentedArgReduction.h"

#include <cmath>
#include <limits>

using namespace ReductionTest;
using ArgOp = CubArgReductionOp;
using Dims = std::vector<uint64_t>;

namespace {

/// Offsets of `type` on the GPU.
Tensor uploadOffsets(const std::vector<uint64_t> &offsets, DataType type, Stream &stream) {
    Tensor h(host(), TensorDescriptor(type, {offsets.size()}));
    for (size_t i = 0; i < offsets.size(); ++i) {
        // Anything but UINT64 is written through a uint32_t pointer, so UINT32 is the only other
        // type to pass, and offsets must then stay below 2^32 to keep their value.
        if (type == DataType::UINT64)
            h.getMemPtr<uint64_t>()[i] = offsets[i];
        else
            h.getMemPtr<uint32_t>()[i] = static_cast<uint32_t>(offsets[i]);
    }
    Tensor d(gpu(), TensorDescriptor(type, {offsets.size()}));
    d.copyFromAsync(h, stream);
    // The copy is asynchronous and reads from the local host tensor, so it has to finish before
    // `h` is destroyed on return.
    stream.synchronize();
    return d;
}

/// Per segment and component: the packed index row * V + c of the winner among the segment's rows,
/// clamped to [0, rows] with the end at least the start; all ones (of `indexType`) when empty.
std::vector<uint64_t> referencePacked(bool isMax, const std::vector<double> &x, uint64_t rows, uint64_t V,
                                      const std::vector<uint64_t> &offsets, DataType indexType) {
    // The mark of an empty segment is all ones in the width of the index type, so the 32-bit mark
    // is 0xFFFFFFFF and not a 64-bit value.
    const uint64_t none = indexType == DataType::UINT32 ? 0xFFFFFFFFull : ~0ull;
    std::vector<uint64_t> out;
    for (size_t s = 0; s + 1 < offsets.size(); ++s) {
        // With 10 rows, the pair (1000000, 5) becomes begin 10 and end max(10, 5) = 10, and the
        // pair (5, 3) becomes [5, 5). Both are empty, and no row outside the values is visited.
        const uint64_t begin = std::min(offsets[s], rows);
        const uint64_t end = std::max(begin, std::min(offsets[s + 1], rows));
        for (uint64_t c = 0; c < V; ++c) {
            // A row number, with all ones meaning that no row has been taken yet. The first row of
            // a segment is therefore taken whatever it holds, NaN included.
            uint64_t best = ~0ull;
            for (uint64_t r = begin; r < end; ++r) {
                const double v = x[r * V + c];
                bool take = best == ~0ull;
                if (!take) {
                    const double b = x[best * V + c];
                    // A NaN beats any number and is not replaced by a later NaN. The comparisons
                    // are strict, so among equal values the earliest row wins: {1, 4, 4} has its
                    // maximum at row 1.
                    take = (std::isnan(v) || std::isnan(b)) ? std::isnan(v) && !std::isnan(b)
                                                            : (isMax ? v > b : v < b);
                }
                if (take)
                    best = r;
            }
            // The row counts from the start of the whole input and not of the segment. With V = 3,
            // row 4 and component 2 pack to 4 * 3 + 2 = 14.
            out.push_back(best == ~0ull ? none : best * V + c);
        }
    }
    return out;
}

// Widens 32-bit indices so that both index types compare against the same reference vector. An
// empty mark stays 0xFFFFFFFF when widened, which is why referencePacked needs the index type.
std::vector<uint64_t> downloadIndices(const Tensor &indices, Stream &stream) {
    if (indices.getDataType() == DataType::UINT64)
        return downloadRaw<uint64_t>(indices, stream);
    std::vector<uint64_t> wide;
    for (uint32_t i : downloadRaw<uint32_t>(indices, stream))
        wide.push_back(i);
    return wide;
}

// NaNs land on elements 11, 168, 325 and so on; an input of 11 elements or fewer gets none. The
// step of 157 shifts the component from one NaN to the next: with 4 components they fall on 3, 0,
// 1, 2.
std::vector<float> valuesWithNaNs(uint64_t n, uint64_t seed) {
    std::vector<float> values = gridValues(n, seed);
    for (uint64_t i = 11; i < n; i += 157)
        values[i] = std::nanf("");
    return values;
}

}  // namespace

TEST_F(ReductionFixture, OffsetSegmentedArgReductionScalarExample) {
    const Tensor values = uploadAs({1, 4, 4, 2, 9}, DataType::FP32, {5}, stream);
    // Three segments: {1, 4, 4}, an empty one, and {2, 9}. The maxima are at 1 (the earlier of the
    // two fours) and 4, the minima at 0 and 3, all counted from the start of the values.
    const Tensor offsets = uploadOffsets({0, 3, 3, 5}, DataType::UINT32, stream);
    const auto argMax = CubSegmentedArgReduction(ArgOp::ArgMax, DataType::UINT32).stamp(values, offsets, stream);
    argMax->run();
    EXPECT_EQ(downloadRaw<uint32_t>(argMax->getOutputTensor(), stream), (std::vector<uint32_t>{1, 0xFFFFFFFFu, 4}));
    const auto argMin = CubSegmentedArgReduction(ArgOp::ArgMin, DataType::UINT64).stamp(values, offsets, stream);
    argMin->run();
    EXPECT_EQ(downloadRaw<uint64_t>(argMin->getOutputTensor(), stream), (std::vector<uint64_t>{0, ~0ull, 3}));
}

TEST_F(ReductionFixture, OffsetSegmentedArgReductionsMatchTheReference) {
    struct Case {
        DataType type;
        Dims dims;
        std::vector<uint64_t> offsets;
    };
    using DT = DataType;
    // Each offset list rises from 0 to the row count, so clamping plays no part here; the sizes
    // after the first dimension multiply to V and decide the route.
    const std::vector<Case> cases = {
        {DT::FP16, {40}, {0, 0, 1, 7, 7, 40}},                        // CUB route
        {DT::FP32, {40, 1}, {0, 5, 5, 39, 40}},                       // V 1: 32 row slots
        {DT::BF16, {33, 2}, {0, 33}},                                 // V 2
        {DT::FP8_E4M3, {50, 3}, {0, 2, 2, 2, 20, 21, 50}},            // V 3
        {DT::FP8_E5M2, {20, 5}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 20}},  // V 5, nine warps
        {DT::FP32, {70, 3, 3}, {0, 35, 35, 70}},                      // V 9
        {DT::FP16, {25, 16}, {0, 12, 25}},                            // V 16
        {DT::FP32, {30, 17}, {0, 0, 29, 30}},                         // wide, one chunk
        {DT::BF16, {9, 300}, {0, 4, 4, 9}},                           // wide, two chunks
        {DT::FP32, {1000, 4}, {0, 1000}},                             // one long segment
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        // Offset types alternate and every third case uses 64-bit indices, so the first four cases
        // already cover all four combinations of the two.
        const DataType offsetType = i % 2 == 0 ? DT::UINT32 : DT::UINT64;
        const DataType indexType = i % 3 == 0 ? DT::UINT64 : DT::UINT32;
        uint64_t n = 1;
        for (uint64_t d : c.dims)
            n *= d;
        const std::vector<float> data = valuesWithNaNs(n, 3 + i);
        const Tensor values = uploadAs(data, c.type, c.dims, stream);
        const Tensor offsets = uploadOffsets(c.offsets, offsetType, stream);
        for (ArgOp op : {ArgOp::ArgMin, ArgOp::ArgMax}) {
            SCOPED_TRACE(::testing::Message() << "case " << i << " op " << static_cast<int>(op));
            const auto stamped = CubSegmentedArgReduction(op, indexType).stamp(values, offsets, stream);
            stamped->run();
            // The reference works on the values as stored, because rounding to a narrow type can
            // make two inputs equal and so move the winner to an earlier row. The quotient n /
            // c.dims[0] is V, for example 630 / 70 = 9 for {70, 3, 3}.
            EXPECT_EQ(downloadIndices(stamped->getOutputTensor(), stream),
                      referencePacked(op == ArgOp::ArgMax, storedValues(data, c.type, stream), c.dims[0], n / c.dims[0],
                                      c.offsets, indexType));
        }
    }
}

TEST_F(ReductionFixture, OffsetSegmentedArgReductionsClampBadOffsets) {
    // Offsets produced on the GPU are not checked at stamping: an end far past the rows and a
    // decreasing pair must read nothing outside the values.
    const std::vector<uint64_t> bad = {2, 1000000, 5, 3, 3000000};
    // With 10 rows the pairs clamp to [2, 10), [10, 10), [5, 5) and [3, 10). The three shapes send
    // them through the rank-1 route, the narrow kernel with 3 components and the wide one with 20.
    for (const Dims &dims : {Dims{10}, Dims{10, 3}, Dims{10, 20}}) {
        uint64_t n = 1;
        for (uint64_t d : dims)
            n *= d;
        const std::vector<float> data = gridValues(n, n);
        const Tensor values = uploadAs(data, DataType::FP32, dims, stream);
        const Tensor offsets = uploadOffsets(bad, DataType::UINT64, stream);
        Dims outDims = dims;
        // Five offsets bound four segments, so the row dimension becomes 4 and the component
        // dimension stays.
        outDims[0] = bad.size() - 1;
        const Tensor output(gpu(), TensorDescriptor(DataType::UINT64, outDims));
        CubSegmentedArgReduction(ArgOp::ArgMax, DataType::UINT64).stampRuntimeOffsets(values, output, offsets, stream)->run();
        EXPECT_EQ(downloadRaw<uint64_t>(output, stream),
                  referencePacked(true, storedValues(data, DataType::FP32, stream), dims[0], n / dims[0], bad,
                                  DataType::UINT64))
            << dims.size();
        // An illegal read can surface as a device error even when the indices came out right, so
        // the device is drained and asked for its status.
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
}

TEST_F(ReductionFixture, OffsetSegmentedArgReductionRefusals) {
    using namespace CubReductionInternal;
    using IA = std::invalid_argument;
    // These tensors are never filled: the calls below are judged by types, ranks and the operation
    // alone.
    const Tensor matrix(gpu(), TensorDescriptor(DataType::FP32, {8, 2}));
    const Tensor ints(gpu(), TensorDescriptor(DataType::INT32, {8, 2}));
    const Tensor offsets(gpu(), TensorDescriptor(DataType::UINT32, {3}));
    const Tensor wrongOffsets(gpu(), TensorDescriptor(DataType::INT64, {3}));
    const Tensor output(gpu(), TensorDescriptor(DataType::UINT32, {2, 2}));
    const Tensor workspace(gpu(), TensorDescriptor(DataType::UINT8, {1}));
    void *scratch = const_cast<void *>(workspace.getMemPtr<void>());
    const auto bad = static_cast<ArgOp>(5);
    // Vector inputs need no workspace whatever else is wrong; the launch then names the fault.
    EXPECT_EQ(queryOffsetSegmentedArgReductionBytes(bad, ints, output, wrongOffsets, 2, stream), 1u);
    // Both the value type and the offset type are wrong here, and the offset type must be named.
    // The following calls repair one fault at a time, so each message has a single cause.
    expectThrowWith<IA>([&] { launchOffsetSegmentedArgReduction(ArgOp::ArgMax, scratch, 1, ints, output, wrongOffsets, 2, stream); },
                        "Unsupported CUB segmented arg-reduction offset dtype.");
    expectThrowWith<IA>([&] { launchOffsetSegmentedArgReduction(ArgOp::ArgMax, scratch, 1, ints, output, offsets, 2, stream); },
                        "Unsupported CUB tensor reduction input dtype value 15.");
    expectThrowWith<IA>([&] { launchOffsetSegmentedArgReduction(bad, scratch, 1, matrix, output, offsets, 2, stream); },
                        "Unsupported segmented arg-reduction operation.");
    // Rank-1 values take the CUB route, where the query itself has to resolve the value type. It
    // therefore throws, whereas the same type in a matrix passed the query above.
    const Tensor scalarInts(gpu(), TensorDescriptor(DataType::INT32, {8}));
    expectThrowWith<IA>([&] { queryOffsetSegmentedArgReductionBytes(ArgOp::ArgMin, scalarInts, output, offsets, 2, stream); },
                        "Unsupported CUB tensor reduction input dtype value 15.");
}
