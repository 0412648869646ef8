// The interface reduction metrics and the weighted mean: a stamped network's value against a host
// reduction, their JSON round trip through the metric registry and the refusal of swapped files.
#include "DeepLearning/Api/Layers/Metrics/ReductionMetrics.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetrics.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>

using namespace Vexa;
using VexaImplementation::DataType;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

namespace {

// Batch 4 and width 2 fix the sizes used below: a host tensor is [4, 2], so a value list needs 8
// floats. Inputs are declared with the width alone, and the batch size comes in when the network
// is stamped.
constexpr uint32_t kReductionMetricsBatch = 4;
constexpr uint64_t kReductionMetricsWidth = 2;

Tensor addInput(Network &network, const std::string &name, DataType type = DataType::FP32) {
    return NetworkInput::Builder()
        .network(network)
        .name(name)
        .dimensions({kReductionMetricsWidth})
        .dataType(type)
        .build()
        .getFeatureOutput()
        .value();
}

// The output name must stay "metric", because metricOfOneBatch() looks the result up under that
// key.
void addOutput(Network &network, const Tensor &metric) {
    NetworkOutput::Builder().network(network).name("metric").inputTensor(metric).dataType(DataType::FP32).build();
}

// The list must hold exactly 4 * 2 = 8 floats, two per example. The copy writes as many floats as
// the list has and does not compare that with the tensor's size.
VexaImplementation::Tensor hostBatch(const std::vector<float> &values) {
    VexaImplementation::Tensor tensor(
        VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
        VexaImplementation::TensorDescriptor(DataType::FP32, {kReductionMetricsBatch, kReductionMetricsWidth}));
    // A plain host copy works because the tensor was placed in CPU memory.
    std::copy(values.begin(), values.end(), tensor.getMemPtr<float>());
    return tensor;
}

/// Stamps `network` on GPU 0 for training (inference-only stamps leave these metrics out) and returns
/// its "metric" output for one full batch.
float metricOfOneBatch(Network &network, std::map<std::string, VexaImplementation::Tensor> batch) {
    // Connecting comes before stamping. A failure here is recorded with the graph's own error text
    // and the function carries on.
    EXPECT_EQ(network.connect(false), Network::StatusCode::SUCCESS) << network.getLastGraphValidationError();
    std::vector<VexaImplementation::StampedNetwork> stamps;
    std::vector<VexaImplementation::Event> events;
    auto pool = std::make_shared<VexaImplementation::GradientUpdateStreamPool>(0);
    EXPECT_EQ(network.stampNetwork(0, events, kReductionMetricsBatch, stamps, pool, false, false),
              Network::StatusCode::SUCCESS);
    // Stamping hands back events for work still under way; all of it is waited for before a batch
    // is sent.
    for (auto &event : events)
        event.synchronize();
    // at() throws if stamping produced nothing, so a failed stamp ends the test here instead of
    // reading past an empty vector.
    VexaImplementation::StampedNetwork &stamp = stamps.at(0);
    // One input and one output slot are enough, since a single batch is sent.
    stamp.preallocateInputSlots(1);
    stamp.preallocateOutputSlots(1);
    std::map<std::string, VexaImplementation::Tensor> outputs;
    std::map<std::string, VexaImplementation::Event> ready;
    // The wait on the returned event has to come before the read below, which dereferences the
    // output on the host. The batch map is moved in, so it is not usable afterwards.
    stamp.sendBatch(std::move(batch), outputs, ready, false, nullptr, true).synchronize();
    const float value = outputs.at("metric").getMemPtr<float>()[0];
    // The stamp's remaining events are waited for before clear(), so that it is not torn down
    // under running work. The value was already copied into a plain float.
    for (auto &event : stamp.getSynchronizeEvents())
        event.synchronize();
    stamp.clear();
    return value;
}

// Returns the first layer that is a Metric, or null if there is none. The tests put one metric in
// each network, so the first is the one they mean.
std::shared_ptr<Metric> onlyMetricReductionMetrics(const Network &network) {
    for (const auto &layer : network.getLayers())
        if (auto metric = std::dynamic_pointer_cast<Metric>(layer))
            return metric;
    return nullptr;
}

// Rebuilds each layer in `target` from its JSON document, in the order getLayers() gives, so a
// layer can find the tensors of those loaded before it. The archive is null because architecture
// documents alone are loaded.
void copyThroughJsonReductionMetrics(const Network &source, Network &target) {
    std::shared_ptr<vexa_file::TarReader> noArchive;
    for (const auto &layer : source.getLayers())
        Layer::deserialize(noArchive, layer->architectureJson(), &target);
}

const std::vector<float> kValues = {1.5f, -2.0f, 4.0f, 0.25f, -7.0f, 3.0f, 2.0f, 8.5f};

// Gives every reduction class the same function signature, so a table row can hold it. The built
// object is a temporary; the layer is found again later through the network's layer list.
template <typename Reduction>
Tensor addReduction(Network &network, const Tensor &values) {
    return typename Reduction::Builder().network(network).values(values).build().getMetric();
}

// One row per reduction. `layerType` serves both as the trace label and as the expected
// "layer_type" in the JSON.
struct ReductionCase {
    std::string layerType;
    std::function<Tensor(Network &, const Tensor &)> add;
    MetricAggregation aggregation;
    double expected;
};

std::vector<ReductionCase> reductionCases() {
    // The start value 0.0 makes the sum run in double; an int 0 would cut 1.5 to 1 at the first
    // step. The values add up to 10.25, so the mean over all 8 is 1.28125, the minimum -7 and the
    // maximum 8.5.
    const double sum = std::accumulate(kValues.begin(), kValues.end(), 0.0);
    return {
        {"mean", addReduction<Mean>, MetricAggregation::MEAN_BY_EXAMPLE, sum / kValues.size()},
        {"sum", addReduction<Sum>, MetricAggregation::SUM, sum},
        {"min", addReduction<Min>, MetricAggregation::MIN, *std::min_element(kValues.begin(), kValues.end())},
        {"max", addReduction<Max>, MetricAggregation::MAX, *std::max_element(kValues.begin(), kValues.end())},
    };
}

}  // namespace

