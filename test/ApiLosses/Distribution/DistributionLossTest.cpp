// The distribution losses: every member's expressions against a double host reference (values, and
// gradients against central differences of that reference), golden values, the support layers
// they add, refusals, their JSON, and one of them trained behind a fully connected layer.
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Loss/CustomLoss.h"
#include "DeepLearning/Api/Layers/Loss/GammaNLLLoss.h"
#include "DeepLearning/Api/Layers/Loss/GaussianNLLLoss.h"
#include "DeepLearning/Api/Layers/Loss/LaplaceNLLLoss.h"
#include "DeepLearning/Api/Layers/Loss/LossExampleWeights.h"
#include "DeepLearning/Api/Layers/Loss/NegativeBinomialNLLLoss.h"
#include "DeepLearning/Api/Layers/Loss/PoissonNLLLoss.h"
#include "DeepLearning/Api/Layers/Loss/StudentTNLLLoss.h"
#include "DeepLearning/Api/Layers/Loss/TweedieLoss.h"
#include "DeepLearning/Api/Layers/Loss/LossShaper.h"
#include "DeepLearning/Api/Layers/Loss/MultiInputCustomLoss.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/Stub.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"

#include "ApiLosses/StampedRun.h"
#include "Layers/ExpressionPieces/ExpressionPiecesSupport.h"
#include "Placement/PlacementTestLayers.h"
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

constexpr DataType fp32 = DataType::FP32;

/// The loss and, by role, the gradients at n points (an absent role or the target: empty).
struct Evaluated {
    // One loss value per point, as the expressions are evaluated without any reduction.
    std::vector<float> loss;
    // Indexed like the trait's roles. Leaving the target and absent roles as empty vectors keeps
    // the indices aligned and lets a caller skip them with empty().
    std::vector<std::vector<float>> gradients;
};

/// Runs `Trait`'s two expressions on the GPU; `points` holds n values per role (empty: absent).
template <typename Trait>
Evaluated evaluate(DistributionValues values, const std::vector<std::vector<float>> &points,
                   std::optional<float> weight = std::nullopt) {
    using namespace ExpressionPiecesTest;
    using Loss = DistributionLoss<Trait>;
    // The first role is the predictions and must be given, since its length sets the number of
    // points for the inputs and the weights.
    const uint64_t n = points[0].size();
    TensorMap inputs;
    for (size_t role = 0; role < points.size(); ++role) {
        // Whether a role takes part is decided by the data and overrides what the passed values
        // say. That is how one configuration serves both the fixed and the learned degrees of
        // freedom of Student-t: the fourth vector is empty or it is not.
        values.present[role] = !points[role].empty();
        if (values.present[role])
            inputs.emplace(Trait::kRoles[role].inputName, fp32Tensor({n, 1}, points[role]));
    }
    // The single weight is repeated for each of the n points, so it scales every loss and gradient
    // alike. Without a weight the input is left out and the expressions are made without it.
    if (weight.has_value())
        inputs.emplace("example_weights", fp32Tensor({n, 1}, std::vector<float>(n, weight.value())));
    // Both expressions run over the same input map, so loss and gradients belong to the same
    // points.
    auto run = [&](const VexaImplementation::DynamicExpression &expression) {
        return runBuilder([&](const TensorMap &in, const TensorMap &, VexaImplementation::Stream &stream) {
            return expression.build(in, {}, stream);
        },
                          inputs);
    };
    // The gradient expression wants a type for each role the member can have, including roles that
    // are absent in this run.
    std::array<DataType, Loss::kNumRoles> types;
    types.fill(fp32);
    Evaluated result;
    // The last argument tells the expression whether to expect the weights input; it must agree
    // with the map filled above.
    result.loss = readFloats(run(Loss::makeLossExpression(fp32, values, weight.has_value())).at("loss"));
    const TensorMap gradients = run(Loss::makeGradientExpression(types, values, weight.has_value()));
    // Sized by the roles given, before the loop fills in those that have a gradient.
    result.gradients.resize(points.size());
    for (size_t role = 0; role < points.size(); ++role)
        if (values.present[role] && Trait::kRoles[role].gradientName != nullptr)
            result.gradients[role] = readFloats(gradients.at(Trait::kRoles[role].gradientName));
    return result;
}

/// One member in one configuration, type-erased for the table: the GPU run and the host loss of one
/// element (its arguments by role).
struct Case {
    std::string what;
    // Takes the points as an argument and already holds the configured values, which hides the
    // trait type from the table.
    std::function<Evaluated(const std::vector<std::vector<float>> &)> gpu;
    // Takes the arguments of one element in role order: prediction, target, then the further
    // parameters.
    std::function<double(const std::vector<double> &)> host;
    // One vector per role, all of the same length except for an empty one that marks the role as
    // absent.
    std::vector<std::vector<float>> points;
};

template <typename Trait>
Case makeCase(std::string what, std::function<void(DistributionValues &)> configure,
              std::function<double(const std::vector<double> &)> host, std::vector<std::vector<float>> points) {
    // Starts from the member's own defaults, so a case spells out just what it changes. The lambda
    // below copies the configured values and therefore outlives this call.
    DistributionValues values = DistributionLoss<Trait>::defaultValues();
    configure(values);
    return Case{std::move(what), [values](const std::vector<std::vector<float>> &p) { return evaluate<Trait>(values, p); },
                std::move(host), std::move(points)};
}

double gaussianHost(const std::vector<double> &x, bool logVariance, bool full) {
    const double d = x[0] - x[1];
    const double loss = logVariance ? 0.5 * (x[2] + d * d * std::exp(-x[2])) : 0.5 * (std::log(x[2]) + d * d / x[2]);
    // The full form adds the constant 0.5 ln(2 pi), about 0.919. It changes the value but not the
    // gradients.
    return full ? loss + 0.5 * std::log(2.0 * M_PI) : loss;
}

// The constant ln 2 is part of this loss in both forms, with no option to drop it. The two forms
// agree when the scale equals the exponential of the log-scale.
double laplaceHost(const std::vector<double> &x, bool logScale) {
    const double a = std::fabs(x[0] - x[1]);
    return (logScale ? x[2] + a * std::exp(-x[2]) : std::log(x[2]) + a / x[2]) + std::log(2.0);
}

double studentTHost(const std::vector<double> &x, double fixedNu, bool learned, double minimum) {
    // Learned degrees of freedom are kept above the minimum by construction: with a minimum of 0.5
    // and a raw value of 0.4, nu is 0.5 + e^0.4, about 1.99. When they are fixed, x[3] is a
    // placeholder and is not read.
    const double nu = learned ? minimum + std::exp(x[3]) : fixedNu;
    // The scale is given as a logarithm, so dividing by it becomes a multiplication by exp(-x[2]),
    // and the term ln(scale) is x[2] itself.
    const double z = (x[0] - x[1]) * std::exp(-x[2]);
    return x[2] + std::lgamma(nu / 2) - std::lgamma((nu + 1) / 2) + 0.5 * (std::log(nu) + std::log(M_PI)) +
           (nu + 1) / 2 * std::log1p(z * z / nu);
}

