// Ragged mean, sum, minimum and maximum placed and run through the public API on emulated GPU 0,
// against a host reference over rows of 2, 0 and 3 values, partial batches and batches without an
// active value; and their architecture JSON through the metric registry.
#include "DeepLearning/Api/Layers/Metrics/ReductionMetrics.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Implementation/Layers/Metrics/RaggedReductionMetric.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using Vexa::RaggedNetworkInput;
using Vexa::RaggedTensor;
using VexaImplementation::DataType;
using VexaTest::thrownText;
using Offsets = std::vector<uint64_t>;

namespace {

// Each value has two scalars, and the reductions run over scalars: 5 live values give 10 of them.
constexpr uint64_t kRaggedReductionNetworkRows = 3, kRaggedReductionNetworkCapacity = 8, kWidth = 2;

// Nothing is zeroed here, so callers pass a full capacity × kWidth = 16 floats; the ones past the
// live values then act as stale data.
VexaImplementation::RaggedTensor hostRagged(const Offsets &offsets, const std::vector<float> &values) {
    const VexaImplementation::TensorPlacement cpu(VexaImplementation::TensorPlacement::MemDevices::CPU);
    VexaImplementation::Tensor packed(
        cpu, VexaImplementation::TensorDescriptor(DataType::FP32, {kRaggedReductionNetworkCapacity, kWidth}));
    std::copy(values.begin(), values.end(), packed.getMemPtr<float>());
    VexaImplementation::Tensor rowOffsets(cpu, VexaImplementation::TensorDescriptor(DataType::UINT32, {offsets.size()}));
    // Offsets are kept as 64-bit numbers in the tests and narrowed to the UINT32 element type of
    // the tensor; here they stay at or below 8.
    for (size_t i = 0; i < offsets.size(); ++i)
        rowOffsets.getMemPtr<uint32_t>()[i] = static_cast<uint32_t>(offsets[i]);
    return VexaImplementation::RaggedTensor(packed, rowOffsets);
}

// The batches address this input by the name "values", so it has to match the key they insert.
RaggedTensor raggedValues(Vexa::Network &network) {
    return RaggedNetworkInput::Builder()
        .network(network)
        .name("values")
        .valuesDataType(DataType::FP32)
        .trailingDimensions({kWidth})
        .maxTotalValues(kRaggedReductionNetworkCapacity)
        .batchSize(kRaggedReductionNetworkRows)
        .build();
}

// M is a metric class whose nested Builder takes a network and ragged values. The output name is
// also the key under which the tests look up the result and the placed metric.
template <typename M>
Vexa::Tensor addReduction(Vexa::Network &network, const RaggedTensor &values, const std::string &name) {
    const M metric = typename M::Builder().network(network).values(values).build();
    Vexa::NetworkOutput::Builder().network(network).name(name).inputTensor(metric.getMetric()).dataType(DataType::FP32).build();
    return metric.getMetric();
}

}  // namespace

