/*
 * Stops a run at the first completed training or validation batch whose loss is NaN or infinite.
 * Each event is either passed to the wrapped observer or, for such a batch, replaced by an
 * exception whose message says where it happened. The exception leaves through whoever delivered
 * the event.
 */
#include "DeepLearning/Api/Training/TrainerObservers.h"

#include "DeepLearning/Api/Training/TrainerControlExceptions.h"

#include <cmath>
#include <string>

namespace Vexa {

namespace {

const char *phaseWord(TrainingEventPhase phase) {
    switch (phase) {
        case TrainingEventPhase::TRAIN:
            return "training";
        case TrainingEventPhase::VALIDATE:
            return "validation";
        case TrainingEventPhase::TEST:
            return "test";
        default:
            return "unknown";
    }
}

// Expects a value already known to be non-finite: a finite one would also be printed as an
// infinity.
std::string nonFiniteText(double value) {
    if (std::isnan(value))
        return "nan";
    return value > 0 ? "inf" : "-inf";
}

}  // namespace

// The wrapper lives on the stack of one request, so it holds the wrapped observer without owning it.
NonFiniteLossFailingObserver::NonFiniteLossFailingObserver(TrainingObserver &wrapped)
    : ForwardingTrainingObserver(wrapped) {}

void NonFiniteLossFailingObserver::onTrainingEvent(const TrainingEvent &event) {
    const TrainingStatsSnapshot &stats = event.stats;
    const bool checked = event.kind == TrainingEventKind::BATCH_COMPLETED &&
                         (stats.phase == TrainingEventPhase::TRAIN || stats.phase == TrainingEventPhase::VALIDATE);
    // A batch that reports no loss counts as fine.
    if (!checked || !stats.loss.has_value() || std::isfinite(*stats.loss)) {
        ForwardingTrainingObserver::onTrainingEvent(event);
        return;
    }
    std::string message = std::string("non-finite ") + phaseWord(stats.phase) + " loss";
    if (stats.phase == TrainingEventPhase::VALIDATE && !stats.populationName.empty())
        message += " for population '" + stats.populationName + "'";
    message += " detected at epoch " + std::to_string(stats.epoch);
    if (stats.batch != 0)
        message += " step " + std::to_string(stats.batch);
    message += ": " + nonFiniteText(*stats.loss);
    // Thrown without forwarding, so the wrapped observer does not see the failing batch. A full
    // message reads "non-finite validation loss for population 'b' detected at epoch 3 step 12:
    // nan".
    throw TrainingNonFiniteLossDetected(message);
}

}  // namespace Vexa
