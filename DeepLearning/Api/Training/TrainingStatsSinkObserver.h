// Connects one trainer to a statistics sink: every training event goes on as a statistics event
// labelled with the run's name, so one sink can tell many runs apart.
#pragma once

#include "DeepLearning/Api/Training/TrainingObserver.h"
#include "DeepLearning/Api/Training/TrainingStatsSink.h"

#include <memory>
#include <string>

namespace Vexa {

class TrainingStatsSinkObserver : public TrainingObserver {
   public:
    /// A null sink ignores everything. With `forwardFlush` false, flush does not reach the sink
    /// (close always does).
    TrainingStatsSinkObserver(std::shared_ptr<TrainingStatsSink> sink, std::string runName, bool forwardFlush = true)
        : sink(std::move(sink)), runName(std::move(runName)), forwardFlush(forwardFlush) {}
    /// Releases the sink without closing it: the sink may serve other runs.
    ~TrainingStatsSinkObserver() override = default;

    /// The event's kind, snapshot and text under the run's name; its model-selection context stays behind.
    void onTrainingEvent(const TrainingEvent &event) override;
    void flush() override;
    void close() override;

   private:
    std::shared_ptr<TrainingStatsSink> sink;
    std::string runName;
    bool forwardFlush;
};

}  // namespace Vexa
