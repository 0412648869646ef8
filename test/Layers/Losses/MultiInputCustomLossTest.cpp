// The multi-input custom loss wired by hand: partial batches with the batch-validity mask, gradients
// only for differentiable inputs, validation passes, the join of producer streams and refusals.
#include "DeepLearning/Implementation/Layers/Loss/MultiInputCustomLoss.h"

#include "LossTestSupport.h"
#include "Support/ThrownText.h"

#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/TensorOperations/Masking/BatchValidity.h"

#include <gtest/gtest.h>

#include <memory>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

constexpr DataType fp32 = DataType::FP32;

DynamicExpression outputs(std::vector<std::pair<std::string, Expression>> named) {
    return DynamicExpression::fromExpressionDefinition(ExpressionDefinition::fromOutputs(Expression::outputs(std::move(named))));
}

DynamicExpression anyExpression() {
    return outputs({{"loss", Expression::input("p", fp32, fp32).withOutputDType(fp32)}});
}

/// w (p - y)^2 per element over p [B, 2], y [B, 2], w [B, 1]; gradient 2 w (p - y) for p only.
/// With `masked` the mask multiplies both, as the expressions of a batch-validity loss must.
std::unique_ptr<MultiInputCustomLoss> weightedSquare(std::optional<float> weight, bool masked) {
    const Expression p = Expression::input("p", fp32, fp32), y = Expression::input("y", fp32, fp32),
                     w = Expression::input("w", fp32, fp32);
    Expression scale = w;
    if (masked)
        scale = scale * Expression::input(kBatchValidityMaskInputName, fp32, fp32);
    return std::make_unique<MultiInputCustomLoss>(outputs({{"loss", ((p - y) * (p - y) * scale).withOutputDType(fp32)}}),
                                                  outputs({{"p_grad", ((p - y) * scale * 2.0).withOutputDType(fp32)}}),
                                                  std::vector<std::string>{"p", "y", "w"},
                                                  std::vector<std::optional<std::string>>{"p_grad", std::nullopt, std::nullopt},
                                                  "loss", fp32, weight, masked, false);
}

/// One probe head per input (heads i >= 1 on `otherStream` when given), the loss, a reader.
struct MultiInputChain {
    CallLog log;
    Stream firstStream{0};
    std::vector<std::unique_ptr<ProbeLayer>> heads;
    ProbeLayer reader{"reader", log};

    MultiInputChain(MultiInputCustomLoss &loss, const std::vector<Tensor> &inputs, std::optional<Stream> otherStream = {}) {
        for (size_t i = 0; i < inputs.size(); ++i) {
            heads.push_back(std::make_unique<ProbeLayer>("input" + std::to_string(i), log));
            heads.back()->makeSource(inputs[i], i == 0 ? firstStream : otherStream.value_or(Stream(0)));
            heads.back()->wantsGradient = true;
            heads.back()->connectToNextLayer(&loss, 0, static_cast<int>(i));
        }
        loss.connectToNextLayer(&reader);
        for (auto &head : heads) {
            head->compile();
            head->initialize();
        }
        loss.compile();
        loss.initialize();
        reader.compile();
        reader.initialize();
    }
    void send(uint32_t validExamples, bool validationPass = false) {
        for (auto &head : heads)
            head->forward(std::nullopt, validationPass, validExamples);
    }
};

const std::vector<float> kP = {1, 2, 3, 4, 5, 6}, kY = {0, 0, 1, 1, 2, 2}, kW = {1, 2, 3};

}  // namespace

// Three rows of which two are valid: the mask is 1, 1, 0, the loss and gradient follow the host
// formula on the valid rows and are zero on the third; the weight 0.5 scales both; the auxiliary
// inputs' producers get no gradient and no backward.
TEST(MultiInputCustomLoss, PartialBatchWithMaskWeightAndAuxiliaryInputs) {
    auto loss = weightedSquare(0.5f, true);
    MultiInputChain chain(*loss, {uploadAs(fp32, {3, 2}, kP), uploadAs(fp32, {3, 2}, kY), uploadAs(fp32, {3, 1}, kW)});
    EXPECT_FALSE(chain.heads[1]->getErrorInput().has_value());
    EXPECT_FALSE(loss->getErrorOutput(2).has_value());
    chain.send(2);
    std::vector<float> expectedLoss, expectedGradient;
    for (size_t i = 0; i < kP.size(); ++i) {
        const float valid = i < 4 ? 1.0f : 0.0f, d = kP[i] - kY[i];
        expectedLoss.push_back(0.5f * valid * kW[i / 2] * d * d);
        expectedGradient.push_back(0.5f * valid * kW[i / 2] * 2 * d);
    }
    expectNear(downloadAsFloat(loss->getFeatureOutput().value()), expectedLoss, 1e-6, "raw loss");
    expectNear(downloadAsFloat(loss->getErrorOutput(0).value()), expectedGradient, 1e-6, "gradient");
    ASSERT_EQ(chain.heads[0]->errorInputsSeen.size(), 1u);
    EXPECT_EQ(chain.heads[0]->errorInputsSeen[0], loss->getErrorOutput(0));
    EXPECT_TRUE(chain.heads[1]->errorInputsSeen.empty());
    EXPECT_TRUE(chain.heads[2]->errorInputsSeen.empty());
}

