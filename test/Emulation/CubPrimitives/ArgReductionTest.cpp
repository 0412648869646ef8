// Arg-reductions: ties and NaN, direct and composed results against a host reference (indices
// into the flattened reduced axes), explicit run orders, the option and output refusals, index
// composition, segmented arg-reductions, and the no-allocation rule of run.
#include "ReductionTestSupport.h"

#include "Utilities/TensorOperations/Cub/CubArgReduction.h"
#include "Utilities/TensorOperations/Cub/CubSegmentedArgReduction.h"

#include <VexaEmulation/TestHooks.h>

#include <cuda_runtime_api.h>

#include <cmath>
#include <limits>
#include <string>

using namespace ReductionTest;
using ArgOp = CubArgReductionOp;
using Dims = std::vector<uint64_t>;
using Axes = std::vector<uint32_t>;

namespace {

// The flags are value first, then index. The value dtype stays empty because the constructor
// refuses one when the value output is off.
CubArgReductionOutputOptions indexOnly(DataType index = DataType::UINT32) {
    return CubArgReductionOutputOptions{false, true, std::nullopt, index};
}
CubArgReductionOutputOptions valueAndIndex(std::optional<DataType> value, DataType index) {
    return CubArgReductionOutputOptions{true, true, value, index};
}

/// For every output: the (value, index) the rules choose, by brute force over the logical input.
void argReference(bool isMax, const Dims &dims, const Axes &axes, const std::vector<double> &x,
                  std::vector<double> &bestValue, std::vector<uint64_t> &bestIndex) {
    std::vector<bool> reduced(dims.size(), false);
    for (uint32_t a : axes)
        reduced[a] = true;
    // The output count is the product of the kept axes; it is 1 when all axes are reduced.
    uint64_t outputs = 1;
    for (size_t k = 0; k < dims.size(); ++k)
        if (!reduced[k])
            outputs *= dims[k];
    bestValue.assign(outputs, 0);
    // All ones marks an output that has no candidate yet, so the first element seen is taken
    // whatever its value, NaN included.
    bestIndex.assign(outputs, ~0ull);
    for (uint64_t i = 0; i < x.size(); ++i) {
        // Peels row-major coordinates off the flat index, last axis first, and builds two indices
        // from them: out over the kept axes and local over the reduced ones. With dims {4,5,6},
        // axes {0,2} and i = 47, the coordinates are (1,2,5), so out = 2 and local = 1 * 6 + 5 =
        // 11.
        uint64_t rest = i, out = 0, outStride = 1, local = 0, localStride = 1;
        for (size_t k = dims.size(); k-- > 0;) {
            const uint64_t c = rest % dims[k];
            rest /= dims[k];
            if (reduced[k]) {
                local += c * localStride;
                localStride *= dims[k];
            } else {
                out += c * outStride;
                outStride *= dims[k];
            }
        }
        // NaN beats every number for both operations, and among NaNs the smaller local index wins.
        // Otherwise the better value wins, with equal values going to the smaller index; -0.0 and
        // 0.0 compare equal and so count as a tie.
        const double v = x[i], b = bestValue[out];
        bool take = bestIndex[out] == ~0ull;
        if (!take) {
            if (std::isnan(v) || std::isnan(b))
                take = std::isnan(v) && (!std::isnan(b) || local < bestIndex[out]);
            else
                take = (isMax ? v > b : v < b) || (v == b && local < bestIndex[out]);
        }
        if (take) {
            bestValue[out] = v;
            bestIndex[out] = local;
        }
    }
}

}  // namespace

