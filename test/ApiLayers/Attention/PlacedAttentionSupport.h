// Helpers of the placed attention tests: fp16 network inputs, host batches of rounded random values,
// host row offsets, and host outputs read back as doubles.
#pragma once

#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include "Expression/AttentionStages/AttentionStageSupport.h"
#include "Placement/PlacementTestLayers.h"

#include <random>
#include <string>
#include <vector>

namespace PlacedAttentionTest {

using VexaImplementation::DataType;

inline Vexa::Tensor fp16Input(PlacementTest::Graph &graph, const std::string &name, std::vector<uint64_t> dims) {
    return Vexa::NetworkInput::Builder()
        .network(graph.network)
        .name(name)
        .dimensions(std::move(dims))
        .dataType(DataType::FP16)
        .build()
        .getFeatureOutput()
        .value();
}

inline VexaImplementation::Tensor hostTensor(DataType type, std::vector<uint64_t> dims) {
    return VexaImplementation::Tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(type, std::move(dims)));
}

/// A host tensor of `dims` (batch first) with random values rounded to fp16; `values` gets them.
inline VexaImplementation::Tensor hostInput(std::vector<uint64_t> dims, std::mt19937 &random, std::vector<double> &values) {
    const VexaImplementation::Tensor device = AttentionStageTest::randomTensor(DataType::FP16, dims, random, values);
    VexaImplementation::Tensor host = hostTensor(DataType::FP16, dims);
    VexaImplementation::Stream stream(0);
    host.copyFromAsync(device, stream);
    stream.synchronize();
    return host;
}

inline VexaImplementation::Tensor hostOffsets(const std::vector<uint32_t> &offsets) {
    VexaImplementation::Tensor tensor = hostTensor(DataType::UINT32, {offsets.size()});
    std::copy(offsets.begin(), offsets.end(), tensor.getMemPtr<uint32_t>());
    return tensor;
}

inline std::vector<double> fp16(const std::vector<double> &values) {
    return VexaTest::decodeElements(DataType::FP16, VexaTest::encodeElements(DataType::FP16, values));
}

/// The elements of a host tensor of any stored type.
inline std::vector<double> hostDoubles(const VexaImplementation::Tensor &host) {
    const auto *bytes = static_cast<const uint8_t *>(host.getMemPtr<void>());
    return VexaTest::decodeElements(host.getDataType(), std::vector<uint8_t>(bytes, bytes + host.getArraySizeInBytes()));
}

/// One batch through `placed`, every output ready when it returns.
inline Vexa::PlacedNetwork::TensorMap runBatch(Vexa::PlacedNetwork &placed,
                                               std::map<std::string, VexaImplementation::Tensor> inputs, bool inference) {
    Vexa::PlacedNetwork::TensorMap outputs;
    Vexa::PlacedNetwork::EventMap ready;
    placed.submitBatch(0, std::move(inputs), outputs, ready, inference).synchronize();
    for (auto &[name, event] : ready)
        event.synchronize();
    placed.synchronize();
    return outputs;
}

}  // namespace PlacedAttentionTest
