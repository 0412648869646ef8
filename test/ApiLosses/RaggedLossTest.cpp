// The ragged custom loss and the ragged loss shaper of the interface: builder checks, ports and
// connection types, memory, stamping into their implementation layers, and their JSON.
#include "DeepLearning/Api/Layers/Loss/CategoricalCrossEntropy.h"
#include "DeepLearning/Api/Layers/Loss/RaggedCustomLoss.h"
#include "DeepLearning/Api/Layers/Loss/RaggedLossShaper.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Loss/RaggedCustomLoss.h"
#include "DeepLearning/Implementation/Layers/Loss/RaggedLossShaper.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Outputs.h"

#include "Layers/Framework/LayerTestDoubles.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace Vexa;
using VexaImplementation::DataType;
using VexaImplementation::DynamicExpression;
using VexaImplementation::Expression;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

namespace {

constexpr DataType fp32RaggedLoss = DataType::FP32;

// Routes the named outputs through an ExpressionDefinition rather than a build callback. That
// choice matters later: RaggedCustomLoss can write its expressions to JSON only when a definition
// backs them, and the JSON test shows the refusal for one built from a lambda.
DynamicExpression outputsRaggedLoss(std::vector<std::pair<std::string, Expression>> named) {
    return DynamicExpression::fromExpressionDefinition(
        VexaImplementation::ExpressionDefinition::fromOutputs(Expression::outputs(std::move(named))));
}

// The input names are part of the contract with RaggedCustomLoss, which compares the names an
// expression reads with the ones it will supply when it is stamped. Renaming either one here would
// make stamping fail.
const Expression p = Expression::input("predictions", fp32RaggedLoss, fp32RaggedLoss),
                 y = Expression::input("labels", fp32RaggedLoss, fp32RaggedLoss);
// Per element (p - y)², so p = 3 and y = 1 give 4. It reads neither a secondary input nor weights,
// which the stamping check in PortsMemoryAndStamp depends on.
DynamicExpression squareLoss() {
    return outputsRaggedLoss({{"loss", ((p - y) * (p - y)).withOutputDType(fp32RaggedLoss)}});
}
// The derivative of squareLoss with respect to p: 2(p - y), so p = 3 and y = 1 give 4. The output
// name is the one the JSON test later finds under "gradient_name".
DynamicExpression squareGradient() {
    return outputsRaggedLoss({{"predictions_grad", ((p - y) * 2.0).withOutputDType(fp32RaggedLoss)}});
}

/// Ragged inputs of one network, all on the partition of the first one (1000 values of [1]).
struct RaggedInputs {
    // The network has to be declared before `first`, because members are initialised in
    // declaration order and the initialiser of `first` calls input(), which hands the network to a
    // builder.
    Network network{"ragged"};
    RaggedTensor first = input("p", fp32RaggedLoss);

    // Chooses the partition from the name and the trailing dimensions. "p" starts a partition,
    // another input of trailing [1] joins the one of `first`, and any other trailing shape starts
    // a partition of its own. So input("y", type, {1, 1}) is deliberately not on the partition of
    // `first`.
    RaggedTensor input(const std::string &name, DataType type, std::vector<uint64_t> trailing = {1}) {
        RaggedNetworkInput::Builder builder;
        builder.network(network).name(name).valuesDataType(type).trailingDimensions(trailing);
        // This test has to come first: while "p" is being built, `first` is still under
        // construction and must not be read by the partition branch.
        if (name == "p")
            builder.maxTotalValues(1000).batchSize(8);
        else if (trailing == std::vector<uint64_t>{1})
            builder.partition(first);
        else
            builder.maxTotalValues(1000).batchSize(8);
        return builder.build();
    }
    // Returns the builder unbuilt, with the required parts already set, so that a test can add
    // secondary inputs, weights or a loss weight before it calls build().
    RaggedCustomLoss::Builder loss(const RaggedTensor &labels) {
        RaggedCustomLoss::Builder builder;
        builder.network(network).lossExpression(squareLoss()).gradientExpression(squareGradient()).predictions(first).labels(labels);
        return builder;
    }
};

}  // namespace

