// Ragged networks placed and run through the public API on emulated GPU 0: ragged inputs' row
// partitions reach their consumers through the stamp's carriers, slices and concatenations derive
// theirs per batch, and inferLogical hands back ragged outputs with their host offsets, compared
// with host references over rows of length 0 and 1.
#include "DeepLearning/Api/Layers/Learning/CustomLayer.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedSequenceConcatenate.h"
#include "DeepLearning/Api/Layers/Utility/RaggedSequenceSlice.h"
#include "DeepLearning/Api/Layers/Utility/SegmentedSoftmax.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include "ApiCustomLayer/CustomLayerTestSupport.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using Vexa::RaggedNetworkInput;
using Vexa::RaggedNetworkOutput;
using Vexa::RaggedTensor;
using VexaImplementation::DataType;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;
using Offsets = std::vector<uint64_t>;

namespace {

constexpr uint64_t kRows = 4, kCapacity = 12;

VexaImplementation::Tensor hostTensor(DataType type, std::vector<uint64_t> dimensions) {
    return VexaImplementation::Tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(type, dimensions));
}

/// A host ragged batch value of `width` channels (rank 1 when 0) with these offsets and values.
VexaImplementation::RaggedTensor hostRagged(const Offsets &offsets, const std::vector<float> &values, uint64_t width = 0,
                                            DataType offsetsType = DataType::UINT32) {
    std::vector<uint64_t> dimensions{kCapacity};
    if (width != 0)
        dimensions.push_back(width);
    VexaImplementation::Tensor packed = hostTensor(DataType::FP32, dimensions);
    std::copy(values.begin(), values.end(), packed.getMemPtr<float>());
    VexaImplementation::Tensor rowOffsets = hostTensor(offsetsType, {offsets.size()});
    for (size_t i = 0; i < offsets.size(); ++i) {
        if (offsetsType == DataType::UINT32)
            rowOffsets.getMemPtr<uint32_t>()[i] = static_cast<uint32_t>(offsets[i]);
        else
            rowOffsets.getMemPtr<uint64_t>()[i] = offsets[i];
    }
    return VexaImplementation::RaggedTensor(packed, rowOffsets);
}

/// Random row lengths in 0 .. 3 with a row of length 0 and one of length 1 in every trial.
Offsets randomOffsets(std::mt19937 &random, int trial) {
    Offsets offsets{0};
    for (uint64_t row = 0; row < kRows; ++row) {
        uint64_t length = random() % 4;
        if (row == static_cast<uint64_t>(trial) % kRows)
            length = 0;
        if (row == static_cast<uint64_t>(trial + 1) % kRows)
            length = 1;
        offsets.push_back(offsets.back() + length);
    }
    return offsets;
}

std::vector<float> randomValues(std::mt19937 &random, uint64_t count) {
    std::vector<float> values(count);
    for (float &value : values)
        value = static_cast<float>(static_cast<int>(random() % 17) - 8) / 4.0f;
    return values;
}

std::shared_ptr<Vexa::PlacedNetwork> placeForInference(Vexa::Network &network) {
    std::vector<VexaImplementation::Event> events;
    auto placed = network.place(kRows, events, true);
    for (auto &event : events)
        event.synchronize();
    return placed;
}

RaggedNetworkInput::Builder raggedInput(Vexa::Network &network, const std::string &name) {
    RaggedNetworkInput::Builder builder;
    builder.network(network).name(name).valuesDataType(DataType::FP32).maxTotalValues(kCapacity).batchSize(kRows);
    return builder;
}

std::vector<float> valuesOf(const Vexa::PlacedNetwork::LogicalOutput &output, uint64_t count) {
    const float *values = output.values.getMemPtr<float>();
    return std::vector<float>(values, values + count);
}

std::vector<std::string> managedInputNames(Vexa::PlacedNetwork &placed) {
    std::vector<std::string> names;
    for (VexaImplementation::NetworkInput *input : placed.getStampedNetwork(0).managedPartitionInputs)
        names.push_back(input->getName());
    return names;
}

}  // namespace

