// The ragged custom loss wired by hand: values computed over the carrier's active values only, the
// weight, example weights and a secondary input with its own gradient, validation passes, its
// raw loss shaped per row by the ragged shaper, and the refusals of names and connections.
#include "DeepLearning/Implementation/Layers/Loss/RaggedCustomLoss.h"
#include "DeepLearning/Implementation/Layers/Loss/RaggedLossShaper.h"

#include "LossTestSupport.h"
#include "Support/ThrownText.h"

#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Outputs.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

constexpr DataType fp32RaggedCustomLoss = DataType::FP32;

// The names given here are what the loss constructor compares with its configured output names, so
// each expression set must carry exactly the names passed next to it: a set holding `p_grad` is
// refused when the gradient is configured as `q`.
DynamicExpression outputsRaggedCustomLoss(std::vector<std::pair<std::string, Expression>> named) {
    return DynamicExpression::fromExpressionDefinition(ExpressionDefinition::fromOutputs(Expression::outputs(std::move(named))));
}

// Symbolic inputs shared by both tests. The strings, not the C++ variable names, tie an expression
// to the constructor's input names, so renaming one here means renaming it in the constructor
// calls too.
const Expression p = Expression::input("p", fp32RaggedCustomLoss, fp32RaggedCustomLoss),
                 y = Expression::input("y", fp32RaggedCustomLoss, fp32RaggedCustomLoss),
                 s = Expression::input("s", fp32RaggedCustomLoss, fp32RaggedCustomLoss),
                 w = Expression::input("w", fp32RaggedCustomLoss, fp32RaggedCustomLoss);

/// w s (p - y)^2, with gradients 2 w s (p - y) for p and w (p - y)^2 for s.
std::unique_ptr<RaggedCustomLoss> scaledSquare(uint64_t rows, uint64_t capacity, std::optional<float> weight) {
    // The gradients are written out by hand and passed as a second expression set; nothing here
    // derives them from the loss. Changing the loss formula means changing both gradients and the
    // host formulas in the first test.
    return std::make_unique<RaggedCustomLoss>(
        outputsRaggedCustomLoss({{"loss", ((p - y) * (p - y) * s * w).withOutputDType(fp32RaggedCustomLoss)}}),
        outputsRaggedCustomLoss({{"p_grad", ((p - y) * s * w * 2.0).withOutputDType(fp32RaggedCustomLoss)},
                                 {"s_grad", ((p - y) * (p - y) * w).withOutputDType(fp32RaggedCustomLoss)}}),
        rows, capacity, "p", "y", "loss", "p_grad", fp32RaggedCustomLoss, weight, std::string("w"),
        std::vector<std::string>{"s"}, std::vector<std::string>{"s_grad"});
}

/// One probe head per input (0 p, 1 y, 2 carrier, 3 w, 4 s; the others on one stream of their own)
/// -> loss -> ragged shaper (PER_EXAMPLE, with its offsets head) -> reader.
struct RaggedLossChain {
    // Members are built in declaration order, and the probes below take `log` in their
    // initialisers, so it has to stay declared ahead of them.
    CallLog log;
    Stream predictionsStream{0}, otherStream{0};
    std::vector<std::unique_ptr<ProbeLayer>> heads;
    ProbeLayer offsetsHead{"offsets", log}, reader{"reader", log};
    RaggedLossShaper shaper;

    // The shaper's value capacity comes from the first dimension of the predictions (5 in the test
    // below), while `rows` is the number of ragged rows, which is smaller.
    RaggedLossChain(RaggedCustomLoss &loss, const std::vector<Tensor> &inputs, uint64_t rows, Tensor offsets)
        : shaper(RaggedLossShaper::OutputLossType::PER_EXAMPLE, rows, inputs[0].getDimensions().front()) {
        for (size_t i = 0; i < inputs.size(); ++i) {
            heads.push_back(std::make_unique<ProbeLayer>("input" + std::to_string(i), log));
            heads.back()->makeSource(inputs[i], i == 0 ? predictionsStream : otherStream);
            // Only the predictions and the secondary input ask for a gradient. The test relies on
            // this when it expects the labels head to have no error input and the weights head to
            // see no backward call.
            heads.back()->wantsGradient = i == 0 || i == 4;
            // The position in `inputs` doubles as the connection type, so the order of the tensors
            // in the caller's list is part of the wiring.
            heads.back()->connectToNextLayer(&loss, 0, static_cast<int>(i));
        }
        loss.connectToNextLayer(&shaper, 0, RaggedLossShaper::valuesConnectionType);
        offsetsHead.makeSource(offsets, otherStream);
        offsetsHead.connectToNextLayer(&shaper, 0, RaggedLossShaper::offsetsConnectionType);
        shaper.connectToNextLayer(&reader);
        std::vector<Layer *> layers;
        for (auto &head : heads)
            layers.push_back(head.get());
        // The casts give the braced list one common element type; the four pointers have different
        // static types otherwise.
        for (Layer *layer : {(Layer *)&loss, (Layer *)&offsetsHead, (Layer *)&shaper, (Layer *)&reader})
            layers.push_back(layer);
        // Layers are compiled and initialised from the sources down to the reader, once the whole
        // graph is connected.
        for (Layer *layer : layers) {
            layer->compile();
            layer->initialize();
        }
    }
    // Runs one batch by firing each head in turn, the offsets last. Every head gets the same
    // count; 0 stands for the full batch.
    void send(uint32_t validRows, bool validationPass = false) {
        for (auto &head : heads)
            head->forward(std::nullopt, validationPass, validRows);
        offsetsHead.forward(std::nullopt, validationPass, validRows);
    }
};

