// What the activations compute on the emulated GPU: every element-wise expression against a double
// host reference on a grid of special values, and standalone activations in a stamped network
// (epilogue after the activation, gated linear units, softmax).
#include "DeepLearning/Api/Layers/Activations/ElementwiseActivation.h"
#include "DeepLearning/Api/Layers/Activations/GatedLinearUnitActivation.h"
#include "DeepLearning/Api/Layers/Activations/Softmax.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Implementation/Layers/Layer.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/DynamicExpression.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include "Support/DeviceTensors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>

using namespace Vexa;
using VexaImplementation::DataType;
using VexaImplementation::Expression;

namespace {

// Folding the sign into both exponents keeps them at or below zero, so neither exp overflows: for
// x = -100 this is e^-100 / (1 + e^-100), and for x = 100 it is 1 / (1 + e^-100). At -inf the
// result is 0, at inf it is 1, and NaN survives through the denominator.
double sigmoidReference(double x) { return std::exp(-std::fmax(-x, 0.0)) / (1.0 + std::exp(-std::fabs(x))); }
// The same trick for log(1 + e^x): the large part is added outside the logarithm, so x = 100 gives
// 100 plus a tiny term where a direct e^x would soon overflow. fmax drops a NaN, but the log1p
// term still carries it into the sum.
double softPlusReference(double x) { return std::fmax(x, 0.0) + std::log1p(std::exp(-std::fabs(x))); }

/// A reference rounded to fp32 and the device value agree: both NaN, equal infinities, or close.
void expectAgrees(double reference, float got, const std::string &what) {
    // Rounding comes first because a finite double can lie beyond fp32: exp(100) is about 2.7e43,
    // which becomes infinity here and must be infinity on the device too.
    const float expected = static_cast<float>(reference);
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(got)) << what << " gave " << got;
    } else if (std::isinf(expected)) {
        EXPECT_EQ(got, expected) << what;
    } else {
        // The tolerance is absolute up to magnitude 1 and relative above it: 2e-6 for an expected
        // 0.5, 2e-4 for an expected 100. A NaN from the device fails here, as its difference is
        // not within any bound.
        EXPECT_NEAR(got, expected, 2e-6 * std::fmax(1.0, std::fabs(expected))) << what;
    }
}

}  // namespace

// Builds all activations into one equation, runs it once over the grid and compares each output
// with its host lambda.
TEST(ElementwiseActivation, EveryActivationMatchesItsDoubleReference) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    // The points sit on and around the kinks of the piecewise functions: 0.5 is exactly the
    // Threshold limit, where the strict comparison yields -1, HardSigmoid reaches 0 and 1 at -2.5
    // and 2.5, and HardSwish bends at -3 and 3. Infinities and NaN cover the limits.
    const std::vector<float> grid = {-inf, -100.0f, -3.0f, -2.5f, -1.0f, -0.5f, -0.0f, 0.0f, 0.25f,
                                     0.5f, 1.0f,    2.5f,  3.0f,  6.5f,  100.0f, inf, std::nanf("")};
    struct Case {
        std::shared_ptr<Activation> activation;
        std::function<double(double)> reference;
    };
    // The order of fmax and fmin decides what NaN input must give, since both return their other
    // operand: Relu, Elu and Selu expect 0, HardTanh its lower bound -0.5, and HardSigmoid 1.
    // Where x is also a plain factor, as in HardSwish, NaN stays NaN. At -inf, Gelu, Swish, Mish
    // and HardSwish multiply infinity by zero, so the reference is NaN.
    const std::vector<Case> cases = {
        {std::make_shared<Relu>(), [](double x) { return std::fmax(x, 0.0); }},
        {std::make_shared<Gelu>(), [](double x) { return x * 0.5 * std::erfc(-x / std::sqrt(2.0)); }},
        {std::make_shared<Sigmoid>(), sigmoidReference},
        {std::make_shared<Tanh>(), [](double x) { return std::tanh(x); }},
        {std::make_shared<Elu>(0.5f), [](double x) { return std::fmax(x, 0.0) + std::expm1(std::fmin(x, 0.0)) * 0.5; }},
        {std::make_shared<Exponential>(), [](double x) { return std::exp(x); }},
        {std::make_shared<HardSigmoid>(), [](double x) { return std::fmax(std::fmin(x * 0.2 + 0.5, 1.0), 0.0); }},
        {std::make_shared<HardSwish>(), [](double x) { return x * std::fmin(std::fmax(x + 3.0, 0.0), 6.0) / 6.0; }},
        {std::make_shared<HardTanh>(-0.5, 2.0), [](double x) { return std::fmin(std::fmax(x, -0.5), 2.0); }},
        {std::make_shared<Mish>(), [](double x) { return x * std::tanh(softPlusReference(x)); }},
        {std::make_shared<Relu6>(), [](double x) { return std::fmin(std::fmax(x, 0.0), 6.0); }},
        {std::make_shared<Selu>(),
         [](double x) { return std::fmax(x, 0.0) * 1.05070098 + std::expm1(std::fmin(x, 0.0)) * 1.758099326; }},
        {std::make_shared<SoftPlus>(), softPlusReference},
        {std::make_shared<SoftSign>(), [](double x) { return x / (std::fabs(x) + 1.0); }},
        {std::make_shared<Swish>(), [](double x) { return x * sigmoidReference(x); }},
        {std::make_shared<Threshold>(0.5, -1.0), [](double x) { return x > 0.5 ? x : -1.0; }},
    };

    // One fused equation with an output per activation.
    const Expression x = Expression::input("x", DataType::FP32, DataType::FP32);
    // Output "y" plus the index belongs to the case at that index; the readback below rebuilds the
    // same names.
    std::vector<std::pair<std::string, Expression>> outputs;
    for (size_t i = 0; i < cases.size(); ++i)
        outputs.emplace_back("y" + std::to_string(i), cases[i].activation->toExpression(x));
    const auto definition = VexaImplementation::ExpressionDefinition::fromOutputs(Expression::outputs(outputs));
    const auto expression = VexaImplementation::DynamicExpression::fromExpressionDefinition(definition);
    VexaImplementation::Stream stream(0);
    const VexaImplementation::DynamicExpressionBuild build = expression.build(
        {{"x", VexaTest::deviceTensor<float>(DataType::FP32, {1, grid.size()}, grid)}}, {}, stream);
    // Stamping takes the inputs, scalars and outputs that the build prepared, so the build result
    // must come from the same expression and stream.
    VexaImplementation::StampedExecutionPlan plan =
        build.equation->stamp(build.stampInputs, stream, build.tensorScalarInputs, build.preallocatedOutputs);
    plan.runOn(stream);
    // The host waits for the queued work before it reads the outputs.
    stream.synchronize();

    for (size_t i = 0; i < cases.size(); ++i) {
        const std::vector<float> got = VexaTest::readTensor<float>(plan.getOutputs().at("y" + std::to_string(i)));
        for (size_t e = 0; e < grid.size(); ++e)
            expectAgrees(cases[i].reference(grid[e]), got[e], cases[i].activation->getLayerType() + "(" + std::to_string(grid[e]) + ")");
    }
}