double gammaHost(const std::vector<double> &x, bool logMean, bool logDispersion, bool dispersion) {
    // With a log mean the prediction is exponentiated first, which is why that case may use
    // negative predictions while the direct one may not.
    const double mu = logMean ? std::exp(x[0]) : x[0], y = x[1];
    // Returns before the dispersion is touched. In that case x[2] is the 0 put in for an absent
    // role, and 1 / phi would be infinite.
    if (!dispersion)
        return std::log(mu) + y / mu;
    // With phi = 1, alpha is 1, so lgamma(alpha) and the ln(y) term are zero and the formula falls
    // back to ln(mu) + y / mu, the form without dispersion.
    const double phi = logDispersion ? std::exp(x[2]) : x[2], alpha = 1 / phi;
    return std::lgamma(alpha) + alpha * (std::log(mu) + std::log(phi)) - (alpha - 1) * std::log(y) + y / (mu * phi);
}

double poissonHost(const std::vector<double> &x, bool logInput, bool full) {
    const double p = x[0], y = x[1];
    // The 1e-8 inside the logarithm is part of the reference and mirrors the expression, which
    // keeps a rate of 0 finite. The log-input form needs no such guard.
    double loss = logInput ? std::exp(p) - y * p : p - y * std::log(p + 1e-8);
    // Stirling's approximation of ln(y!), added for y above 1. For y = 3 it gives 3 ln 3 - 3 + 0.5
    // ln(6 pi), about 1.764, against an exact ln 6 of about 1.792. Labels 0 and 1 add nothing,
    // which is right, as 0! and 1! are both 1.
    if (full && y > 1)
        loss += y * std::log(y) - y + 0.5 * std::log(2 * M_PI * y);
    return loss;
}

double negativeBinomialHost(const std::vector<double> &x, bool logs) {
    // The inputs are mean, count and dispersion alpha, with r = 1 / alpha. Under `logs` the mean
    // and the dispersion are both logarithms; the count never is.
    const double mu = logs ? std::exp(x[0]) : x[0], y = x[1], alpha = logs ? std::exp(x[2]) : x[2], r = 1 / alpha;
    return std::lgamma(r) + std::lgamma(y + 1) - std::lgamma(y + r) + (r + y) * std::log1p(alpha * mu) - y * std::log(alpha) -
           y * std::log(mu);
}

double tweedieHost(const std::vector<double> &x, double power) {
    const double mu = x[0], y = x[1];
    // The deviance is written out for the powers 0, 1 and 2. The general formula divides by (1 -
    // power) (2 - power), so it cannot serve 1 or 2, where these limits replace it. At 0 it would
    // give the same squared error.
    if (power == 0)
        return (y - mu) * (y - mu);
    if (power == 1)
        return 2 * (y * std::log(y / mu) - y + mu);
    if (power == 2)
        return 2 * (std::log(mu / y) + y / mu - 1);
    // For power -1, a is 3 and b is 2, so the loss is 2 (y^3 / 6 - y mu^2 / 2 + mu^3 / 3), which
    // is zero at y = mu as a deviance should be.
    const double a = 2 - power, b = 1 - power;
    return 2 * (std::pow(y, a) / (b * a) - y * std::pow(mu, b) / b + std::pow(mu, a) / a);
}

std::vector<Case> allCases() {
    // Predictions of both signs, for members whose prediction is a location or a logarithm.
    const std::vector<float> p = {0.3f, -1.2f, 2.0f}, y = {1.0f, 0.4f, 1.5f};
    // Means and rates given directly have to be positive because the losses take their logarithm,
    // and so do the Gamma and Tweedie labels. The counts 0, 3 and 1 lie on both sides of the
    // threshold above which the Poisson loss adds its Stirling term.
    const std::vector<float> positive = {0.6f, 1.7f, 3.1f}, positiveLabels = {1.2f, 0.5f, 2.5f}, counts = {0.0f, 3.0f, 1.0f};
    // Leaves the defaults in place, so cases that use it also pin down what the defaults are.
    auto none = [](DistributionValues &) {};
    // The options set on the values and the booleans passed to the host function describe the same
    // configuration twice, and nothing ties them together: a change to one needs the matching
    // change to the other. The empty vectors switch a role off, as in Student-t with fixed degrees
    // of freedom, whose default of 3 the host is told explicitly.
    return {
        makeCase<GaussianNLLLossTrait>("Gaussian variance", none, [](auto &x) { return gaussianHost(x, false, false); },
                                       {p, y, {0.7f, 2.5f, 0.2f}}),
        makeCase<GaussianNLLLossTrait>("Gaussian log-variance full", [](DistributionValues &v) { v.flags = {true, true}; },
                                       [](auto &x) { return gaussianHost(x, true, true); }, {p, y, {-0.7f, 0.5f, 1.2f}}),
        makeCase<LaplaceNLLLossTrait>("Laplace log-scale", none, [](auto &x) { return laplaceHost(x, true); },
                                      {p, y, {-0.7f, 0.5f, 1.2f}}),
        makeCase<LaplaceNLLLossTrait>("Laplace scale", [](DistributionValues &v) { v.flags = {false}; },
                                      [](auto &x) { return laplaceHost(x, false); }, {p, y, {0.7f, 2.5f, 0.2f}}),
        makeCase<StudentTNLLLossTrait>("Student-t fixed nu", none, [](auto &x) { return studentTHost(x, 3.0, false, 0.0); },
                                       {p, y, {-0.7f, 0.5f, 1.2f}, {}}),
        makeCase<StudentTNLLLossTrait>("Student-t learned nu", none, [](auto &x) { return studentTHost(x, 0.0, true, 0.0); },
                                       {p, y, {-0.7f, 0.5f, 1.2f}, {0.4f, 1.5f, -0.3f}}),
        makeCase<StudentTNLLLossTrait>("Student-t learned nu above a floor", [](DistributionValues &v) { v.scalars[1] = 0.5f; },
                                       [](auto &x) { return studentTHost(x, 0.0, true, 0.5); },
                                       {p, y, {-0.7f, 0.5f, 1.2f}, {0.4f, 1.5f, -0.3f}}),
        makeCase<GammaNLLLossTrait>("Gamma without dispersion", none, [](auto &x) { return gammaHost(x, false, false, false); },
                                    {positive, positiveLabels, {}}),
        makeCase<GammaNLLLossTrait>("Gamma dispersion", none, [](auto &x) { return gammaHost(x, false, false, true); },
                                    {positive, positiveLabels, {0.8f, 1.6f, 0.4f}}),
        makeCase<GammaNLLLossTrait>("Gamma log mean and log dispersion", [](DistributionValues &v) { v.flags = {true, true}; },
                                    [](auto &x) { return gammaHost(x, true, true, true); }, {p, positiveLabels, {-0.2f, 0.5f, 0.1f}}),
        makeCase<PoissonNLLLossTrait>("Poisson log input full", [](DistributionValues &v) { v.flags = {true, true}; },
                                      [](auto &x) { return poissonHost(x, true, true); }, {p, counts}),
        makeCase<PoissonNLLLossTrait>("Poisson rates", [](DistributionValues &v) { v.flags = {false, false}; },
                                      [](auto &x) { return poissonHost(x, false, false); }, {positive, counts}),
        makeCase<NegativeBinomialNLLLossTrait>("Negative binomial logs", none, [](auto &x) { return negativeBinomialHost(x, true); },
                                               {p, counts, {-0.5f, 0.3f, 1.1f}}),
        makeCase<NegativeBinomialNLLLossTrait>("Negative binomial direct", [](DistributionValues &v) { v.flags = {false, false}; },
                                               [](auto &x) { return negativeBinomialHost(x, false); },
                                               {positive, counts, {0.6f, 1.3f, 2.1f}}),
        makeCase<TweedieLossTrait>("Tweedie 1.5", none, [](auto &x) { return tweedieHost(x, 1.5); }, {positive, positiveLabels}),
        makeCase<TweedieLossTrait>("Tweedie 0", [](DistributionValues &v) { v.scalars[0] = 0.0f; },
                                   [](auto &x) { return tweedieHost(x, 0.0); }, {positive, positiveLabels}),
        makeCase<TweedieLossTrait>("Tweedie 1", [](DistributionValues &v) { v.scalars[0] = 1.0f; },
                                   [](auto &x) { return tweedieHost(x, 1.0); }, {positive, positiveLabels}),
        makeCase<TweedieLossTrait>("Tweedie 2", [](DistributionValues &v) { v.scalars[0] = 2.0f; },
                                   [](auto &x) { return tweedieHost(x, 2.0); }, {positive, positiveLabels}),
        makeCase<TweedieLossTrait>("Tweedie -1", [](DistributionValues &v) { v.scalars[0] = -1.0f; },
                                   [](auto &x) { return tweedieHost(x, -1.0); }, {positive, positiveLabels}),
    };
}

