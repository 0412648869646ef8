/*
 * Compares the elementwise losses, built on expressions, with host formulas, and checks what
 * CustomLoss and the weighting of expressions accept. For the numeric tests a LossChain feeds
 * predictions and labels into a loss, send() runs a batch, and loss and gradient are downloaded.
 * The refusal tests depend on when an error appears: bad names, weights and exponents are refused
 * on construction, mismatched outputs, shapes and label types on connection, and a missing output
 * type when the weighted expression is built.
 */
#include "DeepLearning/Implementation/Layers/Loss/ElementwiseExpressionLosses.h"
#include "DeepLearning/Implementation/Layers/Loss/LossExpression.h"

#include "LossTestSupport.h"
#include "Support/ThrownText.h"

#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/TensorOperations/Masking/BatchValidity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

constexpr uint32_t kExpressionLossRows = 4, kColumns = 3;

// Values stay within -3 and 3 and take both signs, so both sides of the absolute value and of
// max(p, 0) are reached.
std::vector<float> predictionValues() {
    std::vector<float> values;
    for (uint32_t i = 0; i < kExpressionLossRows * kColumns; ++i)
        values.push_back(std::sin(1.7f * i) * 3.0f);
    return values;
}

/// Labels equal to the predictions at element 4, so the gradient's value at d = 0 is seen.
std::vector<float> labelValues() {
    std::vector<float> values;
    // Element 4 reuses the very float of the predictions, so the difference is exactly 0 rather
    // than merely small. It lies in row 1, inside the 3 valid rows, so its result is not hidden by
    // the zeroed tail.
    for (uint32_t i = 0; i < kExpressionLossRows * kColumns; ++i)
        values.push_back(i == 4 ? predictionValues()[4] : std::cos(0.9f * i));
    return values;
}

// Pairs a layer with its formulas in double precision. The layer comes from a factory because a
// layer cannot be shared between chains here: each loop pass builds and connects a new one.
struct ReferenceLoss {
    std::string name;
    std::function<std::unique_ptr<Loss>()> make;
    std::function<double(double p, double l)> loss, gradient;
};

// Returns 0 at 0, the value the absolute and power losses are expected to give where prediction
// and label are equal.
double sign(double x) { return x > 0 ? 1.0 : x < 0 ? -1.0 : 0.0; }

std::vector<ReferenceLoss> referenceLosses() {
    // The exponent is captured by value because the returned functions outlive this call. For e =
    // 1.5 and p - l = -4 the loss is 8 and the gradient -1 * 2 * 1.5 = -3. With e = 1 and no
    // difference, pow(0, 0) is 1, and the sign factor is what makes the gradient 0.
    const auto power = [](double e) {
        return ReferenceLoss{"MeanPowerError " + std::to_string(e),
                             [e] { return std::make_unique<MeanPowerError>(DataType::FP32, static_cast<float>(e)); },
                             [e](double p, double l) { return std::pow(std::abs(p - l), e); },
                             [e](double p, double l) { return sign(p - l) * std::pow(std::abs(p - l), e - 1) * e; }};
    };
    // The cross entropy takes logits, in a form that has no growing exponential. For p = 2 and l =
    // 1 the loss is 2 - 2 + ln(1 + e^-2) = 0.127 and the gradient 0.881 - 1 = -0.119.
    return {
        {"MeanSquaredError", [] { return std::make_unique<MeanSquaredError>(DataType::FP32); },
         [](double p, double l) { return (p - l) * (p - l); }, [](double p, double l) { return 2 * (p - l); }},
        {"MeanAbsoluteError", [] { return std::make_unique<MeanAbsoluteError>(DataType::FP32); },
         [](double p, double l) { return std::abs(p - l); }, [](double p, double l) { return sign(p - l); }},
        power(1.0),
        power(2.0),
        power(1.5),
        {"BinaryCrossEntropy", [] { return std::make_unique<BinaryCrossEntropy>(DataType::FP32); },
         [](double p, double l) { return std::max(p, 0.0) - p * l + std::log1p(std::exp(-std::abs(p))); },
         [](double p, double l) { return 1.0 / (1.0 + std::exp(-p)) - l; }},
    };
}

}  // namespace

