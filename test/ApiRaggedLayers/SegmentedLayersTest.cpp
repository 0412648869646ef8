// The segmented softmax, log-softmax and reduction layers: builders, names, byte counts and JSON,
// and all six run on emulated GPU 0 over random partitions with rows of length 0 and 1 against a
// host reference.
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/SegmentedReduction.h"
#include "DeepLearning/Api/Layers/Utility/SegmentedSoftmax.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Layers/Framework/LayerTestDoubles.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using Vexa::RaggedTensor;
using Vexa::SegmentedLogSoftmax;
using Vexa::SegmentedReduction;
using Vexa::SegmentedSoftmax;
using Vexa::Tensor;
using VexaImplementation::DataType;
using VexaTest::thrownText;

namespace {

// The capacity leaves room for the longest random partition below: one row of 0, one of 1 and
// three of at most 3 make 10 values.
constexpr uint64_t kSegmentedLayersRows = 5, kSegmentedLayersCapacity = 16, kSegmentedLayersWidth = 2;

// Dimensions are the whole shape, with no batch dimension added in front, as packed values and
// offsets need: their leading sizes are capacity and rows + 1, not the batch.
Tensor batchIncludedInputSegmentedLayers(Vexa::Network &network, const std::string &name,
                                         std::vector<uint64_t> dimensions, DataType type) {
    return Vexa::NetworkInput::Builder().network(network).name(name).dimensions(dimensions).dataType(type).dimensionsIncludeBatch(true).build().getFeatureOutput().value();
}

VexaImplementation::Tensor hostTensorSegmentedLayers(DataType type, std::vector<uint64_t> dimensions) {
    return VexaImplementation::Tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(type, dimensions));
}

}  // namespace

