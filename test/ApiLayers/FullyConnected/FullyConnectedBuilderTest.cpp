// The fully connected builder: defaults, the data-type plan, feature counts, setter misuse and the
// configuration rules in their order.
#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Layers/Activations/ElementwiseActivation.h"
#include "DeepLearning/Api/Layers/Activations/GatedLinearUnitActivation.h"
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Network/Network.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using Vexa::FullyConnected;
using Vexa::Tensor;
using VexaImplementation::DataType;
using VexaImplementation::Expression;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

namespace {

// Puts the fully connected builder through accepted and refused configurations, then inspects the
// finished layer or compares the text of the exception. thrownText() turns a call into its
// message, or "<no exception>" when nothing is thrown, so both outcomes are compared as strings.
// The network is inspected too: an accepted build adds its layer, and a refused one must leave the
// network empty. Several tests keep using one builder after a refusal, so their calls depend on
// order: what an earlier setter stored still counts in later lines.
Tensor tensor(std::vector<uint64_t> dims, DataType type = DataType::FP32) { return Tensor(type, dims); }

/// A builder with the three required options.
FullyConnected::Builder required(Vexa::Network &network, const Tensor &input, uint32_t outputs = 4) {
    // Activation and data types stay unset, so a test that adds nothing gets Gelu and the types
    // derived from the input.
    FullyConnected::Builder builder;
    builder.network(network).featureInput(input).numOutputFeatures(outputs);
    return builder;
}

// This is only the start of the message; the table entry that uses it appends the four types of
// its refused plan.
const std::string kUnsupportedPlanHead =
    "FullyConnected requested dtype plan is unsupported by Vexa's cuBLASLt matmul path and Vexa will not implicitly "
    "convert either operand. Add an explicit network conversion or choose a directly supported plan. ";

}  // namespace

TEST(FullyConnectedBuilder, DefaultsGiveAGeluLayerWithoutBiasInTheInputType) {
    Vexa::Network network;
    // fp16 differs from the fp32 default of tensor(), so the type checks below show that the layer
    // took its types from the input.
    const Tensor input = tensor({16}, DataType::FP16);
    FullyConnected::Builder builder = required(network, input, 8);
    const FullyConnected layer = builder.build();
    EXPECT_FALSE(layer.getHasBias());
    ASSERT_NE(layer.getActivation(), nullptr);
    EXPECT_EQ(layer.getActivation()->getLayerType(), "Gelu");
    EXPECT_EQ(layer.getWeightsDataType(), DataType::FP16);
    EXPECT_EQ(layer.getComputeDataType(), DataType::FP16);
    EXPECT_EQ(layer.getOutputDataType(), DataType::FP16);
    EXPECT_EQ(layer.getOutputDropoutProbability(), 0.0f);
    // With dropout at 0 no seed is drawn, which makes the value predictable here.
    EXPECT_EQ(layer.getOutputDropoutSeed(), 0);
    EXPECT_FALSE(layer.getPreserveInputPrefixDimensions());
    // The weights are the only parameter, because a layer has no bias unless asked for one.
    ASSERT_EQ(layer.getParameters().size(), 1u);
    const auto weights = layer.getParameterSpecification("weights");
    // The shape is input features by output features.
    EXPECT_EQ(weights->getShape(), (std::vector<uint64_t>{16, 8}));
    EXPECT_EQ(weights->getDtype(), DataType::FP16);
    // No initializer was named, so this one was filled in by build().
    EXPECT_NE(std::dynamic_pointer_cast<Vexa::Glorot>(weights->getInitializer()), nullptr);
    EXPECT_EQ(layer.getFeatureOutputs().at(0).getDimensions(), std::vector<uint64_t>{8});
    EXPECT_EQ(network.getLayers().size(), 1u) << "build adds the layer";
    EXPECT_EQ(network.getLayers()[0]->getId(), layer.getId());

    // An fp16 layer with fp32 output keeps its biases in the output type, where they are added.
    const FullyConnected mixed = required(network, input).hasBias(true).outputDataType(DataType::FP32).build();
    EXPECT_EQ(mixed.getParameterSpecification("biases")->getDtype(), DataType::FP32);
    // Changing the output type moves the biases only; the weights still follow the fp16 input.
    EXPECT_EQ(mixed.getParameterSpecification("weights")->getDtype(), DataType::FP16);
    EXPECT_EQ(mixed.getParameterSpecification("biases")->getShape(), std::vector<uint64_t>{4});
}

