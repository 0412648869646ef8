// The scheduler worker thread of a native queued run.
#include "DeepLearning/Api/Training/Executors/NativeQueuedSchedulerWorker.h"

#include "DeepLearning/Api/Training/Executors/NativeQueuedSegmentScheduler.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cuda_runtime.h>

#include <set>
#include <stdexcept>
#include <thread>

namespace Vexa {

void NativeQueuedSchedulerCommandCompletion::wait() {
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [&] { return done; });
}

bool NativeQueuedSchedulerCommandCompletion::isDone() {
    std::lock_guard<std::mutex> lock(mutex);
    return done;
}

void NativeQueuedSchedulerCommandCompletion::markDone() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    condition.notify_all();
}

NativeQueuedSchedulerWorker::NativeQueuedSchedulerWorker(std::shared_ptr<NativeQueuedSchedulerResources> resourcesIn,
                                                         std::shared_ptr<NativeQueuedRunState> runStateIn)
    : resources(std::move(resourcesIn)), runState(std::move(runStateIn)) {
    VEXA_CHECK(this->resources != nullptr);
    VEXA_CHECK(this->runState != nullptr);
    thread = VexaImplementation::SmallStackThread([this] {
        // A parked thread keeps the last error of the body before it; this run must not see it.
        (void)cudaGetLastError();
        workerLoop();
    });
}

// Note [A parked scheduler thread]
// A fit starts its scheduler worker and, when no other run holds one, the GPU's submit coordinator,
// and ends both with the run. On threads of their own, the first batch of every fit paid for their
// start: the library's large static thread-local storage faulted in as the first submissions
// touched it and every per-thread cache of the runtime filled again, so the first batch took two to
// three times as long to submit as the next. Both therefore run on parked data-path threads (Note
// [Parked data threads]), which the previous fit most often left behind warm. Their stacks are
// small, which the submitting code, holding no large locals and never recursing deeply, does not
// mind; the runtime's per-thread error state is the one thing an earlier body could have left that
// these must not inherit, so each clears it first.

NativeQueuedSchedulerWorker::~NativeQueuedSchedulerWorker() { shutdown(); }

std::shared_ptr<NativeQueuedSchedulerCommandCompletion> NativeQueuedSchedulerWorker::submit(
    NativeQueuedSchedulerCommand command) {
    VEXA_CHECK(command.state != nullptr);
    VEXA_CHECK(command.state->runState.get() == runState.get());
    command.completion = std::make_shared<NativeQueuedSchedulerCommandCompletion>();
    std::shared_ptr<NativeQueuedSchedulerCommandCompletion> completion = command.completion;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopRequested)
            throw std::runtime_error("Native queued scheduler worker is stopping.");
        if (busy || commandPending)
            throw std::runtime_error("Native queued scheduler worker received overlapping scheduling-window commands.");
        busy = true;
        pendingCommand = std::move(command);
        commandPending = true;
    }
    commandCondition.notify_one();
    return completion;
}

void NativeQueuedSchedulerWorker::workerLoop() {
    updateNativeQueuedSchedulerDiagnostics([](NativeQueuedSchedulerResourceDiagnostics &d) {
        ++d.workerLoopsStarted;
        if (!d.firstWorkerThread.has_value()) {
            d.firstWorkerThread = std::this_thread::get_id();
            d.distinctWorkerThreads = 1;
        } else if (*d.firstWorkerThread != std::this_thread::get_id()) {
            d.distinctWorkerThreads = 2;
        }
    });
    while (true) {
        NativeQueuedSchedulerCommand command;
        {
            std::unique_lock<std::mutex> lock(mutex);
            commandCondition.wait(lock, [&] { return stopRequested || commandPending; });
            if (!commandPending)
                return;
            command = std::move(pendingCommand);
            pendingCommand = NativeQueuedSchedulerCommand();
            commandPending = false;
            currentState = command.state;
            for (const auto &segment : command.segments)
                if (segment != nullptr && segment->batchSession != nullptr)
                    activeSegments.push_back(segment);
        }
        bool skip;
        {
            std::lock_guard<std::mutex> lock(runState->mutex);
            skip = runState->failure != nullptr || runState->cancelRequested;
            if (skip)
                command.state->stopRequested = true;
        }
        if (skip) {
            runState->progress.notify_all();
        } else {
            try {
                NativeQueuedSegmentScheduler scheduler(*resources, command.state, command.cancellationToken);
                for (const auto &segment : command.segments)
                    scheduler(segment);
                {
                    std::lock_guard<std::mutex> lock(runState->mutex);
                    command.state->stopRequested = true;
                }
                runState->progress.notify_all();
                updateNativeQueuedSchedulerDiagnostics([&](NativeQueuedSchedulerResourceDiagnostics &d) {
                    const uint64_t batchId =
                        resources->batchEvents[0].isInitialized() ? resources->batchEvents[0].getId() : 0;
                    const uint64_t completionId =
                        resources->completionEvents[0].isInitialized() ? resources->completionEvents[0].getId() : 0;
                    if (!d.firstSlotBatchEventId.has_value())
                        d.firstSlotBatchEventId = batchId;
                    else if (*d.firstSlotBatchEventId != batchId)
                        d.firstSlotBatchEventUnchanged = false;
                    if (!d.firstSlotCompletionEventId.has_value())
                        d.firstSlotCompletionEventId = completionId;
                    else if (*d.firstSlotCompletionEventId != completionId)
                        d.firstSlotCompletionEventUnchanged = false;
                });
            } catch (...) {
                {
                    std::lock_guard<std::mutex> lock(runState->mutex);
                    runState->recordFailureLocked(std::current_exception());
                    command.state->stopRequested = true;
                }
                runState->notifyAll();
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            currentState.reset();
            activeSegments.clear();
            busy = false;
        }
        if (command.completion != nullptr)
            command.completion->markDone();
    }
}

void NativeQueuedSchedulerWorker::shutdown() noexcept {
    std::set<BatchSession *> seen;
    std::vector<std::shared_ptr<BatchSession>> sessions;
    std::shared_ptr<NativeQueuedSchedulingWindowState> state;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopRequested = true;
        const auto &segments = commandPending ? pendingCommand.segments : activeSegments;
        state = commandPending ? pendingCommand.state : currentState;
        for (const auto &segment : segments)
            if (segment != nullptr && segment->batchSession != nullptr && seen.insert(segment->batchSession.get()).second)
                sessions.push_back(segment->batchSession);
    }
    if (state != nullptr && state->runState != nullptr) {
        {
            std::lock_guard<std::mutex> lock(state->runState->mutex);
            state->runState->cancelRequested = true;
        }
        state->runState->notifyAll();
    }
    for (const auto &session : sessions) {
        try {
            session->cancel();
        } catch (...) {
        }
    }
    commandCondition.notify_all();
    if (thread.joinable() && !thread.isCurrentThread()) {
        try {
            thread.join();
        } catch (...) {
        }
    }
}

}  // namespace Vexa
