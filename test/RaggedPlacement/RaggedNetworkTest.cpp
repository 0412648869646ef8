// Ragged networks placed and run through the public API on emulated GPU 0: ragged inputs' row
// partitions reach their consumers through the stamp's carriers, slices and concatenations derive
// theirs per batch, and inferLogical hands back ragged outputs with their host offsets, compared
// with host references over rows of length 0 and 1.
#include "DeepLearning/Api/Layers/Learning/CustomLayer.h"
#include "DeepLearning/Api/Layers/Loss/MeanSquaredError.h"
#include "DeepLearning/Api/Layers/Utility/RaggedToPaddedDense.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/PaddedDenseToRagged.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedSequenceConcatenate.h"
#include "DeepLearning/Api/Layers/Utility/RaggedSequenceSlice.h"
#include "DeepLearning/Api/Layers/Utility/SegmentedSoftmax.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include "ApiCustomLayer/CustomLayerTestSupport.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <random>

#include <unistd.h>

using Vexa::RaggedNetworkInput;
using Vexa::RaggedNetworkOutput;
using Vexa::RaggedTensor;
using Vexa::Tensor;
using VexaImplementation::DataType;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;
using Offsets = std::vector<uint64_t>;

namespace {

// randomOffsets draws at most 3 values per row, so four rows cannot exceed the capacity of 12.
constexpr uint64_t kRows = 4, kCapacity = 12;

// Allocates only; the contents are the caller's to fill, including any padding that has to be
// zero.
VexaImplementation::Tensor hostTensor(DataType type, std::vector<uint64_t> dimensions) {
    return VexaImplementation::Tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(type, dimensions));
}

/// A host ragged batch value of `width` channels (rank 1 when 0) with these offsets and values.
VexaImplementation::RaggedTensor hostRagged(const Offsets &offsets, const std::vector<float> &values, uint64_t width = 0,
                                            DataType offsetsType = DataType::UINT32) {
    // Width 0 gives shape [12], for inputs without trailing dimensions; width 2 gives [12, 2]. The
    // shape has to agree with how the network input was declared.
    std::vector<uint64_t> dimensions{kCapacity};
    if (width != 0)
        dimensions.push_back(width);
    VexaImplementation::Tensor packed = hostTensor(DataType::FP32, dimensions);
    // `values` may hold at most as many floats as the tensor: 12, or 12 × width.
    std::copy(values.begin(), values.end(), packed.getMemPtr<float>());
    VexaImplementation::Tensor rowOffsets = hostTensor(offsetsType, {offsets.size()});
    for (size_t i = 0; i < offsets.size(); ++i) {
        // The pointer type must follow the element type of the tensor, since 8-byte writes into
        // UINT32 storage would run past its end.
        if (offsetsType == DataType::UINT32)
            rowOffsets.getMemPtr<uint32_t>()[i] = static_cast<uint32_t>(offsets[i]);
        else
            rowOffsets.getMemPtr<uint64_t>()[i] = offsets[i];
    }
    return VexaImplementation::RaggedTensor(packed, rowOffsets);
}