TEST(FullyConnectedBuilder, PrefixPreservationShapesWeightsAndOutputs) {
    Vexa::Network network;
    const Tensor input = tensor({3, 8});
    // With the prefix kept, only the last dimension is multiplied: one 8 by 4 matrix serves all 3
    // positions, and the 3 reappears in the output.
    const FullyConnected kept = required(network, input).preserveInputPrefixDimensions(true).noActivation().build();
    EXPECT_EQ(kept.getParameterSpecification("weights")->getShape(), (std::vector<uint64_t>{8, 4}));
    EXPECT_EQ(kept.getFeatureOutputs().at(0).getDimensions(), (std::vector<uint64_t>{3, 4}));
    // Without it the whole input is one feature vector of 3 * 8 = 24 values, and the output keeps
    // only the 4 new features.
    const FullyConnected folded = required(network, input).noActivation().build();
    EXPECT_EQ(folded.getParameterSpecification("weights")->getShape(), (std::vector<uint64_t>{24, 4}));
    EXPECT_EQ(folded.getFeatureOutputs().at(0).getDimensions(), std::vector<uint64_t>{4});
}

TEST(FullyConnectedBuilder, ComputeTypeDefaultsAndTheGemmPlan) {
    struct Case {
        DataType input, weights, output;
        // Empty means computeDataType() is not called, so the case tests the default choice.
        std::optional<DataType> compute;
        std::string refusal;  // empty: accepted
        // Read for accepted cases only, which is why refused ones may leave it at its default.
        DataType expectedCompute = DataType::FP32;
    };
    // Shared by two cases, one with fp8 input and weights and one with fp8 weights only: fp8 in
    // the weights alone is enough for the refusal.
    const std::string fp8Bf16 = "FullyConnected FP8 storage requires computeDataType fp32 for Vexa's cuBLASLt GEMM path. Got bf16.";
    // The accepted rows show the default compute type: fp8 operands are computed in fp32, while
    // bf16 stays bf16. tf32 is valid as a compute type but refused as a storage type for weights.
    // Where a refusal is given, the text must match in full, including the type names.
    const std::vector<Case> cases = {
        {DataType::FP8_E4M3, DataType::FP8_E4M3, DataType::FP16, std::nullopt, "", DataType::FP32},
        {DataType::BF16, DataType::BF16, DataType::BF16, std::nullopt, "", DataType::BF16},
        {DataType::FP16, DataType::FP16, DataType::FP8_E5M2, std::nullopt, kUnsupportedPlanHead +
         "input=fp16, weights=fp16, compute=fp32, output=fp8_e5m2."},
        {DataType::FP32, DataType::FP32, DataType::FP32, DataType::TF32, "", DataType::TF32},
        {DataType::FP8_E4M3, DataType::FP8_E4M3, DataType::FP16, DataType::BF16, fp8Bf16},
        {DataType::FP16, DataType::FP8_E4M3, DataType::FP16, DataType::BF16, fp8Bf16},
        {DataType::FP32, DataType::FP32, DataType::FP32, DataType::FP64,
         "FullyConnected computeDataType must be fp32, tf32, fp16, or bf16 for Vexa's current cuBLASLt floating GEMM "
         "path. Got fp64."},
        {DataType::FP32, DataType::TF32, DataType::FP32, std::nullopt,
         "FullyConnected weightsDataType must be one of fp8_e4m3, fp8_e5m2, fp16, bf16, or fp32. Got tf32."},
        {DataType::INT32, DataType::FP32, DataType::FP32, DataType::FP32,
         "FullyConnected feature input data type must be one of fp8_e4m3, fp8_e5m2, fp16, bf16, or fp32. Got int32."},
    };
    // The default is only a choice of type, not a verdict on the plan: it returns fp32 for the
    // same fp16 to fp8_e5m2 combination that build() refuses in the table.
    EXPECT_EQ(FullyConnected::defaultFullyConnectedComputeDataType(DataType::FP16, DataType::FP16, DataType::FP8_E5M2),
              DataType::FP32);
    for (const Case &c : cases) {
        // A fresh network per case lets the checks below expect either no layer at all or this
        // case's layer at index 0.
        Vexa::Network network;
        FullyConnected::Builder builder = required(network, tensor({8}, c.input));
        builder.weightsDataType(c.weights).outputDataType(c.output).noActivation();
        if (c.compute.has_value())
            builder.computeDataType(*c.compute);
        // The layer returned by build() is dropped inside the lambda, so an accepted one is
        // fetched from the network further down.
        const std::string thrown = thrownText([&] { builder.build(); });
        const std::string label = FullyConnected::dataTypeName(c.input) + "/" + FullyConnected::dataTypeName(c.weights) +
                                  "/" + FullyConnected::dataTypeName(c.output);
        if (!c.refusal.empty()) {
            EXPECT_EQ(thrown, c.refusal) << label;
            EXPECT_TRUE(network.getLayers().empty()) << label;
            // A refused case has no layer, and at(0) on the empty list would throw.
            continue;
        }
        EXPECT_EQ(thrown, "<no exception>") << label;
        auto layer = std::dynamic_pointer_cast<FullyConnected>(network.getLayers().at(0));
        EXPECT_EQ(layer->getComputeDataType(), c.expectedCompute) << label;
    }
}

