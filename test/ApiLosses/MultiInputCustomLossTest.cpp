// The multi-input expression loss: input validation, ports, memory, support layers, JSON, and the
// tensors it may be stamped through.
#include "DeepLearning/Api/Layers/Loss/LossShaper.h"
#include "DeepLearning/Api/Layers/Loss/MultiInputCustomLoss.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Outputs.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Vexa;
using VexaImplementation::DataType;
using VexaImplementation::DynamicExpression;
using VexaImplementation::Expression;
using VexaTest::thrownText;

namespace {

constexpr DataType fp32 = DataType::FP32;

// The name paired with each expression becomes the output name that the loss checks, so a gradient
// has to be named after its input.
DynamicExpression outputs(std::vector<std::pair<std::string, Expression>> named) {
    return DynamicExpression::fromExpressionDefinition(
        VexaImplementation::ExpressionDefinition::fromOutputs(Expression::outputs(std::move(named))));
}

/// w (p - y)^2 with gradient 2 w (p - y) for p, over inputs p, y, w.
struct WeightedSquare {
    // These names must match the ones given to the builder's input and auxiliaryInput, since
    // expressions and tensors are joined by name.
    Expression p = Expression::input("p", fp32, fp32), y = Expression::input("y", fp32, fp32),
               w = Expression::input("w", fp32, fp32);
    // Nothing is reduced here, so the raw loss keeps one value per element. With p = 4, y = 1 and
    // w = 0.5 the loss is 0.5 * 9 = 4.5 and the gradient below is 2 * 0.5 * 3 = 3.
    DynamicExpression loss() const { return outputs({{"loss", ((p - y) * (p - y) * w).withOutputDType(fp32)}}); }
    DynamicExpression gradient(const std::string &name = "p_grad") const {
        return outputs({{name, ((p - y) * w * 2.0).withOutputDType(fp32)}});
    }
};

// Returns the builder unfinished so that a test can still choose the reported shape, weight or
// type. Only p is differentiable and so needs a gradient output. The order p, y, w is kept in
// getInputs and in the connection types.
MultiInputCustomLoss::Builder weightedSquare(Network &network, Tensor p, Tensor y, Tensor w) {
    const WeightedSquare e;
    MultiInputCustomLoss::Builder builder;
    builder.network(network).lossExpression(e.loss()).gradientExpression(e.gradient()).input("p", p).auxiliaryInput("y", y).auxiliaryInput("w", w);
    return builder;
}

}  // namespace

