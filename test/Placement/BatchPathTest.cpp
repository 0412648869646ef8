// Batches through a stamp on emulated GPU 0: inference against host values, a training step that
// updates a trainable layer, slots held back by their writable events, and the batch refusals.
#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkOutput.h"

#include "PlacementTestLayers.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <latch>

using namespace PlacementTest;
using VexaImplementation::Event;
using VexaImplementation::StampedNetwork;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

namespace {

// Connects the network, stamps it once on GPU 0 and waits for its initialisation. Slots 0 and 1
// then exist for inputs and outputs, which is why a test may name slot 1 and why slot 2 is
// refused. The checks are EXPECT_* because ASSERT_* cannot be used in a function that returns a
// value.
StampedNetwork stampOnGpu0(Vexa::Network &network, bool inferenceOnly, uint32_t batchSize = 8) {
    EXPECT_EQ(network.connect(inferenceOnly), Vexa::Network::StatusCode::SUCCESS) << network.getLastGraphValidationError();
    std::vector<StampedNetwork> stamps;
    std::vector<Event> events;
    auto pool = std::make_shared<VexaImplementation::GradientUpdateStreamPool>(0);
    EXPECT_EQ(network.stampNetwork(0, events, batchSize, stamps, pool, inferenceOnly, false), Vexa::Network::StatusCode::SUCCESS);
    for (Event &event : events)
        event.synchronize();
    // If stamping failed, at(0) throws on the empty vector instead of reading past it.
    stamps.at(0).preallocateInputSlots(2);
    stamps.at(0).preallocateOutputSlots(2);
    return stamps.at(0);
}

// Element i is base + sin(i), so batches with different bases differ throughout and leftovers of
// an earlier batch show up in a comparison. The default shape suits the default batch size of 8.
VexaImplementation::Tensor hostBatch(float base, std::vector<uint64_t> dims = {8, 4}) {
    VexaImplementation::Tensor tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(DataType::FP32, dims));
    for (uint64_t i = 0; i < tensor.getTotalNumElements(); ++i)
        tensor.getMemPtr<float>()[i] = base + std::sin(static_cast<float>(i));
    return tensor;
}

// Reads through a plain host pointer, so the tensor has to be in host memory and the batch that
// fills it has to be finished. The copy lets tests compare floats exactly, which fits layers that
// pass values through unchanged.
std::vector<float> values(const VexaImplementation::Tensor &tensor) {
    const float *data = tensor.getMemPtr<float>();
    return std::vector<float>(data, data + tensor.getTotalNumElements());
}

}  // namespace

// The input x feeds both a relay and an output directly, so the same values must arrive on two
// paths.
TEST(BatchPath, InferenceThroughAFanoutMatchesTheHostValuesInEverySlot) {
    Graph graph;
    const Tensor x = graph.input("x");
    graph.output("a", graph.relay(x));
    graph.output("b", x);
    StampedNetwork stamp = stampOnGpu0(graph.network, true);
    // Four batches alternate between slots 0 and 1. The second use of a slot has a new base, so
    // values left there by its first use would fail the comparison.
    for (uint32_t batch = 0; batch < 4; ++batch) {
        const VexaImplementation::Tensor input = hostBatch(static_cast<float>(batch));
        std::map<std::string, VexaImplementation::Tensor> outputs;
        std::map<std::string, Event> ready;
        Event done = stamp.sendBatch({{"x", input}}, outputs, ready, true, nullptr, true, nullptr, batch % 2);
        // sendBatch can return while the GPU is still working; the outputs may be read once this
        // event has completed.
        done.synchronize();
        ASSERT_EQ(outputs.size(), 2u);
        EXPECT_EQ(values(outputs.at("a")), values(input)) << batch;
        EXPECT_EQ(values(outputs.at("b")), values(input)) << batch;
        EXPECT_EQ(ready.count("a"), 1u);
    }
    for (Event &event : stamp.getSynchronizeEvents())
        event.synchronize();
    stamp.clear();
}