TEST(SegmentedLayers, BuildersNamesBytesAndJson) {
    Vexa::Network network("segments");
    // Capacity 100 differs from the 5 rows, so a size computed from the wrong one of the two shows
    // up in the byte counts below.
    const RaggedTensor ragged(
        batchIncludedInputSegmentedLayers(network, "v", {100, 8}, DataType::FP16),
        batchIncludedInputSegmentedLayers(network, "o", {kSegmentedLayersRows + 1}, DataType::UINT32));
    const SegmentedSoftmax softmax = SegmentedSoftmax::Builder().network(network).featureInput(ragged).build();
    EXPECT_EQ(softmax.getRaggedFeatureOutput().getValuesDimensions(), (std::vector<uint64_t>{100, 8}));
    EXPECT_TRUE(softmax.getRaggedFeatureOutput().sharesPartitionWith(ragged));
    // 100 values * 8 features * 2 bytes. Asking for batch 1 or 64 gives the same answer, because a
    // ragged output is sized by its capacity.
    EXPECT_EQ(softmax.getOutputTensorBytes(1), 1600u);
    EXPECT_EQ(softmax.getOutputTensorBytes(64), 1600u);
    EXPECT_EQ(softmax.getRaggedPartitionRequirementForInput(ragged.getRowPartitionToken()), 4);
    EXPECT_EQ(thrownText([&] { SegmentedLogSoftmax::Builder().network(network).build(); }),
              "SegmentedLogSoftmax requires network and featureInput.");
    // Built from the first tensor's partition token, so integer values share the same rows without
    // a second offsets input.
    const RaggedTensor integers(batchIncludedInputSegmentedLayers(network, "i", {100}, DataType::INT32),
                                ragged.getRowPartitionToken());
    EXPECT_EQ(thrownText([&] { SegmentedLogSoftmax::Builder().network(network).featureInput(integers).build(); }),
              "SegmentedLogSoftmax supports only FP16, BF16, and FP32 values; FP64 and non-floating dtypes are "
              "intentionally unsupported.");
    EXPECT_EQ(thrownText([&] { SegmentedSoftmax::Builder().network(network).network(network); }),
              "SegmentedSoftmax network may only be set once.");

    // Type names are matched case-sensitively: the lower-case name parses and the capitalised one
    // throws.
    EXPECT_EQ(SegmentedReduction::typeFromName("mean"), SegmentedReduction::Type::Mean);
    EXPECT_EQ(thrownText([] { SegmentedReduction::typeFromName("Mean"); }), "Unknown SegmentedReduction type name: Mean.");
    // The dtype rule depends on the reduction: mean refuses these INT32 values, while the sum
    // below accepts the very same tensor.
    EXPECT_EQ(thrownText([&] {
                  SegmentedReduction::Builder().network(network).featureInput(integers).reductionType(SegmentedReduction::Type::Mean).build();
              }),
              "SegmentedReduction mean requires floating-point ragged values.");
    const SegmentedReduction sum =
        SegmentedReduction::Builder().network(network).featureInput(integers).reductionType(SegmentedReduction::Type::Sum).build();
    // The values have no feature dimension beyond the capacity, so the reduction reports a single
    // feature of size 1, not an empty shape.
    EXPECT_EQ(sum.getFeatureOutput()->getDimensions(), std::vector<uint64_t>{1});
    // Unlike the softmax, a reduction yields one dense entry per row, so its bytes follow the
    // batch: 0 rows need 0 bytes and 3 rows need 3 * 1 * 4 = 12.
    EXPECT_EQ(sum.getOutputTensorBytes(0), 0u);
    EXPECT_EQ(sum.getOutputTensorBytes(3), 12u);
    const VexaImplementation::TensorPlacement gpu(VexaImplementation::TensorPlacement::MemDevices::GPU, 0);
    // Four bytes for each of 5 row results, 100 packed values and 6 offsets: 20 + 400 + 24 = 444.
    // The row count comes from the partition, not from the batch of 1 passed in.
    EXPECT_EQ(sum.getFirstInstanceMemRequirementInBytes(1, gpu),
              kSegmentedLayersRows * 4 + 100 * 4 + (kSegmentedLayersRows + 1) * 4);
    const SegmentedReduction max =
        SegmentedReduction::Builder().network(network).featureInput(ragged).reductionType(SegmentedReduction::Type::Max).build();
    EXPECT_EQ(max.getFeatureOutput()->getDimensions(), std::vector<uint64_t>{8});

    std::shared_ptr<vexa_file::TarReader> noArchive;
    const size_t layers = network.getLayers().size();
    // Both kinds go through the generic entry point with a null reader, so the JSON alone must be
    // enough to pick and rebuild the right layer.
    for (const nlohmann::json &j : {softmax.architectureJson(), max.architectureJson()})
        Vexa::Layer::deserialize(noArchive, j, &network);
    EXPECT_EQ(network.getLayers().size(), layers + 2);
    nlohmann::json wrongValues = softmax.architectureJson();
    // The input values are FP16, and the softmax keeps its input's dtype, so a recorded fp32
    // output no longer fits.
    wrongValues["ragged_feature_output"]["values"]["data_type"] = "fp32";
    EXPECT_EQ(thrownText([&] { SegmentedSoftmax::deserialize(wrongValues, &network); }),
              "SegmentedSoftmax serialized output values descriptor does not match its input.");
    nlohmann::json wrongOutput = max.architectureJson();
    // The maximum over {100, 8} leaves 8 features per row; 4 cannot come from this input.
    wrongOutput["feature_output"]["dimensions"] = {4};
    EXPECT_EQ(thrownText([&] { SegmentedReduction::deserialize(wrongOutput, &network); }),
              "SegmentedReduction serialized output descriptor does not match the ragged input.");
}