// check makes input with many ties and some NaNs and passes it to checkValues, which stamps and
// runs the reduction and compares value and index of each output with argReference. Tests with
// hand-picked data call checkValues directly.
class ArgReductionResults : public ReductionFixture {
   protected:
    void check(ArgOp op, const Dims &dims, const Axes &axes, DataType inputType, DataType indexType,
               CubReductionPath path, bool composedDense = false) {
        SCOPED_TRACE(::testing::Message() << "dims " << dims.size() << " first axis " << axes[0] << " op "
                                          << static_cast<int>(op) << " " << TensorDescriptor::getElementTypeName(inputType));
        uint64_t n = 1;
        for (uint64_t d : dims)
            n *= d;
        std::vector<float> values = gridValues(n, 5);  // 64 levels: ties everywhere
        // Sparse NaNs at 17, 1026, 2035 and so on. A {4,5,6} input gets just one, at coordinates
        // (0,2,5), so reducing axis 1 must give index 2 for output (0,5) while the other outputs
        // are decided by ordinary ties.
        for (uint64_t i = 17; i < n; i += 1009)
            values[i] = std::nanf("");
        checkValues(op, dims, axes, values, inputType, indexType, path, composedDense);
    }
    void checkValues(ArgOp op, const Dims &dims, const Axes &axes, const std::vector<float> &values,
                     DataType inputType, DataType indexType, CubReductionPath path, bool composedDense = false) {
        // The reference works on the values as the input dtype holds them, not on the original
        // floats: rounding to a narrow type can create ties that the floats do not have, and these
        // change the expected index.
        const std::vector<double> stored = storedValues(values, inputType, stream);
        const Tensor input = uploadAs(values, inputType, dims, stream);
        // Values come out as FP32 for every input dtype, so one download type serves all cases.
        const CubArgReduction reduction(op, axes, valueAndIndex(DataType::FP32, indexType));
        // stamp picks the path from the geometry; stampComposedDense forces the composed one even
        // where a direct path would be chosen.
        const auto stamped = composedDense ? reduction.stampComposedDense(input, stream) : reduction.stamp(input, stream);
        // Without this check a case could pass through a different path and leave the intended one
        // untested.
        EXPECT_EQ(stamped->getGeometry().path, path);
        stamped->run();
        std::vector<double> expectedValue;
        std::vector<uint64_t> expectedIndex;
        argReference(op == ArgOp::ArgMax, dims, axes, stored, expectedValue, expectedIndex);
        const std::vector<float> gotValue = download(*stamped->getValueOutputTensor(), stream);
        std::vector<uint64_t> gotIndex;
        // 32-bit indices are widened, so that both widths are compared against the same 64-bit
        // reference.
        if (indexType == DataType::UINT64) {
            gotIndex = downloadRaw<uint64_t>(*stamped->getIndexOutputTensor(), stream);
        } else {
            for (uint32_t i : downloadRaw<uint32_t>(*stamped->getIndexOutputTensor(), stream))
                gotIndex.push_back(i);
        }
        ASSERT_EQ(gotIndex.size(), expectedIndex.size());
        for (size_t i = 0; i < gotIndex.size(); ++i) {
            ASSERT_EQ(gotIndex[i], expectedIndex[i]) << "output " << i;
            // NaN never equals itself, so an expected NaN needs its own check.
            if (std::isnan(expectedValue[i]))
                EXPECT_TRUE(std::isnan(gotValue[i]));
            else
                EXPECT_EQ(gotValue[i], expectedValue[i]);
        }
    }
};

TEST_F(ArgReductionResults, TiesGoToTheSmallerIndexAndNaNWins) {
    struct Case {
        std::vector<float> values;
        ArgOp op;
        uint32_t index;
    };
    // In turn: the first of two equal maxima; a NaN that beats the larger 7; the first of two
    // NaNs, which wins for ArgMin too; and the first of two equal minima.
    for (const Case &c : std::vector<Case>{{{5, 3, 5}, ArgOp::ArgMax, 0},
                                           {{1, std::nanf(""), 7}, ArgOp::ArgMax, 1},
                                           {{1, std::nanf(""), 7, std::nanf("")}, ArgOp::ArgMin, 1},
                                           {{4, 2, 9, 2}, ArgOp::ArgMin, 1}}) {
        const Tensor input = uploadAs(c.values, DataType::FP32, {c.values.size()}, stream);
        const auto stamped = CubArgReduction(c.op, 0u, indexOnly()).stamp(input, stream);
        stamped->run();
        EXPECT_EQ(downloadRaw<uint32_t>(*stamped->getIndexOutputTensor(), stream)[0], c.index);
        // With the value output disabled there is no tensor at all, rather than an empty one.
        EXPECT_FALSE(stamped->getValueOutputTensor().has_value());
    }
}

