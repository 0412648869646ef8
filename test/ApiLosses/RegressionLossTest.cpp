// The regression losses: every class's expressions against golden values and against central
// differences of its own loss, the frame's support layers by class, weights and shape, its JSON,
// refusals and memory, and one of them trained on the emulated GPU.
#include "DeepLearning/Api/Layers/Loss/AsymmetricPowerLoss.h"
#include "DeepLearning/Api/Layers/Loss/CustomLoss.h"
#include "DeepLearning/Api/Layers/Loss/ExpectileLoss.h"
#include "DeepLearning/Api/Layers/Loss/HuberLoss.h"
#include "DeepLearning/Api/Layers/Loss/LossShaper.h"
#include "DeepLearning/Api/Layers/Loss/MeanAbsoluteError.h"
#include "DeepLearning/Api/Layers/Loss/MeanAbsolutePercentageError.h"
#include "DeepLearning/Api/Layers/Loss/MeanPowerError.h"
#include "DeepLearning/Api/Layers/Loss/MeanSquaredError.h"
#include "DeepLearning/Api/Layers/Loss/MultiInputCustomLoss.h"
#include "DeepLearning/Api/Layers/Loss/QuantileLoss.h"
#include "DeepLearning/Api/Layers/Loss/RaggedCustomLoss.h"
#include "DeepLearning/Api/Layers/Loss/RaggedLossShaper.h"
#include "DeepLearning/Api/Layers/Loss/SmoothL1Loss.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/Stub.h"
#include "DeepLearning/Implementation/Layers/Loss/MeanAbsolutePercentageError.h"

#include "Layers/ExpressionPieces/ExpressionPiecesSupport.h"
#include "Placement/PlacementTestLayers.h"
#include "StampedRun.h"
#include "Support/NetworkInputs.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace Vexa;
using VexaImplementation::DataType;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;
using LossShape = Loss::LossShape;

