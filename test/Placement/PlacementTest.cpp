// Network::place, the placed network's batches and synchronisation, and the serialized inference
// start-up on emulated GPU 0.
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Metrics/CategoricalAccuracy.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Api/Training/SerializedInferenceStartup.h"
#include "DeepLearning/Implementation/Training/DeviceStartupCoordinator.h"
#include "DeepLearning/Implementation/Training/DeviceStartupMemoryChecks.h"

#include "PlacementTestLayers.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

using namespace PlacementTest;
using VexaImplementation::Event;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

namespace {

class MarkedOptimizer : public Vexa::Optimizer {
   public:
    std::shared_ptr<VexaImplementation::Optimizer> stamp(std::shared_ptr<VexaImplementation::TrainableLayer>) override {
        return nullptr;
    }
    nlohmann::json architectureJson() const override { return {{"optimizer_type", "marked"}}; }
    std::string getType() const override { return "Marked"; }
    // Copy construction carries the base class state into the clone, marks included.
    std::shared_ptr<Vexa::Optimizer> clone() const override { return std::make_shared<MarkedOptimizer>(*this); }
};

// Element i is base + cos(i), so element 0 of a batch with base 3 is 4. The dimensions have no
// default here because the tests use several widths and batch sizes.
VexaImplementation::Tensor hostBatchPlacement(float base, std::vector<uint64_t> dims) {
    VexaImplementation::Tensor tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(DataType::FP32, dims));
    for (uint64_t i = 0; i < tensor.getTotalNumElements(); ++i)
        tensor.getMemPtr<float>()[i] = base + std::cos(static_cast<float>(i));
    return tensor;
}

// The tensor must be in host memory, so outputs of a network placed with outputsOnGpu cannot be
// read this way.
std::vector<float> valuesPlacement(const VexaImplementation::Tensor &tensor) {
    const float *data = tensor.getMemPtr<float>();
    return std::vector<float>(data, data + tensor.getTotalNumElements());
}

// Places the network, waits for its initialisation and preallocates one slot each way, so tests
// that name a slot use 0. Exceptions from place pass through, and the refusal tests rely on that.
// With no devices and a stamp count of 0 the choice is left to place.
std::shared_ptr<Vexa::PlacedNetwork> placeAndWait(Vexa::Network &network, bool inferenceOnly, uint32_t batchSize = 8,
                                                  std::vector<int> devices = {}, uint32_t stamps = 0,
                                                  bool outputsOnGpu = false) {
    std::vector<Event> events;
    auto placed = network.place(batchSize, events, inferenceOnly, devices, stamps, outputsOnGpu);
    for (Event &event : events)
        event.synchronize();
    placed->preallocateInputSlots(1);
    placed->preallocateOutputSlots(1);
    return placed;
}

/// A network whose placement fails with a start-up memory failure a given number of times first.
class FlakyNetwork : public Vexa::Network {
   public:
    using Vexa::Network::Network;
    // Counts the attempt, then throws any injected failure before the real placement starts, so a
    // failed attempt leaves nothing behind on the device. Memory failures are used up first; a
    // logic failure repeats for as long as its flag is set.
    std::shared_ptr<Vexa::PlacedNetwork> place(uint32_t batchSize, std::vector<Event> &initDoneEvents, bool inferenceOnly,
                                               std::vector<int> devices, uint32_t stamps, bool outputsOnGpu) override {
        // Counted ahead of the throws, so failed attempts are included and another thread can see
        // that an attempt has begun.
        ++attempts;
        if (memoryFailures > 0) {
            --memoryFailures;
            // The exception type decides the outcome: start-up retries after this one but not
            // after the std::logic_error below.
            throw VexaImplementation::DeviceStartupInsufficientMemoryError("device out of memory (injected)");
        }
        if (logicFailure)
            throw std::logic_error("graph is broken (injected)");
        return Vexa::Network::place(batchSize, initDoneEvents, inferenceOnly, devices, stamps, outputsOnGpu);
    }
    // Atomic because one test polls it while a second thread runs place.
    std::atomic<int> attempts = 0;
    std::atomic<int> memoryFailures = 0;
    bool logicFailure = false;
};

