// The ragged forms of the tensor operations through a placed network: two ragged inputs on one
// partition joined along their values, dropout and the gradient-control layers passing a ragged
// tensor through outside training, each keeping the row partition, against a host reference; their
// JSON round trips and the loaders' checks.
#include "DeepLearning/Api/Data/Batch.h"
#include "DeepLearning/Api/Layers/Utility/Concatenate.h"
#include "DeepLearning/Api/Layers/Utility/DropOut.h"
#include "DeepLearning/Api/Layers/Utility/Flatten.h"
#include "DeepLearning/Api/Layers/Utility/Reshape.h"
#include "DeepLearning/Api/Layers/Utility/Slice.h"
#include "DeepLearning/Api/Layers/Utility/Transpose.h"
#include "DeepLearning/Api/Layers/Utility/TypeConverter.h"
#include "DeepLearning/Api/Layers/Utility/GradientControl.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkOutput.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using Vexa::RaggedNetworkInput;
using Vexa::RaggedNetworkOutput;
using Vexa::RaggedTensor;
using VexaImplementation::DataType;
using Offsets = std::vector<uint64_t>;

namespace {

// Most tests build a small ragged network, reload its JSON, place it for inference, and compare
// the packed output and its row offsets with values computed by formula. Every batch has three
// rows and a packed buffer with room for eight values, of which only those below the last offset
// are compared. The input helpers give each element a value that reveals its position, so a
// shifted row or swapped channel shows up as a wrong number. Several tests also damage one field
// of the saved document and expect the loader to name the broken rule.
constexpr uint64_t kRows = 3, kCapacity = 8;

// The tensor lives in host memory, so the helpers below can write through its pointer directly.
VexaImplementation::Tensor hostTensor(DataType type, std::vector<uint64_t> dimensions) {
    return VexaImplementation::Tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(type, dimensions));
}

/// A host ragged batch value of `width` channels: value i channel c holds base + 10 i + c.
VexaImplementation::RaggedTensor hostRagged(const Offsets &offsets, uint64_t width, float base) {
    // The whole capacity is filled, including values past the last offset. With width 3, index 7
    // is value 2, channel 1, and holds base + 21.
    VexaImplementation::Tensor packed = hostTensor(DataType::FP32, {kCapacity, width});
    for (uint64_t i = 0; i < kCapacity * width; ++i)
        packed.getMemPtr<float>()[i] = base + 10.0f * float(i / width) + float(i % width);
    // There is one offset more than there are rows. Row r covers the values from offset r up to,
    // but not including, offset r + 1.
    VexaImplementation::Tensor rowOffsets = hostTensor(DataType::UINT32, {offsets.size()});
    for (size_t i = 0; i < offsets.size(); ++i)
        rowOffsets.getMemPtr<uint32_t>()[i] = static_cast<uint32_t>(offsets[i]);
    return VexaImplementation::RaggedTensor(packed, rowOffsets);
}

/// A host ragged batch value of shape [2, 3] whose elements count up from 0 in storage order.
VexaImplementation::RaggedTensor hostRaggedCounting(const Offsets &offsets) {
    // Value v starts at element 6v, so an element's number gives its value, row and column. Value
    // 1, row 1, column 2 holds 6 + 3 + 2 = 11.
    VexaImplementation::Tensor packed = hostTensor(DataType::FP32, {kCapacity, 2, 3});
    for (uint64_t i = 0; i < kCapacity * 6; ++i)
        packed.getMemPtr<float>()[i] = float(i);
    VexaImplementation::Tensor rowOffsets = hostTensor(DataType::UINT32, {offsets.size()});
    for (size_t i = 0; i < offsets.size(); ++i)
        rowOffsets.getMemPtr<uint32_t>()[i] = static_cast<uint32_t>(offsets[i]);
    return VexaImplementation::RaggedTensor(packed, rowOffsets);
}

// Placement hands back events for work that may still be running. All of them are waited for, so
// the returned network is ready to use.
std::shared_ptr<Vexa::PlacedNetwork> placeForInference(Vexa::Network &network) {
    std::vector<VexaImplementation::Event> events;
    auto placed = network.place(kRows, events, true);
    for (auto &event : events)
        event.synchronize();
    return placed;
}

// Makes an input with one trailing dimension and a partition of its own. Inputs meant to share a
// partition are built with partition(...) instead.
RaggedTensor raggedInput(Vexa::Network &network, const std::string &name, uint64_t width) {
    return RaggedNetworkInput::Builder()
        .network(network)
        .name(name)
        .valuesDataType(DataType::FP32)
        .trailingDimensions({width})
        .maxTotalValues(kCapacity)
        .batchSize(kRows)
        .build();
}

