// A fully connected custom layer (matmul, bias, ReLU) trained from a known upstream gradient: its
// weights against a host reference, fused and unfused, with SGD and Adam.
#include "DeepLearning/Implementation/Layers/CustomLayer.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Adam.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Sgd.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include "../Framework/LayerTestDoubles.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cuda_fp16.h>

#include <algorithm>
#include <cmath>
#include <functional>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

// The three sizes differ, so a transposed matrix or a swapped axis changes a shape or an index.
// Tensors are laid out row by row: element (r, i) of the input is at r * kIn + i, giving 12
// inputs, 6 weights and 8 outputs.
constexpr uint64_t kBatch = 4, kIn = 3, kOut = 2;

/// `readAs` is the type the expression reads its feature input as (its own type when empty).
DynamicExpression fullyConnectedReluExpression(std::optional<DataType> readAs = std::nullopt) {
    // The recipe captures `readAs` by value, because it may run after this function has returned.
    return DynamicExpression(
        {"feature_input", "W", "b"}, {"feature_output"},
        [readAs](const std::unordered_map<std::string, Tensor> &inputs,
                 const std::unordered_map<std::string, Tensor> &outputs, Stream &stream) {
            const Expression x = Expression::input("feature_input", std::nullopt, readAs);
            // [4,3] times [3,2] gives [4,2], and the two bias values are broadcast over the four
            // rows.
            const Expression z = Expression::matmul(x, Expression::input("W")) + Expression::input("b");
            return DynamicExpressionBuild::compiled(Expression::outputs({{"feature_output", z.relu()}}).physicalOutputs(),
                                                    inputs, outputs, stream);
        });
}

// Picks both the host formula in HostModel::train and the device optimizer in makeOptimizer, so a
// new value needs a branch in each.
enum class Rule { Sgd, Adam };

/// The host model of the layer and of one optimizer step over `applications` identical batches.
struct HostModel {
    // Inputs, weights, bias and upstream gradient, then Adam's first and second moments for the
    // weights (m, v) and for the bias (mb, vb). The moments start empty and are sized by the first
    // step.
    std::vector<double> x, w, b, g, m, v, mb, vb;
    // The gradient of one application. It is not scaled by the number of applications, since each
    // application has its own error output.
    std::vector<double> inputGradient;
    // Raised before the updates, so Adam's correction starts at 1. With 0 its divisor 1 - 0.9^0
    // would be zero.
    int step = 0;

    // Runs forward, backward and update in one call. The input gradient is taken with the weights
    // from before the update, as a real backward pass would see them.
    void train(Rule rule, uint32_t applications) {
        std::vector<double> dz(kBatch * kOut), dw(kIn * kOut, 0.0), db(kOut, 0.0);
        for (uint64_t r = 0; r < kBatch; ++r)
            for (uint64_t o = 0; o < kOut; ++o) {
                // With the starting values of FullyConnectedGraph, row 1 and output 0 give 0.05 +
                // 1.5 * 0.4 + 0.25 * 0.2 + 0.5 * 0.5 = 0.95, so the gradient passes. Row 0 and
                // output 0 give 0.05 + 0.2 - 0.2 - 1.0 = -0.95, so it is cut.
                double z = b[o];
                for (uint64_t i = 0; i < kIn; ++i)
                    z += x[r * kIn + i] * w[i * kOut + o];
                // The derivative of ReLU: the upstream gradient passes where z is above zero, and
                // z equal to zero counts as cut.
                dz[r * kOut + o] = z > 0 ? g[r * kOut + o] : 0.0;
            }
        inputGradient.assign(kBatch * kIn, 0.0);
        for (uint64_t r = 0; r < kBatch; ++r)
            for (uint64_t o = 0; o < kOut; ++o) {
                // The applications hold identical batches, so their summed gradient is one batch's
                // gradient times their number.
                db[o] += applications * dz[r * kOut + o];
                for (uint64_t i = 0; i < kIn; ++i) {
                    dw[i * kOut + o] += applications * x[r * kIn + i] * dz[r * kOut + o];
                    // Assigned zeros above and summed over the outputs here. In row 1 only output
                    // 0 is active in the first step, so its three entries are 0.25 * (0.4, 0.2,
                    // -0.5) = (0.1, 0.05, -0.125).
                    inputGradient[r * kIn + i] += dz[r * kOut + o] * w[i * kOut + o];
                }
            }
        // The gradients above are sums, while the update uses the mean over the rows of all
        // applications: 4 rows for one, 8 for two. The factor cancels, so two applications must
        // move the weights exactly as far as one. A device that drops one contribution or divides
        // by 4 instead of 8 would miss the reference.
        const double examples = static_cast<double>(kBatch * applications);
        ++step;
        const auto update = [&](std::vector<double> &weights, const std::vector<double> &gradient,
                                std::vector<double> &first, std::vector<double> &second) {
            // Fills with zeros on the first step only. Later calls find the size already right and
            // keep the moments.
            first.resize(weights.size(), 0.0);
            second.resize(weights.size(), 0.0);
            for (size_t k = 0; k < weights.size(); ++k) {
                const double mean = gradient[k] / examples;
                if (rule == Rule::Sgd) {
                    // The factor 0.1 must equal the learning rate that makeOptimizer gives Sgd.
                    weights[k] -= 0.1 * mean;
                    continue;
                }
                first[k] = 0.9 * first[k] + 0.1 * mean;
                second[k] = 0.999 * second[k] + 0.001 * mean * mean;
                // The bias correction of both moments is folded into the step size, and the
                // epsilon is added to the uncorrected root. At step 1 the size is 0.01 * 0.0316 /
                // 0.1 = 0.00316. With first = 0.1 * mean and a root of 0.0316 * |mean|, a weight
                // moves by about 0.01 whatever the size of its mean, as long as the epsilon is
                // small beside the root.
                const double alphaT = 0.01 * std::sqrt(1 - std::pow(0.999, step)) / (1 - std::pow(0.9, step));
                weights[k] -= alphaT * first[k] / (std::sqrt(second[k]) + 1e-7);
            }
        };
        // Both updates come after the gradient loops, because the input gradient reads w. They
        // share one step count, so the weights and the bias get the same correction.
        update(w, dw, m, v);
        update(b, db, mb, vb);
    }
};