// The smallest network that can be placed and checked: the relay passes x through to y, so the
// expected output is the input itself.
void buildRelayNetwork(Vexa::Network &network) {
    const Tensor x = Vexa::NetworkInput::Builder().network(network).name("x").dimensions({4}).dataType(DataType::FP32).build().getFeatureOutput().value();
    const Tensor y = tensor();
    Relay(x, y).addToNetwork(&network);
    Vexa::NetworkOutput::Builder().network(network).name("y").inputTensor(y).dataType(DataType::FP32).build();
}

uint64_t loadedModelsOnGpu0() {
    // The count is read under the start-up guard. The guard is a local and ends with this call, so
    // the result is a snapshot and a later start-up is not held up by it.
    VexaImplementation::DeviceStartupGuard guard = VexaImplementation::acquireDeviceStartupGuard(0);
    return guard.getLoadedModelCount();
}

}  // namespace

TEST(Placement, OnlyGpu0AndOneStampAreAccepted) {
    struct Case {
        std::vector<int> devices;
        uint32_t stamps;
        const char *refusal;
    };
    // A null refusal marks an accepted case. GPU 0 listed twice is refused like GPU 1, because the
    // list has to be empty or exactly {0}. Stamp counts 0 and 1 both end in a single stamp; 2 is
    // refused.
    for (const Case &c : {Case{{1}, 0, "forcedDevices == gpu0 || forcedDevices.empty()"},
                          Case{{0, 0}, 1, "forcedDevices == gpu0 || forcedDevices.empty()"},
                          Case{{0}, 2, "forcedNumStampsPerGpu == 0 || forcedNumStampsPerGpu == 1"}, Case{{0}, 1, nullptr},
                          Case{{}, 0, nullptr}, Case{{}, 1, nullptr}}) {
        // A new graph for each case, so no case meets a network that an earlier one has already
        // placed.
        Graph graph;
        graph.output("y", graph.relay(graph.input("x")));
        if (c.refusal != nullptr) {
            std::vector<Event> events;
            EXPECT_TRUE(isFailedCheck(thrownText([&] { graph.network.place(8, events, true, c.devices, c.stamps); }), c.refusal))
                << c.refusal;
            continue;
        }
        auto placed = placeAndWait(graph.network, true, 8, c.devices, c.stamps);
        EXPECT_EQ(placed->getNumStamps(), 1u);
        EXPECT_EQ(placed->getStampedNetwork(0).getGpuNum(), 0u);
        EXPECT_EQ(placed->getNetworkName(), "net");
    }
}

TEST(Placement, GpuOutputsAreForInferenceAndAnInvalidGraphIsRefused) {
    // The input's tensor feeds no layer and no output, which is the dangling output reported
    // below.
    Vexa::Network invalid("broken");
    Vexa::NetworkInput::Builder().network(invalid).name("x").dimensions({4}).dataType(DataType::FP32).build();
    std::vector<Event> events;
    // The network is invalid as well, yet the message concerns the GPU outputs: that check runs
    // before graph validation.
    EXPECT_EQ(thrownText([&] { invalid.place(8, events, false, {}, 0, true); }),
              "networkOutputsOnGpu is only supported for inference-only placement.");
    EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { invalid.place(8, events, true); }),
                                     "Network graph is invalid:\nVexa graph validation failed: DANGLING OUTPUT"));

    Graph graph;
    graph.output("y", graph.input("x"));
    auto placed = placeAndWait(graph.network, true, 8, {}, 0, true);
    const auto outputs = placed->infer({{"x", hostBatchPlacement(1, {8, 4})}});
    // Only the placement is checked, since the values lie in GPU memory and the host helper cannot
    // read them.
    EXPECT_EQ(outputs.at("y").getPlacement().getMemDevice(), VexaImplementation::TensorPlacement::MemDevices::GPU);
    // inferLogical takes a Batch rather than a plain map and reports the output under the same
    // name.
    Batch batch({{"x", hostBatchPlacement(1, {8, 4})}});
    EXPECT_EQ(placed->inferLogical(batch).count("y"), 1u);
}

