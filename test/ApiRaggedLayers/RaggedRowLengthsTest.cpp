// The row-lengths layer: its refusals and byte counts, its JSON, and the lengths a stamp computes
// on emulated GPU 0 for rows of length 0 and 1.
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedRowLengths.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using Vexa::RaggedRowLengths;
using Vexa::RaggedTensor;
using Vexa::Tensor;
using VexaImplementation::DataType;
using VexaTest::thrownText;

namespace {

constexpr uint64_t kRows = 5;

Tensor batchIncludedInput(Vexa::Network &network, const std::string &name, std::vector<uint64_t> dimensions, DataType type) {
    return Vexa::NetworkInput::Builder().network(network).name(name).dimensions(dimensions).dataType(type).dimensionsIncludeBatch(true).build().getFeatureOutput().value();
}

}  // namespace

TEST(RaggedRowLengths, RefusalsBytesAndJson) {
    Vexa::Network network("lengths");
    const RaggedTensor ragged(batchIncludedInput(network, "v", {10}, DataType::FP32),
                              batchIncludedInput(network, "o", {kRows + 1}, DataType::UINT32));
    EXPECT_EQ(thrownText([&] { RaggedRowLengths::Builder().network(network).build(); }),
              "RaggedRowLengths requires network and featureInput.");
    const RaggedTensor empty(DataType::FP32, {}, 0, 4, DataType::UINT32);
    EXPECT_EQ(thrownText([&] { RaggedRowLengths::Builder().network(network).featureInput(empty).build(); }),
              "RaggedRowLengths requires a nonzero batch size within uint32 capacity.");
    const RaggedRowLengths layer = RaggedRowLengths::Builder().network(network).featureInput(ragged).build();
    EXPECT_EQ(layer.getFeatureInput().value(), ragged.getRowPartitionToken());
    EXPECT_EQ(layer.getOutputTensorBytes(64), 4 * kRows);
    const VexaImplementation::TensorPlacement gpu(VexaImplementation::TensorPlacement::MemDevices::GPU, 0);
    EXPECT_EQ(layer.getFirstInstanceMemRequirementInBytes(1, gpu), 4 * kRows + 4 * (kRows + 1));
    EXPECT_EQ(layer.getRaggedPartitionRequirementForInput(ragged.getRowPartitionToken()), 4);

    nlohmann::json wide = layer.architectureJson();
    EXPECT_EQ(wide.at("layer_type"), "ragged_row_lengths");
    wide["feature_output"]["data_type"] = "int64";
    EXPECT_EQ(thrownText([&] { RaggedRowLengths::deserialize(wide, &network); }),
              "RaggedRowLengths serialized output must be INT32 logical [1].");
}

TEST(RaggedRowLengths, LengthsAreTheDifferencesOfTheOffsets) {
    Vexa::Network network("lengths");
    const Tensor values = batchIncludedInput(network, "values", {10}, DataType::FP32);
    const RaggedTensor ragged(values, batchIncludedInput(network, "offsets", {kRows + 1}, DataType::UINT32));
    const RaggedRowLengths layer = RaggedRowLengths::Builder().network(network).featureInput(ragged).build();
    Vexa::NetworkOutput::Builder().network(network).name("lengths").inputTensor(layer.getFeatureOutput().value()).dataType(DataType::INT32).build();
    Vexa::NetworkOutput::Builder().network(network).name("unused").inputTensor(values).dataType(DataType::FP32).build();
    std::vector<VexaImplementation::Event> events;
    auto placed = network.place(kRows, events, true);
    for (auto &event : events)
        event.synchronize();
    placed->preallocateInputSlots(1);
    placed->preallocateOutputSlots(1);
    const VexaImplementation::TensorPlacement cpu(VexaImplementation::TensorPlacement::MemDevices::CPU);
    VexaImplementation::Tensor offsets(cpu, VexaImplementation::TensorDescriptor(DataType::UINT32, {kRows + 1}));
    const std::vector<uint32_t> rowOffsets = {0, 0, 1, 4, 4, 9};
    std::copy(rowOffsets.begin(), rowOffsets.end(), offsets.getMemPtr<uint32_t>());
    VexaImplementation::Tensor valuesBatch(cpu, VexaImplementation::TensorDescriptor(DataType::FP32, {10}));
    const auto outputs = placed->infer({{"offsets", offsets}, {"values", valuesBatch}});
    const int32_t *lengths = outputs.at("lengths").getMemPtr<int32_t>();
    EXPECT_EQ(std::vector<int32_t>(lengths, lengths + kRows), (std::vector<int32_t>{0, 1, 3, 0, 5}));
}
