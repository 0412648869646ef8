// The gradient expressions of the element-wise losses through the fused pipeline, and their input
// checks.
#include "DeepLearning/Implementation/Layers/Loss/ElementwiseLossGradients.h"
#include "DeepLearning/Implementation/Layers/Loss/RegressionLossDType.h"
#include "ExpressionPiecesSupport.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace VexaImplementation;
using namespace ExpressionPiecesTest;

// Gradient builders of three element-wise losses are run on small column tensors and compared with
// values worked out by hand, once per predictions type. The other tests cover refusals: they call
// a builder without stamping or running its result, or ask the dtype rules directly, and compare
// the message. A case holds a function that makes the builder, so each run starts from a new one.
struct GradientCase {
    const char *loss;
    DynamicExpression::Builder (*make)();
    std::vector<float> predictions, labels, expected;
};

TEST(LossGradientExpressions, GradientsPerElementInThePredictionsType) {
    // MSE gives 2 * (p - l): 2 * (3 - 1) = 4, then 0, then 2 * (-1 - 2) = -6. MAE gives the sign
    // of p - l, with 0 on a tie. BCE treats predictions as logits and gives sigmoid(p) - l: 0.5 -
    // 1 = -0.5, then 0.5, then about -0.119 for p = 2. Nothing is divided by the number of
    // elements.
    const std::vector<GradientCase> cases = {
        {"MSE", makeMeanSquaredErrorGradientBuilder, {3, 1, -1}, {1, 1, 2}, {4, 0, -6}},
        {"MAE", makeMeanAbsoluteErrorGradientBuilder, {3, 1, -1}, {1, 1, 2}, {1, 0, -1}},
        {"BCE", makeBinaryCrossEntropyGradientBuilder, {0, 0, 2}, {1, 0, 1}, {-0.5f, 0.5f, 1 / (1 + std::exp(2.0f)) * -1}},
    };
    for (const GradientCase &c : cases) {
        for (const DataType type : {DataType::FP32, DataType::FP16}) {
            const Tensor predictions = type == DataType::FP32 ? fp32Tensor({3, 1}, c.predictions)
                                                              : fp16Tensor({3, 1}, c.predictions);
            // Labels stay fp32 in both rounds, so an fp16 gradient can only have taken its type
            // from the predictions.
            const TensorMap outputs = runBuilder(c.make(), {{"predictions", predictions}, {"labels", fp32Tensor({3, 1}, c.labels)}});
            ASSERT_EQ(outputs.size(), 1u);
            const Tensor gradient = outputs.at("predictions_grad");
            EXPECT_EQ(gradient.getDescriptor().getDataType(), type) << c.loss;
            const std::vector<float> values = readFloats(gradient);
            // The fp16 round has a wider tolerance, since that format keeps only 11 significant
            // bits; near 0.119 its steps are about 0.00006.
            for (size_t i = 0; i < values.size(); ++i)
                EXPECT_NEAR(values[i], c.expected[i], type == DataType::FP32 ? 1e-6 : 1e-3) << c.loss << " element " << i;
        }
    }
}