// A custom layer over two inputs sharing one partition reads the device active count; the segmented
// softmax reads the offsets: both carriers of the one partition exist, the active count first.
TEST(RaggedNetwork, SharedPartitionFeedsACustomLayerAndASegmentedSoftmax) {
    using namespace CustomLayerTest;
    Vexa::Network network("ragged");
    const RaggedTensor a = raggedInput(network, "a").build();
    const RaggedTensor b = RaggedNetworkInput::Builder().network(network).name("b").valuesDataType(DataType::FP32).partition(a).build();
    const Vexa::CustomLayer custom = Vexa::CustomLayer::Builder()
                                         .network(network)
                                         .expression(fromOutputs(Expression::outputs({{"y", in("a") * 2.0 + in("b")}})))
                                         .inputInterface(Vexa::CustomLayer::RaggedInterface{{"a", a}, {"b", b}})
                                         .build();
    RaggedNetworkOutput::Builder().network(network).name("y").input(custom.getRaggedOutput("y", 0)).build();
    const auto softmax = Vexa::SegmentedSoftmax::Builder().network(network).featureInput(a).build();
    RaggedNetworkOutput::Builder().network(network).name("p").input(softmax.getRaggedFeatureOutput()).build();
    auto placed = placeForInference(network);

    const uint64_t id = a.getRowPartitionId();
    EXPECT_EQ(managedInputNames(*placed), (std::vector<std::string>{"__vexa_partition_" + std::to_string(id) + ".active_count",
                                                                     "__vexa_partition_" + std::to_string(id) + ".offsets"}));
    EXPECT_EQ(placed->getStampedNetwork(0).inputNamed.count("__vexa_row_partition.a"), 0u)
        << "the carriers take the place of the token input";

    std::mt19937 random(11);
    for (int trial = 0; trial < 3; ++trial) {
        const Offsets offsets = randomOffsets(random, trial);
        const std::vector<float> x = randomValues(random, kCapacity), z = randomValues(random, kCapacity);
        Batch batch;
        batch.insert("a", hostRagged(offsets, x));
        batch.insert("b", hostRagged(offsets, z));
        const auto outputs = placed->inferLogical(batch);
        ASSERT_EQ(outputs.size(), 2u);
        const uint64_t active = offsets.back();
        EXPECT_EQ(outputs.at("y").rowOffsets, offsets);
        EXPECT_EQ(outputs.at("p").rowOffsets, offsets);
        const std::vector<float> y = valuesOf(outputs.at("y"), active), p = valuesOf(outputs.at("p"), active);
        for (uint64_t row = 0; row < kRows; ++row) {
            double denominator = 0;
            for (uint64_t i = offsets[row]; i < offsets[row + 1]; ++i)
                denominator += std::exp(static_cast<double>(x[i]));
            for (uint64_t i = offsets[row]; i < offsets[row + 1]; ++i) {
                EXPECT_EQ(y[i], 2.0f * x[i] + z[i]) << "trial " << trial << " value " << i;
                EXPECT_NEAR(p[i], std::exp(static_cast<double>(x[i])) / denominator, 1e-6) << "trial " << trial << " value " << i;
            }
        }
    }
}

// Rows of the two inputs joined row by row, a window of every row, and a window of the joined rows
// (a partition derived from a derived one), each against a host reference.
TEST(RaggedNetwork, ConcatenateAndSliceDeriveTheirPartitionsPerBatch) {
    Vexa::Network network("sequences");
    const RaggedTensor a = raggedInput(network, "a").trailingDimensions({2}).build();
    const RaggedTensor b = raggedInput(network, "b").trailingDimensions({2}).build();
    const RaggedTensor joined =
        Vexa::RaggedSequenceConcatenate::Builder().network(network).featureInput(a).featureInput(b).build().getRaggedFeatureOutput();
    const RaggedTensor window =
        Vexa::RaggedSequenceSlice::Builder().network(network).featureInput(a).start(1).length(2).build().getRaggedFeatureOutput();
    const RaggedTensor joinedTail =
        Vexa::RaggedSequenceSlice::Builder().network(network).featureInput(joined).start(2).length(3).build().getRaggedFeatureOutput();
    RaggedNetworkOutput::Builder().network(network).name("joined").input(joined).build();
    RaggedNetworkOutput::Builder().network(network).name("window").input(window).build();
    RaggedNetworkOutput::Builder().network(network).name("joined_tail").input(joinedTail).build();
    auto placed = placeForInference(network);

    // Host references, one value (two channels) at a time.
    using Rows = std::vector<std::vector<std::array<float, 2>>>;
    auto rowsOf = [](const Offsets &offsets, const std::vector<float> &values) {
        Rows rows(kRows);
        for (uint64_t row = 0; row < kRows; ++row)
            for (uint64_t i = offsets[row]; i < offsets[row + 1]; ++i)
                rows[row].push_back({values[2 * i], values[2 * i + 1]});
        return rows;
    };
    auto window_ = [](const Rows &rows, uint64_t start, uint64_t length) {
        Rows out(rows.size());
        for (size_t row = 0; row < rows.size(); ++row)
            for (uint64_t i = start; i < rows[row].size() && i < start + length; ++i)
                out[row].push_back(rows[row][i]);
        return out;
    };
    auto expectRows = [](const Vexa::PlacedNetwork::LogicalOutput &output, const Rows &expected, const std::string &what) {
        ASSERT_TRUE(output.rowOffsets.has_value()) << what;
        const Offsets &offsets = *output.rowOffsets;
        ASSERT_EQ(offsets.size(), kRows + 1) << what;
        const float *values = output.values.getMemPtr<float>();
        for (uint64_t row = 0; row < kRows; ++row) {
            ASSERT_EQ(offsets[row + 1] - offsets[row], expected[row].size()) << what << " row " << row;
            for (uint64_t i = 0; i < expected[row].size(); ++i)
                for (uint64_t k = 0; k < 2; ++k)
                    EXPECT_EQ(values[2 * (offsets[row] + i) + k], expected[row][i][k]) << what << " row " << row << " value " << i;
        }
    };

    std::mt19937 random(7);
    for (int trial = 0; trial < 3; ++trial) {
        const Offsets aOffsets = randomOffsets(random, trial), bOffsets = randomOffsets(random, trial + 2);
        const std::vector<float> x = randomValues(random, 2 * kCapacity), z = randomValues(random, 2 * kCapacity);
        Batch batch;
        batch.insert("a", hostRagged(aOffsets, x, 2));
        batch.insert("b", hostRagged(bOffsets, z, 2));
        const auto outputs = placed->inferLogical(batch);
        const Rows aRows = rowsOf(aOffsets, x), bRows = rowsOf(bOffsets, z);
        Rows joinedRows = aRows;
        for (uint64_t row = 0; row < kRows; ++row)
            joinedRows[row].insert(joinedRows[row].end(), bRows[row].begin(), bRows[row].end());
        expectRows(outputs.at("joined"), joinedRows, "joined");
        expectRows(outputs.at("window"), window_(aRows, 1, 2), "window");
        expectRows(outputs.at("joined_tail"), window_(joinedRows, 2, 3), "joined_tail");
    }
}

