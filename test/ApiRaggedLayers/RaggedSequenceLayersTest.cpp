// The ragged gather, sequence concatenate and slice, and the conversions between ragged and padded
// dense form: their refusals, ports and JSON, and the gather and the padded round trip run on
// emulated GPU 0 over rows of length 0 and 1 against a host reference.
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/PaddedDenseToRagged.h"
#include "DeepLearning/Api/Layers/Utility/RaggedGather.h"
#include "DeepLearning/Api/Layers/Utility/RaggedSequenceConcatenate.h"
#include "DeepLearning/Api/Layers/Utility/RaggedSequenceSlice.h"
#include "DeepLearning/Api/Layers/Utility/RaggedToPaddedDense.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Layers/Framework/LayerTestDoubles.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

using namespace Vexa;
using VexaImplementation::DataType;
using VexaTest::thrownText;

namespace {

constexpr uint64_t kRaggedSequenceLayersRows = 4, kCapacity = 12, kPerRow = 4, kWidth = 2;

Tensor batchIncludedInputRaggedSequenceLayers(Network &network, const std::string &name,
                                              std::vector<uint64_t> dimensions, DataType type) {
    return NetworkInput::Builder().network(network).name(name).dimensions(dimensions).dataType(type).dimensionsIncludeBatch(true).build().getFeatureOutput().value();
}

VexaImplementation::Tensor hostTensor(DataType type, std::vector<uint64_t> dimensions) {
    return VexaImplementation::Tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(type, dimensions));
}

std::shared_ptr<PlacedNetwork> placeForInference(Network &network, uint32_t batchSize) {
    std::vector<VexaImplementation::Event> events;
    auto placed = network.place(batchSize, events, true);
    for (auto &event : events)
        event.synchronize();
    placed->preallocateInputSlots(1);
    placed->preallocateOutputSlots(1);
    return placed;
}

/// Row offsets of random lengths in [0, kPerRow], rows of length 0 and 1 among them.
std::vector<uint32_t> randomOffsets(std::mt19937 &random, int trial) {
    std::vector<uint32_t> offsets = {0};
    for (uint64_t row = 0; row < kRaggedSequenceLayersRows; ++row) {
        uint32_t length = random() % (kPerRow + 1);
        if (row == static_cast<uint64_t>(trial) % kRaggedSequenceLayersRows)
            length = 0;
        if (row == static_cast<uint64_t>(trial + 1) % kRaggedSequenceLayersRows)
            length = 1;
        offsets.push_back(offsets.back() + length);
    }
    return offsets;
}

VexaImplementation::Tensor hostOffsets(const std::vector<uint32_t> &offsets) {
    VexaImplementation::Tensor tensor = hostTensor(DataType::UINT32, {offsets.size()});
    std::copy(offsets.begin(), offsets.end(), tensor.getMemPtr<uint32_t>());
    return tensor;
}

struct RaggedInputs {
    Network network{"ragged"};
    Tensor offsets =
        batchIncludedInputRaggedSequenceLayers(network, "offsets", {kRaggedSequenceLayersRows + 1}, DataType::UINT32);
    Tensor values = batchIncludedInputRaggedSequenceLayers(network, "values", {kCapacity, kWidth}, DataType::FP32);
    RaggedTensor ragged{values, offsets, kPerRow};
};

}  // namespace

