// Scans inside stamped fused equations, run on the emulated GPU against a host reference: running
// sums, products and extremes along the last axis (one plain scan or one per row), an arg scan paired
// with its values, scans over ragged rows, and what stamping refuses.
#include "Emulation/StampedReductions/ReductionStampingSupport.h"

#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using namespace VexaImplementation;
using namespace ReductionStampingTest;
using VexaTest::thrownText;

// Runs scans through stamped plans and compares them with hostScan, which folds each run of values
// in doubles by means of combine. Equal rows are described by rowBounds and ragged ones by their
// own offsets, so both go through the same host loop. Elements that no run covers stay NaN in the
// reference, and expectCovered passes over them. The paired arg scan is checked by its properties
// instead of a host index list, and the last test checks the messages of refused stamps.
double combine(ScanOp op, double a, double b) {
    switch (op) {
        case ScanOp::Sum:
            return a + b;
        case ScanOp::Product:
            return a * b;
        case ScanOp::Min:
            return std::min(a, b);
        default:
            return std::max(a, b);
    }
}

/// Scans every run [begin, end) of `values` on its own; exclusive sums start from 0.
std::vector<double> hostScan(const std::vector<double> &values, const std::vector<uint64_t> &bounds, ScanOp op,
                             bool inclusive, bool reverse) {
    // NaN survives only where no run writes, which tells an uncovered element apart from a
    // computed 0.
    std::vector<double> out(values.size(), std::numeric_limits<double>::quiet_NaN());
    for (size_t s = 0; s + 1 < bounds.size(); ++s) {
        // Signed on purpose: a reverse scan of a run that begins at 0 steps to -1 to end its loop,
        // which an unsigned index could not represent.
        const int64_t begin = static_cast<int64_t>(bounds[s]), end = static_cast<int64_t>(bounds[s + 1]);
        const int64_t first = reverse ? end - 1 : begin, step = reverse ? -1 : 1;
        double running = 0.0;
        bool started = false;
        // Both bounds are tested because the loop runs in either direction. For an empty run a
        // forward scan starts at `end` and a reverse one at begin - 1, so neither writes anything.
        for (int64_t i = first; i >= begin && i < end; i += step) {
            // An exclusive result is stored before the element is folded in, an inclusive one
            // after. For {1, 2, 3} the sums are 0, 1, 3 exclusive and 1, 3, 6 inclusive; in
            // reverse, exclusive gives 5, 3, 0. The leading 0 suits only sums, so exclusive scans
            // here use ScanOp::Sum.
            if (!inclusive)
                out[i] = started ? running : 0.0;
            // The first value seeds the accumulator instead of being combined with 0.0, which
            // would turn every product into 0 and lift the maximum of an all-negative run to 0.
            running = started ? combine(op, running, values[i]) : values[i];
            started = true;
            if (inclusive)
                out[i] = running;
        }
    }
    return out;
}

std::vector<uint64_t> rowBounds(uint64_t rows, uint64_t length) {
    std::vector<uint64_t> bounds;
    // Goes up to and including `rows`, as n runs need n + 1 bounds: 3 rows of 17 give {0, 17, 34,
    // 51}.
    for (uint64_t r = 0; r <= rows; ++r)
        bounds.push_back(r * length);
    return bounds;
}

// Elements whose expected value is NaN are not compared, so whatever the GPU leaves there is
// accepted; the sizes must still match.
void expectCovered(const std::vector<double> &actual, const std::vector<double> &expected, double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        if (!std::isnan(expected[i]))
            ASSERT_NEAR(actual[i], expected[i], tolerance * (1.0 + std::fabs(expected[i]))) << "element " << i;
}

