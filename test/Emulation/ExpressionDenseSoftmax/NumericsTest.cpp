// Softmax and log-softmax built from fused equations, forward and backward, on the emulated GPU
// against a float64 host reference: every storage-type pairing, rows of length 1, wide rows, rows of
// large magnitude (finite only because the row maximum is subtracted) and rows of equal values.
#include "Emulation/ExpressionDenseSoftmax/DenseSoftmaxTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using namespace DenseSoftmaxTest;
using ReductionStampingTest::hostValues;
using ReductionStampingTest::scattered;

struct Shape {
    uint64_t rows, channels;
};

// Row 0 (when there are at least three rows) holds values near +1000, row 1 values near -1000 and
// row 2 one repeated value; the rest are spread over [-6, 6].
std::vector<double> logits(const Shape &shape, uint32_t seed) {
    std::vector<double> values = scattered(shape.rows * shape.channels, 6.0, seed);
    if (shape.rows >= 3) {
        for (uint64_t c = 0; c < shape.channels; ++c) {
            values[c] = 1000.0 + values[c];
            values[shape.channels + c] = -1000.0 + values[shape.channels + c];
            values[2 * shape.channels + c] = 1000.0;
        }
    }
    return values;
}

/// Softmax or log-softmax of each row in double.
std::vector<double> hostForward(const std::vector<double> &x, const Shape &shape, bool logSoftmax) {
    std::vector<double> y(x.size());
    for (uint64_t r = 0; r < shape.rows; ++r) {
        const double *row = x.data() + r * shape.channels;
        double rowMax = row[0];
        for (uint64_t c = 1; c < shape.channels; ++c)
            rowMax = std::max(rowMax, row[c]);
        double total = 0;
        for (uint64_t c = 0; c < shape.channels; ++c)
            total += std::exp(row[c] - rowMax);
        for (uint64_t c = 0; c < shape.channels; ++c)
            y[r * shape.channels + c] =
                logSoftmax ? row[c] - rowMax - std::log(total) : std::exp(row[c] - rowMax) / total;
    }
    return y;
}

/// dx of each row in double: y (dy - sum(y dy)) for softmax, dy - exp(y) sum(dy) for log-softmax.
std::vector<double> hostBackward(const std::vector<double> &y, const std::vector<double> &dy, const Shape &shape,
                                 bool logSoftmax) {
    std::vector<double> dx(y.size());
    for (uint64_t r = 0; r < shape.rows; ++r) {
        double rowSum = 0;
        for (uint64_t c = 0; c < shape.channels; ++c) {
            const uint64_t i = r * shape.channels + c;
            rowSum += logSoftmax ? dy[i] : y[i] * dy[i];
        }
        for (uint64_t c = 0; c < shape.channels; ++c) {
            const uint64_t i = r * shape.channels + c;
            dx[i] = logSoftmax ? dy[i] - std::exp(y[i]) * rowSum : y[i] * (dy[i] - rowSum);
        }
    }
    return dx;
}

/// One rounding to `dtype` at the end plus the FP32 arithmetic before it, relative to the magnitude.
double tolerance(DataType dtype) {
    switch (dtype) {
        case DataType::FP32: return 2e-5;
        case DataType::FP16: return 2e-3;
        case DataType::BF16: return 1.6e-2;
        default: return 1.3e-1;
    }
}

void expectClose(const std::vector<double> &actual, const std::vector<double> &expected, double relative,
                 double absolute) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        ASSERT_TRUE(std::isfinite(actual[i])) << "element " << i;
        ASSERT_NEAR(actual[i], expected[i], absolute + relative * std::fabs(expected[i])) << "element " << i;
    }
}

struct TypeCase {
    DataType input;
    std::optional<DataType> output;
};

const std::vector<TypeCase> typeCases = {
    {DataType::FP32, std::nullopt},   {DataType::FP16, std::nullopt},     {DataType::BF16, std::nullopt},
    {DataType::FP16, DataType::FP32}, {DataType::BF16, DataType::FP16},   {DataType::FP32, DataType::BF16},
    {DataType::FP16, DataType::FP8_E4M3},
};
const ExpressionDenseSoftmaxKind bothKinds[] = {ExpressionDenseSoftmaxKind::softmax,
                                                ExpressionDenseSoftmaxKind::logSoftmax};
const std::vector<Shape> shapes = {{1, 1}, {5, 1}, {7, 65}, {3, 1000}, {33, 257}};

std::string caseName(const ExpressionDenseSoftmaxDescriptor &d) {
    return toString(d.kind) + " " + TensorDescriptor::getElementTypeName(d.inputDType) + "->" +
           TensorDescriptor::getElementTypeName(d.effectiveOutputDType()) + " [" + std::to_string(d.outerSize) + ", " +
           std::to_string(d.channelCount) + "]";
}