TEST(RaggedToPaddedDense, BuilderShapesAndRefusals) {
    RaggedInputs in;
    EXPECT_EQ(thrownText([&] { RaggedToPaddedDense::Builder().network(in.network).featureInput(RaggedTensor(in.values, in.offsets)).build(); }),
              "RaggedToPaddedDense requires featureInput.max_values_per_row.");
    const RaggedToPaddedDense padded = RaggedToPaddedDense::Builder().network(in.network).featureInput(in.ragged).build();
    EXPECT_EQ(padded.getFeatureOutput()->getDimensions(), (std::vector<uint64_t>{kPerRow, kWidth}));
    EXPECT_EQ(padded.getPaddingValue(), 0.0) << "padding defaults to 0";
    EXPECT_EQ(padded.getOutputTensorBytes(1), kRaggedSequenceLayersRows * kPerRow * kWidth * 4);
    EXPECT_EQ(padded.getInputPortName(in.offsets), "offsets");
    EXPECT_EQ(padded.getOutputPortName(padded.getFeatureOutput().value()), "padded_values");

    EXPECT_EQ(thrownText([&] { PaddedDenseToRagged::Builder().network(in.network).featureInput(Tensor(DataType::FP32, {kPerRow - 1, kWidth})).partitionInput(in.ragged).build(); }),
              "PaddedDenseToRagged padded width must be at least partitionInput.max_values_per_row.");
    const PaddedDenseToRagged back = PaddedDenseToRagged::Builder().network(in.network).featureInput(padded.getFeatureOutput().value()).partitionInput(in.ragged).build();
    EXPECT_EQ(back.getRaggedFeatureOutput().getValuesDimensions(), (std::vector<uint64_t>{kCapacity, kWidth}));
    EXPECT_TRUE(back.getRaggedFeatureOutput().sharesPartitionWith(in.ragged));
    EXPECT_TRUE(back.outputTensorDimensionsIncludeBatch(back.getFeatureOutput().value()));
    EXPECT_EQ(back.getFirstInstanceMemRequirementInBytes(7, {}), back.getOutputTensorBytes(7) + 4);

    // A loaded layer is held to the batch capacity of a built one.
    const RaggedTensor huge(
        batchIncludedInputRaggedSequenceLayers(in.network, "huge_values", {8}, DataType::FP32),
        batchIncludedInputRaggedSequenceLayers(in.network, "huge_offsets", {(uint64_t{1} << 32) + 1}, DataType::UINT64),
        2);
    nlohmann::json tooLong = padded.architectureJson();
    tooLong["ragged_feature_input"] = huge.architectureJson();
    EXPECT_EQ(thrownText([&] { RaggedToPaddedDense::deserialize(tooLong, &in.network); }),
              "RaggedToPaddedDense requires a non-zero batch size within uint32 placement capacity.");
    nlohmann::json tooLongPartition = back.architectureJson();
    tooLongPartition["partition_input"] = huge.architectureJson();
    EXPECT_EQ(thrownText([&] { PaddedDenseToRagged::deserialize(tooLongPartition, &in.network); }),
              "PaddedDenseToRagged requires a non-zero partition batch size within uint32 placement capacity.");
    nlohmann::json j = padded.architectureJson();
    EXPECT_EQ(j.at("layer_type"), "ragged_to_padded_dense");
    Network loaded("loaded");
    std::shared_ptr<vexa_file::TarReader> noArchive;
    for (const auto &layer : in.network.getLayers())
        Layer::deserialize(noArchive, layer->architectureJson(), &loaded);
    EXPECT_EQ(loaded.getLayers().size(), in.network.getLayers().size());
}

