/*
 * Checks how layers with several connections hand tensors forward and gradients back, both for one
 * producer feeding many consumers and for separate lanes through one layer. Probe layers write
 * their calls into a shared log, and the tests compare that log, the identity of the tensors and
 * the values read back from the GPU. A graph is connected first, then compiled, then initialized,
 * and only then run forward and backward. On the way back a set of awaited gradient tensors
 * decides which calls are accepted, and with several consumers the producer runs only after the
 * last gradient has arrived. A missing gradient travels upwards as an empty optional.
 */
#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"
#include "DeepLearning/Implementation/Layers/Utility/Stub.h"
#include "DeepLearning/Implementation/Layers/Utility/TensorFanout.h"

#include "LayerTestDoubles.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

/// head -> fan-out -> consumers, the head wanting its gradient.
struct FanoutGraph {
    // Declared before the head, whose initializer takes it; members are built in the order of
    // declaration.
    CallLog log;
    Stream stream{0};
    ProbeLayer head{"head", log};
    TensorFanout fanout;
    // The fan-out is given raw pointers, so each consumer lives on the heap, where its address
    // stays the same when the vector grows.
    std::vector<std::unique_ptr<ProbeLayer>> consumers;

    // The source tensor and the wish for a gradient are set before the first connection, because
    // connecting already creates the consumers' gradient tensors. The default shape gives 12
    // elements. Zero consumers leaves the fan-out open for a test to attach its own next layer.
    explicit FanoutGraph(uint32_t numConsumers, DataType dataType = DataType::FP32,
                         std::vector<uint64_t> dimensions = {4, 3}) {
        head.makeSource(gpuTensor(dataType, dimensions), stream);
        head.wantsGradient = true;
        head.connectToNextLayer(&fanout);
        for (uint32_t i = 0; i < numConsumers; ++i) {
            consumers.push_back(std::make_unique<ProbeLayer>("consumer" + std::to_string(i), log));
            fanout.connectToNextLayer(consumers.back().get());
        }
    }
    // The whole graph is compiled before any layer is initialized. Compiling the fan-out also
    // settles which tensor the head receives as its gradient.
    void start() {
        head.compile();
        fanout.compile();
        for (auto &consumer : consumers)
            consumer->compile();
        head.initialize();
        fanout.initialize();
        for (auto &consumer : consumers)
            consumer->initialize();
    }
    // Counts exact matches of a whole log entry, such as "consumer0.infer".
    size_t count(const std::string &entry) const { return std::count(log.entries.begin(), log.entries.end(), entry); }
};

}  // namespace

