// The binary and categorical focal losses: golden values, gradients against central differences of a
// double host loss, the refusals of their parameters, and the support layer they add.
#include "DeepLearning/Api/Layers/Loss/BinaryFocalLoss.h"
#include "DeepLearning/Api/Layers/Loss/CategoricalFocalLoss.h"
#include "DeepLearning/Api/Layers/Loss/CustomLoss.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"

#include "Layers/ExpressionPieces/ExpressionPiecesSupport.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace Vexa;
using VexaImplementation::DataType;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

namespace {

constexpr DataType fp32FocalLoss = DataType::FP32;

Tensor inputFocalLoss(Network &network, const std::string &name, std::vector<uint64_t> dims,
                      DataType type = fp32FocalLoss) {
    return NetworkInput::Builder().network(network).name(name).dimensions(dims).dataType(type).build().getFeatureOutput().value();
}

/// The loss and gradient of a built loss's expressions over one example of `classes` values.
template <typename L>
std::pair<std::vector<float>, std::vector<float>> evaluate(const L &loss, const std::vector<float> &p, const std::vector<float> &y) {
    using namespace ExpressionPiecesTest;
    const TensorMap inputs{{"predictions", fp32Tensor({1, p.size()}, p)}, {"labels", fp32Tensor({1, y.size()}, y)}};
    auto run = [&](const VexaImplementation::DynamicExpression &expression, const std::string &name) {
        return readFloats(runBuilder([&](const TensorMap &in, const TensorMap &, VexaImplementation::Stream &stream) {
                              return expression.build(in, {}, stream);
                          },
                                     inputs)
                              .at(name));
    };
    return {run(loss.makeLossExpression(), "loss"), run(loss.makeGradientExpression(), "predictions_grad")};
}

double binaryFocalHost(double x, double y, double gamma, double alpha) {
    const double b = std::max(x, 0.0) - x * y + std::log1p(std::exp(-std::fabs(x)));
    const double alphaT = y * alpha + (1 - y) * (1 - alpha);
    return alphaT * b * std::pow(1 - std::exp(-b), gamma);
}

double categoricalFocalHost(const std::vector<double> &z, const std::vector<double> &y, double gamma, double alpha) {
    double top = z[0];
    for (double v : z)
        top = std::max(top, v);
    double sum = 0;
    for (double v : z)
        sum += std::exp(v - top);
    double loss = 0;
    for (size_t c = 0; c < z.size(); ++c) {
        const double logP = z[c] - top - std::log(sum);
        loss += -alpha * y[c] * std::pow(1 - std::exp(logP), gamma) * logP;
    }
    return loss;
}

/// One configuration: a loss over `classes` values and its host loss of one example.
struct FocalCase {
    std::string what;
    std::function<std::pair<std::vector<float>, std::vector<float>>(const std::vector<float> &, const std::vector<float> &)> gpu;
    std::function<double(const std::vector<double> &, const std::vector<double> &)> host;
    std::vector<float> p, y;
};

}  // namespace

TEST(FocalLossExpressions, GoldenValues) {
    Network network;
    const Tensor x = inputFocalLoss(network, "x", {1}), y = inputFocalLoss(network, "y", {1});
    const BinaryFocalLoss binary = BinaryFocalLoss::Builder().network(network).predictions(x).labels(y).build();
    EXPECT_NEAR(evaluate(binary, {0.0f}, {1.0f}).first[0], 0.0433217, 1e-6);
    const BinaryFocalLoss half =
        BinaryFocalLoss::Builder().network(network).predictions(x).labels(y).focusingParameter(0.0f).alpha(0.5f).build();
    EXPECT_NEAR(evaluate(half, {1.5f}, {0.0f}).first[0], 0.5 * (1.5 + std::log1p(std::exp(-1.5))), 1e-6);

    const Tensor z = inputFocalLoss(network, "z", {2}), t = inputFocalLoss(network, "t", {2});
    const CategoricalFocalLoss categorical = CategoricalFocalLoss::Builder().network(network).predictions(z).labels(t).build();
    const auto [loss, gradient] = evaluate(categorical, {0.3f, 0.3f}, {1.0f, 0.0f});
    EXPECT_NEAR(loss[0], 0.173287, 1e-6);
    EXPECT_NEAR(loss[1], 0.0, 1e-7);
    // gamma 0 and alpha 1: plain cross entropy with logits, whose gradient is p - y.
    const CategoricalFocalLoss plain =
        CategoricalFocalLoss::Builder().network(network).predictions(z).labels(t).focusingParameter(0.0f).build();
    const auto plainGradient = evaluate(plain, {1.0f, -1.0f}, {0.0f, 1.0f}).second;
    const double p0 = 1.0 / (1.0 + std::exp(-2.0));
    EXPECT_NEAR(plainGradient[0], p0, 1e-6);
    EXPECT_NEAR(plainGradient[1], (1.0 - p0) - 1.0, 1e-6);
    (void)gradient;
}

