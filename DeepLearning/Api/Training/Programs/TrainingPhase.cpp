/*
 * Holds a named network for a training step and derives from its layers a map from output name to
 * the tensor feeding that output. The map is built on the first request and kept in mutable
 * members, so const readers can fill it. Validation runs before the outputs are read or the
 * enabled flag is changed.
 */
#include "DeepLearning/Api/Training/Programs/TrainingPhase.h"

#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"

#include <stdexcept>

namespace Vexa {

TrainingPhase::TrainingPhase(std::string name, std::shared_ptr<Network> network, bool enabled)
    : name(std::move(name)), network(std::move(network)), enabled(enabled), initialized(true) {
    validate();
}

void TrainingPhase::validate() const {
    if (!initialized)
        return;
    if (name.empty())
        throw std::runtime_error("TrainingPhase requires a non-empty name.");
    if (network == nullptr)
        throw std::runtime_error("TrainingPhase requires a phase Network.");
    if (network->getNetworkName().empty())
        throw std::runtime_error("TrainingPhase network must have a non-empty Network name.");
}

void TrainingPhase::setEnabled(bool enabled) {
    validate();
    this->enabled = enabled;
}

const std::map<std::string, Tensor> &TrainingPhase::getOutputs() const {
    validate();
    refreshNetworkDerivedCaches();
    return outputs;
}

void TrainingPhase::refreshNetworkDerivedCaches() const {
    // A default-constructed phase has no network, so getOutputs() returns an empty map for it and
    // nothing is marked as cached.
    if (network == nullptr || outputsCached)
        return;
    // An earlier walk that threw may have left some entries behind. Without this clear, a retry
    // would report them as duplicates.
    outputs.clear();
    for (const std::shared_ptr<Layer> &layer : network->getLayers()) {
        const auto *output = dynamic_cast<const NetworkOutput *>(layer.get());
        if (output == nullptr)
            continue;
        const std::string outputName = output->getName();
        if (outputName.empty())
            throw std::runtime_error("TrainingPhase network outputs must have non-empty NetworkOutput names.");
        const std::optional<Tensor> input = output->getFeatureInput();
        if (!input.has_value())
            throw std::runtime_error("TrainingPhase network output '" + outputName + "' has no input tensor.");
        // emplace keeps the existing entry and returns false when the name is taken, which is how
        // a repeated output name is caught.
        if (!outputs.emplace(outputName, *input).second)
            throw std::runtime_error("TrainingPhase network contains duplicate NetworkOutput name '" + outputName + "'.");
    }
    // Set last, so a walk that throws is repeated on the next call.
    outputsCached = true;
}

}  // namespace Vexa