// Every scalar of the valid rows' values counts; rows past a partial batch's valid count and stale
// values past the live ones do not. The mean reports its RATIO numerator and denominator; without
// an active value every metric is 0.
TEST(RaggedReductionNetwork, ReductionsCoverTheValidRowsOnly) {
    Vexa::Network network("ragged_reductions");
    const RaggedTensor values = raggedValues(network);
    // The four metrics read the same ragged input, so one batch value feeds them together and they
    // are judged on identical data.
    addReduction<Vexa::Mean>(network, values, "mean");
    addReduction<Vexa::Sum>(network, values, "sum");
    addReduction<Vexa::Min>(network, values, "min");
    addReduction<Vexa::Max>(network, values, "max");
    std::vector<VexaImplementation::Event> events;
    auto placed = network.place(kRaggedReductionNetworkRows, events, true);
    for (auto &event : events)
        event.synchronize();

    std::mt19937 random(3);
    // Live values per pair are 5, 2, 0, 8 and 0. The last pair has 4 values, but they belong to
    // the third row, which is not valid, so the metrics must be 0 although the batch holds data.
    const std::vector<std::pair<Offsets, uint64_t>> batches = {{{0, 2, 2, 5}, kRaggedReductionNetworkRows},
                                                               {{0, 2, 2, 5}, 2},
                                                               {{0, 0, 0, 0}, kRaggedReductionNetworkRows},
                                                               {{0, 3, 4, 8}, kRaggedReductionNetworkRows},
                                                               {{0, 0, 0, 4}, 2}};
    for (const auto &[offsets, validRows] : batches) {
        const std::string what = "offsets ending " + std::to_string(offsets.back()) + ", valid rows " + std::to_string(validRows);
        std::vector<float> x(kRaggedReductionNetworkCapacity * kWidth);
        // Gives -2 to 2 in steps of 0.25: a draw of 3 becomes -5 / 4 = -1.25. Such quarters and
        // their small sums are exact in float, so rounding does not blur the comparison.
        for (float &value : x)
            value = static_cast<float>(static_cast<int>(random() % 17) - 8) / 4.0f;
        Batch batch;
        batch.insert("values", hostRagged(offsets, x));
        if (validRows != kRaggedReductionNetworkRows)
            batch.setValidExampleCount(static_cast<uint32_t>(validRows));
        const auto outputs = placed->inferLogical(batch);
        auto value = [&](const std::string &name) { return outputs.at(name).values.getMemPtr<float>()[0]; };

        // Offsets count values and x holds scalars, hence the factor kWidth: two valid rows of {0,
        // 2, 2, 5} keep 2 * 2 = 4 scalars.
        const std::vector<float> live(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(offsets[validRows] * kWidth));
        double sum = 0;
        for (float v : live)
            sum += v;
        // Guards the references below: the mean would divide by zero, and min_element and
        // max_element return the end of an empty range, which must not be dereferenced.
        const bool empty = live.empty();
        EXPECT_FLOAT_EQ(value("sum"), static_cast<float>(sum)) << what;
        // Divided by the scalar count, so 5 live values of width 2 divide by 10, not 5.
        EXPECT_FLOAT_EQ(value("mean"), empty ? 0.0f : static_cast<float>(sum / static_cast<double>(live.size()))) << what;
        EXPECT_EQ(value("min"), empty ? 0.0f : *std::min_element(live.begin(), live.end())) << what;
        EXPECT_EQ(value("max"), empty ? 0.0f : *std::max_element(live.begin(), live.end())) << what;

        auto mean = placed->getStampedNetwork(0).metricNamedShared.at("mean");
        // Confirms that the placed metric is the ragged implementation. It is fatal because the
        // next line calls through `mean`.
        ASSERT_NE(std::dynamic_pointer_cast<VexaImplementation::RaggedReductionMetric>(mean), nullptr);
        // Read inside the loop, since the statistics belong to the batch just run.
        auto statistics = mean->getMetricBatchStatisticTensorsForSlot(0).value();
        statistics.readyEvent.synchronize();
        EXPECT_EQ(statistics.aggregation, Vexa::MetricAggregation::RATIO);
        EXPECT_FLOAT_EQ(statistics.numerator->getMemPtr<float>()[0], static_cast<float>(sum)) << what;
        // The denominator counts scalars as the mean does; it is a small whole number and must
        // match exactly.
        EXPECT_EQ(statistics.denominator->getMemPtr<float>()[0], static_cast<float>(live.size())) << what;
    }
}

// Ragged values write "ragged_values" and the ragged aggregation, come back through the registry
// on the network's ragged tensor, and a file that swaps the dense and ragged aggregation is refused.
TEST(RaggedReductionNetwork, RaggedJsonRoundTripsAndKeepsItsAggregation) {
    Vexa::Network network("ragged_reductions");
    const RaggedTensor values = raggedValues(network);
    const Vexa::Mean mean = Vexa::Mean::Builder().network(network).values(values).build();
    const Vexa::Sum sum = Vexa::Sum::Builder().network(network).values(values).build();
    // A ratio lets batches of unequal size combine by weight: 10 scalars with mean 1 and 4 with
    // mean 0 give 10 / 14, where averaging the two means would give 0.5.
    EXPECT_EQ(mean.getAggregation(), Vexa::MetricAggregation::RATIO);
    EXPECT_EQ(sum.getAggregation(), Vexa::MetricAggregation::SUM);
    // The comparison also fixes the order: the packed values come first, then the partition token.
    EXPECT_EQ(mean.getAllInputTensors(), (std::vector<Vexa::Tensor>{values.getValues(), values.getRowPartitionToken()}));
    EXPECT_EQ(mean.getInputPortName(values.getRowPartitionToken()), "offsets");
    EXPECT_EQ(mean.getConnectionType(values.getRowPartitionToken()), 15);
    EXPECT_EQ(mean.getRaggedPartitionRequirementForInput(values.getRowPartitionToken()), 4);
    EXPECT_EQ(mean.getFirstInstanceMemRequirementInBytes(kRaggedReductionNetworkRows, {}), 4u + 16u);

    const nlohmann::json j = mean.architectureJson();
    // Only the ragged key may be written; the dense key "values" must be absent, so a reader can
    // tell the two forms apart.
    EXPECT_FALSE(j.contains("values"));
    EXPECT_EQ(j.at("ragged_values"), values.architectureJson());
    EXPECT_EQ(j.at("aggregation"), "RATIO");
    Vexa::Network loaded;
    // An empty archive pointer: the layers are rebuilt from their JSON alone.
    std::shared_ptr<vexa_file::TarReader> noArchive;
    // Metrics are left out of this pass, because the mean can only be attached once the ragged
    // input it reads exists in `loaded`. The sum is skipped as well, which leaves the mean as the
    // only metric loaded afterwards.
    for (const auto &layer : network.getLayers())
        if (std::dynamic_pointer_cast<Vexa::Metric>(layer) == nullptr)
            Vexa::Layer::deserialize(noArchive, layer->architectureJson(), &loaded);
    Vexa::Metric::deserialize(j, &loaded);
    std::shared_ptr<Vexa::Mean> rebuilt;
    for (const auto &layer : loaded.getLayers())
        if (auto found = std::dynamic_pointer_cast<Vexa::Mean>(layer))
            rebuilt = found;
    // Fatal, as the checks below dereference `rebuilt`.
    ASSERT_NE(rebuilt, nullptr);
    ASSERT_TRUE(rebuilt->isRagged());
    EXPECT_EQ(rebuilt->getAggregation(), Vexa::MetricAggregation::RATIO);
    // The rebuilt tensor belongs to another network, so the two are matched by original id.
    EXPECT_EQ(rebuilt->getRaggedValues()->getValues().getOriginalId(), values.getValues().getOriginalId());

    // Only the aggregation differs from the JSON that was accepted above, so the refusal can be
    // put down to that field alone.
    nlohmann::json swapped = j;
    swapped["aggregation"] = "MEAN_BY_EXAMPLE";
    EXPECT_EQ(thrownText([&] { Vexa::Metric::deserialize(swapped, &loaded); }),
              "Serialized Mean aggregation does not match its dense/ragged contract.");
}

