// Binary and categorical cross-entropy: the worked values of each kernel, the weighting, the label
// kinds, and a multi-block case against a host reference.
#include "LossTestSupport.h"

#include "Support/ThrownText.h"
#include "Utilities/TensorOperations/Loss/CrossEntropyLoss.h"

#include <cmath>
#include <random>
#include <string>

namespace LossTest {
namespace {

using VexaTest::isFailedCheck;
using VexaTest::thrownText;

// Runs the element-wise cross-entropy launcher on small worked cases and on random batches that
// span several blocks, then compares loss and gradient element by element. The two helpers upload
// labels and predictions, launch, read both outputs back into the caller's vectors and check the
// guards of the output buffers. Small cases compare with fixed numbers or logarithms, while the
// large categorical ones recompute each element on the host. The last test expects the launcher to
// throw.
template <typename L, typename P, typename O>
void runBinary(const std::vector<L> &labels, const std::vector<P> &predictions, std::vector<O> &loss,
               std::vector<P> &gradient, uint32_t scaling, float weight, Stream stream) {
    DeviceBuffer<L> labelBuffer(labels);
    DeviceBuffer<P> predictionBuffer(predictions);
    DeviceBuffer<O> lossBuffer(labels.size());
    DeviceBuffer<P> gradientBuffer(labels.size());
    launchElementWiseCrossEntropyLoss<L, P, O>(labelBuffer.get(), predictionBuffer.get(), lossBuffer.get(),
                                               gradientBuffer.get(), 2, static_cast<uint32_t>(labels.size()), true,
                                               scaling, weight, CrossEntropyLossType::BINARY, false, stream);
    loss = lossBuffer.read();
    gradient = gradientBuffer.read();
    EXPECT_TRUE(lossBuffer.guardIntact());
    EXPECT_TRUE(gradientBuffer.guardIntact());
}

TEST_F(LossFixture, BinaryCrossEntropyClampsOneSideAndTakesTheLogitGradient) {
    const float nan = std::nanf("");
    // (label, prediction) -> (loss, gradient) in fp32.
    const std::vector<float> labels{1, 0, 1, 0, 0.3f, -0.0f, 1, 0};
    // The first two pairs hit the limits: label 1 at prediction 0 gives -ln(1e-36) = 82.893, and
    // label 0 at prediction 1 gives 23 ln 2 = 15.942, so 1 - p is held at 2^-23. Each limit works
    // on one side: prediction 2 with label 1 is used as it stands, for a loss of -ln 2, and so is
    // -1 with label 0.
    const std::vector<float> predictions{0, 1, nan, INFINITY, 0.5f, 0.5f, 2, -1};
    std::vector<float> loss, gradient;
    runBinary<float, float, float>(labels, predictions, loss, gradient, 1, 1.0f, stream);
    // A NaN or infinite prediction is a broken model: its loss is NaN, not the floor's; its gradient
    // treats it as 0.
    const float expectedLoss[] = {82.89306f, 15.942385f, nan, nan, 0.6931472f, 0.6931472f, -0.6931472f,
                                  -0.6931472f};
    // The gradient is the prediction minus a label taken as 0 or 1. A label of 0.3 counts as 1, so
    // prediction 0.5 gives -0.5 and not 0.2, while -0.0 counts as 0 and gives 0.5. The limits of
    // the loss do not apply: prediction 2 with label 1 gives 1.
    const float expectedGradient[] = {-1, 1, -1, 0, -0.5f, 0.5f, 1, -1};
    for (size_t i = 0; i < labels.size(); ++i) {
        if (std::isnan(expectedLoss[i]))
            EXPECT_TRUE(std::isnan(loss[i])) << i << ": " << loss[i];
        else
            EXPECT_NEAR(loss[i], expectedLoss[i], 1e-4f) << i;
        EXPECT_EQ(gradient[i], expectedGradient[i]) << i;
    }
    // fp16 predictions: their own bounds; an fp16 loss rounds.
    std::vector<__half> halfLoss, halfGradient;
    runBinary<uint8_t, __half, __half>({1, 0}, halves({0, 1}), halfLoss, halfGradient, 1, 1.0f, stream);
    // The fp32 floor of 1e-36 would round to 0 in fp16, so the floor here is higher and the loss
    // far below 82.893.
    EXPECT_EQ(asFloat(halfLoss[0]), 9.6875f);
    // With 1 - p held at 2^-11 the loss is 11 ln 2 = 7.6246, which rounds to 7.625 because fp16
    // values between 4 and 8 lie 1/256 apart.
    EXPECT_EQ(asFloat(halfLoss[1]), 7.625f);
}

TEST_F(LossFixture, BinaryCrossEntropyAppliesScalingToTheGradientAndWeightToBoth) {
    std::vector<float> loss, gradient;
    // Label 7 counts as 1, so the gradients are (0.25 - 1) * 4 = -3 and 0.25 * 4 = 1, while the
    // loss stays at -ln 0.25.
    runBinary<uint32_t, float, float>({7, 0}, {0.25f, 0.25f}, loss, gradient, 4, 1.0f, stream);
    EXPECT_EQ(gradient[0], -3.0f);
    EXPECT_EQ(gradient[1], 1.0f);
    EXPECT_NEAR(loss[0], -std::log(0.25f), 1e-6f);
    runBinary<uint32_t, float, float>({7, 0}, {0.25f, 0.25f}, loss, gradient, 1, 0.5f, stream);
    EXPECT_EQ(gradient[0], -0.375f);
    EXPECT_NEAR(loss[0], -0.5f * std::log(0.25f), 1e-6f);
    EXPECT_NEAR(loss[1], -0.5f * std::log(0.75f), 1e-6f);
}

// The row count is predictions.size() / numClasses, so predictions must hold whole rows. Labels
// need one entry per prediction when one-hot, but one per row when indexLabels is set.
template <typename L>
void runCategorical(const std::vector<L> &labels, const std::vector<float> &predictions, uint32_t numClasses,
                    bool indexLabels, float weight, std::vector<float> &loss, std::vector<float> &gradient,
                    Stream stream) {
    DeviceBuffer<L> labelBuffer(labels);
    DeviceBuffer<float> predictionBuffer(predictions);
    DeviceBuffer<float> lossBuffer(predictions.size());
    DeviceBuffer<float> gradientBuffer(predictions.size());
    launchElementWiseCrossEntropyLoss<L, float, float>(
        labelBuffer.get(), predictionBuffer.get(), lossBuffer.get(), gradientBuffer.get(), numClasses,
        static_cast<uint32_t>(predictions.size() / numClasses), true, 1, weight, CrossEntropyLossType::CATEGORICAL,
        indexLabels, stream);
    loss = lossBuffer.read();
    gradient = gradientBuffer.read();
    EXPECT_TRUE(lossBuffer.guardIntact());
    EXPECT_TRUE(gradientBuffer.guardIntact());
}

TEST_F(LossFixture, CategoricalCrossEntropyOverOneHotAndClassIndexLabels) {
    const std::vector<float> predictions{0.2f, 0.7f, 0.1f, 0.5f, 0.25f, 0.25f};
    std::vector<float> loss, gradient;
    runCategorical<float>({0, 1, 0, 1, 0, 0}, predictions, 3, false, 1.0f, loss, gradient, stream);
    const std::vector<float> expectedLoss{0, 0.356675f, 0, 0.693147f, 0, 0};
    const std::vector<float> expectedGradient{0.2f, -0.3f, 0.1f, -0.5f, 0.25f, 0.25f};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_NEAR(loss[i], expectedLoss[i], 1e-6f);
        EXPECT_NEAR(gradient[i], expectedGradient[i], 1e-6f);
    }
    // Indices 1 and 0 name the same targets as the one-hot rows above, so the same expected values
    // serve both label kinds.
    runCategorical<uint8_t>({1, 0}, predictions, 3, true, 1.0f, loss, gradient, stream);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_NEAR(loss[i], expectedLoss[i], 1e-6f);
        EXPECT_NEAR(gradient[i], expectedGradient[i], 1e-6f);
    }
    // An index at numClasses: zero loss, gradient = predictions; a weight of 0.5 halves both.
    runCategorical<uint16_t>({3, 0}, predictions, 3, true, 0.5f, loss, gradient, stream);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(loss[i], 0.0f);
        EXPECT_NEAR(gradient[i], 0.5f * predictions[i], 1e-7f);
    }
    EXPECT_NEAR(loss[3], 0.5f * 0.693147f, 1e-6f);
}

