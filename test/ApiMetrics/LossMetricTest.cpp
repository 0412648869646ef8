// The loss metric: each formula's stamped value against a host reference, fp16 predictions whose
// batch sum passes the fp16 range, and its JSON round trip and refusals.
#include "DeepLearning/Api/Layers/Metrics/LossMetric.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"

#include "Support/ThrownText.h"

#include <cuda_fp16.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace Vexa;
using VexaImplementation::DataType;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;
using Formula = LossMetric::Formula;

namespace {

// Builds a tiny network of two inputs, one loss metric and one output, runs a single batch through
// it, and compares the value with the same formula computed in double precision on the host. Both
// sides sum the element losses and divide by the number of examples, not of elements. The
// remaining test never runs the network: it saves the layer, loads it into a second network, and
// then edits copies of the saved JSON to check what loading refuses.
constexpr uint32_t kLossMetricBatch = 4;
constexpr uint64_t kLossMetricWidth = 2;

// The member order matters: predictions and labels are created in network, and metric is then
// built from both, so each member needs the ones declared above it.
struct LossMetricNetwork {
    Network network{"net"};
    Tensor predictions, labels;
    LossMetric metric;

    // Only the type of the predictions varies; labels stay FP32. The builder receives the network,
    // so no separate addToNetwork call follows, and the output named "metric" is what run() later
    // reads.
    LossMetricNetwork(Formula formula, DataType predictionsType, float maxMagnitude = 1000.0f)
        : predictions(input("predictions", predictionsType)), labels(input("labels", DataType::FP32)),
          metric(LossMetric::Builder().network(network).predictions(predictions).labels(labels).formula(formula).maxMagnitude(maxMagnitude).build()) {
        NetworkOutput::Builder().network(network).name("metric").inputTensor(metric.getMetric()).dataType(DataType::FP32).build();
    }

    Tensor input(const std::string &name, DataType type) {
        return NetworkInput::Builder()
            .network(network)
            .name(name)
            .dimensions({kLossMetricWidth})
            .dataType(type)
            .build()
            .getFeatureOutput()
            .value();
    }

    // Takes the network through its whole life: connect, stamp, send one batch, read, clear.
    // Callers build a fresh fixture for each run.
    float run(const std::vector<float> &predictionValues, const std::vector<float> &labelValues) {
        // EXPECT is used and not ASSERT because ASSERT returns without a value, which a function
        // returning float cannot do.
        EXPECT_EQ(network.connect(false), Network::StatusCode::SUCCESS) << network.getLastGraphValidationError();
        std::vector<VexaImplementation::StampedNetwork> stamps;
        std::vector<VexaImplementation::Event> events;
        auto pool = std::make_shared<VexaImplementation::GradientUpdateStreamPool>(0);
        EXPECT_EQ(network.stampNetwork(0, events, kLossMetricBatch, stamps, pool, false, false),
                  Network::StatusCode::SUCCESS);
        for (auto &event : events)
            event.synchronize();
        VexaImplementation::StampedNetwork &stamp = stamps.at(0);
        stamp.preallocateInputSlots(1);
        stamp.preallocateOutputSlots(1);
        std::map<std::string, VexaImplementation::Tensor> outputs;
        std::map<std::string, VexaImplementation::Event> ready;
        // Predictions are converted to the type the input was declared with, so an FP16 network
        // receives real half values.
        stamp.sendBatch({{"predictions", hostBatch(predictions.getDataType(), predictionValues)},
                         {"labels", hostBatch(DataType::FP32, labelValues)}},
                        outputs, ready, false, nullptr, true)
            .synchronize();
        // Copied out before clear(), once the batch has been synchronized.
        const float value = outputs.at("metric").getMemPtr<float>()[0];
        for (auto &event : stamp.getSynchronizeEvents())
            event.synchronize();
        stamp.clear();
        return value;
    }

    // Expects exactly kLossMetricBatch * kLossMetricWidth = 8 values, since the loop follows the
    // vector and not the tensor. A type other than FP16 is written as float, so only FP16 and FP32
    // fit. Halves are rounded to nearest.
    static VexaImplementation::Tensor hostBatch(DataType type, const std::vector<float> &values) {
        VexaImplementation::Tensor tensor(
            VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
            VexaImplementation::TensorDescriptor(type, {kLossMetricBatch, kLossMetricWidth}));
        for (size_t i = 0; i < values.size(); ++i)
            if (type == DataType::FP16)
                tensor.getMemPtr<__half>()[i] = __float2half_rn(values[i]);
            else
                tensor.getMemPtr<float>()[i] = values[i];
        return tensor;
    }
};

/// The element losses of one example summed, averaged over the examples.
double hostLoss(const std::vector<float> &p, const std::vector<float> &l, const std::function<double(double, double)> &element) {
    double sum = 0;
    for (size_t i = 0; i < p.size(); ++i)
        sum += element(p[i], l[i]);
    return sum / kLossMetricBatch;
}

}  // namespace