// Each case breaks one rule of the builder and names the message expected for it. The closing
// checks cover refusals that come from a setter, before build() is reached.
TEST(RaggedCustomLossBuilder, RefusesIncompatibleRaggedInputs) {
    struct Case {
        std::string name;
        std::function<void(RaggedInputs &)> build;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing labels",
         [](RaggedInputs &in) {
             // Spelled out by hand because in.loss() always supplies labels.
             RaggedCustomLoss::Builder()
                 .network(in.network)
                 .lossExpression(squareLoss())
                 .gradientExpression(squareGradient())
                 .predictions(in.first)
                 .build();
         },
         "RaggedCustomLoss requires network, expressions, predictions, and labels."},
        {"same values", [](RaggedInputs &in) { in.loss(in.first).build(); },
         "RaggedCustomLoss predictions and labels values must be distinct graph tensors."},
        {"other partition",
         [](RaggedInputs &in) {
             // The trailing dimensions {1, 1} make input() start a second partition. Its capacity
             // and batch size equal those of `first`, so the refusal rests on which partition it
             // is and not on its sizes.
             in.loss(in.input("y", fp32RaggedLoss, {1, 1})).build();
         },
         "RaggedCustomLoss predictions and labels must use the exact same row partition."},
        {"secondary reused",
         [](RaggedInputs &in) {
             // One tensor is registered under two different names with different gradient names,
             // which leaves the repeated values tensor as the sole conflict.
             const RaggedTensor s = in.input("s", fp32RaggedLoss);
             in.loss(in.input("y", fp32RaggedLoss))
                 .secondaryInput(s, "s", "s_grad")
                 .secondaryInput(s, "t", "t_grad")
                 .build();
         },
         "RaggedCustomLoss secondary differentiable inputs must use distinct values tensors."},
        {"weights reuse a secondary",
         [](RaggedInputs &in) {
             // The same tensor is offered once as a differentiable input and once as weights. It
             // lies on the right partition and has one element per value, so neither of those
             // rules can be what refuses it.
             const RaggedTensor s = in.input("s", fp32RaggedLoss);
             in.loss(in.input("y", fp32RaggedLoss)).secondaryInput(s, "s", "s_grad").exampleWeights(s).build();
         },
         "RaggedCustomLoss example_weights values must be distinct from differentiable input values."},
        {"weights of two elements",
         [](RaggedInputs &in) {
             // withValues keeps the partition of `first` and swaps the values, so the weights
             // differ from acceptable ones just in holding two elements for each of the 1000
             // packed values.
             RaggedTensor w = in.first.withValues(Tensor(fp32RaggedLoss, {1000, 2}));
             in.loss(in.input("y", fp32RaggedLoss)).exampleWeights(w).build();
         },
         "RaggedCustomLoss example_weights must contain one scalar weight per packed token."},
        {"int32 predictions",
         [](RaggedInputs &in) {
             // The INT32 values sit on the partition of `first`, as do the labels, so the
             // partition rule holds and the type is what gets refused.
             RaggedCustomLoss::Builder()
                 .network(in.network)
                 .lossExpression(squareLoss())
                 .gradientExpression(squareGradient())
                 .predictions(in.first.withValues(Tensor(DataType::INT32, {1000, 1})))
                 .labels(in.input("y", fp32RaggedLoss))
                 .build();
         },
         "Unsupported RaggedCustomLoss predictions dtype: int32"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh network per case keeps the input names free for reuse and the layer check below
        // independent of earlier cases.
        RaggedInputs in;
        const std::string text = thrownText([&] { c.build(in); });
        // Compares a prefix, so a message may carry more text after the expected part. A shorter
        // or different text still fails.
        EXPECT_EQ(text.substr(0, c.message.size()), c.message);
        // The network already holds the layers of its ragged inputs, so the check looks for a
        // RaggedCustomLoss by type instead of expecting an empty list.
        for (const auto &layer : in.network.getLayers())
            EXPECT_EQ(std::dynamic_pointer_cast<RaggedCustomLoss>(layer), nullptr) << "nothing is added";
    }
    RaggedInputs in;
    // The weight is checked in the setter itself, so NaN is refused although nothing else has been
    // set on the builder.
    EXPECT_EQ(thrownText([&] { RaggedCustomLoss::Builder().lossWeight(std::nanf("")); }), "Loss weight must be finite.");
    // Predictions may be set once. A second call fails even with the same tensor, and the expected
    // text is the condition of the failed check.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { RaggedCustomLoss::Builder().predictions(in.first).predictions(in.first); }),
                              "!_predictions.has_value()"));
}