// The tolerance is relative for expected values above 1 in size and absolute below. With 1e-4, an
// expected 50 may be off by 0.005 and an expected 0 by 0.0001, so values near zero are not held to
// an impossible relative error.
void expectClose(double actual, double expected, double relative, const std::string &what) {
    EXPECT_NEAR(actual, expected, relative * std::max(1.0, std::fabs(expected))) << what;
}

}  // namespace

// Each member's loss matches the host reference and each gradient its central difference.
TEST(DistributionLossExpressions, ValuesAndGradientsMatchTheHostReference) {
    // The step of the central difference, taken in double precision. Its truncation error shrinks
    // with h squared, roughly 1e-8 here, far below the tolerance of 1e-3, while the step is still
    // large enough to keep rounding small.
    constexpr double h = 1e-4;
    for (const Case &c : allCases()) {
        SCOPED_TRACE(c.what);
        const Evaluated gpu = c.gpu(c.points);
        const size_t n = c.points[0].size();
        ASSERT_EQ(gpu.loss.size(), n);
        for (size_t i = 0; i < n; ++i) {
            // The element's arguments in role order. An absent role gets 0 as a placeholder so
            // that later roles keep their index.
            std::vector<double> x;
            for (const std::vector<float> &role : c.points)
                x.push_back(role.empty() ? 0.0 : role[i]);
            expectClose(gpu.loss[i], c.host(x), 1e-4, "loss at point " + std::to_string(i));
            for (size_t role = 0; role < c.points.size(); ++role) {
                // Empty for the target, which has no gradient, and for absent roles. The loss at
                // the point has been compared already.
                if (gpu.gradients[role].empty())
                    continue;
                // Only the argument of this role moves; the others stay at the point, which makes
                // the quotient a partial derivative.
                std::vector<double> above = x, below = x;
                above[role] += h;
                below[role] -= h;
                const double difference = (c.host(above) - c.host(below)) / (2.0 * h);
                // The tolerance is ten times wider than for the loss, as the reference here is
                // itself an approximation.
                expectClose(gpu.gradients[role][i], difference, 1e-3,
                            "gradient of role " + std::to_string(role) + " at point " + std::to_string(i));
            }
        }
    }
}