// The rates, decays and epsilon must match the constants in HostModel::train. Changing one side
// alone makes the comparison drift from the first step on.
std::shared_ptr<Optimizer> makeOptimizer(Rule rule, uint64_t id) {
    if (rule == Rule::Sgd)
        return std::make_shared<Sgd>(id, 0.1f, 0.0f, 0.0f, false, 0);
    return std::make_shared<Adam>(id, 0.01f, 0.9f, 0.999f, 1e-7f, false);
}

// Gives the host model the value an FP16 tensor really holds: 0.1 becomes 0.0999755859375. It goes
// through float first, as writeFloats does, so both round the same way.
double roundedToHalf(double value) { return __half2float(__float2half_rn(static_cast<float>(value))); }

/// Writes `values` into an FP32 or FP16 tensor.
void writeFloats(Tensor tensor, const std::vector<double> &values) {
    // Both forms are built and live to the end of the function, so the source pointer chosen below
    // stays valid during the copy.
    std::vector<float> floats(values.begin(), values.end());
    std::vector<__half> halves;
    for (double value : values)
        halves.push_back(__float2half_rn(static_cast<float>(value)));
    const bool half = tensor.getDataType() == DataType::FP16;
    const void *source = half ? static_cast<const void *>(halves.data()) : floats.data();
    // The copy length comes from the tensor, so a shorter vector would be read past its end. A
    // failed assertion leaves only this helper; the caller goes on.
    ASSERT_EQ(values.size() * (half ? 2 : 4), tensor.getArraySizeInBytes());
    ASSERT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), source, tensor.getArraySizeInBytes(), cudaMemcpyHostToDevice),
              cudaSuccess);
}

/// Compares an FP32 tensor within fp32 tolerance, an FP16 one within fp16 tolerance.
void expectNear(const Tensor &tensor, const std::vector<double> &expected, const std::string &what) {
    std::vector<double> actual;
    const bool half = tensor.getDataType() == DataType::FP16;
    if (half)
        for (__half value : readTensor<__half>(tensor))
            actual.push_back(__half2float(value));
    else
        for (float value : readTensor<float>(tensor))
            actual.push_back(value);
    // Stops before the element loop, which indexes both vectors by the same k.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    // Neighbouring fp16 values lie up to about 1e-3 apart in relative terms, so 2e-3 allows about
    // two such steps. The absolute 1e-5 added below keeps the bound usable where the expected
    // value is 0, as for entries cut by the ReLU.
    const double relative = half ? 2e-3 : 1e-4;
    for (size_t k = 0; k < actual.size(); ++k)
        EXPECT_NEAR(actual[k], expected[k], 1e-5 + relative * std::fabs(expected[k])) << what << "[" << k << "]";
}

/// How the graph around the layer is wired.
struct GraphOptions {
    // The field order is part of the interface: the tests fill this struct by position, as in
    // {Rule::Sgd, 1, true, false, false}. A field inserted among the first five would silently
    // shift those values.
    Rule rule = Rule::Sgd;
    uint32_t applications = 1;
    bool headsWantGradient = true;
    bool inferenceOnly = false;
    /// Whether the layer asks its consumers for a gradient.
    bool requestsGradient = true;
    /// A layer built on the custom layer that runs its own shared backward plan.
    bool nativeSharedBackward = false;
    /// Runs on the connected layer just before it is compiled.
    std::function<void(CustomLayer &)> beforeCompile;
    /// The feature input's type; the expression reads an FP16 input as FP32.
    DataType inputType = DataType::FP32;
};

