// The expression-defined loss: its name settling and refusals, the inferred raw loss (outputs must
// follow the batch), its support layers, JSON and memory, and its stamped loss and gradient.
#include "DeepLearning/Api/Layers/Loss/CustomLoss.h"
#include "DeepLearning/Api/Layers/Loss/LossShaper.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/Stub.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Outputs.h"

#include "Placement/PlacementTestLayers.h"
#include "StampedRun.h"
#include "Support/NetworkInputs.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Vexa;
using VexaImplementation::DataType;
using VexaImplementation::DynamicExpression;
using VexaImplementation::Expression;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;
using LossShape = Loss::LossShape;

namespace {

// The second file of this directory's tests builds on the same type, so every expression, tensor
// and expected descriptor in these tests agrees on FP32 unless a case changes it on purpose.
constexpr DataType fp32CustomLoss = DataType::FP32;

// Wraps one expression as a dynamic expression with a single named output. That name is what
// CustomLoss later settles on as its loss or gradient name, so a test picks the name here and
// reads it back from the built loss.
DynamicExpression single(const std::string &name, const Expression &expression) {
    return DynamicExpression::fromExpressionDefinition(
        VexaImplementation::ExpressionDefinition::fromOutputs(Expression::outputs({{name, expression}})));
}

/// (p - y)^2 and its gradient 2 (p - y), over inputs named `p` and `y`.
DynamicExpression squaredError(const std::string &p = "predictions", const std::string &y = "labels",
                               const std::string &out = "loss", DataType type = fp32CustomLoss) {
    // The difference is built once and used twice below, so the loss is d * d over the same node.
    // The order of the operands matters to the name tests: `p` is the input mentioned first.
    const Expression d =
        Expression::input(p, fp32CustomLoss, fp32CustomLoss) - Expression::input(y, fp32CustomLoss, fp32CustomLoss);
    // Setting the output type explicitly gives the builder a definite type to compare with a
    // declared loss data type.
    return single(out, (d * d).withOutputDType(type));
}
DynamicExpression squaredErrorGradient(const std::string &p = "predictions", const std::string &y = "labels",
                                       const std::string &out = "predictions_grad") {
    // The derivative of (p - y)^2 with respect to p is 2 (p - y). The output keeps the shape of
    // the predictions, which the builder demands of a gradient; for p = 3 and y = 1 it is 4.
    const Expression d =
        Expression::input(p, fp32CustomLoss, fp32CustomLoss) - Expression::input(y, fp32CustomLoss, fp32CustomLoss);
    return single(out, (d * 2.0).withOutputDType(fp32CustomLoss));
}

// Returns a builder that would already build, with no loss shape, weight or names chosen. Callers
// chain the one setting they test onto it, so a refusal can be put down to that setting.
CustomLoss::Builder squaredErrorBuilder(Network &network, Tensor p, Tensor y) {
    CustomLoss::Builder builder;
    builder.network(network).predictions(p).labels(y).lossExpression(squaredError()).gradientExpression(squaredErrorGradient());
    return builder;
}

// Makes a tensor that belongs to no layer, with dimensions that leave out the batch. Two calls
// with equal dimensions give tensors that compare unequal, so they can serve as predictions and
// labels of one loss, and the network stays empty until a loss is built.
Tensor fp32Tensor(std::vector<uint64_t> dims) { return Tensor(fp32CustomLoss, dims); }

}  // namespace

