/*
 * Builds a small graph with one loss and one dense layer, exposes both through output layers, and
 * checks that the collected names are those of the outputs.
 */
#include "DeepLearning/Api/Training/Executors/ScalarTrainingStats.h"

#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "Network/GraphTestLayers.h"

#include <gtest/gtest.h>

using namespace Vexa;

TEST(NetworkOutputNames, NamesEveryOutputLayer) {
    GraphTest::Graph g;
    const Vexa::Tensor x = g.input("x"), labels = g.input("labels");
    const Vexa::Tensor y = g.dense(x);
    const GraphTest::TestLoss loss(y, labels);
    g.add(GraphTest::TestLoss(loss));
    // The name given to the output layer is what must be returned, whether its input is a raw loss
    // or a prediction.
    Vexa::NetworkOutput::Builder().network(g.network).name("loss_a").inputTensor(loss.getRawLoss()).build();
    Vexa::NetworkOutput::Builder().network(g.network).name("prediction").inputTensor(y).build();
    EXPECT_EQ(networkOutputNames(g.network), (std::set<std::string>{"loss_a", "prediction"}));
}