TEST_F(ArgReductionResults, ShortRowsFollowTheOrderWhereverTiesInfinitiesAndNaNsFall) {
    // Every row of up to four elements over eight values (both zeros, both infinities, NaN), and
    // pseudo-random rows of 5 to 13 over the same values.
    const float inf = std::numeric_limits<float>::infinity();
    // Exactly eight entries, so three bits select one. Keep the size in step with the shifts and
    // masks below.
    const float alphabet[] = {-inf, -1.0f, -0.0f, 0.0f, 1.0f, 2.0f, inf, std::nanf("")};
    for (uint64_t width : {1, 2, 3, 4, 5, 7, 10, 13}) {
        SCOPED_TRACE("rows of " + std::to_string(width));
        // Up to width 4 there are 8^width = 2^(3 * width) distinct rows, 4096 at width 4, and all
        // are tested; wider rows would be too many, so 3000 are sampled.
        const uint64_t rows = width <= 4 ? uint64_t(1) << (3 * width) : 3000;
        std::vector<float> values(rows * width);
        // The fixed seed gives the same rows on every execution, so a failure can be repeated.
        uint64_t state = 12345;
        for (uint64_t r = 0; r < rows; ++r)
            for (uint64_t k = 0; k < width; ++k) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                // Narrow rows read the row number as base-8 digits, lowest first: with width 2, r
                // = 56 has digits 0 and 7, giving {-inf, NaN}. Wide rows use the top three bits of
                // the generator, since the low bits of a power-of-two modulus generator repeat
                // after short periods.
                values[r * width + k] = alphabet[width <= 4 ? (r >> (3 * k)) & 7 : (state >> 61) & 7];
            }
        for (ArgOp op : {ArgOp::ArgMax, ArgOp::ArgMin})
            checkValues(op, {rows, width}, {1u}, values, DataType::FP32, DataType::UINT32, CubReductionPath::FixedSegment);
    }
}

TEST_F(ArgReductionResults, DirectAndComposedLayouts) {
    using P = CubReductionPath;
    for (ArgOp op : {ArgOp::ArgMin, ArgOp::ArgMax}) {
        // Reducing the only axis leaves a single output, which takes the Full path.
        check(op, {1000}, {0}, DataType::FP32, DataType::UINT32, P::Full);
        check(op, {70001}, {0}, DataType::FP16, DataType::UINT64, P::Full);
        // The last axis is reduced, so each output's elements lie next to each other and form one
        // fixed-length segment.
        check(op, {9, 37}, {1}, DataType::BF16, DataType::UINT32, P::FixedSegment);
        check(op, {40, 6}, {1}, DataType::FP32, DataType::UINT32, P::FixedSegment);
        // A kept axis follows the reduced one, so an output's elements are strided: by 6 here, and
        // by 2 in the next case, whose reduced axis is much longer.
        check(op, {4, 5, 6}, {1}, DataType::FP8_E4M3, DataType::UINT32, P::TiledFixedSegment);
        check(op, {3, 3000, 2}, {1}, DataType::FP32, DataType::UINT64, P::TiledFixedSegment);
        // Reduced axes separated by kept ones cannot be taken as one run; they are reduced in
        // stages, with the index composed over all the reduced axes.
        check(op, {4, 5, 6}, {0, 2}, DataType::FP32, DataType::UINT32, P::ComposedDense);
        check(op, {2, 3, 4, 5, 6}, {0, 2, 4}, DataType::FP16, DataType::UINT64, P::ComposedDense);
        // The same shape and axis as the tiled case above, forced through the composed path; both
        // must match the same reference.
        check(op, {4, 5, 6}, {1}, DataType::FP32, DataType::UINT32, P::ComposedDense, true);
    }
}