// Plain network inputs carry no host row partition, which the padding layers read; the two stamped
// layers are therefore wired by hand behind sources that publish one.
TEST(RaggedToPaddedDense, PaddedRoundTripEqualsTheInputOnValidPositions) {
    using VexaImplementation::Stream;
    RaggedInputs in;
    const RaggedToPaddedDense padded =
        RaggedToPaddedDense::Builder().network(in.network).featureInput(in.ragged).paddingValue(-7.5).build();
    const PaddedDenseToRagged back = PaddedDenseToRagged::Builder().network(in.network).featureInput(padded.getFeatureOutput().value()).partitionInput(in.ragged).build();
    const VexaImplementation::TensorPlacement gpu(VexaImplementation::TensorPlacement::MemDevices::GPU, 0);
    std::mt19937 random(5);
    for (int trial = 0; trial < 3; ++trial) {
        const std::vector<uint32_t> offsets = randomOffsets(random, trial);
        std::vector<float> values(kCapacity * kWidth);
        for (float &value : values)
            value = static_cast<float>(random() % 50);
        const auto toPadded = padded.stamp(gpu, nullptr, nullptr, in.values, true);
        const auto toRagged = back.stamp(gpu, nullptr, nullptr, padded.getFeatureOutput().value(), true);
        VexaImplementation::Tensor deviceOffsets =
            VexaTest::deviceTensor<uint32_t>(DataType::UINT32, {kRaggedSequenceLayersRows + 1}, offsets);
        VexaImplementation::RowPartitionRuntime(deviceOffsets, in.ragged.getDescriptor().getRowPartition())
            .setHostOffsets(std::vector<uint64_t>(offsets.begin(), offsets.end()));
        VexaTest::CallLog log;
        VexaTest::ProbeLayer valuesSource("values", log), offsetsSource("offsets", log), offsetsAgain("offsets2", log),
            consumer("consumer", log);
        valuesSource.makeSource(VexaTest::deviceTensor<float>(DataType::FP32, {kCapacity, kWidth}, values), Stream(0));
        offsetsSource.makeSource(deviceOffsets, Stream(0));
        offsetsAgain.makeSource(deviceOffsets, Stream(0));
        valuesSource.connectToNextLayer(toPadded.get(), 0, 0);
        offsetsSource.connectToNextLayer(toPadded.get(), 0, 1);
        toPadded->connectToNextLayer(toRagged.get(), 0, 0);
        offsetsAgain.connectToNextLayer(toRagged.get(), 0, 1);
        toRagged->connectToNextLayer(&consumer);
        for (VexaImplementation::Layer *layer : std::vector<VexaImplementation::Layer *>{&valuesSource, &offsetsSource, &offsetsAgain, toPadded.get(), toRagged.get(), &consumer}) {
            layer->compile();
            layer->initialize();
        }
        offsetsAgain.forward(std::nullopt, false, 0);
        offsetsSource.forward(std::nullopt, false, 0);
        valuesSource.forward(std::nullopt, false, 0);
        const std::vector<float> p = VexaTest::readTensor<float>(*toPadded->getFeatureOutput());
        const std::vector<float> y = VexaTest::readTensor<float>(*toRagged->getFeatureOutput());
        for (uint64_t row = 0; row < kRaggedSequenceLayersRows; ++row)
            for (uint64_t position = 0; position < kPerRow; ++position)
                for (uint64_t k = 0; k < kWidth; ++k) {
                    const uint64_t value = offsets[row] + position;
                    const float expected = value < offsets[row + 1] ? values[value * kWidth + k] : -7.5f;
                    EXPECT_EQ(p[(row * kPerRow + position) * kWidth + k], expected) << "row " << row << " position " << position;
                }
        for (uint64_t i = 0; i < offsets.back() * kWidth; ++i)
            EXPECT_EQ(y[i], values[i]) << "trial " << trial << " element " << i;
    }
}