// Follows event ids through five sends: two with their handles held, then three with each handle
// dropped before the next send.
TEST(BatchPath, ABatchDoneEventIsRecordedAgainOnlyOnceNobodyHoldsIt) {
    Graph graph;
    graph.output("y", graph.relay(graph.input("x")));
    StampedNetwork stamp = stampOnGpu0(graph.network, true);
    const VexaImplementation::Tensor input = hostBatch(1.0f);
    auto send = [&] {
        std::map<std::string, VexaImplementation::Tensor> outputs;
        std::map<std::string, Event> ready;
        // With std::nullopt the caller names no output slot, unlike the tests that pass a slot
        // number.
        Event done = stamp.sendBatch({{"x", input}}, outputs, ready, true, nullptr, true, nullptr, std::nullopt);
        return std::make_pair(done, outputs.at("y"));
    };
    auto [first, firstOutput] = send();
    auto [second, secondOutput] = send();
    // The caller still holds the first batch's event: the second batch has an event of its own.
    EXPECT_NE(first.getId(), second.getId());
    first.synchronize();
    second.synchronize();
    EXPECT_EQ(values(secondOutput), values(input));
    // The id to come back is that of the latest batch's event, not the first one's.
    const uint64_t kept = second.getId();
    // Overwriting the handles with empty events gives up the caller's hold on both. Were second
    // kept, its event would still be in use and the next batch could not return the same id.
    first = Event();
    second = Event();
    for (int batch = 0; batch < 3; ++batch) {
        // done goes out of scope at the end of each pass, which frees the event for the next send.
        auto [done, output] = send();
        EXPECT_EQ(done.getId(), kept) << batch;
        done.synchronize();
        EXPECT_EQ(values(output), values(input)) << batch;
    }
    stamp.clear();
}

// The weights tell which batches updated the layer: they start at 1 and read 5 after one training
// step. An inference, a training and another inference batch therefore give ones, ones and fives.
TEST(BatchPath, ATrainingBatchUpdatesTheTrainableLayerAndAnInferenceBatchDoesNot) {
    Graph graph;
    const Tensor x = graph.input("x");
    const Tensor labels = graph.input("labels");
    const Tensor predictions = graph.weights(x);
    graph.output("predictions", predictions);
    const Tensor rawLoss = graph.loss(predictions, labels);
    graph.output("loss", rawLoss);
    // One example per batch: the layer's output is its four weights.
    StampedNetwork stamp = stampOnGpu0(graph.network, false, 1);
    ASSERT_EQ(stamp.trainableLayers.size(), 1u);
    auto *trainable = dynamic_cast<VexaTest::WeightsLayer *>(stamp.trainableLayers[0]);
    // dynamic_cast gives null for another layer type, and the checks below dereference the
    // pointer.
    ASSERT_NE(trainable, nullptr);
    // The root is named by the tensor of the network definition; the stamp finds its own
    // counterpart through the original id. This comes before the training batch, which needs to
    // know the loss it starts from.
    stamp.setActiveTrainingLossRoots({rawLoss});
    EXPECT_EQ(stamp.getActiveTrainingRawLossOriginalIdsForDebug(), std::vector<uint64_t>{rawLoss.getOriginalId()});

    auto send = [&](bool inferenceOnly) {
        std::map<std::string, VexaImplementation::Tensor> outputs;
        std::map<std::string, Event> ready;
        // A new event for each send, so the id comparison below cannot match an earlier batch's
        // event.
        Event reuse(0, false, true);
        Event done = stamp.sendBatch({{"x", hostBatch(0, {1, 4})}, {"labels", hostBatch(3, {1, 4})}}, outputs, ready, inferenceOnly,
                                     &reuse, true);
        EXPECT_EQ(done.getId(), reuse.getId()) << "the reuse event is recorded and returned";
        done.synchronize();
        return values(outputs.at("predictions"));
    };
    const std::vector<float> ones(4, 1.0f), fives(4, 5.0f);
    EXPECT_EQ(send(true), ones);
    EXPECT_EQ(trainable->accumulateCalls, 0) << "an inference batch runs no backward pass";
    EXPECT_EQ(send(false), ones) << "the forward pass of a training batch reads the weights before the update";
    EXPECT_EQ(trainable->accumulateCalls, 1);
    EXPECT_EQ(trainable->optimizer->batchSizes, std::vector<uint32_t>{1});
    EXPECT_EQ(send(true), fives) << "the update is done when the training batch is";

    // Three ways to name a wrong root: an uninitialized tensor, a tensor of no layer in this
    // network, and a tensor of the network that no loss layer produces. The first fails an
    // internal check, the other two get a sentence with the tensor's id.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { stamp.setActiveTrainingLossRoots({Tensor()}); }), "rawLossRoot.isInitialized()"));
    const Tensor stranger = tensor();
    EXPECT_EQ(thrownText([&] { stamp.setActiveTrainingLossRoots({stranger}); }),
              "Active raw loss tensor with original id " + std::to_string(stranger.getOriginalId()) +
                  " is not present in the stamped network.");
    EXPECT_EQ(thrownText([&] { stamp.setActiveTrainingLossRoots({predictions}); }),
              "Active raw loss tensor with original id " + std::to_string(predictions.getOriginalId()) +
                  " is not driven by a physical loss layer.");
    // The batch is sent with inferenceOnly false, so leaving out labels is refused.
    EXPECT_EQ(thrownText([&] {
                  std::map<std::string, VexaImplementation::Tensor> outputs;
                  std::map<std::string, Event> ready;
                  stamp.sendBatch({{"x", hostBatch(0, {1, 4})}}, outputs, ready, false);
              }),
              "Training batch is missing network input 'labels'.");
    stamp.clear();
}