// Stores the output tensor it is notified about, so a test can check both how often and for which
// output the fusion was given up.
struct RecordingLoss : FusedCustomLossGradientConsumer {
    void notifyFusedGradientUnregisteredFromDrivingLayer(const Tensor &predictions) override {
        unregistered.push_back(predictions);
    }
    std::vector<Tensor> unregistered;
};

/// d/dp of (p - labels)^2 over the valid rows.
DynamicExpression squaredErrorGradient() {
    return DynamicExpression(
        {"predictions", "labels", "mask"}, {"gradient"},
        [](const std::unordered_map<std::string, Tensor> &inputs, const std::unordered_map<std::string, Tensor> &outputs,
           Stream &stream) {
            // The mask has one value per row and is broadcast over the columns: a 0 clears the
            // row's gradient and a 1 leaves 2 * (p - labels).
            const Expression gradient =
                (Expression::input("predictions") - Expression::input("labels")) * 2.0 * Expression::input("mask");
            return DynamicExpressionBuild::compiled(Expression::outputs({{"gradient", gradient}}).physicalOutputs(),
                                                    inputs, outputs, stream);
        });
}

/// Runs the native shared backward regime; records the plans it is told about.
class NativeBackwardLayer : public CustomLayer {
   public:
    using CustomLayer::CustomLayer;
    // Can be turned off after construction while execution of a native plan is still demanded.
    // RefusalsNameTheirCause uses that contradiction.
    bool stampsNativePlan = true;
    std::vector<std::shared_ptr<StampedExecutionPlan>> nativePlansSeen;

   protected:
    bool wantsNativeSharedBackwardPlan() const override { return stampsNativePlan; }
    bool executesNativeSharedBackwardPlan() const override { return true; }
    void onNativeSharedBackwardExecutionVariantStamped(uint32_t, uint32_t,
                                                       const std::shared_ptr<StampedExecutionPlan> &plan) override {
        // Keeps the shared pointer itself, so a test can compare identity with the plan stored in
        // the variant.
        nativePlansSeen.push_back(plan);
    }
};

/// Heads (one per application, all holding the same batch) -> the custom layer -> tails. The
/// tails' error outputs are the layer's incoming gradients; the test writes them and calls backward.
struct FullyConnectedGraph {
    // Members are destroyed in reverse order: the layer goes before the probes it is connected to,
    // and the log goes last.
    CallLog log;
    std::vector<std::unique_ptr<ProbeLayer>> heads, tails;
    std::shared_ptr<PhysicalParameter> weights, bias;
    std::unique_ptr<CustomLayer> layer;
    HostModel host;

    // The order matters: connect everything, compile the probes, run the hook, compile the layer,
    // and only then write the weights.
    explicit FullyConnectedGraph(const GraphOptions &options) {
        const Rule rule = options.rule;
        const uint32_t applications = options.applications;
        weights = std::make_shared<PhysicalParameter>("W", true, std::vector<uint64_t>{kIn, kOut}, DataType::FP32);
        bias = std::make_shared<PhysicalParameter>("b", true, std::vector<uint64_t>{kOut}, DataType::FP32);
        weights->setOptimizer(makeOptimizer(rule, 1));
        bias->setOptimizer(makeOptimizer(rule, 2));
        const std::vector<std::shared_ptr<PhysicalParameter>> parameters{weights, bias};
        const bool half = options.inputType == DataType::FP16;
        DynamicExpression expression = fullyConnectedReluExpression(half ? std::optional(DataType::FP32) : std::nullopt);
        if (options.nativeSharedBackward)
            layer = std::make_unique<NativeBackwardLayer>(std::move(expression), gpu0(), parameters,
                                                          options.inferenceOnly, 7);
        else
            layer = std::make_unique<CustomLayer>(std::move(expression), gpu0(), parameters, options.inferenceOnly, 7);
        layer->setConnectToBackPropErrorIn(options.requestsGradient);
        // The signs are mixed so that the ReLU passes some outputs and cuts others. The first
        // three rows are exact in fp16, but 0.1, 0.2 and 0.3 are not. An FP16 input therefore
        // needs the host copy rounded too, or the reference would start from other numbers than
        // the device.
        host.x = {0.5, -1.0, 2.0, 1.5, 0.25, -0.5, -2.0, 1.0, 0.75, 0.1, 0.2, 0.3};
        host.w = {0.4, -0.3, 0.2, 0.6, -0.5, 0.1};
        host.b = {0.05, -0.1};
        host.g = {1.0, -0.5, 0.25, 2.0, -1.5, 0.5, 0.75, -0.25};
        if (half)
            for (double &value : host.x)
                value = roundedToHalf(value);
        // Application a reads from heads[a] and feeds tails[a], so the same index picks its entry
        // in the layer's error inputs and error outputs.
        for (uint32_t a = 0; a < applications; ++a) {
            heads.push_back(std::make_unique<ProbeLayer>("head", log));
            tails.push_back(std::make_unique<ProbeLayer>("tail", log));
            Tensor x = gpuTensor(options.inputType, {kBatch, kIn});
            writeFloats(x, host.x);
            heads.back()->makeSource(x, Stream(0));
            // Set before the connection is made, so the head already wants its gradient when it
            // meets the layer.
            heads.back()->wantsGradient = options.headsWantGradient;
            heads.back()->connectToNextLayer(layer.get(), 0, static_cast<int>(a));
            layer->connectToNextLayer(tails.back().get(), static_cast<int>(a), 0);
        }
        for (auto *group : {&heads, &tails})
            for (auto &probe : *group) {
                probe->compile();
                probe->initialize();
            }
        // The layer is fully connected here but not compiled, so a hook can already read its
        // output tensor and still change what compilation will see.
        if (options.beforeCompile)
            options.beforeCompile(*layer);
        layer->compile();
        layer->initialize();
        // Written after initialize, so these values replace whatever the storage held and device
        // and host start equal.
        writeFloats(weights->getStorage().value(), host.w);
        writeFloats(bias->getStorage().value(), host.b);
    }

