/*
 * Pins the default values of a run request and the sharing rules of its cancellation token.
 * Callers that set only a few fields depend on these defaults, so changing one changes their runs.
 * Copying a request copies the token but not the flag behind it, which is how a cancellation
 * reaches a request that was copied earlier.
 */
#include "DeepLearning/Api/Training/TrainingRunRequest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace Vexa;

TEST(TrainingRunRequest, DefaultsDescribeOneFitEpochWithTheDefaultPopulation) {
    const TrainingRunRequest request;
    EXPECT_EQ(request.epochs, 1u);
    EXPECT_EQ(request.executionMode, TrainingRunExecutionMode::FIT);
    EXPECT_EQ(request.evaluationExampleType, ExampleType::VALIDATE);
    EXPECT_EQ(request.evaluationPhase, TrainingEventPhase::VALIDATE);
    EXPECT_EQ(request.defaultValidationPopulation, "validate");
    // A default request already has a flag, so it can be cancelled without any setup.
    EXPECT_NE(request.cancellationToken.getFlag(), nullptr);
    EXPECT_FALSE(request.cancellationToken.isCancellationRequested());
    EXPECT_EQ(request.placedNetworkOut, nullptr);
    EXPECT_EQ(request.selectedEpochOut, nullptr);
    EXPECT_EQ(request.elapsedSecondsOut, nullptr);
    EXPECT_FALSE(request.saveModelDir.has_value());
    EXPECT_FALSE(request.saveModelOverwrite);
    EXPECT_EQ(request.checkBestModelEveryEpochs, 0u);
    EXPECT_EQ(request.firstModelSelectionEpoch, 0u);
    EXPECT_FALSE(request.maxTrainingBatchesPerEpoch.has_value());
    EXPECT_EQ(request.initialCompletedEpochs, 0u);
    EXPECT_EQ(request.initialElapsedSeconds, 0.0);
    // No score function is set, so the test on the member itself must be false.
    EXPECT_FALSE(request.modelSelectionScore.scoreFunction);

    const TrainingRuntimeConfig &config = request.runtimeConfig;
    EXPECT_EQ(config.maxInFlightBatches, 32u);
    EXPECT_EQ(config.statsIntervalSeconds, 10.0);
    EXPECT_EQ(config.requestedStatNames, std::set<std::string>{"loss"});
    EXPECT_EQ(config.outputMode, LineStatsOutputMode::Stdout);
    EXPECT_EQ(config.colorMode, LineStatsColorMode::Auto);
    EXPECT_FALSE(config.nsightSystemsProfile.has_value());
}

TEST(TrainingCancellationToken, CopiesShareTheFlagAndAFlaglessTokenNeverCancels) {
    TrainingRunRequest request;
    // The copy is made before cancellation is requested, so the later throw can only come from the
    // shared flag.
    const TrainingRunRequest copy = request;
    EXPECT_NO_THROW(copy.cancellationToken.throwIfCancellationRequested("Training cancelled."));
    request.cancellationToken.requestCancellation();
    try {
        copy.cancellationToken.throwIfCancellationRequested("Training cancelled.");
        // Reached only if the call above does not throw; without it a missing exception would pass
        // unnoticed.
        FAIL() << "a copied token must see the shared flag";
    } catch (const TrainingCancelled &cancelled) {
        EXPECT_STREQ(cancelled.what(), "Training cancelled.");
    }

    // A token built on a null flag accepts a cancellation request and drops it: it neither reports
    // the request nor throws.
    const TrainingCancellationToken flagless(nullptr);
    flagless.requestCancellation();
    EXPECT_FALSE(flagless.isCancellationRequested());
    EXPECT_NO_THROW(flagless.throwIfCancellationRequested("Training cancelled."));

    // A fresh request owns a fresh flag.
    EXPECT_FALSE(TrainingRunRequest().cancellationToken.isCancellationRequested());
}
