// Value reductions and arg-min/max inside stamped fused equations, run on the emulated GPU against a
// host reference: alone, chained with element-wise stages on both sides, into caller tensors, and the
// refusals of the stamp functions.
#include "Emulation/StampedReductions/ReductionStampingSupport.h"

#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace {

using namespace VexaImplementation;
using namespace ReductionStampingTest;
using VexaTest::thrownText;

// Stamps compiled equations against real tensors, runs the resulting plans and compares what they
// wrote with hostReduce, which repeats the reduction in doubles. Where several float types are
// tested, inputs are first rounded to the type, and the host rounds again after the element-wise
// step, so both sides reduce the same numbers. Values are compared within a tolerance, indices
// exactly. A plan's stages and output shapes can be checked as soon as it is stamped, but output
// contents are read only after run().
enum class HostOp { Sum, Mean, Max, Min, ArgMax, ArgMin, SumSquares, Norm2 };

/// The reduction of row-major `values` of `dims` over `axes`, in the row-major order of the input
/// dims with every reduced axis set to 1. Arg results are flat indices over the reduced axes (the
/// highest reduced axis fastest), the first of equal values winning.
std::vector<double> hostReduce(const std::vector<double> &values, const std::vector<uint64_t> &dims,
                               const std::vector<uint64_t> &axes, HostOp op) {
    // Reduced axes stay in the shape with extent 1, so {3, 50, 4} over axis 1 gives {3, 1, 4} and
    // 12 results. An empty `axes` reduces nothing here, so callers must list every axis they mean.
    std::vector<uint64_t> outDims = dims;
    for (const uint64_t axis : axes)
        outDims[axis] = 1;
    uint64_t outCount = 1, groupSize = 1;
    for (const uint64_t d : outDims)
        outCount *= d;
    // The number of inputs behind one result, needed only as the divisor of the mean: 33 for {33,
    // 5} over axis 0.
    for (const uint64_t axis : axes)
        groupSize *= dims[axis];
    std::vector<double> result(outCount, 0.0);
    // NaN marks a group that has seen no value yet. A start of 0 would beat every value of an
    // all-negative group in a maximum.
    std::vector<double> best(outCount, std::numeric_limits<double>::quiet_NaN());
    std::vector<uint64_t> coordinate(dims.size(), 0);
    for (size_t flat = 0; flat < values.size(); ++flat) {
        uint64_t rest = flat;
        // Peels coordinates off from the last dimension, which varies fastest. With dims {3, 50,
        // 4}, flat 207 leaves 207 % 4 = 3, then 51 % 50 = 1, then 1, so the coordinate is {1, 1,
        // 3}.
        for (size_t k = dims.size(); k-- > 0;) {
            coordinate[k] = rest % dims[k];
            rest /= dims[k];
        }
        uint64_t out = 0, local = 0;
        for (size_t k = 0; k < dims.size(); ++k) {
            const bool reduced = std::find(axes.begin(), axes.end(), k) != axes.end();
            // A reduced axis multiplies `out` by 1 and adds 0, so all members of a group land on
            // one slot. For {1, 1, 3} above, with axis 1 reduced, `out` goes 1, 1, 7 and `local`
            // ends at 1. Since k ascends, the order in which `axes` lists the axes does not affect
            // `local`.
            out = out * outDims[k] + (reduced ? 0 : coordinate[k]);
            if (reduced)
                local = local * dims[k] + coordinate[k];
        }
        const double v = values[flat];
        switch (op) {
            case HostOp::Sum:
            case HostOp::Mean:
                result[out] += v;
                break;
            case HostOp::SumSquares:
            case HostOp::Norm2:
                result[out] += v * v;
                break;
            case HostOp::Max:
            case HostOp::ArgMax:
                // The strict comparison is what keeps the earliest of equal values. `best` has to
                // be tracked apart from `result`, because for ArgMax `result` holds an index that
                // cannot be compared with v.
                if (std::isnan(best[out]) || v > best[out]) {
                    best[out] = v;
                    result[out] = op == HostOp::Max ? v : static_cast<double>(local);
                }
                break;
            case HostOp::Min:
            case HostOp::ArgMin:
                if (std::isnan(best[out]) || v < best[out]) {
                    best[out] = v;
                    result[out] = op == HostOp::Min ? v : static_cast<double>(local);
                }
                break;
        }
    }
    for (double &r : result) {
        // The division and the square root apply to the finished accumulation, so they wait until
        // every element has been added.
        if (op == HostOp::Mean)
            r /= static_cast<double>(groupSize);
        if (op == HostOp::Norm2)
            r = std::sqrt(r);
    }
    return result;
}

