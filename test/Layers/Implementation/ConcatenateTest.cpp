/*
 * Checks the concatenate layer: joining several inputs along one axis, splitting the gradient back
 * to the producers, and refusing bad wiring. Each producer holds a ramp starting at its own base,
 * so a misplaced element reveals both its port and its position. The joined output is compared
 * with a reference built on the host, and feeding the output back as its own gradient must return
 * each producer's input. Further tests cover partial batches, ports without a gradient, gradients
 * withdrawn during or after wiring, and the exact error texts.
 */
#include "DeepLearning/Implementation/Layers/Utility/Concatenate.h"

#include "Layers/Framework/LayerTestDoubles.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <memory>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

using Dims = std::vector<uint64_t>;

/// A consumer that remembers the example counts it was handed.
class CountingConsumer : public ProbeLayer {
   public:
    using ProbeLayer::ProbeLayer;
    // Notes the count before passing the call on, so a test can see what the layer under test
    // reported downstream.
    void forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) override {
        counts.push_back(batchSize);
        ProbeLayer::forward(featureInput, validationPass, batchSize);
    }
    std::vector<uint32_t> counts;
};

/// Element i of a tensor holds base + i.
std::vector<float> ramp(uint64_t count, float base) {
    std::vector<float> values(count);
    for (uint64_t i = 0; i < count; ++i)
        values[i] = base + float(i);
    return values;
}

std::string dimensionsString(const Dims &dims) {
    std::string text;
    for (const uint64_t dim : dims)
        text += std::to_string(dim) + " ";
    return text;
}

// The product starts at 1, so an empty shape counts as one element, like a scalar.
uint64_t elementCount(const Dims &dims) {
    uint64_t count = 1;
    for (const uint64_t dim : dims)
        count *= dim;
    return count;
}

/// Producers (each on a stream of its own) -> concatenate -> consumer.
struct ConcatenateGraph {
    CallLog log;
    std::vector<std::unique_ptr<ProbeLayer>> producers;
    std::vector<std::vector<float>> inputs;
    CountingConsumer consumer{"consumer", log};
    Concatenate concatenate;

    /// `wantsGradient[i]` false prunes port i's gradient.
    ConcatenateGraph(std::vector<Dims> inputDims, uint32_t axis, std::vector<bool> wantsGradient = {})
        : concatenate(static_cast<uint32_t>(inputDims.size()), axis) {
        for (size_t i = 0; i < inputDims.size(); ++i) {
            producers.push_back(std::make_unique<ProbeLayer>("producer" + std::to_string(i), log));
            // Bases of 1000, 2000 and so on keep the ramps apart as long as an input has at most
            // 1000 elements, far more than the tests use. The host copy is kept for the
            // comparisons.
            inputs.push_back(ramp(elementCount(inputDims[i]), 1000.0f * float(i + 1)));
            producers[i]->makeSource(deviceTensor<float>(DataType::FP32, inputDims[i], inputs[i]), Stream(0));
            // An empty list means that all ports want a gradient. Otherwise the list needs one
            // entry per input.
            producers[i]->wantsGradient = wantsGradient.empty() || wantsGradient[i];
            // The last argument is the input port. It decides the place in the output, so joining
            // does not depend on the order of connection.
            producers[i]->connectToNextLayer(&concatenate, 0, static_cast<int>(i));
        }
        concatenate.connectToNextLayer(&consumer);
        start();
    }
    // Compiles and initializes the graph in the direction data flows, producers first and the
    // consumer last.
    void start() {
        for (auto &producer : producers) {
            producer->compile();
            producer->initialize();
        }
        for (Layer *layer : {(Layer *)&concatenate, (Layer *)&consumer}) {
            layer->compile();
            layer->initialize();
        }
    }
    // Runs each producer once. The layer joins its inputs when the last one has arrived, and a
    // count of 0 stands for the full batch.
    void forward(uint32_t validExampleCount) {
        for (auto &producer : producers)
            producer->forward(std::nullopt, false, validExampleCount);
    }
    std::vector<float> output() { return readTensor<float>(concatenate.getFeatureOutputs()[0].value()); }
};

