/*
 * Checks the Pooling layer against a plain host implementation, forward and backward, for maximum
 * and average pooling. A geometry supplies the shapes both to the reference and to a graph of
 * producer, pooling and consumer. Building the graph wires it, and a separate start compiles and
 * initializes it, which lets the tests look at the wiring or provoke a refusal between the two.
 * Gradients are written into the pooling's error input and read back at the producer.
 */
#include "DeepLearning/Implementation/Layers/NeuralNetwork/Pooling.h"

#include "Layers/Framework/LayerTestDoubles.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

using Dims = std::vector<uint64_t>;

// Shapes are ordered batch, channels, height, width, and the pairs hold the vertical value first.
// The output is written out by hand as an independent check: height 6 with window 3, stride 2 and
// padding 1 gives (6 + 2 - 3) / 2 + 1 = 3, rounding the division down. It stays empty where no
// output is compared.
struct Geometry {
    Dims input;
    uint32_t window[2], stride[2], padding[2];
    Dims output;
};

/// Forward and backward of one pooling type on the host: max routes each gradient to its window's
/// maximum, average spreads it over the window's non-padding elements.
struct ReferencePooling {
    // Held by reference, so the geometry must outlive this object.
    const Geometry &g;
    bool max;

    template <typename Visit>
    void forEachWindow(Visit visit) const {
        const uint64_t planes = g.input[0] * g.input[1], h = g.input[2], w = g.input[3];
        for (uint64_t plane = 0; plane < planes; ++plane)
            for (uint64_t oy = 0; oy < g.output[2]; ++oy)
                for (uint64_t ox = 0; ox < g.output[3]; ++ox) {
                    std::vector<uint64_t> members;
                    for (uint64_t ky = 0; ky < g.window[0]; ++ky)
                        for (uint64_t kx = 0; kx < g.window[1]; ++kx) {
                            // Signed because a window may begin in the padding: with padding 1 the
                            // first row is 0 - 1 = -1. The cast comes before the subtraction,
                            // which would otherwise wrap around.
                            const int64_t y = int64_t(oy * g.stride[0] + ky) - g.padding[0];
                            const int64_t x = int64_t(ox * g.stride[1] + kx) - g.padding[1];
                            // Padding positions are left out, so the corner window of the 5x5 case
                            // has 4 members instead of 9.
                            if (y >= 0 && x >= 0 && y < int64_t(h) && x < int64_t(w))
                                members.push_back(plane * h * w + uint64_t(y) * w + uint64_t(x));
                        }
                    visit((plane * g.output[2] + oy) * g.output[3] + ox, members);
                }
    }
    std::vector<float> forward(const std::vector<float> &x) const {
        std::vector<float> y(g.output[0] * g.output[1] * g.output[2] * g.output[3]);
        forEachWindow([&](uint64_t out, const std::vector<uint64_t> &members) {
            // The starting maximum lies far below the test data, so the first member replaces it.
            float value = max ? -1e30f : 0.0f;
            for (const uint64_t i : members)
                value = max ? std::max(value, x[i]) : value + x[i];
            // Divides by the real members, not the window area; the corner window above is divided
            // by 4.
            y[out] = max ? value : value / float(members.size());
        });
        return y;
    }
    std::vector<float> backward(const std::vector<float> &x, const std::vector<float> &dy) const {
        std::vector<float> dx(x.size(), 0.0f);
        forEachWindow([&](uint64_t out, const std::vector<uint64_t> &members) {
            if (max) {
                // Needs a window with at least one member. The strict comparison keeps the first
                // of equal values.
                uint64_t best = members[0];
                for (const uint64_t i : members)
                    best = x[i] > x[best] ? i : best;
                // Added, not assigned, because overlapping windows can share the same maximum.
                dx[best] += dy[out];
            } else {
                for (const uint64_t i : members)
                    dx[i] += dy[out] / float(members.size());
            }
        });
        return dx;
    }
};

struct PoolingGraph {
    CallLog log;
    Stream stream{0};
    ProbeLayer producer{"producer", log}, consumer{"consumer", log};
    Pooling pooling;

    PoolingGraph(Pooling::Type type, const Geometry &g, Tensor input, bool wantsGradient = true)
        : pooling(type, g.window[0], g.window[1], g.stride[0], g.stride[1], g.padding[0], g.padding[1]) {
        producer.makeSource(input, stream);
        producer.wantsGradient = wantsGradient;
        producer.connectToNextLayer(&pooling);
        pooling.connectToNextLayer(&consumer);
    }
    void start() {
        for (Layer *layer : {(Layer *)&producer, (Layer *)&pooling, (Layer *)&consumer}) {
            layer->compile();
            layer->initialize();
        }
    }
};

// Values differ as long as count is not a multiple of 37, which leaves no ties for the maximum.
// For 16 elements, index 1 gives 37 % 16 = 5 and so 5 * 0.25 - 3 = -1.75.
std::vector<float> distinctValues(uint64_t count) {
    std::vector<float> values(count);
    for (uint64_t i = 0; i < count; ++i)
        values[i] = float((i * 37) % count) * 0.25f - 3.0f;
    return values;
}

}  // namespace

