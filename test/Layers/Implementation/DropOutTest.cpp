/*
 * Checks the DropOut layer by wiring it between a producer and a consumer and comparing tensors
 * read back to the host. A forward enters at the producer and travels downstream through the
 * layer; a gradient enters at the layer's error input and is read at the producer's error input.
 * The random mask is not known in advance, so the tests recover it from the zeros in the forward
 * output and demand the same zeros from the backward. Layers are wired first, then compiled and
 * initialized, and a backward that drops values needs a training forward ahead of it.
 */
#include "DeepLearning/Implementation/Layers/NeuralNetwork/DropOut.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include "Layers/Framework/LayerTestDoubles.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

/// A consumer that starts the backward walk from inside its forward, as a loss does once its labels
/// are in.
class EagerBackwardConsumer : public ProbeLayer {
   public:
    using ProbeLayer::ProbeLayer;
    void forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) override {
        ProbeLayer::forward(featureInput, validationPass, batchSize);
        // On a training pass the call goes out even while gradient is empty, so tests that start
        // their own backward later rely on an empty one not using up the forward's mask.
        if (!validationPass)
            previousLayer.value()->backward(gradient, batchSize);
    }
    std::optional<Tensor> gradient;
};

// The log is declared before the probes because members are built in declaration order and both
// probes take it in their initializers.
struct DropOutGraph {
    // 2048 elements are enough for the share of dropped values to stay close to the probability,
    // which the bounds in the first test need.
    static constexpr uint64_t rows = 64, columns = 32;
    CallLog log;
    Stream stream{0};
    ProbeLayer producer{"producer", log};
    EagerBackwardConsumer consumer{"consumer", log};
    DropOut dropOut;
    std::vector<float> input;

    DropOutGraph(float probability, bool training = true) : dropOut(probability, training) {
        // Inputs run from 1 to 7 and are never zero, so a zero in the output can only mean a
        // dropped element.
        for (uint64_t i = 0; i < rows * columns; ++i)
            input.push_back(1.0f + float(i % 7));
        producer.makeSource(deviceTensor<float>(DataType::FP32, {rows, columns}, input), stream);
        producer.wantsGradient = training;
        producer.connectToNextLayer(&dropOut);
        dropOut.connectToNextLayer(&consumer);
        // The casts give the braced list one element type; the loop then prepares the layers from
        // upstream to downstream.
        for (Layer *layer : {(Layer *)&producer, (Layer *)&dropOut, (Layer *)&consumer}) {
            layer->compile();
            layer->initialize();
        }
    }
    std::vector<float> output() { return readTensor<float>(dropOut.getFeatureOutput().value()); }
    /// Runs the backward of an all-ones gradient and returns what reaches the producer.
    std::vector<float> backwardOfOnes() {
        // With ones coming in, the result is the backward's factor for each element: 0 where
        // dropped, 2 where kept at probability 0.5, and 1 where the layer passes gradients
        // through.
        Tensor gradient = dropOut.getErrorInput().value();
        gradient.fill(1.0, stream);
        dropOut.backward(gradient, rows);
        return readTensor<float>(producer.getErrorInput().value());
    }
};

}  // namespace

TEST(DropOut, TrainingForwardDropsAndTheBackwardRegeneratesTheMask) {
    DropOutGraph graph(0.5f);
    // Tensor equality serves here as a test for sharing one tensor, so an active dropout must own
    // a separate output and leave the producer's values intact.
    EXPECT_FALSE(graph.dropOut.getFeatureOutput().value() == graph.dropOut.getFeatureInput().value());
    graph.producer.forward(std::nullopt, false, DropOutGraph::rows);
    // Read to the host now, because the validation pass below overwrites the layer's output.
    const std::vector<float> trained = graph.output();
    EXPECT_GT(graph.dropOut.logicalByteCountForward(0), 0u);

    // A validation pass between the training forward and its backward passes the input through and
    // leaves the pairing alone.
    graph.producer.forward(std::nullopt, true, DropOutGraph::rows);
    EXPECT_EQ(graph.output(), graph.input);
    const std::vector<float> gradient = graph.backwardOfOnes();

    uint64_t dropped = 0;
    for (size_t i = 0; i < trained.size(); ++i) {
        if (trained[i] == 0.0f) {
            ++dropped;
            EXPECT_EQ(gradient[i], 0.0f) << i;
        } else {
            // Survivors are scaled by 1 / (1 - 0.5) = 2 to keep the expected value, so an input of
            // 3 comes out as 6.
            EXPECT_FLOAT_EQ(trained[i], graph.input[i] * 2.0f) << i;
            EXPECT_FLOAT_EQ(gradient[i], 2.0f) << i;
        }
    }
    // About 1024 of 2048 drops are expected; integer division puts the limits at 682 and 1365, far
    // outside random variation.
    EXPECT_GT(dropped, trained.size() / 3);
    EXPECT_LT(dropped, trained.size() * 2 / 3);

    // The next training forward draws a new mask.
    graph.producer.forward(std::nullopt, false, DropOutGraph::rows);
    EXPECT_NE(graph.output(), trained);
}

