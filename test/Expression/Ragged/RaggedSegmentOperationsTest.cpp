/*
 * Checks the per-row operations of ragged expressions in two ways: the nodes they build, read
 * through the graph helpers, and the numbers they give when a host evaluator runs the graph. The
 * evaluated cases share one partition of two rows in six slots, so the last slot must not
 * influence a live result. Softmax results are compared with a separately written row-by-row
 * reference. Lists of refusals pin the exception kind and the message, including which operation
 * name is reported when one operation calls another.
 */
#include "RaggedTestSupport.h"

#include <cmath>

namespace RaggedTest {
namespace {

// Rows of 3 and 2 values in a capacity of 6; the last slot is not live.
const HostValue kOffsets{{3}, {0, 3, 5}};

RaggedExpression scalarInput(DataType dtype = DataType::FP32) {
    return RaggedExpression::input("x", descriptorOf(2, 6, {}, dtype));
}
RaggedExpression pairInput() { return RaggedExpression::input("x", descriptorOf(2, 6, {2})); }
// The carrier named n gives only a count of active values, not where rows begin, so the per-row
// operations below must refuse this input.
RaggedExpression countedInput(Dims trailing) {
    return RaggedExpression::input("v", "n", descriptorOf(2, 6, std::move(trailing)),
                                   RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT);
}

// Keys are the ragged input name plus .values or .offsets. Pass six values, one per slot, to match
// the shape.
HostInputs scalarInputs(std::vector<double> values) { return {{"x.values", {{6}, std::move(values)}}, {"x.offsets", kOffsets}}; }

TEST(RaggedSegmentOperations, PerRowReductions) {
    const RaggedExpression x = pairInput();
    struct Row {
        const char *label;
        Expression built;
        ExprOp op;
    };
    const Row rows[] = {
        {"segment_sum", x.segment_sum(), ExprOp::SEGMENTED_REDUCE_SUM},
        {"reduce_sum", x.reduce_sum(), ExprOp::SEGMENTED_REDUCE_SUM},
        {"free segment_sum", segment_sum(x), ExprOp::SEGMENTED_REDUCE_SUM},
        {"segment_min", segment_min(x), ExprOp::SEGMENTED_REDUCE_MIN},
        {"segment_max", segment_max(x), ExprOp::SEGMENTED_REDUCE_MAX},
        {"segment_mean", segment_mean(x), ExprOp::SEGMENTED_REDUCE_MEAN},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        const LogicalExpressionNode &node = rootOf(row.built);
        EXPECT_EQ(node.expr.op, row.op);
        // The reduction reads the plain values beneath the extent marker, and its offsets are the
        // very node x carries, not a copy.
        EXPECT_EQ(&lhsOf(node), &plainValuesOf(x));
        EXPECT_EQ(&rhsOf(node), rootPtr(x.getOffsets()));
        EXPECT_EQ(node.expr.ragged_runtime_batch_size, 2u);
        EXPECT_EQ(node.expr.ragged_runtime_max_active_values, 6u);
        EXPECT_EQ(node.expr.ragged_runtime_elements_per_value, 2u);
    }

    // Values [6, 2]: rows 0..2 and 3..4; slot 5 is outside every row.
    HostInputs inputs{{"x.values", {{6, 2}, {1, 10, 5, 20, 3, 30, 2, -1, 4, -3, 99, 99}}}, {"x.offsets", kOffsets}};
    const HostGraphEvaluator host(inputs);
    // Lane 0 of row 0 is 1 + 5 + 3 = 9 and lane 1 is 10 + 20 + 30 = 60; row 1 gives 2 + 4 = 6 and
    // -1 - 3 = -4. Dividing by the row lengths 3 and 2 gives the means 3, 20, 3, -2. Reading the
    // 99s in slot 5 would change the sums of row 1.
    expectNear(host.evaluate(x.segment_sum()).data, {9, 60, 6, -4});
    expectNear(host.evaluate(x.segment_min()).data, {1, 10, 2, -3});
    expectNear(host.evaluate(x.segment_max()).data, {5, 30, 4, -1});
    expectNear(host.evaluate(x.segment_mean()).data, {3, 20, 3, -2});

    EXPECT_NO_THROW(scalarInput(DataType::FP8_E4M3).segment_mean());
    expectRefusals({
        {"mean int32", [&] { scalarInput(DataType::INT32).segment_mean(); }, Thrown::InvalidArgument,
         "RaggedExpression::segment_mean requires floating-point ragged values."},
        // reduce_sum reports as segment_sum.
        {"reduce_sum carrier", [&] { countedInput({}).reduce_sum(); }, Thrown::InvalidArgument,
         "RaggedExpression::segment_sum: requires a full device-offsets partition carrier, not DEVICE_ACTIVE_COUNT."},
        {"segment_min carrier", [&] { segment_min(countedInput({})); }, Thrown::InvalidArgument,
         "RaggedExpression::segment_min: requires a full device-offsets partition carrier, not DEVICE_ACTIVE_COUNT."},
    });
}

TEST(RaggedSegmentOperations, TotalBroadcastGivesEveryPositionItsRowTotal) {
    const RaggedExpression x = scalarInput();
    const HostGraphEvaluator host(scalarInputs({1, 5, 3, 2, 4, 0}));

    const Expression sums = x.segmentTotalBroadcast(ScanOp::Sum, "total");
    const Expression maxima = x.segmentTotalBroadcast(ScanOp::Max, "total");
    const Expression minima = x.segmentTotalBroadcast(ScanOp::Min, "total");
    // The last slot lies outside every row and is not compared.
    const auto live = [&](const Expression &e) {
        std::vector<double> data = host.evaluate(e).data;
        data.resize(5);
        return data;
    };
    // At slot 1 the forward scan holds 1 + 5 = 6 and the reverse scan 5 + 3 = 8. Both include the
    // slot itself, so 5 is subtracted once to give the row total 9.
    expectNear(live(sums), {9, 9, 9, 6, 6});
    // The forward maxima of row 0 are 1, 5, 5. Only the last slot of a row is sure to hold the row
    // maximum, so the reverse scan carries it back to the earlier slots. No subtraction is needed,
    // because counting a value twice does not change a maximum.
    expectNear(live(maxima), {5, 5, 5, 4, 4});
    expectNear(live(minima), {1, 1, 1, 2, 2});

    // Sum: forward plus reverse inclusive scans minus the values themselves.
    const LogicalExpressionNode &sub = rootOf(sums);
    EXPECT_EQ(sub.expr.op, ExprOp::SUB);
    EXPECT_EQ(&rhsOf(sub), &plainValuesOf(x));
    const LogicalExpressionNode &forward = lhsOf(lhsOf(sub));
    const LogicalExpressionNode &reverse = rhsOf(lhsOf(sub));
    for (const LogicalExpressionNode *scan : {&forward, &reverse}) {
        EXPECT_EQ(scan->expr.op, ExprOp::SEGMENTED_SCAN);
        EXPECT_EQ(scan->expr.scan_mode, ScanMode::Inclusive);
        EXPECT_EQ(scan->expr.scan_op, ScanOp::Sum);
        EXPECT_EQ(scan->expr.ragged_runtime_batch_size, 2u);
        EXPECT_EQ(scan->expr.ragged_runtime_max_active_values, 6u);
        EXPECT_EQ(&rhsOf(*scan), rootPtr(x.getOffsets()));
    }
    EXPECT_FALSE(forward.expr.scan_reverse);
    EXPECT_TRUE(reverse.expr.scan_reverse);
    // Max: a reverse scan of the forward scan.
    const LogicalExpressionNode &outer = rootOf(maxima);
    EXPECT_TRUE(outer.expr.scan_reverse);
    EXPECT_FALSE(lhsOf(outer).expr.scan_reverse);
    EXPECT_EQ(&lhsOf(lhsOf(outer)), &plainValuesOf(x));

    expectRefusals({
        {"product", [&] { x.segmentTotalBroadcast(ScanOp::Product, "total"); }, Thrown::InvalidArgument,
         "RaggedExpression::total: cannot broadcast this segment scan op."},
        {"arg max", [&] { x.segmentTotalBroadcast(ScanOp::ArgMax, "total"); }, Thrown::InvalidArgument,
         "RaggedExpression::total: cannot broadcast this segment scan op."},
        // Trailing dimensions are refused before the scan operation is looked at.
        {"trailing", [&] { pairInput().segmentTotalBroadcast(ScanOp::Product, "total"); }, Thrown::InvalidArgument,
         "RaggedExpression::total: scalar segmented-scan broadcast cannot be used with trailing value dimensions."},
        {"carrier", [&] { countedInput({}).segmentTotalBroadcast(ScanOp::Sum, "total"); }, Thrown::InvalidArgument,
         "RaggedExpression::total: requires a full device-offsets partition carrier, not DEVICE_ACTIVE_COUNT."},
    });
}

TEST(RaggedSegmentOperations, DenseBroadcasts) {
    const RaggedExpression x = pairInput();
    const Expression dense = Expression::input("dense");
    const Expression broadcast = x.segmentDenseBroadcast(dense, true);
    const LogicalExpressionNode &node = rootOf(broadcast);
    EXPECT_EQ(node.expr.op, ExprOp::SEGMENTED_BROADCAST);
    EXPECT_EQ(&lhsOf(node), rootPtr(dense));
    EXPECT_EQ(&rhsOf(node), rootPtr(x.getOffsets()));
    EXPECT_EQ(node.expr.ragged_runtime_batch_size, 2u);
    EXPECT_EQ(node.expr.ragged_runtime_max_active_values, 6u);
    EXPECT_EQ(node.expr.ragged_runtime_elements_per_value, 2u);
    EXPECT_EQ(node.expr.ragged_runtime_max_values_per_row, 0u);
    EXPECT_TRUE(node.expr.segmented_broadcast_normalize_by_length);
    EXPECT_EQ(rootOf(x.segmentDenseBroadcast(dense, false, 5)).expr.ragged_runtime_elements_per_value, 5u);

    const HostGraphEvaluator host({{"dense", {{2, 2}, {6, 12, 4, 8}}}, {"x.offsets", kOffsets}});
    // Row 0 has three values, so {6, 12} becomes {2, 4} in three slots; row 1 has two, so {4, 8}
    // becomes {2, 4} as well. The slot outside the rows is filled with zeros.
    expectNear(host.evaluate(broadcast).data, {2, 4, 2, 4, 2, 4, 2, 4, 2, 4, 0, 0});

    // As a ragged expression of a new descriptor over the same partition.
    const RaggedExpression spread = x.segment_broadcast(dense, descriptorOf(2, 6, {3}, DataType::FP16));
    // The extent marker and the broadcast beneath it must both take 3 from the new descriptor, not
    // 2 from x.
    EXPECT_EQ(rootOf(spread.getValues()).expr.ragged_runtime_elements_per_value, 3u);
    EXPECT_EQ(plainValuesOf(spread).expr.ragged_runtime_elements_per_value, 3u);
    EXPECT_FALSE(plainValuesOf(spread).expr.segmented_broadcast_normalize_by_length);
    EXPECT_EQ(spread.getDescriptor().getValuesDescriptor(), TensorDescriptor(DataType::FP16, {6, 3}));

    // An explicit 0 is refused, while leaving the argument out takes the descriptor's count. The
    // last case changes the capacity from 6 to 7, and the error carries the name withValues
    // because segment_broadcast leaves the partition check to it.
    expectRefusals({
        {"explicit zero", [&] { x.segmentDenseBroadcast(dense, false, 0); }, Thrown::InvalidArgument,
         "RaggedExpression::segmentDenseBroadcast elements-per-value metadata must be non-zero."},
        {"empty dense", [&] { x.segmentDenseBroadcast(Expression(), false); }, Thrown::Runtime,
         "Cannot combine empty expressions"},
        {"carrier", [&] { countedInput({2}).segmentDenseBroadcast(dense, false); }, Thrown::InvalidArgument,
         "RaggedExpression::segmentDenseBroadcast: requires a full device-offsets partition carrier, not "
         "DEVICE_ACTIVE_COUNT."},
        {"partition", [&] { x.segment_broadcast(dense, descriptorOf(2, 7, {2})); }, Thrown::InvalidArgument,
         "RaggedExpression::withValues requires the row partition to be preserved."},
    });
}

// Reference softmax over values laid out as [slot, lane]. Each lane is normalised on its own
// within each row, and slots outside the rows keep 0. An empty row, with equal offsets, writes
// nothing.
std::vector<double> hostSoftmaxRows(const std::vector<double> &v, const std::vector<uint64_t> &offsets, uint64_t width,
                                    bool logarithm) {
    std::vector<double> out(v.size(), 0.0);
    for (size_t row = 0; row + 1 < offsets.size(); ++row)
        for (uint64_t lane = 0; lane < width; ++lane) {
            double top = -INFINITY;
            for (uint64_t i = offsets[row]; i < offsets[row + 1]; ++i)
                top = std::max(top, v[i * width + lane]);
            // With the maximum taken off, no exponent is above 0 and the largest term is 1, so the
            // sum of a non-empty row can neither overflow nor reach 0.
            double sum = 0;
            for (uint64_t i = offsets[row]; i < offsets[row + 1]; ++i)
                sum += std::exp(v[i * width + lane] - top);
            for (uint64_t i = offsets[row]; i < offsets[row + 1]; ++i) {
                const double shifted = v[i * width + lane] - top;
                // The logarithm is computed as shifted - log(sum) and not as the log of the
                // quotient, which would be minus infinity once exp(shifted) underflows to 0.
                out[i * width + lane] = logarithm ? shifted - std::log(sum) : std::exp(shifted) / sum;
            }
        }
    return out;
}

TEST(RaggedSegmentOperations, SegmentSoftmaxOfScalarValuesUsesScansOnly) {
    const RaggedExpression x = scalarInput(DataType::BF16);
    // Large values: the row maximum must be subtracted before exponentiating.
    const std::vector<double> v{1000, 1001, 999, -2, 3, 0};
    // exp(1000) is past the range of a double, but after subtracting 1001 row 0 becomes -1, 0, -2.
    const HostGraphEvaluator host(scalarInputs(v));
    for (const bool logarithm : {false, true}) {
        SCOPED_TRACE(logarithm ? "log" : "plain");
        const RaggedExpression result = logarithm ? segment_log_softmax(x) : segment_softmax(x);
        EXPECT_EQ(result.getDescriptor(), x.getDescriptor());
        EXPECT_EQ(rootPtr(result.getOffsets()), rootPtr(x.getOffsets()));
        const std::set<ExprOp> ops = opsOf(result.getValues());
        EXPECT_TRUE(ops.count(ExprOp::SEGMENTED_SCAN));
        EXPECT_FALSE(ops.count(ExprOp::SEGMENTED_REDUCE_MAX) || ops.count(ExprOp::SEGMENTED_REDUCE_SUM) ||
                     ops.count(ExprOp::SEGMENTED_BROADCAST));
        std::vector<double> got = host.evaluate(result.getValues()).data;
        got.resize(5);
        std::vector<double> want = hostSoftmaxRows(v, {0, 3, 5}, 1, logarithm);
        want.resize(5);
        expectNear(got, want, 1e-12);
    }
}

TEST(RaggedSegmentOperations, SegmentSoftmaxWithTrailingDimensionsUsesReductionsAndBroadcasts) {
    const RaggedExpression x = pairInput();
    // Lane 0 holds 1, 2, 3 in row 0 while lane 1 holds -1, 700, 701, so a maximum shared between
    // lanes would give plainly different results. Row 1 has a tie in lane 1, 4 and 4, which gives
    // 0.5 each.
    const std::vector<double> v{1, -1, 2, 700, 3, 701, 0.5, 4, 1.5, 4, 0, 0};
    const HostGraphEvaluator host({{"x.values", {{6, 2}, v}}, {"x.offsets", kOffsets}});
    for (const bool logarithm : {false, true}) {
        SCOPED_TRACE(logarithm ? "log" : "plain");
        const RaggedExpression result = logarithm ? x.segment_log_softmax() : x.segment_softmax();
        const std::set<ExprOp> ops = opsOf(result.getValues());
        EXPECT_TRUE(ops.count(ExprOp::SEGMENTED_REDUCE_MAX) && ops.count(ExprOp::SEGMENTED_REDUCE_SUM) &&
                    ops.count(ExprOp::SEGMENTED_BROADCAST));
        // The scan-based total broadcast refuses trailing dimensions, so no scan may appear on
        // this path.
        EXPECT_FALSE(ops.count(ExprOp::SEGMENTED_SCAN));
        std::vector<double> got = host.evaluate(result.getValues()).data;
        got.resize(10);
        std::vector<double> want = hostSoftmaxRows(v, {0, 3, 5}, 2, logarithm);
        want.resize(10);
        expectNear(got, want, 1e-12);
    }
}

TEST(RaggedSegmentOperations, SegmentSoftmaxNamesTheFailingStep) {
    // The scalar path checks the carrier under its own name. With trailing dimensions the first
    // step is segment_max, so the refusal carries that name.
    expectRefusals({
        {"scalar", [] { segment_softmax(countedInput({})); }, Thrown::InvalidArgument,
         "RaggedExpression::segment_softmax: requires a full device-offsets partition carrier, not DEVICE_ACTIVE_COUNT."},
        {"trailing", [] { segment_softmax(countedInput({2})); }, Thrown::InvalidArgument,
         "RaggedExpression::segment_max: requires a full device-offsets partition carrier, not DEVICE_ACTIVE_COUNT."},
        {"log scalar", [] { segment_log_softmax(countedInput({})); }, Thrown::InvalidArgument,
         "RaggedExpression::segment_log_softmax: requires a full device-offsets partition carrier, not "
         "DEVICE_ACTIVE_COUNT."},
    });
}

}  // namespace
}  // namespace RaggedTest
