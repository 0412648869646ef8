// The receiver of statistics events labelled with their run: what a reporter of one training or of
// many trainings side by side offers the observers that forward the trainers' events.
#pragma once

#include "DeepLearning/Api/Training/TrainingStatsSnapshot.h"

#include <string>
#include <utility>

namespace Vexa {

/// The event's kind, snapshot and text under `runLabel`; the model-selection context is not passed on.
inline TrainingStatsEvent statsEventOf(const TrainingEvent &event, std::string runLabel) {
    return TrainingStatsEvent{std::move(runLabel), event.kind, event.stats, event.text};
}

/// Every sink defines all three operations.
class TrainingStatsSink {
   public:
    virtual ~TrainingStatsSink() = default;
    virtual void onStatsEvent(const TrainingStatsEvent &event) = 0;
    /// Returns once what the sink has received is written.
    virtual void flush() = 0;
    /// Writes what is left and stops; later events are ignored.
    virtual void close() = 0;
};

}  // namespace Vexa