// Σ(value × weight) / Σ(weight) over the live values of the valid rows, with the numerator and
// denominator it aggregates by; no weight gives 0, 0, 0.
TEST(RaggedReductionNetwork, WeightedMeanCoversTheValidRowsOnly) {
    Vexa::Network network("ragged_weighted_mean");
    const RaggedTensor values = raggedValues(network);
    // Built on the partition of `values`, so each weight lines up with one scalar and the two
    // batch entries need equal offsets.
    const RaggedTensor weights = RaggedNetworkInput::Builder().network(network).name("weights").valuesDataType(DataType::FP32).trailingDimensions({kWidth}).partition(values).build();
    const Vexa::WeightedMean weightedMean = Vexa::WeightedMean::Builder().network(network).values(values).weights(weights).build();
    EXPECT_EQ(weightedMean.getRaggedPartitionRequirementForInput(values.getRowPartitionToken()), 4);
    EXPECT_EQ(weightedMean.getInputPortName(values.getRowPartitionToken()), "offsets");
    EXPECT_EQ(weightedMean.architectureJson().at("ragged_weights"), weights.architectureJson());
    Vexa::NetworkOutput::Builder().network(network).name("weighted").inputTensor(weightedMean.getMetric()).dataType(DataType::FP32).build();
    std::vector<VexaImplementation::Event> events;
    auto placed = network.place(kRaggedReductionNetworkRows, events, true);
    for (auto &event : events)
        event.synchronize();

    std::mt19937 random(9);
    // These reduce 10, 4 and 0 scalars. With one valid row only the first two values count, though
    // rows two and three have offsets too.
    const std::vector<std::pair<Offsets, uint64_t>> batches = {
        {{0, 2, 2, 5}, kRaggedReductionNetworkRows}, {{0, 2, 2, 5}, 1}, {{0, 0, 0, 0}, kRaggedReductionNetworkRows}};
    for (const auto &[offsets, validRows] : batches) {
        const std::string what = "offsets ending " + std::to_string(offsets.back()) + ", valid rows " + std::to_string(validRows);
        std::vector<float> x(kRaggedReductionNetworkCapacity * kWidth), w(kRaggedReductionNetworkCapacity * kWidth);
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] = static_cast<float>(static_cast<int>(random() % 17) - 8) / 4.0f;
            // Weights are 0, 0.5, 1 or 1.5, so some scalars drop out through a zero weight even in
            // live rows.
            w[i] = static_cast<float>(random() % 4) / 2.0f;
        }
        Batch batch;
        batch.insert("values", hostRagged(offsets, x));
        batch.insert("weights", hostRagged(offsets, w));
        if (validRows != kRaggedReductionNetworkRows)
            batch.setValidExampleCount(static_cast<uint32_t>(validRows));
        const auto outputs = placed->inferLogical(batch);
        double numerator = 0, denominator = 0;
        // The limit is in scalars: one valid row of {0, 2, 2, 5} gives 2 * 2 = 4 of them.
        for (uint64_t i = 0; i < offsets[validRows] * kWidth; ++i) {
            numerator += static_cast<double>(x[i]) * w[i];
            denominator += w[i];
        }
        // Covers the batch without live values, where both sums stay 0 and the quotient would be
        // NaN.
        const float expected = denominator == 0 ? 0.0f : static_cast<float>(numerator / denominator);
        EXPECT_FLOAT_EQ(outputs.at("weighted").values.getMemPtr<float>()[0], expected) << what;
        auto statistics = placed->getStampedNetwork(0).metricNamedShared.at("weighted")->getMetricBatchStatisticTensorsForSlot(0).value();
        statistics.readyEvent.synchronize();
        EXPECT_FLOAT_EQ(statistics.numerator->getMemPtr<float>()[0], static_cast<float>(numerator)) << what;
        // Sums of halves are exact in float, so the weight total is compared without tolerance,
        // unlike the numerator.
        EXPECT_EQ(statistics.denominator->getMemPtr<float>()[0], static_cast<float>(denominator)) << what;
    }
}
