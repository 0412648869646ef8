/*
 * Checks how a trainer repeats a fit whose training loss improves too little or turns non-finite,
 * and what it reports once the restarts run out. A scripted executor plays one prepared list of
 * batch events per attempt into the observer it is given; a failed check throws out of that
 * replay, and the trainer either starts the next attempt or gives up. The tests then compare the
 * recorded requests, the result and the state left in the trainer. Further tests cover the attempt
 * observer on its own, number formatting, batch size reduction, cancellation and early completion
 * policies.
 */
#include "DeepLearning/Api/Training/Trainer.h"
#include "DeepLearning/Api/Training/TrainerRestarts.h"
#include "DeepLearning/Api/Training/TrainerRunSupport.h"
#include "Support/ThrownText.h"
#include "Training/Programs/ProgramTestNetworks.h"
#include "Training/Trainer/TrainerTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Vexa;
using namespace TrainerTest;
using VexaTest::thrownText;

namespace {

// The percentage is measured against the first step's loss: with 50 and a first loss of 2, the
// epoch loss must be at most 2 * (1 - 0.5) = 1.
TrainingRestartPolicy condition(uint32_t checkEpochs, double percentage, uint32_t maxRestarts) {
    TrainingRestartPolicy policy;
    policy.progress_check_epochs = checkEpochs;
    policy.progress_improvement_min_percentage = percentage;
    policy.max_restarts = maxRestarts;
    return policy;
}

/// One epoch of two training batches (one example each) with the given losses.
ScriptedRun epochOf(double first, double second) {
    // The check uses the mean over the epoch's examples, so losses 1.0 and 0.9 give a check loss
    // of 0.95.
    return {{batchEvent(TrainingEventPhase::TRAIN, 1, first, 1, 2), batchEvent(TrainingEventPhase::TRAIN, 1, second, 2, 2)}};
}

// The executor and observer are shared with the built trainer, so a test can script runs after
// build() and read the recorded requests afterwards.
struct RestartFixture {
    ProgramTest::PhaseNetwork model = ProgramTest::lossNetwork();
    std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();
    std::shared_ptr<CountingObserver> observer = std::make_shared<CountingObserver>();

    Trainer build(std::shared_ptr<const TrainingData> data = trainingData()) const {
        TrainingRuntimeConfig config;
        config.requestedStatNames = {"accuracy"};
        return Trainer::Builder()
            .network(model.network)
            .trainingData(std::move(data))
            .executor(executor)
            .observer(observer)
            .runtimeConfig(config)
            .build();
    }
};

TrainerFitOptions oneEpochWith(std::vector<TrainingRestartPolicy> conditions) {
    TrainerFitOptions options;
    options.epochs = 1;
    options.restartConditions = std::move(conditions);
    return options;
}

}  // namespace

// With max_restarts 0 the failure leaves fit() as an exception, whereas the tests that allow
// restarts get a FAILED result. The numbers follow from losses 1.0 and 0.9: mean 0.95, required
// 1.0 * 0.5 = 0.5, progress (1 - 0.95) / 1 = 5%.
TEST(TrainerRestarts, AConditionWithoutRestartsEndsTheFitAtItsFirstFailedCheck) {
    RestartFixture f;
    Trainer trainer = f.build();
    f.executor->runs = {epochOf(1.0, 0.9)};
    try {
        trainer.fit(oneEpochWith({condition(1, 50.0, 0)}));
        // Without this, a fit that returned normally would skip the checks in the catch block and
        // the test would go on.
        ADD_FAILURE() << "the fit passed";
    } catch (const TrainingRestartConditionExceeded &exceeded) {
        EXPECT_EQ(exceeded.what(),
                  "run 'trainer' failed restart_condition (progress_check_epochs=1 "
                  "progress_improvement_min_percentage=50 max_restarts=0): training loss did not improve by at "
                  "least 50% by epoch 1 across 1 attempt (max_restarts=0). Progress by failed attempt: attempt 1: "
                  "first_step_loss=1 check_epoch=1 check_loss=0.95 required_loss<=0.5 observed_progress=5% " +
                      afterUnfinishedFit(nullptr, false));
    }
    EXPECT_EQ(f.executor->requests.size(), 1u);
    // The exception leaves the executor before it fills the output slots, so the trainer has no
    // placed network and its selected epoch stays 0.
    EXPECT_EQ(trainer.getPlacedNetwork(), nullptr);
    EXPECT_EQ(trainer.getSelectedEpoch(), 0u);
}

