// Places a network on the emulated GPU 0, sends one batch of host tensors through it (training or
// not) and hands back its outputs and the stamp, for the loss tests.
#pragma once

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Implementation/Layers/Layer.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ApiLossesTest {

using VexaImplementation::DataType;

/// A host fp32 tensor of `dims` (batch first) holding `values`.
inline VexaImplementation::Tensor hostFloats(const std::vector<uint64_t> &dims, const std::vector<float> &values,
                                             DataType type = DataType::FP32) {
    VexaImplementation::Tensor tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(type, dims));
    EXPECT_EQ(tensor.getTotalNumElements(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        if (type == DataType::FP32)
            tensor.getMemPtr<float>()[i] = values[i];
        else if (type == DataType::UINT8)
            tensor.getMemPtr<uint8_t>()[i] = static_cast<uint8_t>(values[i]);
        else
            ADD_FAILURE() << "hostFloats: unsupported type";
    }
    return tensor;
}

/// The first physical layer of type T in the stamp, or null.
template <typename T>
T *findLayer(const VexaImplementation::StampedNetwork &stamp) {
    for (VexaImplementation::Layer *layer : stamp.otherLayers)
        if (auto *typed = dynamic_cast<T *>(layer))
            return typed;
    for (VexaImplementation::Layer *layer : stamp.trainableLayers)
        if (auto *typed = dynamic_cast<T *>(layer))
            return typed;
    return nullptr;
}

/// One stamp of a network at a fixed batch size; the destructor clears it.
struct StampedRun {
    std::vector<VexaImplementation::StampedNetwork> stamps;
    std::map<std::string, VexaImplementation::Tensor> outputs;

    StampedRun(Vexa::Network &network, uint32_t batchSize, bool training,
               const std::vector<Vexa::Tensor> &trainingLossRoots = {}) {
        EXPECT_EQ(network.connect(false), Vexa::Network::StatusCode::SUCCESS) << network.getLastGraphValidationError();
        std::vector<VexaImplementation::Event> events;
        auto pool = std::make_shared<VexaImplementation::GradientUpdateStreamPool>(0);
        EXPECT_EQ(network.stampNetwork(0, events, batchSize, stamps, pool, !training, false),
                  Vexa::Network::StatusCode::SUCCESS);
        for (auto &event : events)
            event.synchronize();
        if (stamps.empty())
            return;
        stamp().preallocateInputSlots(1);
        stamp().preallocateOutputSlots(1);
        if (training)
            stamp().setActiveTrainingLossRoots(trainingLossRoots);
        this->training = training;
    }
    ~StampedRun() {
        if (!stamps.empty())
            stamp().clear();
    }

    VexaImplementation::StampedNetwork &stamp() { return stamps.at(0); }

    /// Sends one batch and waits for all of its work, backward included.
    void send(std::map<std::string, VexaImplementation::Tensor> inputs) {
        std::map<std::string, VexaImplementation::Event> ready;
        stamp().sendBatch(std::move(inputs), outputs, ready, !training, nullptr, true).synchronize();
        for (auto &event : stamp().getSynchronizeEvents())
            event.synchronize();
    }

    /// An fp32 output, as host floats.
    std::vector<float> output(const std::string &name) const {
        const VexaImplementation::Tensor &tensor = outputs.at(name);
        const float *values = tensor.getMemPtr<float>();
        return std::vector<float>(values, values + tensor.getTotalNumElements());
    }

   private:
    bool training = false;
};

}  // namespace ApiLossesTest