// An inference freeze skips the training checks (every trainable parameter has an optimizer), so a
// training placement after it validates again.
TEST(Placement, ATrainingPlacementValidatesANetworkFrozenForInference) {
    Vexa::Network network("fc");
    const Tensor x =
        Vexa::NetworkInput::Builder().network(network).name("x").dimensions({4}).dataType(DataType::FP32).build().getFeatureOutput().value();
    // No optimizer is assigned to this layer. That is no obstacle to inference, but the training
    // placement below must object.
    const Tensor y = Vexa::FullyConnected::Builder()
                         .network(network)
                         .featureInput(x)
                         .numOutputFeatures(4)
                         .noActivation()
                         .build()
                         .getFeatureOutput()
                         .value();
    Vexa::NetworkOutput::Builder().network(network).name("y").inputTensor(y).dataType(DataType::FP32).build();
    // Has to succeed and freeze the network, or the next call would not exercise validation after
    // a freeze.
    placeAndWait(network, true);
    EXPECT_EQ(thrownText([&] { placeAndWait(network, false); }),
              "A layer of type FullyConnected does not have an optimizer assigned, but the network is being placed for "
              "training.");
}

// A batch without labels never reaches the metric on them: its statistic slot still holds what the
// last labelled batch wrote, so none is reported for it.
TEST(PlacedNetwork, AMetricABatchLeftOutReportsNoStatistics) {
    Vexa::Network network("classifier");
    const auto input = [&](const char *name) {
        return Vexa::NetworkInput::Builder().network(network).name(name).dimensions({3}).dataType(DataType::FP32).build().getFeatureOutput().value();
    };
    const Tensor x = input("x"), labels = input("labels");
    const Tensor scores = Vexa::FullyConnected::Builder()
                              .network(network)
                              .featureInput(x)
                              .numOutputFeatures(3)
                              .noActivation()
                              .build()
                              .getFeatureOutput()
                              .value();
    const Vexa::CategoricalAccuracy accuracy =
        Vexa::CategoricalAccuracy::Builder().network(network).predictions(scores).labels(labels).receivesOneHotLabels().build();
    // The scores depend on x alone, so a batch without labels still has an output to compute.
    Vexa::NetworkOutput::Builder().network(network).name("scores").inputTensor(scores).dataType(DataType::FP32).build();
    Vexa::NetworkOutput::Builder().network(network).name("accuracy").inputTensor(accuracy.getMetric()).dataType(DataType::FP32).build();
    // One output slot is preallocated, so the three batches share slot 0 and the first one's
    // statistic is still there when the second leaves the metric out.
    auto placed = placeAndWait(network, true, 8);
    placed->infer({{"x", hostBatchPlacement(0, {8, 3})}, {"labels", hostBatchPlacement(1, {8, 3})}});
    EXPECT_EQ(placed->getMetricBatchStatisticTensorsForSlot(0, 0).size(), 1u) << "a labelled batch has its statistics";
    placed->infer({{"x", hostBatchPlacement(0, {8, 3})}});
    EXPECT_TRUE(placed->getMetricBatchStatisticTensorsForSlot(0, 0).empty());
    // A labelled batch after the gap reports again: whether there are statistics depends on the
    // latest batch in the slot and is not switched off for good.
    placed->infer({{"x", hostBatchPlacement(0, {8, 3})}, {"labels", hostBatchPlacement(1, {8, 3})}});
    EXPECT_EQ(placed->getMetricBatchStatisticTensorsForSlot(0, 0).size(), 1u);
}