namespace {

constexpr DataType fp32RegressionLoss = DataType::FP32;

/// Loss and gradient of `Trait`'s expressions at the points (p, y), optionally weighted, on the GPU.
template <typename Trait>
std::pair<std::vector<float>, std::vector<float>> evaluate(const typename RegressionLoss<Trait>::Parameters &parameters,
                                                           const std::vector<float> &p, const std::vector<float> &y,
                                                           std::optional<float> weight = std::nullopt) {
    using namespace ExpressionPiecesTest;
    // Each point becomes one row of an [n, 1] tensor, so the results hold one loss and one
    // gradient per point, unreduced and in the order given.
    const uint64_t n = p.size();
    TensorMap inputs{{"predictions", fp32Tensor({n, 1}, p)}, {"labels", fp32Tensor({n, 1}, y)}};
    // The weight input is supplied only when the expressions are also built as weighted, as the
    // same condition is passed to both below. The one weight is repeated for each of the n points.
    if (weight.has_value())
        inputs.emplace("example_weights", fp32Tensor({n, 1}, std::vector<float>(n, weight.value())));
    // Builds and evaluates one expression on the shared inputs and picks a result by output name.
    // Loss and gradient are separate expressions, so each needs its own run.
    auto run = [&](const VexaImplementation::DynamicExpression &expression, const std::string &name) {
        return readFloats(runBuilder([&](const TensorMap &in, const TensorMap &, VexaImplementation::Stream &stream) {
                              return expression.build(in, {}, stream);
                          },
                                     inputs)
                              .at(name));
    };
    return {run(RegressionLoss<Trait>::makeLossExpression(fp32RegressionLoss, parameters, weight.has_value()), "loss"),
            run(RegressionLoss<Trait>::makeGradientExpression(fp32RegressionLoss, parameters, weight.has_value()),
                "predictions_grad")};
}

/// One regression class, type-erased for the tables.
struct RegressionClass {
    // The short name of the class, as in "MAPE". The layer tests branch on it, since that class
    // behaves differently from the others.
    std::string word;
    // Whether the trait accepts example weights. The sweeps skip weighted combinations when it is
    // false, because the build functions would silently leave the weights out.
    bool exampleWeights;
    // Whether the document of a dense loss states the shape it was built with. When false it
    // states "raw" whatever the shape; ragged losses state the configured shape in either case.
    bool jsonWritesShape;
    /// Golden loss and gradient (tolerance 1e-5 relative) at given points.
    std::function<std::pair<std::vector<float>, std::vector<float>>(const std::vector<float> &, const std::vector<float> &,
                                                                    std::optional<float>)>
        evaluateDefaults;
    /// Builds a dense loss over p and y with an optional weights tensor and shape.
    std::function<std::shared_ptr<Loss>(Network &, Tensor, Tensor, std::optional<Tensor>, LossShape)> build;
    /// The same over ragged p and y.
    std::function<std::shared_ptr<Loss>(Network &, RaggedTensor, RaggedTensor, std::optional<Tensor>, LossShape)> buildRagged;
};

// Turns an enum value into the matching builder call so the sweeps can loop over shapes. The last
// branch catches whatever is not named above it, so a new shape would end up as per-output unless
// it is added here.
template <typename Builder>
void setShape(Builder &builder, LossShape shape) {
    shape == LossShape::RAW           ? builder.reportsRawLoss()
    : shape == LossShape::NONE        ? builder.reportsNoLoss()
    : shape == LossShape::BATCH       ? builder.reportsBatchLoss()
    : shape == LossShape::PER_EXAMPLE ? builder.reportsPerExampleLoss()
                                      : builder.reportsPerOutputLoss();
}

// Binds one trait into plain function objects, so that classes with different builders and
// parameter lists can sit in one table and be swept by the same loops.
template <typename Trait>
RegressionClass regressionClass() {
    RegressionClass c;
    c.word = Trait::kClassWord;
    c.exampleWeights = Trait::kExampleWeights;
    c.jsonWritesShape = Trait::kJsonWritesConfiguredShape;
    c.evaluateDefaults = [](const std::vector<float> &p, const std::vector<float> &y, std::optional<float> w) {
        typename RegressionLoss<Trait>::Parameters parameters{};
        // Takes the defaults from the trait's own table, so the sweep follows a changed default
        // without an edit here.
        for (size_t i = 0; i < parameters.size(); ++i)
            parameters[i] = Trait::kParameters[i].defaultValue;
        return evaluate<Trait>(parameters, p, y, w);
    };
    c.build = [](Network &network, Tensor p, Tensor y, std::optional<Tensor> weights, LossShape shape) {
        typename RegressionLoss<Trait>::Builder builder;
        builder.network(network).predictions(p).labels(y);
        // The compile-time branch removes the call for traits without weights, whose builders then
        // need not accept one. The inner test deals with a caller that passes no weights.
        if constexpr (Trait::kExampleWeights)
            if (weights.has_value())
                builder.exampleWeights(weights.value());
        setShape(builder, shape);
        // build() has already put the support layers into the network. The returned object is
        // wrapped separately and is not necessarily one of those layers.
        return std::make_shared<RegressionLoss<Trait>>(builder.build());
    };
    // Same steps as the dense version with ragged tensors, but the weights stay a plain tensor:
    // one weight per row, not per packed value.
    c.buildRagged = [](Network &network, RaggedTensor p, RaggedTensor y, std::optional<Tensor> weights, LossShape shape) {
        typename RegressionLoss<Trait>::Builder builder;
        builder.network(network).predictions(p).labels(y);
        if constexpr (Trait::kExampleWeights)
            if (weights.has_value())
                builder.exampleWeights(weights.value());
        setShape(builder, shape);
        return std::make_shared<RegressionLoss<Trait>>(builder.build());
    };
    return c;
}

// The table behind the sweeping tests. A class added here is covered by the gradient comparison
// and both support layer tests at once; golden values have to be added separately.
std::vector<RegressionClass> allClasses() {
    return {regressionClass<MeanSquaredErrorTrait>(),     regressionClass<MeanAbsoluteErrorTrait>(),
            regressionClass<MeanPowerErrorTrait>(),       regressionClass<AsymmetricPowerLossTrait>(),
            regressionClass<QuantileLossTrait>(),         regressionClass<ExpectileLossTrait>(),
            regressionClass<HuberLossTrait>(),            regressionClass<SmoothL1LossTrait>(),
            regressionClass<MeanAbsolutePercentageErrorTrait>()};
}

// The tolerance is relative for expected values above 1 in size and absolute below. An expected
// 1000 allows 0.01, while an expected 0 allows 0.00001 and does not demand an exact match.
void expectClose(float actual, double expected, const std::string &what) {
    EXPECT_NEAR(actual, expected, 1e-5 * std::max(1.0, std::fabs(expected))) << what;
}

}  // namespace

