// A classifier's training head on the emulated GPU: a fully connected layer's logits into the
// categorical cross entropy with one-hot UINT8 labels and the batch loss, trained by SGD; the loss
// the network reports falls step after step on one batch.
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Loss/CategoricalCrossEntropy.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"

#include "Placement/PlacementTestLayers.h"
#include "StampedRun.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Vexa;
using VexaImplementation::DataType;

// Builds the graph, places it, then submits one fixed batch six times. The output and the
// optimizer are added before place(), and the placement events are waited for before the first
// submit.
TEST(ClassifierTraining, CrossEntropyOverFullyConnectedLogitsFallsUnderSgd) {
    constexpr uint32_t kBatch = 8;
    constexpr uint64_t kFeatures = 12, kClasses = 5;
    PlacementTest::Graph graph;
    const Tensor x = graph.input("examples", {kFeatures});
    // Built directly and not through graph.input(), because the labels need the UINT8 type.
    const Tensor labels = NetworkInput::Builder()
                              .network(graph.network)
                              .name("labels")
                              .dimensions({kClasses})
                              .dataType(DataType::UINT8)
                              .build()
                              .getFeatureOutput()
                              .value();
    // No activation: the loss takes unnormalized logits.
    const FullyConnected layer =
        FullyConnected::Builder().network(graph.network).featureInput(x).numOutputFeatures(kClasses).hasBias(true).noActivation().build();
    const CategoricalCrossEntropy loss = CategoricalCrossEntropy::Builder()
                                             .network(graph.network)
                                             .predictions(layer.getFeatureOutputs().at(0))
                                             .labels(labels)
                                             .reportsBatchLoss()
                                             .build();
    graph.output("loss", loss.getLoss());
    Sgd::Builder().network(graph.network).initialLearningRate(0.05f).build();
    std::vector<VexaImplementation::Event> events;
    const std::shared_ptr<PlacedNetwork> placed = graph.network.place(kBatch, events, false);
    for (VexaImplementation::Event &event : events)
        event.synchronize();

    std::vector<float> features(kBatch * kFeatures), oneHot(kBatch * kClasses, 0.0f);
    // A sine of the index gives varied but repeatable features, so the run does not depend on a
    // random seed.
    for (size_t i = 0; i < features.size(); ++i)
        features[i] = static_cast<float>(std::sin(0.9 * static_cast<double>(i) + 0.3));
    // Example b gets class (3b + 1) % 5, which runs 1, 4, 2, 0, 3, 1, 4, 2: each of the five
    // classes appears at least once.
    for (uint32_t b = 0; b < kBatch; ++b)
        oneHot[b * kClasses + (3 * b + 1) % kClasses] = 1.0f;
    std::vector<float> losses;
    for (int step = 0; step < 6; ++step) {
        PlacedNetwork::TensorMap outputs;
        PlacedNetwork::EventMap ready;
        placed->submitBatch(0,
                            {{"examples", ApiLossesTest::hostFloats({kBatch, kFeatures}, features)},
                             {"labels", ApiLossesTest::hostFloats({kBatch, kClasses}, oneHot, DataType::UINT8)}},
                            outputs, ready, false)
            .synchronize();
        // Waits for the placed network as well before the host reads the loss memory.
        placed->synchronize();
        // The batch loss is a single number, so element 0 is the whole result.
        losses.push_back(outputs.at("loss").getMemPtr<float>()[0]);
    }
    // Needed before the comparisons: an infinite first loss followed by a finite one would
    // otherwise count as a fall.
    ASSERT_TRUE(std::isfinite(losses.front()));
    // Strictly below its predecessor at each of five steps; a loss that stays level fails too.
    for (size_t step = 1; step < losses.size(); ++step)
        EXPECT_LT(losses[step], losses[step - 1]) << "step " << step;
}
