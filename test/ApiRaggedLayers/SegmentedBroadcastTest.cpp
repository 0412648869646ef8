// The segmented broadcast layer: its builder's refusals, the graph walk, its JSON, and a stamp run
// on emulated GPU 0 over rows of length 0 and 1 against a host reference.
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/SegmentedBroadcast.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

using Vexa::RaggedTensor;
using Vexa::SegmentedBroadcast;
using Vexa::Tensor;
using VexaImplementation::DataType;
using VexaTest::thrownText;

namespace {

// The flag decides how the shape is read: features pass false with {3} and are later fed as {6,
// 3}, while offsets pass true with {7} and are fed as exactly {7}.
Tensor input(Vexa::Network &network, const std::string &name, std::vector<uint64_t> dimensions, DataType type,
             bool includesBatch) {
    return Vexa::NetworkInput::Builder()
        .network(network)
        .name(name)
        .dimensions(dimensions)
        .dataType(type)
        .dimensionsIncludeBatch(includesBatch)
        .build()
        .getFeatureOutput()
        .value();
}

VexaImplementation::Tensor hostTensorSegmentedBroadcast(DataType type, std::vector<uint64_t> dimensions) {
    return VexaImplementation::Tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(type, dimensions));
}

// The offsets input holds one entry more than the rows, so changing the row count changes its
// shape and the batch size passed to place() as well.
constexpr uint64_t kSegmentedBroadcastRows = 6, kSegmentedBroadcastCapacity = 12, kSegmentedBroadcastWidth = 3;

/// features [kWidth] and a partition of kRows rows over kCapacity values, fed as plain inputs.
struct BroadcastNetwork {
    // Members are initialised in declaration order: the network must exist before the inputs
    // registered in it, and the partition comes last because it is built from two of them.
    Vexa::Network network{"broadcast"};
    Tensor features = input(network, "features", {kSegmentedBroadcastWidth}, DataType::FP32, false);
    // One value wide on purpose: the layer takes only the row partition from here, and its output
    // width comes from the features.
    Tensor partitionValues = input(network, "partition_values", {kSegmentedBroadcastCapacity, 1}, DataType::FP32, true);
    Tensor offsets = input(network, "offsets", {kSegmentedBroadcastRows + 1}, DataType::UINT32, true);
    RaggedTensor partition{partitionValues, offsets};
};

}  // namespace