TEST_F(ArgReductionResults, ExplicitRunOrdersAndAllocationFreeRuns) {
    // Axes 0, 2 and 4 are not adjacent, so they make three separate runs. A run order lists
    // positions among these runs, not axis numbers: {2,0,1} means axis 4, then 0, then 2.
    const Dims dims = {2, 3, 4, 5, 6};
    const Axes axes = {0, 2, 4};
    // A complete permutation is not enough: starting with the middle run gives no plan, while
    // {2,0,1} below does.
    EXPECT_FALSE(CubArgReduction::analyzeDenseCompositionPlanForRunOrder(dims, axes, {1, 0, 2}).has_value());
    // Refused because one of the three runs is missing.
    EXPECT_FALSE(CubArgReduction::analyzeDenseCompositionPlanForRunOrder(dims, axes, {0, 2}).has_value());
    // Refused because 3 names no run; the valid positions are 0 to 2.
    EXPECT_FALSE(CubArgReduction::analyzeDenseCompositionPlanForRunOrder(dims, axes, {0, 3, 1}).has_value());
    const auto plan = CubArgReduction::analyzeDenseCompositionPlanForRunOrder(dims, axes, {2, 0, 1});
    // Must be an ASSERT: the plan is dereferenced from here on.
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(plan->stages.size(), 3u);
    EXPECT_EQ(plan->stages[0].reduction_axes, Axes{4});

    const std::vector<float> values = gridValues(720, 9);
    const Tensor input = uploadAs(values, DataType::FP32, dims, stream);
    const CubArgReduction reduction(ArgOp::ArgMax, axes, indexOnly(DataType::UINT64));
    const auto byPlan = reduction.stampComposedDenseWithPlan(input, *plan, stream);
    // The planner chooses its own order for the same input, so the comparison below shows that the
    // order does not change the indices.
    const auto byPlanner = reduction.stamp(input, stream);
    EXPECT_EQ(byPlan->getComposedStageAxes(), (std::vector<Axes>{{4}, {0}, {2}}));
    // Setup is finished and the counters are reset only after both stampings, so allocations made
    // while stamping are not counted. The runs themselves must manage with the storage they were
    // given.
    stream.synchronize();
    VexaEmulation::resetCallCounts();
    byPlan->run();
    byPlanner->run();
    stream.synchronize();
    for (const char *allocation : {"cudaMalloc", "cudaMallocAsync", "cudaMallocHost", "cudaHostAlloc"})
        EXPECT_EQ(VexaEmulation::callCount(allocation), 0u) << allocation;
    EXPECT_EQ(downloadRaw<uint64_t>(*byPlan->getIndexOutputTensor(), stream),
              downloadRaw<uint64_t>(*byPlanner->getIndexOutputTensor(), stream));
    // The workspace can be sized from the descriptor alone, and must agree with what stamping
    // really reserved.
    EXPECT_EQ(reduction.queryWorkspaceSizeInBytes(input.getDescriptor(), stream), byPlanner->getWorkspaceBytes());

    using IA = std::invalid_argument;
    // The carried index has a width of its own: this reduction outputs UINT64, yet a plan of this
    // geometry that carries UINT64 is refused.
    auto wrongWidth = *plan;
    wrongWidth.carried_index_dtype = DataType::UINT64;
    expectThrowWith<IA>([&] { reduction.stampComposedDenseWithPlan(input, wrongWidth, stream); },
                        "CUB arg reduction explicit plan uses the wrong carried-index width.");
    // Same rank and axes, but the last dimension is 7 instead of 6; a plan is tied to the exact
    // dimensions it was made for.
    const auto otherPlan = CubArgReduction::analyzeDenseCompositionPlanForRunOrder({2, 3, 4, 5, 7}, axes, {0, 2, 1});
    expectThrowWith<IA>([&] { reduction.stampComposedDenseWithPlan(input, *otherPlan, stream); },
                        "CUB arg reduction explicit plan does not match the requested geometry.");
}

