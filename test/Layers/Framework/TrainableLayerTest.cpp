/*
 * Checks how a trainable layer schedules its backward calls and weight updates when it has several
 * connections. The test graph gives each connection its own head and tail, and the layer copies
 * its weights into its outputs, so a value of 1 or 5 tells whether a step read them before or
 * after the update. Latches hold back chosen streams, which turns a missing wait into a wrong
 * value rather than a rare race. The other tests cover how the layer settles on separate or fused
 * backward methods, layers that must not update, and the pool that supplies the update stream.
 */
#include "DeepLearning/Implementation/Initializers/UniformRandom.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"

#include "LayerTestDoubles.h"
#include "WeightsLayer.h"
#include "Support/ConstantUpdateOptimizer.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

/// `connections` heads -> the weights layer -> as many tails.
struct TrainableGraph {
    CallLog log;
    std::vector<std::unique_ptr<ProbeLayer>> heads, tails;
    WeightsLayer layer;

    // With sharedStream the heads hand the layer one common stream; otherwise each connection
    // brings its own. This sets how many streams and events the layer has to keep.
    TrainableGraph(uint32_t connections, Backward way, bool trainable = true, bool inferenceOnly = false,
                   bool sharedStream = false)
        : layer(way, trainable, inferenceOnly) {
        Stream shared(0);
        for (uint32_t i = 0; i < connections; ++i) {
            heads.push_back(std::make_unique<ProbeLayer>("head" + std::to_string(i), log));
            tails.push_back(std::make_unique<ProbeLayer>("tail" + std::to_string(i), log));
            heads.back()->makeSource(gpuTensor(DataType::FP32, {1, 4}), sharedStream ? shared : Stream(0));
            heads.back()->wantsGradient = true;
            heads.back()->connectToNextLayer(&layer);
            layer.connectToNextLayer(tails.back().get());
        }
        for (auto *group : {&heads, &tails})
            for (auto &probe : *group) {
                probe->compile();
                probe->initialize();
            }
        // The weights layer compiles after the wiring is complete, since its compile step
        // initializes the weights on the first connection's stream and makes the other
        // connections' streams wait for them.
        layer.compile();
        layer.initialize();
    }
    // Runs one batch of 2 examples on each connection. The heads are sources, so they take no
    // input tensor.
    void forwardAll() {
        for (auto &head : heads)
            head->forward(std::nullopt, false, 2);
    }
    // The tensor passed as gradient is a mere placeholder: the weights layer writes its weights
    // into the error output and does not read the gradient's values.
    void backward(uint32_t i) { tails[i]->backward(tails[i]->getFeatureInput(), 2); }
    // Drains the layer's streams. Tests call it before leaving scope, because queued work may
    // still use the graph's tensors or a latch on the test's stack.
    void synchronize() {
        for (Stream &stream : layer.getProcessingStreams())
            stream.synchronize();
    }
};

}  // namespace

TEST(TrainableLayer, OnlyTheLastBackwardOfABatchUpdatesAndTheNextForwardWaitsForIt) {
    TrainableGraph graph(3, Backward::Separate);
    ASSERT_TRUE(graph.layer.getGradientUpdateStream().has_value());
    EXPECT_FALSE(graph.layer.isBackPropStub());
    // Three connection streams plus the update stream make four.
    EXPECT_EQ(graph.layer.getProcessingStreams().size(), 4u);
    EXPECT_EQ(graph.layer.getSynchronizeEvents().size(), 4u);

    graph.forwardAll();
    graph.backward(0);
    graph.backward(1);
    // Two of three backward calls have been made, so the optimizer must not have been asked to
    // step yet.
    EXPECT_TRUE(graph.layer.optimizer->batchSizes.empty());
    // Hold the update back until the next batch's forward has been enqueued.
    std::latch gate(1);
    Stream updates = graph.layer.getGradientUpdateStream().value();
    // The host function occupies the update stream until the latch opens, so whatever is queued on
    // that stream after it, the update included, stays pending.
    ASSERT_EQ(cudaLaunchHostFunc(updates.getStream(), [](void *g) { static_cast<std::latch *>(g)->wait(); }, &gate),
              cudaSuccess);
    // The third call completes the batch and queues the update behind the gate. It returns without
    // waiting for the GPU, otherwise the test would block here.
    graph.backward(2);
    EXPECT_EQ(graph.layer.optimizer->batchSizes, std::vector<uint32_t>{6}) << "batchSize x 3 connections";
    // The first call of a batch clears the gradient and the later ones add to it. Clearing again
    // would lose the contributions of earlier connections.
    EXPECT_EQ(graph.layer.clearFlags, (std::vector<bool>{true, false, false}));

    // This forward is queued while the update is still blocked. Without a wait between the two
    // streams it would copy the old weights, 1 instead of 5.
    graph.heads[0]->forward(std::nullopt, false, 2);
    gate.count_down();
    EXPECT_EQ(readTensor<float>(graph.tails[0]->getFeatureInput().value()), std::vector<float>(4, 5.0f))
        << "the forward read the updated weights";
    graph.heads[1]->forward(std::nullopt, false, 2);
    graph.heads[2]->forward(std::nullopt, false, 2);
    graph.backward(0);
    graph.backward(1);
    // Withdrawing a gradient mid-batch leaves one backward call too many.
    graph.layer.replaceErrorInput(graph.tails[2]->getErrorOutput(), std::nullopt);
    // Two calls were made for this batch and the withdrawal lowers the expected number from three
    // to two, so one more call fails the check as 2 < 2.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { graph.backward(0); }),
                              "numBackwardConnectionsMade < numBackwardConnections"));
    graph.synchronize();
}