TEST(DistributionLossExpressions, GoldenValues) {
    DistributionValues full = GaussianNLLLoss::defaultValues();
    // Flag 1 adds the constant term for the Gaussian; flag 0, the log-variance, stays at its
    // default of false.
    full.flags[1] = true;
    const Evaluated gaussian = evaluate<GaussianNLLLossTrait>(full, {{0.0f}, {0.0f}, {1.0f}});
    // With no difference and variance 1, ln(v) and d^2 / v both vanish and the constant 0.5 ln(2
    // pi) is all that is left.
    expectClose(gaussian.loss[0], 0.9189385332046727, 1e-6, "Gaussian full d=0 v=1");
    EXPECT_EQ(gaussian.gradients[0][0], 0.0f);
    // A variance of 0 is clamped to eps: finite loss 0.5 (ln 1e-6 + d^2 1e6).
    const Evaluated clamped = evaluate<GaussianNLLLossTrait>(GaussianNLLLoss::defaultValues(), {{1e-3f}, {0.0f}, {0.0f}});
    // The squared difference is 1e-6, and divided by the clamped variance of 1e-6 it gives 1. The
    // loss is 0.5 (-13.816 + 1), about -6.408.
    expectClose(clamped.loss[0], 0.5 * (std::log(1e-6) + 1e-6 * 1e6), 1e-4, "Gaussian clamped variance");
    // Difference 1 at variance 1: the unweighted loss is 0.5 + 0.919 and the mean gradient d / v
    // is 1. The weight of 2 doubles both, so the loss is about 2.838 and the gradient 2.
    const Evaluated weighted = evaluate<GaussianNLLLossTrait>(full, {{1.0f}, {0.0f}, {1.0f}}, 2.0f);
    expectClose(weighted.loss[0], 2.0 * (0.5 + 0.9189385332046727), 1e-5, "Gaussian weight 2");
    expectClose(weighted.gradients[0][0], 2.0, 1e-5, "Gaussian weighted mean gradient");

    {
        // Weights [1] per example over predictions of two dimensions weigh each example's own values
        // (Note [Per-example weights over several dimensions]).
        using namespace ExpressionPiecesTest;
        // Two examples of [2, 2] values each, all with difference 1 and variance 1. The weights
        // are 1 for the first example and 3 for the second.
        const TensorMap inputs{{"mean", fp32Tensor({2, 2, 2}, {1, 1, 1, 1, 1, 1, 1, 1})},
                               {"target", fp32Tensor({2, 2, 2}, std::vector<float>(8, 0.0f))},
                               {"variance", fp32Tensor({2, 2, 2}, std::vector<float>(8, 1.0f))},
                               {"example_weights", fp32Tensor({2, 1}, {1.0f, 3.0f})}};
        // The weights arrive as [2, 1] against values of [2, 2, 2]. The trailing axes computed
        // from the weight and prediction dimensions let the 2 line up with the batch and not with
        // the middle dimension, which happens to have the same size.
        const auto expression = GaussianNLLLoss::makeLossExpression(fp32, GaussianNLLLoss::defaultValues(), true, std::nullopt,
                                                                      denseWeightTrailingAxes({1}, {2, 2}));
        const std::vector<float> loss = readFloats(runBuilder([&](const TensorMap &in, const TensorMap &, VexaImplementation::Stream &stream) {
                                                       return expression.build(in, {}, stream);
                                                   },
                                                              inputs)
                                                       .at("loss"));
        ASSERT_EQ(loss.size(), 8u);
        // Every unweighted element is 0.5, so the first four, which belong to example 0, stay at
        // 0.5 and the last four become 1.5. Weights spread along the middle dimension would
        // alternate in pairs instead.
        for (size_t i = 0; i < 8; ++i)
            expectClose(loss[i], (i < 4 ? 1.0 : 3.0) * 0.5, 1e-6, "weighted element " + std::to_string(i));
    }

    // For ragged values the rows come first, so one weight per packed row keeps the leading size
    // and gets a 1 for each trailing dimension. Values without trailing dimensions need no change,
    // and an empty shape is refused with the message the caller passes in.
    EXPECT_EQ(raggedPackedScalarWeightBroadcastDimensions({96, 3, 2}, "no capacity"), (std::vector<uint64_t>{96, 1, 1}));
    EXPECT_EQ(raggedPackedScalarWeightBroadcastDimensions({7}, "no capacity"), (std::vector<uint64_t>{7}));
    EXPECT_EQ(thrownText([] { raggedPackedScalarWeightBroadcastDimensions({}, "no capacity"); }), "no capacity");

    // The prediction equals the target and the log-scale is 0, so just the constant ln 2 remains.
    // The absolute value has a kink at this point, and the test fixes the gradient there as
    // exactly 0.
    const Evaluated laplace = evaluate<LaplaceNLLLossTrait>(LaplaceNLLLoss::defaultValues(), {{1.5f}, {1.5f}, {0.0f}});
    expectClose(laplace.loss[0], std::log(2.0), 1e-6, "Laplace at the location, log-scale 0");
    EXPECT_EQ(laplace.gradients[0][0], 0.0f);

    // At the location z is 0, so the logarithmic term and its derivatives vanish. What is left of
    // the dependence on the log-scale is the term x[2] itself, with gradient 1. The empty fourth
    // role selects fixed degrees of freedom.
    const Evaluated studentT = evaluate<StudentTNLLLossTrait>(StudentTNLLLoss::defaultValues(), {{0.5f}, {0.5f}, {0.2f}, {}});
    expectClose(studentT.gradients[0][0], 0.0, 1e-6, "Student-t location gradient at the location");
    expectClose(studentT.gradients[2][0], 1.0, 1e-6, "Student-t log-scale gradient at the location");

    // Log inputs of 0 mean mu = 1 and alpha = 1. For y = 0 the loss reduces to ln(1 + alpha mu) /
    // alpha, which is ln 2.
    const Evaluated binomial = evaluate<NegativeBinomialNLLLossTrait>(NegativeBinomialNLLLoss::defaultValues(), {{0.0f}, {0.0f}, {0.0f}});
    expectClose(binomial.loss[0], std::log(2.0), 1e-5, "negative binomial at log inputs 0, y = 0");
    // The derivative by the log mean is mu / (1 + alpha mu) = 1 / 2. By the log dispersion it is
    // mu / (1 + alpha mu) - ln(1 + alpha mu) / alpha = 0.5 - ln 2, about -0.193.
    expectClose(binomial.gradients[0][0], 0.5, 1e-5, "negative binomial mean gradient");
    expectClose(binomial.gradients[2][0], 0.5 - std::log(2.0), 1e-4, "negative binomial dispersion gradient");

    DistributionValues squared = TweedieLoss::defaultValues();
    // Power 0 is the squared error: (3 - 1)^2 = 4, with gradient 2 (3 - 1) = 4.
    squared.scalars[0] = 0.0f;
    const Evaluated tweedie = evaluate<TweedieLossTrait>(squared, {{3.0f}, {1.0f}});
    expectClose(tweedie.loss[0], 4.0, 1e-6, "Tweedie power 0, p = 3, y = 1");
    expectClose(tweedie.gradients[0][0], 4.0, 1e-6, "Tweedie power 0 gradient");
    // Below eps the mean counts as eps; negative labels count as 0; power 2 with y = 0 stays finite.
    DistributionValues gammaDeviance = TweedieLoss::defaultValues();
    gammaDeviance.scalars[0] = 2.0f;
    const Evaluated clampedTweedie = evaluate<TweedieLossTrait>(gammaDeviance, {{1.0f}, {-3.0f}});
    // The label -3 counts as 0, and the logarithm sees eps in its place. The loss is 2 (13.816 -
    // 1), about 25.63.
    expectClose(clampedTweedie.loss[0], 2.0 * (std::log(1.0 / 1e-6) - 1.0), 1e-4, "Tweedie power 2, y = 0");

    DistributionValues rates = PoissonNLLLoss::defaultValues();
    // Flag 0 off means that the predictions are rates and not logarithms of rates.
    rates.flags[0] = false;
    // Two points with rate 0. For y = 0 the loss is the rate itself, 0, with gradient 1. For y = 2
    // the 1e-8 inside the logarithm bounds the loss at -2 ln(1e-8), about 36.84, and no Stirling
    // term is expected.
    const Evaluated poisson = evaluate<PoissonNLLLossTrait>(rates, {{0.0f, 0.0f}, {0.0f, 2.0f}});
    expectClose(poisson.loss[0], 0.0, 1e-6, "Poisson rate 0, y = 0");
    expectClose(poisson.gradients[0][0], 1.0, 1e-6, "Poisson rate 0, y = 0 gradient");
    expectClose(poisson.loss[1], -2.0 * std::log(1e-8), 1e-4, "Poisson rate 0, y = 2");

    // Mean 2, label 3 and dispersion 1 give ln 2 + 3 / 2, about 2.193, the value of the shorter
    // formula for a Gamma loss without dispersion.
    const Evaluated gamma = evaluate<GammaNLLLossTrait>(GammaNLLLoss::defaultValues(), {{2.0f}, {3.0f}, {1.0f}});
    expectClose(gamma.loss[0], std::log(2.0) + 1.5, 1e-5, "Gamma with dispersion 1 equals the one without");
}

namespace {

// Adds a NetworkInput layer and returns its output. Each call therefore raises the layer count by
// one, which the counts and layer indices in the tests below rely on.
Tensor input(Network &network, const std::string &name, std::vector<uint64_t> dims, DataType type = fp32) {
    return NetworkInput::Builder().network(network).name(name).dimensions(dims).dataType(type).build().getFeatureOutput().value();
}

// The layer types in the order in which the layers joined the network. Comparing these lists
// checks the number, kind and order of the support layers in one step.
std::vector<std::string> typesOf(const Network &network) {
    std::vector<std::string> types;
    for (const auto &layer : network.getLayers())
        types.push_back(layer->getLayerType());
    return types;
}

}  // namespace

// Note [Distribution losses are compound]: the support loss carries the weight, the shape picks the
// reporting layer, and the handle itself never joins the network.
TEST(DistributionLossFrame, DenseSupportLayersCarryTheWeightAndTheShape) {
    Network network;
    // The declarators are evaluated from left to right, so these inputs become layers 0 to 3 and
    // the support loss is layer 4.
    const Tensor mean = input(network, "mean", {3, 2}), target = input(network, "target", {3, 2}),
                 variance = input(network, "variance", {3, 2}), w = input(network, "w", {1});
    const GaussianNLLLoss loss =
        GaussianNLLLoss::Builder().network(network).mean(mean).target(target).variance(variance).exampleWeights(w).lossWeight(2.0f).build();
    EXPECT_EQ(typesOf(network), (std::vector<std::string>{"NetworkInput", "NetworkInput", "NetworkInput", "NetworkInput",
                                                          "MultiInputCustomLoss", "LossShaper"}));
    const auto support = std::dynamic_pointer_cast<MultiInputCustomLoss>(network.getLayers()[4]);
    ASSERT_NE(support, nullptr);
    EXPECT_EQ(support->getLossWeight(), 2.0f);
    // The inputs keep the order of the roles, with the weights last: mean, target, variance,
    // weights. Index 2 is therefore the variance, which has a gradient output of its own.
    ASSERT_EQ(support->getInputs().size(), 4u);
    EXPECT_EQ(support->getInputs()[2].gradientName, std::optional<std::string>("variance_grad"));
    // No reporting method was called, so this is the default shape: one value for the whole batch.
    EXPECT_EQ(loss.getLossShape(), LossShape::BATCH);
    EXPECT_EQ(loss.getLoss().getDimensions(), (std::vector<uint64_t>{1}));
    // The variance counts as a prediction, since it receives a gradient, whereas the weights are
    // connected like labels.
    EXPECT_EQ(loss.getConnectionType(variance), Loss::kPredictionsConnectionType);
    EXPECT_EQ(loss.getConnectionType(w), Loss::kLabelsConnectionType);
    EXPECT_EQ(loss.getInputPortName(variance), std::optional<std::string>("variance"));
    // The handle has no work of its own to stamp; the support layers do it. A direct call is
    // refused with a message that says so.
    EXPECT_EQ(thrownText([&] { loss.stamp({}, nullptr, nullptr, mean, false); }),
              "GaussianNLLLoss is a compound API loss and should not be stamped directly.");

    Network none;
    const Tensor m = input(none, "m", {4}), t = input(none, "t", {4}), v = input(none, "v", {4});
    // Here the general names predictions and labels are used in place of mean and target, and the
    // loss builds just the same. With no loss reported, the last layer is a Stub.
    GaussianNLLLoss::Builder().network(none).predictions(m).labels(t).variance(v).reportsNoLoss().build();
    EXPECT_NE(std::dynamic_pointer_cast<Stub>(none.getLayers().back()), nullptr);
}