// Two restarts mean three attempts, and the message lists each with its own baseline. The second
// has mean (2 + 1.5) / 2 = 1.75 against a required 1, which is 12.5% progress; the third stays at
// 4 and shows 0%.
TEST(TrainerRestarts, ExhaustedRestartsBecomeAFailedRunResultCountingEveryAttempt) {
    RestartFixture f;
    Trainer trainer = f.build();
    // The executor takes one entry per attempt, in this order. A fourth attempt would get a
    // default run without events, so the request count below matters.
    f.executor->runs = {epochOf(1.0, 0.9), epochOf(2.0, 1.5), epochOf(4.0, 4.0)};
    int hookCalls = 0;
    std::vector<TrainingRunStatus> statuses;
    const TrainingRunResult result = trainer.fitTrainingRun(
        "r1", oneEpochWith({}), *f.observer, TrainingCancellationToken(), {condition(1, 50.0, 2)}, {}, {"extra"},
        [&](const std::function<void()> &reserve) {
            ++hookCalls;
            reserve();
        },
        [&](TrainingRunStatus status) { statuses.push_back(status); });
    EXPECT_EQ(result.status, TrainingRunStatus::FAILED);
    EXPECT_EQ(result.exceptionType, "TrainingRestartConditionExceeded");
    EXPECT_EQ(result.errorMessage,
              "run 'r1' failed restart_condition (progress_check_epochs=1 progress_improvement_min_percentage=50 "
              "max_restarts=2): training loss did not improve by at least 50% by epoch 1 across 3 attempts "
              "(max_restarts=2). Progress by failed attempt: attempt 1: first_step_loss=1 check_epoch=1 "
              "check_loss=0.95 required_loss<=0.5 observed_progress=5%; attempt 2: first_step_loss=2 check_epoch=1 "
              "check_loss=1.75 required_loss<=1 observed_progress=12.5%; attempt 3: first_step_loss=4 "
              "check_epoch=1 check_loss=4 required_loss<=2 observed_progress=0% " +
                  afterUnfinishedFit(nullptr, false));
    ASSERT_EQ(f.executor->requests.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const TrainingRunRequest &request = f.executor->requests[i];
        // The startup sequencer goes with the first attempt alone; restarts run without it.
        EXPECT_EQ(static_cast<bool>(request.initialDeviceStartupSequencer), i == 0);
        ASSERT_TRUE(request.statusCallback);
        // The scripted executor never reports a status, so the test calls the callback itself.
        // Three calls give three entries, which shows that every attempt's request is wired to the
        // same caller callback.
        request.statusCallback(TrainingRunStatus::RUNNING);
        // The request combines the configured "accuracy" and the caller's "extra" with "loss",
        // which neither of them asked for.
        EXPECT_EQ(request.runtimeConfig.requestedStatNames, (std::set<std::string>{"accuracy", "extra", "loss"}));
    }
    EXPECT_EQ(statuses.size(), 3u);
    EXPECT_EQ(hookCalls, 0);  // the executor never started up
    EXPECT_TRUE(result.training.has_value());
}

// At 10% the epoch loss may be at most 0.9. The first attempt averages 1.0 and is restarted; the
// second averages (1.0 + 0.2) / 2 = 0.6 and passes.
TEST(TrainerRestarts, TheAttemptThatPassesIsTheOneTheTrainerKeeps) {
    RestartFixture f;
    Trainer trainer = f.build();
    ScriptedRun passing = epochOf(1.0, 0.2);
    // Four epochs instead of the default one make the selected epoch traceable to this run: 0
    // initial epochs + 4 = 4.
    passing.epochsRun = 4;
    f.executor->runs = {epochOf(1.0, 1.0), passing};
    const TrainingRunResult result = trainer.fit(oneEpochWith({condition(1, 10.0, 1)}));
    EXPECT_EQ(result.status, TrainingRunStatus::COMPLETED);
    ASSERT_EQ(f.executor->requests.size(), 2u);
    // A restart begins from the same completed epoch count as the first attempt, not after the
    // failed one.
    EXPECT_EQ(f.executor->requests[1].initialCompletedEpochs, 0u);
    EXPECT_EQ(trainer.getSelectedEpoch(), 4u);
    EXPECT_NE(trainer.getPlacedNetwork(), nullptr);
    // Statistic names added for a request do not leak into the trainer's own configuration.
    EXPECT_EQ(trainer.getRuntimeConfig().requestedStatNames, (std::set<std::string>{"accuracy"}));
}