TEST(FullyConnectedBuilder, FeatureCountsAndOutputDimensions) {
    // Gives the message and not the count; the counts themselves are compared by the direct calls
    // below.
    const auto count = [](std::vector<uint64_t> dims, bool preserve = false) {
        return thrownText([&] { FullyConnected::checkedInputFeatureCount(dims, preserve, "feature input"); });
    };
    EXPECT_EQ(count({4, 0, 8}), "FullyConnected feature input dimensions must be non-zero.");
    // 65536 * 32768 is 2147483648, one more than the largest int32; the next line shows that
    // 2147483647 itself still passes.
    EXPECT_EQ(count({65536, 32768}), "FullyConnected feature input feature count exceeds the int32 cuBLASLt interface limit.");
    EXPECT_EQ(count({2147483647}), "<no exception>");
    EXPECT_EQ(count({}), "FullyConnected feature input must have at least one feature dimension.");
    EXPECT_EQ(count({0, 1ULL << 40, 1ULL << 40}), "FullyConnected feature input dimensions must be non-zero.")
        << "a zero is reported before a later overflow";
    // The product would be 2^80, which does not fit in 64 bits. It must be reported as an
    // overflow, since a wrapped product could look like a small valid count.
    EXPECT_EQ(count({1ULL << 40, 1ULL << 40}), "FullyConnected feature input feature count overflows uint64_t.");
    // With the prefix preserved only the last dimension counts, and 3000000000 alone is above the
    // int32 limit.
    EXPECT_EQ(count({1000000, 3000000000}, true),
              "FullyConnected feature input feature count exceeds the int32 cuBLASLt interface limit.");
    EXPECT_EQ(FullyConnected::checkedInputFeatureCount({16, 16}, false, "x"), 256u);
    // The result is 16 and not 16000000, so leading dimensions do not count towards the limit when
    // they are preserved.
    EXPECT_EQ(FullyConnected::checkedInputFeatureCount({1000000, 16}, true, "x"), 16u);
    // Preserving replaces the last dimension, 32, by the 64 output features; folding leaves the 64
    // alone.
    EXPECT_EQ(FullyConnected::fullyConnectedOutputDimensions({8, 16, 32}, 64, true), (std::vector<uint64_t>{8, 16, 64}));
    EXPECT_EQ(FullyConnected::fullyConnectedOutputDimensions({8, 16, 32}, 64, false), std::vector<uint64_t>{64});
    // An empty list has no last dimension to replace, so it is refused and does not turn into a
    // plain [4].
    EXPECT_EQ(thrownText([] { FullyConnected::fullyConnectedOutputDimensions({}, 4, true); }),
              "FullyConnected input dimensions must be non-empty.");
}