TEST(RaggedNetwork, RaggedBatchesAreBoundOrRefused) {
    Vexa::Network network("ragged");
    const RaggedTensor a = raggedInput(network, "a").build();
    const RaggedTensor b = RaggedNetworkInput::Builder().network(network).name("b").valuesDataType(DataType::FP32).partition(a).build();
    const auto softmax = Vexa::SegmentedSoftmax::Builder().network(network).featureInput(a).build();
    RaggedNetworkOutput::Builder().network(network).name("p").input(softmax.getRaggedFeatureOutput()).build();
    RaggedNetworkOutput::Builder().network(network).name("b_out").input(b).build();
    auto placed = placeForInference(network);
    const Offsets offsets{0, 1, 1, 3, 4};
    {
        Batch batch;
        batch.insert("a", hostRagged(offsets, std::vector<float>(kCapacity, 1.0f)));
        batch.insert("b", hostRagged(offsets, std::vector<float>(kCapacity, 1.0f)));
        EXPECT_EQ(placed->inferLogical(batch).at("b_out").rowOffsets, offsets);
    }
    const std::vector<float> values(kCapacity, 1.0f);

    EXPECT_EQ(thrownText([&] { placed->infer(Batch({{"a.values", hostTensor(DataType::FP32, {kCapacity})}})); }),
              "PlacedNetwork::infer returns only dense Tensor outputs; this network has RaggedNetworkOutput values. Use "
              "inferLogical().");
    const std::vector<std::pair<std::function<void(Batch &)>, std::string>> cases = {
        {[&](Batch &batch) { batch.insert("a.values", hostTensor(DataType::FP32, {kCapacity})); },
         "Batch input 'a.values' holds the values of ragged input 'a'; send the ragged tensor under 'a' in a Batch."},
        {[&](Batch &batch) { batch.insert("c", hostRagged(offsets, values)); },
         "Batch value 'c' is ragged, but 'c' is not a ragged input of the stamped network."},
        {[&](Batch &batch) {
             batch.insert("a", hostRagged(offsets, values));
             batch.insert("b", hostRagged({0, 1, 2, 3, 4}, values));
         },
         "Ragged batch value 'b' shares its row partition with another ragged input of the batch but has other row offsets."},
    };
    for (const auto &[fill, message] : cases) {
        Batch batch;
        fill(batch);
        EXPECT_EQ(thrownText([&] { placed->inferLogical(batch); }), message);
    }
    // Offsets beyond the declared capacity are refused before anything runs.
    Batch tooMany;
    tooMany.insert("a", hostRagged({0, 4, 8, 12, 13}, values));
    EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { placed->inferLogical(tooMany); }), "Vexa check failed: "));
}

TEST(RaggedNetwork, LogicalOffsetsMustFitThirtyTwoBits) {
    using VexaImplementation::RowPartitionDescriptor;
    using VexaImplementation::RowPartitionRuntime;
    const RowPartitionDescriptor wide(1, uint64_t{1} << 33, 0, DataType::UINT64);
    const VexaImplementation::Tensor carrier = hostTensor(DataType::FP32, {1});
    RowPartitionRuntime::publishValidatedHostState(carrier, wide, 9, {0, 4294967295ull});
    EXPECT_EQ(Vexa::PlacedNetwork::materializeLogicalRaggedOffsets(wide, carrier, std::nullopt), (Offsets{0, 4294967295ull}));
    RowPartitionRuntime::publishValidatedHostState(carrier, wide, 9, {0, 4294967296ull});
    EXPECT_TRUE(isFailedCheck(thrownText([&] { Vexa::PlacedNetwork::materializeLogicalRaggedOffsets(wide, carrier, std::nullopt); }),
                              "hostOffsets[i] <= std::numeric_limits<uint32_t>::max()"));
}
