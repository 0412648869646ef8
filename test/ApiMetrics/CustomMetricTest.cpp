// The interface custom metric: its name rules, the output checks of the inferred metric tensor
// (RATIO outputs scalar and fp32), saving and rebuilding through the registry, and a stamped value.
#include "DeepLearning/Api/Layers/Metrics/CustomMetric.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Outputs.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using namespace Vexa;
using VexaImplementation::DataType;
using VexaImplementation::DynamicExpression;
using VexaImplementation::Expression;
using VexaImplementation::ExprOp;
using VexaTest::thrownText;

namespace {

// A small fixture supplies two float inputs and wraps an expression over them in the metric layer,
// and each test varies the expression, the names or the saved JSON. Refusals are compared by the
// text of the thrown exception, while accepted cases simply have to construct. The last test goes
// further: it adds the layer to the network, connects and stamps it, and reads the computed value
// back on the host. The input names given to the expression have to agree with those given to the
// fixture's factory, unless a test wants the mismatch.
constexpr uint32_t kBatch = 4;
constexpr uint64_t kWidth = 2;

// One knob for each output of the RATIO expression, so that a refusal can be traced to a single
// output. The defaults give an expression that RATIO accepts.
struct Shape {
    DataType metricType = DataType::FP32;
    // Axes dropped from the numerator after the sum over axes 0 and 1. With {0} the [1, 1] result
    // becomes [1]; with an empty list it stays [1, 1], which is still one element.
    std::vector<uint64_t> numeratorSqueeze = {0};
    DataType denominatorType = DataType::FP32;
};

/// metric = Σ (p - l) × mask / Σ mask, and for RATIO those two sums as numerator and denominator.
DynamicExpression differenceExpression(const std::string &p, const std::string &l, bool ratio, Shape shape = {}) {
    constexpr DataType fp32 = DataType::FP32;
    const Expression mask = Expression::input(BATCH_VALIDITY_MASK_NAME, fp32, fp32);
    // The mask zeroes the rows of invalid examples before the sum, so they add nothing to the
    // numerator, just as they add nothing to the mask sum below it.
    const Expression difference = (Expression::input(p, fp32, fp32) - Expression::input(l, fp32, fp32)) * mask;
    const Expression numerator = difference.reduction(ExprOp::RSUM, {0, 1}, shape.numeratorSqueeze, fp32);
    const Expression denominator = mask.reduction(ExprOp::RSUM, {0, 1}, {0}, fp32).withOutputDType(shape.denominatorType);
    // The two sums are written out again instead of reusing numerator and denominator. Those carry
    // the squeeze and type under test, and reusing them would let a change to one output leak into
    // the metric.
    const Expression metric = (difference.reduction(ExprOp::RSUM, {0, 1}, {0}, fp32) / mask.reduction(ExprOp::RSUM, {0, 1}, {0}, fp32))
                                  .withOutputDType(shape.metricType);
    auto outputs = ratio ? Expression::outputs({{"metric", metric},
                                                {"__vexa_metric_aggregation_numerator", numerator},
                                                {"__vexa_metric_aggregation_denominator", denominator}})
                         : Expression::outputs({{"metric", metric}});
    // Building from a definition is what lets the layer write the expression to JSON; the save
    // test below strips the definition to show the opposite.
    return DynamicExpression::fromExpressionDefinition(VexaImplementation::ExpressionDefinition::fromOutputs(outputs));
}

struct CustomMetricNetwork {
    // Declared before the tensors because their initializers call input(), which uses network;
    // members are initialized in declaration order.
    Network network{"net"};
    Tensor predictions = input("predictions");
    Tensor labels = input("labels");

    // The dimensions leave out the batch axis. The stamped test supplies that axis itself, with
    // host tensors of [kBatch, kWidth].
    Tensor input(const std::string &name) {
        return NetworkInput::Builder().network(network).name(name).dimensions({kWidth}).dataType(DataType::FP32).build().getFeatureOutput().value();
    }
    // Only constructs the layer, which is enough to run the constructor's checks. A test that
    // saves or stamps the network must also call addToNetwork. Here p and l are names inside the
    // expression, separate from the network inputs "predictions" and "labels".
    CustomMetric make(DynamicExpression expression, MetricAggregation aggregation, const std::string &p = "p",
                      const std::string &l = "l") {
        return CustomMetric(std::move(expression), predictions, labels, aggregation, p, l, "metric", std::nullopt, "Offset", true);
    }
};

}  // namespace