TEST(DistributionLossFrame, Refusals) {
    Network network;
    const Tensor m = input(network, "m", {4}), t = input(network, "t", {4}), v = input(network, "v", {4});
    const size_t before = network.getLayers().size();
    // Each call makes a new builder with mean and target set and the variance still missing, so
    // the cases below cannot affect one another.
    auto gaussian = [&] { return GaussianNLLLoss::Builder().network(network).mean(m).target(t); };
    // mean and predictions are two names for one slot, so the second call finds it taken.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { GaussianNLLLoss::Builder().mean(m).predictions(t); }), "!this->_predictions.has_value()"));
    // The condition is written as eps > 0, which NaN fails as well, so the same check turns away
    // both zero and NaN.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { GaussianNLLLoss::Builder().eps(0.0f); }), "_eps > 0.0f"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { GaussianNLLLoss::Builder().eps(NAN); }), "_eps > 0.0f"));
    // Without a variance the three dense roles are not all present, and the build stops there.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { gaussian().build(); }), "hasDensePredictions == hasDenseLabels && hasDenseLabels == hasDenseVariance"));
    // Using the mean as its own variance is refused by comparing tensors, before any shape could
    // be found to match.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { gaussian().variance(m).build(); }), "_predictions.value() != _variance.value()"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { gaussian().variance(input(network, "v3", {3})).build(); }),
                              "_predictions.value().getDimensions() == _variance.value().getDimensions()"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { gaussian().variance(v).lossDataType(DataType::BF16); }),
                              "_lossDataType == DataType::FP16 || _lossDataType == DataType::FP32"));
    EXPECT_EQ(thrownText([&] { GaussianNLLLoss::Builder().lossWeight(INFINITY); }), "Loss weight must be finite.");
    // No loss data type is set here. The builder takes one from its FP64 inputs and checks it like
    // an explicit one, hence the second wording of the condition with .value().
    const Tensor m64 = input(network, "m64", {4}, DataType::FP64), t64 = input(network, "t64", {4}, DataType::FP64),
                 v64 = input(network, "v64", {4}, DataType::FP64);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { GaussianNLLLoss::Builder().network(network).mean(m64).target(t64).variance(v64).build(); }),
                              "_lossDataType.value() == DataType::FP16 || _lossDataType.value() == DataType::FP32"));
    // Counted after the FP64 inputs. Of the statements that follow, only the one that makes the
    // input "w4" adds a layer, and it does so before its build is refused; this is the 1 in the
    // final count.
    const size_t inputs = network.getLayers().size();
    // Mean and target are FP32, so the loss type is acceptable and the check reaches the type of
    // the variance alone.
    EXPECT_EQ(thrownText([&] { gaussian().variance(v64).build(); }), "Unsupported GaussianNLLLoss variance dtype: fp64");
    // Weights of [2] are neither one per example, [1], nor one per value, [4].
    EXPECT_EQ(thrownText([&] { gaussian().variance(v).exampleWeights(input(network, "w4", {2})).build(); }),
              "GaussianNLLLoss example_weights dimensions must be [1] for per-example weights or match mean dimensions.");
    EXPECT_TRUE(isFailedCheck(thrownText([&] { gaussian().variance(v).exampleWeights(v).build(); }), "_exampleWeights.value() != _variance.value()"));
    // Nothing but the inputs made above joined the network.
    EXPECT_EQ(network.getLayers().size(), inputs + 1);
    (void)before;
}

namespace {

/// One member built densely over inputs of `dims` with every role it has (and weights [1]); the
/// support layer it must add.
struct Member {
    // The trait's class word, used to name the failing member in the trace.
    std::string word;
    std::string support;
    // Builds the member from its role tensors and the weights and returns it through the base
    // class, so that one loop can treat all members alike.
    std::function<std::shared_ptr<Loss>(Network &, const std::vector<Tensor> &, Tensor)> build;
    // How many role tensors the test has to create, and the least length of the vector passed to
    // build.
    size_t roles;
};

template <typename Trait, typename Configure>
Member member(std::string support, Configure configure) {
    return {Trait::kClassWord, std::move(support),
            [configure](Network &network, const std::vector<Tensor> &roles, Tensor weights) {
                // The part common to every member: roles 0 and 1 are predictions and labels, and
                // the weight of 0.5 is what the test later looks for on the support layer.
                typename DistributionLoss<Trait>::Builder builder;
                builder.network(network).predictions(roles[0]).labels(roles[1]).exampleWeights(weights).lossWeight(0.5f);
                // Adds what is particular to the member: its further roles from index 2 on,
                // options, or both.
                configure(builder, roles);
                return std::make_shared<DistributionLoss<Trait>>(builder.build());
            },
            Trait::kRoles.size()};
}

std::vector<Member> members() {
    // Each entry moves away from the plain loss by an option or a further role, so that a document
    // that lost it would rebuild different expressions.
    return {
        member<GaussianNLLLossTrait>("MultiInputCustomLoss", [](auto &b, auto &r) { b.variance(r[2]).full(true); }),
        member<LaplaceNLLLossTrait>("MultiInputCustomLoss", [](auto &b, auto &r) { b.scale(r[2]).logScale(false); }),
        member<StudentTNLLLossTrait>("MultiInputCustomLoss", [](auto &b, auto &r) { b.logScale(r[2]).logDegreesOfFreedom(r[3]); }),
        member<GammaNLLLossTrait>("MultiInputCustomLoss", [](auto &b, auto &r) { b.dispersion(r[2]).logDispersion(true); }),
        member<PoissonNLLLossTrait>("MultiInputCustomLoss", [](auto &b, auto &) { b.full(true); }),
        member<NegativeBinomialNLLLossTrait>("MultiInputCustomLoss", [](auto &b, auto &r) { b.dispersion(r[2]).eps(1e-4f); }),
        member<TweedieLossTrait>("MultiInputCustomLoss", [](auto &b, auto &) { b.power(1.2f); }),
    };
}

}  // namespace