// Loads the whole saved architecture into an empty network and returns the thrown text, or "<no
// exception>". It checks that the document is accepted and does not run the reloaded network.
std::string reloadText(const Vexa::Network &network) {
    Vexa::Network loaded;
    return VexaTest::thrownText([&] { loaded.loadArchitectureJson(network.architectureJson(), nullptr); });
}

}  // namespace

TEST(RaggedTensorOperations, ConcatenateJoinsTheValuesAndDropOutPassesThemThroughOnOnePartition) {
    Vexa::Network network("ragged_operations");
    const RaggedTensor a = raggedInput(network, "a", 2);
    // The second input takes its partition from the first, and with it the batch size and
    // capacity, so neither is set here. Concatenation requires this sharing.
    const RaggedTensor b = RaggedNetworkInput::Builder().network(network).name("b").valuesDataType(DataType::FP32).trailingDimensions({3}).partition(a).build();
    const RaggedTensor joined =
        Vexa::Concatenate::Builder().network(network).featureInput(a).featureInput(b).concatenationAxis(0).build().getRaggedFeatureOutput().value();
    // The network is only run for inference, so a drop proportion of 0.5 must leave every value as
    // it was.
    const RaggedTensor dropped =
        Vexa::DropOut::Builder().network(network).featureInput(joined).dropProportion(0.5f).build().getRaggedFeatureOutput().value();
    // Axis 0 is the channel axis of a packed value, so the widths add up to 2 + 3 = 5 and the
    // number of values stays the same.
    EXPECT_EQ(joined.getTrailingDimensions(), std::vector<uint64_t>{5});
    EXPECT_TRUE(dropped.sharesPartitionWith(a));
    RaggedNetworkOutput::Builder().network(network).name("joined").input(joined).build();
    RaggedNetworkOutput::Builder().network(network).name("dropped").input(dropped).build();
    EXPECT_EQ(reloadText(network), "<no exception>");
    auto placed = placeForInference(network);

    // The three batches cover an empty row in the middle, a buffer filled to its capacity of 8,
    // and a batch without any values. They run on one placed network, so the offsets have to be
    // read anew for each batch.
    for (const Offsets &offsets : {Offsets{0, 2, 2, 5}, Offsets{0, 1, 4, 8}, Offsets{0, 0, 0, 0}}) {
        Batch batch;
        batch.insert("a", hostRagged(offsets, 2, 0.0f));
        // Both inputs use the same offsets, as their shared partition demands. The base of 1000
        // keeps the second input's values apart from the first's, which stay below 1000.
        batch.insert("b", hostRagged(offsets, 3, 1000.0f));
        const auto outputs = placed->inferLogical(batch);
        for (const char *name : {"joined", "dropped"}) {
            const Vexa::PlacedNetwork::LogicalOutput &output = outputs.at(name);
            EXPECT_EQ(output.rowOffsets, offsets) << name;
            const float *values = output.values.getMemPtr<float>();
            // For the all-empty batch the last offset is 0, so the loop does not run and only the
            // offsets are checked.
            for (uint64_t i = 0; i < offsets.back(); ++i)
                for (uint64_t c = 0; c < 5; ++c) {
                    // Channels 0 and 1 come from the first input, 2 to 4 from the second. Value 1,
                    // channel 3 is channel 1 of the second input: 1000 + 10 + 1 = 1011.
                    const float expected = c < 2 ? 10.0f * float(i) + float(c) : 1000.0f + 10.0f * float(i) + float(c - 2);
                    EXPECT_EQ(values[i * 5 + c], expected) << name << " value " << i << " channel " << c;
                }
        }
    }
}