// The opposite order to the test above: the latch blocks the connection's stream before the error
// output copies the weights, while the update sits on a stream of its own.
TEST(TrainableLayer, UpdateWaitsForErrorOutputWorkThatReadsTheWeights) {
    TrainableGraph graph(1, Backward::Separate);
    std::latch gate(1);
    graph.layer.errorOutGate = &gate;
    graph.forwardAll();
    graph.backward(0);
    // The update is already queued although the copy is still blocked, so only a wait on the GPU
    // side can keep it from running first. Without one the error output would hold 5.
    EXPECT_EQ(graph.layer.optimizer->batchSizes.size(), 1u);
    gate.count_down();
    EXPECT_EQ(readTensor<float>(graph.heads[0]->getErrorInput().value()), std::vector<float>(4, 1.0f))
        << "the error output read the weights before the update overwrote them";
    graph.synchronize();
}

TEST(TrainableLayer, BackwardWayIsLearnedOnce) {
    {
        // This layer leaves computeErrorOut to the base class, so the first backward falls back to
        // the fused method. The choice is kept, which is why two backwards give one
        // computeErrorOut call and two fused calls.
        TrainableGraph graph(2, Backward::FusedOnly);
        graph.forwardAll();
        graph.backward(0);
        graph.backward(1);
        EXPECT_EQ(graph.layer.getBackwardImplementation(), TrainableLayer::BackwardImplementation::Fused);
        EXPECT_EQ(graph.layer.computeErrorOutCalls, 1) << "computeErrorOut is not asked again";
        EXPECT_EQ(graph.layer.fusedCalls, 2);
        // Two connections of 2 examples each give a batch size of 4.
        EXPECT_EQ(graph.layer.optimizer->batchSizes, std::vector<uint32_t>{4});
        graph.synchronize();
    }
    {
        TrainableGraph graph(1, Backward::Separate);
        graph.forwardAll();
        graph.backward(0);
        EXPECT_EQ(graph.layer.getBackwardImplementation(), TrainableLayer::BackwardImplementation::Separate);
        EXPECT_EQ(graph.layer.accumulateCalls, 1);
        graph.synchronize();
    }
    {
        TrainableGraph graph(1, Backward::Neither);
        graph.forwardAll();
        EXPECT_EQ(thrownText([&] { graph.backward(0); }),
                  "WeightsLayer must implement either:\n  (1) the required subset of computeErrorOut(...) and "
                  "accumulateWeightsGradient(...)\nor\n  (2) computeErrorOutAccumulateWeightsGradienFused(...).\n");
        // The choice of the fused method is already recorded when that method throws, so it
        // remains after the failure.
        EXPECT_EQ(graph.layer.getBackwardImplementation(), TrainableLayer::BackwardImplementation::Fused);
        graph.synchronize();
    }
}

TEST(TrainableLayer, FrozenAndInferenceOnlyLayersNeverUpdate) {
    {
        // A frozen layer still computes its error output, because layers upstream may need the
        // gradient. Only the weight gradient and the update are left out.
        TrainableGraph frozen(1, Backward::Separate, false);
        EXPECT_FALSE(frozen.layer.getGradientUpdateStream().has_value());
        frozen.forwardAll();
        frozen.backward(0);
        EXPECT_EQ(frozen.layer.computeErrorOutCalls, 1);
        EXPECT_EQ(frozen.layer.accumulateCalls, 0);
        EXPECT_TRUE(frozen.layer.optimizer->batchSizes.empty());
        frozen.synchronize();
    }
    {
        TrainableGraph inferenceOnly(2, Backward::Separate, true, true);
        EXPECT_FALSE(inferenceOnly.layer.getGradientUpdateStream().has_value());
        EXPECT_TRUE(inferenceOnly.layer.isBackPropStub()) << "an inference-only layer makes no error outputs";
        inferenceOnly.synchronize();
    }
    // Both connections bring the same stream, and it is counted once: 1 + 1 = 2 events rather than
    // 3.
    TrainableGraph shared(2, Backward::Separate, true, false, true);
    EXPECT_EQ(shared.layer.getSynchronizeEvents().size(), 2u) << "one connection stream plus the update stream";
    EXPECT_TRUE(isFailedCheck(thrownText([&] { shared.layer.setGradientUpdateStreamPool(nullptr); }),
                              "streamPool != nullptr"));
    shared.synchronize();
}

// Setting the same pool twice is accepted, while a second pool is refused. The pool for device 1
// is also a different one, yet the error names the device, so the device is checked first.
TEST(TrainableLayer, GradientUpdateStreamPoolIsSetOnce) {
    WeightsLayer layer(Backward::Separate);
    auto pool = std::make_shared<GradientUpdateStreamPool>(0);
    layer.setGradientUpdateStreamPool(pool);
    layer.setGradientUpdateStreamPool(pool);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { layer.setGradientUpdateStreamPool(std::make_shared<GradientUpdateStreamPool>(0)); }),
                              "gradientUpdateStreamPool == streamPool"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { layer.setGradientUpdateStreamPool(std::make_shared<GradientUpdateStreamPool>(1)); }),
                              "streamPool->getDeviceNum() == static_cast<uint32_t>(placement.getDeviceNum())"));
    layer.attachGradientUpdateStream();
    // The pool hands out a stream when the layer attaches, and a single layer takes one.
    EXPECT_EQ(pool->getNumAllocatedStreams(), 1u);
    EXPECT_EQ(layer.getInterfaceLayerId(), 7);
}