TEST(MultiInputCustomLoss, PortsMemoryAndSupportLayers) {
    Network network;
    const Tensor p(fp32, {3}), y(fp32, {3}), w(fp32, {3});
    const MultiInputCustomLoss raw = weightedSquare(network, p, y, w).reportsRawLoss().build();
    ASSERT_EQ(network.getLayers().size(), 1u);
    // An input's connection type is its position, so w, the third, gives 2. The output is numbered
    // separately and starts again at 0. An unconnected tensor throws, even if its type and shape
    // match.
    EXPECT_EQ(raw.getConnectionType(w), 2);
    EXPECT_EQ(raw.getConnectionType(raw.getRawLoss()), 0);
    EXPECT_EQ(thrownText([&] { raw.getConnectionType(Tensor(fp32, {3})); }), "Tensor is not connected to this MultiInputCustomLoss.");
    EXPECT_EQ(raw.getInputPortName(y), "y");
    EXPECT_EQ(raw.getOutputPortName(raw.getRawLoss()), "loss");
    // The builder was never given this name: it is derived from the input name by adding _grad,
    // which is why the gradient expression must use p_grad.
    EXPECT_EQ(raw.getInputs()[0].gradientName, "p_grad");
    EXPECT_EQ(raw.getLossInputTensors(), (std::vector<Tensor>{p, y, w}));
    EXPECT_EQ(thrownText([&] { raw.getLabels(); }),
              "MultiInputCustomLoss does not have labels. Use getInputs() / getLossInputTensors() instead.");

    Network small;
    // Expressions see the batch as dimension 0, so reducing dimension 1 sums the three values of
    // each example and leaves a raw loss of shape [1].
    const MultiInputCustomLoss perExample = [&] {
        const Expression pp = Expression::input("p", fp32, fp32), yy = Expression::input("y", fp32, fp32);
        return MultiInputCustomLoss::Builder()
            .network(small)
            .lossExpression(outputs({{"loss", ((pp - yy) * (pp - yy)).reduce_sum({1}).withOutputDType(fp32)}}))
            .gradientExpression(outputs({{"p_grad", ((pp - yy) * 2.0).withOutputDType(fp32)}}))
            .input("p", Tensor(fp32, {3}))
            .auxiliaryInput("y", Tensor(fp32, {3}))
            .reportsRawLoss()
            .build();
    }();
    // 4 + 2 (24 + 24) for the differentiable input + 24 for the auxiliary one + 8 for the [1] loss.
    EXPECT_EQ(perExample.getFirstInstanceMemRequirementInBytes(2, {}), 84u);
    const MultiInputCustomLoss masked = [&] {
        const Expression pp = Expression::input("p", fp32, fp32), yy = Expression::input("y", fp32, fp32);
        // The mask is reached by its reserved name and enabled with usesBatchValidity; it cannot
        // be passed as an ordinary input, because names starting with __ are refused. It
        // multiplies the gradient as well as the loss, so a masked example contributes to neither.
        const Expression mask = Expression::input("__vexa_batch_validity_mask", fp32, fp32);
        return MultiInputCustomLoss::Builder()
            .network(small)
            .lossExpression(outputs({{"loss", ((pp - yy) * (pp - yy) * mask).reduce_sum({1}).withOutputDType(fp32)}}))
            .gradientExpression(outputs({{"p_grad", ((pp - yy) * mask * 2.0).withOutputDType(fp32)}}))
            .input("p", Tensor(fp32, {3}))
            .auxiliaryInput("y", Tensor(fp32, {3}))
            .usesBatchValidity()
            .reportsRawLoss()
            .build();
    }();
    EXPECT_EQ(masked.getFirstInstanceMemRequirementInBytes(2, {}), 92u) << "4 bytes of mask per example";

    // Without a call choosing the shape, build adds two layers: the raw loss and a LossShaper
    // reducing it. The returned object is neither of them. Its getLoss is the shaper's output,
    // while the weight is carried by the inner loss. Index 0 still holds the first loss of this
    // test.
    const MultiInputCustomLoss batch = weightedSquare(network, Tensor(fp32, {3}), Tensor(fp32, {3}), Tensor(fp32, {3})).lossWeight(2.0f).build();
    EXPECT_TRUE(batch.isMultiLayer());
    ASSERT_EQ(network.getLayers().size(), 3u);
    const auto inner = std::dynamic_pointer_cast<MultiInputCustomLoss>(network.getLayers()[1]);
    ASSERT_NE(inner, nullptr);
    EXPECT_NE(inner->getId(), batch.getId());
    EXPECT_EQ(inner->getLossWeight(), 2.0f);
    EXPECT_EQ(std::dynamic_pointer_cast<LossShaper>(network.getLayers()[2])->getLossOutput(), batch.getLoss());
    // The loss may be stamped only through one of its inputs. Its own raw loss is connected to it,
    // but as an output, so it is refused.
    EXPECT_NE(thrownText([&] { inner->stamp({}, nullptr, nullptr, inner->getRawLoss(), false); }).find("isInputTensor"),
              std::string::npos);
}