TEST(TensorFanout, TwoConsumersRunOnTheirOwnStreamsAndTheirGradientsAreSummedOnce) {
    // 1.5 + 2.0 = 3.5 is exact in both types, so the raw bits can be compared. BF16 is the upper
    // half of an FP32 value, which turns 0x40600000 into 0x4060.
    const struct {
        DataType dataType;
        size_t elementBytes;
        uint32_t expectedSumBits;  // 3.5 in the element type, as its raw bits
    } cases[] = {{DataType::FP32, 4, 0x40600000u}, {DataType::BF16, 2, 0x4060u}};
    for (const auto &testCase : cases) {
        FanoutGraph graph(2, testCase.dataType);
        ProbeLayer &first = *graph.consumers[0];
        ProbeLayer &second = *graph.consumers[1];
        // The first consumer stays on the producer's stream and the second gets one of its own.
        // Both read the producer's tensor itself, not a copy.
        EXPECT_TRUE(first.getStream() == graph.stream);
        EXPECT_FALSE(second.getStream() == graph.stream);
        EXPECT_TRUE(first.getFeatureInput().value() == graph.head.getFeatureOutput().value());
        EXPECT_TRUE(second.getFeatureInput().value() == graph.head.getFeatureOutput().value());
        // There is one event for each of the two streams, so waiting on the events covers both
        // consumers.
        EXPECT_EQ(graph.fanout.getSynchronizeEvents().size(), 2u);

        first.gradientValue = 1.5;
        second.gradientValue = 2.0;
        // The second consumer's gradient is written only after the host opens the gate, so a sum
        // that did not wait for its stream would read the unwritten tensor.
        std::latch gate(1);
        second.backwardGate = &gate;
        graph.start();
        // The head has no input, hence the empty optional. Its forward call drives the fan-out and
        // both consumers, with a batch of 4 rows.
        graph.head.forward(std::nullopt, false, 4);
        EXPECT_EQ(graph.count("consumer0.infer"), 1u);
        EXPECT_EQ(graph.count("consumer1.infer"), 1u);

        // The consumers end the graph, so the test starts their backward passes by hand. The first
        // gradient is only ticked off; the second completes the set and triggers the sum and the
        // head's backward pass.
        first.backward(first.getFeatureInput(), 4);
        EXPECT_EQ(graph.count("head.backProp"), 0u) << "the sum waits for the second gradient";
        second.backward(second.getFeatureInput(), 4);
        // The head is called while the gate is still shut, which shows that the host queues the
        // sum without waiting for the second gradient to be written.
        EXPECT_EQ(graph.count("head.backProp"), 1u);
        // Opening the gate must come after both backward calls, or a missing wait could go
        // unnoticed, and before the reads below, which need the finished sum.
        gate.count_down();

        const Tensor headGradient = graph.head.getErrorInput().value();
        EXPECT_TRUE(headGradient == graph.fanout.getErrorOutputs()[0].value());
        if (testCase.elementBytes == 4)
            EXPECT_EQ(readTensor<uint32_t>(headGradient), std::vector<uint32_t>(12, testCase.expectedSumBits));
        else
            EXPECT_EQ(readTensor<uint16_t>(headGradient), std::vector<uint16_t>(12, testCase.expectedSumBits));

        // The waiting set refilled: the next pass sums again.
        first.backward(first.getFeatureInput(), 4);
        second.backward(second.getFeatureInput(), 4);
        EXPECT_EQ(graph.count("head.backProp"), 2u);
        // The second pass was queued without reading its result, so the stream is drained before
        // the fan-out is cleaned up and the local gate goes out of scope.
        graph.stream.synchronize();
        graph.fanout.cleanup();
    }
}

// With a single consumer there is nothing to add, so the consumer's gradient tensor itself becomes
// the head's error input and no sum is made.
TEST(TensorFanout, OneConsumerPassesItsGradientTensorThrough) {
    FanoutGraph graph(1);
    ProbeLayer &consumer = *graph.consumers[0];
    // Taken before compile, to show that compiling keeps this very tensor.
    const Tensor consumerGradient = consumer.getErrorOutput().value();
    graph.start();
    EXPECT_TRUE(graph.fanout.getErrorOutputs()[0].value() == consumerGradient);
    EXPECT_TRUE(graph.head.getErrorInput().value() == consumerGradient) << "no separate copy for the producer";

    consumer.gradientValue = 3.0;
    graph.head.forward(std::nullopt, false, 4);
    consumer.backward(consumer.getFeatureInput(), 4);
    // Each call goes straight to the head. With two consumers, repeating one gradient before the
    // other has arrived fails a check.
    consumer.backward(consumer.getFeatureInput(), 4);
    EXPECT_EQ(graph.count("head.backProp"), 2u) << "pass-through does not consult the waiting set";
    EXPECT_EQ(readTensor<float>(graph.head.getErrorInput().value()), std::vector<float>(12, 3.0f));
    graph.fanout.cleanup();
}

TEST(TensorFanout, NoGradientMeansTheProducerGetsNone) {
    FanoutGraph graph(0);
    // A stub takes part in the forward pass but supplies no gradient, so the fan-out has none to
    // pass on.
    Stub stub;
    graph.fanout.connectToNextLayer(&stub);
    graph.fanout.compile();
    EXPECT_FALSE(graph.fanout.getErrorOutputs()[0].has_value());
    EXPECT_FALSE(graph.head.getErrorInput().has_value());
    // The head is told exactly once, through a replacement that holds no tensor.
    ASSERT_EQ(graph.head.replacementsSeen.size(), 1u);
    EXPECT_FALSE(graph.head.replacementsSeen[0].has_value());
    // The multiplier counts connections, not gradients, so the stub still counts as one.
    EXPECT_EQ(graph.fanout.getDownStreamFanoutMultiplier(), 1u);
    graph.fanout.cleanup();
}