TEST(Pooling, MaxAndAverageMatchTheReferenceForwardAndBackward) {
    const Geometry geometries[] = {
        {{1, 1, 4, 4}, {2, 2}, {2, 2}, {0, 0}, {1, 1, 2, 2}},
        {{1, 1, 5, 5}, {3, 3}, {2, 2}, {1, 1}, {1, 1, 3, 3}},
        {{2, 3, 6, 5}, {3, 2}, {2, 1}, {1, 0}, {2, 3, 3, 4}},
    };
    for (const Geometry &g : geometries) {
        for (const Pooling::Type type : {Pooling::Type::MAX, Pooling::Type::AVERAGE}) {
            const ReferencePooling reference{g, type == Pooling::Type::MAX};
            SCOPED_TRACE(std::string(reference.max ? "max " : "average ") + std::to_string(g.input[2]) + "x" +
                         std::to_string(g.input[3]));
            const std::vector<float> x = distinctValues(g.input[0] * g.input[1] * g.input[2] * g.input[3]);
            PoolingGraph graph(type, g, deviceTensor<float>(DataType::FP32, g.input, x));
            // Connecting the layers already creates the output tensor, so its shape can be checked
            // before anything is compiled.
            ASSERT_EQ(graph.pooling.getFeatureOutput()->getDimensions(), g.output);
            graph.start();
            graph.producer.forward(std::nullopt, false, uint32_t(g.input[0]));
            const std::vector<float> y = readTensor<float>(graph.pooling.getFeatureOutput().value());
            const std::vector<float> expectedY = reference.forward(x);
            for (size_t i = 0; i < y.size(); ++i)
                EXPECT_NEAR(y[i], expectedY[i], 1e-5) << i;

            // Distinct gradients make one that is routed to the wrong window visible.
            const std::vector<float> dy = distinctValues(y.size());
            Tensor gradient = graph.pooling.getErrorInput().value();
            gradient.copyFromAsync(deviceTensor<float>(DataType::FP32, g.output, dy), graph.stream);
            graph.pooling.backward(gradient, uint32_t(g.input[0]));
            const std::vector<float> dx = readTensor<float>(graph.producer.getErrorInput().value());
            const std::vector<float> expectedDx = reference.backward(x, dy);
            for (size_t i = 0; i < dx.size(); ++i)
                EXPECT_NEAR(dx[i], expectedDx[i], 1e-5) << i;
        }
    }
}

TEST(Pooling, RefusalsCleanupAndABackwardWithoutErrorOutput) {
    // Height 2 is refused against window 3 although padding would raise it to 4, so the check uses
    // the unpadded height. It happens while wiring, where the input shape first becomes known.
    const Geometry tall{{1, 1, 2, 4}, {3, 2}, {1, 1}, {1, 0}, {}};
    const std::string tooTall = thrownText(
        [&] { PoolingGraph graph(Pooling::Type::MAX, tall, gpuTensor(DataType::FP32, tall.input)); });
    EXPECT_TRUE(isFailedCheck(tooTall, "inputHeight >= windowHeight")) << tooTall;

    // Padding equal to the window would let the first window cover rows -2 and -1 and hold no
    // input element. Wiring accepts this and compile refuses it.
    const Geometry padded{{1, 1, 4, 4}, {2, 2}, {2, 2}, {2, 0}, {}};
    PoolingGraph paddedGraph(Pooling::Type::MAX, padded, gpuTensor(DataType::FP32, padded.input));
    const std::string padding = thrownText([&] { paddedGraph.pooling.compile(); });
    EXPECT_TRUE(isFailedCheck(padding, "verticalPadding < windowHeight")) << padding;

    const Geometry g{{1, 1, 4, 4}, {2, 2}, {2, 2}, {0, 0}, {1, 1, 2, 2}};
    PoolingGraph fp64(Pooling::Type::MAX, g, gpuTensor(DataType::FP64, g.input));
    EXPECT_EQ(thrownText([&] { fp64.pooling.compile(); }),
              "Pooling supports FP16, FP32, and BF16 tensors with the cuDNN pooling API; got fp64");

    EXPECT_TRUE(isFailedCheck(thrownText([] { Pooling pooling(Pooling::Type::MAX, 2, 2, 0, 2, 0, 0); }),
                              "verticalStride > 0"));

    // No gradient requested upstream: none is requested downstream either, so the backward walk ends
    // here. Cleanup then allows a new compile.
    PoolingGraph graph(Pooling::Type::AVERAGE, g, deviceTensor<float>(DataType::FP32, g.input, distinctValues(16)), false);
    EXPECT_FALSE(graph.pooling.getErrorOutput().has_value());
    graph.start();
    graph.producer.forward(std::nullopt, false, 1);
    // The error input is empty here, so the backward has to accept a missing gradient.
    graph.pooling.backward(graph.pooling.getErrorInput(), 1);
    EXPECT_FALSE(graph.pooling.getErrorInput().has_value());
    // 16 input floats and 4 output floats of 4 bytes each, counted although no gradient is passed
    // on.
    EXPECT_EQ(graph.pooling.logicalByteCountBackward(0), 64u + 16u) << "the feature input and output it reads";
    graph.pooling.cleanup();
    EXPECT_FALSE(graph.pooling.isCompiled());
    // Only the pooling is prepared again; its neighbours stay initialized and the connections
    // remain usable.
    graph.pooling.compile();
    graph.pooling.initialize();
    graph.producer.forward(std::nullopt, false, 1);
    EXPECT_EQ(readTensor<float>(graph.pooling.getFeatureOutput().value()),
              (ReferencePooling{g, false}.forward(distinctValues(16))));
}
