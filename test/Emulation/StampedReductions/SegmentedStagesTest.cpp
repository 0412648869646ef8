// Offset-segmented reductions over ragged rows inside stamped fused equations, against a host
// reference, and the work counts the stage reports from a published row partition.
#include "Emulation/StampedReductions/ReductionStampingSupport.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionDescriptor.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/Expression/EquationCompiler/CompiledReductionPlans.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"
#include "Utilities/Expression/StampedEquation/StampedReductionStages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using namespace VexaImplementation;
using namespace ReductionStampingTest;
using VexaTest::thrownText;

/// Rows of lengths [3, 0, 5, 1] and two unused packed rows past the last offset, D = 4.
const std::vector<uint32_t> kOffsets{0, 3, 3, 8, 9};
// The packed tensor has 11 rows of 4 elements, but the last offset is 9, so rows 9 and 10 hold
// values that belong to no segment and must not reach any result.
constexpr uint64_t kCapacity = 11, kD = 4;

// Returns one row per segment in row-major order, (offsets - 1) x kD values accumulated in double.
// It walks the packed rows from kOffsets[row] up to but not including kOffsets[row + 1], so rows
// past the last offset are not visited.
std::vector<double> hostSegmented(const std::vector<double> &values, ExprOp op) {
    std::vector<double> out;
    for (size_t row = 0; row + 1 < kOffsets.size(); ++row) {
        for (uint64_t c = 0; c < kD; ++c) {
            // The starting value is also the answer for an empty segment. Row 1 spans 3 to 3, so
            // the inner loop does not run and it returns +infinity for MIN, -infinity for MAX and
            // 0 for SUM.
            double acc = op == ExprOp::SEGMENTED_REDUCE_MIN   ? std::numeric_limits<double>::infinity()
                         : op == ExprOp::SEGMENTED_REDUCE_MAX ? -std::numeric_limits<double>::infinity()
                                                              : 0.0;
            for (uint32_t r = kOffsets[row]; r < kOffsets[row + 1]; ++r) {
                const double v = values[r * kD + c];
                acc = op == ExprOp::SEGMENTED_REDUCE_MIN ? std::min(acc, v)
                      : op == ExprOp::SEGMENTED_REDUCE_MAX ? std::max(acc, v)
                                                           : acc + v;
            }
            const uint32_t count = kOffsets[row + 1] - kOffsets[row];
            // Without the zero case the empty row would give 0 / 0, a NaN; the reference fixes the
            // mean of no values at 0.
            if (op == ExprOp::SEGMENTED_REDUCE_MEAN)
                acc = count == 0 ? 0.0 : acc / count;
            out.push_back(acc);
        }
    }
    return out;
}

// Runs the whole path for four ops: build the expression, compile it, stamp it on real tensors,
// run the plan and compare the output with hostSegmented. The device tensor and the reference read
// the same vector of values.
TEST(SegmentedStages, SegmentedReductionsOverRaggedRows) {
    const std::vector<double> values = quantized(DataType::FP32, scattered(kCapacity * kD, 3.0, 5));
    const Tensor vt = deviceValues(DataType::FP32, {kCapacity, kD}, values);
    const Tensor ot = VexaTest::deviceTensor(DataType::UINT32, {kOffsets.size()}, kOffsets);
    for (const ExprOp op : {ExprOp::SEGMENTED_REDUCE_SUM, ExprOp::SEGMENTED_REDUCE_MEAN, ExprOp::SEGMENTED_REDUCE_MAX,
                            ExprOp::SEGMENTED_REDUCE_MIN}) {
        SCOPED_TRACE(static_cast<int>(op));
        const Expression v = Expression::input("v"), offsets = Expression::input("offsets");
        // The reduced rows feed one more fused stage.
        const Expression reduced =
            Expression::segmentedReduceWithRaggedMetadata(v, offsets, op, kOffsets.size() - 1, kCapacity, kD);
        const FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"y", reduced + 1.0}}), 0);
        Stream stream(0);
        StampedExecutionPlan plan = equation.stamp({{"v", vt}, {"offsets", ot}}, stream);
        // Looks for the stage by kind, so the test fails if the reduction was lowered to something
        // else even when the numbers agree. The assertion has to stop the test here because the
        // iterator is dereferenced next.
        const auto segmented = std::find_if(plan.getStages().begin(), plan.getStages().end(), [](const auto &stage) {
            return stage.kind == StampedExecutionStageKind::SegmentedReduction;
        });
        ASSERT_NE(segmented, plan.getStages().end());
        EXPECT_EQ(segmented->logical_byte_count, 0u);
        plan.run();
        const Tensor y = plan.getOutputs().at("y");
        EXPECT_EQ(y.getDimensions(), (std::vector<uint64_t>{kOffsets.size() - 1, kD}));
        std::vector<double> expected = hostSegmented(values, op);
        const std::vector<double> actual = hostValues(y);
        ASSERT_EQ(actual.size(), expected.size());
        for (size_t i = 0; i < actual.size(); ++i) {
            const double e = expected[i] + 1.0;
            // The empty row gives an infinite MIN or MAX, and adding 1 leaves it infinite.
            // EXPECT_NEAR would subtract two infinities, get NaN and fail, so these elements are
            // compared exactly.
            if (std::isinf(e))
                EXPECT_EQ(actual[i], e) << i;
            else
                EXPECT_NEAR(actual[i], e, 1e-5 * (1.0 + std::fabs(e))) << i;
        }
    }
}

