// The shared state of one native queued training run: its work segments, the ring of in-flight
// batch slots with their completion records, the window state, and the scheduler's resources.
#pragma once

#include "DeepLearning/Api/Data/BatchSession.h"
#include "DeepLearning/Api/Training/Executors/NativeQueuedBatchTarget.h"
#include "DeepLearning/Api/Training/Executors/ScalarTrainingStats.h"
#include "DeepLearning/Api/Training/MetricBatchStat.h"
#include "DeepLearning/Api/Training/TrainingRunRequest.h"
#include "DeepLearning/Api/Training/TrainingStatsSnapshot.h"
#include "DeepLearning/Implementation/Layers/MetricBatchStatisticTensors.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/DeviceFailureProbe.h"
#include "Utilities/Common/Event.h"
#include "Utilities/Common/Stream.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Vexa {

class ExecutableTrainingPlan;
class PlacedNetwork;

/// (floating-point operations, logical bytes) of one batch; empty when not known.
using LogicalWork = std::optional<std::pair<uint64_t, uint64_t>>;
using SystemTimePoint = std::chrono::system_clock::time_point;

/// One pass of one phase over a batch session, normally the rest of one epoch. Every field after
/// `batchLimit` is written under the run-state mutex.
struct QueuedWorkSegmentState {
    std::shared_ptr<BatchSession> batchSession;
    ExampleType exampleType = ExampleType::TRAIN;
    TrainingEventPhase phase = TrainingEventPhase::TRAIN;
    /// Zero-based cumulative epoch of the run.
    uint64_t epoch = 0;
    /// The epoch number shown in statistics and events.
    uint64_t reportedEpoch = 0;
    std::optional<std::string> populationName;
    bool primaryPopulation = false;
    std::optional<uint64_t> batchLimit;

    bool prepared = false;
    uint64_t firstEpochBatchNum = 0;
    uint64_t sessionStartBatchNum = 0;
    uint64_t batchesToSchedule = 0;
    /// The end of the segment in epoch-relative batch numbers.
    uint64_t batchesPerEpoch = 0;
    uint64_t validExamplesBeforeFirstBatch = 0;
    uint64_t epochValidExamples = 0;
    /// The segment ends on the session's epoch boundary.
    bool fullEpoch = true;
    uint64_t completedBatches = 0;
    uint64_t poppedBatches = 0;
    uint64_t completedValidExamples = 0;
    uint64_t poppedValidExamples = 0;
    SystemTimePoint preparedAt{};
};

/// Where a scalar statistic of a batch comes from.
enum class ScalarStatSource : uint32_t { UNRESOLVED = 0, BATCH_INPUT = 1, NETWORK_OUTPUT = 2 };

/// One batch in flight: claimed by the scheduler, completed by the completion host function, freed by
/// the pop.
struct NativeQueuedSlot {
    bool occupied = false;
    bool completed = false;
    /// Its completion host function recorded the run's failure.
    bool completionFailed = false;
    std::shared_ptr<QueuedWorkSegmentState> segment;
    uint64_t epochBatchNum = 0;
    uint64_t validExampleCount = 0;
    LogicalWork logicalWork = std::pair<uint64_t, uint64_t>{0, 0};
    /// The segment's completedBatches right after this batch completed.
    uint64_t completionOrdinal = 0;
    uint64_t validExamplesThroughBatch = 0;
    uint64_t slotIndex = 0;
    SystemTimePoint preparedAt{};
    SystemTimePoint completedAt{};
    std::vector<ScalarStatSlot> scalarStats;
    std::unordered_map<std::string, MetricBatchStat> metricBatchStats;
};

struct NativeQueuedSchedulingWindowState;

/// What the completion host function of a slot works on; record i belongs to slot i.
struct NativeQueuedCompletionParams {
    std::shared_ptr<NativeQueuedSchedulingWindowState> state;
    std::shared_ptr<QueuedWorkSegmentState> segment;
    bool enqueued = false;
    bool completed = false;
    uint64_t epochBatchNum = 0;
    uint64_t validExampleCount = 0;
    LogicalWork logicalWork = std::pair<uint64_t, uint64_t>{0, 0};
    uint64_t slotIndex = 0;
    /// Held until the pop: the batch's buffers may be read by queued GPU work until the batch is done
    /// (Note [Batch leases end on the run's thread]).
    std::optional<BatchLease> batchLease;
    std::map<std::string, VexaImplementation::Tensor> outputs;
    std::vector<ScalarStatSlot> scalarStats;
    std::vector<ScalarStatSource> scalarStatSources;
    /// Host copies of GPU-resident batch-input statistics, filled on the completion stream before the
    /// host function runs; by statistic name. The host tensors are kept per slot and reused.
    std::map<std::string, VexaImplementation::Tensor> hostInputStatCopies;
    std::map<std::string, VexaImplementation::MetricBatchStatisticTensors> metricStatisticTensors;
    std::unordered_map<std::string, MetricBatchStat> metricBatchStats;
    /// Empties everything the batch left (not the reusable host copies).
    void reset();
};

/// The mutable run-wide state shared by the run's thread, the scheduler worker and the completion
/// host functions, all under `mutex`, which is never held across a lease, a bind, a submit or a CUDA
/// call.
struct NativeQueuedRunState {
    /// `maxInFlightBatches` >= 1 and distinct names (failed checks).
    NativeQueuedRunState(uint64_t maxInFlightBatches, std::vector<std::string> scalarTensorNames,
                         std::vector<std::string> outputBackedLossNames);

