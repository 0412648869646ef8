/*
 * Checks the softmax layer on the GPU against a double-precision reference, in three
 * floating-point element types, and checks what it refuses. A small graph puts the layer between a
 * producer that acts as the source and a consumer whose error output serves as the incoming
 * gradient. Values go up as floats converted to the tested type and come back as floats, so one
 * reference serves all three types. The remaining tests cover the mode in which the loss computes
 * the backward pass, the errors raised while wiring, and the cleanup and recompile cycle.
 */
#include "DeepLearning/Implementation/Layers/Activation/Softmax.h"

#include "LayerTestDoubles.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <cmath>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

/// Values of one element type, built from and read back as floats.
struct TypedValues {
    DataType dataType;
    // Absolute bound for one output element, wider for the coarser types. The checks scale it
    // where errors can add up.
    double tolerance;

    // Converts each float to the element type before the upload, which is where rounding happens.
    // Types other than FP16 and BF16 are uploaded as plain floats, so FP32 is the one further type
    // this struct can describe.
    Tensor upload(std::vector<uint64_t> dims, const std::vector<float> &values) const {
        switch (dataType) {
            case DataType::FP16: {
                std::vector<__half> converted;
                for (const float value : values)
                    converted.push_back(__float2half(value));
                return deviceTensor<__half>(dataType, dims, converted);
            }
            case DataType::BF16: {
                std::vector<__nv_bfloat16> converted;
                for (const float value : values)
                    converted.push_back(__float2bfloat16(value));
                return deviceTensor<__nv_bfloat16>(dataType, dims, converted);
            }
            default:
                return deviceTensor<float>(dataType, dims, values);
        }
    }
    // Widening FP16 or BF16 to float is exact, so reading back adds no error to what the device
    // computed.
    std::vector<float> download(const Tensor &tensor) const {
        std::vector<float> values;
        if (dataType == DataType::FP16)
            for (const __half value : readTensor<__half>(tensor))
                values.push_back(__half2float(value));
        else if (dataType == DataType::BF16)
            for (const __nv_bfloat16 value : readTensor<__nv_bfloat16>(tensor))
                values.push_back(__bfloat162float(value));
        else
            values = readTensor<float>(tensor);
        return values;
    }
    /// What the device sees of `values` after rounding to the element type.
    std::vector<float> rounded(const std::vector<float> &values) const { return download(upload({values.size()}, values)); }
};

// A producer, the softmax under test and a consumer, wired and ready to run once constructed. The
// log is declared before the probes because they are constructed with it.
struct SoftmaxGraph {
    CallLog log;
    Stream stream{0};
    ProbeLayer producer{"producer", log}, consumer{"consumer", log};
    Softmax softmax;

    SoftmaxGraph(Tensor input, bool external) : softmax(external) {
        // The source tensor and the wish for a gradient are set before connecting, since the
        // wiring decides from them which tensors the layers share.
        producer.makeSource(input, stream);
        producer.wantsGradient = true;
        producer.connectToNextLayer(&softmax);
        softmax.connectToNextLayer(&consumer);
        for (Layer *layer : {(Layer *)&producer, (Layer *)&softmax, (Layer *)&consumer}) {
            layer->compile();
            layer->initialize();
        }
    }
};

}  // namespace

// Shape {4, 3, 10} gives 4 x 3 = 12 independent rows of 10 classes, so the test also shows that
// leading dimensions beyond the first are treated as rows.
TEST(Softmax, RowsOverTheLastDimensionMatchTheReferenceForwardAndBackward) {
    const std::vector<uint64_t> dims = {4, 3, 10};
    const uint32_t rows = 12, classes = 10;
    std::vector<float> input(rows * classes), gradient(rows * classes);
    for (uint32_t i = 0; i < input.size(); ++i) {
        input[i] = std::sin(0.7f * i) * 3.0f;
        gradient[i] = std::cos(0.3f * i);
    }
    for (const TypedValues &type : {TypedValues{DataType::FP32, 1e-5}, TypedValues{DataType::FP16, 2e-3},
                                    TypedValues{DataType::BF16, 1.6e-2}}) {
        SCOPED_TRACE(TensorDescriptor::getElementTypeName(type.dataType));
        SoftmaxGraph graph(type.upload(dims, input), false);
        graph.producer.forward(std::nullopt, false, 4);
        const std::vector<float> output = type.download(graph.consumer.getFeatureInput().value());

        // The gradient is written into the tensor the wiring already shares between consumer and
        // softmax. The copy is queued on the stream that was given to the producer as its source
        // stream.
        Tensor dy = graph.consumer.getErrorOutput().value();
        dy.copyFromAsync(type.upload(dims, gradient), graph.stream);
        graph.softmax.backward(dy, 4);
        const std::vector<float> dx = type.download(graph.producer.getErrorInput().value());

        // The reference starts from the values as the device saw them, so rounding of the inputs
        // does not count against the tolerance.
        const std::vector<float> x = type.rounded(input), g = type.rounded(gradient);
        for (uint32_t row = 0; row < rows; ++row) {
            // Subtracting the row maximum makes the largest exponent 0 and its exponential 1,
            // which rules out overflow. The quotient is unchanged, because numerator and sum
            // shrink by the same factor.
            double maximum = -1e30, sum = 0, rowSum = 0;
            for (uint32_t c = 0; c < classes; ++c)
                maximum = std::max<double>(maximum, x[row * classes + c]);
            std::vector<double> y(classes);
            for (uint32_t c = 0; c < classes; ++c)
                sum += y[c] = std::exp(x[row * classes + c] - maximum);
            double dot = 0;
            for (uint32_t c = 0; c < classes; ++c) {
                y[c] /= sum;
                // The dot product of y and g gives the whole Jacobian product without building a
                // matrix: dx = y * (g - dot). For y = {0.5, 0.5} and g = {1, 0}, dot is 0.5 and dx
                // is {0.25, -0.25}.
                dot += y[c] * g[row * classes + c];
                rowSum += output[row * classes + c];
            }
            // Errors of all ten entries can add up in the sum, so the bound is ten times that of
            // one element, 1e-4 for FP32.
            EXPECT_NEAR(rowSum, 1.0, type.tolerance * classes) << "row " << row;
            for (uint32_t c = 0; c < classes; ++c) {
                const uint32_t i = row * classes + c;
                EXPECT_NEAR(output[i], y[c], type.tolerance) << i;
                EXPECT_NEAR(dx[i], y[c] * (g[i] - dot), type.tolerance * 4) << i;
            }
        }
    }
}