TEST_F(LossFixture, CategoricalCrossEntropyOfABrokenPredictionIsNaNWhileTheFloorKeepsFiniteOnesFinite) {
    // Row 0 is finite with a 0 at its label (the floor applies); rows 1 and 2 hold an infinity and a
    // NaN, at the label and away from it. Both label kinds give NaN there, and only there.
    const float nan = std::nanf("");
    // The infinity at element 3 and the NaN at element 8 both meet a zero label below, where a
    // finite prediction would give zero loss, so the NaN expected there comes from the prediction
    // alone. The targets of those rows, elements 4 and 7, must stay finite: a broken value does
    // not spread along its row.
    const std::vector<float> predictions{0.0f, 1.0f, 0.0f, INFINITY, 0.5f, 0.5f, 0.25f, 0.75f, nan};
    const std::vector<bool> broken{false, false, false, true, false, false, false, false, true};
    std::vector<float> loss, gradient;
    // Loss and gradient are captured by reference, so each call judges the run just before it.
    const auto expectBrokenOnly = [&](const char *labelKind) {
        for (size_t i = 0; i < predictions.size(); ++i)
            EXPECT_EQ(std::isnan(loss[i]), broken[i]) << labelKind << " element " << i << ": " << loss[i];
        EXPECT_NEAR(loss[0], 82.89306f, 1e-4f) << labelKind;
        EXPECT_EQ(gradient[3], 0.0f) << labelKind;  // the gradient treats the broken value as 0
    };
    runCategorical<float>({1, 0, 0, 0, 1, 0, 0, 1, 0}, predictions, 3, false, 1.0f, loss, gradient, stream);
    expectBrokenOnly("one-hot");
    runCategorical<uint8_t>({0, 1, 1}, predictions, 3, true, 1.0f, loss, gradient, stream);
    expectBrokenOnly("class-index");
}