// Per-element loss and gradient against the host formulas, in a partial batch of 3 of 4 rows.
TEST(ExpressionLosses, MatchTheHostReferenceAndZeroThePartialTail) {
    const std::vector<float> p = predictionValues(), l = labelValues();
    for (const ReferenceLoss &reference : referenceLosses()) {
        SCOPED_TRACE(reference.name);
        std::unique_ptr<Loss> loss = reference.make();
        CallLog log;
        ProbeLayer reader("rawLossReader", log);
        // Connecting a loss already fixes its tensors, so the chain is built anew for each
        // reference.
        LossChain chain(*loss, reader, uploadAs(DataType::FP32, {kExpressionLossRows, kColumns}, p),
                        uploadAs(DataType::FP32, {kExpressionLossRows, kColumns}, l));
        chain.send(3);
        std::vector<float> expectedLoss(kExpressionLossRows * kColumns, 0.0f),
            expectedGradient(kExpressionLossRows * kColumns, 0.0f);
        // Fills 9 of the 12 elements; the last row keeps its zeros and so checks that the layer
        // clears the invalid tail.
        for (uint32_t i = 0; i < 3 * kColumns; ++i) {
            expectedLoss[i] = static_cast<float>(reference.loss(p[i], l[i]));
            expectedGradient[i] = static_cast<float>(reference.gradient(p[i], l[i]));
        }
        expectNear(downloadAsFloat(loss->getLossOutput().value()), expectedLoss, 1e-5, "loss");
        expectNear(downloadAsFloat(chain.predictionsHead.getErrorInput().value()), expectedGradient, 1e-5, "gradient");
        // Cuts the exponent off a name such as "MeanPowerError 1.500000". Without a space, find()
        // returns npos and substr() keeps the whole name.
        EXPECT_EQ(loss->getType(), reference.name.substr(0, reference.name.find(' ')));
    }
}

TEST(ExpressionLosses, BinaryCrossEntropyStaysFiniteForLargeLogits) {
    BinaryCrossEntropy loss(DataType::FP32);
    CallLog log;
    ProbeLayer reader("rawLossReader", log);
    // With label 0, a direct form would take ln(1 - sigmoid(100)), where the sigmoid rounds to 1
    // and the logarithm becomes infinite.
    LossChain chain(loss, reader, uploadAs(DataType::FP32, {2, 1}, {-100.0f, 100.0f}),
                    uploadAs(DataType::BOOLEAN, {2, 1}, {0.0f, 0.0f}));
    chain.send(0);
    const std::vector<float> values = downloadAsFloat(loss.getLossOutput().value());
    // About 3.7e-44, a subnormal float some 27 steps above zero. EXPECT_FLOAT_EQ allows 4 steps,
    // so a result flushed to 0 would not pass.
    EXPECT_FLOAT_EQ(values[0], static_cast<float>(std::log1p(std::exp(-100.0))));
    // 100 - 0 + ln(1 + e^-100), where the last term vanishes in the rounding.
    EXPECT_FLOAT_EQ(values[1], 100.0f);
}

// The custom loss's weight scales loss and gradient and keeps each in its own type.
TEST(CustomLoss, AWeightedFp16LossStaysFp16) {
    CustomLoss loss(MeanSquaredError::makeForwardExpression(DataType::FP16), MeanSquaredError::makeGradientExpression(),
                    "predictions", "labels", "loss", "predictions_grad", DataType::FP16, 0.5f, false, false);
    CallLog log;
    ProbeLayer reader("rawLossReader", log);
    const std::vector<float> p = {1.0f, 2.0f, -1.0f, 0.5f}, l = {0.0f, 3.0f, 1.0f, 0.5f};
    // The labels are FP32 on purpose: mixing them in must not widen the FP16 loss or gradient.
    LossChain chain(loss, reader, uploadAs(DataType::FP16, {4, 1}, p), uploadAs(DataType::FP32, {4, 1}, l));
    chain.send(0);
    EXPECT_EQ(loss.getLossOutput()->getDataType(), DataType::FP16);
    EXPECT_EQ(loss.getErrorOutput()->getDataType(), DataType::FP16);
    std::vector<float> expectedLoss, expectedGradient;
    for (size_t i = 0; i < p.size(); ++i) {
        // The differences 1, -1, -2 and 0 give losses 0.5, 0.5, 2 and 0 and gradients 1, -1, -2
        // and 0.
        expectedLoss.push_back(0.5f * (p[i] - l[i]) * (p[i] - l[i]));
        expectedGradient.push_back(0.5f * 2.0f * (p[i] - l[i]));
    }
    expectNear(downloadAsFloat(loss.getLossOutput().value()), expectedLoss, 1e-3, "loss");
    expectNear(downloadAsFloat(chain.predictionsHead.getErrorInput().value()), expectedGradient, 1e-3, "gradient");
}