double toleranceOf(DataType dtype) {
    // The tolerance widens as the type's precision falls; any type not named here gets 7e-2.
    return dtype == DataType::FP32 ? 2e-5 : dtype == DataType::FP16 ? 2e-3 : dtype == DataType::BF16 ? 1e-2 : 7e-2;
}

void expectNear(const std::vector<double> &actual, const std::vector<double> &expected, double tolerance) {
    // The loop indexes `expected` by the size of `actual`, so the sizes must agree first. A failed
    // ASSERT leaves only this helper, and the calling test carries on.
    ASSERT_EQ(actual.size(), expected.size());
    // The factor 1 + |expected| makes the tolerance absolute near 0 and relative for large values:
    // at 2e-5, an expected 100 allows a difference of 0.00202.
    for (size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], tolerance * (1.0 + std::fabs(expected[i]))) << "element " << i;
}

struct ReductionCase {
    const char *name;
    std::function<Expression(const Expression &)> build;
    std::vector<uint64_t> dims;
    // The axes for hostReduce, kept apart from those inside `build` because {} means every axis to
    // reduce_sum but none to the host.
    std::vector<uint64_t> axes;
    HostOp op;
    // The shape after squeezing. The host keeps a squeezed axis as 1, which leaves the flat order
    // unchanged, so {5} and {1, 5} still compare element by element.
    std::vector<uint64_t> outputDims;
};

// Each case reduces a value computed by a fused stage before it, so the reduction reads a stage
// output and the plan must order it after its producer.
TEST(ReductionStages, ReductionsOfAnExpressionRunAgainstAHostReference) {
    const std::vector<ReductionCase> cases = {
        {"sum over the last axis", [](const Expression &v) { return v.reduce_sum({1}); }, {6, 37}, {1}, HostOp::Sum,
         {6, 1}},
        {"mean over the first axis, squeezed", [](const Expression &v) { return v.reduce_mean({0}, {0}); }, {33, 5},
         {0}, HostOp::Mean, {5}},
        {"max over the middle axis", [](const Expression &v) { return v.reduce_max({1}); }, {3, 50, 4}, {1},
         HostOp::Max, {3, 1, 4}},
        {"min over two separated axes", [](const Expression &v) { return v.reduce_min({0, 2}); }, {4, 3, 9}, {0, 2},
         HostOp::Min, {1, 3, 1}},
        {"sum of every axis", [](const Expression &v) { return v.reduce_sum({}); }, {7, 300}, {0, 1}, HostOp::Sum,
         {1, 1}},
        {"L2 norm over the last axis", [](const Expression &v) { return v.reduce_norm2({1}); }, {5, 64}, {1},
         HostOp::Norm2, {5, 1}},
    };
    for (const DataType dtype : {DataType::FP32, DataType::FP16, DataType::BF16}) {
        for (const ReductionCase &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + TensorDescriptor::getElementTypeName(dtype));
            const Expression x = Expression::input("x");
            const FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"y", c.build(x * 0.5 + 0.25)}}), 0);
            uint64_t count = 1;
            for (const uint64_t d : c.dims)
                count *= d;
            // The host starts from the rounded inputs; otherwise the error of encoding them to
            // FP16 or BF16 would be counted against the reduction.
            const std::vector<double> xs = quantized(dtype, scattered(count));
            const Tensor xt = deviceValues(dtype, c.dims, xs);
            Stream stream(0);
            StampedExecutionPlan plan = equation.stamp({{"x", xt}}, stream);
            // An ASSERT rather than an EXPECT, since the next checks index stage 1.
            ASSERT_EQ(plan.getStages().size(), 2u);
            EXPECT_EQ(plan.getStages()[1].kind, StampedExecutionStageKind::Reduction);
            EXPECT_EQ(plan.getStages()[1].dependency_stage_indices, (std::vector<uint32_t>{0}));
            const Tensor y = plan.getOutputs().at("y");
            EXPECT_EQ(y.getDimensions(), c.outputDims);
            plan.run();
            // The fused stage rounds x * 0.5 + 0.25 to the stage's type before the reduction reads it.
            std::vector<double> inner;
            for (const double v : xs)
                inner.push_back(v * 0.5 + 0.25);
            inner = quantized(dtype, inner);
            expectNear(hostValues(y), hostReduce(inner, c.dims, c.axes, c.op), toleranceOf(dtype));
        }
    }
}

