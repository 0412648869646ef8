// The built-in optimizers' host side: hyper-parameter maps, the step counter's life through
// restore and clone, and setter checks.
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
#include "OptimizerStepHarness.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <set>

using namespace VexaImplementation;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

namespace {

// Drops the values, so the comparisons below pin down which hyper-parameters are reported but not
// what they hold.
std::set<std::string> keysOf(const Optimizer::ScalarMap &map) {
    std::set<std::string> keys;
    for (const auto &[key, value] : map) keys.insert(key);
    return keys;
}

TEST(HyperParameters, MapsOfEachOptimizer) {
    using Keys = std::set<std::string>;
    const Keys adamKeys = {"t", "alpha", "beta1", "beta2", "epsilon"};
    // Each row gives an optimizer, the names its full snapshot must hold and the names its
    // per-step update must return. Both comparisons are exact, so a hyper-parameter added to an
    // optimizer has to be added to its row as well.
    const std::vector<std::tuple<std::string, std::shared_ptr<Optimizer>, Keys, Keys>> cases = {
        {"adam", std::make_shared<Adam>(1, 0.1f, 0.9f, 0.99f, 1e-8f, true), adamKeys, {"t"}},
        {"adamw", std::make_shared<AdamW>(1, 0.1f, 0.9f, 0.99f, 1e-8f, 0.1f),
         {"t", "alpha", "beta1", "beta2", "epsilon", "weightDecay"}, {"t"}},
        {"adamax", std::make_shared<Adamax>(1, 0.1f, 0.9f, 0.99f, 1e-8f), adamKeys, {"t"}},
        {"nadam", std::make_shared<NAdam>(1, 0.1f, 0.9f, 0.99f, 1e-8f), adamKeys, {"t"}},
        {"radam", std::make_shared<RAdam>(1, 0.1f, 0.9f, 0.99f, 1e-8f), adamKeys, {"t"}},
        {"adagrad", std::make_shared<Adagrad>(1, 0.1f, 1e-10f), {"alpha", "epsilon"}, {}},
        {"adadelta", std::make_shared<Adadelta>(1, 0.1f, 0.9f, 1e-6f), {"alpha", "rho", "epsilon"}, {}},
        {"rmsprop", std::make_shared<RMSprop>(1, 0.1f, 0.9f, 1e-6f), {"alpha", "rho", "epsilon"}, {}},
        {"asgd", std::make_shared<ASGD>(1, 0.1f, 1e-4f, 0.75f, 1.0f, 0.0f),
         {"t", "alpha", "lambd", "power", "t0", "weightDecay"}, {"t"}},
        {"lamb", std::make_shared<Lamb>(1, 0.1f, 0.9f, 0.99f, 1e-6f, 0.0f, 1e-6f),
         {"t", "alpha", "beta1", "beta2", "epsilon", "weightDecay", "trustRatioEpsilon"}, {"t"}},
        {"lars", std::make_shared<Lars>(1, 0.1f, 0.9f, 0.0f, 0.001f, 1e-8f, false),
         {"alpha", "momentum", "weightDecay", "trustCoefficient", "epsilon", "useNesterovMomentum"}, {}},
        {"sgd", std::make_shared<Sgd>(1, 0.1f, 0.0f, 0.0f, false, 0),
         {"currentLearningRate", "initialLearningRate", "decay", "momentum", "useNesterovMomentum", "epoch"},
         {"currentLearningRate"}},
    };
    for (const auto &[name, optimizer, snapshot, update] : cases) {
        EXPECT_EQ(keysOf(optimizer->getAllHyperParameters()), snapshot) << name;
        EXPECT_EQ(keysOf(optimizer->updateHyperParameters(1, 2, 3)), update) << name;
        // Whatever the optimizer, a batch size of 0 must fail a check instead of yielding scalars.
        EXPECT_TRUE(isFailedCheck(thrownText([&] { optimizer->denseUpdateRuntimeScalars(0, ""); }), "batchSize > 0")) << name;
    }
}

// The step counter advances once per step, is restored from "t" alone, and a clone continues from
// it without sharing it.
TEST(HyperParameters, StepCounterThroughRestoreAndClone) {
    Adam adam(1, 0.1f, 0.9f, 0.999f, 1e-8f, false);
    const float alphaT = adam.denseUpdateRuntimeScalars(4, "").at("alphaT");
    // At t = 1 both bias corrections reduce to 1 - beta, so the value is 0.1 * sqrt(0.001) / 0.1,
    // about 0.0316.
    EXPECT_FLOAT_EQ(alphaT, static_cast<float>(0.1 * std::sqrt(1 - 0.999f) / (1 - 0.9f)));
    EXPECT_FLOAT_EQ(adam.getT(), 1.0f);
    // The alpha entry is there to be ignored: t moves to 7 while alpha must still read 0.1 from
    // the constructor.
    adam.restoreHyperParameters({{"t", 7.0f}, {"alpha", 5.0f}});
    EXPECT_FLOAT_EQ(adam.getT(), 7.0f);
    EXPECT_FLOAT_EQ(adam.getAlpha(), 0.1f);
    const std::shared_ptr<Optimizer> copy = adam.clone();
    copy->denseUpdateRuntimeScalars(4, "");
    EXPECT_FLOAT_EQ(dynamic_cast<Adam &>(*copy).getT(), 8.0f);
    EXPECT_FLOAT_EQ(adam.getT(), 7.0f);

    // From 2^24 on, a float cannot hold every whole number: 16777216 + 1 rounds back to 16777216,
    // so the step leaves t where it was.
    adam.setT(16777216.0f);
    adam.denseUpdateRuntimeScalars(4, "");
    EXPECT_FLOAT_EQ(adam.getT(), 16777216.0f) << "a float counter stops at 2^24";
}

TEST(HyperParameters, RAdamRectifiesFromStepSix) {
    RAdam radam(1, 0.1f, 0.9f, 0.999f, 1e-8f);
    // The arguments are the same on every pass, so the switch at step 6 can come only from the
    // counter that each call advances. An extra call before the loop would move it to an earlier
    // pass.
    for (int step = 1; step <= 6; ++step)
        EXPECT_EQ(radam.denseUpdateRuntimeScalars(1, "").at("useRectified"), step == 6 ? 1.0f : 0.0f) << step;
    // Construction stays outside the captured call, so it must accept beta1 = 1. The step then has
    // to stop, since 1 - 1^t is 0 for every t.
    RAdam unchecked(1, 0.1f, 1.0f, 0.999f, 1e-8f);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { unchecked.denseUpdateRuntimeScalars(1, ""); }), "oneMinusBeta1PowT > 0.0"));
}