// One loss with a secondary input is asked for its ports, types and memory, and is then stamped
// with expressions that do not fit it.
TEST(RaggedCustomLossBuilder, PortsMemoryAndStamp) {
    RaggedInputs in;
    const RaggedTensor labels = in.input("y", fp32RaggedLoss), variance = in.input("v", fp32RaggedLoss);
    RaggedCustomLoss::Builder builder = in.loss(labels);
    // The expressions from loss() do not read "variance". Building accepts that; the mismatch
    // surfaces in the stamp() call at the end of this test.
    builder.secondaryInput(variance, "variance", "variance_grad").lossWeight(1.0f);
    const RaggedCustomLoss loss = builder.build();
    EXPECT_FALSE(loss.getLossWeight().has_value()) << "a weight of 1 is no weight";
    EXPECT_EQ(loss.getLossShape(), Loss::LossShape::RAW);
    // The order is fixed: prediction values, label values, the row partition token, then the
    // secondary input. The partition appears once although both ragged tensors share it.
    EXPECT_EQ(loss.getLossInputTensors(),
              (std::vector<Tensor>{in.first.getValues(), labels.getValues(), in.first.getRowPartitionToken(), variance.getValues()}));
    // Connection types are not positions in the list above: the variance stands at index 3 but has
    // type 4, while the partition token has type 2 at index 2.
    EXPECT_EQ(loss.getConnectionType(variance.getValues()), 4);
    EXPECT_EQ(loss.getConnectionType(in.first.getRowPartitionToken()), 2);
    EXPECT_EQ(loss.getConnectionType(loss.getRawLoss()), 0);
    EXPECT_EQ(loss.getRaggedPartitionRequirementForInput(in.first.getRowPartitionToken()), 2);
    EXPECT_EQ(loss.getInputPortName(in.first.getRowPartitionToken()), "offsets");
    // Asking for an input port with an output tensor gives no name and does not throw, unlike
    // getConnectionType below with a tensor the layer does not know.
    EXPECT_EQ(loss.getInputPortName(loss.getRawLoss()), std::nullopt);
    EXPECT_EQ(loss.getOutputPortName(loss.getRawLoss()), "loss");
    EXPECT_TRUE(loss.getRaggedRawLoss().sharesPartitionWith(in.first));
    EXPECT_EQ(thrownText([&] { loss.getConnectionType(Tensor(fp32RaggedLoss, {1})); }),
              "Tensor is not connected to this RaggedCustomLoss layer.");
    // Raw loss, prediction gradient and variance gradient: 3 x 1000 x 4 bytes, whatever the batch.
    EXPECT_EQ(loss.getFirstInstanceMemRequirementInBytes(1, {}), 12000u);
    EXPECT_EQ(loss.getFirstInstanceMemRequirementInBytes(64, {}), 12000u);

    // Stamping checks the expressions against the names: they do not read the variance.
    EXPECT_EQ(thrownText([&] { loss.stamp({}, nullptr, nullptr, loss.getRawLoss(), false); }),
              "RaggedCustomLoss loss expression input mismatch. Expected {labels, predictions, variance}, got "
              "{labels, predictions}.");
}

