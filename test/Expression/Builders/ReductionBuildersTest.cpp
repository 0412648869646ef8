/*
 * Checks the nodes that the reduction, segmented-reduction and scan builders produce, and the
 * exceptions they raise on bad arguments. The tests build expressions from named inputs and read
 * them back through the support helpers: node for attributes, lhs and rhs for operands, root for
 * the node behind an expression. Operands are compared by address, so a builder must link the
 * existing input node rather than a copy. The refusal tables pair a call with an exception type
 * and message, and several rows break two rules at once to fix which check comes first. No values
 * are computed; the tests stop at the built graph.
 */
#include "BuilderTestSupport.h"

#include "Utilities/Expression/Builders/ScanValidation.h"

#include <limits>

namespace VexaBuilderTest {
namespace {

// All 64 bits set, which is what axis -1 becomes in an unsigned axis field. The same value doubles
// as a batch size below, because adding 1 to it wraps to 0.
constexpr uint64_t kAllAxes = std::numeric_limits<uint64_t>::max();
using Dims = std::vector<uint64_t>;

// The input is FP16 and no row asks for a compute type, yet the node must carry FP32. Leaving the
// field unset or copying the input type would fail here.
TEST(ReductionBuilders, AxisReductionsAlwaysCarryAComputeType) {
    const Expression a = Expression::input("x", std::nullopt, DataType::FP16);
    struct Row {
        const char *label;
        Expression built;
        ExprOp op;
    };
    const Row rows[] = {
        {"reduce_sum", a.reduce_sum({1}, {1}), ExprOp::RSUM},
        {"reduce_prod", a.reduce_prod({1}, {1}), ExprOp::RPROD},
        {"reduce_min", a.reduce_min({1}, {1}), ExprOp::RMIN},
        {"reduce_max", a.reduce_max({1}, {1}), ExprOp::RMAX},
        {"argmin", a.argmin({1}, {1}), ExprOp::RARGMIN},
        {"argmax", a.argmax({1}, {1}), ExprOp::RARGMAX},
        {"reduce_mean", a.reduce_mean({1}, {1}), ExprOp::RAVG},
        {"reduce_norm1", a.reduce_norm1({1}, {1}), ExprOp::RNORM1},
        {"reduce_norm2", a.reduce_norm2({1}, {1}), ExprOp::RNORM2},
        {"reduce_sum_squares", a.reduce_sum_squares({1}, {1}), ExprOp::RSUMSQ},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        const ExprNode n = node(row.built);
        EXPECT_EQ(n.op, row.op);
        EXPECT_EQ(n.reduction_axes, (Dims{1}));
        EXPECT_EQ(n.squeeze_axes, (Dims{1}));
        EXPECT_EQ(n.compute_dtype, DataType::FP32);
        // The arg reductions return positions, so their output type is an integer one while the
        // values are still compared in FP32, and their backward fields follow the same split. For
        // the other rows these three optional fields must stay unset.
        const bool arg = row.op == ExprOp::RARGMIN || row.op == ExprOp::RARGMAX;
        EXPECT_EQ(n.output_dtype, arg ? std::optional(DataType::UINT32) : std::nullopt);
        EXPECT_EQ(n.backward_output_dtype, arg ? std::optional(DataType::UINT32) : std::nullopt);
        EXPECT_EQ(n.backward_compute_dtype, arg ? std::optional(DataType::FP32) : std::nullopt);
    }
    // Axis lists are stored as given, unsorted.
    EXPECT_EQ(node(a.reduce_sum({2, 0}, {2, 0, 2})).reduction_axes, (Dims{2, 0}));
    // The repeated 2 is kept as well. The squeeze builder differs: it turns the same list into {0,
    // 2}.
    EXPECT_EQ(node(a.reduce_sum({2, 0}, {2, 0, 2})).squeeze_axes, (Dims{2, 0, 2}));
    // Every requested type goes through the reduce_sum rule.
    EXPECT_EQ(node(a.reduce_max({}, {}, DataType::BF16)).compute_dtype, DataType::FP32);
    EXPECT_EQ(node(a.reduction(ExprOp::RSUM, {}, {}, DataType::FP16)).compute_dtype, DataType::FP32);
}

TEST(ReductionBuilders, SegmentedReductionsAndRaggedExtent) {
    const Expression values = x();
    const Expression offsets = Expression::input("offsets");

    const Expression withMetadata =
        Expression::segmentedReduceWithRaggedMetadata(values, offsets, ExprOp::SEGMENTED_REDUCE_MAX, 4, 100, 8);
    EXPECT_EQ(op(withMetadata), ExprOp::SEGMENTED_REDUCE_MAX);
    EXPECT_EQ(node(withMetadata).ragged_runtime_batch_size, 4u);
    EXPECT_EQ(node(withMetadata).ragged_runtime_max_active_values, 100u);
    EXPECT_EQ(node(withMetadata).ragged_runtime_elements_per_value, 8u);
    // Comparing addresses proves that the operand is the input's own node, shared and not
    // duplicated.
    EXPECT_EQ(&lhs(withMetadata), &root(values));
    EXPECT_EQ(&rhs(withMetadata), &root(offsets));

    // Without metadata the elements-per-value count stays at its default.
    const Expression withoutMetadata =
        Expression::segmentedReduceWithRaggedMetadata(values, offsets, ExprOp::SEGMENTED_REDUCE_SUM, 0, 0, 8);
    // Zero for both batch size and maximum is how a caller says there is no metadata; the 8 passed
    // with them is then dropped in favour of 1.
    EXPECT_EQ(node(withoutMetadata).ragged_runtime_batch_size, 0u);
    EXPECT_EQ(node(withoutMetadata).ragged_runtime_elements_per_value, 1u);

    const std::pair<Expression, ExprOp> forms[] = {
        {values.segmentedReduceSum(offsets), ExprOp::SEGMENTED_REDUCE_SUM},
        {Expression::segmentedReduceMin(values, offsets), ExprOp::SEGMENTED_REDUCE_MIN},
        {values.segmentedReduceMax(offsets), ExprOp::SEGMENTED_REDUCE_MAX},
        {Expression::segmentedReduceMean(values, offsets), ExprOp::SEGMENTED_REDUCE_MEAN},
    };
    for (const auto &[built, expected] : forms) {
        EXPECT_EQ(op(built), expected);
        EXPECT_EQ(&rhs(built), &root(offsets));
    }

    const Expression extent =
        values.withRaggedRuntimeExtent(offsets, 4, 64, 2, RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT);
    const ExprNode e = node(extent);
    EXPECT_EQ(e.op, ExprOp::RAGGED_VALUEWISE_EXTENT);
    EXPECT_EQ(e.ragged_runtime_extent_source, RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT);
    EXPECT_EQ(e.ragged_runtime_batch_size, 4u);
    EXPECT_EQ(e.ragged_runtime_max_active_values, 64u);
    EXPECT_EQ(e.ragged_runtime_elements_per_value, 2u);
    EXPECT_EQ(&rhs(extent), &root(offsets));
    // The all-ones batch size is refused only for an offsets carrier (which holds batch + 1 entries).
    EXPECT_NO_THROW(values.withRaggedRuntimeExtent(offsets, kAllAxes, 1, 1, RaggedRuntimeExtentSource::HOST_EXTENT));

    // With this source a batch size of 2^64 - 1 would need 2^64 offsets, which wraps to 0 in
    // uint64_t; that is the overflow row below.
    const auto source = RaggedRuntimeExtentSource::DEVICE_OFFSETS;
    // Zero elements per value is refused even when batch size and maximum are both 0, although a
    // non-zero value such as 8 is simply replaced by 1 in that case. The carrier must be a plain
    // input: a sum of offsets and a runtime scalar are turned away with the same message.
    expectRefusals({
        {"not segmented",
         [&] { Expression::segmentedReduceWithRaggedMetadata(values, offsets, ExprOp::RSUM, 0, 0, 1); },
         Thrown::InvalidArgument, "segmentedReduceWithRaggedMetadata requires a segmented reduction op."},
        {"half metadata",
         [&] { Expression::segmentedReduceWithRaggedMetadata(values, offsets, ExprOp::SEGMENTED_REDUCE_SUM, 4, 0, 1); },
         Thrown::InvalidArgument,
         "Segmented reduction ragged metadata requires both batch size and max active values, or neither."},
        {"zero elements per value",
         [&] { Expression::segmentedReduceWithRaggedMetadata(values, offsets, ExprOp::SEGMENTED_REDUCE_SUM, 0, 0, 0); },
         Thrown::InvalidArgument, "Segmented reduction ragged elements-per-value metadata must be non-zero."},
        {"segmented empty", [&] { Expression::segmentedReduceSum(Expression(), offsets); }, Thrown::Runtime,
         "Cannot combine empty expressions"},
        {"extent batch overflow", [&] { values.withRaggedRuntimeExtent(offsets, kAllAxes, 1, 1, source); },
         Thrown::InvalidArgument, "Expression::withRaggedRuntimeExtent batch size overflows offsets element count."},
        {"extent zero max", [&] { values.withRaggedRuntimeExtent(offsets, 4, 0, 1, source); }, Thrown::InvalidArgument,
         "Expression::withRaggedRuntimeExtent requires non-zero maximum extent metadata."},
        {"extent zero elements", [&] { values.withRaggedRuntimeExtent(offsets, 4, 1, 0, source); },
         Thrown::InvalidArgument, "Expression::withRaggedRuntimeExtent requires non-zero maximum extent metadata."},
        {"extent empty carrier", [&] { values.withRaggedRuntimeExtent(Expression(), 4, 1, 1, source); },
         Thrown::InvalidArgument, "rootSemantics requires a non-null logical Expression root."},
        {"extent computed carrier", [&] { values.withRaggedRuntimeExtent(offsets + offsets, 4, 1, 1, source); },
         Thrown::InvalidArgument,
         "Expression::withRaggedRuntimeExtent currently requires the row-partition carrier to be a direct input "
         "expression."},
        {"extent runtime-scalar carrier",
         [&] { values.withRaggedRuntimeExtent(Expression::runtimeScalar("n"), 4, 1, 1, source); },
         Thrown::InvalidArgument,
         "Expression::withRaggedRuntimeExtent currently requires the row-partition carrier to be a direct input "
         "expression."},
        {"extent empty values", [&] { Expression().withRaggedRuntimeExtent(offsets, 4, 1, 1, source); },
         Thrown::Runtime, "Cannot combine empty expressions"},
    });
}

TEST(ReductionBuilders, ScansAndPairedIndexScans) {
    const Expression a = x();
    const Expression offsets = Expression::input("offsets");

    // The final true selects inclusive mode, where a result includes its own element. No compute
    // type is passed and, unlike the axis reductions, the node leaves it unset instead of filling
    // in FP32.
    const ExprNode s = node(Expression::scan(a, ScanOp::Product, 2, true));
    EXPECT_EQ(s.op, ExprOp::SCAN);
    EXPECT_EQ(s.scan_op, ScanOp::Product);
    EXPECT_EQ(s.scan_mode, ScanMode::Inclusive);
    EXPECT_EQ(s.scan_axis, 2u);
    EXPECT_FALSE(s.scan_reverse);
    EXPECT_FALSE(s.compute_dtype.has_value());
    // Axis -1 stands for the last axis and is stored as the all-ones value, not resolved to a
    // concrete axis number when the node is built.
    EXPECT_EQ(node(a.scan(ScanOp::Sum, -1, false)).scan_axis, kAllAxes);
    EXPECT_EQ(node(a.scan(ScanOp::Sum, -1, false)).scan_mode, ScanMode::Exclusive);

    // A count is a running sum, so prefixCount casts its input to UINT32 and scans the cast. For
    // flags 1, 0, 1 an inclusive count gives 1, 1, 2.
    const Expression count = a.prefixCount(true);
    EXPECT_EQ(node(count).scan_op, ScanOp::Sum);
    EXPECT_EQ(lhs(count).expr.op, ExprOp::CAST);
    EXPECT_EQ(lhs(count).expr.output_dtype, DataType::UINT32);

    // The second flag is the direction, as scan_reverse shows. A segmented scan takes no axis
    // argument, so the node stores the all-ones marker.
    const Expression segmented = a.segmentedScan(offsets, ScanOp::Max, false, true);
    EXPECT_EQ(node(segmented).op, ExprOp::SEGMENTED_SCAN);
    EXPECT_TRUE(node(segmented).scan_reverse);
    EXPECT_EQ(node(segmented).scan_axis, kAllAxes);
    EXPECT_EQ(&rhs(segmented), &root(offsets));
    // This call has no elements-per-value argument, so that field stays at 1 while batch size 3
    // and maximum 30 are stored.
    const Expression segmentedMeta =
        Expression::segmentedScanWithRaggedMetadata(a, offsets, ScanOp::Sum, true, false, 3, 30);
    EXPECT_EQ(node(segmentedMeta).ragged_runtime_batch_size, 3u);
    EXPECT_EQ(node(segmentedMeta).ragged_runtime_max_active_values, 30u);
    EXPECT_EQ(node(segmentedMeta).ragged_runtime_elements_per_value, 1u);

    // The index scan uses the arg counterpart of the value op, Min giving ArgMin, with the same
    // axis and mode; otherwise the indices would not point at the values returned beside them.
    // Both scans must hang off one input node.
    const auto [values, indices] = a.scanWithIndices(ScanOp::Min, 1, true);
    EXPECT_EQ(node(values).scan_op, ScanOp::Min);
    EXPECT_EQ(node(indices).scan_op, ScanOp::ArgMin);
    EXPECT_EQ(node(indices).scan_axis, 1u);
    EXPECT_EQ(node(indices).scan_mode, ScanMode::Inclusive);
    EXPECT_EQ(&lhs(values), &lhs(indices));
    const auto [segValues, segIndices] = a.segmentedScanWithIndices(offsets, ScanOp::Max, false);
    EXPECT_EQ(node(segValues).op, ExprOp::SEGMENTED_SCAN);
    EXPECT_EQ(node(segIndices).scan_op, ScanOp::ArgMax);
    EXPECT_FALSE(node(segIndices).scan_reverse);
    EXPECT_EQ(&rhs(segIndices), &root(offsets));

    const auto badOp = static_cast<ScanOp>(6);
    // Rows with two faults fix the order of checks. Segmented scans report half metadata before a
    // bad op, and a bad op before an empty expression. The with-indices builders start with
    // emptiness: an empty expression with axis -5 and Sum reports the empty expression, while a
    // real one with axis -2 and Sum reports the axis. Reordering the checks in a builder breaks
    // these rows.
    expectRefusals({
        {"scan axis -3", [&] { a.scan(ScanOp::Sum, -3, true); }, Thrown::InvalidArgument,
         "Expression::scan currently supports only axis=-1 or an explicit non-negative final axis."},
        {"scan bad op", [&] { a.scan(badOp, 0, true); }, Thrown::InvalidArgument,
         "Expression::scan received an unsupported ScanOp."},
        {"scan empty", [&] { Expression::scan(Expression(), ScanOp::Sum, 0, true); }, Thrown::Runtime,
         "Cannot apply unary op to empty expression"},
        {"segmented bad op", [&] { Expression::segmentedScan(Expression(), offsets, badOp, true); },
         Thrown::InvalidArgument, "Expression::segmentedScan received an unsupported ScanOp."},
        {"segmented empty", [&] { a.segmentedScan(Expression(), ScanOp::Sum, true); }, Thrown::Runtime,
         "Cannot combine empty expressions"},
        {"segmented half metadata",
         [&] { Expression::segmentedScanWithRaggedMetadata(a, offsets, badOp, true, false, 0, 5); },
         Thrown::InvalidArgument,
         "Segmented scan ragged metadata requires both batch size and max active values, or neither."},
        {"with indices empty", [&] { Expression().scanWithIndices(ScanOp::Sum, -5, true); }, Thrown::Runtime,
         "Cannot apply scanWithIndices to an empty expression"},
        {"with indices axis", [&] { a.scanWithIndices(ScanOp::Sum, -2, true); }, Thrown::InvalidArgument,
         "Expression::scanWithIndices currently supports only axis=-1 or an explicit non-negative final axis."},
        {"with indices sum", [&] { a.scanWithIndices(ScanOp::Sum, 0, true); }, Thrown::InvalidArgument,
         "Expression::scanWithIndices supports only ScanOp::Min and ScanOp::Max."},
        {"segmented with indices empty", [&] { Expression().segmentedScanWithIndices(offsets, ScanOp::Sum, true); },
         Thrown::Runtime, "Cannot apply segmentedScanWithIndices to an empty expression"},
        {"segmented with indices product", [&] { a.segmentedScanWithIndices(offsets, ScanOp::Product, true); },
         Thrown::InvalidArgument, "Expression::segmentedScanWithIndices supports only ScanOp::Min and ScanOp::Max."},
        {"segmented with indices no offsets", [&] { a.segmentedScanWithIndices(Expression(), ScanOp::Min, true); },
         Thrown::Runtime, "Cannot combine empty expressions"},
        {"index op of sum", [] { indexScanOpForValueScanOp(ScanOp::Sum); }, Thrown::InvalidArgument,
         "indexScanOpForValueScanOp supports only ScanOp::Min and ScanOp::Max."},
    });
}

TEST(ReductionBuilders, RefusalsOfAxisReductions) {
    // FP16 and BF16 are widened to FP32 as compute types, but INT32 on a product and FP64 on an
    // argmax are refused rather than converted.
    expectRefusals({
        {"empty", [] { Expression().reduce_sum({}); }, Thrown::Runtime, "Cannot apply unary op to empty expression"},
        {"prod int compute", [] { x().reduce_prod({}, {}, DataType::INT32); }, Thrown::Runtime,
         "Unsupported dtype in toSupportedComputeDType."},
        {"argmax fp64 compute", [] { x().argmax({}, {}, DataType::FP64); }, Thrown::Runtime,
         "Unsupported dtype in toSupportedComputeDType."},
    });
}

}  // namespace
}  // namespace VexaBuilderTest