// An expression that reads the mask sees 1 on the valid rows and 0 on the others.
TEST(CustomLoss, BatchValidityMaskIsWrittenForEachBatch) {
    // Makes an expression with one output that multiplies its source by the mask. The inner
    // function runs later, when tensors are bound, so it holds its own copies of the name and the
    // flag.
    const auto maskedCopy = [](const std::string &output, bool ofPredictions) {
        return DynamicExpression({"p", "l", kBatchValidityMaskInputName}, {output},
                                 [output, ofPredictions](const std::unordered_map<std::string, Tensor> &inputs,
                                                         const std::unordered_map<std::string, Tensor> &outputs, Stream &stream) {
                                     const Expression mask = Expression::input(kBatchValidityMaskInputName);
                                     // Predictions 2 and labels 0: the gradient is the mask broadcast over the row.
                                     const Expression difference = Expression::input("p") - Expression::input("l");
                                     // The difference is 2, so the loss is twice the mask, while
                                     // the halved form gives exactly 1 on valid rows.
                                     const Expression source = ofPredictions ? difference : difference * Expression::constantScalar(0.5);
                                     return DynamicExpressionBuild::compiled(
                                         Expression::outputs({{output, (source * mask).withOutputDType(DataType::FP32)}}).physicalOutputs(),
                                         inputs, outputs, stream);
                                 });
    };
    // The first flag turns on batch validity, which supplies the mask input both expressions name;
    // the second, requiring full batches, has to stay off with it.
    CustomLoss loss(maskedCopy("loss", true), maskedCopy("grad", false), "p", "l", "loss", "grad", DataType::FP32,
                    std::nullopt, true, false);
    CallLog log;
    ProbeLayer reader("rawLossReader", log);
    LossChain chain(loss, reader, uploadAs(DataType::FP32, {4, 2}, std::vector<float>(8, 2.0f)),
                    uploadAs(DataType::FP32, {4, 2}, std::vector<float>(8, 0.0f)));
    // One entry per row with a trailing 1, so that it broadcasts over the 2 columns. It exists
    // once the layer is connected, before a batch is sent.
    EXPECT_EQ(loss.getBatchValidityMask().getDimensions(), (std::vector<uint64_t>{4, 1}));
    // The count grows and then shrinks. After the full batch, rows 1 to 3 must go back to 0, which
    // a mask written once or merely added to would miss.
    for (const uint32_t valid : {2u, 4u, 1u}) {
        chain.send(valid);
        std::vector<float> mask(4, 0.0f), gradient(8, 0.0f);
        for (uint32_t r = 0; r < valid; ++r) {
            mask[r] = 1.0f;
            gradient[2 * r] = gradient[2 * r + 1] = 1.0f;
        }
        EXPECT_EQ(downloadAsFloat(loss.getBatchValidityMask()), mask) << valid;
        EXPECT_EQ(downloadAsFloat(chain.predictionsHead.getErrorInput().value()), gradient) << valid;
    }
    // A single dimension is kept as it is; with more, the last one becomes 1 and the leading ones
    // stay.
    EXPECT_EQ(CustomLoss::denseLossBatchValidityMaskDimensions({5}), (std::vector<uint64_t>{5}));
    EXPECT_EQ(CustomLoss::denseLossBatchValidityMaskDimensions({5, 3, 7}), (std::vector<uint64_t>{5, 3, 1}));
}