// The loss is saved, loaded, loaded again from a reduced document, and finally refused in two
// ways. Each load adds another layer to the same network, so the newest one is at the back of the
// layer list.
TEST(RaggedCustomLossJson, RoundTripsBothSecondaryFormsAndTheWeight) {
    RaggedInputs in;
    const RaggedTensor labels = in.input("y", fp32RaggedLoss), variance = in.input("v", fp32RaggedLoss),
                       weights = in.input("w", fp32RaggedLoss);
    const RaggedCustomLoss loss =
        in.loss(labels).secondaryInput(variance, "variance", "variance_grad").exampleWeights(weights).lossWeight(2.0f).build();
    nlohmann::json j = loss.architectureJson();
    EXPECT_EQ(j.at("loss_weight"), 2.0);
    // A single secondary input is written twice, as an entry of the list and under the
    // single-input keys. That is what allows the list to be erased further down without losing the
    // input.
    EXPECT_EQ(j.at("ragged_secondary_inputs").size(), 1u);
    EXPECT_EQ(j.at("secondary_input_name"), "variance");
    EXPECT_EQ(j.at("example_weights_name"), "example_weights");

    Loss::deserialize(j, &in.network);
    auto loaded = std::dynamic_pointer_cast<RaggedCustomLoss>(in.network.getLayers().back());
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getLossWeight(), 2.0f);
    EXPECT_EQ(loaded->getConnectionType(variance.getValues()), 4);
    // The loaded raw loss is a new tensor that remembers the id it was saved under, so the
    // comparison is between its original id and the id of the saved one.
    EXPECT_EQ(loaded->getRawLoss().getOriginalId(), loss.getRawLoss().getId());
    EXPECT_EQ(loaded->architectureJson().at("gradient_name"), "predictions_grad");

    // The single-input keys alone still load; the gradient name defaults to the input's + "_grad".
    j.erase("ragged_secondary_inputs");
    j.erase("secondary_gradient_name");
    // A missing weight loads as no weight at all, not as the 2.0 the document held before.
    j.erase("loss_weight");
    RaggedCustomLoss::deserialize(j, &in.network);
    loaded = std::dynamic_pointer_cast<RaggedCustomLoss>(in.network.getLayers().back());
    EXPECT_FALSE(loaded->getLossWeight().has_value());
    EXPECT_EQ(loaded->architectureJson().at("secondary_gradient_name"), "variance_grad");

    // Changes the shape on a copy and nothing else, so the refusal can be laid to "batch" alone:
    // this layer reports raw loss, and reducing it is the work of RaggedLossShaper.
    nlohmann::json batch = j;
    batch["loss_shape"] = "batch";
    EXPECT_EQ(thrownText([&] { RaggedCustomLoss::deserialize(batch, &in.network); }),
              "Serialized RaggedCustomLoss must report raw loss.");
    // An expression made from a callback has no definition to write out. The callback throws, so
    // if building the layer or saving it ran the expression, the test would see "never built" in
    // place of the expected text.
    const DynamicExpression builtOnly({}, {}, [](const auto &, const auto &, auto &) -> VexaImplementation::DynamicExpressionBuild {
        throw std::logic_error("never built");
    });
    // Construction succeeds with such expressions; the refusal belongs to architectureJson()
    // alone.
    const RaggedCustomLoss unsaveable = RaggedCustomLoss::Builder()
                                            .network(in.network)
                                            .lossExpression(builtOnly)
                                            .gradientExpression(builtOnly)
                                            .predictions(in.first)
                                            .labels(labels)
                                            .build();
    EXPECT_EQ(thrownText([&] { unsaveable.architectureJson(); }),
              "RaggedCustomLoss expressions must be serialization-backed ExpressionDefinitions.");
}

