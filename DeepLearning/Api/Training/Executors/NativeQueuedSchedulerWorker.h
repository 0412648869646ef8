// The one thread of a native queued run that submits batches: it takes one scheduling-window command
// at a time from the run's thread and runs the command's segments through the segment scheduler.
#pragma once

#include "DeepLearning/Api/Training/Executors/NativeQueuedRunState.h"
#include "Utilities/WorkQueue/SmallStackThread.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace Vexa {

/// Signalled by the worker when a command is done.
class NativeQueuedSchedulerCommandCompletion {
   public:
    /// Blocks until the command is done.
    void wait();
    bool isDone();
    void markDone();

   private:
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
};

/// One scheduling window handed to the worker.
struct NativeQueuedSchedulerCommand {
    std::shared_ptr<NativeQueuedSchedulingWindowState> state;
    TrainingCancellationToken cancellationToken;
    std::vector<std::shared_ptr<QueuedWorkSegmentState>> segments;
    std::shared_ptr<NativeQueuedSchedulerCommandCompletion> completion;
};

class NativeQueuedSchedulerWorker {
   public:
    /// Both must not be null (failed checks); starts the thread. Note [A parked scheduler thread].
    NativeQueuedSchedulerWorker(std::shared_ptr<NativeQueuedSchedulerResources> resources,
                                std::shared_ptr<NativeQueuedRunState> runState);
    /// shutdown().
    ~NativeQueuedSchedulerWorker();
    NativeQueuedSchedulerWorker(const NativeQueuedSchedulerWorker &) = delete;
    NativeQueuedSchedulerWorker &operator=(const NativeQueuedSchedulerWorker &) = delete;

    /// Hands the worker a command and returns its completion. Refused (std::runtime_error) while the
    /// worker is stopping or still has a command.
    std::shared_ptr<NativeQueuedSchedulerCommandCompletion> submit(NativeQueuedSchedulerCommand command);
    /// Cancels the sessions of the pending or running command, lets the worker finish it, and joins the
    /// thread. Never throws.
    void shutdown() noexcept;

    const std::shared_ptr<NativeQueuedSchedulerResources> &getResources() const { return resources; }
    const std::shared_ptr<NativeQueuedRunState> &getRunState() const { return runState; }

   private:
    void workerLoop();

    std::shared_ptr<NativeQueuedSchedulerResources> resources;
    std::shared_ptr<NativeQueuedRunState> runState;
    std::mutex mutex;
    std::condition_variable commandCondition;
    bool stopRequested = false;
    bool busy = false;
    NativeQueuedSchedulerCommand pendingCommand;
    bool commandPending = false;
    std::shared_ptr<NativeQueuedSchedulingWindowState> currentState;
    std::vector<std::shared_ptr<QueuedWorkSegmentState>> activeSegments;
    VexaImplementation::SmallStackThread thread;
};

}  // namespace Vexa
