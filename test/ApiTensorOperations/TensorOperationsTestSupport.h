// Shared pieces of the tensor-operation layer tests: networks placed for inference on the emulated
// GPU, host batches and the JSON round trip of one layer.
#pragma once

#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"
#include "DeepLearning/Implementation/Parameter/Parameterizable.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include "NetworkArchive/ArchiveTestLayers.h"
#include "Support/DeviceTensors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace TensorOperationsTest {

using Vexa::Tensor;
using VexaImplementation::DataType;

inline Tensor networkInput(Vexa::Network &network, const std::string &name, std::vector<uint64_t> dims,
                           DataType dtype = DataType::FP32) {
    return Vexa::NetworkInput::Builder().network(network).name(name).dimensions(dims).dataType(dtype).build()
        .getFeatureOutput()
        .value();
}

inline void networkOutput(Vexa::Network &network, const std::string &name, const Tensor &tensor) {
    Vexa::NetworkOutput::Builder().network(network).name(name).inputTensor(tensor).dataType(tensor.getDataType()).build();
}

/// A host fp32 batch of `dims` (batch first) holding base + sin(i).
inline VexaImplementation::Tensor hostBatch(std::vector<uint64_t> dims, float base = 0.0f) {
    VexaImplementation::Tensor tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(DataType::FP32, dims));
    for (uint64_t i = 0; i < tensor.getTotalNumElements(); ++i)
        tensor.getMemPtr<float>()[i] = base + 3.0f * std::sin(static_cast<float>(i));
    return tensor;
}

inline std::vector<float> hostValues(const VexaImplementation::Tensor &tensor) {
    const float *data = tensor.getMemPtr<float>();
    return std::vector<float>(data, data + tensor.getTotalNumElements());
}

/// Places `network` for inference and runs one batch; the outputs by name.
inline Vexa::PlacedNetwork::TensorMap inferOnce(Vexa::Network &network, uint32_t batchSize,
                                                Vexa::PlacedNetwork::TensorMap inputs) {
    std::vector<VexaImplementation::Event> events;
    std::shared_ptr<Vexa::PlacedNetwork> placed = network.place(batchSize, events, true);
    for (VexaImplementation::Event &event : events)
        event.synchronize();
    return placed->infer(std::move(inputs));
}

/// One training step of x [4] -> Scale (y = x * w) -> `layers` -> a copy loss (its gradient is the
/// prediction) with SGD at learning rate 0.1, batch 2: the weights before and after, the x batch
/// and the predictions. `layers` may add inputs; their batches come from `extraInputs`.
struct ScaleStep {
    std::vector<float> before, after, predictions;
    VexaImplementation::Tensor batch = hostBatch({2, 4});
};

inline ScaleStep trainScaleThrough(const std::function<Tensor(Vexa::Network &, const Tensor &)> &layers,
                                   Vexa::PlacedNetwork::TensorMap extraInputs = {}) {
    Vexa::Network network("net");
    const Tensor x = networkInput(network, "x", {4});
    const Tensor scaled(DataType::FP32, {4});
    ArchiveTest::Scale(x, scaled).addToNetwork(&network);
    const Tensor y = layers(network, scaled);
    const Tensor labels = networkInput(network, "labels", y.getDimensions());
    networkOutput(network, "y", y);
    const Tensor rawLoss(DataType::FP32, y.getDimensions());
    ArchiveTest::CopyLoss(y, labels, rawLoss).addToNetwork(&network);
    networkOutput(network, "loss", rawLoss);
    network.setDefaultOptimizer(Vexa::Sgd::Builder().initialLearningRate(0.1f).build());

    std::vector<VexaImplementation::Event> events;
    std::shared_ptr<Vexa::PlacedNetwork> placed = network.place(2, events, false);
    for (VexaImplementation::Event &event : events)
        event.synchronize();
    auto *parameters = dynamic_cast<VexaImplementation::Parameterizable *>(
        placed->getStampedNetwork(0).apiLayerToPhysicalLayerShared.at(network.getTrainableLayers()[0]->getId()).get());
    EXPECT_NE(parameters, nullptr);
    ScaleStep step;
    step.before = VexaTest::readTensor<float>(parameters->getParameter("w")->getStorage().value());
    std::vector<uint64_t> labelDims = {2};
    for (uint64_t d : y.getDimensions())
        labelDims.push_back(d);
    extraInputs["x"] = step.batch;
    extraInputs["labels"] = hostBatch(labelDims, 1.0f);
    Vexa::PlacedNetwork::TensorMap outputs;
    Vexa::PlacedNetwork::EventMap ready;
    placed->submitBatch(0, extraInputs, outputs, ready, false, nullptr, true).synchronize();
    step.predictions = VexaTest::readTensor<float>(outputs.at("y"));
    step.after = VexaTest::readTensor<float>(parameters->getParameter("w")->getStorage().value());
    return step;
}

/// SGD's step for weight k when the loss gradient reaching the scale is `factor` * x * (x * w).
inline double expectedWeight(const ScaleStep &step, uint64_t k, double factor = 1.0) {
    double gradient = 0.0;
    for (uint64_t e = 0; e < 2; ++e) {
        const double xv = step.batch.getMemPtr<float>()[e * 4 + k];
        gradient += factor * xv * xv * step.before[k];
    }
    return step.before[k] - 0.1 * gradient / 2.0;
}

}  // namespace TensorOperationsTest