// Covers the layer that reduces a ragged raw loss to one value per batch or per example: what its
// builder demands, its ports and sizes, how it waits for two inputs, and its document.
TEST(RaggedLossShaperLayer, BuilderPortsTraversalBytesAndJson) {
    RaggedInputs in;
    EXPECT_EQ(thrownText([&] { RaggedLossShaper::Builder().network(in.network).lossInput(in.first).build(); }),
              "RaggedLossShaper requires network, ragged loss input, and an output loss type.");
    EXPECT_EQ(thrownText([&] {
                  RaggedLossShaper::Builder().network(in.network).lossInput(in.first.withValues(Tensor(DataType::BF16, {1000, 1}))).reportsBatchLoss().build();
              }),
              "RaggedLossShaper raw loss values must use FP16 or FP32.");
    // Both report calls set the same output type, so the second is refused instead of replacing
    // the first.
    EXPECT_TRUE(isFailedCheck(thrownText([] { RaggedLossShaper::Builder().reportsBatchLoss().reportsPerExampleLoss(); }),
                              "!_outputLossType.has_value()"));

    // Not const, unlike its per-example sibling, because the traversal calls below change its
    // state.
    RaggedLossShaper batch = RaggedLossShaper::Builder().network(in.network).lossInput(in.first).reportsBatchLoss().build();
    const RaggedLossShaper perExample = RaggedLossShaper::Builder().network(in.network).lossInput(in.first).reportsPerExampleLoss().build();
    EXPECT_EQ(batch.getLossOutput().getDimensions(), std::vector<uint64_t>{1});
    EXPECT_EQ(batch.getOutputPortName(batch.getLossOutput()), "batch_loss");
    EXPECT_EQ(perExample.getOutputPortName(perExample.getLossOutput()), "per_example_loss");
    EXPECT_EQ(batch.getOutputPortName(in.first.getValues()), std::nullopt);
    EXPECT_EQ(batch.getInputPortName(in.first.getRowPartitionToken()), "offsets");
    EXPECT_EQ(batch.getConnectionType(in.first.getRowPartitionToken()), 1);
    EXPECT_EQ(batch.getRaggedPartitionRequirementForInput(in.first.getRowPartitionToken()), 4);
    // The argument 99 does not enter either result. The batch loss is one FP32 value, 4 bytes; the
    // per-example loss has one for each of the 8 rows that the partition was built with, 32 bytes.
    EXPECT_EQ(batch.getOutputTensorBytes(99), 4u);
    EXPECT_EQ(perExample.getOutputTensorBytes(99), 8u * 4u);

    // Traversal starts from a clean state. The shaper hands out its output once both the values
    // and the partition token have been announced, and the repeated call for the values shows that
    // it tracks which inputs arrived and not how many calls were made.
    batch.resetGraphTraversalState();
    batch.informThatInputConnectionMade(in.first.getValues());
    batch.informThatInputConnectionMade(in.first.getValues());
    EXPECT_TRUE(batch.getOutputsFromInput(in.first.getValues()).empty()) << "values announced twice count once";
    batch.informThatInputConnectionMade(in.first.getRowPartitionToken());
    EXPECT_EQ(batch.getOutputsFromInput(in.first.getRowPartitionToken()), std::vector<Tensor>{batch.getLossOutput()});
    // A second request returns nothing, so a graph walk that reaches the shaper through both
    // inputs continues past it once.
    EXPECT_TRUE(batch.getOutputsFromInput(in.first.getRowPartitionToken()).empty());

    nlohmann::json j = perExample.architectureJson();
    EXPECT_EQ(j.at("loss_shape"), "per_example");
    Loss::deserialize(j, &in.network);
    const auto loaded = std::dynamic_pointer_cast<RaggedLossShaper>(in.network.getLayers().back());
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getOutputLossType(), RaggedLossShaper::OutputLossType::PER_EXAMPLE);
    EXPECT_EQ(loaded->getLossOutput().getOriginalId(), perExample.getLossOutput().getId());
    // These are valid shapes for other losses, but the shaper has no matching output type, so its
    // loader has to turn them away.
    for (const char *shape : {"raw", "per_output"}) {
        nlohmann::json refused = j;
        refused["loss_shape"] = shape;
        EXPECT_EQ(thrownText([&] { RaggedLossShaper::deserialize(refused, &in.network); }),
                  "Serialized RaggedLossShaper must be BATCH or PER_EXAMPLE.");
    }
    // The stored output shape is verified on loading and not taken over: a per-example loss has
    // the feature shape [1], so [2] is refused.
    nlohmann::json wide = j;
    wide["loss_output"]["dimensions"] = {2};
    EXPECT_EQ(thrownText([&] { RaggedLossShaper::deserialize(wide, &in.network); }),
              "Serialized RaggedLossShaper output must be scalar-feature [1] with the raw loss dtype.");
}