TEST(SegmentedLayers, SoftmaxesAndReductionsMatchTheHostOnRandomPartitions) {
    Vexa::Network network("segments");
    const Tensor values = batchIncludedInputSegmentedLayers(
        network, "values", {kSegmentedLayersCapacity, kSegmentedLayersWidth}, DataType::FP32);
    const Tensor offsets =
        batchIncludedInputSegmentedLayers(network, "offsets", {kSegmentedLayersRows + 1}, DataType::UINT32);
    const RaggedTensor ragged(values, offsets);
    // The name given here is the key under which infer() returns the tensor, so it must match the
    // lookups in the checks.
    const auto output = [&](const std::string &name, const Tensor &tensor) {
        Vexa::NetworkOutput::Builder().network(network).name(name).inputTensor(tensor).dataType(DataType::FP32).build();
    };
    output("softmax", SegmentedSoftmax::Builder().network(network).featureInput(ragged).build().getRaggedFeatureOutput().getValues());
    output("log_softmax",
           SegmentedLogSoftmax::Builder().network(network).featureInput(ragged).build().getRaggedFeatureOutput().getValues());
    using Type = SegmentedReduction::Type;
    // Outputs are named by typeName(), so the lookups of sum, mean, min and max also depend on
    // those exact names.
    for (const Type type : {Type::Sum, Type::Mean, Type::Min, Type::Max})
        output(SegmentedReduction::typeName(type),
               SegmentedReduction::Builder().network(network).featureInput(ragged).reductionType(type).build().getFeatureOutput().value());
    std::vector<VexaImplementation::Event> events;
    auto placed = network.place(kSegmentedLayersRows, events, true);
    // Placement may still be running when place() returns its events, so they are finished before
    // slots are allocated and inputs fed.
    for (auto &event : events)
        event.synchronize();
    placed->preallocateInputSlots(1);
    placed->preallocateOutputSlots(1);

    std::mt19937 random(11);
    for (int trial = 0; trial < 3; ++trial) {
        std::vector<uint32_t> lengths(kSegmentedLayersRows);
        for (uint32_t &length : lengths)
            length = random() % 4;
        // Set after the random draw so that it cannot be overwritten. The pair moves with the
        // trial: rows 0 and 1, then 1 and 2, then 2 and 3, which puts the empty row first in the
        // batch only once.
        lengths[trial % kSegmentedLayersRows] = 0;
        lengths[(trial + 1) % kSegmentedLayersRows] = 1;
        std::vector<uint32_t> rowOffsets = {0};
        for (const uint32_t length : lengths)
            rowOffsets.push_back(rowOffsets.back() + length);
        VexaImplementation::Tensor hostOffsets =
            hostTensorSegmentedLayers(DataType::UINT32, {kSegmentedLayersRows + 1});
        std::copy(rowOffsets.begin(), rowOffsets.end(), hostOffsets.getMemPtr<uint32_t>());
        VexaImplementation::Tensor hostValues =
            hostTensorSegmentedLayers(DataType::FP32, {kSegmentedLayersCapacity, kSegmentedLayersWidth});
        float *x = hostValues.getMemPtr<float>();
        // Gives eighths from -2.5 to 2.5, exact in FP32. The cast to int must come before the
        // subtraction, because the generator's result is unsigned and 0 - 20 would wrap to a huge
        // number.
        for (uint64_t i = 0; i < kSegmentedLayersCapacity * kSegmentedLayersWidth; ++i)
            x[i] = static_cast<float>(static_cast<int>(random() % 41) - 20) / 8.0f;
        const auto outputs = placed->infer({{"values", hostValues}, {"offsets", hostOffsets}});
        for (uint64_t row = 0; row < kSegmentedLayersRows; ++row) {
            const uint32_t begin = rowOffsets[row], end = rowOffsets[row + 1];
            for (uint64_t k = 0; k < kSegmentedLayersWidth; ++k) {
                double sum = 0, expSum = 0;
                // Infinities are the neutral starting values, so the first value of a row replaces
                // both. The minimum must be declared first, since the maximum is initialised from
                // it.
                double minimum = std::numeric_limits<double>::infinity(), maximum = -minimum;
                for (uint32_t v = begin; v < end; ++v) {
                    const double value = x[v * kSegmentedLayersWidth + k];
                    sum += value;
                    minimum = std::min(minimum, value);
                    maximum = std::max(maximum, value);
                }
                // A second pass is needed because the maximum must be known first. Subtracting it
                // keeps each exponent at or below 0, so in a non-empty row the largest term is 1
                // and the logarithm below never sees 0.
                for (uint32_t v = begin; v < end; ++v)
                    expSum += std::exp(x[v * kSegmentedLayersWidth + k] - maximum);
                for (uint32_t v = begin; v < end; ++v) {
                    const double shifted = x[v * kSegmentedLayersWidth + k] - maximum;
                    // Softmax results are indexed by packed value, not by row. Two equal values
                    // both shift to 0, so expSum is 2 and the results are 0.5 and about -0.693 for
                    // the logarithm.
                    EXPECT_NEAR(outputs.at("softmax").getMemPtr<float>()[v * kSegmentedLayersWidth + k],
                                std::exp(shifted) / expSum, 1e-5);
                    EXPECT_NEAR(outputs.at("log_softmax").getMemPtr<float>()[v * kSegmentedLayersWidth + k],
                                shifted - std::log(expSum), 1e-5);
                }
                // Reductions are dense, so their index uses the row number: row 3, feature 1 is at
                // 3 * 2 + 1 = 7.
                const uint64_t at = row * kSegmentedLayersWidth + k;
                const std::string where = "trial " + std::to_string(trial) + " row " + std::to_string(row);
                // Checked before the skip below, so an empty row is required to sum to 0.
                EXPECT_NEAR(outputs.at("sum").getMemPtr<float>()[at], sum, 1e-5) << where;
                // The host has no usable reference for the rest of an empty row: the mean would be
                // 0 / 0, and the minimum and maximum are still infinite.
                if (begin == end)
                    continue;
                EXPECT_NEAR(outputs.at("mean").getMemPtr<float>()[at], sum / (end - begin), 1e-5) << where;
                // Minimum and maximum return one of the inputs unchanged, and widening a float to
                // double is exact, so no tolerance is needed.
                EXPECT_EQ(outputs.at("min").getMemPtr<float>()[at], minimum) << where;
                EXPECT_EQ(outputs.at("max").getMemPtr<float>()[at], maximum) << where;
            }
        }
    }
}