// The tensors here are never filled and no reduction is run: the refusals come from the
// constructor or from stamp.
TEST_F(ReductionFixture, ArgOptionsOutputsAndIndexComposition) {
    using IA = std::invalid_argument;
    expectThrowWith<IA>([] { CubArgReduction(static_cast<ArgOp>(2), 0u, indexOnly()); },
                        "Unsupported CUB arg reduction operation.");
    expectThrowWith<IA>([] { CubArgReduction(ArgOp::ArgMax, Axes{}, indexOnly()); },
                        "CUB arg reduction requires at least one reduction axis.");
    expectThrowWith<IA>([] { CubArgReduction(ArgOp::ArgMax, Axes{2, 2}, indexOnly()); },
                        "CUB arg reduction axes must be unique and strictly increasing.");
    // The four fields are value flag, index flag, value dtype and index dtype; the cases below
    // change one aspect at a time.
    expectThrowWith<IA>([] { CubArgReduction(ArgOp::ArgMax, 0u, {false, false, std::nullopt, DataType::UINT32}); },
                        "CUB arg reduction must produce a value, an index, or both.");
    expectThrowWith<IA>([] { CubArgReduction(ArgOp::ArgMax, 0u, {false, true, DataType::FP32, DataType::UINT32}); },
                        "CUB arg reduction cannot configure a value dtype when value output is disabled.");
    expectThrowWith<IA>([] { CubArgReduction(ArgOp::ArgMax, 0u, {true, true, std::nullopt, DataType::INT32}); },
                        "CUB arg reduction index output dtype must be UINT32 or UINT64.");

    const Tensor input(gpu(), TensorDescriptor(DataType::FP32, {4, 5, 6}));
    const CubArgReduction indices(ArgOp::ArgMin, 1u, indexOnly());
    // The shape {4, 6} is right for reducing axis 1 of {4,5,6}, so only the output slot or the
    // dtype can be at fault. The value output is passed before the index output.
    const Tensor sameShapeFloat(gpu(), TensorDescriptor(DataType::FP32, {4, 6}));
    expectThrowWith<IA>([&] { indices.stamp(input, sameShapeFloat, std::nullopt, stream); },
                        "CUB arg reduction received a value output while value production is disabled.");
    expectThrowWith<IA>([&] { indices.stamp(input, std::nullopt, sameShapeFloat, stream); },
                        "CUB arg reduction preallocated index output dtype does not match the configured dtype.");
    // 24 elements is the right count, but {24} merges the kept axes 4 and 6. Size-1 axes are
    // ignored in the comparison, which is why {4,1,6} is accepted next.
    expectThrowWith<IA>([&] { indices.stamp(input, std::nullopt, Tensor(gpu(), TensorDescriptor(DataType::UINT32, {24})), stream); },
                        "CUB arg reduction preallocated index output dimensions must preserve the reduction output's "
                        "non-singleton layout.");
    EXPECT_NO_THROW(indices.stamp(input, std::nullopt, Tensor(gpu(), TensorDescriptor(DataType::UINT32, {4, 1, 6})), stream));
    // The view of {4, 6} with strides {1, 4} reaches offset 3 + 20 = 23, well inside the 48
    // elements, so it is refused for its order and not its extent; dense row-major strides would
    // be {6, 1}.
    const Tensor both(gpu(), TensorDescriptor(DataType::FP32, {48}));
    const CubArgReduction pair(ArgOp::ArgMin, 1u, valueAndIndex(std::nullopt, DataType::UINT32));
    expectThrowWith<IA>(
        [&] { pair.stamp(input, both.aliasView({4, 6}, {1, 4}, 0), std::nullopt, stream); },
        "value output must be dense contiguous.");
    // This view covers all 120 elements without gaps, but in reversed axis order; dense means
    // row-major strides, {30, 6, 1} here.
    expectThrowWith<IA>([&] { indices.stamp(input.aliasView({4, 5, 6}, {1, 4, 20}, 0), stream); },
                        "input must be dense contiguous.");
    expectThrowWith<IA>([&] { CubArgReduction(ArgOp::ArgMax, 0u, indexOnly()).stamp(Tensor(gpu(), TensorDescriptor(DataType::INT8, {4})), stream); },
                        "CUB tensor reduction does not support input dtype int8. Supported storage dtypes follow "
                        "Vexa's VEXA_CUB_ENABLE_FP8_TYPES and VEXA_CUB_ENABLE_64BIT_TYPES build policy; TF32 is not "
                        "a storage dtype.");

    EXPECT_EQ(CubArgReduction::composeOriginalArgIndex(7, 3, 0), 7u);
    EXPECT_EQ(CubArgReduction::composeOriginalArgIndex(1, 2, 10), 21u);
    // Here the multiplication overflows: 2^40 * 2^40 = 2^80 does not fit 64 bits.
    EXPECT_THROW(CubArgReduction::composeOriginalArgIndex(0, 1ull << 40, 1ull << 40), std::overflow_error);
    try {
        // Here the product is only 1, and adding it to the largest uint64_t is what overflows, so
        // the sum needs its own check.
        CubArgReduction::composeOriginalArgIndex(~0ull, 1, 1);
        ADD_FAILURE();
    } catch (const std::overflow_error &e) {
        EXPECT_EQ(std::string(e.what()), "CUB arg reduction composed original index overflows uint64_t.");
    }
    // An empty ArgMax yields negative infinity, the value that no other number is below.
    EXPECT_EQ(CubArgReduction::getFp32EmptyReductionValue(ArgOp::ArgMax), -std::numeric_limits<float>::infinity());
}