TEST(FocalLossExpressions, GradientsAreCentralDifferencesOfTheHostLoss) {
    Network network;
    const Tensor x = inputFocalLoss(network, "x", {3}), y = inputFocalLoss(network, "y", {3});
    const BinaryFocalLoss binary = BinaryFocalLoss::Builder().network(network).predictions(x).labels(y).alpha(0.7f).build();
    const BinaryFocalLoss binaryGamma3 =
        BinaryFocalLoss::Builder().network(network).predictions(x).labels(y).focusingParameter(3.0f).build();
    const CategoricalFocalLoss categorical = CategoricalFocalLoss::Builder().network(network).predictions(x).labels(y).alpha(0.5f).build();
    const CategoricalFocalLoss softCategorical =
        CategoricalFocalLoss::Builder().network(network).predictions(x).labels(y).focusingParameter(1.5f).build();
    auto binaryHost = [](double gamma, double alpha) {
        return [=](const std::vector<double> &p, const std::vector<double> &t) {
            double total = 0;
            for (size_t i = 0; i < p.size(); ++i)
                total += binaryFocalHost(p[i], t[i], gamma, alpha);
            return total;
        };
    };
    auto categoricalHost = [](double gamma, double alpha) {
        return [=](const std::vector<double> &p, const std::vector<double> &t) { return categoricalFocalHost(p, t, gamma, alpha); };
    };
    const std::vector<FocalCase> cases = {
        {"binary", [&](auto &p, auto &t) { return evaluate(binary, p, t); }, binaryHost(2.0, 0.7), {0.4f, -1.3f, 2.2f}, {1.0f, 0.0f, 1.0f}},
        {"binary gamma 3", [&](auto &p, auto &t) { return evaluate(binaryGamma3, p, t); }, binaryHost(3.0, 0.25), {0.4f, -1.3f, 2.2f},
         {0.0f, 1.0f, 1.0f}},
        {"categorical", [&](auto &p, auto &t) { return evaluate(categorical, p, t); }, categoricalHost(2.0, 0.5), {0.4f, -1.3f, 2.2f},
         {0.0f, 1.0f, 0.0f}},
        {"categorical soft labels", [&](auto &p, auto &t) { return evaluate(softCategorical, p, t); }, categoricalHost(1.5, 1.0),
         {0.4f, -1.3f, 2.2f}, {0.2f, 0.5f, 0.3f}},
    };
    constexpr double h = 1e-4;
    for (const FocalCase &c : cases) {
        SCOPED_TRACE(c.what);
        const auto [loss, gradient] = c.gpu(c.p, c.y);
        const std::vector<double> p(c.p.begin(), c.p.end()), t(c.y.begin(), c.y.end());
        double total = 0;
        for (float v : loss)
            total += v;
        EXPECT_NEAR(total, c.host(p, t), 1e-5 * std::max(1.0, std::fabs(c.host(p, t))));
        for (size_t j = 0; j < p.size(); ++j) {
            std::vector<double> above = p, below = p;
            above[j] += h;
            below[j] -= h;
            const double difference = (c.host(above, t) - c.host(below, t)) / (2 * h);
            EXPECT_NEAR(gradient[j], difference, 1e-3 * std::max(1.0, std::fabs(difference))) << "class " << j;
        }
    }
}

TEST(FocalLossFrame, RefusalsAndSupportLayer) {
    Network network;
    const Tensor x = inputFocalLoss(network, "x", {4}), y = inputFocalLoss(network, "y", {4});
    const size_t before = network.getLayers().size();
    EXPECT_TRUE(isFailedCheck(thrownText([&] { BinaryFocalLoss::Builder().network(network).predictions(x).labels(y).alpha(1.5f).build(); }),
                              "alpha >= 0.0f && alpha <= 1.0f"));
    EXPECT_TRUE(isFailedCheck(
        thrownText([&] { BinaryFocalLoss::Builder().network(network).predictions(x).labels(y).focusingParameter(-1.0f).build(); }),
        "gamma >= 0.0f"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { CategoricalFocalLoss::Builder().network(network).predictions(x).labels(y).alpha(-0.1f).build(); }),
                              "alpha >= 0.0f"));
    const Tensor x2 = inputFocalLoss(network, "x2", {2, 3}), y2 = inputFocalLoss(network, "y2", {2, 3});
    EXPECT_TRUE(isFailedCheck(thrownText([&] { CategoricalFocalLoss::Builder().network(network).predictions(x2).labels(y2).build(); }),
                              "_predictions.value().getDimensions().size() == 1"));
    const Tensor ints = inputFocalLoss(network, "ints", {4}, DataType::INT32);
    EXPECT_EQ(thrownText([&] { BinaryFocalLoss::Builder().network(network).predictions(ints).labels(y).build(); }),
              "Unsupported BinaryFocalLoss predictions dtype: int32");
    EXPECT_EQ(network.getLayers().size(), before + 3);

    const CategoricalFocalLoss loss = CategoricalFocalLoss::Builder().network(network).predictions(x).labels(y).alpha(3.0f).reportsPerOutputLoss().build();
    EXPECT_EQ(network.getLayers()[before + 3]->getLayerType(), "CustomLoss");
    EXPECT_EQ(loss.getLoss().getDimensions(), (std::vector<uint64_t>{4}));
    const nlohmann::json j = loss.architectureJson();
    EXPECT_EQ(j.at("layer_type"), "categorical_focal_loss");
    EXPECT_EQ(j.at("alpha"), 3.0);
    EXPECT_EQ(j.at("gamma"), 2.0);
}

