// The same-device training-state backup of a placed network; see PlacedNetworkStateBackup.h.
#include "DeepLearning/Api/Network/PlacedNetworkStateBackup.h"

#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/BatchNormalization.h"
#include "DeepLearning/Implementation/Parameter/Parameterizable.h"
#include "DeepLearning/Implementation/Parameter/PhysicalParameter.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>
#include <set>

namespace Vexa {

using VexaImplementation::StampedNetwork;

namespace {

/// The physical layers of `stamp` that hold state of `placed`'s parameters: the same parameters a
/// copy of training state between placements carries (trained ones and running statistics).
template <typename Visit>
void forEachStateParameter(PlacedNetwork &placed, StampedNetwork &stamp, Visit &&visit) {
    const Network &network = placed.getNetwork();
    for (const std::vector<ParameterReference> &references :
         {network.getTrainableParameterReferences(false), network.getUntrainedParameterReferences()})
        for (const ParameterReference &reference : references) {
            const auto found = stamp.apiLayerToPhysicalLayerShared.find(reference.getParameterizableId());
            VEXA_CHECK(found != stamp.apiLayerToPhysicalLayerShared.end() && found->second != nullptr);
            visit(*found->second, reference.getParameterName());
        }
}

}  // namespace

bool PlacedNetworkStateBackup::coversTrainingStateOf(PlacedNetwork &placed) {
    bool covered = true;
    for (uint32_t i = 0; i < placed.getNumStamps(); ++i)
        forEachStateParameter(placed, placed.getStampedNetwork(i), [&](VexaImplementation::Layer &layer, const std::string &) {
            if (dynamic_cast<VexaImplementation::BatchNormalization *>(&layer) != nullptr)
                covered = false;
        });
    return covered;
}

PlacedNetworkStateBackup::PlacedNetworkStateBackup(PlacedNetwork &placed) : placed(&placed) {
    VEXA_CHECK(coversTrainingStateOf(placed));
    std::set<const VexaImplementation::Optimizer *> seenOptimizers;
    auto save = [&](const std::optional<VexaImplementation::Tensor> &storage) {
        VEXA_CHECK(storage.has_value());
        tensors.push_back({*storage, VexaImplementation::Tensor(storage->getPlacement(), storage->getDescriptor())});
    };
    for (uint32_t i = 0; i < placed.getNumStamps(); ++i)
        forEachStateParameter(placed, placed.getStampedNetwork(i), [&](VexaImplementation::Layer &layer, const std::string &name) {
            auto *parameterizable = dynamic_cast<VexaImplementation::Parameterizable *>(&layer);
            VEXA_CHECK(parameterizable != nullptr);
            const std::shared_ptr<VexaImplementation::PhysicalParameter> parameter = parameterizable->getParameter(name);
            VEXA_CHECK(parameter != nullptr);
            save(parameter->getStorage());
            const std::shared_ptr<VexaImplementation::Optimizer> optimizer = parameter->getOptimizer();
            if (optimizer == nullptr || !optimizer->isCompiled() || !seenOptimizers.insert(optimizer.get()).second)
                return;
            for (const std::string &stateName : optimizer->listParameters())
                save(optimizer->getParameter(stateName)->getStorage());
            hyperParameters.emplace_back(optimizer, optimizer->getAllHyperParameters());
        });
    placed.synchronize();
    copyAll(true);
}

void PlacedNetworkStateBackup::restore() {
    placed->synchronize();
    copyAll(false);
    for (auto &[optimizer, values] : hyperParameters)
        optimizer->restoreHyperParameters(values);
}

// One stream carries every copy: they are small, and a wait per stream would cost more than they
// do. A failure part-way still waits for the copies already enqueued before it is reported.
void PlacedNetworkStateBackup::copyAll(bool toSaved) {
    if (tensors.empty())
        return;
    VexaImplementation::Stream stream = VexaImplementation::Stream::getNextUploadStream(
        static_cast<uint32_t>(tensors.front().live.getPlacement().getDeviceNum()));
    try {
        for (SavedTensor &tensor : tensors) {
            if (toSaved)
                tensor.saved.copyFromAsync(tensor.live, stream);
            else
                tensor.live.copyFromAsync(tensor.saved, stream);
        }
    } catch (...) {
        try {
            stream.synchronize();
        } catch (...) {
        }
        throw;
    }
    stream.synchronize();
}

}  // namespace Vexa