TEST(HyperParameters, ValidatingSettersKeepTheOldValue) {
    RAdam radam(1, 0.1f, 0.9f, 0.999f, 1e-8f);
    // Both bounds are tested at their edge: beta1 may not reach 1 and epsilon may not be 0.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { radam.setBeta1(1.0f); }), "beta1 >= 0.0f && beta1 < 1.0f"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { radam.setEpsilon(0.0f); }), "epsilon > 0.0f"));
    EXPECT_FLOAT_EQ(radam.getBeta1(), 0.9f);
    Lars lars(1, 0.1f, 0.9f, 0.0f, 0.001f, 1e-8f, false);
    // Momentum is not capped at 1. Setting 1.5 first also makes the last read conclusive, because
    // it differs from the 0.9 given to the constructor.
    lars.setMomentum(1.5f);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { lars.setMomentum(-0.1f); }), "momentum >= 0.0f"));
    EXPECT_FLOAT_EQ(lars.getMomentum(), 1.5f);
    // Constructors check their arguments too: t0 = 0.5 lies below 1 here, and beta2 is exactly 1
    // in the next case.
    EXPECT_TRUE(isFailedCheck(thrownText([] { ASGD(1, 0.1f, 0.0f, 0.0f, 0.5f, 0.0f); }), "state.t0 >= 1.0f"));
    EXPECT_TRUE(isFailedCheck(thrownText([] { Lamb(1, 0.1f, 0.9f, 1.0f, 1e-6f, 0.0f, 1e-6f); }),
                              "state.beta2 >= 0.0f && state.beta2 < 1.0f"));
}

// SGD built with momentum and set to 0 keeps its velocity state, which the update no longer reads.
TEST(HyperParameters, SgdWithoutMomentumLeavesItsVelocity) {
    Sgd sgd(1, 0.5f, 0.0f, 0.9f, false, 0);
    sgd.setMomentum(0.0f);
    Tensor weights(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {3}));
    OptimizerTest::writeTensor(weights, {1, 1, 1});
    Stream stream(0);
    sgd.compile(weights, stream, true);
    OptimizerTest::writeTensor(*sgd.getWeightsGradient(), {1, 2, 3});
    sgd.updateWeights(1);
    stream.synchronize();
    // With batch size 1 the gradient counts as it is: 1 - 0.5 * {1, 2, 3} gives {0.5, 0, -0.5}.
    // These numbers are exact in binary, so plain equality will do.
    EXPECT_EQ(OptimizerTest::readTensorValues(weights), (std::vector<double>{0.5, 0.0, -0.5}));
    EXPECT_EQ(OptimizerTest::readTensorValues(*sgd.getStateTensor("velocity")), (std::vector<double>{0, 0, 0}));
}

}  // namespace