TEST(RaggedGather, OperandChecksAndTheSharedOffsetsPort) {
    RaggedInputs in;
    const Tensor indicesValues =
        batchIncludedInputRaggedSequenceLayers(in.network, "indices", {kCapacity}, DataType::UINT32);
    const RaggedTensor indices(indicesValues, in.offsets, kPerRow);
    const RaggedGather shared = RaggedGather::Builder().network(in.network).sourceInput(in.ragged).indicesInput(indices).build();
    EXPECT_TRUE(shared.sharesPartition());
    EXPECT_EQ(shared.getAllInputTensors().size(), 3u);
    EXPECT_EQ(shared.getInputPortName(in.offsets), "shared_offsets");
    EXPECT_EQ(shared.getRaggedFeatureOutput().getValuesDimensions(), (std::vector<uint64_t>{kCapacity, kWidth}));
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] {
             RaggedGather::makeLayer(
                 in.ragged,
                 RaggedTensor(batchIncludedInputRaggedSequenceLayers(in.network, "i32", {kCapacity}, DataType::INT32),
                              in.offsets),
                 std::nullopt);
         },
         "RaggedGather indices values must use UINT32 or UINT64 dtype."},
        {[&] {
             RaggedGather::makeLayer(in.ragged,
                                     RaggedTensor(batchIncludedInputRaggedSequenceLayers(
                                                      in.network, "i2", {kCapacity, 2}, DataType::UINT32),
                                                  in.offsets),
                                     std::nullopt);
         },
         "RaggedGather indices must contain exactly one row-local scalar index per ragged token."},
        {[&] {
             const RaggedTensor same(indicesValues, in.offsets);
             RaggedGather::makeLayer(same, same, std::nullopt);
         },
         "RaggedGather source and indices values must be distinct graph tensors."},
        {[&] { RaggedGather::Builder().network(in.network).sourceInput(in.ragged).build(); },
         "RaggedGather requires network, sourceInput, and indicesInput."},
    };
    for (const auto &[make, message] : cases)
        EXPECT_EQ(thrownText(make), message);
    nlohmann::json wrong = shared.architectureJson();
    wrong["ragged_output"]["values"]["dimensions"] = {kCapacity + 1, kWidth};
    EXPECT_EQ(thrownText([&] { RaggedGather::deserialize(wrong, &in.network); }),
              "RaggedGather serialized output values do not match source geometry and indices capacity.");
}

TEST(RaggedGather, GathersRowLocalValuesOnTheGpu) {
    RaggedInputs in;
    const Tensor indicesValues =
        batchIncludedInputRaggedSequenceLayers(in.network, "indices", {kCapacity}, DataType::UINT32);
    const Tensor indicesOffsets = batchIncludedInputRaggedSequenceLayers(
        in.network, "indices_offsets", {kRaggedSequenceLayersRows + 1}, DataType::UINT32);
    const RaggedTensor indices(indicesValues, indicesOffsets, kPerRow);
    const RaggedGather gather = RaggedGather::Builder().network(in.network).sourceInput(in.ragged).indicesInput(indices).build();
    EXPECT_FALSE(gather.sharesPartition());
    NetworkOutput::Builder().network(in.network).name("gathered").inputTensor(gather.getFeatureOutput().value()).dataType(DataType::FP32).build();
    auto placed = placeForInference(in.network, kRaggedSequenceLayersRows);
    std::mt19937 random(3);
    for (int trial = 0; trial < 3; ++trial) {
        const std::vector<uint32_t> sourceOffsets = randomOffsets(random, trial);
        std::vector<uint32_t> indexOffsets = {0};
        VexaImplementation::Tensor indexValues = hostTensor(DataType::UINT32, {kCapacity});
        for (uint64_t row = 0; row < kRaggedSequenceLayersRows; ++row) {
            const uint32_t sourceLength = sourceOffsets[row + 1] - sourceOffsets[row];
            const uint32_t count = sourceLength == 0 ? 0 : random() % (kPerRow + 1);
            for (uint32_t t = 0; t < count; ++t)
                indexValues.getMemPtr<uint32_t>()[indexOffsets.back() + t] = random() % sourceLength;
            indexOffsets.push_back(indexOffsets.back() + count);
        }
        VexaImplementation::Tensor values = hostTensor(DataType::FP32, {kCapacity, kWidth});
        for (uint64_t i = 0; i < kCapacity * kWidth; ++i)
            values.getMemPtr<float>()[i] = static_cast<float>(i);
        const auto outputs = placed->infer({{"offsets", hostOffsets(sourceOffsets)}, {"values", values},
                                            {"indices", indexValues}, {"indices_offsets", hostOffsets(indexOffsets)}});
        const float *y = outputs.at("gathered").getMemPtr<float>();
        for (uint64_t row = 0; row < kRaggedSequenceLayersRows; ++row)
            for (uint32_t t = indexOffsets[row]; t < indexOffsets[row + 1]; ++t)
                for (uint64_t k = 0; k < kWidth; ++k)
                    EXPECT_EQ(y[t * kWidth + k],
                              values.getMemPtr<float>()[(sourceOffsets[row] + indexValues.getMemPtr<uint32_t>()[t]) * kWidth + k]);
    }
}