namespace {

// Number of samples per run, put in front of every input shape by run().
constexpr uint32_t kBatch = 2;

/// A network with fp32 inputs, built by the test, stamped on GPU 0 and run on one batch.
struct StampedActivations {
    Network network{"activations"};
    // Filled by run(). Declared after the network, so it is destroyed before it.
    std::vector<VexaImplementation::StampedNetwork> stamps;

    // The dimensions leave out the batch: {4} here becomes a [2, 4] tensor in run().
    Tensor input(const std::string &name, std::vector<uint64_t> dims) {
        return NetworkInput::Builder().network(network).name(name).dimensions(dims).dataType(DataType::FP32).build().getFeatureOutput().value();
    }
    // The name given here is the key under which run() returns the values.
    void output(const std::string &name, const Tensor &tensor) {
        NetworkOutput::Builder().network(network).name(name).inputTensor(tensor).dataType(DataType::FP32).build();
    }
    // Connects, stamps and runs the finished network, so all inputs and outputs must be declared
    // before the call. Each name in values needs an entry in dims, or at() throws. Checks are
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    std::map<std::string, VexaImplementation::Tensor> run(const std::map<std::string, std::vector<float>> &values,
                                                          const std::map<std::string, std::vector<uint64_t>> &dims) {
        EXPECT_EQ(network.connect(false), Network::StatusCode::SUCCESS) << network.getLastGraphValidationError();
        std::vector<VexaImplementation::Event> events;
        auto pool = std::make_shared<VexaImplementation::GradientUpdateStreamPool>(0);
        EXPECT_EQ(network.stampNetwork(0, events, kBatch, stamps, pool, true, false), Network::StatusCode::SUCCESS);
        // Stamping hands back events for work still under way; they are waited for before the
        // stamp is used.
        for (auto &event : events)
            event.synchronize();
        VexaImplementation::StampedNetwork &stamp = stamps.at(0);
        stamp.preallocateInputSlots(1);
        stamp.preallocateOutputSlots(1);
        std::map<std::string, VexaImplementation::Tensor> batch;
        for (const auto &[name, host] : values) {
            std::vector<uint64_t> shape = {kBatch};
            shape.insert(shape.end(), dims.at(name).begin(), dims.at(name).end());
            VexaImplementation::Tensor tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                              VexaImplementation::TensorDescriptor(DataType::FP32, shape));
            // The host data must fill the batched shape exactly: x is [2, 4], so 8 floats or 32
            // bytes.
            EXPECT_EQ(tensor.getArraySizeInBytes(), host.size() * sizeof(float));
            std::copy(host.begin(), host.end(), tensor.getMemPtr<float>());
            batch.emplace(name, tensor);
        }
        std::map<std::string, VexaImplementation::Tensor> outputs;
        std::map<std::string, VexaImplementation::Event> ready;
        // Waiting on the returned event lets callers read the outputs directly from host memory.
        stamp.sendBatch(batch, outputs, ready, true, nullptr, true).synchronize();
        return outputs;
    }
    // Outstanding work of each stamp is waited for before the stamp is cleared, and both happen
    // before the members go away.
    ~StampedActivations() {
        for (auto &stamp : stamps) {
            for (auto &event : stamp.getSynchronizeEvents())
                event.synchronize();
            stamp.clear();
        }
    }
};