TEST(FullyConnectedBuilder, SetterMisuseIsAFailedCheckThatChangesNothing) {
    Vexa::Network network;
    FullyConnected::Builder builder;
    builder.numOutputFeatures(3);
    // The count can be set once; a second call is refused and does not overwrite the first.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { builder.numOutputFeatures(4); }), "!this->_numOutputFeatures.has_value()"));
    builder.noActivation();
    EXPECT_TRUE(isFailedCheck(thrownText([&] { builder.activation(Vexa::Relu::Builder().build()); }),
                              "!_activationExplicitlyRemoved"));
    // The two activation setters exclude each other in either order. The reverse order needs its
    // own builder, because the first one already has its activation removed.
    FullyConnected::Builder withActivation;
    withActivation.activation(Vexa::Relu::Builder().build());
    EXPECT_TRUE(isFailedCheck(thrownText([&] { withActivation.noActivation(); }), "!this->_activation"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { builder.featureInput(Tensor()); }), "initialized"));
    // The first accepted input fixes the dimensions for later ones, so [9] is refused against [8].
    // The uninitialized tensor just before was refused and does not count as the first.
    builder.featureInput(tensor({8}));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { builder.featureInput(tensor({9})); }),
                              "_featureInput.getDimensions() == _featureInputs.front().getDimensions()"));
    builder.residualInput(tensor({3}));
    // The second residual has the same shape as the first, so it is refused for being a second one
    // and not for its shape.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { builder.residualInput(tensor({3})); }), "!this->_residualInput.has_value()"));

    const std::shared_ptr<Vexa::ParameterConstraint> none;
    EXPECT_EQ(thrownText([&] { builder.weightsConstraint(none); }), "FullyConnected weightsConstraint cannot be null.");
    // A list is checked element by element: one null entry is refused, while the empty list below
    // is accepted.
    EXPECT_EQ(thrownText([&] { builder.biasesConstraints({none}); }), "FullyConnected biasesConstraint cannot be null.");
    EXPECT_NO_THROW(builder.weightsConstraints({}));

    // A gated linear unit splits its own configured input, so it cannot be fused after the product.
    FullyConnected::Builder gated = required(network, tensor({8}));
    // The setter accepts the activation; the refusal comes only from build().
    gated.activation(std::make_shared<Vexa::Glu>());
    EXPECT_EQ(thrownText([&] { gated.build(); }),
              "FullyConnected activation Glu cannot be fused: it needs a configured feature input of its own.");

    // A refused build leaves the builder unchanged and the network empty.
    FullyConnected::Builder refused;
    // Zero passes the setter as well, so this rule too is enforced by build().
    refused.network(network).featureInput(tensor({8})).numOutputFeatures(0);
    EXPECT_EQ(thrownText([&] { refused.build(); }), "FullyConnected numOutputFeatures must be non-zero.");
    EXPECT_EQ(thrownText([&] { refused.build(); }), "FullyConnected numOutputFeatures must be non-zero.")
        << "no default was written into the builder";
    EXPECT_TRUE(network.getLayers().empty());
}

