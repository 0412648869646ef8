// The compound losses over named inputs: every class's expressions against a double-precision host
// reference (loss values, and gradients against central differences of that reference), the
// support layers each class adds, its JSON round trip, its accessors and refusals, and one of them
// trained behind a fully connected layer on the emulated GPU.
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Loss/ContrastiveLoss.h"
#include "DeepLearning/Api/Layers/Loss/CosineEmbeddingLoss.h"
#include "DeepLearning/Api/Layers/Loss/DiceLoss.h"
#include "DeepLearning/Api/Layers/Loss/FocalTverskyLoss.h"
#include "DeepLearning/Api/Layers/Loss/HingeGANDiscriminatorLoss.h"
#include "DeepLearning/Api/Layers/Loss/HingeGANGeneratorLoss.h"
#include "DeepLearning/Api/Layers/Loss/InfoNCELoss.h"
#include "DeepLearning/Api/Layers/Loss/KLDivLoss.h"
#include "DeepLearning/Api/Layers/Loss/LSGANDiscriminatorLoss.h"
#include "DeepLearning/Api/Layers/Loss/LSGANGeneratorLoss.h"
#include "DeepLearning/Api/Layers/Loss/ListNetLoss.h"
#include "DeepLearning/Api/Layers/Loss/ListwiseSoftmaxCrossEntropyLoss.h"
#include "DeepLearning/Api/Layers/Loss/LossShaper.h"
#include "DeepLearning/Api/Layers/Loss/MarginRankingLoss.h"
#include "DeepLearning/Api/Layers/Loss/SoftTargetCrossEntropy.h"
#include "DeepLearning/Api/Layers/Loss/TripletLoss.h"
#include "DeepLearning/Api/Layers/Loss/TverskyLoss.h"
#include "DeepLearning/Api/Layers/Loss/WassersteinGANCriticGradientPenaltyLoss.h"
#include "DeepLearning/Api/Layers/Loss/WassersteinGANCriticLoss.h"
#include "DeepLearning/Api/Layers/Loss/WassersteinGANGeneratorLoss.h"
#include "DeepLearning/Api/Data/Batch.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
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
// Number of examples in each case's values. The host helpers loop over it, so changing it means
// resizing the value tables of the cases too.
constexpr uint64_t kBatch = 2;

using HostInputs = std::vector<std::vector<double>>;

/// One input of a case: its expression name, interface dimensions, values (batch first) and
/// whether it receives a gradient.
struct CaseInput {
    // Keys the input of both expressions; the gradient comes back under this name with "_grad"
    // added, so it must match the name the loss class uses.
    std::string name;
    // Without the batch dimension; runOnGpu() puts kBatch in front.
    std::vector<uint64_t> dims;
    // Holds kBatch times the product of `dims` values. They stay in double precision for the
    // reference and are narrowed to float for the device.
    std::vector<double> values;
    // Checked both ways: a true value demands a gradient output, a false one demands that there is
    // none.
    bool differentiable;
};

/// A built loss with its two expressions.
struct Built {
    std::shared_ptr<Loss> loss;
    VexaImplementation::DynamicExpression lossExpression;
    VexaImplementation::DynamicExpression gradientExpression;
};

// Takes both expressions while the concrete class is still known, then keeps a copy of the loss as
// a plain Loss. This is what lets one table hold losses of unrelated builders.
template <typename L>
Built built(const L &loss) {
    return {std::make_shared<L>(loss), loss.makeLossExpression(), loss.makeGradientExpression()};
}

// One row of the table the tests run over. `build` receives tensors and `reference` receives
// values in the order of `inputs`, so index k means the same input in all three.
struct Case {
    std::string what;
    /// "CustomLoss" or "MultiInputCustomLoss".
    std::string supportType;
    // By convention here, the input that getPredictions() should return comes first.
    std::vector<CaseInput> inputs;
    std::function<Built(Network &, const std::vector<Tensor> &)> build;
    /// The raw loss, batch first, in double precision.
    std::function<std::vector<double>(const HostInputs &)> reference;
    /// Spot values of the raw loss the reference must also give.
    std::vector<double> golden = {};
};

/// Element j of example b of an input holding `perExample` values per example.
double at(const std::vector<double> &x, size_t perExample, size_t b, size_t j) { return x[b * perExample + j]; }

// Log-softmax of a non-empty list. The largest entry is subtracted first, so the biggest exponent
// is 0 and exp() cannot overflow; the shift cancels out of the result. Two equal entries give -log
// 2, about -0.693, each.
std::vector<double> logSoftmax(const std::vector<double> &x) {
    double largest = x[0], sum = 0;
    for (double v : x)
        largest = std::max(largest, v);
    for (double v : x)
        sum += std::exp(v - largest);
    std::vector<double> out;
    for (double v : x)
        out.push_back(v - largest - std::log(sum));
    return out;
}

// Copies the values of example b out of a batch-first array, so that a softmax stays within one
// example.
std::vector<double> row(const std::vector<double> &x, size_t perExample, size_t b) {
    return std::vector<double>(x.begin() + b * perExample, x.begin() + (b + 1) * perExample);
}

/// y f(log softmax(p / temperature)) over four classes per example.
std::vector<double> overLogSoftmax(const HostInputs &in, double temperature, const std::function<double(double, double)> &f) {
    std::vector<double> out;
    for (size_t b = 0; b < kBatch; ++b) {
        // Dividing by the temperature comes before the softmax: 0.5 doubles the scores and
        // sharpens the distribution.
        std::vector<double> scaled = row(in[0], 4, b);
        for (double &v : scaled)
            v /= temperature;
        const std::vector<double> ls = logSoftmax(scaled);
        // Gives one term per class, not a sum per example, so the raw loss has 2 * 4 = 8 values.
        // Input 0 holds the scores and input 1 the labels that weight them.
        for (size_t j = 0; j < 4; ++j)
            out.push_back(f(at(in[1], 4, b, j), ls[j]));
    }
    return out;
}

double crossEntropyTerm(double y, double logProbability) { return -y * logProbability; }

/// Tversky terms of example b, channel c of [C, S] inputs (or [S] with C = 1).
struct Overlap {
    // Soft counts: predictions are probabilities, so tp, fp and fn are sums of products and need
    // not be whole. The plain sums p and y serve Dice, the other three the Tversky losses.
    double tp = 0, fp = 0, fn = 0, p = 0, y = 0;
};
// Sums over the spatial positions of one channel. For example 0, channel 0 of the [2, 3] inputs,
// predictions 0.9, 0.2, 0.6 against targets 1, 0, 1 give tp 1.5, fp 0.2, fn 0.5, p 1.7 and y 2.
Overlap overlap(const HostInputs &in, size_t channels, size_t spatial, size_t b, size_t c) {
    Overlap o;
    for (size_t s = 0; s < spatial; ++s) {
        // Values lie example first, then channel, then position, which is how the device tensor is
        // filled from the same list.
        const double p = at(in[0], channels * spatial, b, c * spatial + s), y = at(in[1], channels * spatial, b, c * spatial + s);
        o.tp += p * y;
        o.fp += p * (1 - y);
        o.fn += (1 - p) * y;
        o.p += p;
        o.y += y;
    }
    return o;
}

// Calls `value` with example and channel and collects the results example by example, the order of
// a [batch, channels] loss tensor.
std::vector<double> perChannel(size_t channels, const std::function<double(size_t, size_t)> &value) {
    std::vector<double> out;
    for (size_t b = 0; b < kBatch; ++b)
        for (size_t c = 0; c < channels; ++c)
            out.push_back(value(b, c));
    return out;
}

// One loss value per element of the first input. The index runs over the whole batch, so `value`
// may read other inputs at the same index only if they have the same size.
std::vector<double> elementwise(const HostInputs &in, const std::function<double(size_t)> &value) {
    std::vector<double> out;
    for (size_t i = 0; i < in[0].size(); ++i)
        out.push_back(value(i));
    return out;
}

// Euclidean distance between example b of inputs u and v, with eps added under the root. Equal
// vectors give sqrt(eps), not 0, which keeps the slope of the root finite there.
double distance(const HostInputs &in, size_t u, size_t v, size_t d, size_t b, double eps) {
    double sum = 0;
    for (size_t j = 0; j < d; ++j)
        sum += std::pow(at(in[u], d, b, j) - at(in[v], d, b, j), 2);
    return std::sqrt(sum + eps);
}

// Twelve values serve two layouts: two examples of [2, 3], or two examples of [6].
const std::vector<double> kProbabilities = {0.9, 0.2, 0.6, 0.1, 0.7, 0.4, 0.3, 0.8, 0.5, 0.05, 0.65, 0.35};
const std::vector<double> kTargets = {1, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0};