// The document is damaged as JSON and loaded as a whole network, so the refusal has to come from
// the layer's own loader while its inputs are already in place.
TEST(RaggedTensorOperations, SavedRaggedLayersAreHeldToTheirInputs) {
    Vexa::Network network("ragged_operations");
    const RaggedTensor a = raggedInput(network, "a", 2);
    const RaggedTensor b = RaggedNetworkInput::Builder().network(network).name("b").valuesDataType(DataType::FP32).trailingDimensions({3}).partition(a).build();
    Vexa::Concatenate::Builder().network(network).featureInput(a).featureInput(b).concatenationAxis(0).build();
    Vexa::DropOut::Builder().network(network).featureInput(a).dropProportion(0.25f).build();
    nlohmann::json document = network.architectureJson();
    // A reference and not a copy, so that the edit in the loop changes the document that is loaded
    // below.
    nlohmann::json &layers = document.at("layers");
    for (nlohmann::json &layer : layers) {
        // The two inputs give 2 + 3 = 5 channels, so a saved output of 6 disagrees with them.
        if (layer.value("layer_type", "") == "concatenate")
            layer["ragged_output"]["values"]["dimensions"] = {kCapacity, 6};
    }
    Vexa::Network loaded;
    EXPECT_EQ(VexaTest::thrownText([&] { loaded.loadArchitectureJson(document, nullptr); }),
              "Concatenate::deserialize: the saved output does not match the concatenated inputs.");
    // A layer takes either a dense or a ragged input. The dense one is set first, so the ragged
    // setter finds the input already taken and throws before build.
    const std::string mixed = VexaTest::thrownText(
        [&] { Vexa::DropOut::Builder().featureInput(Vexa::Tensor(DataType::FP32, {2})).featureInput(a); });
    EXPECT_TRUE(VexaTest::isFailedCheck(mixed, "!this->_featureInput.has_value()")) << mixed;
}

TEST(RaggedTensorOperations, GradientControlPassesRaggedValuesThroughOnTheirPartition) {
    Vexa::Network network("ragged_gradient_control");
    const RaggedTensor a = raggedInput(network, "a", 2);
    const RaggedTensor stopped = Vexa::StopGradient::Builder().network(network).featureInput(a).build().getRaggedFeatureOutput().value();
    // The second layer is fed by the first, so the partition has to survive two layers in a row to
    // be shared with the original input.
    const RaggedTensor scaled =
        Vexa::ScaleGradient::Builder().network(network).featureInput(stopped).scale(0.5f).build().getRaggedFeatureOutput().value();
    EXPECT_TRUE(scaled.sharesPartitionWith(a));
    RaggedNetworkOutput::Builder().network(network).name("y").input(scaled).build();
    EXPECT_EQ(reloadText(network), "<no exception>");
    nlohmann::json document = network.architectureJson();
    // One value more than the capacity is enough to break the match between the saved output and
    // its input.
    for (nlohmann::json &layer : document.at("layers"))
        if (layer.value("layer_type", "") == "scale_gradient")
            layer["ragged_feature_output"]["max_total_values"] = kCapacity + 1;
    Vexa::Network damaged;
    EXPECT_EQ(VexaTest::thrownText([&] { damaged.loadArchitectureJson(document, nullptr); }),
              "ScaleGradient serialized ragged output must preserve the input row partition and capacity metadata.");

    // The scale of 0.5 concerns gradients alone, so inference must return the input unscaled.
    auto placed = placeForInference(network);
    const Offsets offsets{0, 3, 3, 7};
    Batch batch;
    batch.insert("a", hostRagged(offsets, 2, 0.0f));
    const auto outputs = placed->inferLogical(batch);
    EXPECT_EQ(outputs.at("y").rowOffsets, offsets);
    const float *values = outputs.at("y").values.getMemPtr<float>();
    // Seven values of two channels make 14 elements. Element 5 is value 2, channel 1, and holds
    // 21.
    for (uint64_t i = 0; i < offsets.back() * 2; ++i)
        EXPECT_EQ(values[i], 10.0f * float(i / 2) + float(i % 2)) << i;
}