TEST(TrainerRestarts, NonFiniteLossesRestartUpToTheLargestRestartCount) {
    RestartFixture f;
    Trainer trainer = f.build();
    // The condition never checks in a one-epoch fit but still allows one restart.
    const TrainerFitOptions options = oneEpochWith({condition(5, 10.0, 1)});
    f.executor->runs = {epochOf(1.0, std::nan("")), epochOf(1.0, 0.5)};
    EXPECT_EQ(trainer.fit(options).status, TrainingRunStatus::COMPLETED);

    // Both attempts fail this time, and the message reports the last one: infinity at step 1, not
    // the NaN at step 2 of the first attempt. The network from the completed fit above is still
    // held, so the end of the message is built from it rather than from null.
    f.executor->runs = {epochOf(1.0, std::nan("")), epochOf(std::numeric_limits<double>::infinity(), 1.0)};
    const TrainingRunResult failed = trainer.fit(options);
    EXPECT_EQ(failed.status, TrainingRunStatus::FAILED);
    EXPECT_EQ(failed.exceptionType, "TrainingNonFiniteLossDetected");
    EXPECT_EQ(failed.errorMessage,
              "non-finite training loss detected at epoch 1 step 1: inf Restart policy exhausted after 2 failed "
              "attempts (max_restarts=1). " +
                  afterUnfinishedFit(trainer.getPlacedNetwork(), false));
}

TEST(TrainerRestarts, TheProgressCheckRunsOnceOnTheLastBatchOfItsAttemptEpoch) {
    struct Case {
        double first, epochLoss, percentage;
        std::string outcome;
    };
    // A loss exactly at the limit passes, as in the last case: 4 * (1 - 0.75) = 1. A first loss of
    // 0 allows nothing above 0, and any rise from it counts as minus infinity percent.
    const std::vector<Case> cases = {
        {0.0, 0.0, 100.0, "passed"},
        {0.0, 0.5, 0.0, "attempt 1: first_step_loss=0 check_epoch=1 check_loss=0.5 required_loss<=0 "
                        "observed_progress=-inf%"},
        {2.0, 2.0, 0.0, "passed"},
        {2.0, 2.5, 0.0, "attempt 1: first_step_loss=2 check_epoch=1 check_loss=2.5 required_loss<=2 "
                        "observed_progress=-25%"},
        {4.0, 1.0, 75.0, "passed"},
    };
    for (const Case &c : cases) {
        CountingObserver wrapped;
        const TrainingRestartPolicy policy = condition(1, c.percentage, 0);
        // Epochs up to the offset of 5 belong to earlier fits and are never checked.
        RestartAttemptObserver observer(wrapped, 1, 5, {&policy});
        std::string outcome = "passed";
        try {
            // This is a last batch too, but its epoch 5 lies within the offset, so it neither
            // triggers a check nor counts as the first step.
            observer.onTrainingEvent(batchEvent(TrainingEventPhase::TRAIN, 5, c.first, 2, 2));
            observer.onTrainingEvent(batchEvent(TrainingEventPhase::TRAIN, 6, c.first, 1, 2));
            // The second loss is chosen so that the two batches average to epochLoss: for 2.0 and
            // 2.5 it is 3.0, and (2 + 3) / 2 = 2.5. Epoch 6 less the offset of 5 is the attempt's
            // epoch 1, where the check is due.
            observer.onTrainingEvent(batchEvent(TrainingEventPhase::TRAIN, 6, 2 * c.epochLoss - c.first, 2, 2));
            // A loss this large would fail any second check, so passing cases prove that the check
            // ran once.
            observer.onTrainingEvent(batchEvent(TrainingEventPhase::TRAIN, 7, 1e9, 2, 2));
        } catch (const TrainingRestartRequested &restart) {
            EXPECT_EQ(restart.getCondition(), &policy);
            outcome = restartAttemptProgressToString(restart.getProgress());
            EXPECT_EQ(std::string(restart.what()),
                      "training loss did not improve enough by restart progress checkpoint: " + outcome);
        }
        EXPECT_EQ(outcome, c.outcome) << c.first << " " << c.epochLoss;
        EXPECT_GE(wrapped.events.size(), 3u);  // forwarded before the check
    }
}