// Builds the table anew on each call. To add a case, list the inputs in the order that both
// lambdas index them, and choose values away from the corners of any max(), where a central
// difference would average two slopes.
std::vector<Case> cases() {
    std::vector<Case> all;
    all.push_back({"contrastive", "CustomLoss",
                   {{"predictions", {2}, {0.3, 0.3, 1.5, 0.7}, true}, {"labels", {2}, {1, 0, 0, 0.5}, false}},
                   [](Network &n, const std::vector<Tensor> &t) {
                       return built(ContrastiveLoss::Builder().network(n).predictions(t[0]).labels(t[1]).build());
                   },
                   [](const HostInputs &in) {
                       // A label above 0.5 pulls the distance to 0; any other pushes it beyond the
                       // margin of 1, the builder's default. The values give 0.3² = 0.09, 0.7² =
                       // 0.49, 0 for a distance of 1.5, and 0.3² = 0.09 for the label of exactly
                       // 0.5, which counts as not similar.
                       return elementwise(in, [&](size_t i) {
                           const double d = in[0][i], h = std::max(1.0 - d, 0.0);
                           return in[1][i] > 0.5 ? d * d : h * h;
                       });
                   },
                   {0.09, 0.49, 0.0, 0.09}});
    for (const std::vector<uint64_t> &dims : {std::vector<uint64_t>{2, 3}, std::vector<uint64_t>{6}}) {
        // A single feature dimension means one channel with all 6 positions; [2, 3] means 2
        // channels of 3. The loss then has 2 or 4 values for the batch.
        const size_t channels = dims.size() == 2 ? 2 : 1, spatial = 6 / channels;
        all.push_back({"dice " + std::to_string(dims.size()) + "d", "CustomLoss",
                       {{"predictions", dims, kProbabilities, true}, {"labels", dims, kTargets, false}},
                       [](Network &n, const std::vector<Tensor> &t) {
                           return built(DiceLoss::Builder().network(n).predictions(t[0]).labels(t[1]).smooth(0.5f).build());
                       },
                       [=](const HostInputs &in) {
                           // Captured by value, because the lambda runs after the loop variables
                           // are gone.
                           return perChannel(channels, [&](size_t b, size_t c) {
                               const Overlap o = overlap(in, channels, spatial, b, c);
                               // With the counts of channel 0 the result is 1 - (2 * 1.5 + 0.5) /
                               // (1.7 + 2 + 0.5) = 1 - 3.5 / 4.2, about 0.167. The lower bound
                               // protects the division when the sums and the smoothing are zero.
                               return 1.0 - (2 * o.tp + 0.5) / std::max(o.p + o.y + 0.5, 1e-7);
                           });
                       }});
    }
    all.push_back({"tversky", "CustomLoss",
                   {{"predictions", {2, 3}, kProbabilities, true}, {"labels", {2, 3}, kTargets, false}},
                   [](Network &n, const std::vector<Tensor> &t) {
                       // Unequal weights, so a loss that swapped false positives and false
                       // negatives would not match the reference.
                       return built(TverskyLoss::Builder().network(n).predictions(t[0]).labels(t[1]).alpha(0.3f).beta(0.7f).build());
                   },
                   [](const HostInputs &in) {
                       return perChannel(2, [&](size_t b, size_t c) {
                           const Overlap o = overlap(in, 2, 3, b, c);
                           // The builder sets no smoothing, so the 1 checks the default. Channel 0
                           // of example 0 gives 1 - 2.5 / (1.5 + 0.06 + 0.35 + 1), about 0.141.
                           return 1.0 - (o.tp + 1) / (o.tp + 0.3 * o.fp + 0.7 * o.fn + 1);
                       });
                   }});
    all.push_back({"focal tversky", "CustomLoss",
                   {{"predictions", {2, 3}, kProbabilities, true}, {"labels", {2, 3}, kTargets, false}},
                   [](Network &n, const std::vector<Tensor> &t) {
                       // Sets the smoothing alone; the 0.3, 0.7 and 0.75 in the reference
                       // therefore pin the class's default alpha, beta and gamma.
                       return built(FocalTverskyLoss::Builder().network(n).predictions(t[0]).labels(t[1]).smooth(0.25f).build());
                   },
                   [](const HostInputs &in) {
                       return perChannel(2, [&](size_t b, size_t c) {
                           const Overlap o = overlap(in, 2, 3, b, c);
                           const double index = (o.tp + 0.25) / (o.tp + 0.3 * o.fp + 0.7 * o.fn + 0.25);
                           // The bound keeps the base positive: a power of 0.75 has no real value
                           // below zero and an infinite slope at zero. For channel 0 of example 0
                           // the index is 1.75 / 2.16, so the loss is 0.190^0.75, about 0.288.
                           return std::pow(std::max(1.0 - index, 1e-7), 0.75);
                       });
                   }});
    // Labels that do not sum to 1 per example: the gradient must count their sum.
    const std::vector<double> scores = {0.5, -1.0, 2.0, 0.25, -0.5, 1.5, 0.0, -2.0};
    // The sums are 1.4 and 1.5. The gradient of the cross entropy by the scores is sum(y) *
    // softmax - y, so one that assumed a sum of 1 would fail here. The zeros also exercise y log y
    // at its limit.
    const std::vector<double> weights = {0.5, 0.3, 0.0, 0.6, 1.0, 0.0, 0.25, 0.25};
    all.push_back({"info nce", "CustomLoss",
                   {{"predictions", {4}, scores, true}, {"labels", {4}, weights, false}},
                   [](Network &n, const std::vector<Tensor> &t) {
                       // A temperature other than 1 has to show up in the gradient too, as a
                       // factor of 1 / 0.5 = 2.
                       return built(InfoNCELoss::Builder().network(n).predictions(t[0]).labels(t[1]).temperature(0.5f).build());
                   },
                   [](const HostInputs &in) { return overLogSoftmax(in, 0.5, crossEntropyTerm); }});
    all.push_back({"kl divergence", "CustomLoss",
                   {{"predictions", {4}, scores, true}, {"labels", {4}, weights, false}},
                   [](Network &n, const std::vector<Tensor> &t) {
                       return built(KLDivLoss::Builder().network(n).predictions(t[0]).labels(t[1]).build());
                   },
                   [](const HostInputs &in) {
                       // The bound keeps the logarithm finite, so a label of 0 contributes 0;
                       // without it the product would be 0 times minus infinity, which is NaN.
                       return overLogSoftmax(in, 1.0, [](double y, double ls) { return y * (std::log(std::max(y, 1e-36)) - ls); });
                   }});
    all.push_back({"soft target cross entropy", "CustomLoss",
                   {{"predictions", {4}, scores, true}, {"labels", {4}, weights, false}},
                   [](Network &n, const std::vector<Tensor> &t) {
                       return built(SoftTargetCrossEntropy::Builder().network(n).predictions(t[0]).labels(t[1]).build());
                   },
                   [](const HostInputs &in) { return overLogSoftmax(in, 1.0, crossEntropyTerm); }});
    all.push_back({"cosine embedding", "MultiInputCustomLoss",
                   {{"input1", {3}, {0.5, -1.0, 2.0, 1.0, 0.5, -0.5}, true},
                    {"input2", {3}, {1.0, 0.25, 1.5, 0.75, 1.0, 0.5}, true},
                    {"target", {1}, {1, -1}, false}},
                   [](Network &n, const std::vector<Tensor> &t) {
                       // The margin is set away from zero so that the second example, with target
                       // -1, depends on it.
                       return built(CosineEmbeddingLoss::Builder().network(n).input1(t[0]).input2(t[1]).target(t[2]).margin(0.1f).build());
                   },
                   [](const HostInputs &in) {
                       std::vector<double> out;
                       for (size_t b = 0; b < kBatch; ++b) {
                           // The squared norms start at 1e-8, so an all-zero vector gives a cosine
                           // of 0 and not a division by zero.
                           double dot = 0, na = 1e-8, nb = 1e-8;
                           for (size_t j = 0; j < 3; ++j) {
                               dot += at(in[0], 3, b, j) * at(in[1], 3, b, j);
                               na += std::pow(at(in[0], 3, b, j), 2);
                               nb += std::pow(at(in[1], 3, b, j), 2);
                           }
                           const double c = dot / std::sqrt(na * nb);
                           // Example 0 has dot 3.25 and squared norms 5.25 and 3.3125, so the
                           // cosine is about 0.779 and the loss 0.221. Example 1 has cosine 1 /
                           // sqrt(1.5 * 1.8125), about 0.606, and loses the margin of 0.1, leaving
                           // 0.506.
                           out.push_back(in[2][b] > 0 ? 1 - c : std::max(c - 0.1, 0.0));
                       }
                       return out;
                   }});
    all.push_back({"margin ranking", "MultiInputCustomLoss",
                   {{"input1", {2}, {0.5, 1.0, -0.5, 2.0}, true},
                    {"input2", {2}, {0.25, 1.5, 0.5, 1.0}, true},
                    {"target", {2}, {1, 1, -1, -1}, false}},
                   [](Network &n, const std::vector<Tensor> &t) {
                       return built(MarginRankingLoss::Builder().network(n).input1(t[0]).input2(t[1]).target(t[2]).margin(0.4f).build());
                   },
                   [](const HostInputs &in) {
                       // The values work out to 0.15, 0.9, 0 and 1.4: both target signs occur, and
                       // the third pair is ranked correctly by more than the margin, so its loss
                       // and gradient are zero.
                       return elementwise(in, [&](size_t i) { return std::max(0.4 - in[2][i] * (in[0][i] - in[1][i]), 0.0); });
                   }});
    all.push_back({"triplet", "MultiInputCustomLoss",
                   {{"anchor", {3}, {0.5, -1.0, 2.0, 1.0, 1.0, 1.0}, true},
                    {"positive", {3}, {0.25, -0.5, 1.5, 1.0, 1.0, 1.0}, true},
                    {"negative", {3}, {1.0, 0.0, 1.0, 1.0, 1.0, 1.0}, true}},
                   [](Network &n, const std::vector<Tensor> &t) {
                       return built(TripletLoss::Builder().network(n).anchor(t[0]).positive(t[1]).negative(t[2]).build());
                   },
                   [](const HostInputs &in) {
                       // Margin 1 and eps 1e-6 are defaults, as the builder sets neither. Example
                       // 0 has distances sqrt(0.5625) = 0.75 and sqrt(2.25) = 1.5, so its loss is
                       // about 0.25. In example 1 both distances are 0.001 and cancel.
                       std::vector<double> out;
                       for (size_t b = 0; b < kBatch; ++b)
                           out.push_back(std::max(distance(in, 0, 1, 3, b, 1e-6) - distance(in, 0, 2, 3, b, 1e-6) + 1.0, 0.0));
                       return out;
                   },
                   // All three embeddings equal: the loss is the margin.
                   {std::nan(""), 1.0}});
    const std::vector<double> real = {0.5, 2.0, -0.25, 0.75}, fake = {0.0, -2.0, 0.5, -0.5};
    // Builds the score inputs for the adversarial losses. Without the real scores the fake ones
    // become input 0, which is why the generator references read in[0].
    auto scoreInputs = [&](bool withReal) {
        std::vector<CaseInput> inputs;
        if (withReal)
            inputs.push_back({"real_scores", {2}, real, true});
        inputs.push_back({"fake_scores", {2}, fake, true});
        return inputs;
    };
    all.push_back({"hinge discriminator", "MultiInputCustomLoss", scoreInputs(true),
                   [](Network &n, const std::vector<Tensor> &t) {
                       return built(HingeGANDiscriminatorLoss::Builder().network(n).realScores(t[0]).fakeScores(t[1]).build());
                   },
                   [](const HostInputs &in) {
                       // The first pair gives 0.5 + 1 = 1.5. In the second, real 2 and fake -2
                       // both lie past their hinges, so both terms are 0 and no gradient flows.
                       return elementwise(in, [&](size_t i) { return std::max(1 - in[0][i], 0.0) + std::max(1 + in[1][i], 0.0); });
                   },
                   {1.5, 0.0}});
    all.push_back({"hinge generator", "MultiInputCustomLoss", scoreInputs(false),
                   [](Network &n, const std::vector<Tensor> &t) {
                       return built(HingeGANGeneratorLoss::Builder().network(n).fakeScores(t[0]).build());
                   },
                   [](const HostInputs &in) { return elementwise(in, [&](size_t i) { return -in[0][i]; }); }});
    all.push_back({"lsgan discriminator", "MultiInputCustomLoss", scoreInputs(true),
                   [](Network &n, const std::vector<Tensor> &t) {
                       return built(LSGANDiscriminatorLoss::Builder().network(n).realScores(t[0]).fakeScores(t[1]).realTarget(0.9f).build());
                   },
                   [](const HostInputs &in) {
                       // The target is written as 0.9f because the loss stores a float; the
                       // reference then starts from the same rounded number. The fake target stays
                       // at its default of 0.
                       return elementwise(in, [&](size_t i) { return 0.5 * (std::pow(in[0][i] - 0.9f, 2) + std::pow(in[1][i], 2)); });
                   }});
    all.push_back({"lsgan generator", "MultiInputCustomLoss", scoreInputs(false),
                   [](Network &n, const std::vector<Tensor> &t) {
                       return built(LSGANGeneratorLoss::Builder().network(n).fakeScores(t[0]).build());
                   },
                   [](const HostInputs &in) { return elementwise(in, [&](size_t i) { return 0.5 * std::pow(in[0][i] - 1, 2); }); },
                   {0.5}});
    all.push_back({"wasserstein critic", "MultiInputCustomLoss", scoreInputs(true),
                   [](Network &n, const std::vector<Tensor> &t) {
                       // The critic loss has no lower bound: the first pair already gives 0 - 0.5
                       // = -0.5.
                       return built(WassersteinGANCriticLoss::Builder().network(n).realScores(t[0]).fakeScores(t[1]).build());
                   },
                   [](const HostInputs &in) { return elementwise(in, [&](size_t i) { return in[1][i] - in[0][i]; }); }});
    all.push_back({"wasserstein generator", "MultiInputCustomLoss", scoreInputs(false),
                   [](Network &n, const std::vector<Tensor> &t) {
                       return built(WassersteinGANGeneratorLoss::Builder().network(n).fakeScores(t[0]).build());
                   },
                   [](const HostInputs &in) { return elementwise(in, [&](size_t i) { return -in[0][i]; }); }});
    // The second example's gradient sample is all zero: its penalty counts at norm sqrt(eps) and
    // has no gradient.
    all.push_back({"wasserstein gradient penalty", "MultiInputCustomLoss",
                   {{"real_scores", {1}, {0.5, -0.25}, true},
                    {"fake_scores", {1}, {0.0, 0.75}, true},
                    {"sample_gradients", {2, 2}, {0.5, -1.0, 0.25, 0.75, 0, 0, 0, 0}, true}},
                   [](Network &n, const std::vector<Tensor> &t) {
                       return built(WassersteinGANCriticGradientPenaltyLoss::Builder()
                                        .network(n)
                                        .realScores(t[0])
                                        .fakeScores(t[1])
                                        .sampleGradients(t[2])
                                        .gradientPenaltyWeight(2.0f)
                                        .eps(1e-4f)
                                        .build());
                   },
                   [](const HostInputs &in) {
                       std::vector<double> out;
                       for (size_t b = 0; b < kBatch; ++b) {
                           double squared = 0;
                           // The sample gradient is [2, 2] per example, but its norm runs over all
                           // four entries at once.
                           for (size_t j = 0; j < 4; ++j)
                               squared += std::pow(at(in[2], 4, b, j), 2);
                           // Example 0 has squared norm 1.875, so d is about 0.369 and the loss
                           // -0.5 + 2 * 0.136, about -0.227. Example 1 is held at sqrt(1e-4) =
                           // 0.01, so d is -0.99 and the loss 1 + 1.960. A finite-difference step
                           // of 1e-6 stays under the bound, which is why its gradient is zero.
                           const double d = std::sqrt(std::max(squared, static_cast<double>(1e-4f))) - 1;
                           out.push_back(in[1][b] - in[0][b] + 2 * d * d);
                       }
                       return out;
                   }});
    // Lists of four documents; with a mask the second example's last document is padding.
    const std::vector<double> relevance = {2.0, 0.0, 1.0, 0.5, 0.25, 1.0, 0.0, 3.0};
    // A document counts when its mask is above 0.5. In the second example the entries 0.5 and 0
    // both fall out, which leaves its first two documents.
    const std::vector<double> mask = {1, 1, 1, 1, 1, 1, 0.5, 0};
    // Runs both list losses without and with a mask. The mask also changes the support layer,
    // because it makes a third input.
    for (const bool masked : {false, true}) {
        std::vector<CaseInput> inputs = {{"predictions", {4}, scores, true}, {"labels", {4}, relevance, false}};
        if (masked)
            inputs.push_back({"mask", {4}, mask, false});
        // Tests `masked` first, so in[2] is not read in the unmasked cases, where that input does
        // not exist.
        auto valid = [=](const HostInputs &in, size_t b, size_t j) { return !masked || at(in[2], 4, b, j) > 0.5; };
        /// Log-softmax over the valid documents of example b of x / temperature (padding: 0).
        auto validLogSoftmax = [=](const HostInputs &in, size_t input, size_t b, double temperature) {
            // Valid documents are packed together before the softmax, so padding takes no share of
            // the probability. At least one must remain, because logSoftmax() reads its first
            // entry.
            std::vector<double> kept;
            for (size_t j = 0; j < 4; ++j)
                if (valid(in, b, j))
                    kept.push_back(at(in[input], 4, b, j) / temperature);
            const std::vector<double> ls = logSoftmax(kept);
            std::vector<double> out;
            // k moves on only at valid positions, which spreads the packed results back over the
            // four places. For the masked second example, scores -0.5 and 1.5 over 0.5 become -1
            // and 3, giving {-4.018, -0.018, 0, 0}.
            for (size_t j = 0, k = 0; j < 4; ++j)
                out.push_back(valid(in, b, j) ? ls[k++] : 0.0);
            return out;
        };
        const std::string suffix = masked ? " masked" : "";
        const std::string support = masked ? "MultiInputCustomLoss" : "CustomLoss";
        all.push_back({"list net" + suffix, support, inputs,
                       [=](Network &n, const std::vector<Tensor> &t) {
                           ListNetLoss::Builder builder;
                           // The two temperatures differ, so using one in place of the other would
                           // change the loss.
                           builder.network(n).predictions(t[0]).labels(t[1]).scoreTemperature(0.5f).labelTemperature(2.0f);
                           if (masked)
                               builder.mask(t[2]);
                           return built(builder.build());
                       },
                       [=](const HostInputs &in) {
                           std::vector<double> out;
                           for (size_t b = 0; b < kBatch; ++b) {
                               // ListNet compares two distributions: the labels go through a
                               // softmax as well, and the loss is the cross entropy of the scores
                               // against it, one value per list.
                               const std::vector<double> scoresLs = validLogSoftmax(in, 0, b, 0.5), targetLs = validLogSoftmax(in, 1, b, 2.0);
                               double sum = 0;
                               for (size_t j = 0; j < 4; ++j)
                                   if (valid(in, b, j))
                                       sum -= std::exp(targetLs[j]) * scoresLs[j];
                               out.push_back(sum);
                           }
                           return out;
                       }});
        all.push_back({"listwise softmax cross entropy" + suffix, support, inputs,
                       [=](Network &n, const std::vector<Tensor> &t) {
                           ListwiseSoftmaxCrossEntropyLoss::Builder builder;
                           // One temperature here, since the labels are used as plain weights and
                           // not turned into a distribution.
                           builder.network(n).predictions(t[0]).labels(t[1]).temperature(0.5f);
                           if (masked)
                               builder.mask(t[2]);
                           return built(builder.build());
                       },
                       [=](const HostInputs &in) {
                           std::vector<double> out;
                           for (size_t b = 0; b < kBatch; ++b) {
                               // For the masked second example the labels 0.25 and 1 weight the
                               // logs -4.018 and -0.018, giving a loss of about 1.023.
                               const std::vector<double> ls = validLogSoftmax(in, 0, b, 0.5);
                               double sum = 0;
                               for (size_t j = 0; j < 4; ++j)
                                   if (valid(in, b, j))
                                       sum -= at(in[1], 4, b, j) * ls[j];
                               out.push_back(sum);
                           }
                           return out;
                       }});
    }
    return all;
}