// Each scan reads the output of a fused stage before it; [1, n] runs one plain scan, the others one
// scan per row.
TEST(ScanStages, ScansAlongTheLastAxisRunAgainstAHostReference) {
    struct ScanCase {
        const char *name;
        ScanOp op;
        bool inclusive;
        std::vector<uint64_t> dims;
    };
    const std::vector<ScanCase> cases = {
        {"inclusive sum of rows", ScanOp::Sum, true, {5, 37}},
        {"exclusive sum of one row", ScanOp::Sum, false, {1, 300}},
        {"running maximum of length-1 rows", ScanOp::Max, true, {4, 1}},
        {"running minimum of a vector", ScanOp::Min, true, {129}},
        {"running product of rows", ScanOp::Product, true, {3, 12}},
    };
    for (const DataType dtype : {DataType::FP32, DataType::FP16}) {
        for (const ScanCase &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + TensorDescriptor::getElementTypeName(dtype));
            const Expression x = Expression::input("x");
            // Inputs lie in [-1, 1], so the factors of a product stay within [0.75, 1.25]. Over 12
            // elements the result remains between about 0.03 and 14.6, far from overflow or
            // underflow even in FP16.
            const Expression inner = c.op == ScanOp::Product ? x * 0.25 + 1.0 : x * 0.5 + 0.25;
            const FusedEquation equation =
                FusedEquation::compile(VexaTest::outputsOf({{"y", inner.scan(c.op, -1, c.inclusive)}}), 0);
            uint64_t count = 1;
            for (const uint64_t d : c.dims)
                count *= d;
            const std::vector<double> xs = quantized(dtype, scattered(count, 1.0, 11));
            Stream stream(0);
            StampedExecutionPlan plan = equation.stamp({{"x", deviceValues(dtype, c.dims, xs)}}, stream);
            ASSERT_EQ(plan.getStages().size(), 2u);
            EXPECT_EQ(plan.getStages()[1].kind, StampedExecutionStageKind::Scan);
            EXPECT_EQ(plan.getStages()[1].dependency_stage_indices, (std::vector<uint32_t>{0}));
            plan.run();
            const Tensor y = plan.getOutputs().at("y");
            EXPECT_EQ(y.getDimensions(), c.dims);
            std::vector<double> staged;
            for (const double v : xs)
                staged.push_back(c.op == ScanOp::Product ? v * 0.25 + 1.0 : v * 0.5 + 0.25);
            // The fused stage stores its result in `dtype` before the scan reads it, so the host
            // has to round at the same point.
            staged = quantized(dtype, staged);
            const uint64_t length = c.dims.back();
            const double tolerance = dtype == DataType::FP32 ? 1e-5 : 1e-2;
            // Dividing the element count by the last extent yields the number of rows for any
            // rank: {5, 37} has 5, and the vector {129} has 1.
            expectCovered(hostValues(y), hostScan(staged, rowBounds(count / length, length), c.op, c.inclusive, false),
                          tolerance);
        }
    }
}

// A running maximum and its arg scan form one stage: the indices are the stage's primary output and
// the values are gathered from them.
TEST(ScanStages, PairedArgScanGivesIndicesAndValues) {
    const Expression x = Expression::input("x");
    const auto [values, indices] = x.scanWithIndices(ScanOp::Max, -1, true);
    const FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"v", values}, {"i", indices}}), 0);
    const std::vector<uint64_t> dims{3, 17};
    const std::vector<double> xs = scattered(3 * 17, 5.0, 4);
    Stream stream(0);
    StampedExecutionPlan plan = equation.stamp({{"x", deviceValues(DataType::FP32, dims, xs)}}, stream);
    // Both outputs must come from one stage; two would mean that the values and the indices were
    // scanned separately.
    ASSERT_EQ(plan.getStages().size(), 1u);
    EXPECT_EQ(plan.getStages()[0].kind, StampedExecutionStageKind::Scan);
    plan.run();
    const Tensor v = plan.getOutputs().at("v"), i = plan.getOutputs().at("i");
    EXPECT_EQ(i.getDataType(), DataType::UINT32);
    const std::vector<double> expected = hostScan(xs, rowBounds(3, 17), ScanOp::Max, true, false);
    const std::vector<double> gathered = hostValues(v);
    const std::vector<uint32_t> winners = VexaTest::readTensor<uint32_t>(i);
    for (size_t k = 0; k < expected.size(); ++k) {
        // The expected values come from unrounded doubles while the GPU read FP32, so the
        // comparison allows a few units in the last place.
        ASSERT_FLOAT_EQ(gathered[k], expected[k]) << k;
        // A flat index into the whole input, inside the element's own row and not after it.
        ASSERT_LT(winners[k], xs.size());
        // Together these checks bound the winner to the part of the row already scanned: element
        // 20 is row 1, column 3, so its index must lie in 17..20. Ties need no rule, since any
        // index holding the expected value passes.
        EXPECT_EQ(winners[k] / 17, k / 17) << k;
        EXPECT_LE(winners[k], k);
        EXPECT_FLOAT_EQ(xs[winners[k]], expected[k]) << k;
    }
}