TEST(FullyConnectedBuilder, ConfigurationRulesInOrder) {
    // An epilogue reads the layer's own result under this name. Auxiliary inputs cannot take it,
    // because names starting with two underscores are refused.
    const Expression primary = Expression::input("__fully_connected_epilogue_input");
    struct Case {
        std::string what;
        // Receives an empty builder and network, so a case can leave out even the required
        // options.
        std::function<void(FullyConnected::Builder &, Vexa::Network &)> configure;
        std::string refusal;
    };
    // Position matters: the first three entries are the missing required options, and the loop
    // treats indices 0 to 2 differently. A new entry of that kind belongs among them, with the
    // bound in the loop raised to match.
    const std::vector<Case> cases = {
        {"no network", [](auto &b, auto &) { b.featureInput(tensor({8})).numOutputFeatures(4); },
         "FullyConnected::Builder requires network()."},
        {"no input", [](auto &b, auto &n) { b.network(n).numOutputFeatures(4); },
         "FullyConnected::Builder requires at least one featureInput()."},
        {"no count", [](auto &b, auto &n) { b.network(n).featureInput(tensor({8})); },
         "FullyConnected::Builder requires numOutputFeatures()."},
        {"zero count", [](auto &b, auto &n) { b.network(n).featureInput(tensor({8})).numOutputFeatures(0); },
         "FullyConnected numOutputFeatures must be non-zero."},
        {"count above int32",
         [](auto &b, auto &n) { b.network(n).featureInput(tensor({8})).numOutputFeatures(2147483648u); },
         "FullyConnected numOutputFeatures exceeds the int32 cuBLASLt interface limit."},
        {"inputs without epilogue",
         [](auto &b, auto &n) { b.network(n).featureInput(tensor({8})).numOutputFeatures(4).epilogueInput("a", tensor({4})); },
         "FullyConnected epilogue_inputs were provided without an epilogue expression."},
        {"dropout 1",
         [](auto &b, auto &n) { b.network(n).featureInput(tensor({8})).numOutputFeatures(4).outputDropoutProbability(1.0f); },
         "FullyConnected outputDropoutProbability must be finite and in [0, 1)."},
        {"dropout NaN",
         [](auto &b, auto &n) {
             // NaN makes every ordered comparison false, so a test for p < 0 or p >= 1 alone would
             // let it through; the rule has to ask for a finite value.
             b.network(n).featureInput(tensor({8})).numOutputFeatures(4).outputDropoutProbability(std::nanf(""));
         },
         "FullyConnected outputDropoutProbability must be finite and in [0, 1)."},
        {"residual with epilogue",
         [primary](auto &b, auto &n) {
             // The residual fits the output in shape and type, so the combination with an epilogue
             // is what gets refused.
             b.network(n).featureInput(tensor({8})).numOutputFeatures(4).residualInput(tensor({4})).epilogue(primary * 2.0);
         },
         "FullyConnected residualInput/outputDropoutProbability cannot currently be combined with a custom epilogue; use "
         "one output post-op surface so ordering remains unambiguous."},
        {"dropout on fp8 output",
         [](auto &b, auto &n) {
             // 0.5 is within the allowed range, so the refusal rests on the fp8 output.
             b.network(n).featureInput(tensor({8})).numOutputFeatures(4).outputDropoutProbability(0.5f).outputDataType(
                 DataType::FP8_E4M3);
         },
         "FullyConnected output dropout currently supports FP16, BF16, and FP32 output storage."},
        {"residual of another type",
         [](auto &b, auto &n) {
             // The output type was not set and follows the fp32 input, so an fp16 residual of the
             // right shape still fails on its type.
             b.network(n).featureInput(tensor({8})).numOutputFeatures(4).residualInput(tensor({4}, DataType::FP16));
         },
         "FullyConnected residualInput dtype must match outputDataType: outputDataType is fp32, residualInput is "
         "fp16."},
        {"residual of another shape",
         [](auto &b, auto &n) { b.network(n).featureInput(tensor({8})).numOutputFeatures(4).residualInput(tensor({5})); },
         "FullyConnected residualInput shape must match feature output shape."},
        {"epilogue input of another shape",
         [primary](auto &b, auto &n) {
             // The expression reads both inputs, so the names match and only the shape, [5]
             // against [4], is wrong.
             b.network(n).featureInput(tensor({8})).numOutputFeatures(4).epilogueInput("a", tensor({5})).epilogue(
                 primary + Expression::input("a"));
         },
         "FullyConnected epilogue input 'a' shape must match feature output shape."},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        Vexa::Network network;
        FullyConnected::Builder builder;
        c.configure(builder, network);
        // build() meets a missing required option as a failed check before it fills the defaults and
        // checks the configuration.
        if (i >= 3) {
            EXPECT_EQ(thrownText([&] { builder.build(); }), c.refusal) << c.what;
        } else {
            // Called directly, verifyConfig() names the missing option, a message build() does not
            // reach because it stops at its own check first.
            EXPECT_EQ(thrownText([&] { builder.verifyConfig(); }), c.refusal) << c.what;
            EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { builder.build(); }), "Vexa check failed: ")) << c.what;
        }
        EXPECT_TRUE(network.getLayers().empty()) << c.what;
    }
    // With two feature inputs build() refuses a residual before the configuration check runs.
    Vexa::Network network;
    FullyConnected::Builder twoInputs = required(network, tensor({8}));
    // The second input repeats the dimensions of the first, so the setter accepts it and the
    // conflict with the residual shows only in build().
    twoInputs.featureInput(tensor({8})).residualInput(tensor({4}));
    EXPECT_EQ(thrownText([&] { twoInputs.build(); }),
              "FullyConnected epilogue/residual auxiliary inputs currently require exactly one feature input.");
    // verifyConfig itself, over defaults already filled in, has its own rule for it.
    twoInputs.weightsInitializer(Vexa::Glorot::Builder().build()).noActivation();
    // The same conflict has a different text here than in build(), so the two messages have to be
    // kept apart when either is changed.
    EXPECT_EQ(thrownText([&] { twoInputs.verifyConfig(); }),
              "FullyConnected residualInput currently requires exactly one featureInput.");
}

