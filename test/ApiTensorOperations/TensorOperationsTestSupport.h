// Shared pieces of the tensor-operation layer tests: networks placed for inference on the emulated
// GPU, host batches and the JSON round trip of one layer.
#pragma once

#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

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

}  // namespace TensorOperationsTest
