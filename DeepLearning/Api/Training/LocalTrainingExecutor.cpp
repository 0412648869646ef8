// The local and debug-synchronous executors.
#include "DeepLearning/Api/Training/LocalTrainingExecutor.h"

#include "DeepLearning/Api/Training/Executors/NativeQueuedTrainingRunner.h"
#include "DeepLearning/Api/Training/TrainingRunRequest.h"

namespace Vexa {

// Both executors only fill in NativeQueuedTrainingOptions and hand request and observer on to
// runNativeQueuedTraining.
LocalTrainingExecutor::~LocalTrainingExecutor() = default;

void LocalTrainingExecutor::fit(const TrainingRunRequest &request, TrainingObserver &observer) {
    NativeQueuedTrainingOptions options;
    // The request's limit is passed on as it is, without a range check at this point.
    options.maxInFlightBatches = request.runtimeConfig.maxInFlightBatches;
    options.synchronizeEachBatch = false;
    runNativeQueuedTraining(request, observer, options);
}

DebugSynchronousTrainingExecutor::~DebugSynchronousTrainingExecutor() = default;

void DebugSynchronousTrainingExecutor::fit(const TrainingRunRequest &request, TrainingObserver &observer) {
    NativeQueuedTrainingOptions options;
    // The request's own maxInFlightBatches is not read here, so a configuration of 8 still runs
    // with 1.
    options.maxInFlightBatches = 1;
    options.synchronizeEachBatch = true;
    runNativeQueuedTraining(request, observer, options);
}

}  // namespace Vexa
