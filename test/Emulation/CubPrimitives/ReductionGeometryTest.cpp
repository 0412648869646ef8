// Reduction geometry analysis and dense composition planning: paths, counts and shapes of dense,
// strided and permuted layouts, the refusals, and the order of composed stages.
#include "DeepLearning/Implementation/Tensor/NotImplementedException.h"
#include "Utilities/TensorOperations/Cub/CubReduction.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace VexaImplementation;
using Dims = std::vector<uint64_t>;
using Axes = std::vector<uint32_t>;
using Path = CubReductionPath;

namespace {

// Runs the call and demands an exception of the given type, or one derived from it, whose text
// equals the message in full. A call that returns normally is recorded by ADD_FAILURE, which lets
// the rest of the test go on. An exception of another type is not caught here and leaves the
// helper.
template <typename Exception>
void expectThrowWithReductionGeometry(const std::function<void()> &call, const std::string &message) {
    try {
        call();
        ADD_FAILURE() << "expected: " << message;
    } catch (const Exception &e) {
        // The whole string is compared, not a part of it, so rewording a message in the analysis
        // means changing it here too.
        EXPECT_EQ(std::string(e.what()), message);
    }
}

}  // namespace

// Table test of analyzeGeometry. Each row gives a shape, optional strides and the reduced axes,
// then the path, counts and shapes that must come out. Rows without strides describe a dense
// row-major tensor.
TEST(CubReductionGeometry, PathsAndCounts) {
    struct Case {
        const char *name;
        Dims dims;
        // An empty optional selects the overload without strides. It does not stand for an empty
        // stride list, which would have the wrong rank.
        std::optional<Dims> strides;
        Axes axes;
        Path path;
        uint64_t reduction, outputs;
        // The kept extents in logical order, with reduced axes dropped. When nothing but extents
        // of 1 would remain, the expected shape is {1} rather than an empty list.
        Dims retained;
        // An outer value of 0 switches the size and stride checks off for a tiled row. On the
        // other paths the two numbers are never compared.
        uint64_t outer, inner;  // checked for tiled paths
    };
    // For {4, 5, 6} over axis 1, the 4 outer rows and 6 inner columns give 24 outputs of 5
    // elements each. With strides {6, 24, 1} the same shape lies in memory as [5, 4, 6], so
    // reducing axis 0 leaves outer 5 and inner 6. In {4, 1, 6} the kept axis has a single element,
    // so axes 0 and 2 together cover all 24 elements and the path is Full.
    const std::vector<Case> cases = {
        {"trailing axis", {4, 5, 6}, {}, {2}, Path::FixedSegment, 6, 20, {4, 5}, 20, 1},
        {"middle axis", {4, 5, 6}, {}, {1}, Path::TiledFixedSegment, 5, 24, {4, 6}, 4, 6},
        {"all axes", {4, 5, 6}, {}, {0, 1, 2}, Path::Full, 120, 1, {1}, 1, 1},
        {"separate runs", {4, 5, 6}, {}, {0, 2}, Path::ComposedDense, 24, 5, {5}, 0, 0},
        {"separate runs around a 1", {4, 1, 6}, {}, {0, 2}, Path::Full, 24, 1, {1}, 0, 0},
        {"transposed view, reduced innermost", {6, 4}, Dims{1, 6}, {0}, Path::FixedSegment, 6, 4, {4}, 0, 0},
        {"permuted view, tiled", {4, 5, 6}, Dims{6, 24, 1}, {0}, Path::TiledFixedSegment, 4, 30, {5, 6}, 5, 6},
        {"rank-1 stride 3", {7}, Dims{3}, {0}, Path::Full, 7, 1, {1}, 1, 1},
        {"pitched rows", {3, 4, 5}, Dims{64, 8, 1}, {1}, Path::TiledFixedSegment, 4, 15, {3, 5}, 3, 5},
        {"payload transpose", {3, 4, 5, 2}, Dims{2, 6, 24, 1}, {1}, Path::TiledFixedSegment, 4, 30, {3, 5, 2}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both overloads must obey the same table, so the row alone decides which one is called.
        const CubReductionGeometry g = c.strides ? CubReduction::analyzeGeometry(c.dims, *c.strides, c.axes)
                                                 : CubReduction::analyzeGeometry(c.dims, c.axes);
        EXPECT_EQ(g.path, c.path);
        EXPECT_EQ(g.reduction_size, c.reduction);
        EXPECT_EQ(g.output_elements, c.outputs);
        EXPECT_EQ(g.retained_dimensions, c.retained);
        // output_dimensions keeps the rank and puts 1 on reduced axes, unlike retained_dimensions.
        // For {4, 5, 6} over {0, 2} it is {1, 5, 1}, while the retained shape is {5}.
        Dims expectedOutput = c.dims;
        for (uint32_t axis : c.axes)
            expectedOutput[axis] = 1;
        EXPECT_EQ(g.output_dimensions, expectedOutput);
        // With the outer group written before the inner one, output (o, i) lands at o * inner_size
        // + i. Hence the outer stride equals the inner size and the inner stride is 1.
        if (c.path == Path::TiledFixedSegment && c.outer != 0) {
            EXPECT_EQ(g.outer_size, c.outer);
            EXPECT_EQ(g.inner_size, c.inner);
            EXPECT_EQ(g.output_outer_stride, c.inner);
            EXPECT_EQ(g.output_inner_stride, 1u);
        }
    }
}

// Checks the layout-specific details that the path alone does not reveal: run lists, axis order,
// strides and the optional records. For some layouts it also checks that a competing record stays
// empty.
TEST(CubReductionGeometry, RecordsOfEachLayout) {
    const CubReductionGeometry composed = CubReduction::analyzeGeometry({4, 5, 6}, Axes{0, 2});
    // ASSERT ends the test here if the record is absent, because the next line dereferences the
    // optional.
    ASSERT_TRUE(composed.dense_run_geometry.has_value());
    const CubReductionDenseRunGeometry &runs = *composed.dense_run_geometry;
    ASSERT_EQ(runs.runs.size(), 3u);
    EXPECT_FALSE(runs.runs[0].retained);
    EXPECT_EQ(runs.runs[0].extent, 4u);
    // The domain stride counts reduced elements only. Over axes {0, 2} of [4, 5, 6], the element
    // (a, b, c) has reduced position a * 6 + c, so the run of 4 steps by 6 and the run of 6 steps
    // by 1. The kept 5 does not enter.
    EXPECT_EQ(runs.runs[0].domain_stride, 6u);
    EXPECT_TRUE(runs.runs[1].retained);
    EXPECT_EQ(runs.runs[1].extent, 5u);
    EXPECT_EQ(runs.runs[2].extent, 6u);
    EXPECT_EQ(runs.runs[2].domain_stride, 1u);
    EXPECT_EQ(runs.reduced_run_count, 2u);
    EXPECT_EQ(runs.retained_run_count, 1u);

    // Element (r, c) lies at r + 6 * c, so axis 1 is the slower one in memory and the physical
    // order is {1, 0}. Each output then folds 6 adjacent elements, although the reduced axis comes
    // first logically.
    const CubReductionGeometry transposed = CubReduction::analyzeGeometry({6, 4}, {1, 6}, Axes{0});
    EXPECT_TRUE(transposed.dense_physical_permutation);
    EXPECT_EQ(transposed.physical_axis_order, (Axes{1, 0}));
    EXPECT_TRUE(transposed.permutation_aware_contiguous);
    EXPECT_FALSE(transposed.dense_run_geometry.has_value());

    // The 7 elements sit at offsets 0, 3, 6 and so on up to 18. They are still one full reduction,
    // but the stride has to be kept to read them.
    const CubReductionGeometry strided = CubReduction::analyzeGeometry({7}, {3}, Axes{0});
    EXPECT_TRUE(strided.strided_full_reduction);
    EXPECT_EQ(strided.input_stride, 3u);

    // Physical [5, 4, 6] with logical retained order [6-axis, 5-axis]: written [inner, outer].
    const CubReductionGeometry innerFirst = CubReduction::analyzeGeometry({6, 4, 5}, {1, 6, 24}, Axes{1});
    ASSERT_TRUE(innerFirst.permutation_aware_tiled.has_value());
    EXPECT_TRUE(innerFirst.permutation_aware_tiled->inner_before_outer);
    // Outer and inner follow memory, not the logical axis numbers: stride 24 belongs to the axis
    // of 5 and stride 1 to the axis of 6. The output is logically [6, 5], so the result for
    // (outer, inner) goes to inner * 5 + outer, which gives the output strides 1 and 5.
    EXPECT_EQ(innerFirst.outer_size, 5u);
    EXPECT_EQ(innerFirst.inner_size, 6u);
    EXPECT_EQ(innerFirst.output_outer_stride, 1u);
    EXPECT_EQ(innerFirst.output_inner_stride, 5u);
    EXPECT_TRUE(innerFirst.transposed_output[0] && innerFirst.transposed_output[1]);

    // Physical [A=5, reduced 4, B=3, payload 2]; logical retained order [B, A, payload].
    const CubReductionGeometry payload = CubReduction::analyzeGeometry({3, 4, 5, 2}, {2, 6, 24, 1}, Axes{1});
    // Element (b, r, a, p) lies at 24 * a + 6 * r + 2 * b + p. The output order is [b, a, p], so A
    // and B change places while each pair of payload elements stays together. This layout has its
    // own record, and the permutation-aware one must be empty.
    ASSERT_TRUE(payload.payload_transpose_tiled.has_value());
    EXPECT_FALSE(payload.permutation_aware_tiled.has_value());
    EXPECT_EQ(payload.payload_transpose_tiled->a_size, 5u);
    EXPECT_EQ(payload.payload_transpose_tiled->b_size, 3u);
    EXPECT_EQ(payload.payload_transpose_tiled->payload_size, 2u);

    // Rows of 5 elements start 8 apart, and blocks of 4 such rows start 64 apart. The real strides
    // must be reported, since a dense tensor of this shape would have 20 and 5 instead.
    const CubReductionGeometry pitched = CubReduction::analyzeGeometry({3, 4, 5}, {64, 8, 1}, Axes{1});
    ASSERT_TRUE(pitched.pitched_tiled.has_value());
    EXPECT_EQ(pitched.pitched_tiled->outer_stride, 64u);
    EXPECT_EQ(pitched.pitched_tiled->reduction_stride, 8u);
}

// Each call breaks a rule of the analysis, and the exact message shows which check answered. The
// analysis takes only shapes, strides and axes, so the very large shapes below need no tensor
// memory.
TEST(CubReductionGeometry, Refusals) {
    using IA = std::invalid_argument;
    expectThrowWithReductionGeometry<IA>([] { CubReduction::analyzeGeometry(Dims{}, Axes{0}); },
                                         "CUB tensor reduction requires at least one input dimension.");
    expectThrowWithReductionGeometry<IA>(
        [] {
            CubReduction::analyzeGeometry({2, 3}, {3}, Axes{0});
        },
        "CUB tensor reduction input stride rank must match the input rank.");
    expectThrowWithReductionGeometry<IA>(
        [] {
            CubReduction::analyzeGeometry({2, 3}, Axes{});
        },
        "CUB tensor reduction requires at least one reduction axis.");
    expectThrowWithReductionGeometry<IA>(
        [] {
            // Axis 1 is also outside rank 1, so this input breaks two rules. The expected text
            // fixes that the count of axes is judged before their range.
            CubReduction::analyzeGeometry({2}, Axes{0, 1});
        },
        "CUB tensor reduction has more reduction axes than input dimensions.");
    expectThrowWithReductionGeometry<IA>(
        [] {
            CubReduction::analyzeGeometry({2, 3}, Axes{2});
        },
        "CUB tensor reduction axis is outside the input rank.");
    // One list repeats an axis and the other descends. Both are refused with the same message, so
    // callers must sort and deduplicate their axes first.
    for (const Axes &axes : {Axes{1, 1}, Axes{2, 1}})
        expectThrowWithReductionGeometry<IA>(
            [&] {
                CubReduction::analyzeGeometry({2, 3, 4}, axes);
            },
            "CUB tensor reduction axes must be unique and strictly increasing.");
    expectThrowWithReductionGeometry<IA>(
        [] {
            // The zero is on a kept axis, which shows that the rule covers every dimension and not
            // just the reduced ones.
            CubReduction::analyzeGeometry({2, 0, 4}, Axes{0});
        },
        "CUB tensor reduction does not support zero-sized tensor dimensions.");
    expectThrowWithReductionGeometry<IA>(
        [] {
            // 2^32 * 2^32 is 2^64, one more than the largest uint64_t, so an unchecked product
            // would wrap to 0.
            CubReduction::analyzeGeometry({1ull << 32, 1ull << 32}, Axes{0});
        },
        "CUB tensor reduction input element count overflows uint64_t.");
    expectThrowWithReductionGeometry<IA>(
        [] {
            // 2^32 * 2^31 is 2^63. It fits in uint64_t but is one above the largest int64 value,
            // so it reaches the second limit rather than the overflow check.
            CubReduction::analyzeGeometry({1ull << 32, 1ull << 31}, Axes{0});
        },
        "CUB tensor reduction input element count exceeds CUB's int64 item-count limit.");
    expectThrowWithReductionGeometry<IA>(
        [] {
            // The total of 2^32 elements is within the item limit, but one segment of 2147483648
            // elements is one more than a 32-bit int can hold.
            CubReduction::analyzeGeometry({2, 2147483648ull}, Axes{1});
        },
        "CUB fixed-size segmented reduction segment size exceeds its int limit.");
    // A broadcast (stride 0) over a retained-and-reduced mix has no kernel family.
    expectThrowWith<NotImplementedException>(
        [] { CubReduction::analyzeGeometry({4, 5, 6}, {0, 6, 1}, Axes{1}); },
        "Unsupported CUB tensor-reduction geometry: no ordained production reducer owns this layout. "
        "Materialize/reorder the view or add an explicit high-efficiency reduction strategy for this geometry.");
    // Code 8 is the first one past the operation codes 0 to 7. The cast forms a value with no
    // operation behind it, and analyzeValueGeometry must refuse it.
    expectThrowWithReductionGeometry<IA>(
        [] { CubReduction::analyzeValueGeometry(static_cast<CubReductionOp>(8), {4}, Axes{0}); },
        "Unsupported CUB tensor reduction operation.");
    EXPECT_EQ(CubReduction::stripSingletonDimensions({1, 4, 1, 6}), (Dims{4, 6}));
    // A shape made only of ones keeps a single 1, so the result is never an empty shape.
    EXPECT_EQ(CubReduction::stripSingletonDimensions({1, 1}), (Dims{1}));
}

// A composed plan reduces one run per stage, and each stage takes the previous stage's output
// shape as its input. The structural plan uses no cost model, so its order is fixed by the shape
// alone.
TEST(CubReductionDenseComposition, StructuralOrderAndStages) {
    // Two runs of equal cost: the outer run goes first.
    const auto plan = CubReduction::analyzeDenseCompositionPlan({4, 5, 6}, Axes{0, 2});
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(plan->stages.size(), 2u);
    const CubReductionDenseCompositionStage &first = plan->stages[0], &last = plan->stages[1];
    EXPECT_EQ(first.role, CubReductionDenseCompositionStageRole::First);
    EXPECT_EQ(first.reduction_axes, Axes{0});
    // Folding axis 0 first treats [4, 5, 6] as one outer row, 4 reduced elements and 5 * 6 = 30
    // columns. That leaves [1, 5, 6], whose last axis is then folded as 5 segments of 6 elements,
    // ending at [1, 5, 1].
    EXPECT_EQ(first.input_dimensions, (Dims{4, 5, 6}));
    EXPECT_EQ(first.output_dimensions, (Dims{1, 5, 6}));
    EXPECT_EQ(first.path, Path::TiledFixedSegment);
    EXPECT_EQ(first.outer_size, 1u);
    EXPECT_EQ(first.reduction_size, 4u);
    EXPECT_EQ(first.inner_size, 30u);
    // The stage keeps its place in the whole reduced domain of 24 elements: one step along axis 0
    // is worth 6 positions there.
    EXPECT_EQ(first.domain_stride, 6u);
    EXPECT_EQ(last.role, CubReductionDenseCompositionStageRole::Last);
    EXPECT_EQ(last.output_dimensions, (Dims{1, 5, 1}));
    EXPECT_EQ(last.path, Path::FixedSegment);
    EXPECT_EQ(last.reduction_size, 6u);

    // Three runs: runs come off the ends of the unreduced interval only, so the middle run is never
    // reduced first; on ties the outer run goes first at every step.
    const auto three = CubReduction::analyzeDenseCompositionPlan({2, 3, 4, 5, 6}, Axes{0, 2, 4});
    ASSERT_TRUE(three.has_value());
    ASSERT_EQ(three->stages.size(), 3u);
    // The shapes go from [2, 3, 4, 5, 6] to [1, 3, 4, 5, 6], then [1, 3, 1, 5, 6] and finally [1,
    // 3, 1, 5, 1]. Only the stage between the two ends has the Middle role.
    EXPECT_EQ(three->stages[1].role, CubReductionDenseCompositionStageRole::Middle);
    EXPECT_EQ(three->stages[0].reduction_axes, Axes{0});
    EXPECT_EQ(three->stages[1].reduction_axes, Axes{2});
    EXPECT_EQ(three->stages[1].input_dimensions, (Dims{1, 3, 4, 5, 6}));
    EXPECT_EQ(three->stages[2].reduction_axes, Axes{4});
    EXPECT_EQ(three->stages[2].role, CubReductionDenseCompositionStageRole::Last);
    EXPECT_EQ(three->stages[2].output_dimensions, (Dims{1, 3, 1, 5, 1}));

    // A value cost model chooses among the same two orders; each plan ends at the output shape.
    const CubReductionGeometry g = CubReduction::analyzeGeometry({64, 3, 4096}, Axes{0, 2});
    // The two cache sizes, none and 1 GiB, may lead to different orders. The loop therefore checks
    // only the final shape, which must not depend on the order.
    for (uint64_t l2 : {0ull, 1ull << 30}) {
        const auto costed =
            makeDenseValueCompositionPlan(g, {64, 3, 4096}, DenseValueCompositionCostContext{DataType::FP16,
                                                                                             DataType::FP32, l2});
        ASSERT_TRUE(costed.has_value());
        EXPECT_EQ(costed->stages.back().output_dimensions, g.output_dimensions);
    }
    const auto arg = makeDenseArgCompositionPlan(g, {64, 3, 4096}, std::nullopt);
    ASSERT_TRUE(arg.has_value());
    // The reduced domain has 64 * 4096 = 262144 positions, so the largest index, 262143, fits in
    // 32 bits.
    EXPECT_EQ(arg->carried_index_dtype, DataType::UINT32);
}

// Covers the planner's answer when no order of stages is possible, and the helper that folds a
// range of axes into one count and one stride.
TEST(CubReductionDenseComposition, ImpossibleStagesAndAffineRanges) {
    // The run of 2^31 trailing elements can only ever be a FixedSegment stage: no plan exists.
    const CubReductionGeometry g = [] {
        CubReductionGeometry geometry;
        geometry.axes = {0, 2};
        geometry.rank = 3;
        geometry.reduction_size = 2 * 2147483648ull;
        geometry.output_dimensions = {1, 3, 1};
        CubReductionDenseRunGeometry runs;
        // The shape is [2, 3, 2^31]. One step of the first run crosses 3 * 2^31 input elements but
        // only 2^31 reduced ones. The trailing run has one element more than the int segment limit
        // checked in Refusals, so neither order of the two runs can work.
        runs.runs = {{false, 2, 3 * 2147483648ull, 2147483648ull}, {true, 3, 2147483648ull, 1}, {false, 2147483648ull, 1, 1}};
        runs.reduced_run_count = 2;
        runs.retained_run_count = 1;
        geometry.dense_run_geometry = runs;
        return geometry;
    }();
    EXPECT_FALSE(makeStructuralDenseCompositionPlan(g, {2, 3, 2147483648ull}).has_value());

    // Axis 0 steps by 8 over rows of 8 adjacent elements, so the range is 32 elements with stride
    // 1. The axis of extent 1 never advances, so its stride of 99 must be ignored. With a stride
    // of 16 there are gaps between the rows, and no single stride describes the range.
    const auto flat = flattenAffineAxisRange({4, 1, 8}, {8, 99, 1}, 0, 3);
    ASSERT_TRUE(flat.has_value());
    EXPECT_EQ(flat->count, 32u);
    EXPECT_EQ(flat->stride, 1u);
    EXPECT_FALSE(flattenAffineAxisRange({4, 1, 8}, {16, 99, 1}, 0, 3).has_value());
    // A range holding no axis still counts one element, the product of no extents, and must not be
    // reported as a failure.
    const auto empty = flattenAffineAxisRange({4}, {1}, 0, 0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->count, 1u);
    EXPECT_FALSE(empty->has_non_unit_axis);
}

// Uses the same geometry with and without a cost model, so a difference in stage order can only
// come from the costs. Two direct comparisons of stage costs follow.
TEST(CubReductionDenseComposition, CostsChooseTheCheaperOrder) {
    // [8, 3, 4096] over axes {0, 2}: reducing axis 0 first leaves a 12288-wide tiled stage on one
    // outer row (few active warps), while reducing the long trailing run first keeps every stage
    // busy. The structural plan (equal costs) keeps the outer run first.
    const Dims dims = {8, 3, 4096};
    const CubReductionGeometry g = CubReduction::analyzeGeometry(dims, Axes{0, 2});
    const auto structural = makeStructuralDenseCompositionPlan(g, dims);
    ASSERT_TRUE(structural.has_value());
    EXPECT_EQ(structural->stages[0].reduction_axes, Axes{0});
    const auto costed =
        makeDenseValueCompositionPlan(g, dims, DenseValueCompositionCostContext{DataType::FP32, DataType::FP32, 1u << 20});
    ASSERT_TRUE(costed.has_value());
    // Folding axis 2 first handles 8 * 3 = 24 segments of 4096 elements and leaves [8, 3, 1]. The
    // second stage then has only 24 elements to fold into 3 outputs.
    EXPECT_EQ(costed->stages[0].reduction_axes, Axes{2});
    EXPECT_EQ(costed->stages[0].path, Path::FixedSegment);
    EXPECT_EQ(costed->stages[1].reduction_axes, Axes{0});
    EXPECT_EQ(costed->stages[1].output_dimensions, (Dims{1, 3, 1}));

    // An intermediate that fits in L2 is cheaper to read again; a narrow tiled stage on few warps
    // costs at least the occupancy floor.
    const DenseDirectStageGeometry middle{Path::FixedSegment, 1u << 20, 1u << 14, 64, 1u << 14, 1};
    EXPECT_LT(estimateDenseValueStageCost(middle, DataType::FP32, DataType::FP32, true, 64u << 20),
              estimateDenseValueStageCost(middle, DataType::FP32, DataType::FP32, true, 0));
    // The stage has 8 outputs of 10 elements each, 80 in total. The factor 1 - 1/1024 leaves a
    // small margin under 8000000, so the check accepts costs from 7992187.5 upwards.
    const DenseDirectStageGeometry narrow{Path::TiledFixedSegment, 80, 8, 10, 1, 8};
    EXPECT_GE(estimateDenseValueStageCost(narrow, DataType::FP16, DataType::FP32, false, 0),
              (1.0 - 1.0 / 1024) * 8000000.0);
}