TEST(RaggedSequenceLayers, ConcatenateAndSliceOwnNewPartitions) {
    RaggedInputs in;
    const Tensor otherValues =
        batchIncludedInputRaggedSequenceLayers(in.network, "other", {kCapacity, kWidth}, DataType::FP32);
    const RaggedTensor other(otherValues, in.offsets, kPerRow);
    const RaggedSequenceConcatenate joined =
        RaggedSequenceConcatenate::Builder().network(in.network).featureInput(in.ragged).featureInput(other).build();
    const RaggedTensor out = joined.getRaggedFeatureOutput();
    EXPECT_EQ(out.getMaxTotalValues(), 2 * kCapacity);
    EXPECT_EQ(out.getMaxValuesPerRow(), 2 * kPerRow);
    EXPECT_FALSE(out.sharesPartitionWith(in.ragged));
    EXPECT_EQ(joined.getAllInputTensors().size(), 3u) << "one carrier for one shared partition";
    EXPECT_EQ(joined.getInputPortName(in.offsets), "offsets[0]");
    EXPECT_EQ(joined.getInputPortName(otherValues), "values[1]");
    EXPECT_EQ(joined.getRaggedPartitionRequirementForInput(in.offsets), 1);
    EXPECT_EQ(thrownText([&] { RaggedSequenceConcatenate::makeLayer({in.ragged, in.ragged}, std::nullopt); }),
              "RaggedSequenceConcatenate values inputs must be distinct graph tensors; duplicate values ports are not supported.");
    const RaggedTensor wide(DataType::FP32, {}, 2, 4294967295ull, DataType::UINT32);
    const RaggedTensor one(DataType::FP32, {}, 2, 1, DataType::UINT32);
    EXPECT_EQ(thrownText([&] { RaggedSequenceConcatenate::makeLayer({wide, one}, std::nullopt); }),
              "RaggedSequenceConcatenate output max_total_values cannot be represented by the selected offsets dtype.");
    nlohmann::json reused = joined.architectureJson();
    reused["ragged_output"] =
        RaggedTensor(DataType::FP32, {kWidth}, kRaggedSequenceLayersRows, 2 * kCapacity, 2 * kPerRow, DataType::UINT32)
            .architectureJson();
    EXPECT_NO_THROW(RaggedSequenceConcatenate::deserialize(reused, &in.network));

    const RaggedSequenceSlice sliced =
        RaggedSequenceSlice::Builder().network(in.network).featureInput(in.ragged).start(1).length(10).build();
    EXPECT_EQ(sliced.getRaggedFeatureOutput().getMaxValuesPerRow(), kPerRow - 1) << "the length is clipped to the row capacity";
    EXPECT_EQ(sliced.getRaggedFeatureOutput().getMaxTotalValues(), kRaggedSequenceLayersRows * (kPerRow - 1));
    const RaggedSequenceSlice beyond =
        RaggedSequenceSlice::Builder().network(in.network).featureInput(in.ragged).start(kPerRow).length(2).build();
    EXPECT_EQ(beyond.getRaggedFeatureOutput().getMaxTotalValues(), 1u);
    EXPECT_EQ(thrownText([&] { RaggedSequenceSlice::makeLayer(in.ragged, 0, 0, std::nullopt); }),
              "RaggedSequenceSlice length must be greater than zero.");
    EXPECT_EQ(sliced.getRaggedPartitionRequirementForInput(in.offsets), 4);
    std::shared_ptr<vexa_file::TarReader> noArchive;
    Layer::deserialize(noArchive, sliced.architectureJson(), &in.network);
}