/// The first `n` elements.
std::vector<float> head(const std::vector<float> &values, size_t n) { return {values.begin(), values.begin() + n}; }

}  // namespace

// Capacity 5 values of two elements each, 3 active (rows of lengths 2 and 1). The raw loss and both
// gradients match the host formulas over the active elements; the shaper sums each row.
TEST(RaggedCustomLoss, ActiveValuesWithWeightsAndASecondaryInput) {
    // Three active values of two elements make six live elements and three live weights. The 9s
    // and 7s behind them are padding that would change the results if it were read as active.
    const std::vector<float> pv = {1, 2, 3, 4, 5, 6, 9, 9, 9, 9}, yv = {0, 0, 1, 1, 2, 2, 0, 0, 0, 0},
                             sv = {1, 2, 1, 2, 1, 2, 1, 1, 1, 1}, wv = {1, 2, 3, 7, 7};
    auto loss = scaledSquare(2, 5, 0.5f);
    const uint32_t activeValues = 3;
    // The carrier holds 3, the number of active values, and the offsets {0, 2, 3} give row 0 the
    // values 0 and 1 and row 1 the value 2. The last offset has to agree with the carrier.
    RaggedLossChain chain(*loss,
                          {uploadAs(fp32RaggedCustomLoss, {5, 2}, pv), uploadAs(fp32RaggedCustomLoss, {5, 2}, yv),
                           uploadAs(DataType::UINT32, {1}, {activeValues}), uploadAs(fp32RaggedCustomLoss, {5, 1}, wv),
                           uploadAs(fp32RaggedCustomLoss, {5, 2}, sv)},
                          2, uploadAs(DataType::UINT32, {3}, {0, 2, 3}));
    EXPECT_FALSE(chain.heads[1]->getErrorInput().has_value()) << "labels get no gradient";
    chain.send(0);
    std::vector<float> expectedLoss, expectedP, expectedS;
    for (size_t i = 0; i < 2 * activeValues; ++i) {
        // Both elements of a value share one example weight, hence `i / 2`. For i = 5: d = 6 - 2 =
        // 4 and weight = 0.5 * 3 = 1.5, so with s = 2 the loss is 48, the predictions gradient 24
        // and the secondary gradient 24.
        const float d = pv[i] - yv[i], weight = 0.5f * wv[i / 2];
        expectedLoss.push_back(weight * sv[i] * d * d);
        expectedP.push_back(weight * sv[i] * 2 * d);
        expectedS.push_back(weight * d * d);
    }
    // The buffers have room for ten elements; the comparison stops at the six active ones and
    // makes no claim about the rest.
    expectNear(head(downloadAsFloat(loss->getFeatureOutput().value()), 6), expectedLoss, 1e-6, "raw loss");
    expectNear(head(downloadAsFloat(loss->getErrorOutput().value()), 6), expectedP, 1e-6, "predictions gradient");
    expectNear(head(downloadAsFloat(loss->getSecondaryErrorOutput(0).value()), 6), expectedS, 1e-6, "secondary gradient");
    // Row 0 sums four elements, 0.5 + 4 + 4 + 18 = 26.5, and row 1 two, 13.5 + 48 = 61.5. The
    // weights are already inside the raw loss, so the shaper adds without weighting again.
    expectNear(downloadAsFloat(chain.shaper.getFeatureOutput().value()),
               {expectedLoss[0] + expectedLoss[1] + expectedLoss[2] + expectedLoss[3], expectedLoss[4] + expectedLoss[5]},
               1e-6, "per row");
    // The forward pass alone triggered the backward pass: no test code called backward before
    // these counts are read.
    EXPECT_EQ(chain.heads[0]->errorInputsSeen.size(), 1u);
    EXPECT_EQ(chain.heads[4]->errorInputsSeen.size(), 1u);
    EXPECT_TRUE(chain.heads[3]->errorInputsSeen.empty());

    // A validation pass writes the loss only and calls no backward.
    chain.send(1, true);
    // The count is still the 1 from the training batch, so the validation batch added no call.
    EXPECT_EQ(chain.heads[0]->errorInputsSeen.size(), 1u);
    // The last forward carried one valid row, so a backward claiming two is refused.
    EXPECT_EQ(thrownText([&] { loss->backward(std::nullopt, 2); }),
              "RaggedCustomLoss backward valid example count differs from the forward batch.");
}