TEST_F(ReductionFixture, SegmentedArgReductions) {
    // Rows 0..6 of [7, 2]; segments [0,3), [3,3) (empty), [3,7).
    const std::vector<float> values = {1, 9, 4, 2, 4, 9, 0, 0, std::nanf(""), 5, 2, 5, 8, 1};
    const Tensor input = uploadAs(values, DataType::FP32, {7, 2}, stream);
    Tensor offsets(gpu(), TensorDescriptor(DataType::UINT32, {4}));
    {
        // The host tensor is the source of an asynchronous copy, so the stream is synchronized
        // before the scope ends and h is destroyed.
        Tensor h(host(), TensorDescriptor(DataType::UINT32, {4}));
        // N segments need N + 1 offsets; two equal neighbours describe an empty segment.
        const uint32_t o[4] = {0, 3, 3, 7};
        std::copy(o, o + 4, h.getMemPtr<uint32_t>());
        offsets.copyFromAsync(h, stream);
        stream.synchronize();
    }
    const auto argMax = CubSegmentedArgReduction(ArgOp::ArgMax, DataType::UINT64).stamp(input, offsets, stream);
    argMax->run();
    // Packed absolute indices row * 2 + column. Column 0: max 4 at rows 1 and 2 -> 2; column 1: 9 at
    // rows 0 and 2 -> 1; the empty segment all ones; segment 2 column 0: NaN at row 4 -> 8; column
    // 1: 5 at rows 4 and 5 -> 9.
    const uint64_t none = ~0ull;
    EXPECT_EQ(downloadRaw<uint64_t>(argMax->getOutputTensor(), stream), (std::vector<uint64_t>{2, 1, none, none, 8, 9}));

    using IA = std::invalid_argument;
    // Segment [0,3) holds 3, 1, 2 and segment [3,7) holds 7, 7, 0, 1. The minima are at rows 1 and
    // 5: the result is the absolute row 5, not the position 2 inside the segment. The empty
    // segment gives all ones in the 32-bit index type.
    const Tensor scalar = uploadAs({3, 1, 2, 7, 7, 0, 1}, DataType::FP32, {7}, stream);
    const CubSegmentedArgReduction argMin(ArgOp::ArgMin, DataType::UINT32);
    const Tensor exact(gpu(), TensorDescriptor(DataType::UINT32, {3}));
    argMin.stamp(scalar, exact, offsets, stream)->run();
    EXPECT_EQ(downloadRaw<uint32_t>(exact, stream), (std::vector<uint32_t>{1, 0xFFFFFFFFu, 5}));
    // Unlike the dense reduction, an extra size-1 axis is refused here, although {3, 1} holds the
    // same three elements.
    expectThrowWith<IA>([&] { argMin.stamp(scalar, Tensor(gpu(), TensorDescriptor(DataType::UINT32, {3, 1})), offsets, stream); },
                        "CUB segmented arg-reduction output must have shape [num_segments,D...].");
    expectThrowWith<IA>([&] { argMin.stamp(scalar, Tensor(gpu(), TensorDescriptor(DataType::UINT64, {3})), offsets, stream); },
                        "CUB segmented arg-reduction output dtype does not match the configured index dtype.");
    expectThrowWith<IA>([] { CubSegmentedArgReduction(ArgOp::ArgMin, DataType::INT64); },
                        "CUB arg reduction index output dtype must be UINT32 or UINT64.");
}

// Planning for execution asks the device for its L2 size; a failed query must surface as an error
// instead of a plan built on a guess.
TEST_F(ReductionFixture, PlanningReportsAFailedL2Query) {
    VexaEmulation::injectFailure("cudaDeviceGetAttribute", cudaErrorInvalidDevice);
    try {
        CubArgReduction::analyzeDenseCompositionPlanForExecution({4, 5, 6}, {0, 2}, DataType::FP32, indexOnly(), stream);
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        // Only the start is compared, as the text after the colon depends on the CUDA error.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to query GPU L2 size for dense ARG planning: ", 0), 0u) << e.what();
    }
    // The same planning call is repeated without the injected failure, to show that the earlier
    // error does not persist.
    VexaEmulation::clearInjectedFailures();
    const auto plan =
        CubArgReduction::analyzeDenseCompositionPlanForExecution({4, 5, 6}, {0, 2}, DataType::FP32, indexOnly(), stream);
    ASSERT_TRUE(plan.has_value());
    // Stages keep the rank: reduced axes stay with size 1, so {4,5,6} over {0,2} ends as {1,5,1}.
    EXPECT_EQ(plan->stages.back().output_dimensions, (Dims{1, 5, 1}));
    // A single reduced axis, which stamp would handle directly, still gets a plan with at least
    // one stage.
    EXPECT_FALSE(CubArgReduction::analyzeDenseCompositionPlanForExecution({4, 5, 6}, {1}, DataType::FP32, indexOnly(),
                                                                          stream)
                     ->stages.empty());
}