// Fixes the scale and sign of each formula at single points, which a comparison of gradient
// against loss cannot do: a loss and gradient that were both doubled would still agree with each
// other.
TEST(RegressionLossExpressions, GoldenValues) {
    struct Golden {
        std::string what;
        // Deferred, so the evaluation runs inside the loop below and not while the table is being
        // filled.
        std::function<std::pair<std::vector<float>, std::vector<float>>()> run;
        double loss, gradient;
    };
    // Some of the arithmetic: exponent 1.5 at distance 2 gives 2^1.5 ≈ 2.828 and slope 1.5 * √2 ≈
    // 2.121. Quantile 0.75 gives 0.75 * 2 when p is below y and 0.25 * 2 when above. Huber with
    // delta 2 at distance 3 gives 2 * (3 - 1) = 4. MAPE at y = 1, p = 20 would be 1900 percent but
    // reports 1000, while its gradient stays 100.
    const std::vector<Golden> cases = {
        {"MSE p=3 y=1", [] { return evaluate<MeanSquaredErrorTrait>({}, {3}, {1}); }, 4, 4},
        {"MAE p=3 y=1", [] { return evaluate<MeanAbsoluteErrorTrait>({}, {3}, {1}); }, 2, 1},
        {"MSE weight 0.5", [] { return evaluate<MeanSquaredErrorTrait>({}, {3}, {1}, 0.5f); }, 2, 2},
        {"MAE weight 0.5", [] { return evaluate<MeanAbsoluteErrorTrait>({}, {3}, {1}, 0.5f); }, 1, 0.5},
        {"MAE p=y", [] { return evaluate<MeanAbsoluteErrorTrait>({}, {2}, {2}); }, 0, 0},
        {"MeanPowerError k=1.5", [] { return evaluate<MeanPowerErrorTrait>({1.5f}, {3}, {1}); }, 2.8284271, 2.1213203},
        {"MeanPowerError k=1.5 below", [] { return evaluate<MeanPowerErrorTrait>({1.5f}, {1}, {3}); }, 2.8284271, -2.1213203},
        {"AsymmetricPower y-p=-1", [] { return evaluate<AsymmetricPowerLossTrait>({0.25f, 2.0f}, {2}, {1}); }, 1.5, 3},
        {"AsymmetricPower y-p=1", [] { return evaluate<AsymmetricPowerLossTrait>({0.25f, 2.0f}, {1}, {2}); }, 0.5, -1},
        {"Quantile 0.75 y-p=2", [] { return evaluate<QuantileLossTrait>({0.75f}, {1}, {3}); }, 1.5, -0.75},
        {"Quantile 0.75 y-p=-2", [] { return evaluate<QuantileLossTrait>({0.75f}, {3}, {1}); }, 0.5, 0.25},
        {"Expectile 0.75 y-p=2", [] { return evaluate<ExpectileLossTrait>({0.75f}, {1}, {3}); }, 6, -6},
        {"Expectile 0.75 y-p=-2", [] { return evaluate<ExpectileLossTrait>({0.75f}, {3}, {1}); }, 2, 2},
        {"Huber delta=1 d=1", [] { return evaluate<HuberLossTrait>({1.0f}, {2}, {1}); }, 0.5, 1},
        {"Huber delta=2 d=3", [] { return evaluate<HuberLossTrait>({2.0f}, {4}, {1}); }, 4, 2},
        {"SmoothL1 beta=2 d=1", [] { return evaluate<SmoothL1LossTrait>({2.0f}, {2}, {1}); }, 0.25, 0.5},
        {"SmoothL1 beta=1 d=1", [] { return evaluate<SmoothL1LossTrait>({1.0f}, {2}, {1}); }, 0.5, 1},
        {"MAPE y=2 p=3", [] { return evaluate<MeanAbsolutePercentageErrorTrait>({}, {3}, {2}); }, 50, 50},
        {"MAPE y=0 p=0.5", [] { return evaluate<MeanAbsolutePercentageErrorTrait>({}, {0.5f}, {0}); }, 1000, 1000},
        {"MAPE y=0 p=0", [] { return evaluate<MeanAbsolutePercentageErrorTrait>({}, {0}, {0}); }, 0, 0},
        {"MAPE y=1 p=20", [] { return evaluate<MeanAbsolutePercentageErrorTrait>({}, {20}, {1}); }, 1000, 100},
    };
    for (const Golden &c : cases) {
        const auto [loss, gradient] = c.run();
        // Stops the case before the indexing below if the evaluation returned no value.
        ASSERT_EQ(loss.size(), 1u) << c.what;
        expectClose(loss[0], c.loss, c.what + " loss");
        expectClose(gradient[0], c.gradient, c.what + " gradient");
    }
}

// Off the kinks (never at p = y, nor at a threshold), each gradient is the derivative of its loss.
TEST(RegressionLossExpressions, GradientsAreCentralDifferencesOfTheLoss) {
    // Labels of both signs and offsets of both signs reach both branches of the asymmetric losses.
    // The sizes 0.3 to 0.7 and 1.9 lie on either side of 1, the default Huber threshold, and well
    // away from it compared with the step h.
    const std::vector<float> labels = {1.0f, -0.5f, 2.0f, 0.25f};
    const std::vector<float> offsets = {0.7f, -1.9f, 0.3f, -0.4f};
    // A compromise in single precision: a much smaller step would leave the difference of two
    // nearly equal floats dominated by rounding, and a larger one would add curvature error and
    // come nearer to the kinks.
    constexpr float h = 1e-2f;
    for (const RegressionClass &c : allClasses()) {
        SCOPED_TRACE(c.word);
        std::vector<float> p, below, above;
        for (size_t i = 0; i < labels.size(); ++i) {
            p.push_back(labels[i] + offsets[i]);
            below.push_back(p.back() - h);
            above.push_back(p.back() + h);
        }
        // The points can be shifted together in one run because each loss value depends on its own
        // p and y alone.
        const auto gradient = c.evaluateDefaults(p, labels, std::nullopt).second;
        const auto lossBelow = c.evaluateDefaults(below, labels, std::nullopt).first;
        const auto lossAbove = c.evaluateDefaults(above, labels, std::nullopt).first;
        for (size_t i = 0; i < p.size(); ++i) {
            // For the squared error at offset 0.7 this is (0.71² - 0.69²) / 0.02 = 1.4, which is 2
            // * 0.7. The subtraction is done in double so that it adds no further rounding.
            const double difference = (static_cast<double>(lossAbove[i]) - lossBelow[i]) / (2.0 * h);
            EXPECT_NEAR(gradient[i], difference, 5e-3 * std::max(1.0, std::fabs(difference))) << "point " << i;
        }
    }
}

