// The segment scheduler: claim a slot, lease, bind, submit, and enqueue the completion.
//
// Note [Batch leases end on the run's thread]
// The completion host function runs on the CUDA callback thread, where no CUDA call is allowed. Giving
// a batch back to its session (recycleBatch) or releasing its source resources may free device or
// pinned memory or take a session lock, so the host function never does either: it copies host values,
// does the bookkeeping and notifies. The lease stays in the slot's completion record until the run's
// thread pops the batch (or an abort moves it out), and ends there. The scheduler may end it earlier,
// on its own thread, when every field of the batch has a source reference: the network inputs record
// their consumption on those references, so the producer waits for the GPU's reads before reusing the
// buffers. A statistic read from a GPU-resident batch field is copied on the completion stream into a
// pinned host tensor of the slot before the host function is enqueued, and the host function reads
// that copy.
#include "DeepLearning/Api/Training/Executors/NativeQueuedSegmentScheduler.h"

#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Training/Programs/ExecutableTrainingPlan.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/HostFunction.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

namespace Vexa {

using VexaImplementation::Event;
using VexaImplementation::Stream;
using VexaImplementation::TensorPlacement;

namespace {

/// The argument block of one enqueued completion: it keeps the window alive until the host function
/// has run, and is destroyed off the callback thread.
struct NativeQueuedCompletionCall : VexaImplementation::HostFunctionArgsBase {
    // The host function compares this pointer with the one in the slot's completion record, so a
    // call whose record now names another window returns without touching it.
    std::shared_ptr<NativeQueuedSchedulingWindowState> state;
    uint64_t slotIndex = 0;
};

// Decides how a batch statistic is read: host fields at once by the scheduler, device fields
// through a copy on the completion stream.
bool isCpuTensor(const VexaImplementation::Tensor &tensor) {
    return tensor.getPlacement().getMemDevice() == TensorPlacement::MemDevices::CPU;
}

}  // namespace

// Sets the run state's flag rather than the token. Both the slot wait in scheduleBatch and the
// wait in popBatchData check this flag, so one call stops scheduling and lets the run's thread
// finish. A null state is ignored.
void requestQueuedTrainingCancellation(const std::shared_ptr<NativeQueuedSchedulingWindowState> &state) {
    if (state == nullptr || state->runState == nullptr)
        return;
    {
        // The waiters test the flag under this mutex. Setting it without the lock could fall
        // between a waiter's test and its sleep, and the notification would be missed.
        std::lock_guard<std::mutex> lock(state->runState->mutex);
        state->runState->cancelRequested = true;
    }
    state->runState->notifyAll();
}

// Counts the valid examples in batches 0 to batchNum - 1. With 10 examples and a batch size of 4,
// batch 2 gives 8 and batch 3 gives 10, because the last batch holds only 2. In LEGACY_WRAPPED
// mode each batch counts as full, so batch 3 gives 12.
uint64_t validExamplesBeforeBatch(BatchSession &session, ExampleType exampleType, uint64_t batchNum) {
    const uint64_t physicalBatchSize = session.getBatchSize();
    if (session.getBatchTailMode() == VexaImplementation::BatchTailMode::LEGACY_WRAPPED)
        return batchNum * physicalBatchSize;
    const uint64_t examples = session.getNumExamples(exampleType);
    VEXA_CHECK(physicalBatchSize > 0);
    // Dividing first avoids overflow: the product is formed only once it is known not to exceed
    // the number of examples.
    if (examples / physicalBatchSize >= batchNum)
        return batchNum * physicalBatchSize;
    return examples;
}

// Turns the session's current position into the segment's batch range and starting counters. It
// must run before the segment's first lease, since the range is taken from the session's next
// batch number.
void prepareQueuedWorkSegmentForScheduling(const std::shared_ptr<NativeQueuedSchedulingWindowState> &state,
                                           const std::shared_ptr<QueuedWorkSegmentState> &segment) {
    VEXA_CHECK(state != nullptr);
    VEXA_CHECK(segment != nullptr);
    VEXA_CHECK(segment->batchSession != nullptr);
    BatchSession &session = *segment->batchSession;
    const uint64_t next = session.getNextBatchNum(segment->exampleType);
    const uint64_t perEpoch = session.getNumBatchesPerEpoch(segment->exampleType);
    // A next number equal to perEpoch is accepted: a full segment then has zero batches to
    // schedule.
    if (next > perEpoch)
        throw std::runtime_error("BatchSession returned next batch number beyond batches per epoch for " +
                                 phaseName(segment->phase) + ".");
    uint64_t epochValidExamples;
    if (session.getBatchTailMode() == VexaImplementation::BatchTailMode::LEGACY_WRAPPED)
        epochValidExamples = perEpoch * session.getBatchSize();
    else
        epochValidExamples = session.getNumExamples(segment->exampleType);
    uint64_t validBefore = validExamplesBeforeBatch(session, segment->exampleType, next);
    bool fullEpoch = true;
    uint64_t batchesToSchedule = perEpoch - next;
    uint64_t batchesPerEpoch = perEpoch;
    uint64_t firstEpochBatchNum = next;
    // A limit below the epoch's length makes a partial segment with its own numbering from 0,
    // wherever the session stands. With 10 batches per epoch, next 3 and limit 4, it schedules
    // batches 0 to 3, which are session batches 3 to 6. A limit of 10 or more changes nothing, and
    // the segment runs the 7 batches left.
    if (segment->batchLimit.has_value() && *segment->batchLimit < perEpoch) {
        fullEpoch = false;
        batchesToSchedule = batchesPerEpoch = *segment->batchLimit;
        firstEpochBatchNum = 0;
        validBefore = epochValidExamples = 0;
    }
    {
        // The session was queried above without the run's mutex. All derived fields are published
        // in one locked block, so a reader that sees `prepared` also sees the matching range and
        // counters.
        std::lock_guard<std::mutex> lock(state->runState->mutex);
        // Preparing twice would reset the completed and popped counters of batches already under
        // way.
        VEXA_CHECK(!segment->prepared);
        segment->sessionStartBatchNum = next;
        segment->fullEpoch = fullEpoch;
        segment->batchesToSchedule = batchesToSchedule;
        segment->batchesPerEpoch = batchesPerEpoch;
        segment->firstEpochBatchNum = firstEpochBatchNum;
        segment->validExamplesBeforeFirstBatch = validBefore;
        segment->epochValidExamples = epochValidExamples;
        // The counters start at the first batch's number, not at 0, so they are positions in the
        // epoch. In a full segment that starts at batch 3, the first batch to complete gets
        // ordinal 4.
        segment->completedBatches = segment->poppedBatches = firstEpochBatchNum;
        segment->completedValidExamples = segment->poppedValidExamples = validBefore;
        segment->preparedAt = std::chrono::system_clock::now();
        segment->prepared = true;
    }
    // A segment with nothing to schedule gets no batch completion, so this is where threads
    // waiting for progress learn that it is prepared.
    state->runState->progress.notify_all();
}

NativeQueuedSegmentScheduler::NativeQueuedSegmentScheduler(NativeQueuedSchedulerResources &resourcesIn,
                                                           std::shared_ptr<NativeQueuedSchedulingWindowState> stateIn,
                                                           TrainingCancellationToken token)
    : resources(resourcesIn), state(std::move(stateIn)), cancellationToken(std::move(token)) {
    VEXA_CHECK(state != nullptr);
}

// Polled before a segment is prepared and before each batch. The slot wait in scheduleBatch reads
// the run state's cancelRequested instead.
bool NativeQueuedSegmentScheduler::cancellationRaised() const { return cancellationToken.isCancellationRequested(); }

// Prepares one segment and submits its batches in order. It returns once they are submitted, not
// once they are complete; popBatchData delivers the results. A cancellation or a recorded failure
// ends it early with the segment partly scheduled, while errors of its own are thrown to the
// caller.
void NativeQueuedSegmentScheduler::operator()(const std::shared_ptr<QueuedWorkSegmentState> &segment) {
    VEXA_CHECK(segment != nullptr);
    if (cancellationRaised()) {
        // Passes the token's request on to the run state, where the thread in popBatchData can see
        // it and wake up.
        requestQueuedTrainingCancellation(state);
        return;
    }
    prepareQueuedWorkSegmentForScheduling(state, segment);
    // Returning here also skips the boundary check at the end, which would throw for a session
    // still standing at perEpoch.
    if (segment->batchesToSchedule == 0)
        return;
    VEXA_CHECK(resources.plan != nullptr);
    // Running count of valid examples, raised by scheduleBatch for each batch. With 10 examples in
    // batches of 4 it goes 0, 4, 8, 10. popBatchData checks each batch's value against its own
    // sum.
    uint64_t validThrough = segment->validExamplesBeforeFirstBatch;
    for (uint64_t i = 0; i < segment->batchesToSchedule; ++i) {
        if (cancellationRaised()) {
            requestQueuedTrainingCancellation(state);
            return;
        }
        // Set when a failure or cancellation is seen before a slot is claimed, so there is nothing
        // to give back.
        bool stop = false;
        scheduleBatch(segment, i, validThrough, stop);
        if (stop)
            return;
    }
    // After a full epoch the session must have wrapped to batch 0, or the next segment would start
    // in the middle of an epoch. A limited segment may end anywhere and is not checked.
    if (segment->fullEpoch && segment->batchSession->getNextBatchNum(segment->exampleType) != 0)
        throw std::runtime_error("Native queued " + phaseName(segment->phase) +
                                 " segment did not finish at its batch-session epoch boundary.");
}

// Takes one batch from slot claim to enqueued completion. The order matters: the claim limits the
// work in flight, the lease fills the completion record, the plan's steps are submitted, and the
// completion stream then waits for them before it runs the host function. An exception after the
// claim leaves the slot occupied; resetting the run state is the abort's task.
void NativeQueuedSegmentScheduler::scheduleBatch(const std::shared_ptr<QueuedWorkSegmentState> &segment, uint64_t i,
                                                 uint64_t &validThrough, bool &stop) {
    NativeQueuedRunState &runState = *state->runState;
    NativeQueuedBatchTarget &target = *resources.target;
    const bool training = segment->exampleType == ExampleType::TRAIN;
    const uint64_t epochBatchNum = segment->firstEpochBatchNum + i;
    // Evaluation leaves the hyperparameters alone. The batch number counts from the start of the
    // epoch, so a training epoch entered at batch 3 gets the values for batch 3, not batch 0.
    if (training)
        target.updateHyperParameters(segment->epoch, epochBatchNum, segment->batchesPerEpoch);

    // Claim the slot at the claim cursor.
    uint64_t slotIndex;
    {
        std::unique_lock<std::mutex> lock(runState.mutex);
        while (true) {
            // Tested before the free-slot check, so a failed or cancelled run takes no new batch
            // even when a slot is free.
            if (runState.failure != nullptr || runState.cancelRequested) {
                stop = true;
                return;
            }
            // The limit is maxInFlightBatches, not the number of slots. It must not exceed the
            // number of slots, or the claim cursor would reach a slot still in use and the check
            // below would fail.
            if (runState.inFlightBatches < resources.maxInFlightBatches)
                break;
            runState.slotFree.wait(lock);
        }
        // nextSlot and popCursor both advance by one around the ring, so batches are popped in the
        // order they were claimed. With 3 slots the claims go 0, 1, 2, 0, and the fourth needs the
        // first batch to have been popped.
        slotIndex = runState.nextSlot;
        NativeQueuedSlot &slot = runState.slots[slotIndex];
        VEXA_CHECK(!slot.occupied);
        slot.occupied = true;
        slot.completed = false;
        slot.segment = segment;
        slot.epochBatchNum = epochBatchNum;
        slot.validExampleCount = 0;
        slot.logicalWork = std::pair<uint64_t, uint64_t>{0, 0};
        slot.completionOrdinal = 0;
        slot.validExamplesThroughBatch = 0;
        slot.preparedAt = segment->preparedAt;
        slot.completedAt = SystemTimePoint{};
        for (ScalarStatSlot &stat : slot.scalarStats)
            stat = ScalarStatSlot();
        slot.metricBatchStats.clear();
        runState.nextSlot = (runState.nextSlot + 1) % runState.slots.size();
        // From here the batch counts as in flight, and popBatchData waits for it even in a
        // cancelled run.
        ++runState.inFlightBatches;
    }

    // The completion record is this thread's until the host function is enqueued.
    NativeQueuedCompletionParams &params = runState.completionParams[slotIndex];
    params.reset();
    params.state = state;
    params.segment = segment;
    params.epochBatchNum = epochBatchNum;
    params.slotIndex = slotIndex;

    // The session's number can differ from epochBatchNum: a limited segment entered with the
    // session at batch 3 leases session batch 3 as its batch 0.
    uint64_t sessionBatchNum = segment->sessionStartBatchNum + i;
    params.batchLease.emplace(segment->batchSession->leaseBatch(segment->exampleType, sessionBatchNum));
    // This reference points into the lease held by the completion record. Once the lease is reset
    // below, `leased` must not be used; the later loop over deviceInputStats has entries only when
    // the lease was kept.
    const Batch &leased = params.batchLease->get();
    const uint64_t batchSize = segment->batchSession->getBatchSize();
    // A batch without a count is taken as full. A count of 0 is refused here, and the completion
    // also requires it to be positive.
    const uint64_t validCount = leased.getValidExampleCount().has_value() ? *leased.getValidExampleCount() : batchSize;
    if (validCount < 1 || validCount > batchSize)
        throw std::runtime_error("BatchSession returned an invalid valid-example count.");
    params.validExampleCount = validCount;
    {
        std::lock_guard<std::mutex> lock(runState.mutex);
        NativeQueuedSlot &slot = runState.slots[slotIndex];
        VEXA_CHECK(slot.occupied);
        // The count is kept in both the slot and the completion record, and the host function
        // checks that the two agree before it publishes anything.
        slot.validExampleCount = validCount;
        // Valid examples of this and every earlier batch of the segment.
        validThrough += validCount;
        slot.validExamplesThroughBatch = validThrough;
    }

    // Submit every step of the plan, each as often as it repeats, to one stamp.
    const uint32_t stamp = static_cast<uint32_t>(resources.stampIndex);
    VEXA_CHECK(stamp < resources.outputReadyEvents.size());
    Event &batchDone = resources.batchEvents[slotIndex];
    // The stamp is fixed for the whole loop, so repeats and later steps run where the first one
    // ran. It moves on only at the end of this function.
    for (const StepExecutable &step : resources.plan->getSteps()) {
        for (unsigned int repeat = 0; repeat < step.getRepeatCount(); ++repeat) {
            const Batch bound = bindBatchInputs(step, leased);
            target.sendBatch(stamp, bound, step.getResolvedObjectiveRoots(), params.outputs,
                             resources.outputReadyEvents[stamp], !training, batchDone, static_cast<uint32_t>(slotIndex));
            // The total sums every step and repeat, so a step repeated 3 times adds its work 3
            // times. Once the total is empty it stays empty for this batch, meaning unknown rather
            // than zero.
            if (params.logicalWork.has_value()) {
                try {
                    const auto [flops, bytes] = target.getLogicalWork(stamp, validCount, training);
                    auto &[totalFlops, totalBytes] = *params.logicalWork;
                    // Compares with the room left below the maximum, because adding first would
                    // wrap around and the overflow would go unseen.
                    if (flops > std::numeric_limits<uint64_t>::max() - totalFlops ||
                        bytes > std::numeric_limits<uint64_t>::max() - totalBytes)
                        params.logicalWork.reset();
                    else {
                        totalFlops += flops;
                        totalBytes += bytes;
                    }
                } catch (...) {
                    // Logical work is only reported, so failing to compute it drops the figure and
                    // does not fail the batch.
                    params.logicalWork.reset();
                }
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(runState.mutex);
        VEXA_CHECK(runState.slots[slotIndex].occupied);
        runState.slots[slotIndex].logicalWork = params.logicalWork;
    }

    // Keeps only metrics that are among the run's scalar statistics, because
    // harvestBatchStatistics looks up each metric's value by that index and checks that it is
    // found.
    for (auto &[metricName, tensors] : target.getMetricStatisticTensorsForSlot(stamp, static_cast<uint32_t>(slotIndex)))
        if (runState.scalarTensorIndexByName.count(metricName) != 0)
            VEXA_CHECK(params.metricStatisticTensors.emplace(metricName, tensors).second);

    // Where each scalar statistic comes from; host batch inputs are read now.
    VEXA_CHECK(params.scalarStats.size() == runState.scalarTensorNames.size());
    VEXA_CHECK(params.scalarStatSources.size() == runState.scalarTensorNames.size());
    // Batch statistics held in device memory. They can't be read now, so they are copied on the
    // completion stream, and the lease must stay open for them.
    std::vector<std::string> deviceInputStats;
    for (std::size_t s = 0; s < runState.scalarTensorNames.size(); ++s) {
        const std::string &name = runState.scalarTensorNames[s];
        // A batch field takes precedence over a network output of the same name.
        if (!leased.contains(name)) {
            params.scalarStatSources[s] = ScalarStatSource::NETWORK_OUTPUT;
            continue;
        }
        params.scalarStatSources[s] = ScalarStatSource::BATCH_INPUT;
        if (!leased.isTensor(name))
            throw std::runtime_error("Requested input training stat tensor '" + name +
                                     "' is not a materialized dense tensor.");
        // A host value is read while the lease is surely open. Marking it present makes the
        // harvest skip it, which lets the lease end early below.
        if (isCpuTensor(leased.getTensor(name)))
            params.scalarStats[s] = ScalarStatSlot{true, copyInputScalarStatTensor(leased, name)};
        else
            deviceInputStats.push_back(name);
    }

    // The scheduler may give the batch back now when the producer learns of the GPU's reads itself.
    if (deviceInputStats.empty() && leased.allFieldsHaveSourceReferences())
        params.batchLease.reset();

    // Order the completion stream behind the batch, its outputs and its RATIO statistics.
    Stream &completionStream = resources.completionStreams[slotIndex];
    // These waits must be queued before the copies and the host function: work in a stream runs in
    // order, so whatever follows them sees finished results.
    completionStream.waitEvent(batchDone);
    for (const auto &[name, event] : resources.outputReadyEvents[stamp])
        if (event.isInitialized())
            completionStream.waitEvent(event);
    // Only RATIO statistics carry a ready event of their own. The check in the other branch
    // catches a tensor set whose event would otherwise go unwaited.
    for (const auto &[metricName, tensors] : params.metricStatisticTensors) {
        if (tensors.aggregation == MetricAggregation::RATIO) {
            VEXA_CHECK(tensors.readyEvent.isInitialized());
            completionStream.waitEvent(tensors.readyEvent);
        } else {
            VEXA_CHECK(!tensors.readyEvent.isInitialized());
        }
    }
    for (const std::string &name : deviceInputStats) {
        const VexaImplementation::Tensor &source = leased.getTensor(name);
        auto copy = params.hostInputStatCopies.find(name);
        // A host tensor already held under this name is reused only if both byte size and data
        // type match; otherwise a new one replaces it.
        if (copy == params.hostInputStatCopies.end() ||
            copy->second.getDescriptor().getArraySizeInBytes() != source.getDescriptor().getArraySizeInBytes() ||
            copy->second.getDescriptor().getDataType() != source.getDescriptor().getDataType())
            copy = params.hostInputStatCopies
                       .insert_or_assign(name, VexaImplementation::Tensor(TensorPlacement(TensorPlacement::MemDevices::CPU),
                                                                           source.getDescriptor()))
                       .first;
        copy->second.copyFromAsync(source, completionStream);
    }

    {
        // The flags are set before the enqueue because the host function may run at once and set
        // `completed`. Clearing it afterwards could erase that result.
        std::lock_guard<std::mutex> lock(runState.mutex);
        params.enqueued = true;
        params.completed = false;
    }
    auto call = std::make_unique<NativeQueuedCompletionCall>();
    call->state = state;
    call->slotIndex = slotIndex;
    try {
        completionStream.enqueueHostFunction(&completeNativeQueuedBatch, call);
    } catch (...) {
        // The host function was not enqueued, so the record must not say that one is coming. The
        // error then goes on to the caller.
        std::lock_guard<std::mutex> lock(runState.mutex);
        params.enqueued = false;
        params.completed = false;
        throw;
    }

    Event &completionEvent = resources.completionEvents[slotIndex];
    // Recorded behind the host function on the same stream, so the event completes only after the
    // function has returned and has finished reading the slot's tensors.
    completionStream.putEvent(completionEvent, false, true);
    target.extendWritableEvents(stamp, completionEvent, static_cast<uint32_t>(slotIndex));
    updateNativeQueuedSchedulerDiagnostics([&](NativeQueuedSchedulerResourceDiagnostics &d) {
        ++d.submittedBatches;
        d.maxSubmittedEpoch = std::max(d.maxSubmittedEpoch, segment->epoch);
    });
    // Waits for the host function as well, which locks the run's mutex. That mutex must therefore
    // not be held here.
    if (resources.synchronizeEachBatch)
        completionStream.synchronize();
    // Batches go round the stamps in turn: with 4 stamps, 0, 1, 2, 3, 0. A batch that throws
    // earlier does not advance the index.
    resources.stampIndex = (resources.stampIndex + 1) % resources.outputReadyEvents.size();
}

namespace {

/// Steps 2 to 4 of a completion: every statistic into host values. Throws on any fault.
void harvestBatchStatistics(NativeQueuedCompletionParams &params, const NativeQueuedRunState &runState) {
    VEXA_CHECK(params.scalarStats.size() == runState.scalarTensorNames.size());
    VEXA_CHECK(params.scalarStatSources.size() == runState.scalarTensorNames.size());
    for (std::size_t i = 0; i < runState.scalarTensorNames.size(); ++i) {
        // Already read by the scheduler from a host batch field.
        if (params.scalarStats[i].present)
            continue;
        const std::string &name = runState.scalarTensorNames[i];
        float value;
        switch (params.scalarStatSources[i]) {
            case ScalarStatSource::BATCH_INPUT: {
                // A device field is read from its pinned copy. Without a copy the value comes from
                // the batch itself, which requires the lease to be still open.
                const auto copy = params.hostInputStatCopies.find(name);
                if (copy != params.hostInputStatCopies.end()) {
                    value = copyCpuScalarTensor(copy->second, name);
                } else {
                    VEXA_CHECK(params.batchLease.has_value());
                    value = copyInputScalarStatTensor(params.batchLease->get(), name);
                }
                break;
            }
            case ScalarStatSource::NETWORK_OUTPUT:
                // With outputBackedLossNames set, the loss is the aggregate over those outputs
                // even if an output called "loss" exists. With no such names, an existing "loss"
                // output is read directly, and the aggregate is used only when there is none.
                if (name == "loss" && !runState.outputBackedLossNames.empty()) {
                    value = copyAggregateLossStatTensor(params.outputs, runState.outputBackedLossNames);
                } else if (name == "loss" && params.outputs.count("loss") == 0) {
                    value = copyAggregateLossStatTensor(params.outputs, runState.outputBackedLossNames);
                } else {
                    const auto output = params.outputs.find(name);
                    if (output == params.outputs.end())
                        throw std::runtime_error("Requested output training stat tensor '" + name +
                                                 "' was not present in batch outputs.");
                    value = copyCpuScalarTensor(output->second, name);
                }
                break;
            default:
                throw std::runtime_error("Training stat tensor '" + name + "' did not resolve to an input or output source.");
        }
        params.scalarStats[i] = ScalarStatSlot{true, value};
    }

    params.metricBatchStats.clear();
    for (const auto &[metricName, tensors] : params.metricStatisticTensors) {
        // A metric's value is the scalar of the same name, so the loop above must have filled all
        // scalars first.
        const auto scalarIndex = runState.scalarTensorIndexByName.find(metricName);
        VEXA_CHECK(scalarIndex != runState.scalarTensorIndexByName.end());
        VEXA_CHECK(params.scalarStats[scalarIndex->second].present);
        MetricBatchStat statistic;
        statistic.aggregation = tensors.aggregation;
        statistic.value = static_cast<double>(params.scalarStats[scalarIndex->second].value);
        statistic.validExamples = params.validExampleCount;
        statistic.hasContribution = true;
        // A contribution count is allowed for MIN and MAX only and excludes the ratio fields. A
        // count of 0 marks the batch as contributing nothing, while a count of 3 keeps its value.
        if (tensors.contributionCount.has_value()) {
            VEXA_CHECK(tensors.aggregation == MetricAggregation::MIN || tensors.aggregation == MetricAggregation::MAX);
            const float contributionCount = copyCpuScalarTensor(*tensors.contributionCount, metricName);
            // A NaN compares false with 0 and would otherwise pass silently as "no contribution".
            VEXA_CHECK(std::isfinite(contributionCount));
            VEXA_CHECK(contributionCount >= 0.0f);
            statistic.hasContribution = contributionCount > 0.0f;
            VEXA_CHECK(!tensors.zeroDenominatorMeansNoContribution);
            VEXA_CHECK(!tensors.numerator.has_value());
            VEXA_CHECK(!tensors.denominator.has_value());
        } else if (tensors.aggregation == MetricAggregation::RATIO) {
            VEXA_CHECK(tensors.numerator.has_value());
            VEXA_CHECK(tensors.denominator.has_value());
            statistic.numerator = copyCpuScalarTensor(*tensors.numerator, metricName);
            statistic.denominator = copyCpuScalarTensor(*tensors.denominator, metricName);
            statistic.zeroDenominatorMeansNoContribution = tensors.zeroDenominatorMeansNoContribution;
            // Without this flag, a batch with a zero denominator still counts as a contribution.
            if (statistic.zeroDenominatorMeansNoContribution)
                statistic.hasContribution = *statistic.denominator != 0.0;
        } else {
            VEXA_CHECK(!tensors.zeroDenominatorMeansNoContribution);
            VEXA_CHECK(!tensors.numerator.has_value());
            VEXA_CHECK(!tensors.denominator.has_value());
        }
        VEXA_CHECK(params.metricBatchStats.emplace(metricName, std::move(statistic)).second);
    }
}

}  // namespace

// Runs on the CUDA callback thread once the batch's work is done. It harvests into the completion
// record without the lock, then copies the results to the slot and marks it completed under the
// mutex. On a fault it records the failure but still completes the slot, so popBatchData can
// deliver the batch and the run does not wait for it.
void completeNativeQueuedBatch(void *userData) {
    auto *call = static_cast<NativeQueuedCompletionCall *>(userData);
    if (call == nullptr || call->state == nullptr || call->state->runState == nullptr)
        return;
    NativeQueuedSchedulingWindowState &state = *call->state;
    NativeQueuedRunState &runState = *state.runState;
    if (call->slotIndex >= runState.completionParams.size())
        return;
    NativeQueuedCompletionParams &params = runState.completionParams[call->slotIndex];
    QueuedWorkSegmentState *segment = params.segment.get();
    // A record without a segment, or one that belongs to another window, is not this call's batch.
    if (segment == nullptr || params.state.get() != call->state.get())
        return;
    const uint64_t slotIndex = params.slotIndex;
    try {
        // Done before taking the mutex, so reading tensors does not hold up the scheduler or the
        // run's thread. The checks after it come before the counters change, so a batch that fails
        // one is counted only in the handler.
        harvestBatchStatistics(params, runState);
        std::lock_guard<std::mutex> lock(runState.mutex);
        VEXA_CHECK(slotIndex < runState.slots.size());
        NativeQueuedSlot &slot = runState.slots[slotIndex];
        VEXA_CHECK(slot.occupied);
        VEXA_CHECK(slot.segment.get() == segment);
        VEXA_CHECK(slot.epochBatchNum == params.epochBatchNum);
        VEXA_CHECK(slot.validExampleCount == params.validExampleCount);
        VEXA_CHECK(slot.validExampleCount > 0);
        VEXA_CHECK(slot.scalarStats.size() == params.scalarStats.size());
        ++segment->completedBatches;
        segment->completedValidExamples += params.validExampleCount;
        // Taken after the increment, so it is the batch's one-based position in the epoch by order
        // of completion.
        slot.completionOrdinal = segment->completedBatches;
        slot.scalarStats = params.scalarStats;
        slot.metricBatchStats = params.metricBatchStats;
        slot.completedAt = std::chrono::system_clock::now();
        // Makes the slot available to popBatchData. It is set under the same lock as the results,
        // so a completed slot is seen with its statistics in place.
        slot.completed = true;
        ++state.completedBatchCallbacks;
        params.completed = true;
    } catch (...) {
        try {
            std::lock_guard<std::mutex> lock(runState.mutex);
            runState.recordFailureLocked(std::current_exception());
            if (slotIndex < runState.slots.size()) {
                NativeQueuedSlot &slot = runState.slots[slotIndex];
                // The fault may itself be a mismatch between slot and record, so the slot is
                // completed only if it still belongs to this batch. completionFailed tells
                // popBatchData that this batch is the last to be delivered.
                if (slot.occupied && slot.segment.get() == segment && slot.epochBatchNum == params.epochBatchNum) {
                    ++segment->completedBatches;
                    segment->completedValidExamples += params.validExampleCount;
                    slot.completionOrdinal = segment->completedBatches;
                    slot.completedAt = std::chrono::system_clock::now();
                    slot.completed = true;
                    slot.completionFailed = true;
                }
            }
            // The outer handler swallows a second fault, because no exception may leave a function
            // called by the CUDA runtime.
            ++state.completedBatchCallbacks;
            params.completed = true;
        } catch (...) {
        }
    }
    // Reached after success and failure alike, with the mutex released, so waiting threads wake in
    // both cases.
    runState.notifyAll();
}

namespace {

// Note [A faulted device ends the wait]: a batch is delivered when its completion host function has
// run, and a device that has failed (an illegal address in a kernel, say) runs nothing more on any
// of its streams: not that host function, and not the work that would give the batch loaders their
// buffers back. The run's thread would wait for ever. So each time a wait for the head batch times
// out, it asks each of the run's GPUs whether it has failed, and the run fails with the error.
/// The failure of the first of the devices that has failed, or null. Called without the run's mutex
/// (a CUDA call).
std::exception_ptr deviceFailureAmong(const std::vector<VexaImplementation::DeviceFailureProbe> &devices) {
    for (const VexaImplementation::DeviceFailureProbe &device : devices) {
        const cudaError_t status = device.failure();
        if (status == cudaSuccess)
            continue;
        // Returned rather than thrown: the caller has released the mutex and must take it again
        // before recording the failure.
        return std::make_exception_ptr(std::runtime_error(
            "GPU " + std::to_string(device.getGpuNum()) + " failed during training: " + cudaGetErrorName(status) +
            " (" + cudaGetErrorString(status) + "). A device runs no more work after such a failure, so the run "
            "stops; a new process is needed to use the GPU again."));
    }
    return nullptr;
}

}  // namespace

// Delivers the oldest claimed batch, blocking until it completes. The result has `popped` false
// when the run is cancelled or stopped with nothing in flight, or when the head batch lies beyond
// maxReportedEpoch. A recorded failure is rethrown once no more batches may be delivered.
BatchPopResult popBatchData(const std::shared_ptr<NativeQueuedSchedulingWindowState> &state,
                            std::optional<uint64_t> maxReportedEpoch) {
    VEXA_CHECK(state != nullptr);
    VEXA_CHECK(state->runState != nullptr);
    NativeQueuedRunState &runState = *state->runState;
    BatchPopResult result;
    std::unique_lock<std::mutex> lock(runState.mutex);
    // Only the slot at the pop cursor counts. If slot 1 completes before slot 0, nothing is
    // delivered until slot 0 completes, which keeps delivery in claim order.
    auto headReady = [&] {
        const NativeQueuedSlot &slot = runState.slots[runState.popCursor];
        return runState.inFlightBatches > 0 && slot.occupied && slot.completed;
    };
    // Note [A failed completion ends delivery]
    // After a failure, the completed batches ahead of the failing one still come out, then the failing
    // one itself (without statistics); batches that completed behind it belong after the failure and
    // are never delivered.
    if (runState.failure != nullptr) {
        // This path does not wait: with a failure recorded, a head batch still running ends
        // delivery at once.
        if (runState.failedBatchPopped || !headReady())
            std::rethrow_exception(runState.failure);
    } else {
        // A cancelled or stopped run keeps waiting while batches are in flight, so those already
        // submitted are still delivered.
        while (!headReady() && runState.failure == nullptr &&
               !((runState.cancelRequested || state->stopRequested) && runState.inFlightBatches == 0)) {
            // A notification only rechecks the conditions. The devices are probed only after 50 ms
            // without one, so steady progress costs no CUDA calls.
            if (runState.progress.wait_for(lock, std::chrono::milliseconds(50)) != std::cv_status::timeout)
                continue;
            // Note [A faulted device ends the wait].
            lock.unlock();
            // The state may change while the mutex is released, so after relocking the loop
            // condition is evaluated afresh.
            std::exception_ptr failure = deviceFailureAmong(runState.deviceProbes);
            lock.lock();
            if (failure != nullptr)
                runState.recordFailureLocked(std::move(failure));
        }
        // A completed head is delivered even if a failure was recorded during the wait; the
        // failure then surfaces on a later call.
        if (!headReady()) {
            if (runState.failure != nullptr)
                std::rethrow_exception(runState.failure);
            return result;
        }
    }

    NativeQueuedSlot &slot = runState.slots[runState.popCursor];
    const std::shared_ptr<QueuedWorkSegmentState> segment = slot.segment;
    VEXA_CHECK(segment != nullptr);
    // Nothing has been consumed yet, so the batch stays at the head for a later call with a higher
    // limit. With a limit of 4, a head batch of reported epoch 5 is left in place.
    if (maxReportedEpoch.has_value() && *maxReportedEpoch < segment->reportedEpoch)
        return result;
    NativeQueuedCompletionParams &params = runState.completionParams[runState.popCursor];
    VEXA_CHECK(params.segment.get() == segment.get());
    result.popped = true;
    // The lease passes to the caller and ends on its thread. It is empty if the scheduler already
    // gave the batch back.
    result.batchLease = std::move(params.batchLease);
    result.segment = segment;
    result.exampleType = segment->exampleType;
    result.phase = segment->phase;
    result.reportedEpoch = segment->reportedEpoch;
    result.epochBatchNum = slot.epochBatchNum;
    result.slotIndex = slot.slotIndex;
    result.completionOrdinal = slot.completionOrdinal;
    result.batchesPerEpoch = segment->batchesPerEpoch;
    result.validExampleCount = slot.validExampleCount;
    result.logicalWork = slot.logicalWork;
    result.validExamplesInEpoch = slot.validExamplesThroughBatch;
    result.preparedAt = slot.preparedAt;
    result.completedAt = slot.completedAt;
    result.scalarStats = slot.scalarStats;
    result.metricBatchStats = std::move(slot.metricBatchStats);
    // Makes the next call rethrow the failure, even if the batches behind this one have completed.
    if (slot.completionFailed)
        runState.failedBatchPopped = true;
    // The record's tensors are dropped here, on the run's thread (Note [Batch leases end on the run's
    // thread]); the batch lease goes with the result.
    params.reset();

    ++segment->poppedBatches;
    segment->poppedValidExamples += result.validExampleCount;
    result.poppedBatches = segment->poppedBatches;
    // The scheduler's running count must match the sum over popped batches, 4, 8, 10 in the
    // example of 10 examples in batches of 4. A skipped or reordered batch whose counts differ
    // shows up here.
    VEXA_CHECK(result.validExamplesInEpoch == segment->poppedValidExamples);

    // The index and the number of statistics must survive the reset below. The completion checks
    // that slot and record hold equally many statistics, so an empty list would fail the next
    // batch in this slot.
    const uint64_t index = slot.slotIndex;
    const std::size_t statCount = slot.scalarStats.size();
    slot = NativeQueuedSlot();
    slot.slotIndex = index;
    slot.scalarStats.resize(statCount);
    --runState.inFlightBatches;
    result.inFlightAfterPop = runState.inFlightBatches;
    runState.popCursor = (runState.popCursor + 1) % runState.slots.size();
    // Unlocked before notifying, so the scheduler waiting for a slot does not wake only to block
    // on this mutex.
    lock.unlock();
    runState.slotFree.notify_all();
    return result;
}

// Builds the batch one step sees, with the leased fields stored under the step's network input
// names. Fields the step does not bind are left out, and a missing bound field throws. Binding
// "image" to input "x", for example, yields a batch with "x" only.
Batch bindBatchInputs(const StepExecutable &step, const Batch &leasedBatch) {
    Batch bound;
    // An absent count stays absent, which scheduleBatch reads as a full batch.
    if (leasedBatch.getValidExampleCount().has_value()) {
        VEXA_CHECK(*leasedBatch.getValidExampleCount() >= 1);
        bound.setValidExampleCount(*leasedBatch.getValidExampleCount());
    }
    for (const TrainingInputBinding &binding : step.getResolvedInputBindings()) {
        const std::string &field = binding.getBatchInputName();
        const std::string &input = binding.getNetworkInputName();
        if (!leasedBatch.contains(field))
            throw std::runtime_error("Training batch is missing input '" + field + "' required for network input '" +
                                     input + "'.");
        const BatchValue &value = leasedBatch.at(field);
        if (const auto *tensor = std::get_if<VexaImplementation::Tensor>(&value))
            bound.insert(input, *tensor);
        else if (const auto *ragged = std::get_if<VexaImplementation::RaggedTensor>(&value))
            bound.insert(input, *ragged);
        else
            bound.insert(input, std::get<DeviceBatchReference>(value));
        // The reference follows the value under its new name, so the network input can record its
        // reads on it. scheduleBatch relies on this when it ends the lease before the GPU has
        // finished.
        if (const BatchSourceReference *reference = leasedBatch.findSourceReference(field))
            bound.setSourceReference(input, *reference);
    }
    return bound;
}

}  // namespace Vexa
