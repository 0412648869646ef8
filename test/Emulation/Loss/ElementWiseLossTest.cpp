// Absolute, squared and percentage error: worked values per element type, and counts that end inside
// a block or a vector group, with nothing written past the last element.
#include "LossTestSupport.h"

#include "Utilities/TensorOperations/Loss/ElementWiseLosses.h"

#include <cmath>

namespace LossTest {
namespace {

// Runs three per-element losses through one helper that uploads labels and predictions, launches
// the kernel picked by the enum, and returns loss and gradient as float vectors. The tests compare
// these with hand-worked numbers or with the same formula computed on the host. Label, prediction
// and loss types vary independently, which brings out conversion, rounding and overflow effects.
// Each run also checks the guards of both output buffers.
enum class Loss { Absolute, Squared, Percentage };

// L, P and O are the label, prediction and loss element types; the gradient takes P, whatever the
// loss type is. The number of labels sets the count, so predictions must hold as many. Only the
// percentage loss receives maxMagnitude.
template <typename L, typename P, typename O>
void runElementWise(Loss kind, const std::vector<L> &labels, const std::vector<P> &predictions,
                    std::vector<float> &loss, std::vector<float> &gradient, Stream stream,
                    float maxMagnitude = 1000.0f) {
    DeviceBuffer<L> labelBuffer(labels);
    DeviceBuffer<P> predictionBuffer(predictions);
    DeviceBuffer<O> lossBuffer(labels.size());
    DeviceBuffer<P> gradientBuffer(labels.size());
    const uint32_t n = static_cast<uint32_t>(labels.size());
    // The two size arguments come as n, 1 for two of the losses and as 1, n for the squared one.
    // Either way n separate results are expected.
    if (kind == Loss::Absolute)
        launchMeanAbsoluteError<L, P, O>(labelBuffer.get(), predictionBuffer.get(), lossBuffer.get(),
                                         gradientBuffer.get(), n, 1, true, stream);
    else if (kind == Loss::Squared)
        launchMeanSquaredError<L, P, O>(labelBuffer.get(), predictionBuffer.get(), lossBuffer.get(),
                                        gradientBuffer.get(), 1, n, true, stream);
    else
        launchMeanAbsolutePercentageError<L, P, O>(labelBuffer.get(), predictionBuffer.get(), lossBuffer.get(),
                                                   gradientBuffer.get(), n, 1, true, stream, 1e-4f, maxMagnitude);
    // The results are appended below, so the vectors are emptied first and a caller can reuse them
    // from run to run.
    loss.clear();
    gradient.clear();
    for (O value : lossBuffer.read())
        loss.push_back(asFloat(value));
    for (P value : gradientBuffer.read())
        gradient.push_back(asFloat(value));
    EXPECT_TRUE(lossBuffer.guardIntact());
    EXPECT_TRUE(gradientBuffer.guardIntact());
}

TEST_F(LossFixture, AbsoluteAndSquaredErrorWorkedValues) {
    std::vector<float> loss, gradient;
    // With d = prediction - label the loss is d * d and the gradient 2 * d: d = 0.5 gives 0.25 and
    // 1, d = -2 gives 4 and -4.
    runElementWise<float, float, float>(Loss::Squared, {1, 2}, {1.5f, 0}, loss, gradient, stream);
    EXPECT_EQ(loss, (std::vector<float>{0.25f, 4}));
    EXPECT_EQ(gradient, (std::vector<float>{1, -4}));
    // A true label counts as 1, so d = 0.25 - 1 = -0.75.
    runElementWise<bool, float, float>(Loss::Squared, {true}, {0.25f}, loss, gradient, stream);
    EXPECT_EQ(loss[0], 0.5625f);
    EXPECT_EQ(gradient[0], -1.5f);
    // The label must keep its sign: d = 1 - (-3) = 4, hence 16 and 8.
    runElementWise<int8_t, float, float>(Loss::Squared, {-3}, {1.0f}, loss, gradient, stream);
    EXPECT_EQ(loss[0], 16.0f);
    EXPECT_EQ(gradient[0], 8.0f);
    // fp16 prediction 300: the fp16 loss overflows, the fp32 one does not; the gradient is 600.
    runElementWise<float, __half, __half>(Loss::Squared, {0}, halves({300}), loss, gradient, stream);
    // 300 squared is 90000, above the largest finite fp16 value, 65504.
    EXPECT_TRUE(std::isinf(loss[0]));
    EXPECT_EQ(gradient[0], 600.0f);
    runElementWise<float, __half, float>(Loss::Squared, {0}, halves({300}), loss, gradient, stream);
    EXPECT_EQ(loss[0], 90000.0f);
    EXPECT_EQ(gradient[0], 600.0f);

    runElementWise<uint32_t, float, float>(Loss::Absolute, {3, 16777217, 5}, {1, 16777216, std::nanf("")}, loss,
                                           gradient, stream);
    // The absolute error's gradient is the sign of prediction - label, here 1 - 3, so -1.
    EXPECT_EQ(loss[0], 2.0f);
    EXPECT_EQ(gradient[0], -1.0f);
    EXPECT_EQ(loss[1], 0.0f);  // the label rounds to 16777216
    EXPECT_EQ(gradient[1], 0.0f);
    // A NaN prediction is neither above nor below its label: the loss carries the NaN on while the
    // gradient stays 0.
    EXPECT_TRUE(std::isnan(loss[2]));
    EXPECT_EQ(gradient[2], 0.0f);
}

TEST_F(LossFixture, PercentageErrorWorkedValues) {
    std::vector<float> loss, gradient;
    // The loss is 100 * |prediction - label| / |label| and the gradient plus or minus 100 /
    // |label|, both limited to 1000. A label smaller than 1e-4 in size is moved out to 1e-4 with
    // its sign kept: -5e-5 acts as -1e-4, so prediction 0 gives loss 100 and a positive gradient.
    // An equal pair gives 0 for both, even at label 0.
    runElementWise<float, float, float>(Loss::Percentage, {2, -2, 3, 1, 0, 0, -5e-5f, 7},
                                        {3, -3, 1, 1.0001f, 0.5f, 0, 0, 7}, loss, gradient, stream);
    const float expectedLoss[] = {50, 50, 66.66667175292969f, 0.010001659393310547f, 1000, 0, 100, 0};
    const float expectedGradient[] = {50, -50, -33.333335876464844f, 99.99999237060547f, 1000, 0, 1000, 0};
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_FLOAT_EQ(loss[i], expectedLoss[i]) << i;
        EXPECT_FLOAT_EQ(gradient[i], expectedGradient[i]) << i;
    }
    // Without the clip the label-0 element keeps its unclipped values.
    runElementWise<float, float, float>(Loss::Percentage, {0}, {0.5f}, loss, gradient, stream, 0.0f);
    // Label 0 acts as 1e-4, so the loss is 100 * (0.5 - 1e-4) / 1e-4 = 499900.
    EXPECT_NEAR(loss[0], 4.999e5f, 1e2f);
    // fp16 arithmetic for fp16 predictions and loss.
    runElementWise<__half, __half, __half>(Loss::Percentage, halves({2, 3}), halves({3, 1}), loss, gradient, stream);
    EXPECT_EQ(loss[0], 50.0f);
    EXPECT_EQ(gradient[0], 50.0f);
    // Neighbouring fp16 values are 0.0625 apart near 66 and 0.03125 apart near 33, so each
    // tolerance allows one rounding step either way.
    EXPECT_NEAR(loss[1], 66.625f, 0.07f);
    EXPECT_NEAR(gradient[1], -33.3125f, 0.04f);
}

TEST_F(LossFixture, ElementWiseLossesWriteExactlyTheirElements) {
    for (size_t n : {size_t{1}, size_t{5}, size_t{300}, size_t{1025}, size_t{3001}}) {
        SCOPED_TRACE(n);
        std::vector<float> labels(n), predictions(n);
        for (size_t i = 0; i < n; ++i) {
            // The periods 13 and 7 share no factor, so a label and prediction pair recurs only
            // after 91 elements and a shifted result shows up. All values are small multiples of
            // 0.5, exact in fp16 too, which permits exact comparison. For i = 20 the label is 7,
            // the prediction 6.5, the squared loss 0.25 and the gradient -1.
            labels[i] = float(i % 13);
            predictions[i] = float(i % 7) + 0.5f;
        }
        std::vector<float> loss, gradient;
        runElementWise<float, float, float>(Loss::Squared, labels, predictions, loss, gradient, stream);
        for (size_t i = 0; i < n; ++i) {
            const float d = predictions[i] - labels[i];
            ASSERT_EQ(loss[i], d * d) << i;
            ASSERT_EQ(gradient[i], 2 * d) << i;
        }
        std::vector<__half> halfLabels = halves(labels), halfPredictions = halves(predictions);
        runElementWise<__half, __half, __half>(Loss::Absolute, halfLabels, halfPredictions, loss, gradient, stream);
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(loss[i], std::fabs(predictions[i] - labels[i])) << i;
    }
}

}  // namespace
}  // namespace LossTest