TEST(RaggedCustomLoss, RefusesNamesExpressionsAndConnections) {
    // Both expressions read just `p` and `y`, so a case below fails on its altered names or sizes
    // and not on the formulas.
    const DynamicExpression l = outputsRaggedCustomLoss({{"loss", (p - y).withOutputDType(fp32RaggedCustomLoss)}});
    const DynamicExpression g = outputsRaggedCustomLoss({{"p_grad", (p - y).withOutputDType(fp32RaggedCustomLoss)}});
    using Make = std::function<void()>;
    // Returns a deferred construction so that the throw happens inside `thrownText`. The inner
    // lambda copies its captures because the parameters are gone once `make` returns.
    const auto make = [&](std::string predictions, std::string gradient, std::vector<std::string> secondaries,
                          std::vector<std::string> secondaryGradients, uint64_t rows = 2) {
        return [=] {
            RaggedCustomLoss(l, g, rows, 4, predictions, "y", "loss", gradient, fp32RaggedCustomLoss, std::nullopt,
                             std::nullopt, secondaries, secondaryGradients);
        };
    };
    // Each case departs from a working configuration in one respect. 2^32 is the first batch size
    // that no longer fits in 32 bits, and 0 is the other end of the range.
    const std::vector<std::pair<Make, std::string>> cases = {
        {make("p", "p_grad", {"s"}, {}), "RaggedCustomLoss secondary input and gradient names must be configured in pairs."},
        {make("p", "p_grad", {}, {}, 0), "RaggedCustomLoss logical batch size must fit in uint32_t and be non-zero."},
        {make("p", "p_grad", {}, {}, uint64_t(1) << 32), "RaggedCustomLoss logical batch size must fit in uint32_t and be non-zero."},
        {make("__vexa_ragged_offsets", "p_grad", {}, {}),
         "RaggedCustomLoss predictions input names cannot begin with '__'; that prefix is reserved by Vexa."},
        {make("y", "p_grad", {}, {}), "RaggedCustomLoss predictions and labels input names must be distinct."},
        {make("p", "p_grad", {"s"}, {"p_grad"}),
         "RaggedCustomLoss secondary gradient names must be distinct from every other gradient output."},
        {make("p", "p_grad", {"y"}, {"y_grad"}), "RaggedCustomLoss secondary input names must be distinct from all other inputs."},
        {make("p", "q", {}, {}), "RaggedCustomLoss gradient expression output mismatch. Expected {q}, got {p_grad}."},
    };
    for (const auto &[build, message] : cases)
        EXPECT_EQ(thrownText(build), message);
    // A single underscore gets past the reserved-prefix check and is stopped later, when the
    // configured inputs {_, y} are compared with those the expression uses.
    EXPECT_EQ(thrownText(make("_", "p_grad", {}, {})),
              "RaggedCustomLoss loss expression input mismatch. Expected {_, y}, got {p, y}.")
        << "a one-character name is the user's";
    // The largest batch size that fits in 32 bits is accepted; a throw here would fail the test.
    RaggedCustomLoss(l, g, 4294967295u, 4, "p", "y", "loss", "p_grad", fp32RaggedCustomLoss, std::nullopt, std::nullopt,
                     std::optional<std::string>(), std::optional<std::string>());

    // Configured without example weights or secondary inputs, which is why connection types 3 and
    // 4 are refused below.
    RaggedCustomLoss loss(l, g, 2, 4, "p", "y", "loss", "p_grad", fp32RaggedCustomLoss, std::nullopt, std::nullopt,
                          std::optional<std::string>(), std::optional<std::string>());
    CallLog log;
    ProbeLayer producer("producer", log);
    const auto connect = [&](Tensor tensor, bool backPropagate, int type) {
        return thrownText([&] { loss.connectToPreviousLayer(&producer, tensor, Stream(0), backPropagate, type); });
    };
    // The first call has a valid dtype but two elements, the second the right shape but a float
    // dtype, so each reaches its own check.
    EXPECT_EQ(connect(uploadAs(DataType::UINT32, {2}, {1, 2}), false, 2),
              "RaggedCustomLoss structural input must be the managed [1] active-count carrier.");
    EXPECT_EQ(connect(uploadAs(fp32RaggedCustomLoss, {1}, {1}), false, 2),
              "RaggedCustomLoss active-count carrier dtype must be UINT32 or UINT64.");
    EXPECT_EQ(connect(uploadAs(fp32RaggedCustomLoss, {4}, {1, 2, 3, 4}), true, 1),
              "RaggedCustomLoss labels are non-differentiable inputs.");
    EXPECT_EQ(connect(uploadAs(fp32RaggedCustomLoss, {4, 1}, {1, 2, 3, 4}), false, 3),
              "RaggedCustomLoss was not configured with example_weights.");
    // Type 4 is the first secondary input in the chain above; with no secondary configured it lies
    // past the last valid type.
    EXPECT_EQ(connect(uploadAs(fp32RaggedCustomLoss, {4}, {1, 2, 3, 4}), false, 4),
              "RaggedCustomLoss input connection type is out of range.");
}