TEST(LossGradientExpressions, InputChecksInOrder) {
    const Tensor f32 = fp32Tensor({2}, {0, 0});
    const Tensor f64 = VexaTest::deviceTensor(DataType::FP64, {2}, std::vector<double>{0, 0});
    const Tensor bf16 = VexaTest::deviceTensor(DataType::BF16, {2}, std::vector<uint16_t>{0, 0});
    const Tensor boolean = VexaTest::deviceTensor(DataType::BOOLEAN, {2}, std::vector<uint8_t>{0, 1});
    const Tensor longer = fp32Tensor({3}, {0, 0, 0});
    Stream stream(0);
    // The builder is called but its result is neither stamped nor run, so these errors have to
    // arise while the expression is being built.
    auto text = [&](DynamicExpression::Builder (*make)(), const TensorMap &inputs) {
        return VexaTest::thrownText([&] { make()(inputs, {}, stream); });
    };
    EXPECT_EQ(text(makeMeanSquaredErrorGradientBuilder, {{"labels", f32}}),
              "MeanSquaredError expression missing predictions input.");
    EXPECT_EQ(text(makeMeanAbsoluteErrorGradientBuilder, {{"predictions", f32}}),
              "MeanAbsoluteError expression missing labels input.");
    // The labels are valid here, so the message can only concern the predictions.
    EXPECT_EQ(text(makeMeanSquaredErrorGradientBuilder, {{"predictions", f64}, {"labels", f32}}),
              "Unsupported MeanSquaredError predictions dtype: fp64. Supported prediction dtypes are fp8_e4m3, "
              "fp8_e5m2, fp16, bf16, and fp32.");
    // The expected text is the source of the failed condition, so renaming a variable in that
    // check also means changing this string.
    EXPECT_TRUE(VexaTest::isFailedCheck(text(makeMeanSquaredErrorGradientBuilder, {{"predictions", f32}, {"labels", longer}}),
                                        "predictionsIt->second.getDescriptor().getDimensions() == "
                                        "labelsIt->second.getDescriptor().getDimensions()"));

    // Both inputs are missing and the message names the predictions, which fixes the order of the
    // two lookups.
    EXPECT_EQ(text(makeBinaryCrossEntropyGradientBuilder, {}),
              "BinaryCrossEntropy gradient expression missing predictions input.");
    EXPECT_EQ(text(makeBinaryCrossEntropyGradientBuilder, {{"predictions", f32}}),
              "BinaryCrossEntropy gradient expression missing labels input.");
    // This loss takes fewer prediction types than the mean squared error, whose message above
    // lists bf16 as supported.
    EXPECT_TRUE(VexaTest::isFailedCheck(text(makeBinaryCrossEntropyGradientBuilder, {{"predictions", bf16}, {"labels", f32}}),
                                        "predictionDType == DataType::FP16 || predictionDType == DataType::FP32"));
    // bf16 labels are refused here although the regression losses accept them, so the two label
    // rules cannot be merged.
    EXPECT_EQ(text(makeBinaryCrossEntropyGradientBuilder, {{"predictions", f32}, {"labels", bf16}}),
              "Unsupported BinaryCrossEntropy label dtype: bf16");
    EXPECT_EQ(text(makeBinaryCrossEntropyGradientBuilder, {{"predictions", f32}, {"labels", boolean}}), "<no exception>");
}

TEST(RegressionLossDType, TypeGroups) {
    // bf16 predictions get an fp32 loss, while fp16 predictions keep their own type.
    EXPECT_EQ(RegressionLossDType::defaultLossDType(DataType::BF16), DataType::FP32);
    EXPECT_EQ(RegressionLossDType::defaultLossDType(DataType::FP16), DataType::FP16);
    EXPECT_EQ(VexaTest::thrownText([] { RegressionLossDType::defaultLossDType(DataType::FP64); }),
              "Unsupported regression-loss predictions dtype: fp64");
    // A sample of the wide label group: signed, boolean, unsigned 64-bit and reduced float.
    for (const DataType label : {DataType::INT32, DataType::BOOLEAN, DataType::UINT64, DataType::BF16})
        EXPECT_NO_THROW(RegressionLossDType::validateLabelsDType("L", label));
    EXPECT_EQ(VexaTest::thrownText([] { RegressionLossDType::validateLabelsDType("L", DataType::FP64); }),
              "Unsupported L label dtype: fp64. Labels may use any Vexa integer dtype, bool, fp8_e4m3, fp8_e5m2, "
              "fp16, bf16, or fp32.");
    EXPECT_EQ(VexaTest::thrownText([] { RegressionLossDType::validateLabelsDType("L", DataType::TF32); }),
              "Unsupported L label dtype: tf32. Labels may use any Vexa integer dtype, bool, fp8_e4m3, fp8_e5m2, "
              "fp16, bf16, or fp32.");
    // Example weights must be floating point: integers pass as labels but not as weights.
    EXPECT_EQ(VexaTest::thrownText([] { RegressionLossDType::validateExampleWeightDType("L", DataType::INT8); }),
              "Unsupported L example_weights dtype: int8. Supported example_weights dtypes are fp8_e4m3, fp8_e5m2, "
              "fp16, bf16, and fp32.");
    // fp8_e5m2 is accepted for labels and weights, yet the loss tensor itself may not use it.
    EXPECT_EQ(VexaTest::thrownText([] { RegressionLossDType::validateLossDType("L", DataType::FP8_E5M2); }),
              "Unsupported L loss dtype: fp8_e5m2. Reduced loss tensors currently support fp16 or fp32.");
}

}  // namespace
