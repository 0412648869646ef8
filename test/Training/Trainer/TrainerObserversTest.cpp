/*
 * Checks the observer wrapper that passes training events on to an inner observer but throws on a
 * completed training or validation batch whose loss is NaN or infinite. Hand-built events go one
 * at a time into a fresh wrapper around a counting observer, and each must end either in one
 * forwarded event or in the expected exception text with nothing forwarded. Flush and close are
 * then checked to reach the inner observer.
 */
#include "DeepLearning/Api/Training/TrainerObservers.h"

#include "DeepLearning/Api/Training/TrainerControlExceptions.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Vexa;
using VexaTest::thrownText;

namespace {

class RecordingObserver : public TrainingObserver {
   public:
    void onTrainingEvent(const TrainingEvent &) override { ++events; }
    void flush() override { ++flushes; }
    void close() override { ++closes; }
    int events = 0, flushes = 0, closes = 0;
};

// The default epoch 3 and batch 17 reappear in the expected text as "epoch 3 step 17".
TrainingEvent batchEventTrainerObservers(TrainingEventPhase phase, std::optional<double> loss, uint64_t epoch = 3,
                                         uint64_t batch = 17, std::string population = "",
                                         TrainingEventKind kind = TrainingEventKind::BATCH_COMPLETED) {
    TrainingEvent event;
    event.kind = kind;
    event.stats.phase = phase;
    event.stats.loss = loss;
    event.stats.epoch = epoch;
    event.stats.batch = batch;
    event.stats.populationName = std::move(population);
    return event;
}

}  // namespace

TEST(NonFiniteLossFailingObserver, StopsOnlyTrainingAndValidationBatchesWithANonFiniteLoss) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    using Phase = TrainingEventPhase;
    struct Case {
        TrainingEvent event;
        std::string message;  // empty: forwarded
    };
    // Batch 0 leaves the step out of the message, while batch 1 gives "step 1", and a population
    // is named if it is not empty. A missing loss, a test-phase batch and a phase-completed event
    // are forwarded, the last two even with NaN.
    const std::vector<Case> cases = {
        {batchEventTrainerObservers(Phase::TRAIN, nan), "non-finite training loss detected at epoch 3 step 17: nan"},
        {batchEventTrainerObservers(Phase::VALIDATE, inf, 2, 0, "holdout"),
         "non-finite validation loss for population 'holdout' detected at epoch 2: inf"},
        {batchEventTrainerObservers(Phase::VALIDATE, -inf, 2, 1),
         "non-finite validation loss detected at epoch 2 step 1: -inf"},
        {batchEventTrainerObservers(Phase::TRAIN, 0.5), ""},
        {batchEventTrainerObservers(Phase::TRAIN, std::nullopt), ""},
        {batchEventTrainerObservers(Phase::TEST, nan), ""},
        {batchEventTrainerObservers(Phase::TRAIN, nan, 3, 17, "", TrainingEventKind::PHASE_COMPLETED), ""},
    };
    for (const Case &c : cases) {
        RecordingObserver recorder;
        NonFiniteLossFailingObserver checked(recorder);
        try {
            checked.onTrainingEvent(c.event);
            // Reached when nothing was thrown, so a case that expects a message fails here.
            EXPECT_EQ(c.message, "");
            EXPECT_EQ(recorder.events, 1);
        } catch (const TrainingNonFiniteLossDetected &stop) {
            EXPECT_EQ(stop.what(), c.message);
            // The loss is checked before forwarding, so the inner observer never sees the bad
            // batch.
            EXPECT_EQ(recorder.events, 0);
        }
    }

    RecordingObserver recorder;
    NonFiniteLossFailingObserver checked(recorder);
    checked.flush();
    checked.close();
    EXPECT_EQ(recorder.flushes, 1);
    EXPECT_EQ(recorder.closes, 1);
}