/// Random row lengths in 0 .. 3 with a row of length 0 and one of length 1 in every trial.
Offsets randomOffsets(std::mt19937 &random, int trial) {
    // The list starts with 0 and gains one entry per row, so it ends with kRows + 1 entries and
    // its last one is the live value count.
    Offsets offsets{0};
    for (uint64_t row = 0; row < kRows; ++row) {
        uint64_t length = random() % 4;
        // The short rows move with the trial: trial 0 makes row 0 empty and gives row 1 one value,
        // trial 3 makes row 3 empty and gives row 0 one value. The length is drawn before it is
        // overridden, so each call uses the same number of draws.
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
    // Quarters from -2 to 2, exact in float, which is why doubled and added values can be compared
    // with EXPECT_EQ further down.
    for (float &value : values)
        value = static_cast<float>(static_cast<int>(random() % 17) - 8) / 4.0f;
    return values;
}

std::shared_ptr<Vexa::PlacedNetwork> placeForInference(Vexa::Network &network) {
    std::vector<VexaImplementation::Event> events;
    // kRows has to equal the batch size declared by raggedInput; place() refuses a different one,
    // as the carrier test shows.
    auto placed = network.place(kRows, events, true);
    for (auto &event : events)
        event.synchronize();
    return placed;
}

// Returns the builder unbuilt, so a test can still add trailing dimensions or a bound per row.
// Each build() without a shared partition starts a partition of its own.
RaggedNetworkInput::Builder raggedInput(Vexa::Network &network, const std::string &name) {
    RaggedNetworkInput::Builder builder;
    builder.network(network).name(name).valuesDataType(DataType::FP32).maxTotalValues(kCapacity).batchSize(kRows);
    return builder;
}

// `count` is in floats, not in ragged values, so a caller with two channels passes twice the last
// offset. Only this live front part is copied out.
std::vector<float> valuesOf(const Vexa::PlacedNetwork::LogicalOutput &output, uint64_t count) {
    const float *values = output.values.getMemPtr<float>();
    return std::vector<float>(values, values + count);
}

std::vector<std::string> managedInputNames(Vexa::PlacedNetwork &placed) {
    std::vector<std::string> names;
    // Keeps the order of the stamp's list, which the tests compare as well as the names.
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
    // Sharing the partition of `a` means no capacity or batch size here, and one set of carriers
    // serves both inputs.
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

    // Carrier names contain the partition id, which is only known once the input has been built,
    // so the expected names are put together from it.
    const uint64_t id = a.getRowPartitionId();
    EXPECT_EQ(managedInputNames(*placed), (std::vector<std::string>{"__vexa_partition_" + std::to_string(id) + ".active_count",
                                                                     "__vexa_partition_" + std::to_string(id) + ".offsets"}));
    EXPECT_EQ(placed->getStampedNetwork(0).inputNamed.count("__vexa_row_partition.a"), 0u)
        << "the carriers take the place of the token input";

    std::mt19937 random(11);
    for (int trial = 0; trial < 3; ++trial) {
        const Offsets offsets = randomOffsets(random, trial);
        // Filled to capacity, so the values past the last offset are not zero and would disturb
        // the results if a consumer read beyond the live ones.
        const std::vector<float> x = randomValues(random, kCapacity), z = randomValues(random, kCapacity);
        Batch batch;
        batch.insert("a", hostRagged(offsets, x));
        batch.insert("b", hostRagged(offsets, z));
        const auto outputs = placed->inferLogical(batch);
        ASSERT_EQ(outputs.size(), 2u);
        // Only the front part up to the last offset is compared; the outputs say nothing defined
        // about what lies behind it.
        const uint64_t active = offsets.back();
        EXPECT_EQ(outputs.at("y").rowOffsets, offsets);
        EXPECT_EQ(outputs.at("p").rowOffsets, offsets);
        const std::vector<float> y = valuesOf(outputs.at("y"), active), p = valuesOf(outputs.at("p"), active);
        for (uint64_t row = 0; row < kRows; ++row) {
            // The softmax is normalised within each row. An empty row enters neither inner loop,
            // so its zero denominator is not used, and a row of one value must give 1.
            double denominator = 0;
            for (uint64_t i = offsets[row]; i < offsets[row + 1]; ++i)
                denominator += std::exp(static_cast<double>(x[i]));
            for (uint64_t i = offsets[row]; i < offsets[row + 1]; ++i) {
                // Exact, because 2x + z of quarters has no rounding; the softmax below goes
                // through exp and needs a tolerance.
                EXPECT_EQ(y[i], 2.0f * x[i] + z[i]) << "trial " << trial << " value " << i;
                EXPECT_NEAR(p[i], std::exp(static_cast<double>(x[i])) / denominator, 1e-6) << "trial " << trial << " value " << i;
            }
        }
    }
}

// Rows of the two inputs joined row by row, a window of every row, a window of the joined rows and
// the joined rows joined to the windows (partitions derived from derived ones), each against a host
// reference.
TEST(RaggedNetwork, ConcatenateAndSliceDeriveTheirPartitionsPerBatch) {
    Vexa::Network network("sequences");
    // `a` and `b` are built independently, so they have separate partitions and their rows may
    // differ in length within a batch.
    const RaggedTensor a = raggedInput(network, "a").trailingDimensions({2}).build();
    const RaggedTensor b = raggedInput(network, "b").trailingDimensions({2}).build();
    const RaggedTensor joined =
        Vexa::RaggedSequenceConcatenate::Builder().network(network).featureInput(a).featureInput(b).build().getRaggedFeatureOutput();
    // Takes positions 1 and 2 of each row: a row of 3 keeps two values, a row of 2 keeps one, and
    // a row of 0 or 1 becomes empty.
    const RaggedTensor window =
        Vexa::RaggedSequenceSlice::Builder().network(network).featureInput(a).start(1).length(2).build().getRaggedFeatureOutput();
    // A slice of a joined row, so its offsets depend on a partition that is itself computed for
    // each batch.
    const RaggedTensor joinedTail =
        Vexa::RaggedSequenceSlice::Builder().network(network).featureInput(joined).start(2).length(3).build().getRaggedFeatureOutput();
    // Joining derived partitions reads their host extent on the producers' values.
    const RaggedTensor again =
        Vexa::RaggedSequenceConcatenate::Builder().network(network).featureInput(joined).featureInput(window).build().getRaggedFeatureOutput();
    RaggedNetworkOutput::Builder().network(network).name("again").input(again).build();
    RaggedNetworkOutput::Builder().network(network).name("joined").input(joined).build();
    RaggedNetworkOutput::Builder().network(network).name("window").input(window).build();
    RaggedNetworkOutput::Builder().network(network).name("joined_tail").input(joinedTail).build();
    auto placed = placeForInference(network);

    // Host references, one value (two channels) at a time.
    using Rows = std::vector<std::vector<std::array<float, 2>>>;
    // Unpacks flat values into rows of channel pairs: value i sits at floats 2i and 2i + 1.
    // Working on rows keeps the references free of the offset arithmetic they are meant to check.
    auto rowsOf = [](const Offsets &offsets, const std::vector<float> &values) {
        Rows rows(kRows);
        for (uint64_t row = 0; row < kRows; ++row)
            for (uint64_t i = offsets[row]; i < offsets[row + 1]; ++i)
                rows[row].push_back({values[2 * i], values[2 * i + 1]});
        return rows;
    };
    // Both limits apply, so short rows give fewer values and no error: start 2 and length 3 on a
    // row of 4 keep positions 2 and 3.
    auto window_ = [](const Rows &rows, uint64_t start, uint64_t length) {
        Rows out(rows.size());
        for (size_t row = 0; row < rows.size(); ++row)
            for (uint64_t i = start; i < rows[row].size() && i < start + length; ++i)
                out[row].push_back(rows[row][i]);
        return out;
    };
    // Rows at or beyond a short batch's valid count keep their offsets but carry no values.
    auto expectRows = [](const Vexa::PlacedNetwork::LogicalOutput &output, const Rows &expected, const std::string &what,
                         uint64_t validRows) {
        // A failed ASSERT leaves only this lambda; the caller goes on with its next output.
        ASSERT_TRUE(output.rowOffsets.has_value()) << what;
        const Offsets &offsets = *output.rowOffsets;
        ASSERT_EQ(offsets.size(), kRows + 1) << what;
        const float *values = output.values.getMemPtr<float>();
        for (uint64_t row = 0; row < kRows; ++row) {
            // For these rows the lengths must still be right, while their values are skipped, as
            // none are promised.
            if (row >= validRows) {
                EXPECT_EQ(offsets[row + 1] - offsets[row], expected[row].size()) << what << " row " << row;
                continue;
            }
            // Fatal, because the loop below indexes the output by the expected length.
            ASSERT_EQ(offsets[row + 1] - offsets[row], expected[row].size()) << what << " row " << row;
            for (uint64_t i = 0; i < expected[row].size(); ++i)
                for (uint64_t k = 0; k < 2; ++k)
                    EXPECT_EQ(values[2 * (offsets[row] + i) + k], expected[row][i][k]) << what << " row " << row << " value " << i;
        }
    };

    std::mt19937 random(7);
    for (int trial = 0; trial < 4; ++trial) {
        // The shift by 2 puts the short rows of the two inputs in different places: in trial 0,
        // row 0 of `a` and row 2 of `b` are empty, so joins with either side empty are covered.
        const Offsets aOffsets = randomOffsets(random, trial), bOffsets = randomOffsets(random, trial + 2);
        const std::vector<float> x = randomValues(random, 2 * kCapacity), z = randomValues(random, 2 * kCapacity);
        Batch batch;
        batch.insert("a", hostRagged(aOffsets, x, 2));
        batch.insert("b", hostRagged(bOffsets, z, 2));
        // The last trial marks only two of the four rows valid, which checks a short batch through
        // derived partitions.
        const uint64_t validRows = trial == 3 ? 2 : kRows;
        if (validRows != kRows)
            batch.setValidExampleCount(static_cast<uint32_t>(validRows));
        const auto outputs = placed->inferLogical(batch);
        const Rows aRows = rowsOf(aOffsets, x), bRows = rowsOf(bOffsets, z);
        // Starts as a copy of a's rows; b's rows are appended in the order in which the layer took
        // its inputs.
        Rows joinedRows = aRows;
        for (uint64_t row = 0; row < kRows; ++row)
            joinedRows[row].insert(joinedRows[row].end(), bRows[row].begin(), bRows[row].end());
        expectRows(outputs.at("joined"), joinedRows, "joined", validRows);
        expectRows(outputs.at("window"), window_(aRows, 1, 2), "window", validRows);
        expectRows(outputs.at("joined_tail"), window_(joinedRows, 2, 3), "joined_tail", validRows);
        // Expected content is the joined row followed by the window of the same row of `a`: a row
        // {a0, a1} joined to {b0} gives a0, a1, b0, a1.
        Rows againRows = joinedRows;
        const Rows windowRows = window_(aRows, 1, 2);
        for (uint64_t row = 0; row < kRows; ++row)
            againRows[row].insert(againRows[row].end(), windowRows[row].begin(), windowRows[row].end());
        expectRows(outputs.at("again"), againRows, "again", validRows);
    }
    // Without b the joined partition cannot be derived, and nothing of the batch is sent.
    Batch withoutB;
    // The offsets of `a` are valid in themselves, so the missing `b` is what causes the refusal.
    // Only the fixed start of the message is compared.
    withoutB.insert("a", hostRagged({0, 1, 2, 3, 4}, std::vector<float>(2 * kCapacity, 1.0f), 2));
    EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { placed->inferLogical(withoutB); }), "Row partition "));
}

