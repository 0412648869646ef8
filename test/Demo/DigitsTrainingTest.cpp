// The demo's main job, smaller: two epochs of the example network on the real digits through the
// trainer; the loss falls, the validation accuracy is far above chance, the trainer's figures for
// the validation phase are those of the whole split (not of its last, partial batch), and the
// reloaded network predicts exactly what the trained one does.
#include "demo/DigitsDataset.h"
#include "demo/DigitsTraining.h"

#include "test/Data/DataTestFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

using namespace VexaDemo;

TEST(DigitsTraining, TwoEpochsLearnTheDigits) {
    if (!std::filesystem::exists(DIGITS_CSV_PATH))
        GTEST_SKIP() << "The digits are not installed (scripts/setup installs them).";
    VexaTest::TemporaryFolder folder;
    const DigitsExamples digits = loadDigits(DIGITS_CSV_PATH);
    const auto dataset = writeDigitsDataset(digits, folder.path() / "digits");
    const auto splits = splitDigits(*dataset, 20270101, 0.8);
    const DigitsTrainingOutcome outcome = trainDigits(dataset, splits, 2, folder.path() / "saved");
    EXPECT_LT(outcome.lastEpochLoss, outcome.firstEpochLoss);
    EXPECT_GT(outcome.validationAccuracy, 0.5) << "chance is 0.1";
    EXPECT_TRUE(outcome.reloadedPredictionsEqual);
    // Reported with many batches in flight: each batch's accuracy belongs to it only if no later
    // batch's labels or predictions overwrote the ones the metric read.
    ASSERT_TRUE(outcome.reportedTrainingAccuracy.has_value());
    EXPECT_GT(*outcome.reportedTrainingAccuracy, 0.5);
    // The last validation pass ran on the weights the demo then counted from: over the 359 images
    // its accuracy is the counted one, one tie apart at most. The last batch holds 7 images, so the
    // figures of that batch alone would be far off.
    ASSERT_EQ(outcome.validationExamples, splits.getValidation("validate").size());
    ASSERT_TRUE(outcome.reportedValidationAccuracy.has_value());
    EXPECT_LE(std::fabs(*outcome.reportedValidationAccuracy - outcome.validationAccuracy) * double(outcome.validationExamples),
              1.0);
    ASSERT_TRUE(outcome.reportedValidationLoss.has_value());
    EXPECT_TRUE(std::isfinite(*outcome.reportedValidationLoss));
    EXPECT_LT(*outcome.reportedValidationLoss, outcome.firstEpochLoss);
    std::printf("validation accuracy after two epochs: %.4f\n", outcome.validationAccuracy);
}