/// The case's expressions run on the emulated GPU: the raw loss and each gradient by name.
std::map<std::string, std::vector<float>> runOnGpu(const Case &c, const Built &b) {
    using namespace ExpressionPiecesTest;
    // The device gets single-precision copies of the case's values, under the names the
    // expressions look up.
    TensorMap inputs;
    for (const CaseInput &input : c.inputs) {
        std::vector<uint64_t> dims{kBatch};
        dims.insert(dims.end(), input.dims.begin(), input.dims.end());
        inputs.emplace(input.name, fp32Tensor(dims, std::vector<float>(input.values.begin(), input.values.end())));
    }
    // Runs one expression by itself on the stream it is given, with no second set of inputs. Loss
    // and gradient are separate runs over the same tensors.
    auto run = [&](const VexaImplementation::DynamicExpression &expression) {
        return runBuilder([&](const TensorMap &in, const TensorMap &, VexaImplementation::Stream &stream) {
            return expression.build(in, {}, stream);
        },
                          inputs);
    };
    std::map<std::string, std::vector<float>> outputs;
    outputs["loss"] = readFloats(run(b.lossExpression).at("loss"));
    // The gradient expression names its own outputs, so the map ends up with "loss" and one
    // "..._grad" entry per differentiable input.
    for (const auto &[name, tensor] : run(b.gradientExpression))
        outputs[name] = readFloats(tensor);
    return outputs;
}