TEST(ReductionMetrics, StampedNetworkMatchesTheHostReduction) {
    for (const ReductionCase &reduction : reductionCases()) {
        SCOPED_TRACE(reduction.layerType);
        Network network;
        const Tensor values = addInput(network, "values");
        addOutput(network, reduction.add(network, values));
        const auto metric = onlyMetricReductionMetrics(network);
        EXPECT_EQ(metric->getAggregation(), reduction.aggregation);
        EXPECT_EQ(metric->getAllInputTensors(), std::vector<Tensor>{values});
        EXPECT_EQ(metric->getInputPortName(values), "values");
        EXPECT_NEAR(metricOfOneBatch(network, {{"values", hostBatch(kValues)}}), reduction.expected, 1e-5);
    }
}

TEST(ReductionMetrics, JsonRoundTripsAndSwappedOrBadFilesAreRefused) {
    for (const ReductionCase &reduction : reductionCases()) {
        SCOPED_TRACE(reduction.layerType);
        Network network;
        const Tensor values = addInput(network, "values");
        addOutput(network, reduction.add(network, values));
        const nlohmann::json j = onlyMetricReductionMetrics(network)->architectureJson();
        EXPECT_EQ(j.at("layer_type"), reduction.layerType);
        EXPECT_EQ(j.at("aggregation"), metricAggregationJsonName(reduction.aggregation));
        EXPECT_EQ(j.at("values"), values.architectureJson());
        // The tensor is saved under "values" alone, although the rebuilt metric also returns it
        // from getPredictions() below.
        EXPECT_FALSE(j.contains("predictions"));

        Network loaded;
        copyThroughJsonReductionMetrics(network, loaded);
        const auto rebuilt = onlyMetricReductionMetrics(loaded);
        // An assertion, because the following lines dereference the result.
        ASSERT_NE(rebuilt, nullptr);
        EXPECT_EQ(rebuilt->getLayerType(), onlyMetricReductionMetrics(network)->getLayerType());
        // Original ids are compared because they are what links a loaded layer to the tensors
        // named in the saved documents.
        EXPECT_EQ(rebuilt->getPredictions().getOriginalId(), values.getOriginalId());
        EXPECT_EQ(rebuilt->getMetric().getOriginalId(),
                  onlyMetricReductionMetrics(network)->getMetric().getOriginalId());

        const std::string className = rebuilt->getLayerType();
        nlohmann::json swapped = j;
        // The replacement has to differ from the row's own aggregation while still being a real
        // one: MAX becomes MIN, and the other three become RATIO. The refusal is then about the
        // mismatch and not about an unknown name.
        swapped["aggregation"] = reduction.aggregation == MetricAggregation::MAX ? "MIN" : "RATIO";
        nlohmann::json badMetric = j;
        badMetric["metric"]["data_type"] = "fp16";
        for (const auto &[bad, message] : std::vector<std::pair<nlohmann::json, std::string>>{
                 {swapped, "Serialized " + className + " aggregation does not match its dense/ragged contract."},
                 {badMetric, "Serialized " + className + " metric output must be FP32 [1]."}}) {
            Network target;
            // The target first receives the whole valid network, so the input that the bad
            // document refers to exists and the altered field is what gets refused. The layer
            // count taken afterwards shows that a refused load adds nothing.
            copyThroughJsonReductionMetrics(network, target);
            const size_t layersBefore = target.getLayers().size();
            EXPECT_EQ(thrownText([&] { Metric::deserialize(bad, &target); }), message);
            EXPECT_EQ(target.getLayers().size(), layersBefore);
        }
    }
    Network network;
    // The dtype is refused by values() itself; build() is never reached.
    EXPECT_EQ(thrownText([&] { Mean::Builder().network(network).values(Tensor(DataType::INT32, {2})); }),
              "Unsupported Mean values dtype: int32. Supported dtypes are fp8_e4m3, fp8_e5m2, fp16, bf16, and fp32. "
              "Reduction metric arithmetic and output use fp32.");
}