    // This tensor is both what a test fills and what it passes to backward. value() throws when
    // the application has no connected error input.
    Tensor gradientOf(uint32_t application) { return layer->getErrorInputs()[application].value(); }

    /// One forward and backward of every application, then the host reference's step.
    void step(Rule rule) {
        // No backward starts before each head has run forward, so the applications see the same
        // weights, as the host model assumes.
        for (auto &head : heads)
            head->forward(std::nullopt, false, 0);
        // The gradients are filled in before the first backward call, so no plan can start on old
        // contents.
        for (uint32_t a = 0; a < tails.size(); ++a)
            writeFloats(gradientOf(a), host.g);
        for (uint32_t a = 0; a < tails.size(); ++a)
            layer->backward(gradientOf(a), 0);
        // There is one tail per application, so their number is the host's application count.
        host.train(rule, static_cast<uint32_t>(tails.size()));
        // GPU work may still be running when backward returns. The tests read weights and
        // gradients right after this call, so the streams must be drained first.
        for (Stream &stream : layer->getProcessingStreams())
            stream.synchronize();
    }
};

struct TrainingCase {
    const char *label;
    Rule rule;
    uint32_t applications;
    bool fusedUpdate;
};

}  // namespace

// Covers both update paths: with one application the optimizer is fused into the backward plan,
// with two the gradients are accumulated in tensors and then applied.
TEST(CustomLayer, FullyConnectedReluTrainsLikeTheHostReference) {
    const TrainingCase cases[] = {
        {"SGD, one application", Rule::Sgd, 1, true},
        {"Adam, one application", Rule::Adam, 1, true},
        {"SGD, two applications", Rule::Sgd, 2, false},
        {"Adam, two applications", Rule::Adam, 2, false},
    };
    for (const TrainingCase &c : cases) {
        SCOPED_TRACE(c.label);
        // A new graph for each case resets the weights, the Adam moments and the host model.
        FullyConnectedGraph graph({c.rule, c.applications});
        const CustomLayer::StampedExecutionVariant &variant = graph.layer->application(0).stampedVariants.at(0);
        // The two names are W and b. They are fused together or not at all.
        EXPECT_EQ(variant.fusedParameterNames.size(), c.fusedUpdate ? 2u : 0u);
        // Adding to an existing gradient is needed only when a second application shares the
        // parameters.
        EXPECT_EQ(variant.genericSharedBackwardAccumulate != nullptr, c.applications == 2);
        EXPECT_EQ(graph.weights->getOptimizer()->getWeightsGradient().has_value(), !c.fusedUpdate)
            << "a fused update materializes no gradient";
        // Several steps are needed to catch lost Adam moments or a stuck step count, which a
        // single step from zero state cannot show.
        for (int step = 0; step < 3; ++step) {
            graph.step(c.rule);
            expectNear(graph.weights->getStorage().value(), graph.host.w, "W after step " + std::to_string(step));
            expectNear(graph.bias->getStorage().value(), graph.host.b, "b after step " + std::to_string(step));
            // Each application must produce the full gradient of its own batch. A sum over both
            // would be twice the reference.
            for (uint32_t a = 0; a < c.applications; ++a)
                expectNear(graph.layer->getErrorOutputs()[a].value(), graph.host.inputGradient, "input gradient");
        }
    }
}

