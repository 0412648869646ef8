// Phase networks for the training program tests, built from the graph test layers, and a placement
// stand-in that answers what step compilation asks of a placed network without stamping anything.
#pragma once

#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Training/Programs/StepCompilationTarget.h"
#include "Network/GraphTestLayers.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace ProgramTest {

using Vexa::Tensor;

/// A graph whose network is shared (as phases hold it), with the graph kept alive alongside.
struct PhaseNetwork {
    std::shared_ptr<GraphTest::Graph> graph = std::make_shared<GraphTest::Graph>();
    std::shared_ptr<Vexa::Network> network{graph, &graph->network};

    /// Adds a test loss over (predictions, labels) and returns its raw loss.
    Tensor loss(const Tensor &predictions, const Tensor &labels) {
        const GraphTest::TestLoss layer(predictions, labels);
        graph->add(GraphTest::TestLoss(layer));
        return layer.getRawLoss();
    }
};

/// x, labels -> dense -> loss, with the prediction exported as `outputName`.
inline PhaseNetwork lossNetwork(const std::string &inputName = "x", const std::string &outputName = "prediction") {
    PhaseNetwork phase;
    const Tensor x = phase.graph->input(inputName), labels = phase.graph->input("labels");
    const Tensor y = phase.graph->dense(x);
    phase.graph->output(y, outputName);
    phase.loss(y, labels);
    return phase;
}

/// Answers as a placed network of `network` would: every tensor resolves to itself and the network
/// inputs are the network's external inputs in ascending order.
class ScriptedPlacement : public Vexa::StepCompilationTarget {
   public:
    explicit ScriptedPlacement(std::shared_ptr<Vexa::Network> network) : network(std::move(network)) {
        inputNames = this->network->getExternalNetworkInputNames();
        std::sort(inputNames.begin(), inputNames.end());
    }
    Vexa::PlacedNetwork &getPlacedNetwork() override { return placed; }
    const Vexa::Network &getNetwork() const override { return *network; }
    std::vector<Tensor> resolveApiTensors(const std::vector<Tensor> &tensors) const override { return tensors; }
    bool hasNetworkInput(const std::string &name) const override {
        return std::find(inputNames.begin(), inputNames.end(), name) != inputNames.end();
    }
    std::vector<std::string> getNetworkInputNames(uint32_t) const override { return inputNames; }

   private:
    std::shared_ptr<Vexa::Network> network;
    std::vector<std::string> inputNames;
    Vexa::PlacedNetwork placed;
};

}  // namespace ProgramTest