// Every member: its one support loss (with the weights as an input) and a reporting layer, and its
// own document rebuilds the same layers with the same options.
TEST(DistributionLossJson, EveryMemberRoundTripsThroughItsDocument) {
    for (const Member &m : members()) {
        SCOPED_TRACE(m.word);
        Network network("saved");
        std::vector<Tensor> roles;
        // One input layer per role, all of the same dimensions, as the dense builders require
        // equal shapes.
        for (size_t i = 0; i < m.roles; ++i)
            roles.push_back(input(network, "role" + std::to_string(i), {2, 3}));
        const Tensor weights = input(network, "weights", {1});
        // The number of input layers, and so also the index of the support loss that is built
        // next.
        const size_t inputs = network.getLayers().size();
        const std::shared_ptr<Loss> loss = m.build(network, roles, weights);
        // One support loss and one reporting layer, whatever the member.
        ASSERT_EQ(network.getLayers().size(), inputs + 2);
        EXPECT_EQ(network.getLayers()[inputs]->getLayerType(), m.support);
        EXPECT_EQ(std::dynamic_pointer_cast<Loss>(network.getLayers()[inputs])->getLossWeight(), 0.5f);
        const nlohmann::json j = loss->architectureJson();

        Network loaded("loaded");
        // Left null, as the layers loaded here are plain inputs.
        std::shared_ptr<vexa_file::TarReader> noArchive;
        // The inputs have to be loaded before the loss, because the loss document refers to its
        // tensors and does not create them.
        for (size_t i = 0; i < inputs; ++i)
            Layer::deserialize(noArchive, network.getLayers()[i]->architectureJson(), &loaded);
        // Called on the base class: the member has to be found from the layer type in the
        // document.
        Loss::deserialize(j, &loaded);
        // Stops the iteration here if the lists differ, since the next line indexes into the
        // loaded layers.
        ASSERT_EQ(typesOf(loaded), typesOf(network));
        nlohmann::json original = network.getLayers()[inputs]->architectureJson(), rebuilt = loaded.getLayers()[inputs]->architectureJson();
        // The expressions carry every option; the tensor ids differ.
        for (const char *key : {"loss_expression", "gradient_expression", "loss_weight"})
            if (original.contains(key))
                EXPECT_EQ(original.at(key), rebuilt.at(key)) << key;
    }
}

TEST(DistributionLossFrame, MemberRefusals) {
    Network network;
    const Tensor a = input(network, "a", {4}), b = input(network, "b", {4}), c = input(network, "c", {4}), d = input(network, "d", {4});
    // Learned and fixed degrees of freedom exclude each other, whichever is set first. Both orders
    // are tried because each setter has a check of its own.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { StudentTNLLLoss::Builder().logDegreesOfFreedom(a).degreesOfFreedom(2.0f); }),
                              "!this->_logDegreesOfFreedom.has_value()"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { StudentTNLLLoss::Builder().degreesOfFreedom(2.0f).logDegreesOfFreedom(a); }),
                              "!this->_degreesOfFreedom.has_value()"));
    // This one is refused in the setter, so no tensors are needed.
    EXPECT_TRUE(isFailedCheck(thrownText([] { StudentTNLLLoss::Builder().degreesOfFreedom(NAN); }),
                              "std::isfinite(_degreesOfFreedom) && _degreesOfFreedom > 0.0f"));
    // The floor may be set again; fixed degrees of freedom must lie strictly above it.
    EXPECT_TRUE(isFailedCheck(thrownText([&] {
                                  // No fixed value is given, so the default of 3 is compared with
                                  // the minimum. The first minimum, 1, would pass; the refusal
                                  // shows that the second call replaced it, and that 3 > 3 is not
                                  // enough.
                                  StudentTNLLLoss::Builder().network(network).location(a).target(b).logScale(c).minimumDegreesOfFreedom(1.0f).minimumDegreesOfFreedom(3.0f).build();
                              }),
                              "degreesOfFreedom > _minimumDegreesOfFreedom"));
    // The option says how to read a dispersion, so it makes no sense without one. The check
    // accepts a dense or a ragged dispersion.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { GammaNLLLoss::Builder().network(network).mean(a).target(b).logDispersion(true).build(); }),
                              "!_logDispersion.value_or(false) || _dispersion.has_value() || _raggedDispersion.has_value()"));
    // INT32 is not among the label types the Poisson loss takes, although the UINT8 counts at the
    // end of this test are.
    EXPECT_EQ(thrownText([&] { PoissonNLLLoss::Builder().network(network).predictions(a).labels(input(network, "i", {4}, DataType::INT32)).build(); }),
              "Unsupported PoissonNLLLoss label dtype: int32");
    EXPECT_TRUE(isFailedCheck(thrownText([] { TweedieLoss::Builder().power(INFINITY); }), "std::isfinite(_power)"));
    // For this member, too, predictions is another name for the mean.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { NegativeBinomialNLLLoss::Builder().mean(a).predictions(b); }), "!this->_mean.has_value()"));
    // The search result is turned into a plain containment check. The second weight is refused in
    // the setter, so the chain never gets as far as a build.
    EXPECT_EQ(thrownText([&] {
                  NegativeBinomialNLLLoss::Builder().network(network).mean(a).dispersion(c).labels(b).exampleWeights(d).exampleWeights(d);
              }).find("!this->_exampleWeights.has_value()") != std::string::npos,
              true);
    // Counts pass as labels where the member takes them.
    const Tensor counts = input(network, "counts", {4}, DataType::UINT8);
    // Counted after the input for the counts was made, so the difference of 2 is the support loss
    // and its reporting layer.
    const size_t before = network.getLayers().size();
    PoissonNLLLoss::Builder().network(network).predictions(a).labels(counts).build();
    EXPECT_EQ(network.getLayers().size(), before + 2);
}

// A saved network holds only the support layers; a loss's own document rebuilds them through the
// builder, weight and options included.
TEST(DistributionLossJson, ALossDocumentRebuildsItsSupportLayers) {
    Network network("saved");
    const Tensor m = input(network, "m", {4}), t = input(network, "t", {4}), v = input(network, "v", {4});
    // Options that differ from the defaults are chosen here, except for the constant term, which
    // stays off, so that the document can be seen to record both kinds.
    const GaussianNLLLoss loss = GaussianNLLLoss::Builder()
                                     .network(network)
                                     .mean(m)
                                     .target(t)
                                     .variance(v)
                                     .logVariance(true)
                                     .eps(1e-3f)
                                     .lossWeight(2.0f)
                                     .reportsPerExampleLoss()
                                     .build();
    const nlohmann::json j = loss.architectureJson();
    // The document describes the member as the user built it, with its shape, its options and the
    // ids of its tensors, and not the support layers that stand for it in the network.
    EXPECT_EQ(j.at("layer_type"), "gaussian_nll_loss");
    EXPECT_EQ(j.at("loss_shape"), "per_example");
    EXPECT_EQ(j.at("log_variance"), true);
    EXPECT_EQ(j.at("full"), false);
    EXPECT_FLOAT_EQ(j.at("eps").get<float>(), 1e-3f);
    EXPECT_EQ(j.at("loss_weight"), 2.0);
    EXPECT_EQ(j.at("variance_tensor").at("id"), v.getId());

    Network loaded("loaded");
    std::shared_ptr<vexa_file::TarReader> noArchive;
    // The three inputs are layers 0 to 2; the support layers after them are left out because
    // loading the loss creates them.
    for (size_t i = 0; i < 3; ++i)
        Layer::deserialize(noArchive, network.getLayers()[i]->architectureJson(), &loaded);
    Loss::deserialize(j, &loaded);
    EXPECT_EQ(typesOf(loaded), typesOf(network));
    const auto support = std::dynamic_pointer_cast<MultiInputCustomLoss>(loaded.getLayers()[3]);
    ASSERT_NE(support, nullptr);
    EXPECT_EQ(support->getLossWeight(), 2.0f);
    // The reporting layer follows the support loss, and its output type comes from the loss shape
    // in the document.
    EXPECT_EQ(std::dynamic_pointer_cast<LossShaper>(loaded.getLayers()[4])->getOutputLossType(),
              LossShaper::OutputLossType::PER_EXAMPLE);

    nlohmann::json bad = j;
    bad["version"] = "2.0.0";
    EXPECT_EQ(thrownText([&] { GaussianNLLLoss::deserialize(bad, &loaded); }), "Unsupported version in GaussianNLLLoss::deserialize: 2.0.0");
    // The supported version is put back so that the wrong layer type is the one thing left to
    // refuse.
    bad["version"] = "1.0.0";
    bad["layer_type"] = "laplace_nll_loss";
    EXPECT_EQ(thrownText([&] { GaussianNLLLoss::deserialize(bad, &loaded); }),
              "Layer type mismatch in GaussianNLLLoss::deserialize: laplace_nll_loss");
    // A document passes the builder's checks too.
    bad = j;
    // Starting again from the valid document, an eps of 0 is stopped by the same condition that
    // guards the setter.
    bad["eps"] = 0.0;
    EXPECT_TRUE(isFailedCheck(thrownText([&] { GaussianNLLLoss::deserialize(bad, &loaded); }), "_eps > 0.0f"));
}