TEST_F(LossFixture, CategoricalCrossEntropyCoversEveryElementOfSeveralBlocks) {
    constexpr uint32_t numClasses = 7, rows = 431;  // 3017 elements: three blocks and a partial one
    std::mt19937 generator(9);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::vector<float> predictions(numClasses * rows), labels(numClasses * rows);
    for (size_t i = 0; i < predictions.size(); ++i) {
        predictions[i] = uniform(generator);
        // Labels are drawn one by one, so a row may hold several ones or none. The check still
        // holds, because each element's result depends on its own label and prediction.
        labels[i] = uniform(generator) < 0.3f ? 1.0f : 0.0f;
    }
    std::vector<float> loss, gradient;
    runCategorical<float>(labels, predictions, numClasses, false, 1.0f, loss, gradient, stream);
    for (size_t i = 0; i < predictions.size(); ++i) {
        // The floor mirrors the kernel's and also keeps the host from computing 0 * log(0), which
        // is NaN, if a prediction is 0.
        ASSERT_NEAR(loss[i], -labels[i] * std::log(std::max(predictions[i], 1e-36f)), 1e-5f) << i;
        ASSERT_NEAR(gradient[i], predictions[i] - labels[i], 1e-6f) << i;
    }
}

TEST_F(LossFixture, ClassIndexCrossEntropyFindsEachElementsRowAndClassAcrossBlocks) {
    // Each thread's elements lie 256 apart: class counts below, at and above 256, dividing it or not.
    struct Shape {
        uint32_t numClasses, rows;
    };
    std::mt19937 generator(11);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    for (const Shape shape : {Shape{10, 431}, Shape{3, 1400}, Shape{7, 300}, Shape{256, 9}, Shape{300, 7},
                              Shape{1000, 3}}) {
        SCOPED_TRACE(std::to_string(shape.numClasses) + " classes, " + std::to_string(shape.rows) + " rows");
        std::vector<float> predictions(size_t(shape.numClasses) * shape.rows);
        for (float &p : predictions)
            p = uniform(generator);
        std::vector<uint16_t> labels(shape.rows);
        // The remainder runs from 0 to numClasses inclusive, so some rows have no target: with 10
        // classes, row 4 gets (4 * 7919 + 3) % 11 = 10. The labels are uint16_t because the larger
        // shapes need values above 255.
        for (uint32_t r = 0; r < shape.rows; ++r)
            labels[r] = static_cast<uint16_t>((r * 7919u + 3u) % (shape.numClasses + 1));  // some at numClasses
        std::vector<float> loss, gradient;
        runCategorical<uint16_t>(labels, predictions, shape.numClasses, true, 1.0f, loss, gradient, stream);
        for (size_t i = 0; i < predictions.size(); ++i) {
            // The quotient is the element's row and the remainder its class. A label equal to
            // numClasses matches no remainder, so that row expects zero loss and a gradient equal
            // to its predictions.
            const bool target = i % shape.numClasses == labels[i / shape.numClasses];
            ASSERT_NEAR(loss[i], target ? -std::log(std::max(predictions[i], 1e-36f)) : 0.0f, 1e-5f) << i;
            ASSERT_NEAR(gradient[i], predictions[i] - (target ? 1.0f : 0.0f), 1e-6f) << i;
        }
    }
}

// The pointers are host addresses of a single float, which is enough because both calls must throw
// before a kernel uses them.
TEST_F(LossFixture, CrossEntropyDispatchRefusesUnknownTypesAndFloatClassIndices) {
    float value = 0;
    EXPECT_TRUE(isFailedCheck(thrownText([&] {
                                  launchElementWiseCrossEntropyLoss<float, float, float>(
                                      &value, &value, &value, &value, 2, 1, true, 1, 1.0f,
                                      static_cast<CrossEntropyLossType>(106), false, stream);
                              }),
                              "crossEntropyLossType == CrossEntropyLossType::BINARY || crossEntropyLossType == "
                              "CrossEntropyLossType::CATEGORICAL"));
    // Float labels are accepted as one-hot values but not as class indices. The message is matched
    // by its beginning, as more text follows the final "at".
    EXPECT_TRUE(VexaTest::startsWith(thrownText([&] {
                                         launchElementWiseCrossEntropyLoss<float, float, float>(
                                             &value, &value, &value, &value, 2, 1, true, 1, 1.0f,
                                             CrossEntropyLossType::CATEGORICAL, true, stream);
                                     }),
                                     "Vexa reached code that should be unreachable at "));
}

}  // namespace
}  // namespace LossTest