// Runs once with a relay that stamps normally and once with one that throws while stamping. In
// both runs the default optimizer must be marked during a training placement and unmarked
// afterwards, so a failed placement cannot leave a stale mark for the next.
TEST(Placement, OptimizerMarksAreSetWhileStampingAndClearedOnSuccessAndFailure) {
    for (bool failing : {false, true}) {
        Graph graph;
        graph.output("y", graph.relay(graph.input("x"), failing));
        MarkedOptimizer optimizer;
        graph.network.addToNetwork(&optimizer);
        graph.network.resetOptimizers();
        std::vector<bool> markedWhileStamping;
        // The hook runs while the relay is being stamped, the one moment when the mark can be seen
        // set. It runs ahead of the injected failure too, so the failing pass also records one
        // value.
        relayStampHook() = [&] { markedWhileStamping.push_back(graph.network.getDefaultOptimizer()->isStateInitializedAsNew()); };
        std::vector<Event> events;
        const std::string thrown = thrownText([&] { placeAndWait(graph.network, false); });
        // thrownText returns "<no exception>" when the call completes, so one comparison serves
        // both passes.
        EXPECT_EQ(thrown, failing ? "relay stamp failed" : "<no exception>");
        EXPECT_EQ(markedWhileStamping, std::vector<bool>{true});
        EXPECT_FALSE(graph.network.getDefaultOptimizer()->isStateInitializedAsNew());

        // Emptied so that the next comparison sees the inference placement alone.
        markedWhileStamping.clear();
        // The text is dropped because the failing relay throws here as well; what matters is the
        // mark seen by the hook.
        thrownText([&] { placeAndWait(graph.network, true); });
        EXPECT_EQ(markedWhileStamping, std::vector<bool>{false}) << "inference placement leaves the marks alone";
        // The hook holds references to this pass's graph and vector, which are about to be
        // destroyed.
        relayStampHook() = nullptr;
    }
}

