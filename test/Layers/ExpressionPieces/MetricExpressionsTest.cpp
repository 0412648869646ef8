// The weighted-mean and categorical-accuracy metric expressions through the fused pipeline.
#include "DeepLearning/Implementation/Layers/Metrics/CategoricalAccuracyExpression.h"
#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetricDetail.h"
#include "ExpressionPiecesSupport.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

namespace {

using namespace VexaImplementation;
using namespace ExpressionPiecesTest;

// Builds the expression for these concrete inputs, stamps the result on a fresh stream and runs it
// once, returning the outputs keyed by name. Names, shapes and data types are checked in the build
// step, which is why the refusal tests below call only build and never get as far as a stamp.
TensorMap buildAndRun(const DynamicExpression &expression, const TensorMap &inputs) {
    Stream stream(0);
    const StampedExecutionPlan plan = expression.build(inputs, {}, stream).stamp(stream);
    plan.runOn(stream);
    return plan.getOutputs();
}

// The weights and the mask hold three entries each, one for every row of the fixed values 1, 2, 3.
// The metric is the numerator divided by the denominator, except that a zero denominator must give
// 0.
struct WeightedMeanCase {
    std::vector<float> weights, mask;
    float metric, numerator, denominator;
};

// The mask has to drop a row from both sums. Masking out the third row leaves 1·1 + 2·1 = 3 over
// weight 2, so 1.5. All-zero weights and an all-zero mask both end in 0 over 0, which must come
// out as 0 and not as NaN.
TEST(WeightedMeanExpression, WeightedMeanWithMaskAndZeroWeights) {
    // Values 1, 2, 3: 1·1 + 2·1 + 3·2 = 9 over weight 4.
    const std::vector<WeightedMeanCase> cases = {
        {{1, 1, 2}, {1, 1, 1}, 2.25f, 9, 4},
        {{1, 1, 2}, {1, 1, 0}, 1.5f, 3, 2},
        {{0, 0, 0}, {1, 1, 1}, 0, 0, 0},
        {{1, 1, 2}, {0, 0, 0}, 0, 0, 0},
    };
    for (const WeightedMeanCase &c : cases) {
        // The weights go in as fp16 beside fp32 values, so each case also covers the conversion to
        // the fp32 arithmetic.
        const TensorMap outputs = buildAndRun(ReductionMetricDetail::makeWeightedMeanExpression(),
                                              {{"values", fp32Tensor({3, 1}, {1, 2, 3})},
                                               {"weights", fp16Tensor({3, 1}, c.weights)},
                                               {"__vexa_batch_validity_mask", fp32Tensor({3, 1}, c.mask)}});
        EXPECT_EQ(outputs.at("metric").getDescriptor().getDimensions(), std::vector<uint64_t>{1});
        EXPECT_FLOAT_EQ(readFloats(outputs.at("metric"))[0], c.metric);
        // Both sums are outputs of their own because ratios cannot be averaged across batches. The
        // first two cases together give (9 + 3) / (4 + 2) = 2, while the mean of 2.25 and 1.5
        // would be 1.875.
        EXPECT_FLOAT_EQ(readFloats(outputs.at("__vexa_metric_aggregation_numerator"))[0], c.numerator);
        EXPECT_FLOAT_EQ(readFloats(outputs.at("__vexa_metric_aggregation_denominator"))[0], c.denominator);
    }
}

TEST(WeightedMeanExpression, RefusalsAndAxes) {
    // allAxes lists every axis of the given rank. squeezeAllButOneAxis leaves out the last one, so
    // rank 2 gives {0}, and ranks 1 and 0 both give an empty list.
    EXPECT_EQ(ReductionMetricDetail::allAxes(3), (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(ReductionMetricDetail::squeezeAllButOneAxis(2), (std::vector<uint64_t>{0}));
    EXPECT_TRUE(ReductionMetricDetail::squeezeAllButOneAxis(1).empty());
    EXPECT_TRUE(ReductionMetricDetail::squeezeAllButOneAxis(0).empty());

    const DynamicExpression expression = ReductionMetricDetail::makeWeightedMeanExpression();
    Stream stream(0);
    const Tensor values = fp32Tensor({2}, {1, 2});
    // The build checks the input names before the builder runs.
    EXPECT_EQ(VexaTest::thrownText([&] { expression.build({{"values", values}}, {}, stream); }),
              "DynamicExpression input name mismatch. Expected {__vexa_batch_validity_mask, values, weights}, got {values}.");
    // The map is taken by value, so adding the mask changes only the lambda's copy. With the mask
    // present the name check passes and the builder's own checks are reached.
    auto text = [&](TensorMap inputs) {
        inputs.emplace("__vexa_batch_validity_mask", fp32Tensor({2}, {1, 1}));
        return VexaTest::thrownText([&] { expression.build(inputs, {}, stream); });
    };
    // A single weight is not broadcast over two values; the shapes must be equal.
    EXPECT_TRUE(VexaTest::isFailedCheck(text({{"values", values}, {"weights", fp32Tensor({1}, {1})}}),
                                        "valueDims == weightDims"));
    // The shape is right this time, so only the integer type is left to be refused.
    EXPECT_EQ(text({{"values", values}, {"weights", VexaTest::deviceTensor(DataType::INT32, {2}, std::vector<int32_t>{1, 1})}}),
              "Unsupported WeightedMean weights dtype: int32. Supported dtypes are fp8_e4m3, fp8_e5m2, fp16, bf16, "
              "and fp32. Reduction metric arithmetic and output use fp32.");
}

// The largest prediction picks the class: class 1 in the first row and class 0 in the second. Both
// labels name class 1, so one of two rows is right and the accuracy is 0.5.
TEST(CategoricalAccuracyExpression, BothLabelFormsAndMaskedRows) {
    const Tensor predictions = fp32Tensor({2, 2}, {0.1f, 0.9f, 0.8f, 0.2f});
    // One-hot labels have the shape of the predictions, while index labels have one integer per
    // row. Both tensors name the same classes, so the two forms must agree under the same mask.
    const Tensor oneHot = fp32Tensor({2, 2}, {0, 1, 0, 1});
    const Tensor indices = VexaTest::deviceTensor(DataType::UINT8, {2, 1}, std::vector<uint8_t>{1, 1});
    struct Case {
        Tensor labels;
        std::vector<float> mask;
        float accuracy;
    };
    // The second row is wrong: masking it out leaves only the correct first row; with no valid row
    // the accuracy is 0.
    const std::vector<Case> cases = {{oneHot, {1, 1}, 0.5f}, {indices, {1, 1}, 0.5f}, {oneHot, {1, 0}, 1.0f},
                                     {indices, {0, 1}, 0.0f}, {oneHot, {0, 0}, 0.0f}};
    for (const Case &c : cases) {
        const TensorMap outputs = buildAndRun(CategoricalAccuracyDetail::makeExpression(),
                                              {{"predictions", predictions},
                                               {"labels", c.labels},
                                               {"__vexa_batch_validity_mask", fp32Tensor({2, 1}, c.mask)}});
        // Unlike the weighted mean, this expression gives the metric alone, without a numerator
        // and denominator.
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_EQ(outputs.at("metric").getDescriptor().getDimensions(), std::vector<uint64_t>{1});
        EXPECT_FLOAT_EQ(readFloats(outputs.at("metric"))[0], c.accuracy);
    }
}

TEST(CategoricalAccuracyExpression, Refusals) {
    const DynamicExpression expression = CategoricalAccuracyDetail::makeExpression();
    Stream stream(0);
    const Tensor predictions = fp32Tensor({2, 2}, {0, 1, 1, 0});
    // The build checks the input names before the builder runs.
    EXPECT_EQ(VexaTest::thrownText([&] { expression.build({{"predictions", predictions}}, {}, stream); }),
              "DynamicExpression input name mismatch. Expected {__vexa_batch_validity_mask, labels, predictions}, got "
              "{predictions}.");
    // The mask has one entry per row, {2, 1}, whatever the number of classes.
    auto text = [&](TensorMap inputs) {
        inputs.emplace("__vexa_batch_validity_mask", fp32Tensor({2, 1}, {1, 1}));
        return VexaTest::thrownText([&] { expression.build(inputs, {}, stream); });
    };
    // With a single column the largest prediction would always be class 0, so at least two classes
    // are required.
    EXPECT_TRUE(VexaTest::isFailedCheck(text({{"predictions", fp32Tensor({2, 1}, {0, 1})}, {"labels", predictions}}),
                                        "predictionDims[1] >= 2"));
    // fp32 is no class-index type, int64 no per-class type.
    EXPECT_TRUE(VexaTest::isFailedCheck(text({{"predictions", predictions}, {"labels", fp32Tensor({2, 1}, {0, 1})}}),
                                        "perClassLabels ^ classIndexLabels"));
    // The condition is an exclusive or: labels must match exactly one of the two forms. Here the
    // shape fits per-class labels but the type does not, so neither side holds.
    EXPECT_TRUE(VexaTest::isFailedCheck(
        text({{"predictions", predictions}, {"labels", VexaTest::deviceTensor(DataType::INT64, {2, 2}, std::vector<int64_t>{0, 1, 1, 0})}}),
        "perClassLabels ^ classIndexLabels"));
}

}  // namespace