// exp(x - max) / sum(exp(x - max)) over rows: fused, reduction, fused (broadcast), reduction, fused.
TEST(ReductionStages, ReductionOutputsFeedBroadcastingStages) {
    const Expression x = Expression::input("x");
    // Subtracting the row maximum keeps the exponents at or below 0, so each term is at most 1 and
    // a row's sum is at least about 1. The reduced axis is kept, which lets {9, 1} broadcast
    // against {9, 130}.
    const Expression shifted = (x - x.reduce_max({1})).exp();
    const FusedEquation equation =
        FusedEquation::compile(VexaTest::outputsOf({{"p", shifted / shifted.reduce_sum({1})}}), 0);
    const std::vector<uint64_t> dims{9, 130};
    const std::vector<double> xs = scattered(9 * 130, 6.0, 7);
    const Tensor xt = deviceValues(DataType::FP32, dims, xs);
    Stream stream(0);
    StampedExecutionPlan plan = equation.stamp({{"x", xt}}, stream);
    plan.run();
    const std::vector<double> p = hostValues(plan.getOutputs().at("p"));
    // Holds one maximum per row, so r indexes it directly. It comes from FP32-rounded values while
    // the loop below uses unrounded ones; the shift cancels between numerator and total, so the
    // mismatch does not matter.
    const std::vector<double> rowMax = hostReduce(quantized(DataType::FP32, xs), dims, {1}, HostOp::Max);
    for (uint64_t r = 0; r < 9; ++r) {
        // The row's total must be complete before any of its elements can be divided, hence two
        // passes over the columns.
        double total = 0;
        for (uint64_t c = 0; c < 130; ++c)
            total += std::exp(xs[r * 130 + c] - rowMax[r]);
        for (uint64_t c = 0; c < 130; ++c)
            ASSERT_NEAR(p[r * 130 + c], std::exp(xs[r * 130 + c] - rowMax[r]) / total, 1e-6) << r << "," << c;
    }
}

// An exact match of indices depends on the host and the GPU comparing the same rounded values and
// agreeing on which of two equal values wins.
TEST(ReductionStages, ArgReductionsGiveIndicesOverTheReducedAxes) {
    struct ArgCase {
        const char *name;
        // Selects argmax or argmin in the equation and the matching host operation together.
        bool max;
        std::vector<uint64_t> dims;
        std::vector<uint64_t> axes;
        // Reduced axes to drop from the output shape; when empty they remain with extent 1.
        std::vector<uint64_t> squeeze;
        std::vector<uint64_t> outputDims;
    };
    // With two reduced axes the index counts over both: in {3, 5, 7} over {1, 2}, the coordinates
    // (2, 3) give 2 * 7 + 3 = 17, and results range from 0 to 34.
    const std::vector<ArgCase> cases = {
        {"argmax of rows", true, {8, 41}, {1}, {1}, {8}},
        {"argmin of columns", false, {41, 8}, {0}, {}, {1, 8}},
        {"argmax over two axes", true, {3, 5, 7}, {1, 2}, {}, {3, 1, 1}},
    };
    for (const DataType dtype : {DataType::FP32, DataType::FP16}) {
        for (const ArgCase &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + TensorDescriptor::getElementTypeName(dtype));
            const Expression x = Expression::input("x");
            const Expression arg = c.max ? (x * 2.0).argmax(c.axes, c.squeeze) : (x * 2.0).argmin(c.axes, c.squeeze);
            const FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"i", arg}}), 0);
            uint64_t count = 1;
            for (const uint64_t d : c.dims)
                count *= d;
            const std::vector<double> xs = quantized(dtype, scattered(count, 100.0, 3));
            const Tensor xt = deviceValues(dtype, c.dims, xs);
            Stream stream(0);
            StampedExecutionPlan plan = equation.stamp({{"x", xt}}, stream);
            EXPECT_EQ(plan.getStages().back().kind, StampedExecutionStageKind::ArgMinMax);
            plan.run();
            const Tensor indices = plan.getOutputs().at("i");
            EXPECT_EQ(indices.getDataType(), DataType::UINT32);
            EXPECT_EQ(indices.getDimensions(), c.outputDims);
            std::vector<double> doubled = xs;
            for (double &v : doubled)
                v *= 2.0;
            // Doubling only raises the exponent at these magnitudes, at most 200, so this rounding
            // leaves the values as they are and merely mirrors what the stage stores.
            const std::vector<double> expected =
                hostReduce(quantized(dtype, doubled), c.dims, c.axes, c.max ? HostOp::ArgMax : HostOp::ArgMin);
            const std::vector<uint32_t> actual = VexaTest::readTensor<uint32_t>(indices);
            ASSERT_EQ(actual.size(), expected.size());
            for (size_t i = 0; i < actual.size(); ++i)
                EXPECT_EQ(actual[i], static_cast<uint32_t>(expected[i])) << i;
        }
    }
}