// Flattens a host-resident tensor; the batch dimension comes first, so sample 1 follows sample 0.
std::vector<float> hostValues(const VexaImplementation::Tensor &tensor) {
    const float *data = tensor.getMemPtr<float>();
    return std::vector<float>(data, data + tensor.getArraySizeInBytes() / sizeof(float));
}

// Repeatable values from -2 to 2 in steps of 0.25, all exact in fp32: -2, -0.25, 1.5, -1 and so
// on. As 7 and 17 share no factor, all 17 values appear before the sequence repeats. The cast to
// int precedes the subtraction because size_t would wrap below zero.
std::vector<float> pattern(size_t n) {
    std::vector<float> values(n);
    for (size_t i = 0; i < n; ++i)
        values[i] = static_cast<float>(static_cast<int>((i * 7) % 17) - 8) / 4.0f;
    return values;
}

}  // namespace

TEST(StandaloneActivation, StampedNetworkComputesActivationsThenEpilogues) {
    StampedActivations net;
    const Tensor x = net.input("x", {4});
    const Tensor b = net.input("b", {4});
    const Tensor g = net.input("g", {16, 6});
    // The reserved name stands for the activation's result, while "b" must match the name passed
    // to epilogueInput.
    const Expression addBias = Expression::input("__activation_epilogue_input") + Expression::input("b");
    const std::shared_ptr<Activation> relu = Relu::Builder().network(net.network).featureInput(x).epilogueInput("b", b).epilogue(addBias).build();
    net.output("relu", relu->getFeatureOutput().value());
    net.output("bilinear", BilinearGlu().addToNetwork(x, &net.network));
    net.output("glu", Glu().addToNetwork(g, &net.network));
    net.output("softmax", Softmax::Builder().network(net.network).featureInput(x).build()->getFeatureOutput().value());

    const std::vector<float> xs = {1, 2, 3, 4, -1, -2, 0.5f, 3};
    const std::vector<float> bs = {10, 20, 30, 40, 1, 1, 1, 1};
    const std::vector<float> gs = pattern(kBatch * 16 * 6);
    const auto outputs = net.run({{"x", xs}, {"b", bs}, {"g", gs}}, {{"x", {4}}, {"b", {4}}, {"g", {16, 6}}});

    // The activation runs before its epilogue: relu(x) + b, not x + b.
    EXPECT_EQ(hostValues(outputs.at("relu")), (std::vector<float>{11, 22, 33, 44, 1, 1, 1.5f, 4}));
    // The first half of the features times the second: {1, 2} * {3, 4} gives {3, 8}, and {-1, -2}
    // * {0.5, 3} gives {-0.5, -6}.
    EXPECT_EQ(hostValues(outputs.at("bilinear")), (std::vector<float>{3, 8, -0.5f, -6}));
    const std::vector<float> glu = hostValues(outputs.at("glu"));
    // Six input features become three. The size check is fatal since the loop below indexes up to
    // that size.
    ASSERT_EQ(glu.size(), kBatch * 16 * 3u);
    // Features 0 to 2 are values and 3 to 5 their gates. The first element is -2 * sigmoid(-1),
    // about -0.538.
    for (size_t row = 0; row < kBatch * 16; ++row)
        for (size_t j = 0; j < 3; ++j)
            EXPECT_NEAR(glu[row * 3 + j], gs[row * 6 + j] * sigmoidReference(gs[row * 6 + 3 + j]), 1e-6);
    const std::vector<float> softmax = hostValues(outputs.at("softmax"));
    // Each sample is normalised by itself over its four features: for {1, 2, 3, 4} the sum is
    // about 84.79, and the last output about 0.644.
    for (size_t row = 0; row < kBatch; ++row) {
        double sum = 0;
        for (size_t j = 0; j < 4; ++j)
            sum += std::exp(static_cast<double>(xs[row * 4 + j]));
        for (size_t j = 0; j < 4; ++j)
            EXPECT_NEAR(softmax[row * 4 + j], std::exp(static_cast<double>(xs[row * 4 + j])) / sum, 1e-6);
    }

    // The stamp maps API layer ids to physical layers, which is why the relu layer was kept and
    // not just its output tensor.
    const VexaImplementation::Layer *physical = net.stamps.at(0).apiLayerToPhysicalLayer.at(relu->getId());
    EXPECT_EQ(physical->getName(), "Relu");
}