/// The reference concatenation of row-major inputs along `axis`, over the first `examples` examples
/// (0: all; the rest keep `fill`).
std::vector<float> referenceConcatenation(const std::vector<Dims> &dims, const std::vector<std::vector<float>> &inputs,
                                          uint32_t axis, uint64_t examples, float fill) {
    // Counts the slices in front of the axis. Shapes {4, 3} and {4, 5} on axis 1 give outer = 4,
    // with spans of 12 / 4 = 3 and 20 / 4 = 5, so the output repeats 3 values of the first and 5
    // of the second input.
    uint64_t outer = 1;
    for (uint32_t k = 0; k < axis; ++k)
        outer *= dims[0][k];
    // The number of slices belonging to one example. On axis 2 of shape {2, 3, 2} outer is 6, so
    // one example covers 3 slices and a limit of 1 example keeps slices 0 to 2.
    const uint64_t outerPerExample = axis == 0 ? outer : outer / dims[0][0];
    std::vector<float> out;
    for (uint64_t slice = 0; slice < outer; ++slice) {
        for (size_t i = 0; i < inputs.size(); ++i) {
            const uint64_t span = inputs[i].size() / outer;
            // On axis 0 there is a single slice spanning whole inputs, so the example limit cannot
            // apply and everything is copied. On other axes, slices past the limit take the fill
            // value.
            for (uint64_t e = 0; e < span; ++e)
                out.push_back(axis == 0 || examples == 0 || slice < examples * outerPerExample ? inputs[i][slice * span + e] : fill);
        }
    }
    return out;
}

}  // namespace

TEST(Concatenate, ForwardJoinsTheInputsAndBackwardSplitsTheGradient) {
    const struct {
        std::vector<Dims> dims;
        uint32_t axis;
        Dims output;
    } cases[] = {
        {{{4, 3}, {4, 5}}, 1, {4, 8}},
        {{{4, 3}, {2, 3}}, 0, {6, 3}},
        {{{2, 3, 2}, {2, 1, 2}, {2, 2, 2}}, 1, {2, 6, 2}},
        {{{2, 3, 2}, {2, 3, 4}}, 2, {2, 3, 6}},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE("axis " + std::to_string(testCase.axis) + ", output " + dimensionsString(testCase.output));
        ConcatenateGraph graph(testCase.dims, testCase.axis);
        EXPECT_EQ(graph.concatenate.getFeatureOutputs()[0]->getDimensions(), testCase.output);
        // The consumer must be told the real count rather than 0. For the axis 0 case that is the
        // joined size, 4 + 2 = 6.
        graph.forward(0);
        EXPECT_EQ(graph.output(), referenceConcatenation(testCase.dims, graph.inputs, testCase.axis, 0, 0));
        EXPECT_EQ(graph.consumer.counts, std::vector<uint32_t>{uint32_t(testCase.output[0])});

        // The gradient of the output is the output itself, so every producer gets back its input.
        Tensor gradient = graph.concatenate.getErrorInputs()[0].value();
        // The copy goes on the layer's own first stream, so it is queued ahead of the split that
        // backward starts from the same tensor.
        gradient.copyFromAsync(graph.concatenate.getFeatureOutputs()[0].value(), graph.concatenate.getStreams()[0]);
        graph.concatenate.backward(gradient, 0);
        for (size_t i = 0; i < graph.producers.size(); ++i)
            EXPECT_EQ(readTensor<float>(graph.producers[i]->getErrorInput().value()), graph.inputs[i]) << "port " << i;
    }
}

TEST(Concatenate, PartialBatches) {
    const std::vector<Dims> dims = {{4, 3}, {4, 5}};
    ConcatenateGraph graph(dims, 1);
    // The fill marks the output beforehand. With 3 of 4 rows valid, the last row must still read
    // -1, which proves that it was not touched.
    graph.concatenate.getFeatureOutputs()[0]->fill(-1.0, graph.concatenate.getStreams()[0]);
    graph.forward(3);
    EXPECT_EQ(graph.output(), referenceConcatenation(dims, graph.inputs, 1, 3, -1.0f)) << "only 3 rows are copied";
    EXPECT_EQ(graph.consumer.counts, std::vector<uint32_t>{3});

    // The second call from the same producer comes while the layer still waits for the other port.
    // Its tensor is no longer among those awaited, so the batch is refused instead of being joined
    // with a missing input.
    const std::string repeated = thrownText([&] {
        graph.producers[0]->forward(std::nullopt, false, 3);
        graph.producers[0]->forward(std::nullopt, false, 3);
    });
    EXPECT_TRUE(isFailedCheck(repeated, "stillWaitingForFeatureInputTensors.count(featureInput->getTensorId()) == 1"))
        << repeated;

    // Along the batch axis, a partial count would leave unused rows of the first input in the
    // middle of the output, so the layer insists on a full batch.
    ConcatenateGraph batchAxis({{4, 3}, {2, 3}}, 0);
    const std::string partial = thrownText([&] { batchAxis.forward(3); });
    EXPECT_TRUE(isFailedCheck(partial, "validExampleCount == physicalBatchCapacity")) << partial;
}