// Note [Regression losses are compound]: by class, weights and shape, which layers join the network.
TEST(RegressionLossFrame, SupportLayersByClassWeightsAndShape) {
    for (const RegressionClass &c : allClasses())
        for (const bool weighted : {false, true})
            for (const LossShape shape :
                 {LossShape::RAW, LossShape::NONE, LossShape::BATCH, LossShape::PER_EXAMPLE, LossShape::PER_OUTPUT}) {
                // Weighted combinations make sense only for classes that take weights.
                if (weighted && !c.exampleWeights)
                    continue;
                SCOPED_TRACE(c.word + (weighted ? " weighted" : "") + " shape " + std::to_string(static_cast<int>(shape)));
                Network network;
                // Weights of shape [1] mean one weight per example, although predictions and
                // labels have 12 elements each.
                const Tensor p(fp32RegressionLoss, {3, 4}), y(fp32RegressionLoss, {3, 4}), w(fp32RegressionLoss, {1});
                const std::shared_ptr<Loss> loss = c.build(network, p, y, weighted ? std::optional<Tensor>(w) : std::nullopt, shape);
                const auto &layers = network.getLayers();
                // MAPE reporting raw loss is the one combination in which the loss object is
                // itself the network's layer, with no separate support layer.
                const bool ownLayer = c.word == "MAPE" && shape == LossShape::RAW;
                // Any shape but raw adds one layer after the one that computes the loss: a Stub
                // when nothing is reported, a LossShaper otherwise. A batch loss therefore has 2
                // layers and a raw loss 1.
                const size_t reporting = shape == LossShape::RAW ? 0 : 1;
                ASSERT_EQ(layers.size(), ownLayer ? 1u : 1u + reporting);
                if (ownLayer) {
                    EXPECT_EQ(layers[0]->getId(), loss->getId());
                } else if (c.word == "MAPE") {
                    // With a reporting layer behind it, MAPE still computes its raw loss in a
                    // layer of type "MAPE", but that layer has an id different from the loss
                    // object's.
                    EXPECT_EQ(layers[0]->getLayerType(), "MAPE");
                } else {
                    EXPECT_EQ(layers[0]->getLayerType(), weighted ? "MultiInputCustomLoss" : "CustomLoss");
                }
                // Both sides are booleans, so being unequal to the negation means being equal: the
                // first layer shares the loss's id exactly when ownLayer holds.
                EXPECT_NE(layers[0]->getId() == loss->getId(), !ownLayer);
                if (shape == LossShape::NONE)
                    EXPECT_NE(std::dynamic_pointer_cast<Stub>(layers.back()), nullptr);
                if (reporting == 1 && shape != LossShape::NONE) {
                    const auto shaper = std::dynamic_pointer_cast<LossShaper>(layers.back());
                    ASSERT_NE(shaper, nullptr);
                    // The shaper must read the same raw loss tensor that the loss object exposes,
                    // or the reported loss would be detached from the computed one.
                    EXPECT_EQ(shaper->getLossInput(), loss->getRawLoss());
                    // Per-output reporting keeps the feature shape of the predictions; batch and
                    // per-example losses both have the shape [1] and differ in what happens to the
                    // batch dimension, which is not part of it.
                    const std::vector<uint64_t> reported =
                        shape == LossShape::PER_OUTPUT ? std::vector<uint64_t>{3, 4} : std::vector<uint64_t>{1};
                    EXPECT_EQ(loss->getLoss().getDimensions(), reported);
                }
                // The raw loss has one value per prediction element whatever shape is reported,
                // because any reduction happens in the later layer.
                EXPECT_EQ(loss->getRawLoss().getDimensions(), (std::vector<uint64_t>{3, 4}));
                const nlohmann::json j = loss->architectureJson();
                EXPECT_EQ(j.at("loss_shape"), c.jsonWritesShape ? nlohmann::json(shape) : nlohmann::json("raw"));
                EXPECT_EQ(j.contains("example_weights_tensor"), weighted);
            }
}

