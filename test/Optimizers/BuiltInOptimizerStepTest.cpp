// Every built-in optimizer's standalone dense update, two or three steps on small tensors, against
// its published rule written out on the host in double.
#include "OptimizerStepHarness.h"

#include "DeepLearning/Implementation/Layers/Optimizers/Adam.h"
#include "DeepLearning/Implementation/Layers/Optimizers/AdamW.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Sgd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace VexaImplementation;
using namespace OptimizerTest;

namespace {

// The host rules hold their own step counters, so each case's reference is a fresh closure.

ReferenceStep sgdReference(double learningRate, double momentum, bool nesterov) {
    return [=](HostTensors &h, const std::vector<double> &g, uint32_t batch) {
        const double step = static_cast<float>(learningRate) / static_cast<float>(batch);
        for (size_t i = 0; i < g.size(); ++i) {
            double &w = h["weights"][i];
            if (momentum == 0.0) {
                w -= step * g[i];
                continue;
            }
            double &v = h["velocity"][i];
            v = momentum * v - step * g[i];
            w += nesterov ? momentum * v - step * g[i] : v;
        }
    };
}

ReferenceStep adamReference(double alpha, double beta1, double beta2, double epsilon, bool amsgrad, double weightDecay) {
    auto t = std::make_shared<int>(0);
    return [=](HostTensors &h, const std::vector<double> &gradient, uint32_t batch) {
        const int step = ++*t;
        const double alphaT = alpha * std::sqrt(1 - std::pow(beta2, step)) / (1 - std::pow(beta1, step));
        for (size_t i = 0; i < gradient.size(); ++i) {
            const double g = gradient[i] / batch;
            double &m = h["m"][i], &v = h["v"][i], &w = h["weights"][i];
            m = beta1 * m + (1 - beta1) * g;
            v = beta2 * v + (1 - beta2) * g * g;
            double denominator = v;
            if (amsgrad) denominator = h["vhat"][i] = std::max(h["vhat"][i], v);
            w = w - alpha * weightDecay * w - alphaT * m / (std::sqrt(denominator) + epsilon);
        }
    };
}

std::vector<StepCase> stepCases() {
    const std::vector<uint64_t> matrix = {3, 4};
    return {
        {"sgd", [] { return std::make_shared<Sgd>(1, 0.1f, 0.0f, 0.0f, false, 0); }, matrix,
         sgdReference(0.1, 0.0, false), {}},
        {"sgd momentum", [] { return std::make_shared<Sgd>(1, 0.1f, 0.0f, 0.9f, false, 0); }, matrix,
         sgdReference(0.1, 0.9f, false), {"velocity"}},
        {"sgd nesterov", [] { return std::make_shared<Sgd>(1, 0.1f, 0.0f, 0.9f, true, 0); }, matrix,
         sgdReference(0.1, 0.9f, true), {"velocity"}},
        {"adam", [] { return std::make_shared<Adam>(2, 0.01f, 0.9f, 0.999f, 1e-8f, false); }, matrix,
         adamReference(0.01f, 0.9f, 0.999f, 1e-8f, false, 0.0), {"m", "v"}},
        // The first gradient is large and later ones small, so vhat keeps an earlier maximum.
        {"adam amsgrad", [] { return std::make_shared<Adam>(2, 0.01f, 0.5f, 0.5f, 1e-8f, true); }, matrix,
         adamReference(0.01f, 0.5f, 0.5f, 1e-8f, true, 0.0), {"m", "v", "vhat"}},
        {"adamw", [] { return std::make_shared<AdamW>(3, 0.01f, 0.9f, 0.999f, 1e-8f, 0.1f); }, matrix,
         adamReference(0.01f, 0.9f, 0.999f, 1e-8f, false, 0.1f), {"m", "v"}},
        {"adamw without decay is adam", [] { return std::make_shared<AdamW>(3, 0.01f, 0.9f, 0.999f, 1e-8f, 0.0f); },
         {7}, adamReference(0.01f, 0.9f, 0.999f, 1e-8f, false, 0.0), {"m", "v"}},
        {"adam fp16 weights", [] { return std::make_shared<Adam>(2, 0.01f, 0.9f, 0.999f, 1e-8f, false); }, matrix,
         adamReference(0.01f, 0.9f, 0.999f, 1e-8f, false, 0.0), {"m", "v"}, DataType::FP16, 3, 2e-3},
    };
}

TEST(BuiltInOptimizerSteps, MatchTheHostRule) {
    for (const StepCase &c : stepCases()) runStepCase(c);
}

}  // namespace
