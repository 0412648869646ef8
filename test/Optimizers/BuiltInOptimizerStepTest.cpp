// Every built-in optimizer's standalone dense update, two or three steps on small tensors, against
// its published rule written out on the host in double.
#include "OptimizerStepHarness.h"

#include "DeepLearning/Implementation/Layers/Optimizers/Adadelta.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Adagrad.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Adam.h"
#include "DeepLearning/Implementation/Layers/Optimizers/AdamW.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Adamax.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Asgd.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Lamb.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Lars.h"
#include "DeepLearning/Implementation/Layers/Optimizers/NAdam.h"
#include "DeepLearning/Implementation/Layers/Optimizers/RAdam.h"
#include "DeepLearning/Implementation/Layers/Optimizers/RMSprop.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Sgd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace VexaImplementation;
using namespace OptimizerTest;

namespace {

// The host rules hold their own step counters, so each case's reference is a fresh closure.

ReferenceStep sgdReference(double learningRate, double momentum, bool nesterov) {
    // Captures the hyperparameters by value, so the returned rule outlives this call. It updates
    // the host tensors in place, looking them up by the same state names the case lists.
    return [=](HostTensors &h, const std::vector<double> &g, uint32_t batch) {
        // Divides in float before widening, so the reference uses the rounded step size that a
        // float scalar would hold. The batch division is folded into the step, so g stays the
        // undivided gradient below.
        const double step = static_cast<float>(learningRate) / static_cast<float>(batch);
        for (size_t i = 0; i < g.size(); ++i) {
            double &w = h["weights"][i];
            // Without momentum the rule never touches "velocity", matching the plain case, which
            // lists no state.
            if (momentum == 0.0) {
                w -= step * g[i];
                continue;
            }
            double &v = h["velocity"][i];
            // The velocity already contains the learning rate and the minus sign, so it is added
            // to the weight. With step 0.1, momentum 0.9 and g = 1 it goes 0, -0.1, -0.19.
            v = momentum * v - step * g[i];
            // Nesterov applies the momentum once more on top of the new velocity: in the same
            // example the first move is 0.9 * -0.1 - 0.1 = -0.19 instead of -0.1.
            w += nesterov ? momentum * v - step * g[i] : v;
        }
    };
}

ReferenceStep adamReference(double alpha, double beta1, double beta2, double epsilon, bool amsgrad, double weightDecay) {
    // Shared, because a by-value capture is const inside the lambda and each copy of the closure
    // would count for itself.
    auto t = std::make_shared<int>(0);
    return [=](HostTensors &h, const std::vector<double> &gradient, uint32_t batch) {
        // Incremented before use so the first step is 1; at 0 the bias correction would divide by
        // 1 - beta1^0 = 0.
        const int step = ++*t;
        // Both bias corrections are folded into the step size, so epsilon below is added to the
        // uncorrected root of v. At step 1 with betas 0.9 and 0.999 the factor is sqrt(0.001) /
        // 0.1, about 0.316, which cancels m / sqrt(v) of about 3.16 and leaves a move of alpha.
        const double alphaT = alpha * std::sqrt(1 - std::pow(beta2, step)) / (1 - std::pow(beta1, step));
        for (size_t i = 0; i < gradient.size(); ++i) {
            const double g = gradient[i] / batch;
            double &m = h["m"][i], &v = h["v"][i], &w = h["weights"][i];
            m = beta1 * m + (1 - beta1) * g;
            v = beta2 * v + (1 - beta2) * g * g;
            double denominator = v;
            // The stored maximum keeps the denominator from shrinking. With beta2 = 0.5, gradients
            // 4 then 0 give v = 8 then 4, while vhat stays 8.
            if (amsgrad) denominator = h["vhat"][i] = std::max(h["vhat"][i], v);
            // The decay acts on the old weight directly and bypasses m and v, so the gradient
            // history never sees it. A decay of 0 turns this into plain Adam, which is why one
            // function serves both.
            w = w - alpha * weightDecay * w - alphaT * m / (std::sqrt(denominator) + epsilon);
        }
    };
}

ReferenceStep adagradReference(double alpha, double epsilon) {
    return [=](HostTensors &h, const std::vector<double> &gradient, uint32_t batch) {
        for (size_t i = 0; i < gradient.size(); ++i) {
            const double g = gradient[i] / batch;
            double &acc = h["accumulator"][i];
            // The sum never decays, so equal gradients move the weight less each time. From zero,
            // with alpha 0.1 and g = 1 twice, the moves are 0.1 and then about 0.071.
            acc += g * g;
            h["weights"][i] -= alpha * g / (std::sqrt(acc) + epsilon);
        }
    };
}

// The three rules share the first moment m. Adamax pairs it with u, the other two with v, and the
// state names listed in each case must agree with that.
enum class AdamVariant { Adamax, NAdam, RAdam };

ReferenceStep adamVariantReference(AdamVariant variant, double alpha, double beta1, double beta2, double epsilon) {
    auto t = std::make_shared<int>(0);
    return [=](HostTensors &h, const std::vector<double> &gradient, uint32_t batch) {
        const int step = ++*t;
        // Only the RAdam branch reads rhoInf and rhoT. For beta2 = 0.999 rhoInf is 1999, and at
        // step 1 rhoT is 1999 - 2 * 0.999 / 0.001 = 1.
        const double rhoInf = 2 / (1 - beta2) - 1;
        const double rhoT = rhoInf - 2 * step * std::pow(beta2, step) / (1 - std::pow(beta2, step));
        for (size_t i = 0; i < gradient.size(); ++i) {
            const double g = gradient[i] / batch;
            double &m = h["m"][i], &w = h["weights"][i];
            m = beta1 * m + (1 - beta1) * g;
            if (variant == AdamVariant::Adamax) {
                double &u = h["u"][i];
                // A decaying maximum of absolute gradients instead of an average of squares. It
                // needs no bias correction, so only m is corrected below: a first gradient of 2
                // gives m = 0.2, u = 2 and a move of alpha.
                u = std::max(beta2 * u, std::fabs(g));
                w -= alpha / (1 - std::pow(beta1, step)) * m / (u + epsilon);
                continue;
            }
            double &v = h["v"][i];
            v = beta2 * v + (1 - beta2) * g * g;
            if (variant == AdamVariant::NAdam) {
                // Nesterov: the moment corrected one step ahead plus the corrected current gradient.
                const double mHat = beta1 * m / (1 - std::pow(beta1, step + 1)) + (1 - beta1) * g / (1 - std::pow(beta1, step));
                // Dividing epsilon by the same root as v makes this equal to adding the plain
                // epsilon to the uncorrected sqrt(v) and correcting the whole denominator
                // afterwards. At step 1 with beta2 = 0.999 it enlarges epsilon about 32 times.
                w -= alpha * mHat / (std::sqrt(v / (1 - std::pow(beta2, step))) + epsilon / std::sqrt(1 - std::pow(beta2, step)));
                continue;
            }
            const double mHat = m / (1 - std::pow(beta1, step));
            // Below the threshold the step uses the corrected moment alone, without dividing by v.
            // The rectifier could not be used there in general: for rhoT between 2 and 4 its
            // radicand is negative. v has already been updated above, so it is ready when
            // rectification begins.
            if (rhoT < 5) {
                w -= alpha * mHat;
                continue;
            }
            // Starts small and grows with rhoT: at step 6 with beta2 = 0.999 rhoT is about 5.99
            // and r about 0.026, so the first rectified steps are strongly damped.
            const double r = std::sqrt((rhoT - 4) * (rhoT - 2) * rhoInf / ((rhoInf - 4) * (rhoInf - 2) * rhoT));
            w -= alpha * r * mHat * std::sqrt(1 - std::pow(beta2, step)) / (std::sqrt(v) + epsilon);
        }
    };
}

ReferenceStep adadeltaReference(double alpha, double rho, double epsilon) {
    return [=](HostTensors &h, const std::vector<double> &gradient, uint32_t batch) {
        for (size_t i = 0; i < gradient.size(); ++i) {
            const double g = gradient[i] / batch;
            double &eg = h["gradient_square_average"][i], &ex = h["update_square_average"][i];
            eg = rho * eg + (1 - rho) * g * g;
            // Reads the update average from before this step, so the order of these lines matters.
            // Epsilon is what starts the motion: with ex = 0 and no epsilon, delta would be 0 and
            // ex would stay 0 for good. With g = 1 and rho 0.9 the first delta is about 0.001 /
            // 0.316 = 0.0032.
            const double delta = std::sqrt(ex + epsilon) / std::sqrt(eg + epsilon) * g;
            ex = rho * ex + (1 - rho) * delta * delta;
            // Alpha is applied only after delta has been recorded, so the update average holds
            // unscaled updates.
            h["weights"][i] -= alpha * delta;
        }
    };
}

ReferenceStep rmspropReference(double alpha, double rho, double epsilon) {
    return [=](HostTensors &h, const std::vector<double> &gradient, uint32_t batch) {
        for (size_t i = 0; i < gradient.size(); ++i) {
            const double g = gradient[i] / batch;
            double &s = h["square_average"][i];
            // There is no bias correction, so early steps are large: from zero with rho = 0.99 the
            // root of s is 0.1 |g| and the first move is ten times alpha.
            s = rho * s + (1 - rho) * g * g;
            h["weights"][i] -= alpha * g / (std::sqrt(s) + epsilon);
        }
    };
}

// The average is the plain mean of the weights after every step with t >= t0.
ReferenceStep asgdReference(double alpha, double lambd, double power, double t0, double weightDecay) {
    // Two counters are needed: t drives the step size from the first step, while averaged counts
    // only the steps that enter the mean.
    auto t = std::make_shared<int>(0);
    auto averaged = std::make_shared<int>(0);
    return [=](HostTensors &h, const std::vector<double> &gradient, uint32_t batch) {
        const int step = ++*t;
        // The step size decays with the step number. For alpha 0.05, lambd 0.1 and power 0.75 the
        // first eta is 0.05 / 1.005^0.75, about 0.0498.
        const double eta = alpha / std::pow(alpha * lambd * step + 1, power);
        const bool averaging = step >= t0;
        // Counted once per step, outside the element loop, since every element's mean divides by
        // the same number.
        if (averaging) ++*averaged;
        for (size_t i = 0; i < gradient.size(); ++i) {
            double &w = h["weights"][i], &a = h["averaged_weights"][i];
            // Both the lambd shrinkage and the weight decay read the old w, because the right side
            // is evaluated before the assignment.
            w = (1 - lambd * eta) * w - eta * (gradient[i] / batch + weightDecay * w);
            // Running mean of the new weight. With a count of 1 it replaces a by w whatever a
            // held; weights of 4 then 6 give 4 and then 4 + 2 / 2 = 5.
            if (averaging) a += (w - a) / *averaged;
        }
    };
}

double l2(const std::vector<double> &x) {
    double sum = 0;
    for (double v : x) sum += v * v;
    return std::sqrt(sum);
}

/// `matrix`: the trust ratio applies (a vector takes 1); a zero norm gives 1 as well.
ReferenceStep lambReference(double alpha, double beta1, double beta2, double epsilon, double weightDecay,
                            double trustEpsilon, bool matrix) {
    auto t = std::make_shared<int>(0);
    return [=](HostTensors &h, const std::vector<double> &gradient, uint32_t batch) {
        const int step = ++*t;
        // Directions are collected for the whole tensor first, because the trust ratio needs the
        // norms of all weights and all directions before any weight moves.
        std::vector<double> u(gradient.size());
        for (size_t i = 0; i < gradient.size(); ++i) {
            const double g = gradient[i] / batch;
            double &m = h["m"][i], &v = h["v"][i];
            m = beta1 * m + (1 - beta1) * g;
            v = beta2 * v + (1 - beta2) * g * g;
            // Both moments are corrected explicitly here, so epsilon is added to the corrected
            // root, unlike in adamReference.
            const double r = m / (1 - std::pow(beta1, step)) / (std::sqrt(v / (1 - std::pow(beta2, step))) + epsilon);
            // The decay joins the direction before the norm is taken, so it enters the trust ratio
            // and is scaled by it.
            u[i] = r + weightDecay * h["weights"][i];
        }
        const double wn = l2(h["weights"]), un = l2(u);
        // The fallback to 1 lets an all-zero matrix move: wn / un would be 0 and hold the weights
        // at zero forever. Otherwise a weight norm of 5 and a direction norm of 2 give about 2.5.
        const double trust = matrix && wn > 0 && un > 0 ? wn / (un + trustEpsilon) : 1.0;
        for (size_t i = 0; i < u.size(); ++i) h["weights"][i] -= alpha * trust * u[i];
    };
}

ReferenceStep larsReference(double alpha, double momentum, double weightDecay, double trustCoefficient, double epsilon,
                            bool nesterov, bool matrix) {
    return [=](HostTensors &h, const std::vector<double> &gradient, uint32_t batch) {
        std::vector<double> g(gradient.size());
        for (size_t i = 0; i < g.size(); ++i) g[i] = gradient[i] / batch;
        // Norms of the old weights and of the gradient after the batch division, both taken before
        // the loop starts changing weights.
        const double wn = l2(h["weights"]), gn = l2(g);
        // With wn = 10, gn = 1, decay 0.01 and coefficient 0.001 this is 0.01 / 1.1, about 0.009.
        // A vector or a zero norm takes 1, which leaves momentum SGD with weight decay.
        const double trust =
            matrix && wn > 0 && gn > 0 ? trustCoefficient * wn / (gn + weightDecay * wn + epsilon) : 1.0;
        for (size_t i = 0; i < g.size(); ++i) {
            double &w = h["weights"][i], &v = h["velocity"][i];
            const double d = alpha * trust * (g[i] + weightDecay * w);
            // The velocity accumulates steps already scaled by alpha and that step's trust ratio,
            // and it is subtracted from the weight, opposite in sign to the one in sgdReference.
            v = momentum * v + d;
            w -= nesterov ? momentum * v + d : v;
        }
    };
}

std::vector<StepCase> stepCases() {
    // Two dimensions, so the trust ratio of Lamb and Lars applies; the one-dimensional shapes in
    // the list cover the vector rule. Optimizers are given as factories and mostly share their
    // float literals with the reference, so 0.9f reaches both sides with the same rounding.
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
        {"adagrad", [] { return std::make_shared<Adagrad>(4, 0.1f, 1e-10f); }, matrix, adagradReference(0.1f, 1e-10f),
         {"accumulator"}},
        {"adamax", [] { return std::make_shared<Adamax>(5, 0.01f, 0.9f, 0.999f, 1e-8f); }, matrix,
         adamVariantReference(AdamVariant::Adamax, 0.01f, 0.9f, 0.999f, 1e-8f), {"m", "u"}},
        {"nadam", [] { return std::make_shared<NAdam>(6, 0.01f, 0.9f, 0.999f, 1e-8f); }, matrix,
         adamVariantReference(AdamVariant::NAdam, 0.01f, 0.9f, 0.999f, 1e-8f), {"m", "v"}},
        // Un-rectified for steps 1 to 5 (rhoT about 1 to 4.996), rectified from step 6.
        {"radam", [] { return std::make_shared<RAdam>(7, 0.01f, 0.9f, 0.999f, 1e-8f); }, matrix,
         adamVariantReference(AdamVariant::RAdam, 0.01f, 0.9f, 0.999f, 1e-8f), {"m", "v"}, DataType::FP32, 7},
        {"adadelta", [] { return std::make_shared<Adadelta>(8, 1.0f, 0.9f, 1e-6f); }, matrix,
         adadeltaReference(1.0, 0.9f, 1e-6f), {"gradient_square_average", "update_square_average"}},
        {"rmsprop", [] { return std::make_shared<RMSprop>(9, 0.01f, 0.99f, 1e-8f); }, matrix,
         rmspropReference(0.01f, 0.99f, 1e-8f), {"square_average"}},
        {"asgd from step 1", [] { return std::make_shared<ASGD>(10, 0.01f, 1e-4f, 0.75f, 1.0f, 0.01f); }, matrix,
         asgdReference(0.01f, 1e-4f, 0.75f, 1.0, 0.01f), {"averaged_weights"}},
        // A fractional t0: step 3 is the first averaged one and copies the weights.
        {"asgd from step 2.5", [] { return std::make_shared<ASGD>(10, 0.05f, 0.1f, 0.75f, 2.5f, 0.0f); }, matrix,
         asgdReference(0.05f, 0.1f, 0.75f, 2.5, 0.0), {"averaged_weights"}, DataType::FP32, 5},
        {"lamb", [] { return std::make_shared<Lamb>(11, 0.01f, 0.9f, 0.999f, 1e-6f, 0.01f, 1e-6f); }, matrix,
         lambReference(0.01f, 0.9f, 0.999f, 1e-6f, 0.01f, 1e-6f, true), {"m", "v"}},
        {"lamb vector", [] { return std::make_shared<Lamb>(11, 0.01f, 0.9f, 0.999f, 1e-6f, 0.01f, 1e-6f); }, {6},
         lambReference(0.01f, 0.9f, 0.999f, 1e-6f, 0.01f, 1e-6f, false), {"m", "v"}},
        {"lamb zero matrix moves", [] { return std::make_shared<Lamb>(11, 0.01f, 0.9f, 0.999f, 1e-6f, 0.01f, 1e-6f); },
         matrix, lambReference(0.01f, 0.9f, 0.999f, 1e-6f, 0.01f, 1e-6f, true), {"m", "v"}, DataType::FP32, 2, 2e-5,
         true},
        {"lars", [] { return std::make_shared<Lars>(12, 0.1f, 0.9f, 0.01f, 0.001f, 1e-8f, false); }, matrix,
         larsReference(0.1f, 0.9f, 0.01f, 0.001f, 1e-8f, false, true), {"velocity"}},
        {"lars nesterov vector", [] { return std::make_shared<Lars>(12, 0.1f, 0.9f, 0.01f, 0.001f, 1e-8f, true); }, {6},
         larsReference(0.1f, 0.9f, 0.01f, 0.001f, 1e-8f, true, false), {"velocity"}},
        {"lars zero matrix moves", [] { return std::make_shared<Lars>(12, 0.1f, 0.9f, 0.01f, 0.001f, 1e-8f, false); },
         matrix, larsReference(0.1f, 0.9f, 0.01f, 0.001f, 1e-8f, false, true), {"velocity"}, DataType::FP32, 2, 2e-5,
         true},
        {"adam fp16 weights", [] { return std::make_shared<Adam>(2, 0.01f, 0.9f, 0.999f, 1e-8f, false); }, matrix,
         adamReference(0.01f, 0.9f, 0.999f, 1e-8f, false, 0.0), {"m", "v"}, DataType::FP16, 3, 2e-3},
    };
}

TEST(BuiltInOptimizerSteps, MatchTheHostRule) {
    // The list is built anew on each call, so every step counter starts at zero. A case run twice
    // from one list would continue counting where it stopped.
    for (const StepCase &c : stepCases()) runStepCase(c);
}

}  // namespace