// Ragged losses: per-row weights come through a converter and a broadcast, the raw loss is one
// value per packed value on the predictions' partition, and the ragged shaper or a stub reports it.
TEST(RegressionLossFrame, RaggedSupportLayersByClassWeightsAndShape) {
    // Per-output is missing from the shapes on purpose: a ragged loss refuses it, as the next test
    // checks.
    for (const RegressionClass &c : allClasses())
        for (const bool weighted : {false, true})
            for (const LossShape shape : {LossShape::RAW, LossShape::NONE, LossShape::BATCH, LossShape::PER_EXAMPLE}) {
                if (weighted && !c.exampleWeights)
                    continue;
                SCOPED_TRACE(c.word + (weighted ? " weighted" : "") + " shape " + std::to_string(static_cast<int>(shape)));
                Network network;
                // Room for 12 packed values of 4 features. Building the labels with withValues
                // puts them on the same partition, which the builder insists on.
                const RaggedTensor p(fp32RegressionLoss, {4}, 3, 12, DataType::UINT32);
                const RaggedTensor y = p.withValues(Tensor(fp32RegressionLoss, {12, 4}));
                const std::shared_ptr<Loss> loss = c.buildRagged(
                    network, p, y, weighted ? std::optional<Tensor>(Tensor(fp32RegressionLoss, {1})) : std::nullopt,
                    shape);
                std::vector<std::string> types;
                for (const auto &layer : network.getLayers())
                    types.push_back(layer->getLayerType());
                std::vector<std::string> expected;
                // The layer order is part of the expectation. The two weight layers come first
                // because the loss layer takes their result as an input.
                if (weighted)
                    expected = {"TypeConverter", "SegmentedBroadcast"};
                expected.push_back("RaggedCustomLoss");
                if (shape == LossShape::NONE)
                    expected.push_back("Stub");
                if (shape == LossShape::BATCH || shape == LossShape::PER_EXAMPLE)
                    expected.push_back("RaggedLossShaper");
                EXPECT_EQ(types, expected);
                // The loss layer follows the two weight layers when there are any, hence index 2
                // or 0. MAPE gets a RaggedCustomLoss here too and has no layer of its own type.
                const auto raw = std::dynamic_pointer_cast<RaggedCustomLoss>(network.getLayers()[weighted ? 2 : 0]);
                ASSERT_NE(raw, nullptr);
                EXPECT_TRUE(raw->getRaggedRawLoss().sharesPartitionWith(p));
                EXPECT_EQ(loss->getRawLoss(), raw->getRawLoss());
                // Prediction values, label values and the partition token make 3; the broadcast
                // weights make 4.
                EXPECT_EQ(raw->getLossInputTensors().size(), weighted ? 4u : 3u);
                if (shape == LossShape::BATCH || shape == LossShape::PER_EXAMPLE) {
                    const auto shaper = std::dynamic_pointer_cast<RaggedLossShaper>(network.getLayers().back());
                    EXPECT_EQ(loss->getLoss(), shaper->getLossOutput());
                    // The two enums are compared by number, so batch and per-example must keep
                    // matching values in both.
                    EXPECT_EQ(static_cast<int>(shaper->getOutputLossType()), static_cast<int>(shape));
                }
                const nlohmann::json j = loss->architectureJson();
                EXPECT_EQ(j.at("loss_shape"), nlohmann::json(shape));
                EXPECT_TRUE(j.contains("ragged_raw_loss"));
            }
}

// Every check of a ragged loss runs before its first support layer joins the network.
TEST(RegressionLossFrame, RaggedLossesAreCheckedBeforeAnyLayer) {
    // The network starts empty and is shared by the refusals below, so a layer left behind by any
    // of them would show up in the last check.
    Network network;
    const RaggedTensor p(fp32RegressionLoss, {4}, 3, 12, DataType::UINT32);
    const RaggedTensor y = p.withValues(Tensor(fp32RegressionLoss, {12, 4}));
    // Same type, sizes and capacity as p, but a partition of its own. Equal sizes are not enough,
    // as the layer cannot tell from them that the rows line up.
    const RaggedTensor other(fp32RegressionLoss, {4}, 3, 12, DataType::UINT32);
    EXPECT_EQ(thrownText([&] { HuberLoss::Builder().network(network).predictions(p).labels(y).reportsPerOutputLoss().build(); }),
              "HuberLoss LossShape::PER_OUTPUT is undefined for ragged sequences.");
    EXPECT_EQ(thrownText([&] { MAE::Builder().network(network).predictions(p).labels(other).build(); }),
              "MAE ragged predictions and labels must use the exact same row partition.");
    EXPECT_EQ(thrownText([&] {
                  MSE::Builder()
                      .network(network)
                      .predictions(p)
                      .labels(y)
                      .exampleWeights(Tensor(fp32RegressionLoss, {4}))
                      .build();
              }),
              "MSE ragged example_weights must have dimensions [1] for one scalar weight per logical row.");
    // The weights are valid here, so a late check of the loss type would already have added the
    // converter and broadcast layers. The first 12 characters are compared, just the word
    // "Unsupported" and the space after it.
    EXPECT_EQ(thrownText([&] {
                  MSE::Builder()
                      .network(network)
                      .predictions(p)
                      .labels(y)
                      .exampleWeights(Tensor(fp32RegressionLoss, {1}))
                      .lossDataType(DataType::BF16)
                      .build();
              }).substr(0, 12),
              "Unsupported ");
    EXPECT_TRUE(network.getLayers().empty());
}