TEST(DropOut, BackwardStartedInsideTheDownstreamForwardPairsWithThisForward) {
    DropOutGraph graph(0.5f);
    Tensor gradient = graph.dropOut.getErrorInput().value();
    gradient.fill(1.0, graph.stream);
    // Must be set before the forward, since the consumer hands it back from inside that call. The
    // layer therefore has to record the mask's sequence before it runs the consumer, or the nested
    // backward would find none.
    graph.consumer.gradient = gradient;
    graph.producer.forward(std::nullopt, false, DropOutGraph::rows);
    const std::vector<float> trained = graph.output();
    const std::vector<float> backward = readTensor<float>(graph.producer.getErrorInput().value());
    for (size_t i = 0; i < trained.size(); ++i)
        EXPECT_EQ(backward[i], trained[i] == 0.0f ? 0.0f : 2.0f) << i;
}

TEST(DropOut, PassThroughConfigurations) {
    {
        SCOPED_TRACE("probability 0 aliases both directions");
        DropOutGraph graph(0.0f);
        EXPECT_TRUE(graph.dropOut.getFeatureOutput().value() == graph.dropOut.getFeatureInput().value());
        EXPECT_TRUE(graph.dropOut.getErrorOutput().value() == graph.dropOut.getErrorInput().value());
        EXPECT_TRUE(graph.producer.getErrorInput().value() == graph.consumer.getErrorOutput().value());
        graph.producer.forward(std::nullopt, false, DropOutGraph::rows);
        EXPECT_EQ(graph.backwardOfOnes(), std::vector<float>(graph.input.size(), 1.0f));
        EXPECT_EQ(graph.dropOut.logicalByteCountForward(0), 0u);
    }
    {
        SCOPED_TRACE("switched off: a separate output filled by a copy, and a copying backward");
        DropOutGraph graph(0.5f);
        // Switched off after the graph was wired and initialized, so the separate output tensor
        // already exists and has to be filled even though nothing is dropped.
        graph.dropOut.setTrainingDropoutEnabled(false);
        EXPECT_FALSE(graph.dropOut.isTrainingDropoutEnabled());
        graph.producer.forward(std::nullopt, false, DropOutGraph::rows);
        EXPECT_EQ(graph.output(), graph.input);
        EXPECT_EQ(graph.backwardOfOnes(), std::vector<float>(graph.input.size(), 1.0f));
        EXPECT_EQ(graph.dropOut.logicalByteCountBackward(0), 0u);
    }
    {
        SCOPED_TRACE("inference-only layer");
        // The flag also clears the producer's wish for a gradient. Probability 0.5 has no effect
        // here, even on a pass that is not marked as validation.
        DropOutGraph graph(0.5f, false);
        EXPECT_TRUE(graph.dropOut.getFeatureOutput().value() == graph.dropOut.getFeatureInput().value());
        graph.producer.forward(std::nullopt, false, DropOutGraph::rows);
        EXPECT_EQ(graph.output(), graph.input);
    }
}

TEST(DropOut, RefusalsAndTheMissingForwardSequence) {
    // NaN compares false with everything, so it fails a check written as a required range, while a
    // test for being below 0 or above 1 would let it through.
    for (const float probability : {-0.25f, 1.5f, std::numeric_limits<float>::quiet_NaN()}) {
        const std::string text = thrownText([&] { DropOut dropOut(probability, true); });
        EXPECT_TRUE(isFailedCheck(text, "probabilityOfDroppingOut >= 0.0f") ||
                    isFailedCheck(text, "probabilityOfDroppingOut <= 1.0f"))
            << probability << ": " << text;
    }

    // Cleanup forgets the sequence of a forward whose backward has not run.
    DropOutGraph graph(0.5f);
    graph.producer.forward(std::nullopt, false, DropOutGraph::rows);
    graph.dropOut.cleanup();
    EXPECT_FALSE(graph.dropOut.isCompiled());
    // Prepared again so that the refusal below comes from the forgotten sequence and not from an
    // uncompiled layer. The wiring survives cleanup, as backwardOfOnes still finds both error
    // tensors.
    graph.dropOut.compile();
    graph.dropOut.initialize();
    EXPECT_EQ(thrownText([&] { graph.backwardOfOnes(); }), "DropOut backward is missing its forward Philox sequence.");

    CallLog log;
    ProbeLayer producer("producer", log), consumer("consumer", log);
    DropOut dropOut(0.5f, true);
    producer.makeSource(gpuTensor(DataType::INT32, {4, 4}), Stream(0));
    producer.connectToNextLayer(&dropOut);
    dropOut.connectToNextLayer(&consumer);
    // Connecting INT32 values is accepted; the data type is first refused at compile.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { dropOut.compile(); }),
                              "nativeKernelSupportsDataType(featureInput->getDataType())"));
}

