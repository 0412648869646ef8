// Gradients of reductions and scans, built by reverse-mode differentiation, stamped and run on the
// emulated GPU, checked against central finite differences of the stamped forward plan: dense and
// segmented minima and maxima (min/max backward stages), running maxima (the scan backward
// stage), segmented sums and means (segmented broadcasts) and running sums.
#include "Emulation/StampedReductions/ReductionStampingSupport.h"

#include "Utilities/Expression/Autodiff/BackwardConstruction.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <string>

namespace {

using namespace VexaImplementation;
using namespace ReductionStampingTest;

/// Distinct values 0.1 apart in a shuffled order, so every minimum and maximum is strict and a small
/// step never changes a winner.
std::vector<double> separated(size_t n, uint32_t seed) {
    std::vector<double> values(n);
    for (size_t i = 0; i < n; ++i)
        values[i] = 0.1 * static_cast<double>(i) - 0.05 * static_cast<double>(n);
    uint32_t state = seed;
    for (size_t i = n; i > 1; --i) {
        state = state * 1664525u + 1013904223u;
        std::swap(values[i - 1], values[(state >> 8) % i]);
    }
    return values;
}

struct GradientCase {
    const char *name;
    /// y from the inputs x and (when the case is ragged) offsets.
    std::function<Expression(const Expression &x, const Expression &offsets)> forward;
    std::vector<uint64_t> xDims;
    /// Empty for dense cases; otherwise uint32 row offsets into the rows of x.
    std::vector<uint32_t> offsets;
    /// The stage the backward plan must hold.
    StampedExecutionStageKind backwardKind;
};

/// L(x) = sum(dy * y(x)); its gradient from the stamped backward plan against (L(x + h) - L(x - h)) / 2h
/// per element, from the stamped forward plan rerun on perturbed inputs. With offsets, only the
/// packed rows some batch row covers are compared (the others belong to no row).
void checkAgainstFiniteDifferences(const GradientCase &c) {
    SCOPED_TRACE(c.name);
    const bool ragged = !c.offsets.empty();
    const Expression x = Expression::input("x"), offsets = Expression::input("offsets");
    const PhysicalOutputs forward = VexaTest::outputsOf({{"y", c.forward(x, offsets)}});
    const FusedEquation forwardEquation = FusedEquation::compile(forward, 0);

    const uint64_t count = std::accumulate(c.xDims.begin(), c.xDims.end(), uint64_t{1}, std::multiplies<>());
    std::vector<double> xs = separated(count, 17);
    Tensor xt = deviceValues(DataType::FP32, c.xDims, xs);
    FusedEquation::TensorMap inputs{{"x", xt}};
    InputDimsMap dims{{"x", c.xDims}};
    if (ragged) {
        inputs["offsets"] = VexaTest::deviceTensor(DataType::UINT32, {c.offsets.size()}, c.offsets);
        dims["offsets"] = {c.offsets.size()};
    }
    Stream stream(0);
    StampedExecutionPlan forwardPlan = forwardEquation.stamp(inputs, stream);
    const Tensor y = forwardPlan.getOutputs().at("y");
    const std::vector<double> dy = scattered(y.getTotalNumElements(), 1.0, 23);

    const auto loss = [&](const std::vector<double> &at) {
        const std::vector<float> asFloat(at.begin(), at.end());
        EXPECT_EQ(cudaMemcpy(xt.getMemPtr<void>(), asFloat.data(), asFloat.size() * sizeof(float), cudaMemcpyHostToDevice),
                  cudaSuccess);
        forwardPlan.run();
        const std::vector<double> ys = hostValues(y);
        double total = 0.0;
        // An empty row's minimum or maximum is an infinite identity that no element moves.
        for (size_t i = 0; i < ys.size(); ++i)
            if (std::isfinite(ys[i]))
                total += dy[i] * ys[i];
        return total;
    };
    const double h = 1e-2;
    std::vector<double> numeric(count);
    for (uint64_t i = 0; i < count; ++i) {
        std::vector<double> probe = xs;
        probe[i] = xs[i] + h;
        const double up = loss(probe);
        probe[i] = xs[i] - h;
        numeric[i] = (up - loss(probe)) / (2.0 * h);
    }
    loss(xs);

    const PhysicalOutputs backward = buildBackwardOutputs(forward, {"x"}, std::string("dy"), dims, false);
    const FusedEquation backwardEquation = FusedEquation::compile(backward, 0);
    FusedEquation::TensorMap backwardInputs = inputs;
    backwardInputs["dy"] = deviceValues(DataType::FP32, y.getDimensions(), dy);
    StampedExecutionPlan backwardPlan = backwardEquation.stamp(backwardInputs, stream);
    EXPECT_TRUE(std::any_of(backwardPlan.getStages().begin(), backwardPlan.getStages().end(),
                            [&](const StampedExecutionStage &stage) { return stage.kind == c.backwardKind; }));
    backwardPlan.run();
    const Tensor gradient = backwardPlan.getOutputs().at("x_grad");
    ASSERT_EQ(gradient.getDimensions(), c.xDims);
    const std::vector<double> analytic = hostValues(gradient);
    const uint64_t compared = ragged ? c.offsets.back() * (count / c.xDims.front()) : count;
    for (uint64_t i = 0; i < compared; ++i)
        ASSERT_NEAR(analytic[i], numeric[i], 2e-3 * (1.0 + std::fabs(numeric[i]))) << "element " << i;
}

TEST(BackwardStages, DenseMinMaxReductionGradientsMatchFiniteDifferences) {
    checkAgainstFiniteDifferences({"max over the last axis", [](const Expression &x, const Expression &) {
                                       return x.reduce_max({1});
                                   }, {4, 6}, {}, StampedExecutionStageKind::ReduceMinMaxBackward});
    checkAgainstFiniteDifferences({"min over two axes, squeezed", [](const Expression &x, const Expression &) {
                                       return x.reduce_min({0, 2}, {0, 2});
                                   }, {3, 4, 5}, {}, StampedExecutionStageKind::ReduceMinMaxBackward});
    checkAgainstFiniteDifferences({"max of everything", [](const Expression &x, const Expression &) {
                                       return x.reduce_max({});
                                   }, {5, 7}, {}, StampedExecutionStageKind::ReduceMinMaxBackward});
}

TEST(BackwardStages, ScanGradientsMatchFiniteDifferences) {
    checkAgainstFiniteDifferences({"running maximum of rows", [](const Expression &x, const Expression &) {
                                       return x.scan(ScanOp::Max, -1, true);
                                   }, {3, 9}, {}, StampedExecutionStageKind::ScanMinMaxBackward});
    checkAgainstFiniteDifferences({"running minimum of a vector", [](const Expression &x, const Expression &) {
                                       return x.scan(ScanOp::Min, -1, true);
                                   }, {20}, {}, StampedExecutionStageKind::ScanMinMaxBackward});
    checkAgainstFiniteDifferences({"running sum of rows", [](const Expression &x, const Expression &) {
                                       return x.scan(ScanOp::Sum, -1, true);
                                   }, {4, 8}, {}, StampedExecutionStageKind::Scan});
    checkAgainstFiniteDifferences({"exclusive running sum", [](const Expression &x, const Expression &) {
                                       return x.scan(ScanOp::Sum, -1, false);
                                   }, {2, 13}, {}, StampedExecutionStageKind::Scan});
}

// Scans over rows of lengths [3, 0, 5, 1] of 11 packed values.
TEST(BackwardStages, SegmentedScanGradientsMatchFiniteDifferences) {
    const std::vector<uint32_t> offsets{0, 3, 3, 8, 9};
    checkAgainstFiniteDifferences({"segmented running sum", [](const Expression &x, const Expression &o) {
                                       return x.segmentedScan(o, ScanOp::Sum, true);
                                   }, {11}, offsets, StampedExecutionStageKind::Scan});
    checkAgainstFiniteDifferences({"segmented running maximum", [](const Expression &x, const Expression &o) {
                                       return x.segmentedScan(o, ScanOp::Max, true);
                                   }, {11}, offsets, StampedExecutionStageKind::ScanMinMaxBackward});
}

// Sums and means come back through broadcasting fused stages; the reductions run forward.
TEST(BackwardStages, SumAndMeanGradientsMatchFiniteDifferences) {
    checkAgainstFiniteDifferences({"sum over the last axis", [](const Expression &x, const Expression &) {
                                       return x.reduce_sum({1});
                                   }, {3, 10}, {}, StampedExecutionStageKind::FusedKernel});
    checkAgainstFiniteDifferences({"mean over the first axis, squeezed", [](const Expression &x, const Expression &) {
                                       return x.reduce_mean({0}, {0});
                                   }, {6, 4}, {}, StampedExecutionStageKind::FusedKernel});
}

// Rows of lengths [3, 0, 5, 1] over 11 packed rows of 4 values.
TEST(BackwardStages, SegmentedReductionGradientsMatchFiniteDifferences) {
    const std::vector<uint32_t> offsets{0, 3, 3, 8, 9};
    for (const ExprOp op : {ExprOp::SEGMENTED_REDUCE_MAX, ExprOp::SEGMENTED_REDUCE_MIN, ExprOp::SEGMENTED_REDUCE_SUM,
                            ExprOp::SEGMENTED_REDUCE_MEAN}) {
        const std::string name = "segmented " + std::to_string(static_cast<int>(op));
        checkAgainstFiniteDifferences({name.c_str(),
                                       [op](const Expression &x, const Expression &o) {
                                           return Expression::segmentedReduceWithRaggedMetadata(x, o, op, 4, 11, 4);
                                       },
                                       {11, 4}, offsets,
                                       op == ExprOp::SEGMENTED_REDUCE_MAX || op == ExprOp::SEGMENTED_REDUCE_MIN
                                           ? StampedExecutionStageKind::ReduceMinMaxBackward
                                           : StampedExecutionStageKind::SegmentedBroadcast});
    }
}

}  // namespace