// Free-standing tensors that no layer produces. They are enough to build a loss and its
// expressions, which need types and dimensions but no network inputs.
std::vector<Tensor> apiTensors(const Case &c) {
    std::vector<Tensor> tensors;
    for (const CaseInput &input : c.inputs)
        tensors.emplace_back(fp32, input.dims);
    return tensors;
}

// The gradient expressions give the derivative of the sum of the raw loss values, so the finite
// differences are taken on this sum.
double total(const std::vector<double> &values) {
    double sum = 0;
    for (double v : values)
        sum += v;
    return sum;
}

}  // namespace

TEST(CompoundLossExpressions, LossesMatchTheHostReferenceAndGradientsItsCentralDifferences) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.what);
        Network network;
        // The network is needed by the builder alone; the layers added to it are not placed or run
        // here.
        const Built b = c.build(network, apiTensors(c));
        const std::map<std::string, std::vector<float>> gpu = runOnGpu(c, b);
        HostInputs host;
        for (const CaseInput &input : c.inputs)
            host.push_back(input.values);
        const std::vector<double> reference = c.reference(host);
        // Stops before the loop indexes the device result with the reference's size.
        ASSERT_EQ(gpu.at("loss").size(), reference.size());
        for (size_t i = 0; i < reference.size(); ++i) {
            // The tolerance is absolute for references below 1 in size and relative above it, as
            // single precision loses digits with magnitude.
            EXPECT_NEAR(gpu.at("loss")[i], reference[i], 1e-4 * std::max(1.0, std::fabs(reference[i]))) << "loss " << i;
            // The spot values test the reference, not the device, so an error shared by both would
            // still show. The list may be shorter than the loss, and NaN skips an entry.
            if (i < c.golden.size() && !std::isnan(c.golden[i]))
                EXPECT_NEAR(reference[i], c.golden[i], 1e-6) << "golden " << i;
        }
        for (size_t k = 0; k < c.inputs.size(); ++k) {
            const std::string gradientName = c.inputs[k].name + "_grad";
            // An input without a gradient must be missing from the map, not present and zero. The
            // assertion also guards the lookup that follows.
            ASSERT_EQ(gpu.count(gradientName), c.inputs[k].differentiable ? 1u : 0u) << gradientName;
            if (!c.inputs[k].differentiable)
                continue;
            const std::vector<float> &gradient = gpu.at(gradientName);
            ASSERT_EQ(gradient.size(), host[k].size());
            for (size_t e = 0; e < host[k].size(); ++e) {
                // Small enough for the curvature to vanish, yet large enough for double precision;
                // single precision could not resolve such a step.
                constexpr double h = 1e-6;
                HostInputs plus = host, minus = host;
                plus[k][e] += h;
                minus[k][e] -= h;
                // Moving one element may change several loss values, as it does through a softmax,
                // so the difference is taken over the total.
                const double difference = (total(c.reference(plus)) - total(c.reference(minus))) / (2 * h);
                EXPECT_NEAR(gradient[e], difference, 1e-3 * std::max(1.0, std::fabs(difference))) << gradientName << " " << e;
            }
        }
    }
}

