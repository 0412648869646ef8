// A custom loss whose predictions come straight from a fully connected layer hands its gradient to
// that layer: one SGD step through the placed network moves the weights by the host gradient with
// the loss's own gradient plan never stamped, and a second consumer of the predictions (two
// gradients to sum) withdraws the hand-off before anything compiles.
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Loss/MeanSquaredError.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"
#include "DeepLearning/Implementation/Layers/Loss/CustomLoss.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/FullyConnected.h"

#include "Placement/PlacementTestLayers.h"
#include "StampedRun.h"
#include "Support/DeviceTensors.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Vexa;
using VexaImplementation::DataType;

namespace {

constexpr uint32_t kBatch = 4;
constexpr uint64_t kIn = 5, kOut = 3;

std::vector<float> pattern(uint64_t count, double salt) {
    std::vector<float> values(count);
    for (uint64_t i = 0; i < count; ++i)
        values[i] = static_cast<float>(std::sin(0.7 * static_cast<double>(i) + salt));
    return values;
}

struct FusedRun {
    std::vector<float> w0, b0, w1, b1;
    /// Per custom loss of the stamp: whether the layer computes its gradient.
    std::vector<bool> lossesFused;
    uint32_t fusedRegistrations = 0;
};

/// x [5] -> FC 3 (bias, no activation) -> MSE against labels, plus `extraLosses` more MSEs on the
/// same predictions; one SGD step at rate 0.1 over one batch.
FusedRun trainOneStep(int extraLosses) {
    PlacementTest::Graph graph;
    const Tensor x = graph.input("x", {kIn});
    const Tensor labels = graph.input("labels", {kOut});
    const FullyConnected layer =
        FullyConnected::Builder().network(graph.network).featureInput(x).numOutputFeatures(kOut).hasBias(true).noActivation().build();
    const Tensor predictions = layer.getFeatureOutputs().at(0);
    for (int loss = 0; loss <= extraLosses; ++loss)
        graph.output("loss" + std::to_string(loss),
                     MSE::Builder().network(graph.network).predictions(predictions).labels(labels).build().getLoss());
    Sgd::Builder().network(graph.network).initialLearningRate(0.1f).build();
    std::vector<VexaImplementation::Event> events;
    const std::shared_ptr<PlacedNetwork> placed = graph.network.place(kBatch, events, false);
    for (VexaImplementation::Event &event : events)
        event.synchronize();

    const VexaImplementation::StampedNetwork &stamp = placed->getStampedNetwork(0);
    auto physical = std::dynamic_pointer_cast<VexaImplementation::FullyConnected>(stamp.apiLayerToPhysicalLayerShared.at(layer.getId()));
    EXPECT_NE(physical, nullptr);
    FusedRun run;
    for (VexaImplementation::Layer *other : stamp.otherLayers)
        if (auto *loss = dynamic_cast<VexaImplementation::CustomLoss *>(other))
            run.lossesFused.push_back(loss->isGradientFusedIntoDrivingLayer());
    run.fusedRegistrations = physical->getNumFusedCustomLossGradients();
    const auto parameter = [&](const std::string &name) {
        return VexaTest::readTensor<float>(physical->getParameter(name)->getStorage().value());
    };
    run.w0 = parameter("weights");
    run.b0 = parameter("biases");
    PlacedNetwork::TensorMap outputs;
    PlacedNetwork::EventMap ready;
    placed->submitBatch(0,
                        {{"x", ApiLossesTest::hostFloats({kBatch, kIn}, pattern(kBatch * kIn, 2))},
                         {"labels", ApiLossesTest::hostFloats({kBatch, kOut}, pattern(kBatch * kOut, 3))}},
                        outputs, ready, false)
        .synchronize();
    placed->synchronize();
    run.w1 = parameter("weights");
    run.b1 = parameter("biases");
    return run;
}

/// The weights and biases after one SGD step when every one of `losses` MSEs sends 2 (p - y).
void expectHostStep(const FusedRun &run, int losses) {
    const std::vector<float> x = pattern(kBatch * kIn, 2), y = pattern(kBatch * kOut, 3);
    std::vector<double> w(run.w0.begin(), run.w0.end()), b(run.b0.begin(), run.b0.end());
    const double step = 0.1 / kBatch;
    for (uint32_t r = 0; r < kBatch; ++r)
        for (uint64_t j = 0; j < kOut; ++j) {
            double p = run.b0[j];
            for (uint64_t i = 0; i < kIn; ++i)
                p += static_cast<double>(x[r * kIn + i]) * run.w0[i * kOut + j];
            const double gradient = losses * 2.0 * (p - y[r * kOut + j]);
            b[j] -= step * gradient;
            for (uint64_t i = 0; i < kIn; ++i)
                w[i * kOut + j] -= step * x[r * kIn + i] * gradient;
        }
    for (size_t i = 0; i < w.size(); ++i)
        EXPECT_NEAR(run.w1[i], w[i], 1e-5) << "weight " << i;
    for (size_t j = 0; j < b.size(); ++j)
        EXPECT_NEAR(run.b1[j], b[j], 1e-5) << "bias " << j;
}

}  // namespace

TEST(FusedLossGradient, TheLayerComputesTheLossGradientInItsOwnBackward) {
    const FusedRun run = trainOneStep(0);
    EXPECT_EQ(run.lossesFused, std::vector<bool>{true});
    EXPECT_EQ(run.fusedRegistrations, 1u);
    expectHostStep(run, 1);
}

TEST(FusedLossGradient, TwoGradientsToSumWithdrawTheHandOffBeforeCompiling) {
    const FusedRun run = trainOneStep(1);
    EXPECT_EQ(run.lossesFused, (std::vector<bool>{false, false}));
    EXPECT_EQ(run.fusedRegistrations, 0u);
    expectHostStep(run, 2);
}