TEST(MultiInputCustomLoss, RefusesInvalidInputsAndExpressions) {
    const WeightedSquare e;
    const Tensor p(fp32, {3}), y(fp32, {3}), w(fp32, {3});
    // The build is stored as a function so that it runs inside thrownText and on a network made
    // fresh for its case.
    struct Case {
        std::string name;
        std::function<void(Network &)> build;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"only auxiliary",
         [&](Network &n) { MultiInputCustomLoss::Builder().network(n).lossExpression(e.loss()).gradientExpression(e.gradient()).auxiliaryInput("p", p).build(); },
         "MultiInputCustomLoss requires at least one differentiable input."},
        {"shared tensor", [&](Network &n) { weightedSquare(n, p, y, p).build(); },
         "MultiInputCustomLoss input tensor is used by more than one named input; duplicate tensors are ambiguous."},
        {"reserved name",
         [&](Network &n) { MultiInputCustomLoss::Builder().network(n).lossExpression(e.loss()).gradientExpression(e.gradient()).input("__p", p).build(); },
         "MultiInputCustomLoss input names cannot start with __ that is reserved. Name __p is illegal."},
        {"missing gradient",
         [&](Network &n) {
             // Renaming the only gradient output to q leaves p without its gradient. The names are
             // compared as a set, so the message lists both the expected and the found ones.
             MultiInputCustomLoss::Builder().network(n).lossExpression(e.loss()).gradientExpression(e.gradient("q")).input("p", p).auxiliaryInput("y", y).auxiliaryInput("w", w).build();
         },
         "MultiInputCustomLoss gradient expression output name mismatch. Expected {p_grad}, got {q}."},
        {"loss type", [&](Network &n) { weightedSquare(n, p, y, w).lossDataType(DataType::FP16).build(); },
         "MultiInputCustomLoss loss_data_type must match the expression output dtype. Expected " + Tensor(fp32, {3}).getDescriptorString() + "."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Network network;
        EXPECT_EQ(thrownText([&] { c.build(network); }), c.message);
        // Validation must finish before the first layer is added, or a caught error would leave
        // the network half built.
        EXPECT_TRUE(network.getLayers().empty());
    }
}

TEST(MultiInputCustomLoss, JsonRoundTrip) {
    Network network;
    // The inputs must be real layers of the network, because loading looks up the saved tensors
    // there.
    auto input = [&](const std::string &name) {
        return NetworkInput::Builder().network(network).name(name).dimensions({3}).dataType(fp32).build().getFeatureOutput().value();
    };
    const Tensor p = input("p"), labels = input("y"), w = input("w");
    const MultiInputCustomLoss loss = weightedSquare(network, p, labels, w).reportsRawLoss().lossWeight(2.5f).build();
    nlohmann::json j = loss.architectureJson();
    EXPECT_EQ(j.at("loss_weight"), 2.5);
    EXPECT_EQ(j.at("inputs").at(1).at("differentiable"), false);
    EXPECT_FALSE(j.at("inputs").at(1).contains("gradient_name"));
    // A document without the differentiable field must still load, with the input taken as
    // differentiable. The gradient name checked below shows that p was not demoted to an auxiliary
    // input.
    j["inputs"][0].erase("differentiable");
    Loss::deserialize(j, &network);
    const auto loaded = std::dynamic_pointer_cast<MultiInputCustomLoss>(network.getLayers().back());
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getInputs()[0].gradientName, "p_grad");
    EXPECT_EQ(loaded->getInputs()[2].tensor, w);
    EXPECT_EQ(loaded->getRawLoss().getOriginalId(), loss.getRawLoss().getId());
    // The reverse is refused: an input marked differentiable must state its gradient_name, since
    // loading does not derive it from the input name as the builder does.
    j["inputs"][0].erase("gradient_name");
    j["inputs"][0]["differentiable"] = true;
    EXPECT_NE(thrownText([&] { MultiInputCustomLoss::deserialize(j, &network); }), "<no exception>");
}

// Inference pruning leaves out what only the loss's auxiliary inputs need (its labels, its weights),
// and keeps the differentiable input, which is a prediction.
TEST(MultiInputCustomLoss, ItsAuxiliaryInputsAreTrainingOnly) {
    Network network("pruned");
    const auto input = [&](const char *name) {
        return NetworkInput::Builder().network(network).name(name).dimensions({3}).dataType(fp32).build().getFeatureOutput().value();
    };
    const Tensor p = input("p"), y = input("y"), w = input("w");
    const MultiInputCustomLoss loss = weightedSquare(network, p, y, w).reportsRawLoss().build();
    // The answer depends on how the tensor was given to the builder: auxiliary inputs serve only
    // the loss, while p is a prediction that inference needs too.
    EXPECT_TRUE(loss.readsOnlyForTraining(y));
    EXPECT_TRUE(loss.readsOnlyForTraining(w));
    EXPECT_FALSE(loss.readsOnlyForTraining(p));
    // The names come back in alphabetical order, not in the order y, w in which the inputs were
    // created.
    EXPECT_EQ(network.getTrainingOnlyNetworkInputNames(), (std::vector<std::string>{"w", "y"}));
}