// Ragged class scores: a ragged custom loss and the ragged reporting; the parameters are checked on
// this road too, and its refusals add nothing.
TEST(FocalLossFrame, RaggedCategoricalFocalLoss) {
    Network network("ragged");
    auto scores = [&](const std::string &name, uint64_t classes) {
        return RaggedNetworkInput::Builder()
            .network(network)
            .name(name)
            .valuesDataType(fp32FocalLoss)
            .offsetsDataType(DataType::UINT32)
            .trailingDimensions({classes})
            .maxTotalValues(12)
            .batchSize(3)
            .build();
    };
    const RaggedTensor z = scores("z", 5), one = scores("one", 1);
    const RaggedTensor t = z.withValues(inputFocalLoss(network, "t", {12, 5}));
    const size_t inputs = network.getLayers().size();
    EXPECT_TRUE(isFailedCheck(thrownText([&] { CategoricalFocalLoss::Builder().network(network).predictions(z).labels(t).alpha(-1.0f).build(); }),
                              "alpha >= 0.0f"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] {
                                  CategoricalFocalLoss::Builder()
                                      .network(network)
                                      .predictions(one)
                                      .labels(one.withValues(Tensor(fp32FocalLoss, {12, 1})))
                                      .build();
                              }),
                              "predictions.getTrailingDimensions().back() > 1"));
    EXPECT_EQ(thrownText([&] { CategoricalFocalLoss::Builder().network(network).predictions(z).labels(t).reportsPerOutputLoss().build(); }),
              "CategoricalFocalLoss LossShape::PER_OUTPUT is undefined for ragged sequences.");
    ASSERT_EQ(network.getLayers().size(), inputs);
    CategoricalFocalLoss::Builder().network(network).predictions(z).labels(t).reportsPerExampleLoss().build();
    ASSERT_EQ(network.getLayers().size(), inputs + 2);
    EXPECT_EQ(network.getLayers()[inputs]->getLayerType(), "RaggedCustomLoss");
    EXPECT_EQ(network.getLayers()[inputs + 1]->getLayerType(), "RaggedLossShaper");
}

// Binary focal: ragged values of any trailing shape on one row partition; no per-output loss.
TEST(FocalLossFrame, RaggedBinaryFocalLossAndNoPerOutputLoss) {
    Network network("ragged");
    const RaggedTensor x = RaggedNetworkInput::Builder()
                               .network(network)
                               .name("x")
                               .valuesDataType(fp32FocalLoss)
                               .offsetsDataType(DataType::UINT32)
                               .maxTotalValues(12)
                               .batchSize(3)
                               .build();
    const RaggedTensor y = x.withValues(inputFocalLoss(network, "y", {12}, DataType::UINT8));
    const size_t inputs = network.getLayers().size();
    EXPECT_TRUE(isFailedCheck(thrownText([&] { BinaryFocalLoss::Builder().network(network).predictions(x).labels(y).alpha(2.0f).build(); }),
                              "alpha >= 0.0f && alpha <= 1.0f"));
    const Tensor d = inputFocalLoss(network, "d", {3}), e = inputFocalLoss(network, "e", {3});
    EXPECT_TRUE(isFailedCheck(thrownText([&] { BinaryFocalLoss::Builder().network(network).predictions(d).labels(e).reportsPerOutputLoss().build(); }),
                              "_lossShape.value() == LossShape::NONE || _lossShape.value() == LossShape::BATCH || "
                              "_lossShape.value() == LossShape::PER_EXAMPLE || _lossShape.value() == LossShape::RAW"));
    const size_t before = network.getLayers().size();
    EXPECT_EQ(before, inputs + 2);
    BinaryFocalLoss::Builder().network(network).predictions(x).labels(y).build();
    ASSERT_EQ(network.getLayers().size(), before + 2);
    EXPECT_EQ(network.getLayers()[before]->getLayerType(), "RaggedCustomLoss");
    EXPECT_EQ(network.getLayers()[before + 1]->getLayerType(), "RaggedLossShaper");
}