namespace {

/// One training head for the GPU test: builds its loss over the fully connected outputs (one layer per
/// parameter) and gives the host loss of one element from those outputs and the target.
struct Head {
    std::string what;
    // How many fully connected layers the loss needs, one for each learned parameter.
    size_t parameterLayers;
    std::function<Tensor(Network &, const std::vector<Tensor> &, Tensor)> build;
    // Receives the parameters in layer order followed by the target, which differs from the role
    // order of the host functions above.
    std::function<double(const std::vector<double> &)> host;
};

}  // namespace

// A head of fully connected layers on the emulated GPU, loss weight 2, through each dense road (a
// MultiInputCustomLoss for the Gaussian, a CustomLoss for the Poisson): the reported batch loss is
// twice the host loss, and SGD lowers it step after step.
TEST(DistributionLossOnGpu, HeadsBehindFullyConnectedLayersTrainWithTheirWeight) {
    constexpr uint32_t kBatch = 4;
    constexpr uint64_t kFeatures = 6, kOutputs = 3;
    // The host lambdas put the target back into second place: for the Gaussian, x holds mean,
    // log-variance and target, while gaussianHost expects mean, target and log-variance.
    const std::vector<Head> heads = {
        {"Gaussian mean and log-variance", 2,
         [](Network &network, const std::vector<Tensor> &outputs, Tensor target) {
             return GaussianNLLLoss::Builder()
                 .network(network)
                 .mean(outputs[0])
                 .target(target)
                 .variance(outputs[1])
                 .logVariance(true)
                 .lossWeight(2.0f)
                 .build()
                 .getLoss();
         },
         [](const std::vector<double> &x) { return gaussianHost({x[0], x.back(), x[1]}, true, false); }},
        {"Poisson log rates", 1,
         [](Network &network, const std::vector<Tensor> &outputs, Tensor target) {
             return PoissonNLLLoss::Builder().network(network).predictions(outputs[0]).labels(target).lossWeight(2.0f).build().getLoss();
         },
         [](const std::vector<double> &x) { return poissonHost({x[0], x.back()}, true, false); }},
    };
    // Fixed formulas in place of random data make the run repeatable. The targets cycle through 0,
    // 1, 2 and 3, which are valid counts for the Poisson head and ordinary values for the Gaussian
    // one.
    std::vector<float> features(kBatch * kFeatures), targets(kBatch * kOutputs);
    for (size_t i = 0; i < features.size(); ++i)
        features[i] = static_cast<float>(std::sin(0.7 * static_cast<double>(i) + 0.2));
    for (size_t i = 0; i < targets.size(); ++i)
        targets[i] = static_cast<float>(i % 4);
    for (const Head &head : heads) {
        SCOPED_TRACE(head.what);
        PlacementTest::Graph graph;
        const Tensor x = graph.input("examples", {kFeatures});
        const Tensor y = graph.input("targets", {kOutputs});
        std::vector<Tensor> parameters;
        // Every parameter gets a layer of its own on the same features. Its output is also made a
        // network output, so the host can recompute the loss from exactly the values the loss
        // layer saw.
        for (size_t i = 0; i < head.parameterLayers; ++i) {
            parameters.push_back(FullyConnected::Builder()
                                     .network(graph.network)
                                     .featureInput(x)
                                     .numOutputFeatures(kOutputs)
                                     .hasBias(true)
                                     .noActivation()
                                     .build()
                                     .getFeatureOutputs()
                                     .at(0));
            graph.output("parameter" + std::to_string(i), parameters.back());
        }
        graph.output("loss", head.build(graph.network, parameters, y));
        Sgd::Builder().network(graph.network).initialLearningRate(0.02f).build();
        std::vector<VexaImplementation::Event> events;
        const std::shared_ptr<PlacedNetwork> placed = graph.network.place(kBatch, events, false);
        // Waits for everything the placement started before the first batch is submitted.
        for (VexaImplementation::Event &event : events)
            event.synchronize();
        std::vector<float> losses;
        // The same batch is submitted five times, so a change in the loss is due to the updates
        // alone.
        for (int step = 0; step < 5; ++step) {
            PlacedNetwork::TensorMap outputs;
            PlacedNetwork::EventMap ready;
            placed->submitBatch(0,
                                {{"examples", ApiLossesTest::hostFloats({kBatch, kFeatures}, features)},
                                 {"targets", ApiLossesTest::hostFloats({kBatch, kOutputs}, targets)}},
                                outputs, ready, false)
                .synchronize();
            // The outputs are read right below, so the work of this step has to be finished first.
            placed->synchronize();
            losses.push_back(outputs.at("loss").getMemPtr<float>()[0]);
            // The comparison with the host is made once, on the first step; the later steps serve
            // the check that the loss falls.
            if (step != 0)
                continue;
            // The batch loss is the sum of the element losses over the number of examples.
            double total = 0.0;
            // Runs over all 12 values of the batch. The sum is divided by the 4 examples and not
            // by the 12 values, so the three outputs of an example add up.
            for (size_t i = 0; i < targets.size(); ++i) {
                std::vector<double> element;
                for (size_t p = 0; p < head.parameterLayers; ++p)
                    element.push_back(outputs.at("parameter" + std::to_string(p)).getMemPtr<float>()[i]);
                element.push_back(targets[i]);
                total += head.host(element);
            }
            expectClose(losses[0], 2.0 * total / kBatch, 1e-4, "weighted batch loss");
        }
        // A strict decrease at every step, not just from first to last. The learning rate above is
        // small enough for this batch, and a larger one could break the test without any error in
        // the loss.
        for (size_t step = 1; step < losses.size(); ++step)
            EXPECT_LT(losses[step], losses[step - 1]) << "step " << step;
    }
}

namespace {

// A ragged input of at most 12 rows of values in a batch of 3. The dense value tensors in the
// tests below use [12, 2] to match its capacity and its default trailing dimension.
RaggedTensor raggedInput(Network &network, const std::string &name, uint64_t trailing = 2) {
    return RaggedNetworkInput::Builder()
        .network(network)
        .name(name)
        .valuesDataType(fp32)
        .offsetsDataType(DataType::UINT32)
        .trailingDimensions({trailing})
        .maxTotalValues(12)
        .batchSize(3)
        .build();
}

}  // namespace