TEST(CustomMetric, NamesFollowTheReservedPrefixRule) {
    // Only a double underscore is reserved, so one leading underscore passes. A throw here would
    // fail the test, so no expectation is needed.
    for (const std::string name : {"a", "_", "_x"})
        CustomMetric::validateName(name, "metric output");
    EXPECT_EQ(thrownText([] { CustomMetric::validateName("__x", "predictions input"); }),
              "CustomMetric predictions input names cannot start with __ that is reserved. Name __x is illegal.");
    EXPECT_EQ(thrownText([] { CustomMetric::validateName("", "labels input"); }), "CustomMetric labels input name cannot be empty.");

    CustomMetricNetwork net;
    // One-character names, "_" included, work end to end.
    const CustomMetric metric = net.make(differenceExpression("a", "_", false), MetricAggregation::MEAN_BY_EXAMPLE, "a", "_");
    // The reduction over both axes gives [1, 1], and squeezing axis 0 leaves [1].
    EXPECT_EQ(metric.getMetric().getDimensions(), std::vector<uint64_t>{1});
    // The expression itself has two distinct inputs, p and p2. Getting this message and not the
    // name mismatch shows that the repeated name is reported first.
    EXPECT_EQ(thrownText([&] { net.make(differenceExpression("p", "p2", false), MetricAggregation::MEAN_BY_EXAMPLE, "p", "p"); }),
              "CustomMetric predictions and labels input names must be distinct.");
    // "Expected" lists the expression's own inputs and "got" lists what the layer would feed it,
    // both in sorted order. The mask appears in both because make() turns batch validity on.
    EXPECT_EQ(thrownText([&] { net.make(differenceExpression("p", "q", false), MetricAggregation::MEAN_BY_EXAMPLE); }),
              "CustomMetric expression input name mismatch. Expected {__vexa_batch_validity_mask, p, q}, got "
              "{__vexa_batch_validity_mask, l, p}.");
}

TEST(CustomMetric, RatioOutputsMustBeScalarAndSinglePrecision) {
    CustomMetricNetwork net;
    const CustomMetric ratio = net.make(differenceExpression("p", "l", true), MetricAggregation::RATIO);
    EXPECT_EQ(ratio.getFirstInstanceMemRequirementInBytes(10, {}), 4u + 16u + 40u);
    // An unsqueezed [1, 1] numerator is accepted as well: a RATIO statistic needs a single
    // element, not the exact shape [1].
    net.make(differenceExpression("p", "l", true, Shape{DataType::FP32, {}, DataType::FP32}), MetricAggregation::RATIO);
    // Each case turns one output to FP16 and leaves the others at FP32, so the message must name
    // exactly that output.
    const std::vector<std::pair<Shape, std::string>> cases = {
        {Shape{DataType::FP16, {0}, DataType::FP32}, "CustomMetric ratio metric output 'metric' must be FP32."},
        {Shape{DataType::FP32, {0}, DataType::FP16},
         "CustomMetric ratio statistic output '__vexa_metric_aggregation_denominator' must be FP32."},
    };
    for (const auto &[shape, message] : cases)
        EXPECT_EQ(thrownText([&] { net.make(differenceExpression("p", "l", true, shape), MetricAggregation::RATIO); }), message);
    // RATIO asks for both statistic outputs, which this expression lacks. As with the inputs,
    // "Expected" is what the expression has and "got" is what the layer needs.
    EXPECT_EQ(thrownText([&] { net.make(differenceExpression("p", "l", false), MetricAggregation::RATIO); }),
              "CustomMetric expression output name mismatch. Expected {metric}, got {__vexa_metric_aggregation_denominator, "
              "__vexa_metric_aggregation_numerator, metric}.");
    // An fp16 metric averaged by example has no ratio to agree with.
    net.make(differenceExpression("p", "l", false, Shape{DataType::FP16, {0}, DataType::FP32}), MetricAggregation::MEAN_BY_EXAMPLE);
}