// Takes one placed network through inference, a training step, bad indices and finally release.
// The order matters: the weights read 1 before the step and 5 after it, and nothing can run once
// the resources are released.
TEST(PlacedNetwork, InferenceAndATrainingSubmitMatchTheHost) {
    Graph graph;
    const Tensor x = graph.input("x");
    const Tensor labels = graph.input("labels");
    const Tensor predictions = graph.weights(x);
    graph.output("predictions", predictions);
    graph.output("loss", graph.loss(predictions, labels));
    auto placed = placeAndWait(graph.network, false, 1);
    const VexaImplementation::Tensor input = hostBatchPlacement(0, {1, 4}), target = hostBatchPlacement(2, {1, 4});

    // Labels are sent too, yet an inference call must neither update the weights nor choose loss
    // roots.
    EXPECT_EQ(valuesPlacement(placed->infer({{"x", input}, {"labels", target}}).at("predictions")),
              std::vector<float>(4, 1.0f));
    EXPECT_TRUE(placed->getActiveTrainingRawLossOriginalIdsForDebug(0).empty()) << "inference sets no loss roots";
    Vexa::PlacedNetwork::TensorMap outputs;
    Vexa::PlacedNetwork::EventMap ready;
    VexaImplementation::BatchSubmissionTiming timing;
    // Nobody sets the loss roots by hand here; the training submit activates them itself, which
    // the timing record and the debug ids confirm below.
    Event done = placed->submitBatch(0, {{"x", input}, {"labels", target}}, outputs, ready, false, nullptr, true, &timing);
    done.synchronize();
    EXPECT_EQ(valuesPlacement(outputs.at("loss")), valuesPlacement(target)) << "the copy loss's raw loss is its labels";
    EXPECT_EQ(timing.activeLossRootCount, 1u);
    EXPECT_EQ(placed->getActiveTrainingRawLossOriginalIdsForDebug(0).size(), 1u);
    // The second inference sees the updated weights, so the submitted step was finished when its
    // event completed.
    EXPECT_EQ(valuesPlacement(placed->infer({{"x", input}, {"labels", target}}).at("predictions")),
              std::vector<float>(4, 5.0f));

    // There is one stamp, so index 1 is the first out of range. These accessors answer with an
    // internal failed check, whereas submitBatch below answers with a sentence for the caller.
    for (const auto &[what, call] : std::vector<std::pair<std::string, std::function<void()>>>{
             {"extendOutputWritableEvents", [&] { placed->extendOutputWritableEvents(1, Event(), 0); }},
             {"extendMetricStatisticWritableEvents", [&] { placed->extendMetricStatisticWritableEvents(1, Event(), 0); }},
             {"getMetricBatchStatisticTensorsForSlot", [&] { placed->getMetricBatchStatisticTensorsForSlot(1, 0); }},
             {"getActiveTrainingRawLossOriginalIdsForDebug", [&] { placed->getActiveTrainingRawLossOriginalIdsForDebug(1); }}})
        EXPECT_TRUE(isFailedCheck(thrownText(call), "stampIndex < stampedNetworks.size()")) << what;
    EXPECT_TRUE(isFailedCheck(thrownText([&] { placed->getStampedNetwork(1); }), "i < stampedNetworks.size()"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { placed->preallocateInputSlots(0); }), "numSlots >= 1"));

    EXPECT_EQ(thrownText([&] { placed->submitBatch(1, {{"x", input}}, outputs, ready, true); }),
              "Placed network 'net' has 1 stamped instance(s); stamp index 1 is out of range. Use an index below 1.");

    // Release empties the stamp list. Afterwards running a batch is an error with advice, while a
    // second release, a synchronize and the compatibility query must still be harmless.
    placed->releaseGpuResources();
    EXPECT_EQ(placed->getNumStamps(), 0u);
    EXPECT_EQ(thrownText([&] { placed->infer({{"x", input}, {"labels", target}}); }),
              "Placed network 'net' has released its GPU resources (releaseGpuResources, or the trainer's "
              "releasePlacedNetworkAfterLastFit), so it cannot run batches any more. Place the network again, or load "
              "the saved model, to run it.");
    // thrownText compares text alone, so the exception type is checked separately.
    EXPECT_THROW(placed->infer({{"x", input}}), std::runtime_error);
    EXPECT_NO_THROW(placed->releaseGpuResources());
    EXPECT_NO_THROW(placed->synchronize());
    EXPECT_TRUE(placed->getPartialBatchIncompatibilities().empty());
}

