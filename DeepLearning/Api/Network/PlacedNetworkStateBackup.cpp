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
    std::vector<VexaImplementation::Tensor> live;
    auto save = [&](const std::optional<VexaImplementation::Tensor> &storage) {
        VEXA_CHECK(storage.has_value());
        live.push_back(*storage);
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
    placeSavedCopies(live);
    placed.synchronize();
    copyAll(true);
}

// A fit that trains on its previous placement backs up every parameter and optimizer state of it:
// an allocation for each copy (three per parameter under Adam) cost more than the copies of a small
// network, and as much again to free them when the fit ends. So the copies of one device share one
// buffer, each at an aligned offset, seen through a view of its tensor's shape.
void PlacedNetworkStateBackup::placeSavedCopies(const std::vector<VexaImplementation::Tensor> &live) {
    using VexaImplementation::Tensor;
    using VexaImplementation::TensorPlacement;
    constexpr uint64_t alignment = 256;
    std::vector<std::pair<TensorPlacement, uint64_t>> bytesOfDevice;
    std::vector<std::pair<size_t, uint64_t>> bufferAndOffset;
    for (const Tensor &tensor : live) {
        auto device = std::find_if(bytesOfDevice.begin(), bytesOfDevice.end(),
                                   [&](const auto &entry) { return entry.first == tensor.getPlacement(); });
        if (device == bytesOfDevice.end())
            device = bytesOfDevice.insert(bytesOfDevice.end(), {tensor.getPlacement(), 0});
        bufferAndOffset.emplace_back(size_t(device - bytesOfDevice.begin()), device->second);
        device->second += (tensor.getArraySizeInBytes() + alignment - 1) / alignment * alignment;
    }
    for (const auto &[placement, bytes] : bytesOfDevice)
        buffers.emplace_back(placement,
                             VexaImplementation::TensorDescriptor(VexaImplementation::DataType::UINT8, {std::max<uint64_t>(bytes, 1)}));
    for (size_t i = 0; i < live.size(); ++i) {
        const auto [buffer, offset] = bufferAndOffset[i];
        Tensor saved = buffers[buffer].aliasView({live[i].getArraySizeInBytes()}, {1}, offset);
        saved.overrideDescriptor(live[i].getDescriptor());
        tensors.push_back({live[i], saved});
    }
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