TEST(CustomLoss, RefusesBadConstruction) {
    // Constructs a temporary and drops it, so an exception here comes from the constructor and not
    // from connecting or building.
    const auto make = [](std::string predictions, std::string labels, std::string lossName, std::optional<float> weight,
                         bool usesBatchValidity, bool requiresFullBatch) {
        CustomLoss(MeanSquaredError::makeForwardExpression(DataType::FP32), MeanSquaredError::makeGradientExpression(),
                   predictions, labels, lossName, "grad", DataType::FP32, weight, usesBatchValidity, requiresFullBatch);
    };
    EXPECT_EQ(thrownText([&] { make("p", "l", "loss", std::numeric_limits<float>::infinity(), false, false); }),
              "Loss weight must be finite.");
    // The predictions name is empty too, yet the message is about the flags: this pins the order
    // in which the constructor checks.
    EXPECT_EQ(thrownText([&] { make("", "l", "loss", std::nullopt, true, true); }),
              "CustomLoss cannot both use batch validity and require a full batch.");
    EXPECT_EQ(thrownText([&] { make("", "l", "loss", std::nullopt, false, false); }),
              "CustomLoss predictions input name cannot be empty.");
    EXPECT_EQ(thrownText([&] { make("p", "l", "__loss", std::nullopt, false, false); }),
              "CustomLoss loss output names cannot start with __ that is reserved. Name __loss is illegal.");
    EXPECT_EQ(thrownText([&] { make("x", "x", "loss", std::nullopt, false, false); }),
              "CustomLoss predictions and labels input names must be distinct.");
    // The reserved prefix is two underscores, so a single one is allowed. The name does not occur
    // in the expressions either, which construction lets pass.
    EXPECT_EQ(thrownText([&] { make("_", "l", "loss", 1.0f, false, false); }), "<no exception>");
    EXPECT_EQ(thrownText([] { MeanPowerError(DataType::FP32, 0.5f); }),
              "MeanPowerError exponent must be finite and greater than or equal to 1.0.");
    // Infinity is above 1.0 and needs the finite check to be refused.
    for (const float exponent : {std::nanf(""), std::numeric_limits<float>::infinity()})
        EXPECT_EQ(thrownText([&] { MeanPowerError(DataType::FP32, exponent); }),
                  "MeanPowerError exponent must be finite and greater than or equal to 1.0.");
}

TEST(CustomLoss, RefusesMismatchedOutputsAndShapes) {
    {
        // Stands outside thrownText because construction must succeed: the expression's real
        // output name is compared with the configured one when the layer is connected.
        CustomLoss loss(MeanSquaredError::makeForwardExpression(DataType::FP32), MeanSquaredError::makeGradientExpression(),
                        "predictions", "labels", "total", "predictions_grad", DataType::FP32, std::nullopt, false, false);
        CallLog log;
        ProbeLayer reader("rawLossReader", log);
        EXPECT_EQ(thrownText([&] {
                      LossChain chain(loss, reader, uploadAs(DataType::FP32, {2, 2}, std::vector<float>(4)),
                                      uploadAs(DataType::FP32, {2, 2}, std::vector<float>(4)));
                  }),
                  "CustomLoss loss expression output name mismatch. Expected {total}, got {loss}.");
    }
    {
        // Labels {2, 1} could broadcast against {2, 2}, so they have to be refused explicitly.
        // Just the common prefix of the message is compared.
        MeanAbsoluteError loss(DataType::FP32);
        CallLog log;
        ProbeLayer reader("rawLossReader", log);
        EXPECT_TRUE(startsWith(thrownText([&] {
                                   LossChain chain(loss, reader, uploadAs(DataType::FP32, {2, 2}, std::vector<float>(4)),
                                                   uploadAs(DataType::FP32, {2, 1}, std::vector<float>(2)));
                               }),
                               "Vexa check failed: "));
    }
    {
        BinaryCrossEntropy loss(DataType::FP32);
        CallLog log;
        ProbeLayer reader("rawLossReader", log);
        // The contents are left unset, since the label type is refused before a batch reads them.
        Tensor int64Labels(gpu0(), TensorDescriptor(DataType::INT64, {2, 1}));
        EXPECT_TRUE(startsWith(thrownText([&] {
                                   LossChain chain(loss, reader, uploadAs(DataType::FP32, {2, 1}, std::vector<float>(2)),
                                                   int64Labels);
                               }),
                               "Unsupported BinaryCrossEntropy label dtype: "));
    }
}

TEST(LossExpression, AWeightNeedsTheOutputsType) {
    // Applying the weight succeeds although the type list names another output. The lookup for
    // 'loss' is made in build(), which is why the exception is expected there.
    const DynamicExpression weighted =
        applyLossWeightToDynamicExpression(MeanSquaredError::makeForwardExpression(DataType::FP32), {{"other", DataType::FP32}},
                                           2.0f, "Test loss");
    Stream stream(0);
    const std::unordered_map<std::string, Tensor> inputs = {
        {"predictions", uploadAs(DataType::FP32, {2}, {1, 2})}, {"labels", uploadAs(DataType::FP32, {2}, {1, 2})}};
    EXPECT_EQ(thrownText([&] { weighted.build(inputs, {}, stream); }), "Test loss is missing output dtype for 'loss'.");
    // A weight that is not finite is refused at once, before the empty type list matters, and the
    // message does not carry the given prefix "x".
    EXPECT_EQ(thrownText([] {
                  applyLossWeightToDynamicExpression(MeanSquaredError::makeForwardExpression(DataType::FP32), {}, std::nanf(""), "x");
              }),
              "Loss weight must be finite.");
}