TEST(TensorFanout, SummingModeRefusals) {
    {
        FanoutGraph graph(2);
        graph.start();
        const std::optional<Tensor> gradient = graph.consumers[0]->getErrorOutput();
        // The first call takes this tensor's id out of the waiting set. The same tensor again,
        // with the other gradient still due, is then no longer expected and fails the check.
        graph.fanout.backward(gradient, 4);
        EXPECT_TRUE(isFailedCheck(thrownText([&] { graph.fanout.backward(gradient, 4); }),
                                  "stillWaitingForErrorInputTensors.count(errorInput.value().getTensorId()) == 1"));
        graph.fanout.cleanup();
    }
    {
        // The integer type passes through connecting, compiling and the first gradient. It is
        // refused only when the last gradient arrives and the sum has to be made.
        FanoutGraph graph(2, DataType::INT32);
        graph.start();
        graph.fanout.backward(graph.consumers[0]->getErrorOutput(), 4);
        EXPECT_TRUE(startsWith(thrownText([&] { graph.fanout.backward(graph.consumers[1]->getErrorOutput(), 4); }),
                               "Vexa reached code that should be unreachable"));
        graph.fanout.cleanup();
    }
}

TEST(TensorFanout, ReplacedGradientAfterCompileIsSummed) {
    FanoutGraph graph(2);
    graph.start();
    Tensor fresh = gpuTensor(DataType::FP32, {4, 3});
    Tensor firstGradient = graph.consumers[0]->getErrorOutput().value();
    // The waiting set is keyed by tensor id and was already filled at this point. The replacement
    // must swap the id there as well as the summand, or the call with the fresh tensor would be
    // refused.
    graph.fanout.replaceErrorInput(graph.consumers[1]->getErrorOutput(), fresh);
    // The two tensors are filled directly, bypassing the consumers: 1 + 4 gives the expected 5.
    firstGradient.fill(1.0, graph.stream);
    fresh.fill(4.0, graph.stream);
    graph.fanout.backward(firstGradient, 4);
    graph.fanout.backward(fresh, 4);
    EXPECT_EQ(readTensor<float>(graph.head.getErrorInput().value()), std::vector<float>(12, 5.0f));
    graph.fanout.cleanup();
}

TEST(TensorFanout, FanOutCountsEveryConsumer) {
    FanoutGraph three(3, DataType::FP32, {2, 3, 4});
    EXPECT_EQ(three.fanout.getDownStreamFanoutMultiplier(), 3u);
    FanoutGraph two(2, DataType::FP32, {2, 3, 4});
    // One example has 3·4 = 12 elements, the first dimension being the batch, and two consumers
    // double that to 24.
    EXPECT_EQ(two.head.getFanOut(), 24u);
    // Handing on the same tensor counts as no bytes of the fan-out's own.
    EXPECT_EQ(two.fanout.logicalByteCountForward(0), 0u);
    EXPECT_EQ(two.fanout.getType(), "TensorFanout");
}

namespace {

/// A two-lane layer: copies each lane forward, writes a constant gradient backward.
class LaneLayer : public MultiConnectionLayer {
   public:
    explicit LaneLayer(CallLog &log) : log(log) {}

   protected:
    // Only the lane number and whether an input was present are logged. No tensor is written, so
    // tests with this layer can check calls and tensor identity but not values.
    void infer(std::optional<Tensor> inputTensor, std::optional<Tensor>, Stream, uint32_t connectionNumber) override {
        log.entries.push_back("infer" + std::to_string(connectionNumber) + (inputTensor.has_value() ? "" : "-absent"));
    }
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream,
                  uint32_t connectionNumber) override {
        log.entries.push_back("backProp" + std::to_string(connectionNumber));
    }

