// See TrainingStatsSinkObserver.h.
#include "DeepLearning/Api/Training/TrainingStatsSinkObserver.h"

namespace Vexa {

// Passes a trainer's events, flushes and close on to its sink and does nothing when the sink is
// null; forwardFlush holds back flush alone.
void TrainingStatsSinkObserver::onTrainingEvent(const TrainingEvent &event) {
    if (sink == nullptr)
        return;
    sink->onStatsEvent(statsEventOf(event, runName));
}

void TrainingStatsSinkObserver::flush() {
    if (sink != nullptr && forwardFlush)
        sink->flush();
}

void TrainingStatsSinkObserver::close() {
    if (sink != nullptr)
        sink->close();
}

}  // namespace Vexa
