// The default optimizer, training freeze, the afresh-state marks and trainable parameter references.
#include "GraphTestLayers.h"

#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

namespace {

using namespace GraphTest;
using Status = Vexa::Network::StatusCode;
using VexaTest::thrownText;

// Two Weighted layers in a chain, x to y to z, hold the parameter cases the tests need: "weights"
// is trainable but has no optimizer, "scale" is not trainable, and "biases" and "gain" sit on
// different layers yet hold the same optimizer object.
struct TrainableGraph : Graph {
    std::shared_ptr<Vexa::Optimizer> shared = std::make_shared<CountingOptimizer>("Adam");
    TrainableGraph() {
        const Tensor x = input("x");
        const Tensor y = tensor(), z = tensor();
        add(Weighted(x, y, {parameter("weights"), parameter("scale", false), parameter("biases", true, shared)}));
        add(Weighted(y, z, {parameter("gain", true, shared)}));
        stub(z);
    }
    // Index 0 is the layer with "weights", "scale" and "biases"; index 1 is the one with "gain".
    // Changes made through the returned pointer, such as freezing, show up in what the network
    // reports.
    std::shared_ptr<Vexa::TrainableLayer> layer(size_t i) const { return network.getTrainableLayers().at(i); }
};

// The steps share one network and depend on their order. "weights" alone blocks training, and the
// test gets past it in turn by connecting for inference, by freezing, and by adding a default
// optimizer.
TEST(NetworkOptimizers, TrainingNeedsAnOptimizerForEveryEnabledTrainableParameter) {
    TrainableGraph g;
    EXPECT_EQ(thrownText([&] { g.network.connect(false); }),
              "A layer of type Weighted does not have an optimizer assigned, but the network is being placed for "
              "training.");
    EXPECT_EQ(g.network.connect(true), Status::SUCCESS);
    // Freezing takes "weights" out of the check, which then holds although no optimizer was
    // assigned. Unfreezing brings the parameter back, so the same query turns false again.
    g.network.freezeTraining();
    EXPECT_TRUE(g.network.allTrainingEnabledParametersHaveOptimizers());
    g.network.unfreezeTraining();
    EXPECT_FALSE(g.network.allTrainingEnabledParametersHaveOptimizers());

    CountingOptimizer sgd("Sgd"), adam("Adam");
    g.network.addToNetwork(&sgd);
    EXPECT_EQ(thrownText([&] { g.network.addToNetwork(&adam); }),
              "Error: Multiple default optimizers specified on network net. You may specify at most one default "
              "optimizer. Had Sgd and tried to add Adam");
    // The rejected Adam must not replace Sgd; the connect below relies on the first default still
    // being there.
    EXPECT_EQ(g.network.getDefaultOptimizer()->getType(), "Sgd");
    EXPECT_EQ(g.network.connect(false), Status::SUCCESS);
    EXPECT_TRUE(g.network.allTrainingEnabledParametersHaveOptimizers());
    EXPECT_EQ(g.layer(0)->getParameterSpecification("weights")->getOptimizer()->getType(), "Sgd");
    // The default fills gaps but does not spread further: "scale" is not trainable and stays
    // without an optimizer, while "biases" keeps its own, compared here by pointer rather than by
    // type.
    EXPECT_FALSE(g.layer(0)->getParameterSpecification("scale")->hasOptimizer());
    EXPECT_EQ(g.layer(0)->getParameterSpecification("biases")->getOptimizer(), g.shared);
}

// The shared optimizer is reachable through two parameters on two layers, so a count of 2 would
// mean marking per parameter instead of per optimizer object.
TEST(NetworkOptimizers, EachDistinctOptimizerIsMarkedOnce) {
    TrainableGraph g;
    CountingOptimizer sgd("Sgd");
    g.network.addToNetwork(&sgd);
    // This test does not call connect(), so the default has to be handed to "weights" here; its
    // optimizer is dereferenced further down.
    g.network.attachOptimizerToLayers(false);
    const auto marks = [](const std::shared_ptr<Vexa::Optimizer> &optimizer) {
        // A cast to a reference throws std::bad_cast for an optimizer of another type, so a wrong
        // type fails the test rather than giving a meaningless count.
        return dynamic_cast<CountingOptimizer &>(*optimizer).marks;
    };
    g.network.markOptimizersToInitializeAsNew();  // no reset pending, no layer listed: nothing
    EXPECT_EQ(marks(g.shared), 0);
    // The reset arms the marking: the same call that left the count at 0 above now raises it to 1.
    g.network.resetOptimizers();
    g.network.markOptimizersToInitializeAsNew();
    EXPECT_EQ(marks(g.shared), 1);
    EXPECT_EQ(marks(g.network.getDefaultOptimizer()), 1);
    EXPECT_EQ(marks(g.layer(0)->getParameterSpecification("weights")->getOptimizer()), 1);
    EXPECT_TRUE(g.shared->isStateInitializedAsNew());
    g.network.clearOptimizersInitializeAsNew();
    EXPECT_FALSE(g.shared->isStateInitializedAsNew());
    EXPECT_FALSE(g.network.getDefaultOptimizer()->isStateInitializedAsNew());
}

TEST(NetworkParameters, ReferencesListTrainableParametersAndResolveInOrderOfChecks) {
    TrainableGraph g;
    // With only the second layer frozen, the two lists below differ by "gain" alone. "scale" is in
    // neither, because it is not trainable.
    g.layer(1)->freezeTraining();
    const uint64_t first = g.layer(0)->getId(), second = g.layer(1)->getId();
    using Vexa::ParameterReference;
    EXPECT_EQ(g.network.getTrainableParameterReferences(false),
              (std::vector<ParameterReference>{{first, "weights"}, {first, "biases"}, {second, "gain"}}));
    EXPECT_EQ(g.network.getTrainableParameterReferences(true),
              (std::vector<ParameterReference>{{first, "weights"}, {first, "biases"}}));
    Vexa::PlacedNetwork placed;
    EXPECT_EQ(g.network.resolveParameterReference(&placed, {second, "gain"}).getName(), "gain");  // frozen still resolves
    // Each row gets one check further than the row before: null network, empty reference, unknown
    // layer id, a parameter that lives on the other layer, and a parameter that exists but is not
    // trainable. The empty reference names no known layer either, so its message shows that this
    // check comes before the id lookup.
    const std::vector<std::pair<std::pair<Vexa::PlacedNetwork *, ParameterReference>, std::string>> failures{
        {{nullptr, {first, "weights"}}, "Cannot resolve a ParameterReference without a placed network."},
        {{&placed, {}}, "Cannot resolve an uninitialized ParameterReference."},
        {{&placed, {999999, "weights"}}, "ParameterReference points to unknown trainable layer id 999999 parameter 'weights'."},
        {{&placed, {first, "gain"}},
         "ParameterReference points to layer id " + std::to_string(first) + " but parameter 'gain' is not present on that layer."},
        {{&placed, {first, "scale"}},
         "ParameterReference points to layer id " + std::to_string(first) + " parameter 'scale', but that parameter is not trainable."},
    };
    for (const auto &[call, message] : failures)
        EXPECT_EQ(thrownText([&] { g.network.resolveParameterReference(call.first, call.second); }), message);
    EXPECT_EQ(g.network.resolveParameterReferences(&placed, {{first, "biases"}, {second, "gain"}}).size(), 2u);
}

/// A layer whose dropout the network can switch.
class DropoutDouble : public Dense, public Vexa::TrainingDropoutControllable {
   public:
    using Dense::Dense;
    // The copy has to be a DropoutDouble again, or the clone would lose the dropout interface the
    // network looks for.
    std::shared_ptr<Vexa::Layer> clone() const override { return std::make_shared<DropoutDouble>(*this); }
};

TEST(NetworkDropout, TheSwitchReachesTheNetworksClonesAndTheCallersLayer) {
    Graph g;
    EXPECT_TRUE(g.network.isTrainingDropoutEnabled());
    const Tensor x = g.input("x");
    const Tensor y = tensor(), z = tensor();
    DropoutDouble first(x, y), second(y, z);
    first.addToNetwork(&g.network);
    second.addToNetwork(&g.network);
    g.stub(z);
    EXPECT_EQ(g.network.getNumTrainingDropoutControllableLayers(), 2u);
    g.network.setTrainingDropoutEnabled(false);
    EXPECT_FALSE(g.network.isTrainingDropoutEnabled());
    // The switch was thrown on the network, yet the caller's own object follows it too.
    EXPECT_FALSE(first.isTrainingDropoutEnabled());
    // With "second" on and "first" still off, the network keeps reporting dropout as disabled; one
    // enabled layer out of two is not enough.
    second.setTrainingDropoutEnabled(true);
    EXPECT_FALSE(g.network.isTrainingDropoutEnabled());
    g.network.setTrainingDropoutEnabled(true);
    EXPECT_TRUE(g.network.isTrainingDropoutEnabled());
}

}  // namespace