// Which carriers a partition gets follows what its consumers ask for: the device active count (2),
// the offsets (4), both (the active count first), or only the host extent, which travels on a
// fan-out behind the values input.
// Padding every row to the per-row bound and packing it back: padding where rows are short, and the
// round trip equal to the input on every valid value.
TEST(RaggedNetwork, PaddedRoundTripThroughAPlacedNetwork) {
    // Three is also the longest row randomOffsets draws; a longer one would break the bound
    // declared on the input.
    constexpr uint64_t kPerRow = 3, kWidth = 2;
    Vexa::Network network("padded");
    const RaggedTensor a = raggedInput(network, "a").trailingDimensions({kWidth}).maxValuesPerRow(kPerRow).build();
    // The padding value -7.5 lies outside the -2 to 2 range of the data, so a padded cell cannot
    // be mistaken for a real value.
    const Tensor padded = Vexa::RaggedToPaddedDense::Builder().network(network).featureInput(a).paddingValue(-7.5).build().getFeatureOutput().value();
    CustomLayerTest::networkOutput(network, "padded", padded);
    // The padded tensor alone does not tell how long its rows are; the partition of `a` supplies
    // the lengths for packing it back.
    const Vexa::PaddedDenseToRagged back = Vexa::PaddedDenseToRagged::Builder().network(network).featureInput(padded).partitionInput(a).build();
    RaggedNetworkOutput::Builder().network(network).name("back").input(back.getRaggedFeatureOutput()).build();
    auto placed = placeForInference(network);
    std::mt19937 random(3);
    for (int trial = 0; trial < 3; ++trial) {
        const Offsets offsets = randomOffsets(random, trial);
        const std::vector<float> x = randomValues(random, kCapacity * kWidth);
        Batch batch;
        batch.insert("a", hostRagged(offsets, x, kWidth));
        const auto outputs = placed->inferLogical(batch);
        const float *p = outputs.at("padded").values.getMemPtr<float>();
        for (uint64_t row = 0; row < kRows; ++row)
            for (uint64_t position = 0; position < kPerRow; ++position)
                for (uint64_t k = 0; k < kWidth; ++k) {
                    // For a short row this index runs on into the next row's values, so the
                    // comparison with offsets[row + 1] decides whether a cell is data or padding.
                    // With offsets {0, 0, 1, ...}, row 0 position 0 gives value 0, which is not
                    // below 0, so padding is expected.
                    const uint64_t value = offsets[row] + position;
                    EXPECT_EQ(p[(row * kPerRow + position) * kWidth + k], value < offsets[row + 1] ? x[value * kWidth + k] : -7.5f)
                        << "trial " << trial << " row " << row << " position " << position;
                }
        // Packing back must restore the lengths as well as the values, including the empty row.
        EXPECT_EQ(outputs.at("back").rowOffsets, offsets);
        EXPECT_EQ(valuesOf(outputs.at("back"), offsets.back() * kWidth),
                  std::vector<float>(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(offsets.back() * kWidth)));
    }
}