TEST(LossMetric, EachFormulaMatchesTheHostReference) {
    // The pairs cover an exact match (0.5), a negative label, a label of zero, and labels small
    // enough to make the percentage explode. The vectors are read as four examples of two
    // elements.
    const std::vector<float> predictions = {1.0f, 2.5f, -1.0f, 0.5f, 3.0f, 0.0f, 10.0f, 0.2f};
    const std::vector<float> labels = {1.5f, 2.0f, 0.0f, 0.5f, -1.0f, 0.00001f, 0.01f, 0.4f};
    // The fixture sets no epsilon, so this must equal the layer's default or the percentage cases
    // would disagree.
    const double eps = 0.0001;
    // Epsilon replaces a label whose magnitude is below it. For -1 against 0 that gives 100 * 1 /
    // 0.0001 = 1000000, which a clamp of 1000 cuts to 1000; for 0 against 0.00001 it gives 10. A
    // maxMagnitude of 0 means no clamp.
    auto percentage = [eps](double p, double l, double maxMagnitude) {
        const double e = 100.0 * std::abs(p - l) / (std::abs(l) < eps ? eps : std::abs(l));
        return maxMagnitude > 0 ? std::min(e, maxMagnitude) : e;
    };
    // The float configures the layer, and the percentage lambdas repeat the same clamp for the
    // host, so the two must be changed together. The squared and absolute formulas ignore it.
    const std::vector<std::tuple<Formula, float, std::function<double(double, double)>, std::string>> cases = {
        {Formula::MEAN_SQUARED_ERROR, 1000.0f, [](double p, double l) { return (p - l) * (p - l); }, "Mean Squared Error"},
        {Formula::MEAN_ABSOLUTE_ERROR, 1000.0f, [](double p, double l) { return std::abs(p - l); }, "Mean Absolute Error"},
        {Formula::MEAN_ABSOLUTE_PERCENTAGE_ERROR, 1000.0f, [&](double p, double l) { return percentage(p, l, 1000.0); },
         "Mean Absolute Percentage Error"},
        // Without a clamp, the label of almost 0 is divided by epsilon.
        {Formula::MEAN_ABSOLUTE_PERCENTAGE_ERROR, 0.0f, [&](double p, double l) { return percentage(p, l, 0.0); },
         "Mean Absolute Percentage Error"},
    };
    for (const auto &[formula, maxMagnitude, element, displayName] : cases) {
        // Two cases share a display name, so the clamp is added to tell them apart in a failure.
        SCOPED_TRACE(displayName + " clamp " + std::to_string(maxMagnitude));
        LossMetricNetwork net(formula, DataType::FP32, maxMagnitude);
        EXPECT_EQ(net.metric.getDisplayName(), displayName);
        const double expected = hostLoss(predictions, labels, element);
        // The tolerance is relative for values above 1 and absolute below. The unclamped
        // percentage is about 275105, which allows about 2.75, whereas a fixed 1e-5 would be finer
        // than a float can hold at that size.
        EXPECT_NEAR(net.run(predictions, labels), expected, 1e-5 * std::max(1.0, std::abs(expected)));
    }
}

// Squared errors of 40000 per element: each example's sum, and the batch's, pass the fp16 maximum 65504.
TEST(LossMetric, Fp16PredictionsAreSummedInSinglePrecision) {
    LossMetricNetwork net(Formula::MEAN_SQUARED_ERROR, DataType::FP16);
    // 200 is exact in fp16, so no rounding enters through the input. Each example sums to 80000,
    // the batch to 320000, and dividing by 4 gives back 80000, itself too large for fp16.
    const std::vector<float> predictions(kLossMetricBatch * kLossMetricWidth, 200.0f);
    const std::vector<float> labels(kLossMetricBatch * kLossMetricWidth, 0.0f);
    EXPECT_FLOAT_EQ(net.run(predictions, labels), 80000.0f);
}