// Note [Distribution losses are compound], ragged: the weights are converted and spread over the
// rows first, the ragged custom loss takes the further roles as secondary inputs, and the shape picks
// the ragged shaper, a stub or nothing; the document rebuilds the same layers.
TEST(DistributionLossRagged, SupportLayersByShapeAndTheirDocument) {
    for (const LossShape shape : {LossShape::BATCH, LossShape::PER_EXAMPLE, LossShape::NONE, LossShape::RAW}) {
        SCOPED_TRACE(static_cast<int>(shape));
        Network network("ragged");
        const RaggedTensor mean = raggedInput(network, "mean");
        // withValues puts new values on the row partition of the mean. Target and variance must
        // share that partition, so they are made this way and not as ragged inputs of their own.
        const RaggedTensor target = mean.withValues(input(network, "target", {12, 2}));
        const RaggedTensor variance = mean.withValues(input(network, "variance", {12, 2}));
        // FP16 weights on an FP32 loss, so that a TypeConverter is needed and shows up in the list
        // of added layers.
        const Tensor weights = input(network, "weights", {1}, DataType::FP16);
        const size_t inputs = network.getLayers().size();
        GaussianNLLLoss::Builder builder;
        builder.network(network).mean(mean).target(target).variance(variance).exampleWeights(weights).lossWeight(2.0f);
        shape == LossShape::BATCH         ? builder.reportsBatchLoss()
        : shape == LossShape::PER_EXAMPLE ? builder.reportsPerExampleLoss()
        : shape == LossShape::NONE        ? builder.reportsNoLoss()
                                          : builder.reportsRawLoss();
        const GaussianNLLLoss loss = builder.build();
        // The order follows the flow of the weights: first converted, then spread from one per
        // example to one per row, then used by the loss. RAW adds nothing after these three.
        std::vector<std::string> expected{"TypeConverter", "SegmentedBroadcast", "RaggedCustomLoss"};
        if (shape == LossShape::BATCH || shape == LossShape::PER_EXAMPLE)
            expected.push_back("RaggedLossShaper");
        if (shape == LossShape::NONE)
            expected.push_back("Stub");
        const std::vector<std::string> types = typesOf(network);
        // The layers after the inputs, which are those the build added.
        const std::vector<std::string> added(types.begin() + static_cast<long>(inputs), types.end());
        EXPECT_EQ(added, expected);
        // Index 2 among the added layers is the RaggedCustomLoss. As in the dense case, the weight
        // sits on the loss and not on the shaper.
        EXPECT_EQ(std::dynamic_pointer_cast<Loss>(network.getLayers()[inputs + 2])->getLossWeight(), 2.0f);
        ASSERT_TRUE(loss.getRaggedRawLoss().has_value());
        // The raw loss stays ragged on the same rows as the mean, so later layers can combine the
        // two.
        EXPECT_TRUE(loss.getRaggedRawLoss()->sharesPartitionWith(mean));
        const nlohmann::json j = loss.architectureJson();
        // The ragged roles are stored under keys of their own, which tells the loader to rebuild
        // the ragged form.
        EXPECT_TRUE(j.contains("ragged_variance"));
        EXPECT_TRUE(j.contains("ragged_raw_loss"));

        Network loaded("loaded");
        std::shared_ptr<vexa_file::TarReader> noArchive;
        // All layers up to the first added one are loaded, the ragged input among them, because
        // the loss document refers to their tensors.
        for (size_t i = 0; i < inputs; ++i)
            Layer::deserialize(noArchive, network.getLayers()[i]->architectureJson(), &loaded);
        Loss::deserialize(j, &loaded);
        EXPECT_EQ(typesOf(loaded), typesOf(network));
    }
}

// Every ragged refusal comes before the first support layer (the converter and broadcast of the
// weights among them).
TEST(DistributionLossRagged, RefusalsLeaveTheNetworkAsItWas) {
    Network network;
    const RaggedTensor mean = raggedInput(network, "mean");
    const RaggedTensor target = mean.withValues(input(network, "target", {12, 2}));
    // The same geometry as the mean but a partition of its own: equal shapes are not enough, the
    // partition must be the very same one.
    const RaggedTensor elsewhere = raggedInput(network, "elsewhere");
    // The reverse case: the partition of the mean, but one trailing value per row where the mean
    // has two.
    const RaggedTensor narrow = mean.withValues(input(network, "narrow", {12, 1}));
    const Tensor one = input(network, "one", {1}), two = input(network, "two", {2});
    const Tensor ints = input(network, "ints", {12, 2}, DataType::INT32);
    // Taken before the first refused build. Inputs made after this point are allowed for by the
    // check on layer types further down.
    const size_t before = network.getLayers().size();
    auto gaussian = [&] { return GaussianNLLLoss::Builder().network(network).mean(mean).target(target); };
    EXPECT_EQ(thrownText([&] { gaussian().variance(elsewhere).build(); }),
              "GaussianNLLLoss ragged mean, target, and variance must use the exact same row partition.");
    EXPECT_EQ(thrownText([&] { gaussian().variance(narrow).build(); }),
              "GaussianNLLLoss ragged mean, target, and variance must have identical value geometry.");
    const RaggedTensor variance = mean.withValues(input(network, "variance", {12, 2}));
    // Ragged sequences take one weight per row of the batch, so [2] is refused.
    EXPECT_EQ(thrownText([&] { gaussian().variance(variance).exampleWeights(two).build(); }),
              "GaussianNLLLoss ragged example_weights must have dimensions [1] for one scalar weight per logical row.");
    // Rows have different lengths, so there is no fixed set of outputs to report a loss for.
    EXPECT_EQ(thrownText([&] { gaussian().variance(variance).reportsPerOutputLoss().build(); }),
              "GaussianNLLLoss LossShape::PER_OUTPUT is undefined for ragged sequences.");
    // The weights are valid here, so a late type check would already have added the broadcast for
    // them. The refusal has to come first.
    EXPECT_EQ(thrownText([&] { gaussian().variance(mean.withValues(ints)).exampleWeights(one).build(); }),
              "Unsupported GaussianNLLLoss variance dtype: int32");
    // A dense variance next to a ragged mean and target trips the check on the dense roles, as
    // just one of the three is present.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { GaussianNLLLoss::Builder().network(network).mean(mean).target(target).variance(input(network, "d", {2})).build(); }),
                              "hasDensePredictions == hasDenseLabels && hasDenseLabels == hasDenseVariance"));
    // The learned degrees of freedom are bound to the partition as well, with a message of their
    // own. The other three roles are in order, so this check is the one reached.
    EXPECT_EQ(thrownText([&] {
                  StudentTNLLLoss::Builder().network(network).location(mean).target(target).logScale(variance).logDegreesOfFreedom(elsewhere).build();
              }),
              "StudentTNLLLoss ragged learned log degrees of freedom must use the exact same row partition.");
    // The types are compared and not the count, because some cases made inputs of their own. A
    // converter, broadcast or loss left behind by a refused build would appear here under another
    // name.
    const std::vector<std::string> types = typesOf(network);
    for (size_t i = before; i < types.size(); ++i)
        EXPECT_EQ(types[i], "NetworkInput");

    // A valid build, placed after the check above because it does add layers. Changing the shape
    // in its document shows that loading refuses what the builder would refuse, with its own
    // wording.
    nlohmann::json document = gaussian().variance(variance).build().architectureJson();
    document["loss_shape"] = "per_output";
    EXPECT_EQ(thrownText([&] { GaussianNLLLoss::deserialize(document, &network); }), "Serialized ragged GaussianNLLLoss cannot use PER_OUTPUT.");
}