// Builds the stage directly and does not run it. The counts are driven by the offsets published
// from the host, and the refusals come from the constructor.
TEST(SegmentedStages, StageChecksAndWorkCounts) {
    Stream stream(0);
    const RowPartitionDescriptor descriptor(4, kCapacity, kCapacity, DataType::UINT32);
    Tensor offsets(VexaTest::gpu0(), descriptor.getOffsetsDescriptor());
    const Tensor values = VexaTest::gpuTensor(DataType::FP32, {kCapacity, 2, 2});
    const Tensor output = VexaTest::gpuTensor(DataType::FP32, {4, 2, 2});
    auto compiled = std::make_shared<CompiledSegmentedReduction>();
    compiled->op = ExprOp::SEGMENTED_REDUCE_MEAN;
    // Must equal the product of the extents after the first one, here 2 x 2 = 4 for both values
    // and output.
    compiled->elementsPerValue = 4;

    // The stage is built before any offsets are published and later reports counts without being
    // rebuilt, so it has to look up the partition when asked rather than at construction.
    const StampedSegmentedReduction stage(compiled, values, output, offsets, stream);
    // Nothing published yet: no counts.
    EXPECT_EQ(stage.runtimeLogicalFlopCount(0), std::nullopt);
    EXPECT_EQ(stage.runtimeLogicalByteCount(0), std::nullopt);
    // The runtime object is a temporary, yet the stage sees what it published; the offsets tensor
    // they share is the link between them.
    RowPartitionRuntime(offsets, descriptor).setHostOffsets({0, 3, 3, 8, 9});
    // 9 active values and 3 non-empty rows of 4 elements; 2 rows hold 3 values, 1 of them non-empty.
    EXPECT_EQ(stage.runtimeLogicalFlopCount(0), 9u * 4 + 3u * 4);
    // The argument limits the count to the first rows of the partition, while 0 asks for all of
    // them.
    EXPECT_EQ(stage.runtimeLogicalFlopCount(2), 3u * 4 + 1u * 4);
    // The partition has 4 rows, so a count for 5 is declined rather than cut down to 4.
    EXPECT_EQ(stage.runtimeLogicalFlopCount(5), std::nullopt);
    // Values read plus results written, at 4 bytes each: (36 + 16) * 4 = 208. The empty row still
    // has its output written, so 4 rows count here although only 3 count as divisions above.
    EXPECT_EQ(stage.runtimeLogicalByteCount(0), (9u * 4 + 4u * 4) * 4);
    EXPECT_EQ(stage.runtimeLogicalByteCount(2), (3u * 4 + 2u * 4) * 4);

    // Builds a temporary stage and returns the message it throws. Output and offsets stay valid,
    // so the plan or the input is what gets refused.
    const auto refusal = [&](std::shared_ptr<CompiledSegmentedReduction> plan, const Tensor &in) {
        return thrownText([&] { StampedSegmentedReduction(plan, in, output, offsets, stream); });
    };
    EXPECT_EQ(refusal(nullptr, values), "StampedSegmentedReduction requires a compiled segmented reduction descriptor.");
    // The trailing extent of 4 still fits elementsPerValue, which leaves the dtype as the only
    // mismatch.
    EXPECT_EQ(refusal(compiled, VexaTest::gpuTensor(DataType::FP16, {kCapacity, 4})),
              "Segmented-reduction tensor dtypes do not match the compiled descriptor.");
    EXPECT_EQ(refusal(compiled, VexaTest::gpuTensor(DataType::FP32, {kCapacity, 3})),
              "Segmented-reduction elements-per-value metadata does not match the input tensor shape.");
    // Works on a copy because the stage above shares ownership of the original descriptor.
    auto product = std::make_shared<CompiledSegmentedReduction>(*compiled);
    product->op = ExprOp::RSUM;
    EXPECT_EQ(refusal(product, values), "Unsupported segmented-reduction op.");
}

}  // namespace