TEST(RaggedNetwork, CarriersFollowTheConsumersRequirements) {
    using namespace CustomLayerTest;
    // `consumers` adds the layers that read `a`; `ownCarriers` lists the name endings expected for
    // its partition, in order.
    struct Case {
        const char *what;
        std::function<void(Vexa::Network &, const RaggedTensor &)> consumers;
        std::vector<std::string> ownCarriers;
    };
    auto custom = [](Vexa::Network &network, const RaggedTensor &a) {
        const Vexa::CustomLayer layer = Vexa::CustomLayer::Builder()
                                            .network(network)
                                            .expression(fromOutputs(Expression::outputs({{"y", in("a") * 2.0}})))
                                            .inputInterface(Vexa::CustomLayer::RaggedInterface{{"a", a}})
                                            .build();
        RaggedNetworkOutput::Builder().network(network).name("y").input(layer.getRaggedOutput("y", 0)).build();
    };
    auto softmax = [](Vexa::Network &network, const RaggedTensor &a) {
        const auto layer = Vexa::SegmentedSoftmax::Builder().network(network).featureInput(a).build();
        RaggedNetworkOutput::Builder().network(network).name("p").input(layer.getRaggedFeatureOutput()).build();
    };
    // Brings in a second input with a partition of its own. Since the full carrier list is
    // compared, the empty expectation covers b's partition too.
    auto concatenate = [](Vexa::Network &network, const RaggedTensor &a) {
        const RaggedTensor b = raggedInput(network, "b").build();
        const auto layer = Vexa::RaggedSequenceConcatenate::Builder().network(network).featureInput(a).featureInput(b).build();
        RaggedNetworkOutput::Builder().network(network).name("j").input(layer.getRaggedFeatureOutput()).build();
    };
    const std::vector<Case> cases = {
        {"active count", custom, {"active_count"}},
        {"offsets", softmax, {"offsets"}},
        {"both", [&](Vexa::Network &n, const RaggedTensor &a) { custom(n, a), softmax(n, a); },
         {"active_count", "offsets"}},
        {"host extent only", concatenate, {}},
    };
    for (const Case &c : cases) {
        // A fresh network for each case, so the consumers of one case cannot add carriers to the
        // next.
        Vexa::Network network("carriers");
        const RaggedTensor a = raggedInput(network, "a").build();
        c.consumers(network, a);
        auto placed = placeForInference(network);
        std::vector<std::string> expected;
        for (const std::string &suffix : c.ownCarriers)
            expected.push_back("__vexa_partition_" + std::to_string(a.getRowPartitionId()) + "." + suffix);
        EXPECT_EQ(managedInputNames(*placed), expected) << c.what;
        const auto &record = placed->getStampedNetwork(0).externalRowPartitions.at(a.getRowPartitionId());
        // The host extent needs a driving layer only when the partition has no carrier of its own;
        // where a device carrier exists, the pointer must stay null.
        EXPECT_EQ(record.hostCarrierDrivingLayer != nullptr, c.ownCarriers.empty()) << c.what;
        // The partition belongs to the values input of the ragged input that created it, whichever
        // consumers it has.
        EXPECT_EQ(record.ownerValuesInput.get(), placed->getStampedNetwork(0).inputNamed.at("a.values")) << c.what;
    }

    // Every ragged input and output is declared for the placed batch size.
    Vexa::Network network("batch");
    // The consumer makes this a complete network, so that the batch size of 5 against the declared
    // 4 is what fails.
    softmax(network, raggedInput(network, "a").build());
    std::vector<VexaImplementation::Event> events;
    EXPECT_TRUE(isFailedCheck(thrownText([&] { network.place(kRows + 1, events, true); }),
                              "record.raggedTensor.getBatchSize() == batchSize"));
}

// A network output fed by the partition token hands out the batch's offsets from the carrier.
TEST(RaggedNetwork, AnOutputOfThePartitionTokenGivesTheOffsets) {
    Vexa::Network network("offsets");
    const RaggedTensor a = raggedInput(network, "a").build();
    // The token is wired to an ordinary dense output here, and that request alone must be enough
    // to create the offsets carrier.
    Vexa::NetworkOutput::Builder().network(network).name("offsets").inputTensor(a.getRowPartitionToken()).dataType(DataType::UINT32).build();
    RaggedNetworkOutput::Builder().network(network).name("a_out").input(a).build();
    auto placed = placeForInference(network);
    EXPECT_EQ(managedInputNames(*placed), std::vector<std::string>{"__vexa_partition_" + std::to_string(a.getRowPartitionId()) + ".offsets"});
    // Row lengths 0, 1, 3 and 0: empty rows at both ends show up only as repeated offsets, which
    // must survive the round trip.
    const Offsets offsets{0, 0, 1, 4, 4};
    Batch batch;
    batch.insert("a", hostRagged(offsets, std::vector<float>(kCapacity, 2.0f)));
    const auto outputs = placed->inferLogical(batch);
    const uint32_t *given = outputs.at("offsets").values.getMemPtr<uint32_t>();
    // kRows + 1 entries are read, as the closing offset is part of the output.
    EXPECT_EQ(Offsets(given, given + kRows + 1), offsets);
    EXPECT_EQ(outputs.at("a_out").rowOffsets, offsets);
}