TEST(Concatenate, PrunedPortsWriteIntoScratchAndEveryOtherPortGetsItsSpan) {
    // Widths 2, 3 and 4 place port 2 at columns 5 to 8 of the gradient. If the pruned port's three
    // columns were skipped without being counted, port 2 would read from the wrong place.
    const std::vector<Dims> dims = {{2, 2}, {2, 3}, {2, 4}};
    ConcatenateGraph graph(dims, 1, {true, false, true});
    EXPECT_FALSE(graph.concatenate.getErrorOutputs()[1].has_value());
    graph.forward(0);
    Tensor gradient = graph.concatenate.getErrorInputs()[0].value();
    gradient.copyFromAsync(graph.concatenate.getFeatureOutputs()[0].value(), graph.concatenate.getStreams()[0]);
    graph.concatenate.backward(gradient, 0);
    EXPECT_EQ(readTensor<float>(graph.producers[0]->getErrorInput().value()), graph.inputs[0]);
    EXPECT_EQ(readTensor<float>(graph.producers[2]->getErrorInput().value()), graph.inputs[2])
        << "the last port's span must not be lost to the pruned one";
    // The last event in the log is the backward call into producer 2, so the pruned port in
    // between did not end the walk over the ports.
    EXPECT_EQ(graph.log.entries.back(), "producer2.backProp");

    // Cleanup releases the device arrays; the layer then compiles and runs again.
    graph.concatenate.cleanup();
    EXPECT_FALSE(graph.concatenate.isCompiled());
    // The connections survive the cleanup, so the producers still reach the layer, which then
    // refuses to run until it is compiled and initialized again.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { graph.forward(0); }), "running"));
    graph.concatenate.compile();
    graph.concatenate.initialize();
    graph.forward(0);
    EXPECT_EQ(graph.output(), referenceConcatenation(dims, graph.inputs, 1, 0, 0));
}

// Covers both moments at which a gradient can disappear: before the output is connected, and after
// tensors have already been handed to the producers.
TEST(Concatenate, AWithdrawnGradientIsWithdrawnFromEveryPort) {
    for (const bool later : {false, true}) {
        SCOPED_TRACE(later ? "the downstream withdraws after connection" : "no gradient requested at connection");
        CallLog log;
        ProbeLayer first("first", log), second("second", log), consumer("consumer", log), sink("sink", log);
        Concatenate concatenate(2, 1);
        for (ProbeLayer *producer : {&first, &second}) {
            producer->makeSource(gpuTensor(DataType::FP32, {4, 3}), Stream(0));
            producer->wantsGradient = true;
        }
        first.connectToNextLayer(&concatenate, 0, 0);
        second.connectToNextLayer(&concatenate, 0, 1);
        // The producers are connected by now and want a gradient, so the layer has to tell them
        // that none will come.
        if (!later)
            concatenate.setConnectToBackPropErrorIn(false);
        concatenate.connectToNextLayer(&consumer);
        if (later) {
            // Confirms that a gradient was in place at first, so the checks below see a real
            // withdrawal.
            ASSERT_TRUE(second.getErrorInput().has_value());
            consumer.setConnectToBackPropErrorIn(false);
            // Connecting the consumer onward is what makes its changed setting take effect and
            // travel back through the concatenate layer.
            consumer.connectToNextLayer(&sink);
        }
        for (ProbeLayer *producer : {&first, &second}) {
            EXPECT_FALSE(producer->getErrorInput().has_value());
            // Each producer is told once, with an empty replacement. Missing a port would leave
            // that producer waiting for a gradient that does not arrive.
            ASSERT_EQ(producer->replacementsSeen.size(), 1u);
            EXPECT_FALSE(producer->replacementsSeen[0].has_value());
        }
        for (const std::optional<Tensor> &errorOutput : concatenate.getErrorOutputs())
            EXPECT_FALSE(errorOutput.has_value());
        EXPECT_FALSE(concatenate.getErrorInputs()[0].has_value());
    }
}