// Checks the plans chosen for a native backward as well as the training result, since correct
// weights alone would not show which path ran.
TEST(CustomLayer, ANativeSharedBackwardTrainsWithStandaloneUpdates) {
    for (Rule rule : {Rule::Sgd, Rule::Adam}) {
        SCOPED_TRACE(rule == Rule::Sgd ? "SGD" : "Adam");
        GraphOptions options;
        options.rule = rule;
        options.nativeSharedBackward = true;
        // A custom loss reading the output cannot have its gradient fused into a native plan: it is
        // told to compute it itself.
        RecordingLoss loss;
        // The contents of both tensors are never written: the fusion is expected to be withdrawn
        // during compilation, so only shapes and types matter.
        const Tensor labels = gpuTensor(DataType::FP32, {kBatch, kOut});
        const Tensor mask = gpuTensor(DataType::FP32, {kBatch, 1});
        // Registration needs the connected layer's output tensor and must come before compile,
        // which is the moment this hook runs. It captures loss by reference, so loss is declared
        // ahead of the graph.
        options.beforeCompile = [&](CustomLayer &layer) {
            const Tensor predictions = layer.getFeatureOutputs()[0].value();
            ASSERT_TRUE(layer.registerFusedCustomLossGradient(predictions, labels, squaredErrorGradient(),
                                                              "predictions", "labels", "gradient", mask, "mask", &loss));
        };
        FullyConnectedGraph graph(options);
        // Registration succeeded in the hook, so the withdrawal must come from compilation:
        // exactly one notice, carrying the layer's output, and no fused gradient left.
        ASSERT_EQ(loss.unregistered.size(), 1u);
        EXPECT_EQ(loss.unregistered[0], graph.layer->getFeatureOutputs()[0].value());
        EXPECT_EQ(graph.layer->getNumFusedCustomLossGradients(), 0u);
        // The cast is valid because nativeSharedBackward made the graph build this class.
        const auto &layer = static_cast<const NativeBackwardLayer &>(*graph.layer);
        const CustomLayer::StampedExecutionVariant &variant = layer.application(0).stampedVariants.at(0);
        ASSERT_NE(variant.nativeSharedBackwardPlan, nullptr);
        // Exactly one plan was announced, and it is the same object that the variant holds.
        EXPECT_EQ(layer.nativePlansSeen, std::vector{variant.nativeSharedBackwardPlan});
        // The native plan stands in for the generic backward plans, so neither the clear plan nor
        // a separate backward plan may exist beside it.
        EXPECT_EQ(variant.genericSharedBackwardClear, nullptr);
        EXPECT_EQ(variant.backwardPlan, nullptr);
        EXPECT_TRUE(variant.fusedParameterNames.empty()) << "the updates run standalone, after the plan";
        // The standalone updates read W's and b's gradients, so the plan has to write both out,
        // unlike a fused update.
        EXPECT_EQ(variant.parameterGradientNames, (std::set<std::string>{"W", "b"}));
        EXPECT_TRUE(graph.weights->getOptimizer()->getWeightsGradient().has_value());
        // No optimizer work is fused in, so nothing is subtracted and the layer reports the plan's
        // whole count.
        EXPECT_EQ(graph.layer->flopCountBackward(kBatch), variant.nativeSharedBackwardPlan->logicalFlopCount(kBatch));
        for (int step = 0; step < 3; ++step) {
            graph.step(rule);
            expectNear(graph.weights->getStorage().value(), graph.host.w, "W after step " + std::to_string(step));
            expectNear(graph.bias->getStorage().value(), graph.host.b, "b after step " + std::to_string(step));
            expectNear(graph.layer->getErrorOutputs()[0].value(), graph.host.inputGradient, "input gradient");
        }
    }
}