TEST(RaggedNetwork, RaggedBatchesAreBoundOrRefused) {
    Vexa::Network network("ragged");
    // The bound of 3 per row is what the batch with a too long row runs into at the end of this
    // test.
    const RaggedTensor a = raggedInput(network, "a").maxValuesPerRow(3).build();
    const RaggedTensor b = RaggedNetworkInput::Builder().network(network).name("b").valuesDataType(DataType::FP32).partition(a).build();
    const auto softmax = Vexa::SegmentedSoftmax::Builder().network(network).featureInput(a).build();
    RaggedNetworkOutput::Builder().network(network).name("p").input(softmax.getRaggedFeatureOutput()).build();
    RaggedNetworkOutput::Builder().network(network).name("b_out").input(b).build();
    auto placed = placeForInference(network);
    const Offsets offsets{0, 1, 1, 3, 4};
    {
        // A correct batch goes first, which shows that the refusals below come from the batches
        // and not from the network.
        Batch batch;
        batch.insert("a", hostRagged(offsets, std::vector<float>(kCapacity, 1.0f)));
        batch.insert("b", hostRagged(offsets, std::vector<float>(kCapacity, 1.0f)));
        EXPECT_EQ(placed->inferLogical(batch).at("b_out").rowOffsets, offsets);
    }
    const std::vector<float> values(kCapacity, 1.0f);

    // infer() is the dense call; the network's ragged outputs rule it out, and the message names
    // the call to use.
    EXPECT_EQ(thrownText([&] { placed->infer(Batch({{"a.values", hostTensor(DataType::FP32, {kCapacity})}})); }),
              "PlacedNetwork::infer returns only dense Tensor outputs; this network has RaggedNetworkOutput values. Use "
              "inferLogical().");
    // Each entry fills a batch with one mistake and gives the full message expected for it. The
    // lambdas capture by reference, so `offsets` and `values` have to outlive the loop.
    const std::vector<std::pair<std::function<void(Batch &)>, std::string>> cases = {
        {[&](Batch &batch) { batch.insert("a.values", hostTensor(DataType::FP32, {kCapacity})); },
         "Batch input 'a.values' holds the values of ragged input 'a'; send the ragged tensor under 'a' in a Batch."},
        {[&](Batch &batch) { batch.insert("c", hostRagged(offsets, values)); },
         "Batch value 'c' is ragged, but 'c' is not a ragged input of the stamped network."},
        {[&](Batch &batch) {
             batch.insert("a", hostRagged(offsets, values));
             // The total is 4 for both inputs and only the row boundaries differ, {0, 1, 1, 3, 4}
             // against {0, 1, 2, 3, 4}; comparing totals alone would miss this.
             batch.insert("b", hostRagged({0, 1, 2, 3, 4}, values));
         },
         "Ragged batch value 'b' shares its row partition with another ragged input of the batch but has other row offsets."},
    };
    for (const auto &[fill, message] : cases) {
        Batch batch;
        fill(batch);
        EXPECT_EQ(thrownText([&] { placed->inferLogical(batch); }), message);
    }
    // Offsets beyond the declared capacity or the row bound are refused before anything moves, so the
    // next batch runs as if they had never come.
    Batch tooMany;
    // The total of 13 exceeds the capacity of 12, and the rows of 4 also exceed the bound of 3, so
    // the test accepts any failed check and not one particular condition.
    tooMany.insert("a", hostRagged({0, 4, 8, 12, 13}, values));
    EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { placed->inferLogical(tooMany); }), "Vexa check failed: "));
    Batch tooLong;
    // The total of 7 fits the capacity; only the first row, 4 values against a bound of 3, is
    // wrong, so the exact condition can be expected.
    tooLong.insert("a", hostRagged({0, 4, 5, 6, 7}, values));
    tooLong.insert("b", hostRagged({0, 4, 5, 6, 7}, values));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { placed->inferLogical(tooLong); }),
                              "maxValuesPerRow == 0 || hostOffsets[row + 1] - hostOffsets[row] <= maxValuesPerRow"));
    // Uses the same placed network after the refusals, so a partly bound batch left behind would
    // show here.
    Batch good;
    good.insert("a", hostRagged(offsets, values));
    good.insert("b", hostRagged(offsets, values));
    EXPECT_EQ(placed->inferLogical(good).at("p").rowOffsets, offsets);
}

TEST(RaggedNetwork, LogicalOffsetsMustFitThirtyTwoBits) {
    using VexaImplementation::RowPartitionDescriptor;
    using VexaImplementation::RowPartitionRuntime;
    // With 64-bit offsets and a size of 2^33, both totals below fit the descriptor, so the refusal
    // has to come from turning the offsets into logical ones.
    const RowPartitionDescriptor wide(1, uint64_t{1} << 33, 0, DataType::UINT64);
    // One element is enough: the carrier only has the host offsets attached to it, and no values
    // of that size are allocated.
    const VexaImplementation::Tensor carrier = hostTensor(DataType::FP32, {1});
    // 4294967295 is 2^32 - 1, the largest offset that fits 32 bits, and must be handed back
    // unchanged.
    RowPartitionRuntime::publishValidatedHostState(carrier, wide, 9, {0, 4294967295ull});
    EXPECT_EQ(Vexa::PlacedNetwork::materializeLogicalRaggedOffsets(wide, carrier, std::nullopt), (Offsets{0, 4294967295ull}));
    // Publishes again on the same carrier, now with 2^32, one more than fits, so the limit is
    // tested from both sides.
    RowPartitionRuntime::publishValidatedHostState(carrier, wide, 9, {0, 4294967296ull});
    EXPECT_TRUE(isFailedCheck(thrownText([&] { Vexa::PlacedNetwork::materializeLogicalRaggedOffsets(wide, carrier, std::nullopt); }),
                              "hostOffsets[i] <= std::numeric_limits<uint32_t>::max()"));
}