TEST(CompoundLossFrame, SupportLayersStampRefusalAndJsonRoundTrip) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.what);
        Network network("saved");
        std::vector<Tensor> inputs;
        for (const CaseInput &input : c.inputs)
            inputs.push_back(NetworkInput::Builder().network(network).name(input.name).dimensions(input.dims).dataType(fp32).build().getFeatureOutput().value());
        // Counted after the inputs, so the loss's own layers start at this index.
        const size_t before = network.getLayers().size();
        const Built b = c.build(network, inputs);
        const auto &layers = network.getLayers();
        // Two layers: one custom loss that computes the raw values and one shaper that reduces
        // them. The compound loss itself does not appear in the list.
        ASSERT_EQ(layers.size(), before + 2);
        EXPECT_EQ(layers[before]->getLayerType(), c.supportType);
        const auto shaper = std::dynamic_pointer_cast<LossShaper>(layers[before + 1]);
        ASSERT_NE(shaper, nullptr);
        // Together with the next check this shows the chain: the support layer's first output is
        // the raw loss, and the shaper reads that same tensor.
        EXPECT_EQ(shaper->getLossInput(), b.loss->getRawLoss());
        EXPECT_EQ(layers[before]->getAllOutputTensors().at(0), b.loss->getRawLoss());
        // No case chooses a shape, so the single value comes from the default batch loss.
        EXPECT_EQ(b.loss->getLoss().getDimensions(), (std::vector<uint64_t>{1}));
        EXPECT_EQ(b.loss->getLossInputTensors(), inputs);
        EXPECT_EQ(b.loss->getPredictions(), inputs[0]);
        // The support layers do the computing, so the compound object refuses to be stamped. It
        // throws before using its arguments, which here are empty or null.
        EXPECT_EQ(thrownText([&] { b.loss->stamp({}, nullptr, nullptr, inputs[0], false); }),
                  b.loss->getLayerType() + " is a compound API loss and should not be stamped directly.");
        // Differentiable inputs share one connection type and the others a second one, so the
        // split follows the case's own flag.
        for (size_t k = 0; k < inputs.size(); ++k)
            EXPECT_EQ(b.loss->getConnectionType(inputs[k]), c.inputs[k].differentiable ? 4289 : 4290);

        const nlohmann::json j = b.loss->architectureJson();
        EXPECT_EQ(j.at("loss_shape"), "batch");
        EXPECT_FALSE(j.contains("loss_weight"));
        // Reads the document into the same network, whose inputs it can therefore reuse. Unlike a
        // one-layer loss, the compound document brings back both support layers.
        Loss::deserialize(j, &network);
        // `layers` refers to the network's own list, so it shows the additions without being
        // fetched again.
        ASSERT_EQ(layers.size(), before + 4);
        EXPECT_EQ(layers[before + 2]->getLayerType(), c.supportType);
        // The new support layer has to hang on the same tensors as the first, in the same order.
        EXPECT_EQ(layers[before + 2]->getAllInputTensors(), layers[before]->getAllInputTensors());
        EXPECT_EQ(std::dynamic_pointer_cast<LossShaper>(layers[before + 3])->getOutputLossType(), shaper->getOutputLossType());
    }
}

TEST(CompoundLossFrame, AccessorsWeightsShapesAndMemory) {
    Network network;
    const Tensor real(fp32, {1}), fake(fp32, {1}), a(fp32, {3}), p(fp32, {3}), n(fp32, {3}), t(fp32, {1});
    // Sets the fake target and the weight to powers-of-two fractions, which survive the way
    // through float and JSON exactly.
    const LSGANDiscriminatorLoss lsgan =
        LSGANDiscriminatorLoss::Builder().network(network).realScores(real).fakeScores(fake).fakeTarget(0.25f).lossWeight(2.5f).build();
    // This loss has no labels as such: the first input stands in for the predictions and the
    // second for the labels.
    EXPECT_EQ(lsgan.getPredictions(), real);
    EXPECT_EQ(lsgan.getLabels(), fake);
    EXPECT_EQ(lsgan.architectureJson().at("loss_weight"), 2.5);
    EXPECT_EQ(lsgan.architectureJson().at("fake_target"), 0.25);
    const auto clone = std::dynamic_pointer_cast<LSGANDiscriminatorLoss>(lsgan.clone());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->getParameters(), lsgan.getParameters());
    // A clone keeps the id, so it stands for the same layer and not for a new one.
    EXPECT_EQ(clone->getId(), lsgan.getId());
    const VexaImplementation::TensorPlacement gpu(VexaImplementation::TensorPlacement::MemDevices::GPU, 0);
    const uint64_t shaper = LossShaper::Builder().lossInput(lsgan.getRawLoss()).reportsBatchLoss().getFirstInstanceMemRequirementInBytes(8, gpu);
    // For a batch of 8 this adds 8 * (4 + 16) + 4 = 164 bytes to the shaper's own need.
    EXPECT_EQ(lsgan.getFirstInstanceMemRequirementInBytes(8, gpu), shaper + 8 * (4 + 2 * (4 + 4)) + 4);

    // With one input there is nothing to return as labels; this class answers with an
    // uninitialized tensor, while the triplet loss below throws. Callers have to expect both.
    EXPECT_FALSE(WassersteinGANGeneratorLoss::Builder().network(network).fakeScores(fake).build().getLabels().isInitialized());
    const TripletLoss triplet = TripletLoss::Builder().network(network).anchor(a).positive(p).negative(n).reportsNoLoss().build();
    EXPECT_EQ(thrownText([&] { triplet.getLabels(); }), "TripletLoss does not have labels.");
    // The NONE shape still builds the loss, but asking for a reported tensor is an error, not an
    // empty result.
    EXPECT_EQ(thrownText([&] { triplet.getLoss(); }),
              "TripletLoss was configured with LossShape::NONE and does not expose a reported loss tensor.");
    EXPECT_EQ(CosineEmbeddingLoss::Builder().network(network).input1(a).input2(p).target(t).build().getLabels(), t);

    // Dice's raw loss: one value per example for one feature dimension, per channel for more.
    const DiceLoss flat = DiceLoss::Builder().network(network).predictions(Tensor(fp32, {6})).labels(Tensor(fp32, {6})).reportsRawLoss().build();
    // The 1 is one value per example, not a reduced batch: the shape was raw.
    EXPECT_EQ(flat.getLoss().getDimensions(), (std::vector<uint64_t>{1}));
    const DiceLoss image =
        DiceLoss::Builder().network(network).predictions(Tensor(fp32, {3, 4, 4})).labels(Tensor(DataType::BOOLEAN, {3, 4, 4})).reportsPerOutputLoss().build();
    // Dimensions after the first are summed over, so [3, 4, 4] leaves three values. The boolean
    // labels are accepted as well.
    EXPECT_EQ(image.getRawLoss().getDimensions(), (std::vector<uint64_t>{3}));
    // The sample gradients may differ from the scores in both type and number of dimensions; the
    // raw loss follows the scores and stays at one value per example.
    const WassersteinGANCriticGradientPenaltyLoss penalty = WassersteinGANCriticGradientPenaltyLoss::Builder()
                                                                .network(network)
                                                                .realScores(real)
                                                                .fakeScores(fake)
                                                                .sampleGradients(Tensor(DataType::FP16, {3, 8, 8}))
                                                                .reportsRawLoss()
                                                                .build();
    EXPECT_EQ(penalty.getRawLoss().getDimensions(), (std::vector<uint64_t>{1}));
    const InfoNCELoss half = InfoNCELoss::Builder().network(network).predictions(Tensor(DataType::FP16, {4})).labels(Tensor(fp32, {4})).build();
    // With no loss type set, the loss takes the type of the predictions, here FP16, even though
    // the labels are FP32.
    EXPECT_EQ(half.getLossDataType(), DataType::FP16);
}