// The reduction reads the input with no fused stage ahead of it. It computes the shape {4, 1}; the
// accepted shapes {1, 4} and {4} hold the same four values in the same order.
TEST(ReductionStages, CallerTensorsAndRequestedShapes) {
    const Expression x = Expression::input("x");
    const FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"y", x.reduce_sum({1})}}), 0);
    const std::vector<double> xs = scattered(4 * 6);
    const Tensor xt = deviceValues(DataType::FP32, {4, 6}, xs);
    const std::vector<double> expected = hostReduce(xs, {4, 6}, {1}, HostOp::Sum);
    Stream stream(0);

    // A requested shape that differs only by singletons is adopted.
    StampedExecutionPlan requested = equation.stamp({{"x", xt}}, stream, {}, {}, {{"y", {1, 4}}});
    EXPECT_EQ(requested.getOutputs().at("y").getDimensions(), (std::vector<uint64_t>{1, 4}));
    requested.run();
    expectNear(hostValues(requested.getOutputs().at("y")), expected, 1e-5);

    // A caller tensor is written directly.
    const Tensor caller = VexaTest::gpuTensor(DataType::FP32, {4});
    StampedExecutionPlan direct = equation.stamp({{"x", xt}}, stream, {}, {{"y", caller}});
    // A single stage shows that no separate copy into the caller's tensor follows the reduction.
    EXPECT_EQ(direct.getStages().size(), 1u);
    direct.run();
    expectNear(hostValues(caller), expected, 1e-5);

    // Refusals of the stamp function.
    const Tensor otherGpu(TensorPlacement(TensorPlacement::MemDevices::GPU, 1), TensorDescriptor(DataType::FP32, {4, 1}));
    // Type and shape match the computed output, so only the device can cause this refusal. The
    // tensor lives on GPU 1, so the test needs a second device.
    EXPECT_EQ(thrownText([&] { equation.stamp({{"x", xt}}, stream, {}, {{"y", otherGpu}}); }),
              "Preallocated reduction output tensor placement does not match the reduction input placement.");
    // Here device and shape match and only the type differs: the result is not converted to suit
    // the caller.
    EXPECT_EQ(thrownText([&] { equation.stamp({{"x", xt}}, stream, {}, {{"y", VexaTest::gpuTensor(DataType::FP16, {4, 1})}}); }),
              "Preallocated reduction output tensor dtype does not match the compiled reduction output dtype.");
    // {4, 2} holds 8 elements against the 4 computed, so adding or dropping singletons cannot turn
    // one into the other.
    EXPECT_EQ(thrownText([&] { equation.stamp({{"x", xt}}, stream, {}, {}, {{"y", {4, 2}}}); }),
              "Requested output shape [4, 2] does not match the output shape the equation computes, [4, 1].");
}

}  // namespace