namespace {

/// One training step of y = x w (w of two elements starting at 1), the rows of y (each followed by
/// the same row of z, when there is a z) padded and fitted to labels by mean squared error.
struct ScaledFit {
    // The test builds its batches and padded rows from these two constants, so the inputs declared
    // here and the data sent to them keep the same shape.
    static constexpr uint64_t kPerRow = 3, kWidth = 2;
    Vexa::Network network{"fit"};
    std::shared_ptr<Vexa::PlacedNetwork> placed;

    /// The ragged form: y = x w over the packed values, joined row by row to z.
    static ScaledFit ragged(bool joined) {
        using namespace CustomLayerTest;
        ScaledFit fit;
        // The row bound is needed for padding later: it fixes the padded width at 3.
        const RaggedTensor x = raggedInput(fit.network, "x").trailingDimensions({kWidth}).maxValuesPerRow(kPerRow).build();
        const RaggedTensor y = fit.scaled(Vexa::CustomLayer::RaggedInterface{{"x", x}}).getRaggedOutput("y", 0);
        RaggedNetworkOutput::Builder().network(fit.network).name("y").input(y).build();
        // `fitted` is what the loss sees. Without z it is y itself; with z it becomes the longer
        // joined rows, while output "y" stays the unjoined product in both forms.
        RaggedTensor fitted = y;
        if (joined) {
            const RaggedTensor z = raggedInput(fit.network, "z").trailingDimensions({kWidth}).maxValuesPerRow(kPerRow).build();
            // y comes first and z second, the same order in which the test lays out the dense
            // twin's rows. The joined rows can reach 3 + 3 = 6 values.
            fitted = Vexa::RaggedSequenceConcatenate::Builder().network(fit.network).featureInput(y).featureInput(z).build().getRaggedFeatureOutput();
        }
        // The loss works on dense tensors, so the rows are padded first and finish() then
        // continues as it does for the dense twin.
        fit.finish(Vexa::RaggedToPaddedDense::Builder().network(fit.network).featureInput(fitted).build().getFeatureOutput().value());
        return fit;
    }
    /// The dense twin over padded rows of `width` values: y = x w (+ z), x zero where z is not.
    static ScaledFit dense(uint64_t width, bool joined) {
        using namespace CustomLayerTest;
        ScaledFit fit;
        // The dense input arrives already padded, `width` values per row, so no partition is
        // involved.
        const Tensor x = networkInput(fit.network, "x", {width, kWidth});
        Expression product = in("x") * in("w");
        Vexa::CustomLayer::Interface interface{{"x", x}};
        std::vector<std::string> names{"x"};
        if (joined) {
            // Adding z can stand in for joining because the test keeps x zero wherever z has
            // values: there x w is 0 and the sum is z, unscaled, just as in the joined rows.
            product = product + in("z");
            interface.emplace("z", networkInput(fit.network, "z", {width, kWidth}));
            names.push_back("z");
        }
        // The parameter has the same size and starting value of 1 as in scaled(), so both networks
        // begin from the same point.
        const Vexa::CustomLayer layer = Vexa::CustomLayer::Builder()
                                            .network(fit.network)
                                            .expression(fromOutputs(Expression::outputs({{"y", product}})))
                                            .inputNames(names)
                                            .inputInterface(interface)
                                            .parameter(constantParameter("w", {kWidth}, 1.0f))
                                            .build();
        networkOutput(fit.network, "y", layer.getOutput("y", 0));
        fit.finish(layer.getOutput("y", 0));
        return fit;
    }
    // Templated on the interface type, so that the Builder overload for the given kind of inputs
    // is chosen. With w starting at 1 an untrained layer returns x unchanged, which the test uses
    // to see whether a step took place.
    template <typename Interface>
    Vexa::CustomLayer scaled(Interface interface) {
        using namespace CustomLayerTest;
        return Vexa::CustomLayer::Builder()
            .network(network)
            .expression(fromOutputs(Expression::outputs({{"y", in("x") * in("w")}})))
            .inputNames({"x"})
            .inputInterface(interface)
            .parameter(constantParameter("w", {kWidth}, 1.0f))
            .build();
    }
    // Adds labels, loss and optimizer and then places the network, so it has to come after the
    // layers and outputs of the form. The labels take the shape of the predictions, 3 or 6 values
    // per row.
    void finish(const Tensor &predictions) {
        const Tensor labels = CustomLayerTest::networkInput(network, "labels", predictions.getDimensions());
        const Vexa::MSE loss = Vexa::MSE::Builder().network(network).predictions(predictions).labels(labels).build();
        CustomLayerTest::networkOutput(network, "loss", loss.getLoss());
        Vexa::Sgd::Builder().network(network).initialLearningRate(0.25f).build();
        std::vector<VexaImplementation::Event> events;
        // False where the inference helper passes true: this network is placed for training.
        placed = network.place(kRows, events, false);
        for (auto &event : events)
            event.synchronize();
    }
    void train(Batch batch) {
        Vexa::PlacedNetwork::TensorMap outputs;
        Vexa::PlacedNetwork::EventMap ready;
        // Waits for the batch and then for the whole placed network, so the parameter update is
        // finished before a caller runs inference.
        placed->submitBatch(0, batch, outputs, ready, false).synchronize();
        placed->synchronize();
    }
};

}  // namespace