TEST(CompoundLossFrame, Refusals) {
    Network network;
    const Tensor p(fp32, {4}), y(fp32, {4}), one(fp32, {1});
    // Same dimensions as p and y, so a refusal that uses them comes from the type and not from the
    // shape.
    const Tensor i32(DataType::INT32, {4}), bf16(DataType::BF16, {4}), half(DataType::FP16, {4});
    // `text` is the complete message by default. With `failedCheck` set it is the condition of a
    // failed check, which isFailedCheck() looks for in the message.
    struct Refusal {
        std::string what;
        std::function<void()> call;
        std::string text;
        bool failedCheck = false;
    };
    // Filling the table runs nothing; the builders run when the loop calls them. A row usually
    // changes one thing in a valid build, so that a single rule explains its message.
    const std::vector<Refusal> refusals = {
        {"contrastive int32 labels", [&] { ContrastiveLoss::Builder().network(network).predictions(p).labels(i32).build(); },
         "Unsupported ContrastiveLoss label dtype: int32"},
        {"contrastive margin 0", [&] { ContrastiveLoss::Builder().network(network).predictions(p).labels(y).margin(0.0f).build(); },
         "margin > 0.0f", true},
        {"contrastive bf16 loss type",
         [&] { ContrastiveLoss::Builder().network(network).predictions(p).labels(y).lossDataType(DataType::BF16).build(); },
         "Unsupported ContrastiveLoss predictions dtype: bf16"},
        {"dice int32 labels", [&] { DiceLoss::Builder().network(network).predictions(p).labels(i32).build(); },
         "Unsupported DiceLoss label dtype: int32"},
        {"dice NaN smooth", [&] { DiceLoss::Builder().network(network).predictions(p).labels(y).smooth(NAN).build(); },
         "smooth >= 0.0f", true},
        {"dice bf16 loss type", [&] { DiceLoss::Builder().lossDataType(DataType::BF16); },
         "_lossDataType == DataType::FP16 || _lossDataType == DataType::FP32", true},
        {"focal tversky gamma 0", [&] { FocalTverskyLoss::Builder().network(network).predictions(p).labels(y).gamma(0.0f).build(); },
         "gamma > 0.0f", true},
        {"tversky negative beta", [&] { TverskyLoss::Builder().network(network).predictions(p).labels(y).beta(-1.0f).build(); },
         "beta >= 0.0f", true},
        {"info nce NaN temperature", [&] { InfoNCELoss::Builder().network(network).predictions(p).labels(y).temperature(NAN).build(); },
         "temperature > 0.0f", true},
        {"info nce bf16 loss type",
         [&] { InfoNCELoss::Builder().network(network).predictions(p).labels(y).lossDataType(DataType::BF16).build(); },
         "Unsupported InfoNCELoss predictions dtype: bf16"},
        {"kl bf16 labels", [&] { KLDivLoss::Builder().network(network).predictions(p).labels(bf16).build(); },
         "Unsupported KLDivLoss label dtype: bf16"},
        {"kl two dimensions per example",
         [&] { KLDivLoss::Builder().network(network).predictions(Tensor(fp32, {2, 4})).labels(Tensor(fp32, {2, 4})).build(); },
         "predictionsTensor.getDimensions().size() == 1", true},
        {"cosine unequal inputs",
         [&] { CosineEmbeddingLoss::Builder().network(network).input1(Tensor(fp32, {8})).input2(Tensor(fp32, {9})).target(one).build(); },
         "input1Tensor.getDimensions() == input2Tensor.getDimensions()", true},
        {"cosine mixed input types", [&] { CosineEmbeddingLoss::Builder().network(network).input1(half).input2(p).target(one).build(); },
         "CosineEmbeddingLoss input1 and input2 tensors must have the same dtype: input1 is fp16, input2 is fp32."},
        {"cosine uint8 target",
         [&] { CosineEmbeddingLoss::Builder().network(network).input1(p).input2(y).target(Tensor(DataType::UINT8, {1})).build(); },
         "Unsupported CosineEmbeddingLoss target dtype: uint8"},
        {"cosine margin 1.5", [&] { CosineEmbeddingLoss::Builder().network(network).input1(p).input2(y).target(one).margin(1.5f).build(); },
         "margin >= -1.0f && margin <= 1.0f", true},
        {"margin ranking bool target",
         [&] { MarginRankingLoss::Builder().network(network).input1(p).input2(y).target(Tensor(DataType::BOOLEAN, {4})).build(); },
         "Unsupported MarginRankingLoss target dtype: bool"},
        {"hinge mixed score types", [&] { HingeGANDiscriminatorLoss::Builder().network(network).realScores(half).fakeScores(p).build(); },
         "HingeGANDiscriminatorLoss real_scores and fake_scores tensors must have the same dtype: real_scores is "
         "fp16, fake_scores is fp32."},
        {"hinge bf16 loss type",
         [&] { HingeGANDiscriminatorLoss::Builder().network(network).realScores(p).fakeScores(y).lossDataType(DataType::BF16).build(); },
         "Unsupported HingeGANDiscriminatorLoss loss dtype: bf16"},
        {"lsgan fp64 loss type",
         [&] { LSGANGeneratorLoss::Builder().network(network).fakeScores(p).lossDataType(DataType::FP64).build(); },
         "Unsupported LSGANGeneratorLoss loss dtype: fp64"},
        {"wasserstein unequal scores", [&] { WassersteinGANCriticLoss::Builder().network(network).realScores(p).fakeScores(one).build(); },
         "realScoresTensor.getDimensions() == fakeScoresTensor.getDimensions()", true},
        {"gradient penalty scores [2]",
         [&] {
             // One dimension as required, but two scores per example where the penalty needs one.
             WassersteinGANCriticGradientPenaltyLoss::Builder().network(network).realScores(Tensor(fp32, {2})).fakeScores(Tensor(fp32, {2})).sampleGradients(p).build();
         },
         "realScoresTensor.getDimensions()[0] == 1", true},
        {"gradient penalty scores [1, 1]",
         [&] {
             // Holds a single score, yet has two dimensions; the shape must be exactly [1].
             WassersteinGANCriticGradientPenaltyLoss::Builder().network(network).realScores(Tensor(fp32, {1, 1})).fakeScores(Tensor(fp32, {1, 1})).sampleGradients(p).build();
         },
         "realScoresTensor.getDimensions().size() == 1", true},
        {"triplet matrices",
         [&] {
             // The same matrix serves as all three inputs, so types and dimensions agree and the
             // check on the number of dimensions is the one that fires.
             const Tensor m(fp32, {4, 4});
             TripletLoss::Builder().network(network).anchor(m).positive(m).negative(m).build();
         },
         "anchorTensor.getDimensions().size() == 1", true},
        {"triplet mixed types", [&] { TripletLoss::Builder().network(network).anchor(p).positive(p).negative(half).build(); },
         "TripletLoss anchor, positive, and negative tensors must have the same dtype: anchor is fp32, negative "
         "is fp16."},
        {"list of one document", [&] { ListNetLoss::Builder().network(network).predictions(one).labels(one).build(); },
         "ListNetLoss predictions must contain more than one document per list."},
        {"list of matrices",
         [&] { ListNetLoss::Builder().network(network).predictions(Tensor(fp32, {4, 2})).labels(Tensor(fp32, {4, 2})).build(); },
         "ListNetLoss predictions must be a 1 dimensional fixed-size list score tensor."},
        {"int32 list mask",
         [&] { ListwiseSoftmaxCrossEntropyLoss::Builder().network(network).predictions(p).labels(y).mask(i32).build(); },
         "Unsupported ListwiseSoftmaxCrossEntropyLoss mask dtype: int32"},
        {"zero list temperature",
         [&] { ListwiseSoftmaxCrossEntropyLoss::Builder().network(network).predictions(p).labels(y).temperature(0.0f).build(); },
         "ListwiseSoftmaxCrossEntropyLoss requires temperature to be greater than zero."},
        {"bf16 list loss type",
         [&] { ListNetLoss::Builder().network(network).predictions(p).labels(y).lossDataType(DataType::BF16).build(); },
         "Unsupported ListNetLoss loss dtype: bf16"},
        {"soft target same tensor", [&] { SoftTargetCrossEntropy::Builder().network(network).predictions(p).labels(p).build(); },
         "_predictions.value() != _labels.value()", true},
        {"second margin", [&] { ContrastiveLoss::Builder().margin(2.0f).margin(2.0f); }, "!this->_margin.has_value()", true},
        {"second predictions", [&] { DiceLoss::Builder().predictions(p).predictions(p); }, "!this->_predictions.has_value()", true},
        {"second shape", [&] { TripletLoss::Builder().reportsBatchLoss().reportsRawLoss(); }, "!this->_lossShape.has_value()", true},
        {"missing input", [&] { TripletLoss::Builder().network(network).anchor(p).positive(p).build(); }, "_negative.has_value()", true},
        {"infinite weight", [&] { KLDivLoss::Builder().lossWeight(INFINITY); }, "Loss weight must be finite."},
    };
    // The inputs are free-standing tensors, so not even an input layer is added by the refused
    // calls and the count can be compared directly.
    const size_t before = network.getLayers().size();
    for (const Refusal &refusal : refusals) {
        const std::string text = thrownText(refusal.call);
        if (refusal.failedCheck)
            EXPECT_TRUE(isFailedCheck(text, refusal.text)) << refusal.what << ": " << text;
        else
            EXPECT_EQ(text, refusal.text) << refusal.what;
    }
    // A refused build must leave the network as it was; a support layer added before the checks
    // would show up here.
    EXPECT_EQ(network.getLayers().size(), before);

    // A weight of exactly 1 is no weight and may be followed by another.
    EXPECT_EQ(KLDivLoss::Builder().network(network).predictions(p).labels(y).lossWeight(1.0f).lossWeight(0.5f).build().getLossWeight(), 0.5f);
    // Made by a real build, so the document is complete and the two failures below come from the
    // wrong class and then from the changed version.
    nlohmann::json j = WassersteinGANGeneratorLoss::Builder().network(network).fakeScores(p).build().architectureJson();
    EXPECT_EQ(thrownText([&] { WassersteinGANCriticLoss::deserialize(j, &network); }),
              "Layer type mismatch in WassersteinGANCriticLoss::deserialize: wasserstein_gan_generator_loss");
    // Read by the right class this time, so the type check passes and the version is what stops
    // it.
    j["version"] = "2.0.0";
    EXPECT_EQ(thrownText([&] { WassersteinGANGeneratorLoss::deserialize(j, &network); }),
              "Unsupported version in WassersteinGANGeneratorLoss::deserialize: 2.0.0");
}