// A ragged loss's own document rebuilds its support layers through its builder.
TEST(RegressionLossJson, RaggedLossDocumentRebuildsItsSupportLayers) {
    // The inputs are real network layers in this test, not loose tensors, because deserialize
    // receives nothing but the document and the network and has to find them there.
    Network network;
    const RaggedTensor p = RaggedNetworkInput::Builder()
                               .network(network)
                               .name("p")
                               .valuesDataType(fp32RegressionLoss)
                               .trailingDimensions({2})
                               .maxTotalValues(12)
                               .batchSize(3)
                               .build();
    const RaggedTensor y = RaggedNetworkInput::Builder()
                               .network(network)
                               .name("y")
                               .valuesDataType(fp32RegressionLoss)
                               .trailingDimensions({2})
                               .partition(p)
                               .build();
    const Tensor w = NetworkInput::Builder()
                         .network(network)
                         .name("w")
                         .dimensions({1})
                         .dataType(fp32RegressionLoss)
                         .build()
                         .getFeatureOutput()
                         .value();
    // Counting the layers before and after building the loss lets the index arithmetic below work
    // without assuming how many layers the inputs take.
    const size_t inputs = network.getLayers().size();
    // Sets each option that the document has to carry: weights, quantile, loss weight and a shape
    // other than the default batch.
    const QuantileLoss loss =
        QuantileLoss::Builder().network(network).predictions(p).labels(y).exampleWeights(w).quantile(0.25f).lossWeight(2.0f).reportsPerExampleLoss().build();
    const size_t added = network.getLayers().size() - inputs;
    nlohmann::json j = loss.architectureJson();
    Loss::deserialize(j, &network);
    ASSERT_EQ(network.getLayers().size(), inputs + 2 * added);
    // The rebuilt group starts at inputs + added. Its first two layers prepare the weights, so the
    // loss layer is at offset 2, the same position as in the weighted sweep above.
    const auto rebuilt = std::dynamic_pointer_cast<RaggedCustomLoss>(network.getLayers()[inputs + added + 2]);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->getLossWeight(), 2.0f);
    EXPECT_NE(std::dynamic_pointer_cast<RaggedLossShaper>(network.getLayers().back()), nullptr);
    // The loader has its own message for this shape, which differs from the one the builder gives.
    j["loss_shape"] = "per_output";
    EXPECT_EQ(thrownText([&] { Loss::deserialize(j, &network); }), "Serialized ragged QuantileLoss cannot use LossShape::PER_OUTPUT.");
}

// Goes through the refusals of dense losses: direct stamping, documents, tensors that do not fit,
// and parameter ranges. The mse built first supplies the raw document that is then altered.
TEST(RegressionLossFrame, Refusals) {
    Network network;
    const Tensor p(fp32RegressionLoss, {3}), y(fp32RegressionLoss, {3});
    // The loss weight may be set repeatedly and the last value counts. Parameters such as the
    // level of AsymmetricPowerLoss further down may be set once.
    const MSE mse = MSE::Builder().network(network).predictions(p).labels(y).lossWeight(1.0f).lossWeight(2.0f).build();
    EXPECT_EQ(mse.getLossWeight(), 2.0f);
    EXPECT_EQ(thrownText([&] { mse.stamp({}, nullptr, nullptr, p, false); }),
              "MSE is a compound API loss and should not be stamped directly.");
    EXPECT_EQ(thrownText([] { MSE::Builder().lossWeight(NAN); }), "Loss weight must be finite.");
    nlohmann::json j = mse.architectureJson();
    j["version"] = "1.1.0";
    EXPECT_EQ(thrownText([&] { MSE::deserialize(j, &network); }), "Unsupported version in MSE::deserialize: 1.1.0");
    // The version is restored before the layer type is changed, so each refusal has a single
    // cause.
    j["version"] = "1.0.0";
    j["layer_type"] = "mae";
    EXPECT_EQ(thrownText([&] { MSE::deserialize(j, &network); }), "Layer type mismatch in MSE::deserialize: mae");

    // Taken after mse has added its layers. The three failed builds that follow must leave this
    // count as it is.
    const size_t before = network.getLayers().size();
    EXPECT_EQ(thrownText([&] { HuberLoss::Builder().network(network).predictions(p).labels(Tensor(DataType::INT32, {3})).build(); }),
              "Unsupported HuberLoss label dtype: int32");
    // Two weights fit neither allowed form: [1] for one weight per example, or [3] to match the
    // predictions.
    EXPECT_EQ(thrownText([&] {
                  MSE::Builder()
                      .network(network)
                      .predictions(p)
                      .labels(y)
                      .exampleWeights(Tensor(fp32RegressionLoss, {2}))
                      .build();
              }),
              "MSE example_weights dimensions must be [1] for per-example weights or match predictions dimensions.");
    EXPECT_EQ(thrownText([&] { MSE::Builder().network(network).predictions(p).labels(y).exampleWeights(p).build(); }),
              "MSE example_weights tensor must be distinct from predictions and labels.");
    EXPECT_EQ(network.getLayers().size(), before);

    EXPECT_TRUE(isFailedCheck(thrownText([] { MeanPowerError::Builder().exponent(0.5f); }),
                              "std::isfinite(_exponent) && _exponent >= 1.0f"));
    // The quantile interval is open, so exactly 1 is refused; an exponent of exactly 1, by
    // contrast, is within the bound checked above.
    EXPECT_TRUE(isFailedCheck(thrownText([] { QuantileLoss::Builder().quantile(1.0f); }), "_quantile > 0.0f && _quantile < 1.0f"));
    // NaN needs no check of its own because every ordered comparison with it is false, so it fails
    // "value > 0".
    EXPECT_TRUE(isFailedCheck(thrownText([] { HuberLoss::Builder().delta(NAN); }), "value > 0.0f"));
    // Setting the same valid value again is still refused: the check asks whether a level was set,
    // not whether it changed.
    EXPECT_TRUE(isFailedCheck(thrownText([] { AsymmetricPowerLoss::Builder().level(0.5f).level(0.5f); }), "!this->_level.has_value()"));
    // The classes refuse a loss type in different ways. HuberLoss fails a condition check, whereas
    // MSE in the next statement throws a message that names the type.
    EXPECT_TRUE(isFailedCheck(thrownText([] { HuberLoss::Builder().lossDataType(DataType::BF16); }),
                              "lossDataType == DataType::FP16 || lossDataType == DataType::FP32"));
    EXPECT_TRUE(VexaTest::startsWith(thrownText([] { MSE::Builder().lossDataType(DataType::FP64); }), "Unsupported MSE loss dtype: fp64"));

    // No exponent is set, so the value read back is the default of 1.5. A bad exponent in a
    // document gets a readable message, not the failed condition that the setter produces.
    nlohmann::json power = MeanPowerError::Builder().network(network).predictions(p).labels(y).build().architectureJson();
    EXPECT_EQ(power.at("exponent"), 1.5);
    power["exponent"] = 0.5;
    EXPECT_EQ(thrownText([&] { MeanPowerError::deserialize(power, &network); }),
              "MeanPowerError exponent must be finite and greater than or equal to 1.0.");
}