TEST(ExpressionDenseSoftmaxNumerics, ForwardMatchesTheHostReference) {
    Stream stream(0);
    for (const ExpressionDenseSoftmaxKind kind : bothKinds) {
        for (const TypeCase &types : typeCases) {
            for (const Shape &shape : shapes) {
                const ExpressionDenseSoftmaxDescriptor d =
                    descriptorOf(shape.rows, shape.channels, types.input, types.output, kind);
                SCOPED_TRACE(caseName(d));
                const ExpressionDenseSoftmaxPlan plan = ExpressionDenseSoftmax::instance().prepareForward(d, 0);
                const std::vector<double> xs = rounded(d.inputDType, logits(shape, 3));
                const Tensor x = roundedDeviceValues(d.inputDType, {shape.rows, shape.channels}, xs);
                const Tensor y = VexaTest::gpuTensor(d.effectiveOutputDType(), {shape.rows, shape.channels});
                ExpressionDenseSoftmax::instance().forward(plan, {x, y}, stream);
                stream.synchronize();
                const std::vector<double> expected = hostForward(xs, shape, d.isLogSoftmax());
                const double relative = tolerance(d.effectiveOutputDType());
                // Softmax values are at most 1: an absolute band covers the rounding of small ones.
                expectClose(hostValues(y), expected, relative, d.isLogSoftmax() ? relative : relative * 0.5);
                if (shape.channels == 1) {
                    for (const double v : hostValues(y))
                        ASSERT_EQ(v, d.isLogSoftmax() ? 0.0 : 1.0);
                }
                if (shape.rows >= 3) {  // the row of equal values
                    for (uint64_t c = 0; c < shape.channels; ++c)
                        ASSERT_NEAR(hostValues(y)[2 * shape.channels + c],
                                    d.isLogSoftmax() ? -std::log(double(shape.channels)) : 1.0 / double(shape.channels),
                                    relative * (d.isLogSoftmax() ? std::log(double(shape.channels)) + 1 : 1.0));
                }
            }
        }
    }
}

TEST(ExpressionDenseSoftmaxNumerics, BackwardMatchesTheHostReference) {
    Stream stream(0);
    for (const ExpressionDenseSoftmaxKind kind : bothKinds) {
        for (const TypeCase &types : typeCases) {
            for (const Shape &shape : shapes) {
                const ExpressionDenseSoftmaxDescriptor d =
                    descriptorOf(shape.rows, shape.channels, types.input, types.output, kind);
                SCOPED_TRACE(caseName(d));
                const DataType e = d.effectiveOutputDType();
                const ExpressionDenseSoftmaxPlan plan = ExpressionDenseSoftmax::instance().prepareBackward(d, 0);
                // y as a forward pass stores it; dy spread over [-2, 2].
                const std::vector<double> ys =
                    rounded(e, hostForward(rounded(d.inputDType, logits(shape, 5)), shape, d.isLogSoftmax()));
                const std::vector<double> dys = rounded(e, scattered(ys.size(), 2.0, 11));
                const Tensor y = roundedDeviceValues(e, {shape.rows, shape.channels}, ys);
                const Tensor dy = roundedDeviceValues(e, {shape.rows, shape.channels}, dys);
                const Tensor dx = VexaTest::gpuTensor(d.inputDType, {shape.rows, shape.channels});
                ExpressionDenseSoftmax::instance().backward(plan, {y, dy, dx}, stream);
                stream.synchronize();
                const std::vector<double> expected = hostBackward(ys, dys, shape, d.isLogSoftmax());
                // The row sum is exact to FP32; dx is rounded once, to the input type. Terms of
                // magnitude up to 2 cancel, so the absolute band scales with them.
                double scale = 0;
                for (size_t i = 0; i < dys.size(); ++i)
                    scale = std::max(scale, std::fabs(dys[i]));
                const double relative = tolerance(d.inputDType);
                expectClose(hostValues(dx), expected, relative, relative * scale * 0.5 + 1e-6 * shape.channels);
            }
        }
    }
}

// The sum over a 1000-wide row of exp(x - max) and the forward-then-backward chain: with dy = 1
// everywhere the softmax gradient is zero and the log-softmax gradient is 1 - channels * y.
TEST(ExpressionDenseSoftmaxNumerics, ForwardFeedsBackwardOnOneStream) {
    Stream stream(0);
    const Shape shape{4, 1000};
    for (const ExpressionDenseSoftmaxKind kind : bothKinds) {
        const ExpressionDenseSoftmaxDescriptor d =
            descriptorOf(shape.rows, shape.channels, DataType::FP32, std::nullopt, kind);
        SCOPED_TRACE(toString(kind));
        const ExpressionDenseSoftmaxPlan forwardPlan = ExpressionDenseSoftmax::instance().prepareForward(d, 0);
        const ExpressionDenseSoftmaxPlan backwardPlan = ExpressionDenseSoftmax::instance().prepareBackward(d, 0);
        const std::vector<double> xs = rounded(DataType::FP32, logits(shape, 9));
        const Tensor x = roundedDeviceValues(DataType::FP32, {shape.rows, shape.channels}, xs);
        const Tensor y = VexaTest::gpuTensor(DataType::FP32, {shape.rows, shape.channels});
        const Tensor dy = roundedDeviceValues(DataType::FP32, {shape.rows, shape.channels},
                                       std::vector<double>(shape.rows * shape.channels, 1.0));
        const Tensor dx = VexaTest::gpuTensor(DataType::FP32, {shape.rows, shape.channels});
        ExpressionDenseSoftmax::instance().forward(forwardPlan, {x, y}, stream);
        ExpressionDenseSoftmax::instance().backward(backwardPlan, {y, dy, dx}, stream);
        stream.synchronize();
        const std::vector<double> p = hostForward(xs, shape, false);
        std::vector<double> expected(p.size(), 0.0);
        if (d.isLogSoftmax())
            for (size_t i = 0; i < p.size(); ++i)
                expected[i] = 1.0 - double(shape.channels) * p[i];
        expectClose(hostValues(dx), expected, 1e-4, 1e-5);
    }
}

}  // namespace