TEST(RaggedTensorOperations, ReshapeAndFlattenViewEachPackedValue) {
    Vexa::Network network("ragged_shapes");
    const RaggedTensor a = RaggedNetworkInput::Builder()
                               .network(network)
                               .name("a")
                               .valuesDataType(DataType::FP32)
                               .trailingDimensions({2, 3})
                               .maxTotalValues(kCapacity)
                               .batchSize(kRows)
                               .build();
    // A packed value of [2, 3] has 6 elements and cannot be viewed as 7. The capacity dimension is
    // not part of this count.
    EXPECT_EQ(VexaTest::thrownText([&] { Vexa::Reshape::Builder().network(network).featureInput(a).newDimensions({7}).build(); }),
              "Ragged Reshape must preserve the number of elements in each packed value.");
    const Vexa::Reshape reshape = Vexa::Reshape::Builder().network(network).featureInput(a).newDimensions({3, 2}).build();
    // The builder was given [3, 2], while the getter reports the shape of the packed tensor with
    // the capacity of 8 in front.
    EXPECT_EQ(reshape.getNewDimensions(), (std::vector<uint64_t>{kCapacity, 3, 2}));
    // Flattening to one output dimension joins the trailing axes, 3 * 2 = 6, and leaves the packed
    // value axis alone. Merging that axis as well would break the link between values and offsets.
    const RaggedTensor flat =
        Vexa::Flatten::Builder().network(network).featureInput(reshape.getRaggedFeatureOutput().value()).numOutputDimensions(1).build().getRaggedFeatureOutput().value();
    EXPECT_EQ(flat.getValuesDimensions(), (std::vector<uint64_t>{kCapacity, 6}));
    EXPECT_TRUE(flat.sharesPartitionWith(a));
    RaggedNetworkOutput::Builder().network(network).name("flat").input(flat).build();
    EXPECT_EQ(reloadText(network), "<no exception>");
    nlohmann::json document = network.architectureJson();
    // The saved offsets now carry the id of the layer's feature input, so the output no longer
    // names the partition of its input.
    for (nlohmann::json &layer : document.at("layers"))
        if (layer.value("layer_type", "") == "flatten")
            layer["ragged_feature_output"]["offsets"]["id"] = layer["feature_input"]["id"];
    Vexa::Network damaged;
    EXPECT_EQ(VexaTest::thrownText([&] { damaged.loadArchitectureJson(document, nullptr); }),
              "Flatten serialized ragged output must preserve the input row partition.");

    auto placed = placeForInference(network);
    const Offsets offsets{0, 2, 5, 5};
    Batch batch;
    batch.insert("a", hostRaggedCounting(offsets));
    const auto outputs = placed->inferLogical(batch);
    EXPECT_EQ(outputs.at("flat").rowOffsets, offsets);
    const float *values = outputs.at("flat").values.getMemPtr<float>();
    // Neither layer reorders elements, so the output still counts up from 0 in storage order. With
    // offsets ending at 5, 30 elements are compared.
    for (uint64_t i = 0; i < offsets.back() * 6; ++i)
        EXPECT_EQ(values[i], float(i)) << i;
}

TEST(RaggedTensorOperations, TypeConverterCastsTheValuesOnTheirPartition) {
    Vexa::Network network("ragged_cast");
    const RaggedTensor a = raggedInput(network, "a", 2);
    const RaggedTensor half = Vexa::TypeConverter::Builder()
                                  .network(network)
                                  .featureInput(a)
                                  .newDataType(DataType::FP16)
                                  .build()
                                  .getRaggedFeatureOutput()
                                  .value();
    EXPECT_EQ(half.getValuesDataType(), DataType::FP16);
    EXPECT_TRUE(half.sharesPartitionWith(a));
    // Casting back to FP32 lets the result be read as ordinary floats, and sends the partition
    // through a second conversion.
    const RaggedTensor back =
        Vexa::TypeConverter::Builder().network(network).featureInput(half).newDataType(DataType::FP32).build().getRaggedFeatureOutput().value();
    RaggedNetworkOutput::Builder().network(network).name("y").input(back).build();
    EXPECT_EQ(reloadText(network), "<no exception>");

    auto placed = placeForInference(network);
    const Offsets offsets{0, 1, 1, 6};
    Batch batch;
    // The base of 0.25 gives each value a fraction that a cast to an integer would lose. The
    // largest value compared is 50 + 1 + 0.25 = 51.25, and FP16 steps by 1/32 in that range, so
    // the round trip is exact.
    batch.insert("a", hostRagged(offsets, 2, 0.25f));
    const auto outputs = placed->inferLogical(batch);
    EXPECT_EQ(outputs.at("y").rowOffsets, offsets);
    const float *values = outputs.at("y").values.getMemPtr<float>();
    for (uint64_t i = 0; i < offsets.back() * 2; ++i)
        EXPECT_EQ(values[i], 0.25f + 10.0f * float(i / 2) + float(i % 2)) << "exact in fp16 at " << i;
}