TEST(CustomLossBuilder, NamesSettleFromTheExpressions) {
    // No name setter is called in this test, so the names checked below can only have come from
    // the expressions.
    Network network;
    const Tensor p = fp32Tensor({3}), y = fp32Tensor({3});
    const CustomLoss declared = CustomLoss::Builder()
                                    .network(network)
                                    .predictions(p)
                                    .labels(y)
                                    .lossExpression(squaredError("x", "target", "err"))
                                    .gradientExpression(squaredErrorGradient("x", "target", "dx"))
                                    .reportsRawLoss()
                                    .build();
    EXPECT_EQ(declared.getPredictionsName(), "x");
    EXPECT_EQ(declared.getLabelsName(), "target");
    EXPECT_EQ(declared.getLossName(), "err");
    EXPECT_EQ(declared.getGradientName(), "dx");
    EXPECT_EQ(declared.getInputPortName(p), "x");
    EXPECT_EQ(declared.getInputPortName(y), "target");
    // The port names follow the settled names, for the raw loss output as well as for the two
    // inputs. Stamping code that looks tensors up by port therefore agrees with what the
    // expression calls them.
    EXPECT_EQ(declared.getOutputPortName(declared.getRawLoss()), "err");

    // Declared "labels" and "predictions" in the other order keep the defaults.
    const CustomLoss reversed = CustomLoss::Builder()
                                    .network(network)
                                    .predictions(fp32Tensor({3}))
                                    .labels(fp32Tensor({3}))
                                    .lossExpression(squaredError("labels", "predictions"))
                                    .gradientExpression(squaredErrorGradient("labels", "predictions", "predictions_grad"))
                                    .reportsRawLoss()
                                    .build();
    // The first input of this expression is called "labels", so a purely positional rule would
    // answer "labels" here. When both default names are present they win over the order.
    EXPECT_EQ(reversed.getPredictionsName(), "predictions");
    EXPECT_EQ(reversed.getGradientName(), "predictions_grad");
}