// A caller's mistakes get a sentence that names the input or network, what was expected and what
// was given, and what to do; none of them is an internal failed check.
TEST(PlacedNetwork, CallerMistakesAreRefusedWithWhatToDo) {
    Graph graph;
    const Tensor x = graph.input("x");
    graph.output("loss", graph.loss(graph.weights(x), graph.input("labels")));
    auto training = placeAndWait(graph.network, false, 8);
    Vexa::PlacedNetwork::TensorMap outputs;
    Vexa::PlacedNetwork::EventMap ready;
    // The labels keep the right shape throughout, so a refusal can be due to x alone. Waiting on
    // the returned event matters for an accepted batch; a refused one throws before that.
    const auto send = [&](Vexa::PlacedNetwork &placed, std::vector<uint64_t> xDims, bool inferenceOnly) {
        placed
            .submitBatch(0, {{"x", hostBatchPlacement(0, xDims)}, {"labels", hostBatchPlacement(0, {8, 4})}}, outputs,
                         ready, inferenceOnly, nullptr, true)
            .synchronize();
    };
    // Shared by the cases with too many and too few rows, which differ in the number in front.
    const std::string partialAdvice =
        " rows, but the network was placed with batch size 8, so every batch tensor has exactly 8 rows. Split a larger "
        "batch; send a smaller one padded to 8 rows in a Batch whose valid example count (setValidExampleCount) is the "
        "number of real rows.";
    // Width, row count, an empty network and a zero batch size are each wrong in one respect. The
    // case with 4 rows is sent as inference, so the exact row count is required there too.
    const std::vector<std::pair<std::function<void()>, std::string>> refused = {
        {[&] { send(*training, {8, 3}, false); },
         "Batch input 'x' has dimensions [8, 3], but the network input expects [8, 4] (batch first). Send a tensor of "
         "the input's dimensions."},
        {[&] { send(*training, {16, 4}, false); }, "Batch input 'x' has 16" + partialAdvice},
        {[&] { send(*training, {4, 4}, true); }, "Batch input 'x' has 4" + partialAdvice},
        {[&] {
             // Built inside the lambda because the loop below runs each call twice, and both runs
             // should meet a new network.
             Vexa::Network empty("empty");
             placeAndWait(empty, true);
         },
         "Network::place of network 'empty' found no layers; build at least one NetworkInput and the layers it feeds "
         "before placing it."},
        {[&] { placeAndWait(graph.network, false, 0); },
         "Network::place of network 'net' needs a batch size of at least 1; got 0. Pass the number of examples of a "
         "full batch."},
    };
    for (const auto &[call, sentence] : refused) {
        EXPECT_EQ(thrownText(call), sentence);
        // Run again for the type: a caller's mistake is std::invalid_argument, which the text
        // alone would not prove.
        EXPECT_THROW(call(), std::invalid_argument) << sentence;
    }

    Graph relayOnly;
    relayOnly.output("y", relayOnly.relay(relayOnly.input("x")));
    auto inference = placeAndWait(relayOnly.network, true, 8);
    const auto sendX = [&](bool inferenceOnly) {
        inference->submitBatch(0, {{"x", hostBatchPlacement(0, {8, 4})}}, outputs, ready, inferenceOnly, nullptr, true)
            .synchronize();
    };
    // The same batch is accepted as inference first, so the refusal that follows is down to the
    // training mode and not to the data.
    EXPECT_NO_THROW(sendX(true));
    EXPECT_EQ(thrownText([&] { sendX(false); }),
              "A training batch was sent to a network placed for inference only, which has no backward pass. Place the "
              "network for training to train it, or send the batch as an inference batch.");
    // The path is a dummy: the expected refusal is about the network having been placed, not about
    // the files.
    EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { graph.network.load("/nonexistent"); }),
                                     "Network::load into network 'net' from /nonexistent refused: the network has "
                                     "already been placed"));
}

namespace {

/// A relay whose training dropout can be switched.
class DropoutRelay : public Relay, public Vexa::TrainingDropoutControllable {
   public:
    using Relay::Relay;
    // Without this override a clone would be made by Relay and lose the dropout interface, and the
    // placed network would count no controllable layer.
    std::shared_ptr<Vexa::Layer> clone() const override { return std::make_shared<DropoutRelay>(*this); }
};

}  // namespace

TEST(PlacedNetwork, TrainingDropoutIsSwitchedOnEveryStampThroughTheSharedSwitch) {
    Graph graph;
    const Tensor hidden = tensor();
    // Kept as a local so the test can later ask the interface layer itself for the state of the
    // switch.
    DropoutRelay dropout(graph.input("x"), hidden);
    dropout.addToNetwork(&graph.network);
    // The second relay has no dropout interface, so the count below is 1 although two relays are
    // stamped.
    graph.output("y", graph.relay(hidden));
    auto placed = placeAndWait(graph.network, true);
    EXPECT_EQ(placed->getNumTrainingDropoutControllableLayers(), 1u);
    EXPECT_TRUE(placed->isTrainingDropoutEnabled());
    placed->setTrainingDropoutEnabled(false);
    EXPECT_FALSE(placed->isTrainingDropoutEnabled());
    EXPECT_FALSE(dropout.isTrainingDropoutEnabled()) << "the interface layer and its stamps share one switch";
    placed->releaseGpuResources();
    // With no stamps left there is nothing to control: the count falls to 0 and the query answers
    // true, even though the switch was turned off before.
    EXPECT_EQ(placed->getNumTrainingDropoutControllableLayers(), 0u);
    EXPECT_TRUE(placed->isTrainingDropoutEnabled());
}