TEST(DropOut, RaggedDropsOnlyTheActiveValuesAndWaitsForBothPorts) {
    // 16 packed values of 4 elements; the batch's two rows cover values 0-9: elements 0-39 active.
    constexpr uint64_t capacity = 16, width = 4;
    CallLog log;
    Stream stream(0);
    ProbeLayer values("values", log), partition("partition", log), consumer("consumer", log);
    DropOut dropOut(0.5f, true, true, DropOut::RaggedConfiguration{capacity, width});
    const std::vector<float> input(capacity * width, 2.0f);
    values.makeSource(deviceTensor<float>(DataType::FP32, {capacity, width}, input), stream);
    Tensor carrier = gpuTensor(DataType::UINT32, {1});
    // The row offsets are published as host state attached to the carrier, not written into its
    // single element. Offsets 0, 4, 10 give rows of 4 and 6 values, so 10 values are active.
    RowPartitionRuntime::publishValidatedHostState(carrier, RowPartitionDescriptor(2, capacity, 0, DataType::UINT32), 3,
                                                   {0, 4, 10});
    partition.makeSource(carrier, stream);
    values.wantsGradient = true;
    values.connectToNextLayer(&dropOut, 0, 0);
    partition.connectToNextLayer(&dropOut, 0, 1);
    dropOut.connectToNextLayer(&consumer);
    for (Layer *layer : {(Layer *)&values, (Layer *)&partition, (Layer *)&dropOut, (Layer *)&consumer}) {
        layer->compile();
        layer->initialize();
    }
    Tensor output = dropOut.getFeatureOutput().value();
    // With inputs of 2 the layer can write 0 or 4, so a surviving -1 proves that an element was
    // not touched.
    output.fill(-1.0, stream);

    partition.forward(std::nullopt, false, 2);
    EXPECT_EQ(log.entries.back(), "partition.infer") << "the partition alone runs nothing";
    values.forward(std::nullopt, false, 2);
    EXPECT_EQ(log.entries.back(), "consumer.infer");
    // The active count travels on with the output and is counted in packed values, 10, not in the
    // 40 elements.
    EXPECT_EQ(RowPartitionRuntime::getPublishedHostActiveValueCountIfAvailable(output), 10u);
    const std::vector<float> dropped = readTensor<float>(output);
    uint64_t zeros = 0;
    for (uint64_t i = 0; i < dropped.size(); ++i) {
        if (i >= 40)
            EXPECT_EQ(dropped[i], -1.0f) << "inactive value " << i << " is untouched";
        else if (dropped[i] == 0.0f)
            ++zeros;
        else
            EXPECT_EQ(dropped[i], 4.0f) << i;
    }
    EXPECT_GT(zeros, 5u);
    EXPECT_LT(zeros, 35u);
    // One read and one write of 40 floats make 320 bytes; the full capacity of 64 elements would
    // give 512.
    EXPECT_EQ(dropOut.logicalByteCountForward(0), 2u * 40 * sizeof(float));

    Tensor gradient = dropOut.getErrorInput().value();
    gradient.fill(1.0, stream);
    Tensor upstream = values.getErrorInput().value();
    // The incoming gradient is 1 in the inactive tail as well, so a -1 left upstream shows that
    // the backward stops at element 40.
    upstream.fill(-1.0, stream);
    dropOut.backward(gradient, 2);
    const std::vector<float> back = readTensor<float>(upstream);
    for (uint64_t i = 0; i < back.size(); ++i) {
        if (i >= 40)
            EXPECT_EQ(back[i], -1.0f) << i;
        else
            EXPECT_EQ(back[i], dropped[i] == 0.0f ? 0.0f : 2.0f) << "the forward's mask at " << i;
    }
    // The first backward used up the forward's state, so a second one without a new training
    // forward is refused.
    EXPECT_EQ(thrownText([&] { dropOut.backward(gradient, 2); }),
              "Ragged DropOut backward requires a preceding training forward pass.");
    DropOut unwired(0.5f, true, true, DropOut::RaggedConfiguration{capacity, width});
    EXPECT_EQ(thrownText([&] { unwired.connectToPreviousLayer(&values, carrier, stream, false, 2); }),
              "Ragged DropOut received an unknown physical input port.");
}