    std::mutex mutex;
    /// A batch completed, a window stopped, or a failure, cancel or interrupt was recorded.
    std::condition_variable progress;
    /// A slot was freed, or a failure or cancel was recorded.
    std::condition_variable slotFree;
    const std::vector<std::string> scalarTensorNames;
    std::unordered_map<std::string, std::size_t> scalarTensorIndexByName;
    const std::vector<std::string> outputBackedLossNames;
    std::vector<NativeQueuedSlot> slots;
    std::vector<NativeQueuedCompletionParams> completionParams;
    uint64_t popCursor = 0;
    uint64_t nextSlot = 0;
    uint64_t inFlightBatches = 0;
    std::exception_ptr failure;
    /// The batch whose completion failed has been popped: batches behind it are not delivered.
    bool failedBatchPopped = false;
    bool cancelRequested = false;
    bool interruptRequested = false;
    /// One for each GPU the run uses, set before the run's batches start and not changed after: the
    /// run's thread asks them whether their device has failed while it waits for a batch (Note [A
    /// faulted device ends the wait]).
    std::vector<VexaImplementation::DeviceFailureProbe> deviceProbes;

    /// Under the mutex: keeps `error` when no failure is recorded yet, as the cancellation or interrupt
    /// when one was requested before it (the error is its consequence), and requests cancellation.
    void recordFailureLocked(std::exception_ptr error);
    /// Wakes every waiter of both conditions.
    void notifyAll();
    /// Under the mutex: frees every slot and resets the cursors and the in-flight count.
    void resetSlotsLocked();
};

/// One scheduling window, shared by the host, the worker, the scheduler and every completion record.
struct NativeQueuedSchedulingWindowState {
    /// `runState` must not be null (failed check).
    NativeQueuedSchedulingWindowState(std::shared_ptr<NativeQueuedRunState> runState,
                                      std::vector<std::shared_ptr<QueuedWorkSegmentState>> segments);

    std::shared_ptr<NativeQueuedRunState> runState;
    std::vector<std::shared_ptr<QueuedWorkSegmentState>> segments;
    uint64_t completedBatchCallbacks = 0;
    bool stopRequested = false;
};

/// What the scheduler needs to submit batches: the network, the plan, the in-flight limit, per-stamp
/// output-ready events and per-slot completion streams and events.
struct NativeQueuedSchedulerResources {
    /// Submits to the stamps of `placedNetwork` through a PlacedNetworkBatchTarget.
    NativeQueuedSchedulerResources(std::shared_ptr<PlacedNetwork> placedNetwork,
                                   std::shared_ptr<const ExecutableTrainingPlan> plan,
                                   const NativeQueuedTrainingOptions &options);
    /// Submits to `target` (Note [Queued batch target]).
    NativeQueuedSchedulerResources(std::shared_ptr<PlacedNetwork> placedNetwork,
                                   std::shared_ptr<const ExecutableTrainingPlan> plan,
                                   const NativeQueuedTrainingOptions &options,
                                   std::shared_ptr<NativeQueuedBatchTarget> target);

    std::shared_ptr<PlacedNetwork> placedNetwork;
    std::shared_ptr<const ExecutableTrainingPlan> plan;
    std::shared_ptr<NativeQueuedBatchTarget> target;
    uint64_t maxInFlightBatches = 0;
    bool synchronizeEachBatch = false;
    /// The rotating stamp cursor; only the scheduler worker moves it.
    uint64_t stampIndex = 0;
    std::vector<std::map<std::string, VexaImplementation::Event>> outputReadyEvents;
    std::vector<int32_t> stampGpus;
    std::vector<VexaImplementation::Event> batchEvents;
    std::vector<VexaImplementation::Event> completionEvents;
    std::vector<VexaImplementation::Stream> completionStreams;
};

/// Counters of the scheduler for tests: one process-wide record, written only while recording is on.
struct NativeQueuedSchedulerResourceDiagnostics {
    bool recording = false;
    uint64_t resourcesBuilt = 0;
    uint64_t runStatesBuilt = 0;
    uint64_t hostDecisionBarriers = 0;
    uint64_t workerLoopsStarted = 0;
    uint64_t distinctWorkerThreads = 0;
    uint64_t windowsLaunched = 0;
    uint64_t windowsReusingRunState = 0;
    uint64_t submittedBatches = 0;
    uint64_t maxSubmittedEpoch = 0;
    bool firstSlotBatchEventUnchanged = true;
    bool firstSlotCompletionEventUnchanged = true;
    std::optional<std::thread::id> firstWorkerThread;
    std::optional<uint64_t> firstSlotBatchEventId;
    std::optional<uint64_t> firstSlotCompletionEventId;
    const void *lastWindowRunState = nullptr;
};

/// Runs `update` on the record under its mutex when recording is on.
void updateNativeQueuedSchedulerDiagnostics(const std::function<void(NativeQueuedSchedulerResourceDiagnostics &)> &update);

namespace detail {
/// Clears the record and switches recording on.
void resetNativeQueuedSchedulerResourceDiagnosticsForTests();
/// A copy of the record.
NativeQueuedSchedulerResourceDiagnostics peekNativeQueuedSchedulerResourceDiagnosticsForTests();
/// Switches recording off and returns a copy.
NativeQueuedSchedulerResourceDiagnostics nativeQueuedSchedulerResourceDiagnosticsForTests();
}  // namespace detail

}  // namespace Vexa