// The slot's previous reader holds its writable event back behind a closed latch: nothing of the
// next batch for that slot may complete until the latch opens.
TEST(BatchPath, ASlotIsNotWrittenBeforeItsWritableEvent) {
    Graph graph;
    graph.output("y", graph.relay(graph.input("x")));
    StampedNetwork stamp = stampOnGpu0(graph.network, true);
    VexaImplementation::Stream reader(0);
    std::latch gate(1);
    // The callback occupies the reader stream until the latch opens. A lambda without captures
    // converts to the plain function pointer CUDA takes, so the latch travels as the void pointer
    // argument and must outlive the callback.
    ASSERT_EQ(cudaLaunchHostFunc(
                  reader.getStream(), [](void *latch) { static_cast<std::latch *>(latch)->wait(); }, &gate),
              cudaSuccess);
    // The event is put behind the blocked callback and so stays pending; it is attached to output
    // slot 1, the slot both batches below ask for.
    stamp.extendOutputWritableEvents(reader.putEvent(), 1);

    std::map<std::string, VexaImplementation::Tensor> outputs;
    std::map<std::string, Event> ready;
    const VexaImplementation::Tensor held = hostBatch(2);
    Event blocked = stamp.sendBatch({{"x", held}}, outputs, ready, true, nullptr, true, nullptr, 1);
    // cudaEventQuery reports the state without waiting. Synchronizing here would deadlock, because
    // this same thread opens the latch further down. The output's own event and the batch-done
    // event must both be pending.
    EXPECT_EQ(cudaEventQuery(ready.at("y")), cudaErrorNotReady);
    EXPECT_EQ(cudaEventQuery(blocked), cudaErrorNotReady);
    gate.count_down();
    blocked.synchronize();
    EXPECT_EQ(values(outputs.at("y")), values(held));

    Event next = stamp.sendBatch({{"x", hostBatch(3)}}, outputs, ready, true, nullptr, true, nullptr, 1);
    next.synchronize();
    EXPECT_EQ(values(outputs.at("y")), values(hostBatch(3))) << "a used writable event holds back no later batch";
    stamp.clear();
}

// Three faulty batches and two slot counts of zero are refused in turn, then a good batch goes
// through the same stamp, which shows that the refusals left it usable.
TEST(BatchPath, BatchesAreRefusedBeforeAnyInputIsTouched) {
    Graph graph;
    graph.output("y", graph.relay(graph.input("x")));
    StampedNetwork stamp = stampOnGpu0(graph.network, true);
    // Switched off on the stamped layer itself, since the stamp already exists at this point.
    dynamic_cast<CopyLayer *>(stamp.otherLayers.at(0))->partialBatches = false;
    std::map<std::string, VexaImplementation::Tensor> outputs;
    std::map<std::string, Event> ready;
    Batch partial({{"x", hostBatch(0)}});
    // Five valid examples out of eight rows make the batch partial.
    partial.setValidExampleCount(5);
    EXPECT_EQ(thrownText([&] { stamp.sendBatch(partial, outputs, ready, true); }),
              "Layer '<unnamed>' of type Copy does not define exact partial-batch semantics.");
    EXPECT_EQ(thrownText([&] { stamp.sendBatch({{"z", hostBatch(0)}}, outputs, ready, true); }),
              "Batch input 'z' is not an input of the stamped network.");
    // Two slots were preallocated, so index 2 is the first one out of range.
    EXPECT_EQ(thrownText([&] { stamp.sendBatch({{"x", hostBatch(0)}}, outputs, ready, true, nullptr, false, nullptr, 2); }),
              "Output slot 2 of output 'y' was not preallocated.");
    // The same map went into each refused batch and is still empty, so none of them got as far as
    // handing out outputs.
    EXPECT_TRUE(outputs.empty());
    EXPECT_TRUE(isFailedCheck(thrownText([&] { stamp.preallocateInputSlots(0); }), "numSlots >= 1"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { stamp.preallocateOutputSlots(0); }), "numSlots >= 1"));

    // No valid example count is set, so the batch counts as full and the layer's lack of
    // partial-batch support does not matter.
    Batch full({{"x", hostBatch(4)}});
    Event done = stamp.sendBatch(full, outputs, ready, true);
    done.synchronize();
    EXPECT_EQ(values(outputs.at("y")), values(hostBatch(4))) << "a full batch skips the partial-batch check";
    stamp.clear();
}