TEST(LossMetric, JsonRoundTripsAndBadInputsAreRefused) {
    LossMetricNetwork net(Formula::MEAN_ABSOLUTE_PERCENTAGE_ERROR, DataType::FP32, 50.0f);
    // This document is the base for the cases below; each one edits a copy of it.
    const nlohmann::json j = net.metric.architectureJson();
    EXPECT_EQ(j.at("layer_type"), "loss_metric");
    EXPECT_EQ(j.at("formula"), "mean_absolute_percentage_error");
    EXPECT_EQ(j.at("max_magnitude"), 50.0f);
    EXPECT_EQ(j.at("reduction"), "batch");
    EXPECT_EQ(j.at("aggregation"), "MEAN_BY_EXAMPLE");

    Network loaded;
    std::shared_ptr<vexa_file::TarReader> noArchive;
    for (const auto &layer : net.network.getLayers())
        Layer::deserialize(noArchive, layer->architectureJson(), &loaded);
    std::shared_ptr<LossMetric> rebuilt;
    for (const auto &layer : loaded.getLayers())
        if (auto metric = std::dynamic_pointer_cast<LossMetric>(layer))
            rebuilt = metric;
    ASSERT_NE(rebuilt, nullptr);
    nlohmann::json again = rebuilt->architectureJson();
    for (const char *key : {"predictions", "labels", "metric"}) {
        // The loaded network gives its tensors their own ids, so each id is first checked through
        // the original-id lookup and then set back to the saved one. After that the whole
        // documents can be compared, which also covers fields not listed above.
        EXPECT_EQ(again.at(key).at("id"), loaded.getApiTensorByOriginalId(j.at(key).at("id")).getId());
        again[key]["id"] = j.at(key).at("id");
    }
    EXPECT_EQ(again, j);

    nlohmann::json huber = j;
    huber["formula"] = "huber";
    EXPECT_EQ(thrownText([&] { LossMetric::deserialize(huber, &loaded); }), "Unsupported loss expression formula: huber");
    // A saved document's tensors and values are refused with a sentence, not by the builder's checks.
    const std::vector<std::pair<std::function<void(nlohmann::json &)>, std::string>> unfit = {
        {[](nlohmann::json &d) { d["metric"]["dimensions"] = {2}; },
         "Saved LossMetric metric document field 'metric' must be an fp32 tensor of dimensions [1], got fp32 [2]."},
        {[&](nlohmann::json &d) { d["labels"] = j.at("metric"); },
         "Saved LossMetric metric document fields 'predictions' and 'labels' name tensors of different dimensions, fp32 [2] "
         "and fp32 [1]."},
        {[](nlohmann::json &d) { d["epsilon"] = -1.0f; }, "Saved LossMetric metric document field 'epsilon' must be at least 0, got -1.000000."},
        {[](nlohmann::json &d) { d["max_magnitude"] = -2.0f; },
         "Saved LossMetric metric document field 'max_magnitude' must be at least 0, got -2.000000."},
    };
    for (const auto &[edit, message] : unfit) {
        // A fresh copy for each case keeps one edit from hiding behind an earlier one.
        nlohmann::json saved = j;
        edit(saved);
        EXPECT_EQ(thrownText([&] { LossMetric::deserialize(saved, &loaded); }), message);
    }
    // The two entries still refer to different tensors; the shared name alone is enough for
    // refusal.
    nlohmann::json sameNames = j;
    sameNames["labels_name"] = "predictions";
    EXPECT_EQ(thrownText([&] { LossMetric::deserialize(sameNames, &loaded); }),
              "LossMetric predictions and labels input names must be distinct.");

    Network network;
    const Tensor fp32(DataType::FP32, {2});
    // These direct calls do reach the plain checks. The expected text is the failed condition
    // itself, so rewording that condition means updating the string here.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { LossMetric::validateInputs(Tensor(DataType::FP64, {2}), fp32); }),
                              "VexaImplementation::BatchLossMetric::isPredictionDTypeSupported(predictions.getDataType())"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { LossMetric::validateInputs(fp32, Tensor(DataType::FP32, {3})); }),
                              "predictions.getDimensions() == labels.getDimensions()"));
    // Integer labels are accepted beside FP32 predictions: the dimensions must agree, the types
    // need not. A throw would fail the test.
    LossMetric::validateInputs(fp32, Tensor(DataType::INT32, {2}));
}