// The mended KL gradient trains: soft labels that do not sum to 1 over fully connected logits, the
// reported batch loss falling step after step under SGD.
TEST(CompoundLossOnGpu, KlDivergenceOverFullyConnectedLogitsFallsUnderSgd) {
    // This test has its own batch size, apart from the file's kBatch, which belongs to the case
    // table.
    constexpr uint32_t kExamples = 8;
    constexpr uint64_t kFeatures = 6, kClasses = 4;
    PlacementTest::Graph graph;
    const Tensor x = graph.input("examples", {kFeatures});
    const Tensor labels = graph.input("labels", {kClasses});
    const FullyConnected layer =
        FullyConnected::Builder().network(graph.network).featureInput(x).numOutputFeatures(kClasses).hasBias(true).noActivation().build();
    // No shape is named, so the reported loss is the batch loss.
    const KLDivLoss loss = KLDivLoss::Builder().network(graph.network).predictions(layer.getFeatureOutputs().at(0)).labels(labels).build();
    graph.output("loss", loss.getLoss());
    Sgd::Builder().network(graph.network).initialLearningRate(0.1f).build();
    std::vector<VexaImplementation::Event> events;
    const std::shared_ptr<PlacedNetwork> placed = graph.network.place(kExamples, events, false);
    for (VexaImplementation::Event &event : events)
        event.synchronize();
    std::vector<float> features(kExamples * kFeatures), soft(kExamples * kClasses);
    for (size_t i = 0; i < features.size(); ++i)
        features[i] = static_cast<float>(std::sin(0.7 * static_cast<double>(i) + 0.2));
    // Values run from 0.05 to 0.55, so they are positive, but an example does not sum to 1: the
    // first gives 0.55 + 0.367 + 0.086 + 0.119, about 1.12.
    for (size_t i = 0; i < soft.size(); ++i)
        soft[i] = static_cast<float>(0.3 + 0.25 * std::cos(1.3 * static_cast<double>(i)));
    std::vector<float> losses;
    for (int step = 0; step < 6; ++step) {
        PlacedNetwork::TensorMap outputs;
        PlacedNetwork::EventMap ready;
        placed->submitBatch(0,
                            {{"examples", ApiLossesTest::hostFloats({kExamples, kFeatures}, features)},
                             {"labels", ApiLossesTest::hostFloats({kExamples, kClasses}, soft)}},
                            outputs, ready, false)
            .synchronize();
        // Reading the output memory has to wait for this; the output maps are new at each step, so
        // a value cannot carry over.
        placed->synchronize();
        losses.push_back(outputs.at("loss").getMemPtr<float>()[0]);
    }
    ASSERT_TRUE(std::isfinite(losses.front()));
    // Tests the fall and not a value near zero: with labels summing to S the smallest possible
    // loss of an example is S log S, about 0.128 for the first one.
    for (size_t step = 1; step < losses.size(); ++step)
        EXPECT_LT(losses[step], losses[step - 1]) << "step " << step;
}

// Losses over several differentiable inputs placed on the emulated GPU: the batch loss is the
// reference's mean over the batch and every producer receives its own input's gradient.
TEST(CompoundLossOnGpu, MultiInputLossesPlaceAndHandEachProducerItsGradient) {
    for (const Case &c : cases()) {
        // Picks cases by their text. Renaming one in cases() would silently drop it from this
        // test.
        if (c.what != "triplet" && c.what != "cosine embedding")
            continue;
        SCOPED_TRACE(c.what);
        PlacementTest::Graph graph;
        std::vector<Tensor> inputs;
        std::map<std::string, VexaImplementation::Tensor> batch;
        HostInputs host;
        for (const CaseInput &input : c.inputs) {
            const Tensor x = graph.input(input.name, input.dims);
            // A relay layer is put between the input and the loss for each differentiable input,
            // giving the loss a producer that can receive a gradient. Inputs without one connect
            // directly.
            inputs.push_back(input.differentiable ? graph.relay(x, false, true) : x);
            std::vector<uint64_t> dims{kBatch};
            dims.insert(dims.end(), input.dims.begin(), input.dims.end());
            batch.emplace(input.name, ApiLossesTest::hostFloats(dims, std::vector<float>(input.values.begin(), input.values.end())));
            host.push_back(input.values);
        }
        const Built b = c.build(graph.network, inputs);
        graph.output("loss", b.loss->getLoss());
        ApiLossesTest::StampedRun run(graph.network, kBatch, true, {b.loss->getRawLoss()});
        run.send(batch);
        // The reported loss is the mean over the batch: for the triplet case (0.25 + 1) / 2 =
        // 0.625.
        EXPECT_NEAR(run.output("loss").at(0), total(c.reference(host)) / kBatch, 1e-5);

        // Collects the error tensors bound to the relay layers. Other layers fail the cast, and a
        // relay with nothing bound is passed over.
        std::vector<std::vector<float>> received;
        for (VexaImplementation::Layer *layer : run.stamp().otherLayers)
            if (auto *producer = dynamic_cast<PlacementTest::BindingCopyLayer *>(layer); producer != nullptr && producer->boundErrorInput)
                received.push_back(VexaTest::readTensor<float>(producer->boundErrorInput.value()));
        size_t matched = 0;
        for (size_t k = 0; k < c.inputs.size(); ++k) {
            if (!c.inputs[k].differentiable)
                continue;
            std::vector<double> expected;
            for (size_t e = 0; e < host[k].size(); ++e) {
                constexpr double h = 1e-6;
                HostInputs plus = host, minus = host;
                plus[k][e] += h;
                minus[k][e] -= h;
                // Not divided by the batch size: producers receive the gradient of the summed raw
                // loss, even though the reported value is a mean.
                expected.push_back((total(c.reference(plus)) - total(c.reference(minus))) / (2 * h));
            }
            // Tells whether a received gradient is the expected one. The size is compared before
            // the element is read, so a gradient of another size is rejected without reading past
            // its end.
            auto matches = [&](const std::vector<float> &gradient) {
                for (size_t e = 0; e < expected.size(); ++e)
                    if (gradient.size() != expected.size() || std::fabs(gradient[e] - expected[e]) > 1e-3 * std::max(1.0, std::fabs(expected[e])))
                        return false;
                return true;
            };
            // Adds 1 if some producer got this input's gradient, else 0. The search covers all
            // received tensors because the order of the stamped layers is not relied on.
            matched += std::count_if(received.begin(), received.end(), matches) >= 1;
            EXPECT_TRUE(std::any_of(received.begin(), received.end(), matches)) << c.inputs[k].name;
        }
        // As many gradients were received as inputs were matched, so no producer got an extra one.
        EXPECT_EQ(received.size(), matched);
    }
}

TEST(ListwiseLossCommon, RawLossSupportAndShaping) {
    Network network;
    const Tensor p(fp32, {4}), y(fp32, {4}), mask(DataType::UINT8, {4});
    // Supplies the two expressions for the helper calls below. It also adds its own layers, which
    // is why the count is taken afterwards.
    const auto expressions = built(ListNetLoss::Builder().network(network).predictions(p).labels(y).mask(mask).build());
    const size_t before = network.getLayers().size();
    // The helper adds just the raw support layer; shaping is a second, separate step. The mask
    // makes it the multi-input kind.
    const Tensor raw = ListwiseLossCommon::buildRawListwiseLoss(network, p, y, mask, expressions.lossExpression,
                                                                expressions.gradientExpression, fp32, 1.0f);
    ASSERT_EQ(network.getLayers().size(), before + 1);
    EXPECT_EQ(network.getLayers().back()->getLayerType(), "MultiInputCustomLoss");
    // A weight of 1 was passed, which is treated as none and left out of the document.
    EXPECT_FALSE(network.getLayers().back()->architectureJson().contains("loss_weight"));
    EXPECT_EQ(raw.getDimensions(), (std::vector<uint64_t>{1}));

    // RAW hands the same tensor back and adds no layer.
    EXPECT_EQ(ListwiseLossCommon::shapeRawListwiseLoss(network, raw, LossShape::RAW), raw);
    EXPECT_EQ(network.getLayers().size(), before + 1);
    // NONE also returns the raw tensor but ends it in a Stub, so the layer count does change here.
    EXPECT_EQ(ListwiseLossCommon::shapeRawListwiseLoss(network, raw, LossShape::NONE), raw);
    EXPECT_EQ(network.getLayers().back()->getLayerType(), "Stub");
    // A list has one raw value per example, so per output and raw have the same dimensions, though
    // this path goes through a LossShaper.
    EXPECT_EQ(ListwiseLossCommon::shapeRawListwiseLoss(network, raw, LossShape::PER_OUTPUT).getDimensions(), raw.getDimensions());
    EXPECT_EQ(network.getLayers().back()->getLayerType(), "LossShaper");
    EXPECT_EQ(thrownText([&] { ListwiseLossCommon::buildRawListwiseLoss(network, p, y, std::nullopt, expressions.lossExpression,
                                                                         expressions.gradientExpression, DataType::BF16, std::nullopt); }),
              "Unsupported listwise loss loss dtype: bf16");

    // A clone with a mask keeps the same mask tensor; one without has none.
    const auto withMask = std::dynamic_pointer_cast<ListNetLoss>(expressions.loss->clone());
    ASSERT_NE(withMask, nullptr);
    // The mask has a fixed place, index 2, and is empty when the loss has none, so callers must
    // test it before use.
    EXPECT_EQ(withMask->getInputs()[2], std::optional<Tensor>(mask));
    const ListNetLoss plain = ListNetLoss::Builder().network(network).predictions(p).labels(y).build();
    EXPECT_FALSE(std::dynamic_pointer_cast<ListNetLoss>(plain.clone())->getInputs()[2].has_value());
    EXPECT_EQ(plain.architectureJson().at("has_mask"), false);
}