TEST(SegmentedLayers, TheSoftmaxOutputCarriesItsInputsHostRowPartition) {
    using VexaImplementation::RowPartitionRuntime;
    using VexaImplementation::Stream;
    Vexa::Network network("segments");
    const Tensor values = batchIncludedInputSegmentedLayers(
        network, "values", {kSegmentedLayersCapacity, kSegmentedLayersWidth}, DataType::FP32);
    const RaggedTensor ragged(
        values, batchIncludedInputSegmentedLayers(network, "offsets", {kSegmentedLayersRows + 1}, DataType::UINT32));
    const SegmentedSoftmax softmax = SegmentedSoftmax::Builder().network(network).featureInput(ragged).build();
    const VexaImplementation::TensorPlacement gpu(VexaImplementation::TensorPlacement::MemDevices::GPU, 0);
    // Builds the physical layer directly on GPU 0 instead of placing the whole network, so the
    // test can wire its inputs by hand and inspect the output tensor itself.
    const auto physical = softmax.stamp(gpu, nullptr, nullptr, values, true);
    EXPECT_EQ(physical->getType(), "RaggedCustomLayer");

    // Row lengths 0, 1, 2, 0 and 3: six active values in a capacity of 16.
    const std::vector<uint32_t> rowOffsets = {0, 0, 1, 3, 3, 6};
    VexaImplementation::Tensor offsets =
        VexaTest::deviceTensor<uint32_t>(DataType::UINT32, {kSegmentedLayersRows + 1}, rowOffsets);
    // The runtime object is a temporary, yet the offsets it publishes must stay with the tensor,
    // since the checks look for them on the softmax output. This has to happen before the tensor
    // is handed to its source.
    RowPartitionRuntime(offsets, ragged.getDescriptor().getRowPartition())
        .setHostOffsets(std::vector<uint64_t>(rowOffsets.begin(), rowOffsets.end()));
    VexaTest::CallLog log;
    VexaTest::ProbeLayer valuesSource("values", log), offsetsSource("offsets", log), consumer("consumer", log);
    // All values are equal, so the softmax of a value depends only on its row's length, and a
    // wrong partition gives a wrong share.
    valuesSource.makeSource(
        VexaTest::deviceTensor<float>(DataType::FP32, {kSegmentedLayersCapacity, kSegmentedLayersWidth},
                                      std::vector<float>(kSegmentedLayersCapacity * kSegmentedLayersWidth, 1.0f)),
        Stream(0));
    offsetsSource.makeSource(offsets, Stream(0));
    // The last argument tells the two inputs apart: 0 for the values, 1 for the offsets. Swapping
    // them would feed the layer the wrong tensors.
    valuesSource.connectToNextLayer(physical.get(), 0, 0);
    offsetsSource.connectToNextLayer(physical.get(), 0, 1);
    physical->connectToNextLayer(&consumer);
    // Runs after all connections are made and before any forward call, from the sources to the
    // consumer.
    for (VexaImplementation::Layer *layer : std::vector<VexaImplementation::Layer *>{&valuesSource, &offsetsSource, physical.get(), &consumer}) {
        layer->compile();
        layer->initialize();
    }
    // A ragged layer's batch is its packed capacity.
    offsetsSource.forward(std::nullopt, false, kSegmentedLayersCapacity);
    // The layer needs both inputs, so its output is read only after this second source has gone
    // forward.
    valuesSource.forward(std::nullopt, false, kSegmentedLayersCapacity);
    const VexaImplementation::Tensor output = *physical->getFeatureOutput();
    // Fatal on failure, since the count and the values below mean little if the partition's host
    // state did not travel with the output.
    ASSERT_TRUE(RowPartitionRuntime::hasPublishedHostState(output));
    // The count is the last offset, 6, rather than the capacity of 16 or the 5 rows.
    EXPECT_EQ(RowPartitionRuntime::getPublishedHostActiveValueCountIfAvailable(output), 6u);
    const std::vector<float> y = VexaTest::readTensor<float>(output);
    // Packed value 2 is the second of row 2, which spans values 1 and 2. Its first feature is at
    // index 2 * 2 = 4, and two equal values give 1/2 each.
    EXPECT_FLOAT_EQ(y[2 * kSegmentedLayersWidth], 1.0f / 2.0f) << "equal values of a row of two share its mass";
}