// One gradient tensor runs through the whole graph in this mode. Comparing tensors rather than
// values shows that the softmax neither allocates an error output of its own nor copies into one.
TEST(Softmax, ExternalBackwardHandsTheIncomingGradientUpstream) {
    SoftmaxGraph graph(gpuTensor(DataType::FP32, {2, 5}), true);
    EXPECT_TRUE(graph.softmax.isBackwardComputedExternally());
    const Tensor incoming = graph.consumer.getErrorOutput().value();
    EXPECT_TRUE(graph.producer.getErrorInput().value() == incoming);
    EXPECT_TRUE(graph.softmax.getErrorOutput().value() == incoming);
    graph.producer.forward(std::nullopt, false, 2);
    graph.softmax.backward(incoming, 2);
    // The producer is called back once and receives the very tensor the consumer passed in.
    ASSERT_EQ(graph.producer.errorInputsSeen.size(), 1u);
    EXPECT_TRUE(graph.producer.errorInputsSeen[0].value() == incoming);
}

TEST(Softmax, RefusedInputsAndCleanup) {
    CallLog log;
    Stream stream(0);
    const struct {
        DataType dataType;
        std::vector<uint64_t> dims;
        std::string expected;
        // True when the refusal is a failed check whose text quotes the condition; false when the
        // message must match word for word.
        bool failedCheck;
    } cases[] = {
        {DataType::FP8_E4M3, {2, 3}, "Softmax does not accept FP8 input tensors. Cast to FP16, BF16, or FP32 before Softmax.", false},
        {DataType::INT32, {2, 3}, "Softmax supports FP16, BF16, and FP32 input tensors.", false},
        {DataType::FP32, {6}, "featureInput.value().getDescriptor().getDimensions().size() >= 2", true},
    };
    for (const auto &testCase : cases) {
        ProbeLayer producer("producer", log), consumer("consumer", log);
        Softmax softmax;
        producer.makeSource(gpuTensor(testCase.dataType, testCase.dims), stream);
        producer.connectToNextLayer(&softmax);
        // Connecting the producer is accepted; the refusal comes when the softmax is connected
        // onward and has to set up its output.
        const std::string text = thrownText([&] { softmax.connectToNextLayer(&consumer); });
        if (testCase.failedCheck)
            EXPECT_TRUE(isFailedCheck(text, testCase.expected)) << text;
        else
            EXPECT_EQ(text, testCase.expected);
    }

    SoftmaxGraph graph(gpuTensor(DataType::FP32, {2, 5}), false);
    // For shape {2, 5} one example has 5 elements. The whole output is 2 x 5 x 4 = 40 bytes, the
    // amount by which the backward count exceeds the forward one.
    EXPECT_EQ(graph.softmax.floatingPointOperationsPerExampleForward(), 5u);
    EXPECT_EQ(graph.softmax.logicalByteCountBackward(0), graph.softmax.logicalByteCountForward(0) + 40)
        << "the backward pass also reads the output";
    graph.softmax.cleanup();
    EXPECT_FALSE(graph.softmax.isCompiled());
    EXPECT_TRUE(isFailedCheck(thrownText([&] { graph.producer.forward(std::nullopt, false, 2); }), "running"))
        << "a cleaned-up softmax refuses to run on its released descriptor";
    // Cleanup keeps the connections, so compiling and initializing again is enough to run the same
    // graph.
    graph.softmax.compile();
    graph.softmax.initialize();
    graph.producer.forward(std::nullopt, false, 2);
}