TEST(CompoundLossFrame, RaggedSoftTargetsOnOnePartition) {
    Network network;
    const RaggedTensor p =
        RaggedNetworkInput::Builder().network(network).name("p").valuesDataType(fp32).trailingDimensions({4}).maxTotalValues(12).batchSize(3).build();
    // Takes over p's partition instead of getting one of its own; the loss demands that both
    // inputs share it.
    const RaggedTensor y = RaggedNetworkInput::Builder().network(network).name("y").valuesDataType(fp32).trailingDimensions({4}).partition(p).build();
    const size_t before = network.getLayers().size();
    const SoftTargetCrossEntropy loss = SoftTargetCrossEntropy::Builder().network(network).predictions(p).labels(y).reportsPerExampleLoss().build();
    // Again two layers, but in their ragged versions, because rows differ in length.
    ASSERT_EQ(network.getLayers().size(), before + 2);
    EXPECT_EQ(network.getLayers()[before]->getLayerType(), "RaggedCustomLoss");
    EXPECT_EQ(network.getLayers()[before + 1]->getLayerType(), "RaggedLossShaper");
    EXPECT_TRUE(loss.isRagged());
    // Returns the values tensor of the ragged input, not the ragged tensor as a whole.
    EXPECT_EQ(loss.getPredictions(), p.getValues());
    nlohmann::json j = loss.architectureJson();
    Loss::deserialize(j, &network);
    ASSERT_EQ(network.getLayers().size(), before + 4);
    EXPECT_EQ(network.getLayers()[before + 2]->getLayerType(), "RaggedCustomLoss");
    // The partition must come back too: equal inputs show that the loaded loss uses the same
    // values and row split.
    EXPECT_EQ(network.getLayers()[before + 2]->getAllInputTensors(), network.getLayers()[before]->getAllInputTensors());
    EXPECT_EQ(network.getLayers()[before + 3]->getLayerType(), "RaggedLossShaper");
    // The builder refuses this shape as well, as the first row of the table below shows; a changed
    // document must not get around that rule.
    j["loss_shape"] = "per_output";
    EXPECT_EQ(thrownText([&] { SoftTargetCrossEntropy::deserialize(j, &network); }),
              "Serialized ragged SoftTargetCrossEntropy cannot use LossShape::PER_OUTPUT.");

    // One class per value. The labels in the third refusal are made with withValues(), which keeps
    // the partition, so the number of classes is the rule that fails.
    const RaggedTensor single(fp32, {1}, 3, 12, DataType::UINT32);
    const std::vector<std::pair<std::function<void()>, std::string>> refusals = {
        {[&] { SoftTargetCrossEntropy::Builder().network(network).predictions(p).labels(y).reportsPerOutputLoss().build(); },
         "SoftTargetCrossEntropy LossShape::PER_OUTPUT is undefined for ragged sequences."},
        {[&] { SoftTargetCrossEntropy::Builder().network(network).predictions(p).labels(RaggedTensor(fp32, {4}, 3, 12, DataType::UINT32)).build(); },
         "SoftTargetCrossEntropy ragged predictions and labels must use the exact same row partition."},
        {[&] { SoftTargetCrossEntropy::Builder().network(network).predictions(single).labels(single.withValues(Tensor(fp32, {12, 1}))).build(); },
         "predictions.getTrailingDimensions().back() > 1"},
        {[&] { SoftTargetCrossEntropy::Builder().network(network).predictions(p).labels(Tensor(fp32, {4})).build(); },
         "hasDensePredictions == hasDenseLabels"},
    };
    const size_t afterLoss = network.getLayers().size();
    for (const auto &[call, text] : refusals) {
        const std::string thrown = thrownText(call);
        // The table mixes complete messages with conditions of failed checks, so either form is
        // accepted.
        EXPECT_TRUE(thrown == text || isFailedCheck(thrown, text)) << thrown;
    }
    EXPECT_EQ(network.getLayers().size(), afterLoss);
}

// Ragged soft targets placed on the emulated GPU: rows of lengths 2, 0 and 1 over three classes,
// one loss per row summed over its values and classes; the value past the active count is never read.
TEST(CompoundLossOnGpu, RaggedSoftTargetsGiveOneLossPerRow) {
    // Room for four values while the offsets use three, so the last slot is spare.
    constexpr uint64_t kRows = 3, kCapacity = 4, kClasses = 3;
    Network network("ragged_soft_targets");
    const RaggedTensor p = RaggedNetworkInput::Builder()
                               .network(network)
                               .name("p")
                               .valuesDataType(fp32)
                               .trailingDimensions({kClasses})
                               .maxTotalValues(kCapacity)
                               .batchSize(kRows)
                               .build();
    const RaggedTensor y =
        RaggedNetworkInput::Builder().network(network).name("y").valuesDataType(fp32).trailingDimensions({kClasses}).partition(p).build();
    const SoftTargetCrossEntropy loss = SoftTargetCrossEntropy::Builder().network(network).predictions(p).labels(y).reportsPerExampleLoss().build();
    NetworkOutput::Builder().network(network).name("per_row").inputTensor(loss.getLoss()).dataType(fp32).build();
    std::vector<VexaImplementation::Event> events;
    const std::shared_ptr<PlacedNetwork> placed = network.place(kRows, events, true);
    for (VexaImplementation::Event &event : events)
        event.synchronize();

    // Row r covers values offsets[r] up to, but not including, offsets[r + 1]: values 0 and 1,
    // none, then value 2. The final 3 is the active count.
    const std::vector<uint32_t> offsets = {0, 2, 2, 3};
    // The trailing 50s, like the 9s in the labels, sit past the active count. They are large so
    // that reading them would visibly change a loss.
    const std::vector<float> pv = {0.5f, -1, 2, 1, 0, -0.5f, 0.25f, 0.75f, -2, 50, 50, 50};
    const std::vector<float> yv = {0.2f, 0.3f, 0.5f, 1, 0, 0, 0, 0.5f, 0.25f, 9, 9, 9};
    // Pairs the values with a new copy of the offsets in host memory. Both inputs need equal
    // offsets, since the network gives them one partition.
    auto ragged = [&](const std::vector<float> &values) {
        VexaImplementation::Tensor rowOffsets(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                              VexaImplementation::TensorDescriptor(DataType::UINT32, {offsets.size()}));
        std::copy(offsets.begin(), offsets.end(), rowOffsets.getMemPtr<uint32_t>());
        return VexaImplementation::RaggedTensor(ApiLossesTest::hostFloats({kCapacity, kClasses}, values), rowOffsets);
    };
    Batch batch;
    batch.insert("p", ragged(pv));
    batch.insert("y", ragged(yv));
    const auto outputs = placed->inferLogical(batch);
    const VexaImplementation::Tensor &rows = outputs.at("per_row").values;
    // One value per row, with the empty row included.
    ASSERT_EQ(rows.getTotalNumElements(), kRows);
    for (uint64_t row = 0; row < kRows; ++row) {
        double expected = 0;
        // The empty row skips this loop, so its expected loss is 0 and not NaN.
        for (uint32_t v = offsets[row]; v < offsets[row + 1]; ++v) {
            const std::vector<double> logits(pv.begin() + v * kClasses, pv.begin() + (v + 1) * kClasses);
            const std::vector<double> ls = logSoftmax(logits);
            for (uint64_t c = 0; c < kClasses; ++c)
                expected -= yv[v * kClasses + c] * ls[c];
        }
        // Row 2 has logits 0.25, 0.75, -2 and labels 0, 0.5, 0.25, so its loss is 0.5 * 0.513 +
        // 0.25 * 3.263, about 1.072.
        EXPECT_NEAR(rows.getMemPtr<float>()[row], expected, 1e-5) << "row " << row;
    }
}