TEST(CustomMetric, SavesRebuildsAndRefusesWhatCannotBeSaved) {
    CustomMetricNetwork net;
    CustomMetric metric = net.make(differenceExpression("p", "l", true), MetricAggregation::RATIO);
    // Without this the metric would be missing from getLayers() below, and nothing would be
    // rebuilt from it.
    metric.addToNetwork(&net.network);
    const nlohmann::json j = metric.architectureJson();
    EXPECT_EQ(j.at("layer_type"), "custom_metric");
    EXPECT_EQ(j.at("aggregation"), "RATIO");
    EXPECT_EQ(j.at("display_name"), "Offset");
    EXPECT_EQ(j.at("uses_batch_validity"), true);

    Network loaded;
    // A null archive is enough because these layers are restored from their JSON alone.
    std::shared_ptr<vexa_file::TarReader> noArchive;
    for (const auto &layer : net.network.getLayers())
        Layer::deserialize(noArchive, layer->architectureJson(), &loaded);
    std::shared_ptr<CustomMetric> rebuilt;
    for (const auto &layer : loaded.getLayers())
        if (auto found = std::dynamic_pointer_cast<CustomMetric>(layer))
            rebuilt = found;
    ASSERT_NE(rebuilt, nullptr);
    // The rebuilt tensor remembers the saved id as its original id, which is how saved references
    // are matched to tensors in the loaded network.
    EXPECT_EQ(rebuilt->getMetric().getOriginalId(), metric.getMetric().getId());
    EXPECT_EQ(rebuilt->getAggregation(), MetricAggregation::RATIO);
    EXPECT_EQ(rebuilt->architectureJson().at("expression"), j.at("expression"));

    // The old field is refused even though the copy still holds uses_batch_validity, so it is
    // never silently ignored.
    nlohmann::json retired = j;
    retired["supports_partial_batches"] = true;
    EXPECT_EQ(thrownText([&] { CustomMetric::deserialize(retired, &loaded); }),
              "CustomMetric field supports_partial_batches is no longer supported; use uses_batch_validity.");
    // The expression yields [1], so a saved metric tensor of [2] contradicts it and loading stops.
    nlohmann::json wideMetric = j;
    wideMetric["metric"]["dimensions"] = {2};
    EXPECT_EQ(thrownText([&] { CustomMetric::deserialize(wideMetric, &loaded); }),
              "CustomMetric metric tensor must match the expression output descriptor. Expected DataType fp32\nDimensions "
              "[1]\n, got DataType fp32\nDimensions [2]\n.");

    const DynamicExpression definitionFree = differenceExpression("p", "l", false);
    // Delegates to a working expression, then drops the definition from the result. What remains
    // can still be built but has nothing to write out. The listed names must match those that
    // make() passes, or construction would fail first.
    DynamicExpression builderOnly({"p", "l", BATCH_VALIDITY_MASK_NAME}, {"metric"},
                                  [definitionFree](const auto &inputs, const auto &outputs, VexaImplementation::Stream &stream) {
                                      VexaImplementation::DynamicExpressionBuild build = definitionFree.build(inputs, outputs, stream);
                                      build.expressionDefinition.reset();
                                      return build;
                                  });
    // Construction has to succeed here: the missing definition matters only when the layer is
    // saved.
    const CustomMetric unsaveable = net.make(builderOnly, MetricAggregation::MEAN_BY_EXAMPLE);
    EXPECT_TRUE(VexaTest::contains(thrownText([&] { unsaveable.architectureJson(); }),
                                   "CustomMetric expression is not serializable."));
}

TEST(CustomMetric, StampedNetworkComputesTheExpression) {
    CustomMetricNetwork net;
    CustomMetric metric = net.make(differenceExpression("p", "l", true), MetricAggregation::RATIO);
    metric.addToNetwork(&net.network);
    // The output's name is the key under which the value is found in the outputs map after the
    // batch is sent.
    NetworkOutput::Builder().network(net.network).name("metric").inputTensor(metric.getMetric()).dataType(DataType::FP32).build();
    ASSERT_EQ(net.network.connect(false), Network::StatusCode::SUCCESS) << net.network.getLastGraphValidationError();
    std::vector<VexaImplementation::StampedNetwork> stamps;
    std::vector<VexaImplementation::Event> events;
    auto pool = std::make_shared<VexaImplementation::GradientUpdateStreamPool>(0);
    ASSERT_EQ(net.network.stampNetwork(0, events, kBatch, stamps, pool, false, false), Network::StatusCode::SUCCESS);
    // Waits for the work started by stamping before the stamp is used.
    for (auto &event : events)
        event.synchronize();
    VexaImplementation::StampedNetwork &stamp = stamps.at(0);
    stamp.preallocateInputSlots(1);
    stamp.preallocateOutputSlots(1);
    // Fills eight consecutive values from base: predictions run 3 to 10 and labels 1 to 8, so they
    // differ by 2 at every position.
    auto batch = [](float base) {
        VexaImplementation::Tensor tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                          VexaImplementation::TensorDescriptor(DataType::FP32, {kBatch, kWidth}));
        for (uint64_t i = 0; i < kBatch * kWidth; ++i)
            tensor.getMemPtr<float>()[i] = base + static_cast<float>(i);
        return tensor;
    };
    std::map<std::string, VexaImplementation::Tensor> outputs;
    std::map<std::string, VexaImplementation::Event> ready;
    // Blocks until the batch is done, since the next line reads the output from host memory. The
    // result is 16 / 4 = 4; dividing by the eight elements would give 2, so the value also shows
    // that the denominator counts examples.
    stamp.sendBatch({{"predictions", batch(3.0f)}, {"labels", batch(1.0f)}}, outputs, ready, false, nullptr, true).synchronize();
    // Every difference is 2: eight of them over four valid examples.
    EXPECT_FLOAT_EQ(outputs.at("metric").getMemPtr<float>()[0], 4.0f);
    // The stamp's remaining events are awaited before clear() so that nothing is still running
    // when it is torn down.
    for (auto &event : stamp.getSynchronizeEvents())
        event.synchronize();
    stamp.clear();
}
