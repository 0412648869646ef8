/*
 * Puts Reshape and Flatten between probe layers and checks that they pass on the same GPU memory
 * under other dimensions, forward for features and backward for gradients. Connecting the layers
 * sets up these tensors, so the first test makes no forward call. It wires one layer at a time
 * through ViewGraph; the second test chains both layers and lets a layer further down replace or
 * withdraw the gradient.
 */
#include "DeepLearning/Implementation/Layers/Utility/MetadataOnlyReshape.h"

#include "Layers/Framework/LayerTestDoubles.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <memory>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

using Dims = std::vector<uint64_t>;

/// producer -> layer -> consumer, connected; returns the text thrown on connection, if any.
struct ViewGraph {
    // Must stay ahead of the probes, which are constructed with it: members are initialised in
    // declaration order.
    CallLog log;
    ProbeLayer producer{"producer", log}, consumer{"consumer", log};
    std::string connectionFailure;

    // Catches a refusal by the layer's connection to the consumer; an exception from the
    // producer's connection leaves the constructor instead.
    ViewGraph(Layer &layer, Dims inputDimensions) {
        producer.makeSource(gpuTensor(DataType::FP32, inputDimensions), Stream(0));
        producer.wantsGradient = true;
        producer.connectToNextLayer(&layer);
        connectionFailure = thrownText([&] { layer.connectToNextLayer(&consumer); });
    }
};

}  // namespace

TEST(MetadataOnlyReshape, OutputsAndErrorOutputsAreViews) {
    Reshape reshape({0, 6});
    Flatten flattenTo2(2), flattenTo1(1), flattenTo4(4);
    // The 0 in {0, 6} keeps the input's dimension at that position, so {32, 2, 3} becomes {32, 6}.
    // Flatten folds trailing dimensions until the given number is left: 2 * 3 * 4 = 24 for two, 8
    // * 24 = 192 for one.
    const struct {
        Layer *layer;
        Dims input;
        Dims output;
    } cases[] = {
        {&reshape, {32, 2, 3}, {32, 6}},
        {&flattenTo2, {8, 2, 3, 4}, {8, 24}},
        {&flattenTo1, {8, 2, 3, 4}, {192}},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.layer->getType());
        ViewGraph graph(*testCase.layer, testCase.input);
        ASSERT_EQ(graph.connectionFailure, "<no exception>");
        const Tensor output = testCase.layer->getFeatureOutput().value();
        EXPECT_EQ(output.getDimensions(), testCase.output);
        EXPECT_EQ(output.getMemPtr<void>(), graph.producer.getFeatureOutput()->getMemPtr<void>());
        const Tensor gradient = graph.producer.getErrorInput().value();
        // The address is compared further down as well, since a copy could have the right shape
        // too.
        EXPECT_TRUE(gradient == graph.consumer.getErrorOutput().value());
        EXPECT_EQ(gradient.getDimensions(), testCase.input);
        EXPECT_EQ(gradient.getMemPtr<void>(), graph.consumer.getErrorOutput()->getMemPtr<void>());
        EXPECT_EQ(testCase.layer->logicalByteCountForward(0) + testCase.layer->logicalByteCountBackward(0), 0u);
    }
    EXPECT_EQ(reshape.getNewDimensions(), (Dims{32, 6}));

    // Four dimensions into four is refused because the check is strict: 4 < 4 is false.
    ViewGraph refused(flattenTo4, {8, 2, 3, 4});
    EXPECT_TRUE(isFailedCheck(refused.connectionFailure, "toNumDimensions < inputDimensions.size()"))
        << refused.connectionFailure;
}

TEST(MetadataOnlyReshape, ErrorInputReplacementsRunBackThroughTheWholeChain) {
    for (const bool withdraw : {false, true}) {
        SCOPED_TRACE(withdraw ? "withdrawn" : "replaced");
        CallLog log;
        ProbeLayer producer("producer", log), writer("writer", log), sink("sink", log);
        Reshape reshape({0, 3, 4});
        Flatten flatten(2);
        producer.makeSource(gpuTensor(DataType::FP32, {5, 12}), Stream(0));
        producer.wantsGradient = true;
        // The writer hands its own error input upwards (an in-place gradient), or, not connected to
        // back-propagated errors, withdraws the gradient.
        writer.inPlaceGradient = !withdraw;
        if (withdraw)
            writer.setConnectToBackPropErrorIn(false);
        // Connected front to back, so the upstream layers are already wired when the writer meets
        // the sink, and its replacement has to travel back through them.
        producer.connectToNextLayer(&reshape);
        reshape.connectToNextLayer(&flatten);
        flatten.connectToNextLayer(&writer);
        writer.connectToNextLayer(&sink);

        if (withdraw) {
            for (Layer *layer : {(Layer *)&producer, (Layer *)&reshape, (Layer *)&flatten})
                EXPECT_FALSE(layer->getErrorInput().has_value()) << layer->getType();
            EXPECT_FALSE(reshape.getErrorOutput().has_value());
            // Entries are optional tensors; an empty last one means the producer was told of the
            // withdrawal.
            ASSERT_FALSE(producer.replacementsSeen.empty());
            EXPECT_FALSE(producer.replacementsSeen.back().has_value());
            continue;
        }
        const Tensor buffer = sink.getErrorOutput().value();
        EXPECT_TRUE(writer.getErrorOutput().value() == buffer);
        for (Layer *layer : {(Layer *)&producer, (Layer *)&reshape, (Layer *)&flatten}) {
            EXPECT_TRUE(layer->getErrorInput().value() == buffer) << layer->getType();
            EXPECT_EQ(layer->getErrorInput()->getMemPtr<void>(), buffer.getMemPtr<void>()) << layer->getType();
        }
        EXPECT_EQ(producer.getErrorInput()->getDimensions(), (Dims{5, 12}));
        EXPECT_EQ(flatten.getErrorOutput()->getDimensions(), (Dims{5, 3, 4}));

        // Forward and backward only hand the calls on.
        for (Layer *layer : {(Layer *)&producer, (Layer *)&reshape, (Layer *)&flatten, (Layer *)&writer, (Layer *)&sink}) {
            layer->compile();
            layer->initialize();
        }
        producer.forward(std::nullopt, false, 5);
        // Started at flatten, the call must pass through reshape to reach the producer. A lost or
        // doubled hand-over would show as a missing or repeated probe entry in the log.
        flatten.backward(flatten.getErrorInput(), 5);
        EXPECT_EQ(log.entries, (std::vector<std::string>{"producer.infer", "writer.infer", "sink.infer",
                                                         "producer.backProp"}));
    }
}