TEST(RaggedTensorOperations, SliceKeepsARangeOfATrailingAxisOnThePartition) {
    Vexa::Network network("ragged_slice");
    const RaggedTensor a = raggedInput(network, "a", 5);
    // The axis counts trailing dimensions only. This input has one, so axis 1 is already out of
    // range even though the packed tensor has two dimensions.
    EXPECT_EQ(VexaTest::thrownText([&] { Vexa::Slice::Builder().network(network).featureInput(a).axis(1).start(0).length(1).build(); }),
              "Slice trailing axis is out of range for the RaggedTensor value shape.");
    // A negative start counts from the end of the axis: 5 - 4 = 1, so a length of 2 keeps channels
    // 1 and 2.
    const RaggedTensor middle =
        Vexa::Slice::Builder().network(network).featureInput(a).axis(0).start(-4).length(2).build().getRaggedFeatureOutput().value();
    EXPECT_EQ(middle.getValuesDimensions(), (std::vector<uint64_t>{kCapacity, 2}));
    EXPECT_TRUE(middle.sharesPartitionWith(a));
    RaggedNetworkOutput::Builder().network(network).name("y").input(middle).build();
    EXPECT_EQ(reloadText(network), "<no exception>");
    nlohmann::json document = network.architectureJson();
    // Starting at channel 1, a length of 5 would end at 6, past the 5 channels of the input.
    for (nlohmann::json &layer : document.at("layers"))
        if (layer.value("layer_type", "") == "slice")
            layer["length"] = 5;
    Vexa::Network damaged;
    EXPECT_EQ(VexaTest::thrownText([&] { damaged.loadArchitectureJson(document, nullptr); }),
              "Slice serialized start + length exceeds the selected ragged trailing axis.");

    auto placed = placeForInference(network);
    // The middle row holds a single value and the last row is empty. Slicing the channels must not
    // move either boundary.
    const Offsets offsets{0, 4, 5, 5};
    Batch batch;
    batch.insert("a", hostRagged(offsets, 5, 0.0f));
    const auto outputs = placed->inferLogical(batch);
    EXPECT_EQ(outputs.at("y").rowOffsets, offsets);
    const float *values = outputs.at("y").values.getMemPtr<float>();
    // Output channel c is input channel c + 1. Value 3, channel 0 therefore holds 30 + 1 = 31.
    for (uint64_t i = 0; i < offsets.back(); ++i)
        for (uint64_t c = 0; c < 2; ++c)
            EXPECT_EQ(values[i * 2 + c], 10.0f * float(i) + float(c + 1)) << "value " << i << " channel " << c;
}

TEST(RaggedTensorOperations, TransposeSwapsTheLastTwoTrailingAxesAndAppliesItsEpilogue) {
    Vexa::Network network("ragged_transpose");
    const RaggedTensor a = RaggedNetworkInput::Builder()
                               .network(network)
                               .name("a")
                               .valuesDataType(DataType::FP32)
                               .trailingDimensions({2, 3})
                               .maxTotalValues(kCapacity)
                               .batchSize(kRows)
                               .build();
    // The refused layer gets a network of its own, so its input does not end up in the network
    // that is placed and fed below.
    Vexa::Network flat("flat");
    EXPECT_EQ(VexaTest::thrownText([&] { Vexa::Transpose::Builder().network(flat).featureInput(raggedInput(flat, "b", 4)).build(); }),
              "Ragged Transpose requires at least two trailing value dimensions.");
    // The epilogue is an expression over the transposed element. Doubling it makes the result
    // differ from a plain transpose, so an epilogue that was skipped would be noticed.
    const VexaImplementation::Expression doubled =
        VexaImplementation::Expression::input(Vexa::Transpose::kEpilogueInput) * 2.0;
    const RaggedTensor swapped =
        Vexa::Transpose::Builder().network(network).featureInput(a).epilogue(doubled).build().getRaggedFeatureOutput().value();
    EXPECT_EQ(swapped.getValuesDimensions(), (std::vector<uint64_t>{kCapacity, 3, 2}));
    RaggedNetworkOutput::Builder().network(network).name("y").input(swapped).build();
    // The saved document includes a layer with an epilogue, so this reload covers that form too.
    EXPECT_EQ(reloadText(network), "<no exception>");

    auto placed = placeForInference(network);
    const Offsets offsets{0, 2, 2, 3};
    Batch batch;
    batch.insert("a", hostRaggedCounting(offsets));
    const auto outputs = placed->inferLogical(batch);
    EXPECT_EQ(outputs.at("y").rowOffsets, offsets);
    const float *values = outputs.at("y").values.getMemPtr<float>();
    // Output element [r, c] comes from input element [c, r], whose number is 6v + 3c + r. For v =
    // 1, r = 2, c = 0 the test reads output element 10 and expects twice input element 8, which is
    // 16.
    for (uint64_t v = 0; v < offsets.back(); ++v)
        for (uint64_t r = 0; r < 3; ++r)
            for (uint64_t c = 0; c < 2; ++c)
                EXPECT_EQ(values[v * 6 + r * 2 + c], 2.0f * float(v * 6 + c * 3 + r)) << v << "," << r << "," << c;
}