// Drives the same graph through four wirings and checks which plans and tensors exist, then that
// forward passes give the right output in each.
TEST(CustomLayer, CompilationPicksTheBackwardRegimeOfEachWiring) {
    struct RegimeCase {
        const char *label;
        GraphOptions options;
        // Expected presence of the clear plan, which is the sign that a shared backward was built.
        // It also decides below whether the passes run as training.
        bool backward;
        bool fused;
        bool accumulate;
        // Expected for an optimizer that is compiled but not fused, even where no backward plan
        // uses it, as in the second case.
        bool materializedGradient;
        bool upstreamErrorOutputs;
        int32_t contributions;
    };
    // The options are positional: rule, applications, heads want a gradient, inference only, layer
    // requests a gradient. The fields left out in the last two rows keep their defaults.
    const RegimeCase cases[] = {
        {"inference only", {Rule::Sgd, 1, true, true, true}, false, false, false, false, false, 0},
        {"no connected error input", {Rule::Sgd, 1, true, false, false}, false, false, false, true, false, 0},
        {"one fusable application", {Rule::Adam, 1}, true, true, false, false, true, 1},
        {"two applications", {Rule::Adam, 2}, true, false, true, true, true, 2},
    };
    for (const RegimeCase &c : cases) {
        SCOPED_TRACE(c.label);
        FullyConnectedGraph graph(c.options);
        CustomLayer &layer = *graph.layer;
        // The expectations hold for each application, not just the first: with two, both carry a
        // clear and an accumulate plan.
        for (uint32_t a = 0; a < layer.numApplications(); ++a) {
            const CustomLayer::StampedExecutionVariant &variant = layer.application(a).stampedVariants.at(0);
            EXPECT_NE(variant.forwardPlan, nullptr);
            EXPECT_EQ(variant.genericSharedBackwardClear != nullptr, c.backward);
            EXPECT_EQ(variant.backwardPlan, nullptr) << "input gradients come from the shared plan";
            EXPECT_EQ(variant.genericSharedBackwardAccumulate != nullptr, c.accumulate);
            EXPECT_EQ(variant.fusedParameterNames.size(), c.fused ? 2u : 0u);
            EXPECT_EQ(variant.accumulatedParameterNames.size(), c.accumulate ? 2u : 0u);
            EXPECT_EQ(layer.getErrorOutputs()[a].has_value(), c.upstreamErrorOutputs);
        }
        EXPECT_EQ(graph.weights->getOptimizer()->getWeightsGradient().has_value(), c.materializedGradient);
        // Only an inference layer leaves the optimizer uncompiled. Lacking an error input is not
        // enough, so the second case still expects it compiled.
        EXPECT_EQ(graph.weights->getOptimizer()->isCompiled(), !c.options.inferenceOnly);
        // Of the four cases only the second gets in here: its head asked for a gradient that the
        // layer then cannot supply.
        if (!c.upstreamErrorOutputs && c.options.headsWantGradient && !c.options.inferenceOnly)
            EXPECT_EQ(graph.heads[0]->replacementsSeen.size(), 1u) << "the pruned error output was withdrawn upstream";
        // A pass without backward leaves the weights alone and the next pass runs.
        for (int pass = 0; pass < 2; ++pass)
            for (auto &head : graph.heads)
                head->forward(std::nullopt, !c.backward, 0);
        // Both passes must have finished before the host reads the weights and the output.
        for (Stream &stream : layer.getProcessingStreams())
            stream.synchronize();
        // The host model was never trained in this test, so it still holds the starting weights.
        expectNear(graph.weights->getStorage().value(), graph.host.w, "W");
        // Recomputes the forward half of HostModel::train from the starting weights. Row 1 gives
        // sums of 0.95 and -0.45, so its expected outputs are 0.95 and 0.
        expectNear(graph.tails[0]->getFeatureInput().value(), [&] {
            std::vector<double> y(kBatch * kOut);
            for (uint64_t r = 0; r < kBatch; ++r)
                for (uint64_t o = 0; o < kOut; ++o) {
                    double z = graph.host.b[o];
                    for (uint64_t i = 0; i < kIn; ++i)
                        z += graph.host.x[r * kIn + i] * graph.host.w[i * kOut + o];
                    y[r * kOut + o] = std::max(z, 0.0);
                }
            return y;
        }(), "forward output");
    }
}

// Withdraws the gradient after compilation, when the plans already exist, unlike the wiring cases
// above that never had one.
TEST(CustomLayer, AWithdrawnErrorInputRebuildsTheApplicationBeforeItsNextPass) {
    FullyConnectedGraph graph({Rule::Sgd, 1});
    CustomLayer &layer = *graph.layer;
    layer.replaceErrorInput(graph.gradientOf(0), std::nullopt);
    // The next pass must not wait for the withdrawn gradient, nor run plans bound to it.
    graph.heads[0]->forward(std::nullopt, false, 0);
    // A second pass right after the first, with no backward between, shows that the first was not
    // left open waiting for a gradient.
    graph.heads[0]->forward(std::nullopt, false, 0);
    // The variant is looked up after the passes, because the rebuild replaces what was stamped
    // earlier.
    EXPECT_EQ(layer.application(0).stampedVariants.at(0).genericSharedBackwardClear, nullptr);
    EXPECT_FALSE(layer.getErrorOutputs()[0].has_value());
    // The layer can no longer produce an input gradient, so the head is told once, with an empty
    // replacement.
    ASSERT_EQ(graph.heads[0]->replacementsSeen.size(), 1u);
    EXPECT_FALSE(graph.heads[0]->replacementsSeen[0].has_value());
}

