/*
 * Drives Trainer::evaluateTrainingRun against a scripted executor, which records each request it
 * gets and plays back prepared events or an exception instead of running a network. Bad arguments
 * come first, then one successful pass whose request and result are checked, then a cancellation
 * and a NaN loss that must come back as results and not as exceptions. The executor and the
 * observer are shared by all these steps, so the request and flush counts hold only at the point
 * where they are checked.
 */
#include "DeepLearning/Api/Training/Trainer.h"
#include "DeepLearning/Api/Training/TrainerControlExceptions.h"
#include "Support/ThrownText.h"
#include "Training/Programs/ProgramTestNetworks.h"
#include "Training/Trainer/TrainerTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <typeinfo>

using namespace Vexa;
using namespace TrainerTest;
using VexaTest::thrownText;

TEST(TrainerEvaluation, OnePassOfThePartitionWithoutTrainingBecomesAResult) {
    ProgramTest::PhaseNetwork model = ProgramTest::lossNetwork();
    const auto executor = std::make_shared<ScriptedExecutor>();
    const Trainer trainer = Trainer::Builder().network(model.network).trainingData(trainingData()).executor(executor).build();
    CountingObserver observer;
    const TrainingCancellationToken token;

    // The phase is refused before the (empty) test partition is looked at.
    EXPECT_EQ(thrownText([&] {
                  trainer.evaluateTrainingRun("e", trainingData(), ExampleType::TEST, TrainingEventPhase::UNKNOWN,
                                              observer, token);
              }),
              "Trainer::evaluate requires a concrete phase.");
    EXPECT_EQ(thrownText([&] {
                  trainer.evaluateTrainingRun("e", nullptr, ExampleType::VALIDATE, TrainingEventPhase::VALIDATE,
                                              observer, token);
              }),
              "Trainer::evaluate requires TrainingData.");
    // Both refusals have to come before the executor is called. The later count of exactly one
    // request relies on this.
    EXPECT_TRUE(executor->requests.empty());

    // The completion event carries values that a fit would use: through fit, "early_completed"
    // gives completionKind 1 and fills completedEpoch. An evaluation has to ignore both, hence the
    // 0 and the missing epoch below.
    executor->runs = {{{batchEvent(TrainingEventPhase::VALIDATE, 1, 0.5),
                        runCompleted("early_completed", {{"completed_epoch", 1.0}})}}};
    const TrainingRunResult result =
        trainer.evaluateTrainingRun("e", trainingData(), ExampleType::VALIDATE, TrainingEventPhase::VALIDATE, observer, token);
    EXPECT_EQ(result.runName, "e");
    EXPECT_EQ(result.status, TrainingRunStatus::COMPLETED);
    // One pass over the two validation rows is one batch: the session reads no further ahead.
    EXPECT_EQ(std::dynamic_pointer_cast<IdleSession>(executor->requests.back().batchSession)->depth, 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<IdleSession>(executor->requests.back().batchSession)->budgets,
              (std::map<ExampleType, uint64_t>{{ExampleType::TRAIN, 0}, {ExampleType::VALIDATE, 1}, {ExampleType::TEST, 0}}));
    EXPECT_EQ(result.completionKind, 0);
    EXPECT_FALSE(result.completedEpoch.has_value());
    ASSERT_TRUE(result.validation.has_value());
    EXPECT_EQ(result.validation->loss, std::optional<double>(0.5));
    EXPECT_FALSE(result.artifactDirectory.has_value());
    ASSERT_EQ(executor->requests.size(), 1u);
    const TrainingRunRequest &request = executor->requests[0];
    EXPECT_EQ(request.executionMode, TrainingRunExecutionMode::EVALUATE);
    EXPECT_EQ(request.evaluationExampleType, ExampleType::VALIDATE);
    EXPECT_EQ(request.evaluationPhase, TrainingEventPhase::VALIDATE);
    // evaluateTrainingRun takes no fit options, so the trainer itself fills in a single epoch with
    // a check after it.
    EXPECT_EQ(request.epochs, 1u);
    EXPECT_EQ(request.checkBestModelEveryEpochs, 1u);
    // The executor gets no place to hand back a placed network, so an evaluation cannot replace
    // the one the trainer holds.
    EXPECT_EQ(request.placedNetworkOut, nullptr);
    EXPECT_NE(request.batchSession, nullptr);
    // One flush in total means the refused calls flushed nothing. The loop below reuses the
    // observer, so this check must stay ahead of it.
    EXPECT_EQ(observer.flushes, 1);

    struct Case {
        ScriptedRun run;
        TrainingRunStatus status;
        std::string exceptionType;
    };
    // The first script throws by itself. The second only delivers a NaN loss, so the failure has
    // to be raised while the event is handled. Its type is expected as the typeid name, whose text
    // depends on the compiler, whereas fit reports the plain class name.
    const std::vector<Case> failures = {
        {{{}, std::make_exception_ptr(TrainingCancelled("Training cancelled."))}, TrainingRunStatus::CANCELLED, "TrainingCancelled"},
        {{{batchEvent(TrainingEventPhase::VALIDATE, 1, std::nan(""))}}, TrainingRunStatus::FAILED,
         typeid(TrainingNonFiniteLossDetected).name()},
    };
    for (const Case &c : failures) {
        executor->runs = {c.run};
        const TrainingRunResult failed = trainer.evaluateTrainingRun("e", trainingData(), ExampleType::VALIDATE,
                                                                     TrainingEventPhase::VALIDATE, observer, token);
        EXPECT_EQ(failed.status, c.status);
        EXPECT_EQ(failed.exceptionType, c.exceptionType);
    }
}