TEST(SerializedStartup, AFittingNetworkPlacesOnceAndBecomesResident) {
    FlakyNetwork network("fits");
    buildRelayNetwork(network);
    // Compared relative to this baseline, so models that were resident before the test do not
    // matter.
    const uint64_t before = loadedModelsOnGpu0();
    auto placed = Vexa::placeInferenceNetworkWithSerializedStartup(network, 8);
    EXPECT_EQ(network.attempts, 1);
    EXPECT_EQ(loadedModelsOnGpu0(), before + 1);
    EXPECT_EQ(valuesPlacement(placed->infer({{"x", hostBatchPlacement(3, {8, 4})}}).at("y")),
              valuesPlacement(hostBatchPlacement(3, {8, 4})));
    // Drops the last reference held here; destroying the placed network must take it off the
    // resident count without an explicit release.
    placed.reset();
    EXPECT_EQ(loadedModelsOnGpu0(), before);
}

TEST(SerializedStartup, MemoryFailuresRetryOnceOnAnEmptyDeviceAndLogicErrorsAreNotRetried) {
    struct Case {
        int memoryFailures;
        bool logicFailure;
        int attempts;
        std::string thrown;
    };
    // One memory failure is absorbed by the second attempt. Two exhaust the limit of two attempts,
    // and the second error reaches the caller. A logic error ends start-up after a single attempt.
    for (const Case &c : {Case{1, false, 2, "<no exception>"}, Case{2, false, 2, "device out of memory (injected)"},
                          Case{0, true, 1, "graph is broken (injected)"}}) {
        FlakyNetwork network("flaky");
        buildRelayNetwork(network);
        network.memoryFailures = c.memoryFailures;
        network.logicFailure = c.logicFailure;
        // The placed network is discarded inside the lambda, so a successful case leaves no model
        // resident for the next one.
        EXPECT_EQ(thrownText([&] { Vexa::placeInferenceNetworkWithSerializedStartup(network, 8); }), c.thrown);
        EXPECT_EQ(network.attempts, c.attempts);
    }
}

// Holds one model resident while a second start-up fails for memory on another thread, then
// releases the first so that the second can try again.
TEST(SerializedStartup, AMemoryFailureWaitsForAnotherModelsRelease) {
    FlakyNetwork first("first"), second("second");
    buildRelayNetwork(first);
    buildRelayNetwork(second);
    auto resident = Vexa::placeInferenceNetworkWithSerializedStartup(first, 8);
    // Set before the thread starts, so its first attempt is certain to fail.
    second.memoryFailures = 1;
    std::shared_ptr<Vexa::PlacedNetwork> placedSecond;
    std::thread starter([&] { placedSecond = Vexa::placeInferenceNetworkWithSerializedStartup(second, 8); });
    // Waits until the failing attempt has begun, so the release cannot come ahead of it. The
    // counter rises before the throw, so the release may still precede the start of the wait; two
    // attempts are expected either way.
    while (second.attempts < 1)
        std::this_thread::yield();
    // The pointer stays alive, so it is the explicit release, not destruction, that lets the
    // second start-up go on.
    resident->releaseGpuResources();
    // placedSecond is a plain shared_ptr written by the other thread; joining first makes it valid
    // to read here.
    starter.join();
    ASSERT_NE(placedSecond, nullptr);
    EXPECT_EQ(second.attempts, 2);
}