TEST(FullyConnectedBuilder, EpilogueNamesAndExpressions) {
    const auto name = [](const std::string &n) { return thrownText([&] { FullyConnected::validateEpilogueAuxInputName(n); }); };
    EXPECT_EQ(name(""), "FullyConnected epilogue auxiliary input name cannot be empty.");
    // One underscore is allowed; only a prefix of two is kept back.
    EXPECT_EQ(name("_"), "<no exception>");
    EXPECT_EQ(name("__x"), "FullyConnected epilogue auxiliary input names cannot start with __: __x.");
    EXPECT_EQ(name("weights"), "FullyConnected epilogue auxiliary input name is reserved: weights.");
    EXPECT_EQ(name("row_partition"), "FullyConnected epilogue auxiliary input name is reserved: row_partition.");

    Vexa::Network network;
    const Tensor scale = tensor({4});
    const Expression primary = Expression::input("__fully_connected_epilogue_input");
    FullyConnected::Builder builder = required(network, tensor({8}));
    // The setter applies the same name rules as the static check, and the refusal leaves the
    // builder usable for the next call.
    EXPECT_EQ(thrownText([&] { builder.epilogueInput("weights", scale); }),
              "FullyConnected epilogue auxiliary input name is reserved: weights.");
    builder.epilogueInput("scale", scale);
    EXPECT_EQ(thrownText([&] { builder.epilogueInput("scale", tensor({4})); }),
              "FullyConnected epilogue input name is duplicated: scale.");
    // The expression has to read exactly the declared inputs plus the layer's own result; "scale"
    // is declared but not read here, so it is refused.
    EXPECT_EQ(thrownText([&] { builder.epilogue(primary * 2.0); }),
              "FullyConnected epilogue expression input mismatch. Expected tensor inputs {__fully_connected_epilogue_input, "
              "scale}; got {__fully_connected_epilogue_input}.");
    // Accepted although epilogue() can be set only once: the refused expression above was not
    // stored, or this call would fail as the next one does.
    builder.epilogue(primary * Expression::input("scale"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { builder.epilogue(primary * Expression::input("scale")); }),
                              "!this->_epilogue.has_value()"));
    // Once the epilogue is set its inputs are fixed, so auxiliary inputs have to be declared
    // before the expression that reads them.
    EXPECT_NE(thrownText([&] { builder.epilogueInput("late", tensor({4})); }), "<no exception>")
        << "an input the epilogue does not read is refused";
    const FullyConnected layer = builder.build();
    // The refused "late" input left no trace in the builder, so the layer knows only "scale".
    EXPECT_EQ(layer.epilogueAuxInputNames(), std::vector<std::string>{"scale"});
}

TEST(FullyConnectedBuilder, DropoutSeedDefaults) {
    Vexa::Network network;
    const FullyConnected drawn = required(network, tensor({8})).outputDropoutProbability(0.25f).build();
    // No seed was given, so one is chosen by the builder. Its value is not fixed, and the test can
    // only ask that it is not negative.
    EXPECT_GE(drawn.getOutputDropoutSeed(), 0);
    // Setting the probability to 0 explicitly counts as no dropout, so the seed stays 0.
    const FullyConnected none = required(network, tensor({8})).outputDropoutProbability(0.0f).build();
    EXPECT_EQ(none.getOutputDropoutSeed(), 0);
    const FullyConnected given = required(network, tensor({8})).outputDropoutProbability(0.25f).outputDropoutSeed(7).build();
    // A seed given by the caller is kept as it is and not replaced by a drawn one.
    EXPECT_EQ(given.getOutputDropoutSeed(), 7);
}