TEST(SegmentedBroadcast, BuilderRefusalsAndTheGraphWalk) {
    BroadcastNetwork net;
    using Builder = SegmentedBroadcast::Builder;
    // The second network() call throws by itself, so no build() is needed to see this refusal.
    EXPECT_EQ(thrownText([&] { Builder().network(net.network).network(net.network); }),
              "SegmentedBroadcast network may only be set once.");
    // An initialised tensor without dimensions and a default-constructed one are refused with
    // different messages, so the two checks stay distinguishable.
    EXPECT_EQ(thrownText([&] { Builder().featureInput(Tensor(DataType::FP32, {})); }),
              "SegmentedBroadcast dense feature input must have at least one feature dimension.");
    EXPECT_EQ(thrownText([&] { Builder().featureInput(Tensor()); }), "SegmentedBroadcast feature input must be initialized.");
    EXPECT_EQ(thrownText([&] { Builder().network(net.network).featureInput(net.features).build(); }),
              "SegmentedBroadcast requires network, featureInput, and partitionInput.");
    // Bare tensors that belong to no network input are enough here, because the dtype is refused
    // before any graph is run.
    for (const DataType refused : {DataType::FP64, DataType::INT32})
        EXPECT_EQ(thrownText([&] {
                      Builder().network(net.network).featureInput(Tensor(refused, {2})).partitionInput(net.partition).build();
                  }),
                  "SegmentedBroadcast supports only FP16, BF16, and FP32 values; FP64 and non-floating dtypes are "
                  "intentionally unsupported.");
    // 2^32 rows is one more than a uint32 can hold. The shift needs the 64-bit operand, since
    // shifting a 32-bit int by 32 is undefined.
    const RaggedTensor huge(DataType::FP32, {}, uint64_t{1} << 32, 8, DataType::UINT64);
    EXPECT_EQ(thrownText([&] { Builder().network(net.network).featureInput(net.features).partitionInput(huge).build(); }),
              "SegmentedBroadcast batch size exceeds Vexa's uint32 placement capacity.");

    SegmentedBroadcast layer =
        Builder().network(net.network).featureInput(Tensor(DataType::FP16, {4, 8})).partitionInput(net.partition).build();
    // The leading dimension is the partition's capacity and the rest is the dense feature shape;
    // the partition's own value width of 1 does not appear.
    EXPECT_EQ(layer.getRaggedFeatureOutput().getValuesDimensions(),
              (std::vector<uint64_t>{kSegmentedBroadcastCapacity, 4, 8}));
    EXPECT_TRUE(layer.getRaggedFeatureOutput().sharesPartitionWith(net.partition));
    EXPECT_EQ(layer.getRaggedPartitionRequirementForInput(net.offsets), 4);
    EXPECT_EQ(layer.getRaggedPartitionRequirementForInput(layer.getFeatureInput().value()), 0);
    // The argument 1 does not scale the result: the output is sized by capacity, 12 * 4 * 8 * 2 =
    // 768 bytes.
    EXPECT_EQ(layer.getOutputTensorBytes(1), kSegmentedBroadcastCapacity * 4 * 8 * 2);
    // This layer was built from its own FP16 tensor, so the network's features are a stranger to
    // it.
    EXPECT_EQ(thrownText([&] { layer.getConnectionType(net.features); }),
              "Tensor is not connected to this SegmentedBroadcast layer.");
    // Outputs are released only after both the offsets and the dense features have been announced.
    // The partition values are never announced here, and the walk does not wait for them.
    layer.informThatInputConnectionMade(net.offsets);
    EXPECT_TRUE(layer.getOutputsFromInput(net.offsets).empty());
    layer.informThatInputConnectionMade(layer.getFeatureInput().value());
    EXPECT_EQ(layer.getOutputsFromInput(net.offsets), layer.getAllOutputTensors());
    EXPECT_TRUE(layer.getOutputsFromInput(net.offsets).empty()) << "once per walk";
    // The reset must forget the connections too. If it cleared only the mark that the outputs were
    // handed out, the next call would return them again.
    layer.resetGraphTraversalState();
    EXPECT_TRUE(layer.getOutputsFromInput(net.offsets).empty());
}

TEST(SegmentedBroadcast, JsonRoundTripAndItsRefusals) {
    BroadcastNetwork net;
    const SegmentedBroadcast layer =
        SegmentedBroadcast::Builder().network(net.network).featureInput(net.features).partitionInput(net.partition).build();
    const nlohmann::json j = layer.architectureJson();
    EXPECT_EQ(j.at("layer_type"), "segmented_broadcast");
    EXPECT_EQ(j.at("factory"), "layer");
    const size_t layers = net.network.getLayers().size();
    std::shared_ptr<vexa_file::TarReader> noArchive;
    // The reader is null, so the layer has to be rebuilt from its JSON alone. The same network is
    // reused because the input tensors named in the JSON live there.
    Vexa::Layer::deserialize(noArchive, j, &net.network);
    EXPECT_EQ(net.network.getLayers().size(), layers + 1);

    const std::vector<std::pair<std::function<void(nlohmann::json &)>, std::string>> cases = {
        {[](nlohmann::json &d) { d["version"] = "2.0.0"; },
         "Unsupported version in SegmentedBroadcast::deserialize: 2.0.0"},
        {[](nlohmann::json &d) {
             // The features are 3 wide, so the only matching shape is {12, 3}; a last dimension of
             // 2 contradicts the input.
             d["ragged_feature_output"]["values"]["dimensions"] = {kSegmentedBroadcastCapacity, 2};
         },
         "SegmentedBroadcast serialized output descriptor does not match the dense input and partition capacity."},
        {[](nlohmann::json &d) { d["ragged_feature_output"]["max_values_per_row"] = 2; },
         "SegmentedBroadcast serialized output must preserve the exact input row partition metadata."},
    };
    for (const auto &[change, message] : cases) {
        // Each case edits a fresh copy, so one refusal cannot hide behind the change made by an
        // earlier case.
        nlohmann::json changed = j;
        change(changed);
        EXPECT_EQ(thrownText([&] { SegmentedBroadcast::deserialize(changed, &net.network); }), message);
    }
}