// A training step through the row-partition carriers (and, joined, through the concatenation and the
// host-extent fan-out behind its input) updates the ragged network's parameter as the same step
// updates its dense twin: afterwards both give the same products on every valid value.
TEST(RaggedNetwork, TrainsAsItsDenseTwin) {
    constexpr uint64_t kPerRow = ScaledFit::kPerRow, kWidth = ScaledFit::kWidth;
    // Row lengths are 3, 0, 1, 2 for x and 1, 2, 0, 0 for z, so the join meets an empty row on
    // each side and a row filled from both.
    const Offsets xOffsets{0, 3, 3, 4, 6}, zOffsets{0, 1, 3, 3, 3};
    std::mt19937 random(5);
    const std::vector<float> x = randomValues(random, kCapacity * kWidth), z = randomValues(random, kCapacity * kWidth);
    for (const bool joined : {false, true}) {
        SCOPED_TRACE(joined ? "joined" : "alone");
        // Joined rows need room for both inputs, 6 values; alone, 3 are enough.
        const uint64_t width = joined ? 2 * kPerRow : kPerRow;
        // The dense twin's rows: x's values first, then z's, zero beyond.
        VexaImplementation::Tensor xPadded = hostTensor(DataType::FP32, {kRows, width, kWidth});
        VexaImplementation::Tensor zPadded = hostTensor(DataType::FP32, {kRows, width, kWidth});
        // hostTensor leaves its memory unset, and the twin relies on zeros: beyond the valid
        // values as padding, and in x wherever z is placed.
        std::fill_n(xPadded.getMemPtr<float>(), kRows * width * kWidth, 0.0f);
        std::fill_n(zPadded.getMemPtr<float>(), kRows * width * kWidth, 0.0f);
        for (uint64_t row = 0; row < kRows; ++row) {
            const uint64_t xLength = xOffsets[row + 1] - xOffsets[row];
            for (uint64_t k = 0; k < kWidth; ++k) {
                // Moves packed values to padded positions. Alone, row 2 starts at packed value 3,
                // so its first float goes from x[3 * 2] = x[6] to element (2 * 3 + 0) * 2 = 12.
                for (uint64_t i = 0; i < xLength; ++i)
                    xPadded.getMemPtr<float>()[(row * width + i) * kWidth + k] = x[(xOffsets[row] + i) * kWidth + k];
                // z starts right behind x's values: row 0 has 3 of them, so its z value lands at
                // position 3. Without `joined` the loop must not run, as a width of 3 leaves no
                // room for it.
                for (uint64_t i = 0; joined && i < zOffsets[row + 1] - zOffsets[row]; ++i)
                    zPadded.getMemPtr<float>()[(row * width + xLength + i) * kWidth + k] = z[(zOffsets[row] + i) * kWidth + k];
            }
        }
        VexaImplementation::Tensor labels = hostTensor(DataType::FP32, {kRows, width, kWidth});
        // Labels are random on the padding too. Both networks receive the same tensor and see
        // zeros there, so the padding adds equally to either loss.
        const std::vector<float> labelValues = randomValues(random, kRows * width * kWidth);
        std::copy(labelValues.begin(), labelValues.end(), labels.getMemPtr<float>());
        // Built with labels for the training step and without them for the inference that follows;
        // the values and offsets are the same in both.
        auto raggedBatch = [&](bool withLabels) {
            Batch batch;
            batch.insert("x", hostRagged(xOffsets, x, kWidth));
            if (joined)
                batch.insert("z", hostRagged(zOffsets, z, kWidth));
            if (withLabels)
                batch.insert("labels", labels);
            return batch;
        };
        auto denseBatch = [&](bool withLabels) {
            Batch batch({{"x", xPadded}});
            if (joined)
                batch.insert("z", zPadded);
            if (withLabels)
                batch.insert("labels", labels);
            return batch;
        };

        // Both are placed anew for each setting, so the joined case does not start from parameters
        // trained in the first one.
        ScaledFit ragged = ScaledFit::ragged(joined), dense = ScaledFit::dense(width, joined);
        // Training reads x's full offsets; the padding of the joined rows reads the joined partition's.
        EXPECT_EQ(managedInputNames(*ragged.placed).size(), joined ? 2u : 1u);
        // One step each, taken before either network is asked for its products, so the outputs
        // below reflect the updated parameters.
        ragged.train(raggedBatch(true));
        dense.train(denseBatch(true));

        const auto raggedAfter = ragged.placed->inferLogical(raggedBatch(false));
        // The twin has only dense outputs, so infer() serves here, where the ragged network needs
        // inferLogical().
        const auto denseAfter = dense.placed->infer(denseBatch(false));
        const float *raggedY = raggedAfter.at("y").values.getMemPtr<float>();
        const float *denseY = denseAfter.at("y").getMemPtr<float>();
        // Guards against an empty success: if neither network learned, w would stay 1 in both, and
        // the products would agree without proving anything.
        bool changed = false;
        for (uint64_t row = 0; row < kRows; ++row)
            for (uint64_t i = xOffsets[row]; i < xOffsets[row + 1]; ++i)
                for (uint64_t k = 0; k < kWidth; ++k) {
                    // Translates a packed index into the padded row: packed value 4 is the first
                    // of row 3, so at width 3 it is found at (3 * 3 + 0) * 2 + k.
                    const float expected = denseY[(row * width + i - xOffsets[row]) * kWidth + k];
                    EXPECT_NEAR(raggedY[i * kWidth + k], expected, 1e-5) << "value " << i << " channel " << k;
                    // With w still 1 the product would equal x, so one differing value is enough
                    // to show that the parameter moved. A zero in x cannot show it, hence the
                    // check over the valid values together.
                    changed = changed || expected != x[i * kWidth + k];
                }
        EXPECT_TRUE(changed) << "the step moved the parameter";
    }
}