TEST(WeightedMean, StampedNetworkReportsTheWeightedRatioAndRoundTrips) {
    const std::vector<float> weights = {1.0f, 0.0f, 2.0f, 3.0f, 0.5f, 1.0f, 0.0f, 4.0f};
    double numerator = 0, denominator = 0;
    // Worked through, the numerator is 43.75 and the denominator 11.5, giving about 3.804. The
    // plain mean is 1.28125, so ignoring the weights would be noticed. The two zero weights drop
    // -2 and 2 from both sums.
    for (size_t i = 0; i < kValues.size(); ++i)
        numerator += kValues[i] * weights[i], denominator += weights[i];

    Network network;
    const Tensor values = addInput(network, "values");
    const Tensor weightTensor = addInput(network, "weights");
    const WeightedMean weightedMean = WeightedMean::Builder().network(network).values(values).weights(weightTensor).build();
    addOutput(network, weightedMean.getMetric());
    EXPECT_EQ(weightedMean.getAggregation(), MetricAggregation::RATIO);
    EXPECT_EQ(weightedMean.getInputPortName(weightTensor), "weights");
    EXPECT_EQ(weightedMean.getConnectionType(weightTensor), 13);
    EXPECT_EQ(weightedMean.getFirstInstanceMemRequirementInBytes(10, {}), 4u + 40u + 16u);
    // Weights of width 3 do not match values of width 2, and the expected text is the failed
    // condition itself.
    EXPECT_TRUE(isFailedCheck(
        thrownText([&] { WeightedMean::Builder().network(network).values(values).weights(Tensor(DataType::FP32, {3})).build(); }),
        "_values.value().getDimensions() == _weights.value().getDimensions()"));

    const nlohmann::json j = weightedMean.architectureJson();
    EXPECT_EQ(j.at("aggregation"), "RATIO");
    EXPECT_EQ(j.at("weights"), weightTensor.architectureJson());
    Network loaded;
    copyThroughJsonReductionMetrics(network, loaded);
    // The cast gives null both when no metric was loaded and when one of another class was.
    const auto rebuilt = std::dynamic_pointer_cast<WeightedMean>(onlyMetricReductionMetrics(loaded));
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->getWeights().getOriginalId(), weightTensor.getOriginalId());
    nlohmann::json meanByExample = j;
    meanByExample["aggregation"] = "MEAN_BY_EXAMPLE";
    EXPECT_EQ(thrownText([&] { WeightedMean::deserialize(meanByExample, &loaded); }),
              "Serialized WeightedMean must use RATIO aggregation.");

    // Map keys must equal the names given to addInput(), one host tensor for each.
    EXPECT_NEAR(metricOfOneBatch(network, {{"values", hostBatch(kValues)}, {"weights", hostBatch(weights)}}),
                numerator / denominator, 1e-5);
}