// Compares whole messages, so rewording one in the library has to be matched here.
TEST(CustomLayer, RefusalsNameTheirCause) {
    Stream stream(0);
    const Tensor x = gpuTensor(DataType::FP32, {kBatch, kIn});
    // The recipe ignores the tensors it is given and passes empty maps to the build. Supplying x
    // therefore still leaves no stamp input, which the second case relies on.
    const auto doubling = [](const std::unordered_map<std::string, Tensor> &, const std::unordered_map<std::string, Tensor> &,
                             Stream &s) {
        return DynamicExpressionBuild::compiled(Expression::outputs({{"y", Expression::input("x") * 2.0}}).physicalOutputs(),
                                                {}, {}, s);
    };
    // Makes a new layer on each call, so one refusal cannot affect the next.
    const auto unconnected = [] {
        return std::make_unique<CustomLayer>(fullyConnectedReluExpression(), gpu0(),
                                             std::vector<std::shared_ptr<PhysicalParameter>>{}, false, 1);
    };
    // The action is deferred so that the exception is thrown inside thrownText, not while the
    // table is being built.
    struct RefusalCase {
        std::function<void()> action;
        std::string message;
    };
    const RefusalCase cases[] = {
        {[&] { DynamicExpression({}, {}, doubling).prepare({}, {}, stream); },
         "DynamicExpression requires at least one input tensor."},
        {[&] { DynamicExpression({}, {}, doubling).prepare({{"x", x}}, {}, stream); },
         "PreparedDynamicExpression requires at least one stamp input."},
        {[&] { unconnected()->connectToPreviousLayer(nullptr, x, stream, false, -1); },
         "CustomLayer input connection type out of range."},
        {[&] { unconnected()->compile(); }, "CustomLayer must have at least one connected input interface."},
        {[&] {
             CustomLayer layer(fullyConnectedReluExpression(), {"feature_input"}, {"feature_output"}, gpu0(), {}, false, 1,
                               {CustomLayer::DeclaredOutputDescriptor{DataType::FP32, {kOut}, false}}, false, false,
                               {true}, std::nullopt);
             layer.connectToPreviousLayer(nullptr, x, stream, false, 0);
             layer.inferFeatureOutputTensor(0, 0);
         },
         "CustomLayer requires a non-zero physical batch size to construct output tensors."},
        {[&] {
             // The forward without a backward leaves a training pass open, and then even selecting
             // variant 0 is refused.
             FullyConnectedGraph graph({Rule::Sgd, 1});
             graph.heads[0]->forward(std::nullopt, false, 0);
             graph.layer->setActiveTrainingExecutionVariant(0);
         },
         "CustomLayer training execution variant may only change between drained execution passes."},
        {[&] { FullyConnectedGraph({Rule::Sgd, 1}).layer->setActiveTrainingExecutionVariant(9); },
         "CustomLayer application 0 has no stamped execution variant 9."},
        {[&] {
             // The refusal comes from compiling inside the graph's constructor, so constructing it
             // is the whole action.
             GraphOptions options;
             options.applications = 2;
             options.nativeSharedBackward = true;
             FullyConnectedGraph graph(options);
         },
         "Native shared-backward execution currently requires exactly one physical application; Attention's public "
         "layer contract provides one application."},
        {[&] {
             // The hook turns stamping off just before compile while the layer still insists on
             // executing a native plan, so the two answers contradict each other.
             GraphOptions options;
             options.nativeSharedBackward = true;
             options.beforeCompile = [](CustomLayer &layer) {
                 static_cast<NativeBackwardLayer &>(layer).stampsNativePlan = false;
             };
             FullyConnectedGraph graph(options);
         },
         "Native shared-backward execution requires native shared-backward stamping."},
    };
    for (const RefusalCase &c : cases)
        EXPECT_EQ(thrownText(c.action), c.message);
}

