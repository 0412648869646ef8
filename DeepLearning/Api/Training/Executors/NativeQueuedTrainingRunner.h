// The native queued training run: one training or evaluation request from start to end on the
// calling thread, with the batches submitted ahead of the host by the run's scheduler worker.
#pragma once

#include "DeepLearning/Api/Training/TrainingRunRequest.h"

namespace Vexa {

class TrainingObserver;

/// Runs the request: start-up, the epochs as scheduling windows, model selection and early
/// completion at decision epochs, artifacts, and the events to `observer` (on this thread only).
/// Results reach the caller through the events and the request's output slots; failures throw
/// (TrainingCancelled and TrainingInterrupted for stops).
void runNativeQueuedTraining(const TrainingRunRequest &request, TrainingObserver &observer,
                             const NativeQueuedTrainingOptions &options);

}  // namespace Vexa