// A saved ragged network reloads with its ragged boundary and its derived partitions, and the loaded
// network places and answers as the one it was saved from.
TEST(RaggedNetwork, AReloadedRaggedNetworkPlacesAndAnswersAlike) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("vexa_ragged_placement_" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left, so that only this save is
    // loaded.
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    Vexa::Network original("sequences");
    const RaggedTensor a = raggedInput(original, "a").build();
    const RaggedTensor b = raggedInput(original, "b").build();
    const RaggedTensor joined =
        Vexa::RaggedSequenceConcatenate::Builder().network(original).featureInput(a).featureInput(b).build().getRaggedFeatureOutput();
    // A slice of a join, so the file has to carry a partition derived from another derived one.
    const RaggedTensor window =
        Vexa::RaggedSequenceSlice::Builder().network(original).featureInput(joined).start(1).length(2).build().getRaggedFeatureOutput();
    RaggedNetworkOutput::Builder().network(original).name("window").input(window).build();
    original.save(directory.string(), true);
    Vexa::Network loaded("sequences");
    loaded.load(directory.string());
    // Deleted before placement: the loaded network must already hold what it needs and cannot go
    // back to the files.
    std::filesystem::remove_all(directory);

    auto placedOriginal = placeForInference(original), placedLoaded = placeForInference(loaded);
    std::mt19937 random(13);
    const Offsets aOffsets = randomOffsets(random, 0), bOffsets = randomOffsets(random, 1);
    const std::vector<float> x = randomValues(random, kCapacity), z = randomValues(random, kCapacity);
    // Makes a new batch from the same data on each call, so the two networks do not share batch
    // tensors.
    auto batch = [&] {
        Batch made;
        made.insert("a", hostRagged(aOffsets, x));
        made.insert("b", hostRagged(bOffsets, z));
        return made;
    };
    // Copies the entry, because the map that inferLogical returns is a temporary and is gone after
    // this statement.
    const auto expected = placedOriginal->inferLogical(batch()).at("window");
    const auto actual = placedLoaded->inferLogical(batch()).at("window");
    // Fatal, since the last offset is read below to know how many values are live.
    ASSERT_TRUE(expected.rowOffsets.has_value());
    EXPECT_EQ(actual.rowOffsets, expected.rowOffsets);
    EXPECT_EQ(valuesOf(actual, expected.rowOffsets->back()), valuesOf(expected, expected.rowOffsets->back()));
}

// Two batches in flight on two slots: each slot's joined rows are those of its own batch, so neither
// the carriers' host tensors nor the copy plan of the first batch is overwritten under it.
TEST(RaggedNetwork, BatchesInFlightKeepTheirOwnPartitions) {
    Vexa::Network network("sequences");
    const RaggedTensor a = raggedInput(network, "a").build();
    const RaggedTensor b = raggedInput(network, "b").build();
    const RaggedTensor joined =
        Vexa::RaggedSequenceConcatenate::Builder().network(network).featureInput(a).featureInput(b).build().getRaggedFeatureOutput();
    // The window keeps the first three values of each joined row, so its offsets depend on the
    // lengths of both inputs.
    const RaggedTensor window =
        Vexa::RaggedSequenceSlice::Builder().network(network).featureInput(joined).start(0).length(3).build().getRaggedFeatureOutput();
    RaggedNetworkOutput::Builder().network(network).name("window").input(window).build();
    auto placed = placeForInference(network);
    // The slots are set up for two batches before either is submitted; the loop below gives each
    // batch the slot of its own number.
    placed->preallocateInputSlots(2);
    placed->preallocateOutputSlots(2);

    std::mt19937 random(17);
    std::vector<std::vector<float>> expected(2);
    // One map per slot, kept outside the loop because the values are read only after both batches
    // have been submitted.
    std::vector<Vexa::PlacedNetwork::TensorMap> outputs(2);
    std::vector<VexaImplementation::Event> done;
    for (uint32_t slot = 0; slot < 2; ++slot) {
        // The rows of `a` have their short lengths in different places for the two slots, and the
        // random draws continue, so mixing up the slots' data or offsets would show in the
        // results.
        const Offsets aOffsets = randomOffsets(random, static_cast<int>(slot)), bOffsets = randomOffsets(random, 2);
        const std::vector<float> x = randomValues(random, kCapacity), z = randomValues(random, kCapacity);
        for (uint64_t row = 0; row < kRows; ++row) {
            std::vector<float> joinedRow(x.begin() + aOffsets[row], x.begin() + aOffsets[row + 1]);
            joinedRow.insert(joinedRow.end(), z.begin() + bOffsets[row], z.begin() + bOffsets[row + 1]);
            // Cuts the joined row to three values, or fewer when it is shorter; without the
            // minimum the copy would run past the end of short rows. Rows are appended without
            // gaps, which is how the output packs them.
            expected[slot].insert(expected[slot].end(), joinedRow.begin(), joinedRow.begin() + std::min<size_t>(3, joinedRow.size()));
        }
        Batch batch;
        batch.insert("a", hostRagged(aOffsets, x));
        batch.insert("b", hostRagged(bOffsets, z));
        Vexa::PlacedNetwork::EventMap ready;
        // The event is stored and not waited for, so the second batch can be submitted while the
        // first is still running.
        done.push_back(placed->submitBatch(0, batch, outputs[slot], ready, true, nullptr, true, nullptr, slot));
    }
    for (uint32_t slot = 0; slot < 2; ++slot) {
        // Waiting begins only after both submissions; each slot's outputs are read once its own
        // event is done.
        done[slot].synchronize();
        // submitBatch fills a plain tensor map, so the packed values of the ragged output "window"
        // are found under their internal name.
        const float *values = outputs[slot].at("__vexa_ragged_output.window.values").getMemPtr<float>();
        // Comparing the packed values from the start also checks the offsets indirectly, since a
        // wrong row length would shift the rows behind it.
        EXPECT_EQ(std::vector<float>(values, values + expected[slot].size()), expected[slot]) << "slot " << slot;
    }
}