// Pins what a loss chooses when little is set: the batch shape, the default parameters, and a loss
// type derived from the predictions.
TEST(RegressionLossFrame, DefaultsAndMemory) {
    Network network;
    const MSE mse = MSE::Builder()
                        .network(network)
                        .predictions(Tensor(fp32RegressionLoss, {10}))
                        .labels(Tensor(fp32RegressionLoss, {10}))
                        .build();
    EXPECT_EQ(mse.getLossShape(), LossShape::BATCH);
    const VexaImplementation::TensorPlacement gpu(VexaImplementation::TensorPlacement::MemDevices::GPU, 0);
    // The shaper's share is asked from its own builder, unbuilt and without a network, and added
    // to the expected total. A change to the shaper's memory then does not break the figure for
    // the loss itself.
    const uint64_t shaper = LossShaper::Builder().lossInput(mse.getRawLoss()).reportsBatchLoss().getFirstInstanceMemRequirementInBytes(32, gpu);
    EXPECT_EQ(mse.getFirstInstanceMemRequirementInBytes(32, gpu), 5124u + shaper);
    EXPECT_EQ(mse.getFirstInstanceMemRequirementInBytes(0, gpu), 4u);

    const HuberLoss half = HuberLoss::Builder().network(network).predictions(Tensor(DataType::FP16, {2})).labels(Tensor(DataType::FP16, {2})).build();
    EXPECT_EQ(half.getLossDataType(), DataType::FP16);
    EXPECT_EQ(half.getParameters()[0], 1.0f);
    // FP16 predictions keep an FP16 loss, but BF16 predictions move it up to FP32, since BF16 is
    // not an accepted loss type.
    const MAE bf16 = MAE::Builder()
                         .network(network)
                         .predictions(Tensor(DataType::BF16, {2}))
                         .labels(Tensor(fp32RegressionLoss, {2}))
                         .build();
    EXPECT_EQ(bf16.getLossDataType(), DataType::FP32);
}

// Note [Regression losses are compound]: a saved network holds only the support layers, and
// reading them back gives the same layer list; a loss's own document rebuilds its support layers.
TEST(RegressionLossJson, SupportLayersRoundTripAndALossDocumentRebuildsThem) {
    Network network("saved");
    const Tensor p = VexaTest::networkInput(network, "p", {4}, fp32RegressionLoss);
    const Tensor y = VexaTest::networkInput(network, "y", {4}, fp32RegressionLoss);
    // The returned object is dropped at once. Its support layers belong to the network and remain,
    // as the layer list below confirms.
    MSE::Builder().network(network).predictions(p).labels(y).build();
    const HuberLoss huber = HuberLoss::Builder().network(network).predictions(p).labels(y).delta(2.0f).reportsPerExampleLoss().build();
    const MAPE mape = MAPE::Builder().network(network).predictions(p).labels(y).reportsRawLoss().build();
    auto typesOf = [](const Network &n) {
        std::vector<std::string> types;
        for (const auto &layer : n.getLayers())
            types.push_back(layer->getLayerType());
        return types;
    };
    // Each loss contributes a computing layer followed by its shaper, in the order the losses were
    // built. MAPE reports raw loss, so it ends the list with no shaper.
    EXPECT_EQ(typesOf(network), (std::vector<std::string>{"NetworkInput", "NetworkInput", "CustomLoss", "LossShaper",
                                                          "CustomLoss", "LossShaper", "MAPE"}));

    Network loaded("loaded");
    // Left null, because the layers in this network load from their JSON alone.
    std::shared_ptr<vexa_file::TarReader> noArchive;
    // Replays the layers in network order, so that the producer of a tensor exists before a layer
    // that reads it.
    for (const auto &layer : network.getLayers())
        Layer::deserialize(noArchive, layer->architectureJson(), &loaded);
    EXPECT_EQ(typesOf(loaded), typesOf(network));
    // Index 5 is the shaper of the Huber loss and index 4 its CustomLoss. The shaper must be
    // joined to the loaded layer's output, not to a tensor of the first network.
    const auto loadedShaper = std::dynamic_pointer_cast<LossShaper>(loaded.getLayers()[5]);
    ASSERT_NE(loadedShaper, nullptr);
    EXPECT_EQ(loadedShaper->getOutputLossType(), LossShaper::OutputLossType::PER_EXAMPLE);
    EXPECT_EQ(loadedShaper->getLossInput(), loaded.getLayers()[4]->getAllOutputTensors().at(0));

    const size_t before = loaded.getLayers().size();
    nlohmann::json document = huber.architectureJson();
    EXPECT_EQ(document.at("loss_shape"), "per_example");
    EXPECT_EQ(document.at("delta"), 2.0);
    // Unlike the loop above, which restores support layers one at a time, this single document
    // runs the Huber builder again and adds two layers, the CustomLoss and its shaper.
    Loss::deserialize(document, &loaded);
    ASSERT_EQ(loaded.getLayers().size(), before + 2);
    EXPECT_EQ(loaded.getLayers()[before]->getLayerType(), "CustomLoss");
    EXPECT_EQ(std::dynamic_pointer_cast<LossShaper>(loaded.getLayers()[before + 1])->getOutputLossType(),
              LossShaper::OutputLossType::PER_EXAMPLE);
    (void)mape;
}