TEST(TrainerRestarts, RestartNumbersAreWrittenAsEightSignificantDigits) {
    // Rounding to eight digits hides the binary error of 0.1 + 0.2 and turns the nine-digit
    // 123456789 into exponent form, while 12345678 just fits. Small values switch to exponent form
    // below 0.0001.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.1 + 0.2, "0.3"}, {123456789.0, "1.2345679e+08"}, {12345678.0, "12345678"},
        {1e-5, "1e-05"},     {0.0001, "0.0001"},            {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto &[value, text] : cases)
        EXPECT_EQ(formatDoubleForRestartMessage(value), text);
}

TEST(TrainerRestarts, ASplitSmallerThanABatchTrainsWithTheSplitAsBatch) {
    RestartFixture f;
    // One training row against a batch size of 4.
    const std::shared_ptr<const TrainingData> data = trainingData(1, 4);
    Trainer trainer = f.build(data);
    testing::internal::CaptureStderr();
    trainer.fit(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Vexa warning: Trainer requested batch size 4 for dataset 'data', but the training split contains only 1 "
              "example. Using batch size 1 for this training run.\n");
    ASSERT_EQ(f.executor->requests.size(), 1u);
    EXPECT_EQ(f.executor->requests[0].trainingData->getBatchPolicy().getBatchSize(), 1u);
    EXPECT_EQ(f.executor->requests[0].batchSession->getBatchSize(), 1u);
    // The reduced batch size lives in the request's data; the trainer keeps the very object it was
    // built with.
    EXPECT_EQ(trainer.getTrainingData(), data);
}

// No executor request may be made, yet the observer is still flushed and the cancellation comes
// back as a result, not as an exception.
TEST(TrainerRestarts, ACancelledTokenStopsBeforeTheFirstAttempt) {
    RestartFixture f;
    Trainer trainer = f.build();
    TrainingCancellationToken token;
    token.requestCancellation();
    const TrainingRunResult result =
        trainer.fitTrainingRun("r", oneEpochWith({condition(1, 0.0, 0)}), *f.observer, token, {}, {}, {}, {}, {});
    EXPECT_EQ(result.status, TrainingRunStatus::CANCELLED);
    EXPECT_EQ(result.exceptionType, "TrainingCancelled");
    EXPECT_TRUE(f.executor->requests.empty());
    EXPECT_GE(f.observer->flushes, 1);
}

// Policies passed as a separate argument fall under the same rule as those in the options: without
// a best-model interval the run is refused before the executor is called. With an interval of 1,
// both sources are joined, 1 + 1 = 2 policies.
TEST(TrainerRestarts, ExtraEarlyCompletionPoliciesNeedModelSelectionToo) {
    RestartFixture f;
    Trainer trainer = f.build();
    const TrainingEarlyCompletionPolicy stop = [](double, double, uint64_t, uint64_t) { return true; };
    const TrainingRunResult refused =
        trainer.fitTrainingRun("r", oneEpochWith({}), *f.observer, TrainingCancellationToken(), {}, {stop}, {}, {}, {});
    EXPECT_EQ(refused.status, TrainingRunStatus::FAILED);
    EXPECT_EQ(refused.errorMessage, "Trainer::fit early_completion_policies require check_best_model_every_epochs > 0.");
    EXPECT_TRUE(f.executor->requests.empty());

    TrainerFitOptions checked = oneEpochWith({});
    checked.checkBestModelEveryEpochs = 1;
    checked.earlyCompletionPolicies = {stop};
    trainer.fitTrainingRun("r", checked, *f.observer, TrainingCancellationToken(), {}, {stop}, {}, {}, {});
    ASSERT_EQ(f.executor->requests.size(), 1u);
    EXPECT_EQ(f.executor->requests[0].earlyCompletionPolicies.size(), 2u);
}