// Without a mask in the expressions the rows past the valid examples are still zeroed; a validation
// pass writes the loss and runs neither the gradient plan nor any backward.
TEST(MultiInputCustomLoss, UnmaskedTailIsZeroedAndValidationPassesComputeNoGradient) {
    auto loss = weightedSquare(std::nullopt, false);
    MultiInputChain chain(*loss, {uploadAs(fp32, {3, 2}, kP), uploadAs(fp32, {3, 2}, kY), uploadAs(fp32, {3, 1}, kW)});
    loss->getErrorOutput(0)->fill(7.0, chain.firstStream);
    chain.send(1, true);
    const std::vector<float> rawLoss = downloadAsFloat(loss->getFeatureOutput().value());
    expectNear(rawLoss, {1, 4, 0, 0, 0, 0}, 1e-6, "raw loss");
    expectNear(downloadAsFloat(loss->getErrorOutput(0).value()), std::vector<float>(6, 7.0f), 0, "untouched gradient");
    EXPECT_TRUE(chain.heads[0]->errorInputsSeen.empty());
    EXPECT_EQ(chain.reader.getFeatureInput(), loss->getFeatureOutput());
}

// Labels and weights come from one other stream, busy with a long copy before it writes them: the
// loss reads them only once that stream is done.
TEST(MultiInputCustomLoss, WaitsForInputsProducedOnAnotherStream) {
    auto loss = weightedSquare(std::nullopt, false);
    Stream other(0);
    const Tensor y = uploadAs(fp32, {3, 2}, std::vector<float>(6, 0.0f)), w = uploadAs(fp32, {3, 1}, {0, 0, 0});
    MultiInputChain chain(*loss, {uploadAs(fp32, {3, 2}, kP), y, w}, other);
    const Tensor stagedY = uploadAs(fp32, {3, 2}, kY), stagedW = uploadAs(fp32, {3, 1}, kW);
    Tensor busySource = gpuTensor(DataType::UINT8, {uint64_t(1) << 26}), busyTarget = busySource.clone();
    for (int i = 0; i < 8; ++i)
        busyTarget.copyFromAsync(busySource, other);
    Tensor(y).copyFromAsync(stagedY, other);
    Tensor(w).copyFromAsync(stagedW, other);
    chain.send(0);
    std::vector<float> expected;
    for (size_t i = 0; i < kP.size(); ++i)
        expected.push_back(kW[i / 2] * (kP[i] - kY[i]) * (kP[i] - kY[i]));
    expectNear(downloadAsFloat(loss->getFeatureOutput().value()), expected, 1e-6, "raw loss");
}

TEST(MultiInputCustomLoss, Refusals) {
    EXPECT_EQ(thrownText([] { weightedSquare(std::numeric_limits<float>::infinity(), false); }), "Loss weight must be finite.");
    EXPECT_EQ(thrownText([] {
                  MultiInputCustomLoss(anyExpression(), anyExpression(), {"p"}, {"p_grad"}, "loss", fp32, std::nullopt, true, true);
              }),
              "MultiInputCustomLoss cannot both use batch validity and require a full batch.");
    EXPECT_TRUE(isFailedCheck(thrownText([] {
                                  MultiInputCustomLoss(anyExpression(), anyExpression(), {"p"}, {std::nullopt}, "loss", fp32,
                                                       std::nullopt, false, false);
                              }),
                              "!presentNames(this->gradientNames).empty()"));
    auto loss = weightedSquare(std::nullopt, false);
    EXPECT_FLOAT_EQ(weightedSquare(1.0f, false)->getLossWeight().value_or(-1), -1) << "a weight of 1 is no weight";
    CallLog log;
    ProbeLayer head("head", log);
    for (const int connectionType : {-1, 3})
        EXPECT_EQ(thrownText([&] { loss->connectToPreviousLayer(&head, uploadAs(fp32, {3, 2}, kP), Stream(0), true, connectionType); }),
                  "MultiInputCustomLoss input connection type is out of range.");

    // Two inputs of one name are refused at compile.
    const Expression p = Expression::input("p", fp32, fp32);
    MultiInputCustomLoss twice(outputs({{"loss", (p * p).withOutputDType(fp32)}}), outputs({{"p_grad", (p * 2.0).withOutputDType(fp32)}}),
                               {"p", "p"}, {"p_grad", std::nullopt}, "loss", fp32, std::nullopt, false, false);
    EXPECT_TRUE(isFailedCheck(thrownText([&] {
                                  MultiInputChain chain(twice, {uploadAs(fp32, {3, 2}, kP), uploadAs(fp32, {3, 2}, kY)});
                              }),
                              "inputNameSet.size() == inputNames.size()"));
}