// The support loss of a ragged one-hot cross entropy, stamped and wired by hand on the emulated GPU:
// over the active values -y log softmax(p) per class element and (softmax(p) - y) times the weight.
TEST(RaggedCustomLossOnGpu, OneHotCrossEntropySupportLossOverActiveValues) {
    using VexaTest::ProbeLayer;
    // There is room for 6 packed values of 3 classes, 18 elements. With 4 active values, elements
    // 0 to 11 are compared and the last 6 are left unchecked.
    constexpr uint64_t kCapacity = 6, kClasses = 3;
    const RaggedTensor logits(fp32RaggedLoss, {kClasses}, 2, kCapacity, DataType::UINT32);
    Network network;
    const CategoricalCrossEntropy loss = CategoricalCrossEntropy::Builder()
                                             .network(network)
                                             .predictions(logits)
                                             .labels(logits.withValues(Tensor(fp32RaggedLoss, {kCapacity, kClasses})))
                                             .lossWeight(0.5f)
                                             .reportsRawLoss()
                                             .build();
    // The cross entropy puts its support layer into the network, and with raw loss reporting that
    // layer stands at index 0. The test stamps this layer, not the cross entropy object.
    const auto support = std::dynamic_pointer_cast<RaggedCustomLoss>(network.getLayers().at(0));
    ASSERT_NE(support, nullptr);

    std::vector<float> p(kCapacity * kClasses), y(kCapacity * kClasses, 0.0f);
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = std::sin(0.7f * i) * 2.0f;
    // Marks class v % 3 of each value v as the true one. Value 4, for example, sets element 4 * 3
    // + 1 = 13.
    for (size_t v = 0; v < kCapacity; ++v)
        y[v * kClasses + v % kClasses] = 1.0f;
    const uint32_t activeValues = 4;
    VexaTest::CallLog log;
    auto predictionsHead = std::make_shared<ProbeLayer>("p", log);
    ProbeLayer labelsHead("y", log), countHead("count", log), reader("reader", log);
    predictionsHead->makeSource(VexaTest::deviceTensor<float>(fp32RaggedLoss, {kCapacity, kClasses}, p),
                                VexaImplementation::Stream(0));
    predictionsHead->wantsGradient = true;
    labelsHead.makeSource(VexaTest::deviceTensor<float>(fp32RaggedLoss, {kCapacity, kClasses}, y),
                          VexaImplementation::Stream(0));
    // The partition port receives a single uint32, the number of active values, not a list of row
    // offsets.
    countHead.makeSource(VexaTest::deviceTensor<uint32_t>(DataType::UINT32, {1}, {activeValues}), VexaImplementation::Stream(0));
    // The predictions head is handed to stamp() as the connecting layer. Labels and count are
    // joined afterwards, with connection types taken from the API layer so that both sides agree
    // on the ports.
    const auto physical = support->stamp(VexaTest::gpu0(), predictionsHead, nullptr, logits.getValues(), false);
    labelsHead.connectToNextLayer(physical.get(), 0, support->getConnectionType(support->getLabels()));
    countHead.connectToNextLayer(physical.get(), 0, support->getConnectionType(logits.getRowPartitionToken()));
    physical->connectToNextLayer(&reader);
    // Runs after the last connection is made, since compiling and initialising need the finished
    // wiring. The casts give the list one element type.
    for (VexaImplementation::Layer *layer : {(VexaImplementation::Layer *)predictionsHead.get(), (VexaImplementation::Layer *)&labelsHead,
                                             (VexaImplementation::Layer *)&countHead, physical.get(), (VexaImplementation::Layer *)&reader}) {
        layer->compile();
        layer->initialize();
    }
    // The test calls forward on the three sources alone. The loss is never called directly; its
    // outputs, read below, come from the arrival of its inputs.
    for (VexaImplementation::Layer *head : {(VexaImplementation::Layer *)predictionsHead.get(), (VexaImplementation::Layer *)&labelsHead,
                                            (VexaImplementation::Layer *)&countHead})
        head->forward(std::nullopt, false, 0);

    const std::vector<float> rawLoss = VexaTest::readTensor<float>(physical->getFeatureOutput().value());
    const std::vector<float> gradient = VexaTest::readTensor<float>(physical->getErrorOutput().value());
    // The reference is computed in double. With three equal logits softmax is 1/3 each: the true
    // class has loss 0.5 * ln 3 ≈ 0.549 and gradient 0.5 * (1/3 - 1) ≈ -0.333, while the others
    // have loss 0 and gradient ≈ 0.167.
    for (size_t v = 0; v < activeValues; ++v) {
        double sum = 0;
        for (size_t c = 0; c < kClasses; ++c)
            sum += std::exp(static_cast<double>(p[v * kClasses + c]));
        for (size_t c = 0; c < kClasses; ++c) {
            const size_t i = v * kClasses + c;
            const double logSoftmax = p[i] - std::log(sum);
            EXPECT_NEAR(rawLoss[i], -0.5 * y[i] * logSoftmax, 1e-5) << i;
            EXPECT_NEAR(gradient[i], 0.5 * (std::exp(logSoftmax) - y[i]), 1e-5) << i;
        }
    }
    // One forward pass must send exactly one gradient back to the predictions head.
    ASSERT_EQ(predictionsHead->errorInputsSeen.size(), 1u);
    (void)loss;
}

// Inference pruning leaves out what only the ragged loss's labels need; its predictions and their
// row partition are not training-only.
TEST(RaggedCustomLossBuilder, ItsLabelsAreTrainingOnly) {
    RaggedInputs in;
    const RaggedTensor labels = in.input("y", fp32RaggedLoss);
    const RaggedCustomLoss loss = in.loss(labels).build();
    EXPECT_TRUE(loss.readsOnlyForTraining(labels.getValues()));
    EXPECT_FALSE(loss.readsOnlyForTraining(in.first.getValues()));
    EXPECT_FALSE(loss.readsOnlyForTraining(in.first.getRowPartitionToken()));
    // Both "p" and "y" are inputs of this network, but "p" feeds the predictions, so "y" alone may
    // be dropped for inference.
    EXPECT_EQ(in.network.getTrainingOnlyNetworkInputNames(), std::vector<std::string>{"y"});
}