TEST(CustomLossBuilder, InfersTheRawLossAndRefusesOutputsThatDoNotFollowTheBatch) {
    struct Case {
        std::string name;
        // Applied to the squared difference, whose axis 0 is the batch and axis 1 the five values
        // of one example.
        std::function<Expression(const Expression &)> reduce;
        // The expected raw loss dimensions without the batch; nullopt means that the build must be
        // refused.
        std::optional<std::vector<uint64_t>> dims;
    };
    // With a batch of b the element-wise loss is [b, 5], reported as [5]. Summing axis 1 gives [b,
    // 1], or [b] when the axis is squeezed, and both are reported as [1]. Summing axis 0 gives [1,
    // 5], and summing both axes with squeezing leaves no dimensions, so neither result has a value
    // per example.
    const std::vector<Case> cases = {
        {"element-wise [5]", [](const Expression &e) { return e; }, std::vector<uint64_t>{5}},
        {"per example, kept [1]", [](const Expression &e) { return e.reduce_sum({1}); }, std::vector<uint64_t>{1}},
        {"per example, squeezed", [](const Expression &e) { return e.reduce_sum({1}, {1}); }, std::vector<uint64_t>{1}},
        {"over the batch", [](const Expression &e) { return e.reduce_sum({0}); }, std::nullopt},
        {"over everything", [](const Expression &e) { return e.reduce_sum({0, 1}, {0, 1}); }, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Network network;
        const Expression d = Expression::input("predictions", fp32CustomLoss, fp32CustomLoss) -
                             Expression::input("labels", fp32CustomLoss, fp32CustomLoss);
        CustomLoss::Builder builder;
        // The gradient expression stays the plain element-wise one even for reduced losses,
        // because its output is checked against the predictions and not against the loss.
        builder.network(network)
            .predictions(fp32Tensor({5}))
            .labels(fp32Tensor({5}))
            .lossExpression(single("loss", c.reduce(d * d).withOutputDType(fp32CustomLoss)))
            .gradientExpression(squaredErrorGradient())
            .reportsRawLoss();
        if (c.dims.has_value()) {
            EXPECT_EQ(builder.build().getRawLoss().getDimensions(), c.dims.value());
        } else {
            // The second call of the same build is evaluated only if the expectation fails, to
            // print the text that was thrown instead.
            EXPECT_TRUE(VexaTest::contains(thrownText([&] { builder.build(); }), "must keep the batch as its leading dimension"))
                << thrownText([&] { builder.build(); });
            // The tensors came from no layer, so the network was empty before the build. Finding
            // it still empty shows that the refusal came before a layer was added.
            EXPECT_TRUE(network.getLayers().empty());
        }
    }
}

TEST(CustomLossBuilder, RefusesInconsistentNamesTypesAndGradients) {
    struct Case {
        std::string name;
        std::function<void(Network &)> build;
        // The whole text of the exception, compared exactly. Tensor descriptions inside it are
        // produced by getDescriptorString, so the expectations follow its format.
        std::string message;
    };
    // Each entry spoils one thing in an otherwise valid loss. In the input name case, renaming
    // predictions to "q" makes the builder expect {labels, q} while the expression still offers
    // {labels, predictions}.
    const std::vector<Case> cases = {
        {"same names",
         [](Network &n) {
             squaredErrorBuilder(n, fp32Tensor({2}), fp32Tensor({2})).predictionsName("a").labelsName("a").build();
         },
         "CustomLoss predictions and labels input names must be distinct."},
        {"loss type",
         [](Network &n) {
             // The expression yields FP32, and declaring FP16 does not convert it: the declared
             // type is a claim that must agree with the expression.
             squaredErrorBuilder(n, fp32Tensor({2}), fp32Tensor({2})).lossDataType(DataType::FP16).build();
         },
         "CustomLoss loss_data_type must match the expression output dtype. Expected " +
             fp32Tensor({2}).getDescriptorString() + "."},
        {"gradient shape",
         [](Network &n) {
             const Expression d = Expression::input("predictions", fp32CustomLoss, fp32CustomLoss) -
                                  Expression::input("labels", fp32CustomLoss, fp32CustomLoss);
             // The gradient is summed over axis 1, so it has one value per example, [1], where the
             // predictions have [2]. The loss expression is valid, which leaves the gradient as
             // the only mismatch.
             CustomLoss::Builder()
                 .network(n)
                 .predictions(fp32Tensor({2}))
                 .labels(fp32Tensor({2}))
                 .lossExpression(squaredError())
                 .gradientExpression(single("predictions_grad", d.reduce_sum({1}).withOutputDType(fp32CustomLoss)))
                 .build();
         },
         "CustomLoss gradient expression output must match predictions. Expected " +
             fp32Tensor({2}).getDescriptorString() + ", got " + fp32Tensor({1}).getDescriptorString() + "."},
        {"input names",
         [](Network &n) { squaredErrorBuilder(n, fp32Tensor({2}), fp32Tensor({2})).predictionsName("q").build(); },
         "CustomLoss loss expression input name mismatch. Expected {labels, q}, got {labels, predictions}."},
        {"reserved name",
         [](Network &n) { squaredErrorBuilder(n, fp32Tensor({2}), fp32Tensor({2})).gradientName("__g").build(); },
         "CustomLoss gradient output names cannot start with __ that is reserved. Name __g is illegal."},
        {"empty name",
         [](Network &n) { squaredErrorBuilder(n, fp32Tensor({2}), fp32Tensor({2})).lossName("").build(); },
         "CustomLoss loss output name cannot be empty."},
        {"loss tensor",
         [](Network &n) {
             // A tensor supplied by the caller for the loss must have the inferred descriptor: the
             // element-wise loss here is [2], and [3] is refused.
             squaredErrorBuilder(n, fp32Tensor({2}), fp32Tensor({2})).lossTensor(fp32Tensor({3})).build();
         },
         "CustomLoss loss tensor must match the expression output descriptor. Expected " +
             fp32Tensor({2}).getDescriptorString() + ", got " + fp32Tensor({3}).getDescriptorString() + "."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh network for every case, so the check for emptiness below speaks about this case
        // alone.
        Network network;
        EXPECT_EQ(thrownText([&] { c.build(network); }), c.message);
        EXPECT_TRUE(network.getLayers().empty());
    }
    Network network;
    // One tensor in both roles. The check compares tensors by identity, which is why the cases
    // above with two separate tensors of equal shape pass it.
    const Tensor same = fp32Tensor({2});
    EXPECT_TRUE(isFailedCheck(thrownText([&] { squaredErrorBuilder(network, same, same).build(); }),
                              "_predictions.value() != _labels.value()"));
    // The two batch settings exclude each other, and the second setter throws at once: no network,
    // tensors or build call are needed to get the refusal.
    EXPECT_TRUE(isFailedCheck(thrownText([] { CustomLoss::Builder().usesBatchValidity().requiresFullBatch(); }),
                              "!_usesBatchValidity"));
    // The setter itself rejects a weight that is not finite, so such a value never reaches an
    // expression.
    EXPECT_EQ(thrownText([] { CustomLoss::Builder().lossWeight(INFINITY); }), "Loss weight must be finite.");
}

TEST(CustomLossBuilder, ShapedLossesAddAnInnerRawLossAndAShaper) {
    for (const LossShape shape : {LossShape::RAW, LossShape::NONE, LossShape::BATCH, LossShape::PER_OUTPUT}) {
        SCOPED_TRACE(static_cast<int>(shape));
        Network network;
        CustomLoss::Builder builder = squaredErrorBuilder(network, fp32Tensor({4}), fp32Tensor({4}));
        // A weight other than 1 makes it visible below which layer carries it.
        builder.lossWeight(0.5f);
        // A chain of conditionals used as a statement: exactly one reporting method is called for
        // the current shape.
        shape == LossShape::RAW    ? builder.reportsRawLoss()
        : shape == LossShape::NONE ? builder.reportsNoLoss()
        : shape == LossShape::BATCH ? builder.reportsBatchLoss()
                                    : builder.reportsPerOutputLoss();
        const CustomLoss loss = builder.build();
        // BATCH and PER_OUTPUT need the element losses reduced further, which takes a second
        // layer. RAW and NONE let the built loss itself join the network.
        const bool shaped = shape == LossShape::BATCH || shape == LossShape::PER_OUTPUT;
        EXPECT_EQ(loss.isMultiLayer(), shaped);
        const auto &layers = network.getLayers();
        // RAW adds the loss alone. NONE adds the loss and a Stub, and the two shaped forms add an
        // inner loss and a LossShaper, so these have two layers. The indices used below depend on
        // the loss coming first.
        ASSERT_EQ(layers.size(), shape == LossShape::RAW ? 1u : 2u);
        const auto stored = std::dynamic_pointer_cast<CustomLoss>(layers[0]);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->getId() == loss.getId(), !shaped) << "a shaped loss is a handle, its inner loss is the layer";
        // The inner loss of a shaped one is stored as RAW, whatever the handle was asked to
        // report, because the shaping happens in the next layer. An unshaped loss keeps its own
        // shape.
        EXPECT_EQ(stored->getLossShape(), shaped ? LossShape::RAW : shape);
        // The weight sits on the loss layer in all four shapes and is not left to the shaper.
        EXPECT_EQ(stored->getLossWeight(), 0.5f);
        EXPECT_EQ(stored->getRawLoss(), loss.getRawLoss());
        if (shape == LossShape::NONE)
            EXPECT_NE(std::dynamic_pointer_cast<Stub>(layers[1]), nullptr);
        // The handle hands out the shaper's output as its loss, so a caller that reads getLoss
        // gets the reduced value while getRawLoss still leads to the inner layer.
        if (shaped)
            EXPECT_EQ(std::dynamic_pointer_cast<LossShaper>(layers[1])->getLossOutput(), loss.getLoss());
    }
}

TEST(CustomLossJson, RoundTripsAndRefusesWhatCannotBeSaved) {
    Network network;
    // Real network inputs are used here, unlike in the builder tests, because loading has to find
    // the predictions and labels again in the network from what the document says about them.
    const Tensor p = VexaTest::networkInput(network, "p", {3}, fp32CustomLoss);
    const Tensor y = VexaTest::networkInput(network, "y", {3}, fp32CustomLoss);
    // The raw shape is required for this round trip: a saved CustomLoss document may only say
    // "raw", as the altered copy further down shows.
    const CustomLoss loss = squaredErrorBuilder(network, p, y).reportsRawLoss().lossWeight(2.0f).requiresFullBatch().build();
    const nlohmann::json j = loss.architectureJson();
    EXPECT_EQ(j.at("layer_type"), "custom_loss");
    EXPECT_EQ(j.at("gradient_name"), "predictions_grad");
    EXPECT_EQ(j.at("uses_batch_validity"), false);
    EXPECT_EQ(j.at("requires_full_batch"), true);
    EXPECT_EQ(j.at("loss_weight"), 2.0);
    EXPECT_EQ(j.at("loss_expression").at("type"), "vexa.expression");

    const size_t before = network.getLayers().size();
    // Loading goes into the network that already holds the saved loss. The new layer joins at the
    // end, next to the first one, and takes the same input tensors.
    Loss::deserialize(j, &network);
    ASSERT_EQ(network.getLayers().size(), before + 1);
    const auto loaded = std::dynamic_pointer_cast<CustomLoss>(network.getLayers().back());
    ASSERT_NE(loaded, nullptr);
    // The loaded raw loss is a new tensor with an id of its own; it keeps the id from the document
    // as its original id, which links it to the saved one.
    EXPECT_EQ(loaded->getRawLoss().getOriginalId(), loss.getRawLoss().getId());
    EXPECT_EQ(loaded->getLossWeight(), 2.0f);
    EXPECT_TRUE(loaded->requiresFullBatch());
    EXPECT_EQ(loaded->getPredictions(), p);

    // Three copies of the valid document, each changed in one respect: a field that is no longer
    // accepted, a shape that is not raw, and missing names.
    nlohmann::json legacy = j, shaped = j, unnamed = j;
    // The value is false, so the field would change nothing. Its mere presence is refused, with a
    // message that names the replacement.
    legacy["uses_batch_validity_mask"] = false;
    shaped["loss_shape"] = "batch";
    unnamed.erase("predictions_name");
    unnamed.erase("gradient_name");
    unnamed.erase("labels_name");
    EXPECT_EQ(thrownText([&] { CustomLoss::deserialize(legacy, &network); }),
              "CustomLoss field uses_batch_validity_mask is no longer supported; use uses_batch_validity.");
    EXPECT_EQ(thrownText([&] { CustomLoss::deserialize(shaped, &network); }),
              "Saved CustomLoss loss document field 'loss_shape' must be \"raw\", got \"batch\".");
    // Without the stored names the loader settles them from the expressions, just as the builder
    // does, so the gradient name comes out as before. The two refused documents above added
    // nothing that could be mistaken for this last layer.
    CustomLoss::deserialize(unnamed, &network);
    EXPECT_EQ(std::dynamic_pointer_cast<CustomLoss>(network.getLayers().back())->getGradientName(), "predictions_grad");

    const Expression d = Expression::input("predictions", fp32CustomLoss, fp32CustomLoss) -
                         Expression::input("labels", fp32CustomLoss, fp32CustomLoss);
    // An expression given as a function and not as a definition. It declares its input and output
    // names up front, and its function produces a working build by delegating to the ordinary one.
    const DynamicExpression opaque(
        {"predictions", "labels"}, {"loss"},
        [d](const std::unordered_map<std::string, VexaImplementation::Tensor> &inputs,
            const std::unordered_map<std::string, VexaImplementation::Tensor> &, VexaImplementation::Stream &stream) {
            VexaImplementation::DynamicExpressionBuild build =
                single("loss", (d * d).withOutputDType(fp32CustomLoss)).build(inputs, {}, stream);
            build.expressionDefinition = nullptr;  // a builder with no saveable form
            return build;
        });
    // Building succeeds, since inferring the raw loss needs only a build of the expression. The
    // missing definition matters first when the document is written.
    const CustomLoss unsaveable = CustomLoss::Builder()
                                      .network(network)
                                      .predictions(fp32Tensor({3}))
                                      .labels(fp32Tensor({3}))
                                      .lossExpression(opaque)
                                      .gradientExpression(squaredErrorGradient())
                                      .reportsRawLoss()
                                      .build();
    // Only the beginning of the message is compared, so text that follows it may vary.
    EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { unsaveable.architectureJson(); }),
                                     "CustomLoss loss expression is not serializable."));
}

