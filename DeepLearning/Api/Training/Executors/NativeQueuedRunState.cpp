// The run state, window state and scheduler resources of a native queued run, and the scheduler's
// test diagnostics.
#include "DeepLearning/Api/Training/Executors/NativeQueuedRunState.h"

#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Training/Programs/ExecutableTrainingPlan.h"
#include "DeepLearning/Api/Training/TrainingCancellation.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <utility>

namespace Vexa {

namespace {

// Pairs the process-wide counters with the mutex that guards them. This mutex is separate from the
// run-state mutex, so counting never contends with a run's own lock.
struct DiagnosticsRecord {
    std::mutex mutex;
    NativeQueuedSchedulerResourceDiagnostics diagnostics;
};

// Built on the first call; C++ makes the initialization of a function-local static thread-safe, so
// threads racing to the first count still share one record.
DiagnosticsRecord &diagnosticsRecord() {
    // Never destroyed: worker threads of a run may still write while statics are torn down.
    static DiagnosticsRecord *record = new DiagnosticsRecord();
    return *record;
}

}  // namespace

// The callable runs with the record's mutex held, so it must not call a diagnostics function
// itself: the mutex is not recursive and the thread would deadlock. With recording off it is not
// run at all, so nothing a run depends on may happen inside it.
void updateNativeQueuedSchedulerDiagnostics(const std::function<void(NativeQueuedSchedulerResourceDiagnostics &)> &update) {
    DiagnosticsRecord &record = diagnosticsRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    if (record.diagnostics.recording)
        update(record.diagnostics);
}

void detail::resetNativeQueuedSchedulerResourceDiagnosticsForTests() {
    DiagnosticsRecord &record = diagnosticsRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    // The fresh record has recording off by default, so the flag has to be set after this
    // assignment, not before. The remembered first thread and event ids go too, so the next run
    // sets new reference values.
    record.diagnostics = NativeQueuedSchedulerResourceDiagnostics();
    record.diagnostics.recording = true;
}

// Leaves recording on, so a test can read intermediate counts while a run goes on.
NativeQueuedSchedulerResourceDiagnostics detail::peekNativeQueuedSchedulerResourceDiagnosticsForTests() {
    DiagnosticsRecord &record = diagnosticsRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    return record.diagnostics;
}

NativeQueuedSchedulerResourceDiagnostics detail::nativeQueuedSchedulerResourceDiagnosticsForTests() {
    DiagnosticsRecord &record = diagnosticsRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    // Switched off under the same lock as the copy, so no update falls between the two. The counts
    // stay in the record until the next reset.
    record.diagnostics.recording = false;
    return record.diagnostics;
}

// Leaves slotIndex alone as well as the host copies, because record i stays tied to slot i for the
// whole run.
void NativeQueuedCompletionParams::reset() {
    state.reset();
    segment.reset();
    enqueued = false;
    completed = false;
    epochBatchNum = 0;
    validExampleCount = 0;
    logicalWork = std::pair<uint64_t, uint64_t>{0, 0};
    // Ends the lease on the spot if it is still held. A caller that holds the run-state mutex must
    // move the lease out first, as the window abort does.
    batchLease.reset();
    outputs.clear();
    // Entries are overwritten in place rather than cleared: the vectors must keep one entry for
    // each scalar tensor name, a size that is set once in the constructor.
    for (ScalarStatSlot &stat : scalarStats)
        stat = ScalarStatSlot();
    for (ScalarStatSource &source : scalarStatSources)
        source = ScalarStatSource::UNRESOLVED;
    metricStatisticTensors.clear();
    metricBatchStats.clear();
}

NativeQueuedRunState::NativeQueuedRunState(uint64_t maxInFlightBatches, std::vector<std::string> scalarTensorNamesIn,
                                           std::vector<std::string> outputBackedLossNamesIn)
    : scalarTensorNames(std::move(scalarTensorNamesIn)), outputBackedLossNames(std::move(outputBackedLossNamesIn)) {
    VEXA_CHECK(maxInFlightBatches >= 1);
    slots.resize(maxInFlightBatches);
    completionParams.resize(maxInFlightBatches);
    // Maps each name to its position in the per-slot statistics vectors. A duplicate makes emplace
    // return false and fails the check, since two positions could not share one name.
    for (std::size_t i = 0; i < this->scalarTensorNames.size(); ++i)
        VEXA_CHECK(scalarTensorIndexByName.emplace(this->scalarTensorNames[i], i).second);
    // Slots and completion records are sized here once and share an index, so slot i and record i
    // describe the same batch.
    for (uint64_t i = 0; i < maxInFlightBatches; ++i) {
        slots[i].slotIndex = i;
        slots[i].scalarStats.resize(scalarTensorNames.size());
        completionParams[i].slotIndex = i;
        completionParams[i].scalarStats.resize(scalarTensorNames.size());
        completionParams[i].scalarStatSources.resize(scalarTensorNames.size(), ScalarStatSource::UNRESOLVED);
    }
    updateNativeQueuedSchedulerDiagnostics([](NativeQueuedSchedulerResourceDiagnostics &d) { ++d.runStatesBuilt; });
}

// The first failure wins and later ones are dropped. An interrupt takes precedence over a
// cancellation, and either replaces the error passed in.
void NativeQueuedRunState::recordFailureLocked(std::exception_ptr error) {
    // Once the run is being cancelled, what fails next is the cancellation's doing (a batch session
    // cancelled under a reader throws): the run reports the cancellation, not that error.
    if (failure == nullptr) {
        if (interruptRequested)
            failure = std::make_exception_ptr(TrainingInterrupted("Native queued trainer interrupted by SIGINT."));
        else if (cancelRequested)
            failure = std::make_exception_ptr(TrainingCancelled("Native queued trainer was cancelled."));
        else
            failure = std::move(error);
    }
    // Set after the choice above; set earlier, it would turn every first error into a
    // cancellation.
    cancelRequested = true;
}

void NativeQueuedRunState::notifyAll() {
    progress.notify_all();
    slotFree.notify_all();
}

// Clears only the slots and cursors. The completion records, the failure and the cancel flags are
// left to the caller.
void NativeQueuedRunState::resetSlotsLocked() {
    for (NativeQueuedSlot &slot : slots) {
        const uint64_t index = slot.slotIndex;
        const std::size_t statCount = slot.scalarStats.size();
        // The assignment also wipes the index and the statistics vector, so both are saved before
        // it and restored after.
        slot = NativeQueuedSlot();
        slot.slotIndex = index;
        slot.scalarStats.resize(statCount);
    }
    inFlightBatches = 0;
    nextSlot = 0;
    popCursor = 0;
}

NativeQueuedSchedulingWindowState::NativeQueuedSchedulingWindowState(
    std::shared_ptr<NativeQueuedRunState> runStateIn, std::vector<std::shared_ptr<QueuedWorkSegmentState>> segmentsIn)
    : runState(std::move(runStateIn)), segments(std::move(segmentsIn)) {
    VEXA_CHECK(this->runState != nullptr);
}

// The network pointer is copied, not moved, because the same argument list also builds the target
// from it. A null network gives a null target, so the failure comes from the checks of the
// constructor delegated to.
NativeQueuedSchedulerResources::NativeQueuedSchedulerResources(std::shared_ptr<PlacedNetwork> placedNetworkIn,
                                                               std::shared_ptr<const ExecutableTrainingPlan> planIn,
                                                               const NativeQueuedTrainingOptions &options)
    : NativeQueuedSchedulerResources(placedNetworkIn, std::move(planIn), options,
                                     placedNetworkIn == nullptr ? nullptr
                                                                : std::make_shared<PlacedNetworkBatchTarget>(placedNetworkIn)) {}

NativeQueuedSchedulerResources::NativeQueuedSchedulerResources(std::shared_ptr<PlacedNetwork> placedNetworkIn,
                                                               std::shared_ptr<const ExecutableTrainingPlan> planIn,
                                                               const NativeQueuedTrainingOptions &options,
                                                               std::shared_ptr<NativeQueuedBatchTarget> targetIn)
    : placedNetwork(std::move(placedNetworkIn)),
      plan(std::move(planIn)),
      target(std::move(targetIn)),
      maxInFlightBatches(options.maxInFlightBatches),
      synchronizeEachBatch(options.synchronizeEachBatch) {
    VEXA_CHECK(this->placedNetwork != nullptr);
    VEXA_CHECK(this->plan != nullptr);
    VEXA_CHECK(this->target != nullptr);
    VEXA_CHECK(maxInFlightBatches >= 1);
    const uint32_t numStamps = target->getNumStamps();
    VEXA_CHECK(numStamps >= 1);
    // One map per stamp, with an event for each output name that stamp reports; the events start
    // default-constructed.
    outputReadyEvents.resize(numStamps);
    for (uint32_t stamp = 0; stamp < numStamps; ++stamp) {
        stampGpus.push_back(target->getStampGpuNum(stamp));
        for (const std::string &name : target->getOutputNames(stamp))
            outputReadyEvents[stamp].emplace(name, VexaImplementation::Event());
    }
    batchEvents.resize(maxInFlightBatches);
    completionEvents.resize(maxInFlightBatches);
    // Slots are spread over the stamps' GPUs in turn: with 2 stamps and 5 slots, the streams
    // belong to stamps 0, 1, 0, 1, 0.
    for (uint64_t slot = 0; slot < maxInFlightBatches; ++slot)
        completionStreams.push_back(
            VexaImplementation::Stream::getNextDownloadStream(static_cast<uint32_t>(stampGpus[slot % numStamps])));
    updateNativeQueuedSchedulerDiagnostics([](NativeQueuedSchedulerResourceDiagnostics &d) { ++d.resourcesBuilt; });
}

}  // namespace Vexa