TEST(Concatenate, RefusedWiringAndInputs) {
    // A single input is refused in the constructor, before any wiring exists.
    EXPECT_EQ(thrownText([] { Concatenate concatenate(1, 1); }), "Concatenate requires at least two declared inputs.");

    CallLog log;
    ProbeLayer a("a", log), b("b", log), consumer("consumer", log);
    a.makeSource(gpuTensor(DataType::FP32, {4, 3}), Stream(0));
    b.makeSource(gpuTensor(DataType::FP32, {4, 3}), Stream(0));
    Concatenate three(3, 1);
    // Three declared inputs have ports 0 to 2, so port 3 is the first one outside the range.
    EXPECT_EQ(thrownText([&] { a.connectToNextLayer(&three, 0, 3); }),
              "Concatenate input connection type 3 is outside the declared input range [0,2].");
    Concatenate twice(2, 1);
    ProbeLayer c("c", log);
    c.makeSource(gpuTensor(DataType::FP32, {4, 3}), Stream(0));
    // Port 1 is taken here while port 0 stays free. The next connection is refused rather than
    // moved to the free port, because the port fixes the order of the joined data.
    b.connectToNextLayer(&twice, 0, 1);
    EXPECT_EQ(thrownText([&] { c.connectToNextLayer(&twice, 0, 1); }),
              "Concatenate input[1] was connected more than once. Every Concatenate connection must carry its "
              "declared input port.");

    // Each case pairs a second input with a fixed first one, FP32 of shape {4, 3}. The rank case
    // also differs in dimension 0, yet the rank is what gets reported. The @ marks the place of
    // the layer id.
    const struct {
        Dims second;
        DataType secondType;
        uint32_t axis;
        std::string expectedStart;
    } cases[] = {
        {{4, 3}, DataType::FP16, 1,
         "Concatenate data type mismatch between input[0] and input[1] for Concatenate layer id=@. "
         "expected_data_type=fp32, actual_data_type=fp16, input_shapes={input[0]=[4,3], input[1]=[4,3]}. Convert "
         "inputs to the same storage data type before concatenating them."},
        {{5, 3, 2}, DataType::FP32, 1,
         "Concatenate rank mismatch at input[1] for Concatenate layer id=@. physical_concatenation_axis=1, "
         "expected_rank_from_input_0=2, actual_rank=3, input_shapes={input[0]=[4,3], input[1]=[5,3,2]}."},
        {{5, 3}, DataType::FP32, 1,
         "Concatenate input shape mismatch at input[1], mismatched physical dimension 0 for Concatenate layer id=@. "
         "physical_concatenation_axis=1, expected_dimension=4, actual_dimension=5, input_shapes={input[0]=[4,3], "
         "input[1]=[5,3]}. All inputs must have identical dimensions except on physical axis 1."},
        {{4, 3}, DataType::FP32, 2,
         "Concatenate physical axis 2 is out of range for input rank 2 for Concatenate layer id=@. "
         "input_shapes={input[0]=[4,3], input[1]=[4,3]}."},
    };
    for (const auto &testCase : cases) {
        ProbeLayer first("first", log), second("second", log), next("next", log);
        first.makeSource(gpuTensor(DataType::FP32, {4, 3}), Stream(0));
        second.makeSource(gpuTensor(testCase.secondType, testCase.second), Stream(0));
        Concatenate concatenate(2, testCase.axis);
        first.connectToNextLayer(&concatenate, 0, 0);
        second.connectToNextLayer(&concatenate, 0, 1);
        std::string expected = testCase.expectedStart;
        // Ids are known only once the layer exists, so the id is put into the expected text at run
        // time. Each text holds one @, and a single replacement is enough.
        expected.replace(expected.find('@'), 1, std::to_string(concatenate.getId()));
        // Both inputs connect without complaint. They are compared when the output is connected,
        // since only then does the layer have to work out the joined shape.
        const std::string text = thrownText([&] { concatenate.connectToNextLayer(&next); });
        EXPECT_TRUE(contains(text, "Vexa error: " + expected)) << text;
    }
}