TEST(CustomLossMemory, CountsTheShaperOnlyWhenShapedAndTheMaskPerPosition) {
    const VexaImplementation::TensorPlacement gpu(VexaImplementation::TensorPlacement::MemDevices::GPU, 0);
    Network network;
    // Two dimensions per example, so that the count of values (7 * 3 = 21) and the count of
    // positions (7) differ and the two terms of the estimate can be told apart.
    const CustomLoss raw = squaredErrorBuilder(network, fp32Tensor({7, 3}), fp32Tensor({7, 3})).reportsRawLoss().build();
    // Base(8) = 8 (84 + 2*84 + 84) + 4, and the mask term 4 * 8 * 7.
    EXPECT_EQ(raw.getFirstInstanceMemRequirementInBytes(8, gpu), 8u * (84 + 168 + 84) + 4 + 224);
    // With no examples the terms that scale with the batch vanish and the constant 4 bytes remain.
    EXPECT_EQ(raw.getFirstInstanceMemRequirementInBytes(0, gpu), 4u);
    // No reporting method is called, which selects the batch loss and with it the shaper.
    const CustomLoss batch = squaredErrorBuilder(network, fp32Tensor({7, 3}), fp32Tensor({7, 3})).build();
    EXPECT_GT(batch.getFirstInstanceMemRequirementInBytes(8, gpu), raw.getFirstInstanceMemRequirementInBytes(8, gpu));
    EXPECT_EQ(batch.getFirstInstanceMemRequirementInBytes(0, gpu), 4u) << "no shaper estimate for an empty batch";
}