   private:
    // Held by reference, so the log must outlive the layer.
    CallLog &log;
};

}  // namespace

TEST(MultiConnectionLayer, LanesRunSeparatelyAndEachGradientArrivesOncePerPass) {
    CallLog log;
    Stream stream0(0), stream1(0);
    ProbeLayer head0("head0", log), head1("head1", log), tail0("tail0", log), tail1("tail1", log);
    head0.makeSource(gpuTensor(DataType::FP32, {2, 4}), stream0);
    head1.makeSource(gpuTensor(DataType::FP32, {2, 4}), stream1);
    head0.wantsGradient = head1.wantsGradient = true;
    LaneLayer lanes(log);
    // A lane is formed by connecting its producer and then its consumer. The order of these pairs
    // gives the lane numbers, so head1 and tail1 become lane 1.
    head0.connectToNextLayer(&lanes);
    lanes.connectToNextLayer(&tail0);
    head1.connectToNextLayer(&lanes);
    lanes.connectToNextLayer(&tail1);
    EXPECT_TRUE(lanes.getStreams()[1] == stream1);
    EXPECT_TRUE(tail1.getStream() == stream1);
    EXPECT_TRUE(head1.getErrorInput().value() == lanes.getErrorOutputs()[1].value());
    // With two streams there is no single answer, so callers of a multi-lane layer have to use
    // getStreams.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { (void)lanes.getStream(); }), "streams.size() == 1"));
    EXPECT_EQ(lanes.getSynchronizeEvents().size(), 2u);
    EXPECT_EQ(lanes.getFanOut(), 1u);
    // A {2, 4} FP32 tensor takes 16 bytes per example. One valid example over two inputs and two
    // outputs makes 4·16 = 64.
    EXPECT_EQ(lanes.logicalByteCountForward(1), 4u * 16);

    for (Layer *layer : {(Layer *)&head0, (Layer *)&head1, (Layer *)&lanes, (Layer *)&tail0, (Layer *)&tail1}) {
        layer->compile();
        layer->initialize();
    }
    // The tensor passed in selects the lane, so head1's output runs lane 1 alone and lane 0 stays
    // untouched.
    lanes.forward(head1.getFeatureOutput(), false, 2);
    EXPECT_EQ(log.entries, (std::vector<std::string>{"infer1", "tail1.infer"}));
    // An empty input can name a lane only if exactly one lane has no input. Here both have one, so
    // the difference is 0.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { lanes.forward(std::nullopt, false, 2); }),
                              "featureInputs.size() - numPresentTensors(featureInputs) == 1"));

    log.entries.clear();
    const std::optional<Tensor> gradient0 = lanes.getErrorInputs()[0];
    const std::optional<Tensor> gradient1 = lanes.getErrorInputs()[1];
    // Lanes do not wait for each other: each gradient goes on to its own head at once. The waiting
    // set only keeps a gradient from arriving twice in one pass.
    lanes.backward(gradient0, 2);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { lanes.backward(gradient0, 2); }),
                              "stillWaitingForErrorInputTensors.count(errorInput.value().getTensorId()) == 1"));
    lanes.backward(gradient1, 2);
    lanes.backward(gradient0, 2);  // the completed pass refilled the waiting set
    // The refused call left no entry, so the check runs before any backward work.
    EXPECT_EQ(log.entries, (std::vector<std::string>{"backProp0", "head0.backProp", "backProp1", "head1.backProp",
                                                     "backProp0", "head0.backProp"}));
}