TEST(SegmentedBroadcast, EveryValueOfARowReceivesItsRowsFeatures) {
    BroadcastNetwork net;
    const SegmentedBroadcast layer =
        SegmentedBroadcast::Builder().network(net.network).featureInput(net.features).partitionInput(net.partition).build();
    Vexa::NetworkOutput::Builder().network(net.network).name("out").inputTensor(layer.getRaggedFeatureOutput().getValues()).dataType(DataType::FP32).build();
    // Gives the partition values an output of their own; the checks below never read it.
    Vexa::NetworkOutput::Builder().network(net.network).name("unused").inputTensor(net.partitionValues).dataType(DataType::FP32).build();
    std::vector<VexaImplementation::Event> events;
    auto placed = net.network.place(kSegmentedBroadcastRows, events, true);
    // Placement reports its work through events, and all of them are waited for before the first
    // inference.
    for (auto &event : events)
        event.synchronize();
    placed->preallocateInputSlots(1);
    placed->preallocateOutputSlots(1);

    // The fixed seed gives the same partitions and features in each run, so a failing trial can be
    // repeated.
    std::mt19937 random(7);
    for (int trial = 0; trial < 3; ++trial) {
        // Random row lengths in [0, 3], rows of length 0 and 1 always among them.
        std::vector<uint32_t> lengths(kSegmentedBroadcastRows);
        // The draw gives 0 to 2, and rows 0 and 1 are then overwritten, so the total is at most 0
        // + 1 + 4 * 2 = 9 of the 12 slots.
        for (uint32_t &length : lengths)
            length = random() % 3;
        lengths[0] = 0;
        lengths[1] = 1;
        // Running sum of the lengths: 0, 1, 2, 0, 1, 2 gives offsets 0, 0, 1, 3, 3, 4, 6, where an
        // empty row shows as a repeated offset.
        std::vector<uint32_t> offsets = {0};
        for (const uint32_t length : lengths)
            offsets.push_back(offsets.back() + length);
        ASSERT_LE(offsets.back(), kSegmentedBroadcastCapacity);
        VexaImplementation::Tensor hostOffsets =
            hostTensorSegmentedBroadcast(DataType::UINT32, {kSegmentedBroadcastRows + 1});
        std::copy(offsets.begin(), offsets.end(), hostOffsets.getMemPtr<uint32_t>());
        VexaImplementation::Tensor hostFeatures =
            hostTensorSegmentedBroadcast(DataType::FP32, {kSegmentedBroadcastRows, kSegmentedBroadcastWidth});
        // Multiples of 1/8 up to 12.375 are exact in FP32, and broadcasting only copies them, so
        // the check can demand equality without a tolerance.
        for (uint64_t i = 0; i < kSegmentedBroadcastRows * kSegmentedBroadcastWidth; ++i)
            hostFeatures.getMemPtr<float>()[i] = static_cast<float>(random() % 100) / 8.0f;
        // Not filled here, because the expected output depends on the features and offsets alone.
        VexaImplementation::Tensor hostValues =
            hostTensorSegmentedBroadcast(DataType::FP32, {kSegmentedBroadcastCapacity, 1});
        const auto outputs = placed->infer({{"features", hostFeatures}, {"offsets", hostOffsets}, {"partition_values", hostValues}});
        const float *out = outputs.at("out").getMemPtr<float>();
        // Only slots inside a row are compared; empty rows add no checks, and slots from
        // offsets.back() up to the capacity are left unchecked.
        for (uint64_t row = 0; row < kSegmentedBroadcastRows; ++row)
            for (uint32_t value = offsets[row]; value < offsets[row + 1]; ++value)
                for (uint64_t k = 0; k < kSegmentedBroadcastWidth; ++k)
                    EXPECT_EQ(out[value * kSegmentedBroadcastWidth + k],
                              hostFeatures.getMemPtr<float>()[row * kSegmentedBroadcastWidth + k])
                        << "trial " << trial << " row " << row << " value " << value;
    }
}