TEST(CustomLayer, BackwardWorkCountsTheClearPlanOnceWithoutTheFusedUpdates) {
    // The graphs differ only in their number of applications, so their counts can be compared
    // directly.
    FullyConnectedGraph one({Rule::Adam, 1}), two({Rule::Adam, 2});
    const CustomLayer::StampedExecutionVariant &fused = one.layer->application(0).stampedVariants.at(0);
    // Without these two checks the equation below would also hold if the fused work were wrongly
    // reported as zero.
    ASSERT_GT(fused.fusedOptimizerLogicalFlops, 0u);
    ASSERT_GT(fused.fusedOptimizerLogicalBytes, 0u);
    // The plan's own count includes the fused optimizer, while the layer's backward count leaves
    // it out, so adding it back must give the plan's total.
    EXPECT_EQ(one.layer->flopCountBackward(kBatch) + fused.fusedOptimizerLogicalFlops,
              fused.genericSharedBackwardClear->logicalFlopCount(kBatch));
    // Two gradient GEMMs per application at least.
    EXPECT_GE(one.layer->flopCountBackward(kBatch), 2 * 2 * kBatch * kIn * kOut);
    const CustomLayer::StampedExecutionVariant &first = two.layer->application(0).stampedVariants.at(0);
    const CustomLayer::StampedExecutionVariant &second = two.layer->application(1).stampedVariants.at(0);
    // The first application runs its clear plan and the second its accumulate plan. Counting a
    // clear plan for both, or both plans of each application, would break this equality.
    EXPECT_EQ(two.layer->flopCountBackward(kBatch), first.genericSharedBackwardClear->logicalFlopCount(kBatch) +
                                                       second.genericSharedBackwardAccumulate->logicalFlopCount(kBatch));
    // Forward work has no shared part, so two applications cost exactly twice one.
    EXPECT_EQ(two.layer->flopCountForward(kBatch), 2 * one.layer->flopCountForward(kBatch));
}

// First uses an elementwise expression without parameters, then a matmul with them, since the
// conversion back to FP16 happens in different places.
TEST(CustomLayer, AnInputReadAsAnotherTypeGetsItsGradientInItsOwnType) {
    // The expression reads the FP16 input as FP32; its gradient must still come out in FP16, the
    // type of the input's clone that the producer reads it from.
    CallLog log;
    ProbeLayer head("head", log), tail("tail", log);
    DynamicExpression expression(
        {"feature_input"}, {"feature_output"},
        [](const std::unordered_map<std::string, Tensor> &inputs, const std::unordered_map<std::string, Tensor> &outputs,
           Stream &stream) {
            // The third argument makes the arithmetic FP32 while the tensor itself stays FP16.
            const Expression x = Expression::input("feature_input", std::nullopt, DataType::FP32);
            return DynamicExpressionBuild::compiled(
                Expression::outputs({{"feature_output", x * x * 3.0}}).physicalOutputs(), inputs, outputs, stream);
        });
    // With no parameters there is no optimizer step, so the input gradient is the only result of
    // backward.
    CustomLayer layer(std::move(expression), gpu0(), {}, false, 3);
    // These values are exact in fp16, so the reference needs no rounding of x, unlike the graph's
    // own batch.
    const std::vector<double> x = {0.5, -1.0, 2.0, 1.5, 0.25, -0.5}, g = {1.0, -0.5, 0.25, 2.0, -1.5, 0.75};
    Tensor input = gpuTensor(DataType::FP16, {2, 3});
    writeFloats(input, x);
    head.makeSource(input, Stream(0));
    head.wantsGradient = true;
    head.connectToNextLayer(&layer, 0, 0);
    layer.connectToNextLayer(&tail, 0, 0);
    for (ProbeLayer *probe : {&head, &tail}) {
        probe->compile();
        probe->initialize();
    }
    layer.compile();
    layer.initialize();
    // Checked before any pass runs: a wrong type here would make the later comparison read the
    // gradient in the wrong format or tolerance.
    ASSERT_EQ(layer.getErrorOutputs()[0]->getDataType(), DataType::FP16);
    head.forward(std::nullopt, false, 0);
    writeFloats(layer.getErrorInputs()[0].value(), g);
    layer.backward(layer.getErrorInputs()[0], 0);
    std::vector<double> expected;
    // The derivative of 3x² is 6x, times the upstream gradient. For x = -1.0 and g = -0.5 that is
    // 3.0, and for x = 1.5 and g = 2.0 it is 18.0.
    for (size_t k = 0; k < x.size(); ++k)
        expected.push_back(6.0 * x[k] * g[k]);
    expectNear(layer.getErrorOutputs()[0].value(), expected, "input gradient");

    // The same through a matmul, whose FP32 product is converted once where it is stored.
    GraphOptions fullyConnected;
    // The graph then builds its heads with FP16 tensors, reads them as FP32 and rounds the host
    // batch to match.
    fullyConnected.inputType = DataType::FP16;
    FullyConnectedGraph graph(fullyConnected);
    ASSERT_EQ(graph.layer->getErrorOutputs()[0]->getDataType(), DataType::FP16);
    // The second step takes its input gradient through weights that the first has changed, so it
    // also checks that the converted input trained W correctly.
    for (int step = 0; step < 2; ++step) {
        graph.step(Rule::Sgd);
        // W stays FP32 and is held to the tight tolerance, while the input gradient is FP16 and
        // gets the wider one.
        expectNear(graph.weights->getStorage().value(), graph.host.w, "W after step " + std::to_string(step));
        expectNear(graph.layer->getErrorOutputs()[0].value(), graph.host.inputGradient, "fully connected input gradient");
    }
}