TEST(CustomLossOnGpu, StampedLossAndGradientAreTheExpressions) {
    constexpr uint32_t kBatch = 3;
    PlacementTest::Graph graph;
    const Tensor x = graph.input("p", {2});
    const Tensor y = graph.input("y", {2});
    // The relay puts a layer between the input and the loss. The gradient of the predictions is
    // delivered to that layer, where the test can read it; a bare input would offer no such place.
    const Tensor p = graph.relay(x, false, true);
    const CustomLoss loss = squaredErrorBuilder(graph.network, p, y).reportsPerExampleLoss().build();
    graph.output("loss", loss.getLoss());
    // Three examples of two values. The differences are 2, -2, 0.5, -3, 0 and -1, which gives
    // per-example losses of 8, 9.25 and 1 and gradients of 4, -4, 1, -6, 0 and -2. Both signs and
    // an exact zero occur.
    const std::vector<float> pv = {3, 1, 0.5f, -2, 4, 4}, yv = {1, 3, 0, 1, 4, 5};
    ApiLossesTest::StampedRun run(graph.network, kBatch, true, {loss.getRawLoss()});
    auto *producer = ApiLossesTest::findLayer<PlacementTest::BindingCopyLayer>(run.stamp());
    ASSERT_NE(producer, nullptr);
    run.send({{"p", ApiLossesTest::hostFloats({kBatch, 2}, pv)}, {"y", ApiLossesTest::hostFloats({kBatch, 2}, yv)}});
    const std::vector<float> perExample = run.output("loss");
    ASSERT_EQ(perExample.size(), kBatch);
    // The error tensor bound to the relay must exist before it is read. It is the one the loss
    // layer wrote its gradient into during the run above.
    ASSERT_TRUE(producer->boundErrorInput.has_value());
    const std::vector<float> gradient = VexaTest::readTensor<float>(producer->boundErrorInput.value());
    for (uint32_t b = 0; b < kBatch; ++b) {
        // The per-example loss is the sum over the example's values, not their mean, while the
        // gradient stays one value per prediction.
        float sum = 0;
        for (uint32_t i = 0; i < 2; ++i) {
            const float d = pv[2 * b + i] - yv[2 * b + i];
            sum += d * d;
            EXPECT_FLOAT_EQ(gradient[2 * b + i], 2 * d);
        }
        EXPECT_FLOAT_EQ(perExample[b], sum);
    }
}
