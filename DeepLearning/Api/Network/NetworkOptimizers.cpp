// The network's default optimizer, the flags that make placement start optimizer state afresh,
// training freeze and dropout control, and trainable parameter references.
#include "DeepLearning/Api/Network/Network.h"

#include "DeepLearning/Api/Parameter/ParameterSpecification.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>
#include <unordered_set>

namespace Vexa {
namespace {

// A parameter counts only if it is trainable, starts with training enabled and has no optimizer
// yet. attachOptimizerToLayers and allTrainingEnabledParametersHaveOptimizers share this test, so
// they agree on what is lacking.
bool needsAnOptimizer(const ParameterSpecification &parameter) {
    return parameter.isTrainable() && parameter.isTrainingInitiallyEnabled() && !parameter.hasOptimizer();
}

/// Calls `visit` once for each distinct optimizer, in the order met.
class DistinctOptimizers {
   public:
    template <typename Visit>
    void offer(const std::shared_ptr<Optimizer> &optimizer, Visit visit) {
        // Null is skipped, and insert reports true only the first time an address is seen, so an
        // optimizer shared by several parameters is visited once.
        if (optimizer != nullptr && seen.insert(optimizer.get()).second)
            visit(*optimizer);
    }

   private:
    // Compared by address, not by settings, and without ownership, so an instance should live no
    // longer than one pass over the layers.
    std::unordered_set<const Optimizer *> seen;
};

}  // namespace

// The one place a default optimizer is set; setDefaultOptimizer ends here too. A second one is
// refused, not swapped in, and the message names both types.
void Network::addToNetwork(Optimizer *optimizer) {
    VEXA_CHECK(optimizer != nullptr);
    if (defaultOptimizer != nullptr)
        throw std::runtime_error("Error: Multiple default optimizers specified on network " + networkName +
                                 ". You may specify at most one default optimizer. Had " + defaultOptimizer->getType() +
                                 " and tried to add " + optimizer->getType());
    // The network keeps a clone, so the caller may destroy or change its own optimizer afterwards.
    defaultOptimizer = optimizer->clone();
}

void Network::setDefaultOptimizer(const std::shared_ptr<Optimizer> &optimizer) {
    VEXA_CHECK(optimizer != nullptr);
    addToNetwork(optimizer.get());
}

// Works on whole layers: if a layer's weights have an optimizer and its biases need one, the layer
// as a whole is offered the default. With all set, even layers that lack nothing are offered it. A
// default must already exist.
void Network::attachOptimizerToLayers(bool all) {
    VEXA_CHECK(defaultOptimizer != nullptr);
    for (const std::shared_ptr<TrainableLayer> &layer : trainableLayers) {
        // Starting from all makes the flag true at once, and the || then skips the parameter test.
        bool lacking = all;
        for (const std::shared_ptr<ParameterSpecification> &parameter : layer->getParameters())
            lacking = lacking || needsAnOptimizer(*parameter);
        if (lacking)
            layer->attachDefaultOptimizer(defaultOptimizer);
    }
}

// True for a network without trainable layers. Frozen or untrainable parameters never make it
// false, since needsAnOptimizer ignores them.
bool Network::allTrainingEnabledParametersHaveOptimizers() const {
    for (const std::shared_ptr<TrainableLayer> &layer : trainableLayers)
        for (const std::shared_ptr<ParameterSpecification> &parameter : layer->getParameters())
            if (needsAnOptimizer(*parameter))
                return false;
    return true;
}

void Network::freezeTraining() {
    for (const std::shared_ptr<TrainableLayer> &layer : trainableLayers)
        layer->freezeTraining();
}

void Network::unfreezeTraining() {
    for (const std::shared_ptr<TrainableLayer> &layer : trainableLayers)
        layer->unfreezeTraining();
}

// Marks every optimizer when a full reset is pending, otherwise only those of the layers listed in
// optimizerResetLayerIds. The mark sits on the optimizer object, so any parameter holding the same
// object is affected with it.
void Network::markOptimizersToInitializeAsNew() {
    DistinctOptimizers optimizers;
    const auto mark = [](Optimizer &optimizer) { optimizer.initializeStateAsNew(); };
    // A reset of single layers does not touch the default directly; it is marked only if a
    // parameter of a listed layer holds it.
    if (optimizerResetPending)
        optimizers.offer(defaultOptimizer, mark);
    for (const std::shared_ptr<TrainableLayer> &layer : trainableLayers) {
        if (!optimizerResetPending && optimizerResetLayerIds.count(layer->getId()) == 0)
            continue;
        for (const std::shared_ptr<ParameterSpecification> &parameter : layer->getParameters())
            optimizers.offer(parameter->getOptimizer(), mark);
    }
}

// Clears more widely than marking does: every optimizer is visited, whatever was selected, so no
// mark survives. The pending flag and the layer ids are left as they are.
void Network::clearOptimizersInitializeAsNew() {
    DistinctOptimizers optimizers;
    const auto clear = [](Optimizer &optimizer) { optimizer.clearInitializeStateAsNew(); };
    optimizers.offer(defaultOptimizer, clear);
    for (const std::shared_ptr<TrainableLayer> &layer : trainableLayers)
        for (const std::shared_ptr<ParameterSpecification> &parameter : layer->getParameters())
            optimizers.offer(parameter->getOptimizer(), clear);
}

// Walks allLayers, not trainableLayers, because dropout control is an interface found by cast and
// a layer need not be trainable to have it.
void Network::setTrainingDropoutEnabled(bool enabled) {
    for (const std::shared_ptr<Layer> &layer : allLayers)
        if (auto *controllable = dynamic_cast<TrainingDropoutControllable *>(layer.get()))
            controllable->setTrainingDropoutEnabled(enabled);
}

// One layer with dropout off makes the answer false. With no controllable layer it is true, so use
// getNumTrainingDropoutControllableLayers to tell that case apart.
bool Network::isTrainingDropoutEnabled() const {
    for (const std::shared_ptr<Layer> &layer : allLayers)
        if (const auto *controllable = dynamic_cast<const TrainingDropoutControllable *>(layer.get()))
            if (!controllable->isTrainingDropoutEnabled())
                return false;
    return true;
}

uint32_t Network::getNumTrainingDropoutControllableLayers() const {
    uint32_t count = 0;
    for (const std::shared_ptr<Layer> &layer : allLayers)
        if (dynamic_cast<const TrainingDropoutControllable *>(layer.get()) != nullptr)
            ++count;
    return count;
}

// References carry a layer's parameterizable id and a parameter name, not a pointer, and
// resolveParameterReference turns them back into parameters. They come in layer order, then
// parameter order.
std::vector<ParameterReference> Network::getTrainableParameterReferences(bool trainingEnabledOnly) const {
    std::vector<ParameterReference> references;
    for (const std::shared_ptr<TrainableLayer> &layer : trainableLayers)
        for (const std::shared_ptr<ParameterSpecification> &parameter : layer->getParameters())
            if (parameter->isTrainable() && (!trainingEnabledOnly || parameter->isTrainingInitiallyEnabled()))
                references.emplace_back(layer->getParameterizableId(), parameter->getName());
    return references;
}

// Selects on isTrainable alone, so a trainable parameter whose training starts disabled is not
// listed. resolveParameterReference refuses these references while their parameters stay
// untrainable.
std::vector<ParameterReference> Network::getUntrainedParameterReferences() const {
    std::vector<ParameterReference> references;
    for (const std::shared_ptr<TrainableLayer> &layer : trainableLayers)
        for (const std::shared_ptr<ParameterSpecification> &parameter : layer->getParameters())
            if (!parameter->isTrainable())
                references.emplace_back(layer->getParameterizableId(), parameter->getName());
    return references;
}

// Looks the layer up by id and binds its parameter to the given placed network. Each way to fail
// has its own message: no placed network, an empty reference, an unknown id, an absent name, an
// untrainable parameter.
BoundParameter Network::resolveParameterReference(PlacedNetwork *placedNetwork,
                                                  const ParameterReference &reference) const {
    if (placedNetwork == nullptr)
        throw std::runtime_error("Cannot resolve a ParameterReference without a placed network.");
    if (!reference.isInitialized())
        throw std::runtime_error("Cannot resolve an uninitialized ParameterReference.");
    const uint64_t id = reference.getParameterizableId();
    const std::string &name = reference.getParameterName();
    for (const std::shared_ptr<TrainableLayer> &layer : trainableLayers) {
        if (layer->getParameterizableId() != id)
            continue;
        // Once the id matches, the search ends either way: a missing name is an error on this
        // layer, not a reason to try the next.
        if (!layer->hasParameter(name))
            throw std::runtime_error("ParameterReference points to layer id " + std::to_string(id) + " but parameter '" +
                                     name + "' is not present on that layer.");
        std::shared_ptr<ParameterSpecification> parameter = layer->getParameterSpecification(name);
        if (!parameter->isTrainable())
            throw std::runtime_error("ParameterReference points to layer id " + std::to_string(id) + " parameter '" +
                                     name + "', but that parameter is not trainable.");
        return BoundParameter(std::move(parameter), placedNetwork, id);
    }
    throw std::runtime_error("ParameterReference points to unknown trainable layer id " + std::to_string(id) +
                             " parameter '" + name + "'.");
}

// Results keep the order of the references, duplicates included. The first one that cannot be
// resolved throws, so a caller never gets a partial list.
std::vector<BoundParameter> Network::resolveParameterReferences(PlacedNetwork *placedNetwork,
                                                                const std::vector<ParameterReference> &references) const {
    std::vector<BoundParameter> bound;
    bound.reserve(references.size());
    for (const ParameterReference &reference : references)
        bound.push_back(resolveParameterReference(placedNetwork, reference));
    return bound;
}

}  // namespace Vexa
