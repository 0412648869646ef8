// A softmax whose backward the loss computes: the layer before it, added to the network first,
// must train from the loss's gradient of the predictions, not from the softmax's unused error
// tensor, whether it binds its error input when it compiles or is a trainable layer.
#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Implementation/Layers/Loss.h"

#include "PlacementTestLayers.h"
#include "Support/DeviceTensors.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace PlacementTest;
using VexaImplementation::Event;
using VexaImplementation::StampedNetwork;

namespace {

VexaImplementation::Tensor hostBatchSoftmaxReroute(float base, std::vector<uint64_t> dims) {
    VexaImplementation::Tensor tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(DataType::FP32, dims));
    // The index runs over the whole batch, so examples differ from each other. Base 0 gives 0,
    // 0.84, 0.91, 0.14 and so on; base 1 gives the same values plus 1, which keeps labels apart
    // from inputs.
    for (uint64_t i = 0; i < tensor.getTotalNumElements(); ++i)
        tensor.getMemPtr<float>()[i] = base + std::sin(static_cast<float>(i));
    return tensor;
}

// Searches both lists, as a physical layer may be trainable or not. A second match fails the test
// but the search goes on, and null is returned when there is no match. It uses EXPECT because
// ASSERT needs a function that returns void.
template <typename T>
T *onlyLayerOfType(const StampedNetwork &stamp) {
    T *found = nullptr;
    for (VexaImplementation::Layer *layer : stamp.otherLayers)
        if (auto *typed = dynamic_cast<T *>(layer)) {
            EXPECT_EQ(found, nullptr);
            found = typed;
        }
    for (VexaImplementation::Layer *layer : stamp.trainableLayers)
        if (auto *typed = dynamic_cast<T *>(layer)) {
            EXPECT_EQ(found, nullptr);
            found = typed;
        }
    return found;
}

}  // namespace

TEST(SoftmaxReroute, TheLayerBeforeAnExternalBackwardSoftmaxTrainsFromTheLossGradient) {
    // Covers four graphs: each kind of preceding layer, with the probabilities read by the loss
    // alone or by a network output as well.
    for (bool trainable : {false, true})
        for (bool probabilitiesOutput : {false, true}) {
            SCOPED_TRACE(std::string(trainable ? "trainable" : "binding") + (probabilitiesOutput ? ", fan-out" : ""));
            Graph graph;
            const Tensor x = graph.input("x");
            const Tensor labels = graph.input("labels");
            // The arguments false and true mean no stamp failure and binding at compile, so the
            // physical layer is the BindingCopyLayer looked up further down.
            const Tensor logits = trainable ? graph.weights(x) : graph.relay(x, false, true);
            const Tensor probabilities = graph.softmax(logits);
            if (probabilitiesOutput)
                graph.output("probabilities", probabilities);
            const Tensor rawLoss = graph.loss(probabilities, labels);
            graph.output("loss", rawLoss);
            ASSERT_EQ(graph.network.connect(false), Vexa::Network::StatusCode::SUCCESS)
                << graph.network.getLastGraphValidationError();
            std::vector<StampedNetwork> stamps;
            std::vector<Event> events;
            auto pool = std::make_shared<VexaImplementation::GradientUpdateStreamPool>(0);
            // The weights layer yields four values in total, which is exactly one example of width
            // 4, so its batch must be 1. The relay has an output per example and can take 8.
            const uint32_t batchSize = trainable ? 1 : 8;
            ASSERT_EQ(graph.network.stampNetwork(0, events, batchSize, stamps, pool, false, false),
                      Vexa::Network::StatusCode::SUCCESS);
            // Waits for the work that stamping started before the stamp is used.
            for (Event &event : events)
                event.synchronize();
            StampedNetwork &stamp = stamps[0];
            stamp.preallocateInputSlots(1);
            stamp.preallocateOutputSlots(1);
            stamp.setActiveTrainingLossRoots({rawLoss});

            auto *loss = onlyLayerOfType<VexaImplementation::Loss>(stamp);
            ASSERT_NE(loss, nullptr);
            // Taken before the batch runs, so the later checks compare against the tensor the loss
            // was set up with.
            const VexaImplementation::Tensor lossGradient = loss->getErrorOutput().value();
            std::map<std::string, VexaImplementation::Tensor> outputs;
            std::map<std::string, Event> ready;
            Event done = stamp.sendBatch({{"x", hostBatchSoftmaxReroute(0, {batchSize, 4})},
                                          {"labels", hostBatchSoftmaxReroute(1, {batchSize, 4})}},
                                         outputs, ready, false, nullptr, true);
            // The values below may be read only after this wait.
            done.synchronize();
            auto *softmax = onlyLayerOfType<VexaImplementation::Softmax>(stamp);
            // Compares values: the gradient copies the predictions, which are the softmax output.
            // The checks after it are about which tensor the preceding layer was given.
            EXPECT_EQ(VexaTest::readTensor<float>(lossGradient),
                      VexaTest::readTensor<float>(softmax->getFeatureOutput().value()))
                << "the copy loss's gradient is the probabilities";
            if (trainable) {
                auto *layer = onlyLayerOfType<VexaTest::WeightsLayer>(stamp);
                ASSERT_NE(layer, nullptr);
                EXPECT_TRUE(layer->getErrorInputs()[0].value() == lossGradient);
                // Exactly one accumulation for one batch: 0 would mean the gradient never arrived,
                // 2 that the layer ran backward twice.
                EXPECT_EQ(layer->accumulateCalls, 1);
            } else {
                auto *layer = onlyLayerOfType<BindingCopyLayer>(stamp);
                ASSERT_NE(layer, nullptr);
                ASSERT_TRUE(layer->boundErrorInput.has_value());
                EXPECT_TRUE(*layer->boundErrorInput == lossGradient) << "bound at compile: already the loss gradient";
                // Shows that backward ran and was handed the very tensor bound at compile, which
                // the check above alone would not prove.
                EXPECT_EQ(layer->backwardsFromBoundInput, 1);
            }
            stamp.clear();
        }
}