TEST(MultiConnectionLayer, LaneWithoutGradientLosesItsErrorOutput) {
    CallLog log;
    Stream stream(0);
    ProbeLayer head0("head0", log), head1("head1", log), tail0("tail0", log);
    head0.makeSource(gpuTensor(DataType::FP32, {2, 4}), stream);
    head1.makeSource(gpuTensor(DataType::FP32, {2, 5}), stream);
    head0.wantsGradient = true;
    LaneLayer lanes(log);
    Stub stub;
    head0.connectToNextLayer(&lanes);
    // Connecting the stub takes effect at once, without a compile: the lane loses its error output
    // and head0 is told.
    lanes.connectToNextLayer(&stub);
    EXPECT_FALSE(lanes.getErrorOutputs()[0].has_value());
    ASSERT_EQ(head0.replacementsSeen.size(), 1u);
    EXPECT_FALSE(head0.replacementsSeen[0].has_value());
    EXPECT_TRUE(lanes.isBackPropStub());

    // Lanes must agree in their tensor descriptors, so {2, 5} after {2, 4} is refused when
    // connecting.
    const std::string mismatch = thrownText([&] { head1.connectToNextLayer(&lanes); });
    EXPECT_TRUE(isFailedCheck(mismatch,
                              "featureInput.value().getDescriptor() == previouslyConnectedFeatureInput.value().getDescriptor()"))
        << mismatch;
}

namespace {

/// A producer that computes a custom loss's gradient inside its own backward.
class FusingProducer : public ProbeLayer, public FusedCustomLossGradientDriver {
   public:
    using ProbeLayer::ProbeLayer;
    // Records the tensor and always returns true, so the tests see only the path on which the
    // driver agrees to withdraw.
    bool unregisterFusedCustomLossGradient(const Tensor &predictions) override {
        unregistered.push_back(predictions);
        return true;
    }
    std::vector<Tensor> unregistered;
};

// Stands in for the loss and keeps every tensor it is notified about, so that a repeated notice
// would show in the count.
struct RecordingConsumer : FusedCustomLossGradientConsumer {
    void notifyFusedGradientUnregisteredFromDrivingLayer(const Tensor &predictions) override {
        notified.push_back(predictions);
    }
    std::vector<Tensor> notified;
};

}  // namespace

// A gradient computed inside the producer can replace that of a single consumer. With two
// consumers the producer needs the sum of both, so the registration has to be undone.
TEST(TensorFanout, FusedLossGradientSurvivesOnlyAOneToOneFanout) {
    for (const uint32_t consumers : {1u, 2u}) {
        CallLog log;
        Stream stream(0);
        FusingProducer producer("producer", log);
        producer.makeSource(gpuTensor(DataType::FP32, {2, 2}), stream);
        producer.wantsGradient = true;
        TensorFanout fanout;
        producer.connectToNextLayer(&fanout);
        std::vector<std::unique_ptr<ProbeLayer>> readers;
        for (uint32_t i = 0; i < consumers; ++i) {
            readers.push_back(std::make_unique<ProbeLayer>("reader", log));
            fanout.connectToNextLayer(readers.back().get());
        }
        RecordingConsumer loss;
        const Tensor predictions = producer.getFeatureOutput().value();
        // The three fields belong together and are set by hand here, in place of a real loss
        // registering itself.
        fanout.fusedCustomLossGradientRegistered = true;
        fanout.fusedCustomLossGradientPredictions = predictions;
        fanout.fusedCustomLossGradientLoss = &loss;
        // The decision falls at compile, when all consumers are connected.
        fanout.compile();
        if (consumers == 1) {
            EXPECT_TRUE(fanout.fusedCustomLossGradientRegistered);
            EXPECT_TRUE(producer.unregistered.empty());
        } else {
            // Undoing has three parts: the fan-out clears its own fields, the producer drops the
            // gradient, and the loss is told. The latter two must each happen once, for the same
            // predictions tensor.
            EXPECT_FALSE(fanout.fusedCustomLossGradientRegistered);
            EXPECT_EQ(fanout.fusedCustomLossGradientLoss, nullptr);
            ASSERT_EQ(producer.unregistered.size(), 1u);
            EXPECT_TRUE(producer.unregistered[0] == predictions);
            ASSERT_EQ(loss.notified.size(), 1u);
            EXPECT_TRUE(loss.notified[0] == predictions);
        }
        fanout.cleanup();
    }
}