// Rows of lengths [3, 0, 5, 1] over 11 packed values; the two values past the last offset belong to
// no row.
TEST(ScanStages, SegmentedScansRunOverRaggedRows) {
    const std::vector<uint32_t> offsets32{0, 3, 3, 8, 9};
    // The same offsets widened to 64 bits, used both as the host's bounds and as the contents of
    // the UINT64 tensor.
    const std::vector<uint64_t> bounds(offsets32.begin(), offsets32.end());
    const std::vector<double> xs = quantized(DataType::FP32, scattered(11, 2.0, 9));
    const Tensor xt = deviceValues(DataType::FP32, {11}, xs);
    // The equation is the same for both offset widths; only the tensor bound at stamping differs.
    for (const DataType offsetType : {DataType::UINT32, DataType::UINT64}) {
        const Tensor ot = offsetType == DataType::UINT32
                              ? VexaTest::deviceTensor(DataType::UINT32, {5}, offsets32)
                              : VexaTest::deviceTensor(DataType::UINT64, {5}, std::vector<uint64_t>(bounds));
        for (const bool reverse : {false, true}) {
            for (const bool inclusive : {true, false}) {
                SCOPED_TRACE(std::string(TensorDescriptor::getElementTypeName(offsetType)) + (reverse ? " reverse" : "") +
                             (inclusive ? " inclusive" : " exclusive"));
                const Expression x = Expression::input("x"), o = Expression::input("offsets");
                const FusedEquation equation = FusedEquation::compile(
                    VexaTest::outputsOf({{"y", x.segmentedScan(o, ScanOp::Sum, inclusive, reverse)}}), 0);
                Stream stream(0);
                StampedExecutionPlan plan = equation.stamp({{"x", xt}, {"offsets", ot}}, stream);
                EXPECT_EQ(plan.getStages().back().kind, StampedExecutionStageKind::Scan);
                plan.run();
                std::vector<double> expected = hostScan(xs, bounds, ScanOp::Sum, inclusive, reverse);
                // Cuts both sides to the 9 covered elements. The host's NaN entries fall away, so
                // expectCovered then compares every remaining one, and nothing is claimed about
                // the two values past the last offset.
                expected.resize(9);
                std::vector<double> actual = hostValues(plan.getOutputs().at("y"));
                actual.resize(9);
                expectCovered(actual, expected, 1e-5);
            }
        }
    }
}

// Compiling takes no shapes, so an axis can be judged only at stamping, when the input's rank is
// known. That is why both equations compile outside the checked call.
TEST(ScanStages, StampingRefusesScansTheStageCannotRun) {
    const Expression x = Expression::input("x");
    Stream stream(0);
    const Tensor xt = deviceValues(DataType::FP32, {3, 4}, scattered(12));
    // Axis 0 exists in {3, 4} but is not the last one, so its elements are not contiguous.
    const FusedEquation firstAxis = FusedEquation::compile(VexaTest::outputsOf({{"y", x.scan(ScanOp::Sum, 0, true)}}), 0);
    EXPECT_EQ(thrownText([&] { firstAxis.stamp({{"x", xt}}, stream); }),
              "Expression scan currently supports only the final contiguous axis.");
    // Rank 2 has the axes 0 and 1, so 2 is the first value out of range.
    const FusedEquation pastTheRank = FusedEquation::compile(VexaTest::outputsOf({{"y", x.scan(ScanOp::Sum, 2, true)}}), 0);
    EXPECT_EQ(thrownText([&] { pastTheRank.stamp({{"x", xt}}, stream); }),
              "Expression scan axis is out of range for input rank.");
}

}  // namespace