// Runs forward and backward on a batch of two examples with three outputs each, then compares the
// reported losses and the gradient that reaches the producer of the predictions with values
// computed here.
TEST(RegressionLossOnGpu, HuberTrainsThroughItsCustomLossAndMapeStampsItsOwnLayer) {
    constexpr uint32_t kBatch = 2;
    PlacementTest::Graph graph;
    const Tensor x = graph.input("p", {3});
    const Tensor y = graph.input("y", {3});
    // The relay puts a layer between the input and the losses. It is looked up below as
    // BindingCopyLayer, and its bound error input is where the Huber gradient is read.
    const Tensor p = graph.relay(x, false, true);
    const HuberLoss huber = HuberLoss::Builder().network(graph.network).predictions(p).labels(y).lossWeight(0.5f).build();
    const MAPE mape = MAPE::Builder().network(graph.network).predictions(p).labels(y).reportsRawLoss().build();
    graph.output("huber", huber.getLoss());
    graph.output("mape", mape.getLoss());
    // The differences p - y are 0.5, 2, -3, 0, 0.5 and 2, which cover the quadratic part, both
    // linear sides and the zero point at the default delta of 1.
    const std::vector<float> pv = {0.5f, 3.0f, -2.0f, 1.0f, 1.5f, 4.0f}, yv = {0, 1, 1, 1, 1, 2};
    ApiLossesTest::StampedRun run(graph.network, kBatch, true, {huber.getRawLoss()});
    ASSERT_NE(ApiLossesTest::findLayer<VexaImplementation::MeanAbsolutePercentageError>(run.stamp()), nullptr);
    auto *producer = ApiLossesTest::findLayer<PlacementTest::BindingCopyLayer>(run.stamp());
    ASSERT_NE(producer, nullptr);
    run.send({{"p", ApiLossesTest::hostFloats({kBatch, 3}, pv)}, {"y", ApiLossesTest::hostFloats({kBatch, 3}, yv)}});
    double batchLoss = 0;
    std::vector<float> expectedGradient;
    for (size_t i = 0; i < pv.size(); ++i) {
        const double d = pv[i] - yv[i];
        // Before weighting the terms are 0.125, 1.5, 2.5, 0, 0.125 and 1.5, together 5.75. The
        // weight of 0.5 makes that 2.875.
        batchLoss += 0.5 * (std::fabs(d) <= 1 ? 0.5 * d * d : std::fabs(d) - 0.5);
        // The weight scales the gradient as well, giving 0.25, 0.5, -0.5, 0, 0.25 and 0.5. There
        // is no division by the batch size here, unlike in the reported loss.
        expectedGradient.push_back(static_cast<float>(0.5 * (std::fabs(d) <= 1 ? d : (d > 0 ? 1 : -1))));
    }
    // The batch loss sums over the three outputs and averages over the two examples: 2.875 / 2 =
    // 1.4375.
    expectClose(run.output("huber").at(0), batchLoss / kBatch, "batch Huber loss");
    ASSERT_TRUE(producer->boundErrorInput.has_value());
    const std::vector<float> gradient = VexaTest::readTensor<float>(producer->boundErrorInput.value());
    for (size_t i = 0; i < pv.size(); ++i)
        expectClose(gradient[i], expectedGradient[i], "gradient " + std::to_string(i));
    // Element 1 of the raw output is the second output of the first example: 100 * |3 - 1| / 1 =
    // 200. The Huber weight has no part in it.
    expectClose(run.output("mape").at(1), 200.0, "MAPE p=3 y=1");
}
