// Construction and runs of stamped plans; see Note [Plan runs].
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ReusableEventPool.h"
#include "Utilities/Expression/HelperStreamPool.h"
#include "Utilities/TensorOperations/Copy/StridedCopy.h"

#include <optional>
#include <stdexcept>

namespace VexaImplementation {

namespace {

const RuntimeScalars &noRuntimeScalars() {
    static const RuntimeScalars none;
    return none;
}

/// The caller's scalars handed out stage by stage: each stage gets exactly the names it consumes,
/// and the names no stage consumed are refused at the end. Most runs build no map for it: a stage
/// that consumes none gets an empty one, a fused kernel binds its own names from the caller's map,
/// and so does a stage that consumes every name of the call.
class RunScalarBinding {
   public:
    RunScalarBinding(const RuntimeScalars &callerScalars, const std::vector<std::vector<std::string>> &stageNames,
                     const std::unordered_set<std::string> &everyName)
        : callerScalars(callerScalars), stageNames(stageNames), everyName(everyName) {}

    /// Enqueues stage `index` of the plan on `stream` with its scalars.
    void runStage(const StampedExecutionStage &stage, size_t index, Stream &stream) {
        const std::vector<std::string> &names = stageNames[index];
        if (callerScalars.empty() || names.empty()) {
            stage.runOn(stream, noRuntimeScalars());
            return;
        }
        for (const std::string &name : names)
            if (callerScalars.find(name) == callerScalars.end())
                throwMissingRuntimeScalar(name);
        // The names are distinct and all present: as many as the caller's means the same set.
        if (names.size() == callerScalars.size()) {
            stage.runOn(stream, callerScalars);
            return;
        }
        if (stage.runsOnScalarsFrom()) {
            stage.runOnScalarsFrom(stream, callerScalars);
            return;
        }
        stageScalars.clear();
        for (const std::string &name : names)
            stageScalars.insert(*callerScalars.find(name));
        stage.runOn(stream, stageScalars);
    }

    /// Every stage found its names among the caller's, so a caller name beyond the plan's is one no
    /// stage consumed.
    void refuseUnconsumed() const {
        if (callerScalars.size() == everyName.size())
            return;
        for (const auto &[name, value] : callerScalars)
            if (everyName.count(name) == 0)
                throwUnexpectedRuntimeScalar("stamped execution plan: ", name);
    }

   private:
    const RuntimeScalars &callerScalars;
    const std::vector<std::vector<std::string>> &stageNames;
    const std::unordered_set<std::string> &everyName;
    RuntimeScalars stageScalars;
};

/// The runtime scalars each stage consumes, in stage order.
std::vector<std::vector<std::string>> scalarNamesOfStages(const std::vector<StampedExecutionStage> &stages) {
    std::vector<std::vector<std::string>> names;
    names.reserve(stages.size());
    for (const StampedExecutionStage &stage : stages) {
        const std::unordered_set<std::string> stageNames = runtimeScalarNamesForStage(stage);
        names.emplace_back(stageNames.begin(), stageNames.end());
    }
    return names;
}

/// Makes `caller` wait for everything enqueued so far on each helper stream a failed run used.
/// Best effort: a failure here is dropped, so the run's own failure is the one that propagates.
void joinHelperStreamsAfterFailure(Stream &caller, const std::vector<Stream> &streams, const std::vector<bool> &used,
                                   ReusableEventLeases &leases) noexcept {
    for (size_t j = 1; j < streams.size(); ++j) {
        if (!used[j] || streams[j] == caller)
            continue;
        try {
            Stream helper = streams[j];
            Event drained = leases.acquire(helper.getGpuNum(), false, false);
            helper.putEvent(drained, false, false);
            caller.waitEvent(drained);
        } catch (...) {
        }
    }
}

}  // namespace

StampedExecutionPlan::StampedExecutionPlan(std::vector<StampedExecutionStage> stages,
                                           std::unordered_map<std::string, Tensor> outputs,
                                           const Stream &stampingStream,
                                           std::vector<StampedOutputMaterialization> outputMaterializations,
                                           std::unordered_map<uint32_t, Tensor> retainedForwardValues,
                                           std::unordered_map<uint32_t, Tensor> retainedForwardEpilogueAuxValues)
    : stages(std::move(stages)),
      outputs(std::move(outputs)),
      stamping_stream(stampingStream),
      output_materializations(std::move(outputMaterializations)),
      retained_forward_values(std::move(retainedForwardValues)),
      retained_forward_epilogue_aux_values(std::move(retainedForwardEpilogueAuxValues)),
      schedule(detail::buildStampedExecutionSchedule(this->stages,
                                                     static_cast<uint32_t>(stamping_stream.getGpuNum()))),
      stage_scalar_names(scalarNamesOfStages(this->stages)) {
    for (const std::vector<std::string> &names : stage_scalar_names)
        every_scalar_name.insert(names.begin(), names.end());
}

void StampedExecutionPlan::runOn(Stream &stream, const RuntimeScalars &scalars) const {
    if (stages.empty()) {
        materializeOutputsOn(stream);
        return;
    }
    if (!(stream == stamping_stream))
        for (const StampedExecutionStage &stage : stages)
            if (isFrontendConvolutionStageKind(stage.kind))
                throw std::runtime_error(
                    "StampedExecutionPlan containing cuDNN Frontend convolution must run on the same Stream used for "
                    "stamping because Vexa keeps operation-local convolution execution state in that stamping domain.");
    const uint32_t streamGpu = static_cast<uint32_t>(stream.getGpuNum());
    // A lone stage of another GPU than the stream's takes the schedule, which gives it a stream of
    // its own GPU.
    if (stages.size() == 1 && stages.front().dependency_stage_indices.empty() && scalars.empty() &&
        stages.front().gpu_num == streamGpu) {
        stages.front().runOn(stream, RuntimeScalars{});
        materializeOutputsOn(stream);
        return;
    }
    std::optional<detail::StampedExecutionSchedule> otherGpuSchedule;
    if (streamGpu != static_cast<uint32_t>(stamping_stream.getGpuNum()))
        otherGpuSchedule = detail::buildStampedExecutionSchedule(stages, streamGpu);
    const detail::StampedExecutionSchedule &runSchedule = otherGpuSchedule ? *otherGpuSchedule : schedule;
    if (runSchedule.stream_gpu_nums.size() == 1)
        runSequential(stream, scalars);
    else
        runOnStreams(stream, scalars, runSchedule);
}

void StampedExecutionPlan::runSequential(Stream &stream, const RuntimeScalars &scalars) const {
    RunScalarBinding binding(scalars, stage_scalar_names, every_scalar_name);
    for (size_t i = 0; i < stages.size(); ++i)
        binding.runStage(stages[i], i, stream);
    binding.refuseUnconsumed();
    materializeOutputsOn(stream);
}

void StampedExecutionPlan::runOnStreams(Stream &stream, const RuntimeScalars &scalars,
                                        const detail::StampedExecutionSchedule &runSchedule) const {
    const std::vector<uint32_t> &streamOf = runSchedule.stage_stream_indices;
    std::vector<Stream> streams;
    streams.reserve(runSchedule.stream_gpu_nums.size());
    streams.push_back(stream);
    for (size_t j = 1; j < runSchedule.stream_gpu_nums.size(); ++j)
        streams.push_back(HelperStreamPool::getNextHelperStream(runSchedule.stream_gpu_nums[j]));

    size_t eventCount = runSchedule.needs_caller_stream_ready ? 1 : 0;
    for (bool needed : runSchedule.needs_completion_event)
        eventCount += needed ? 1 : 0;
    ReusableEventLeases leases(eventCount);
    std::optional<Event> caller_stream_ready;
    if (runSchedule.needs_caller_stream_ready) {
        Event ready = leases.acquire(stream.getGpuNum(), false, false);
        stream.putEvent(ready, false, false);
        caller_stream_ready = ready;
    }

    std::vector<std::optional<Event>> completion_events(stages.size());
    // Helper streams that have received anything from this run; a failed run joins them.
    std::vector<bool> used(streams.size(), false);
    RunScalarBinding binding(scalars, stage_scalar_names, every_scalar_name);
    try {
        for (size_t i = 0; i < stages.size(); ++i) {
            const StampedExecutionStage &stage = stages[i];
            Stream &s = streams[streamOf[i]];
            used[streamOf[i]] = true;
            if (stage.dependency_stage_indices.empty() && streamOf[i] != 0) {
                VEXA_CHECK(caller_stream_ready.has_value());
                s.waitEvent(*caller_stream_ready);
            }
            for (uint32_t d : stage.dependency_stage_indices) {
                if (streams[streamOf[d]] == s)
                    continue;
                if (!completion_events[d].has_value())
                    throw std::runtime_error(
                        "StampedExecutionPlan::runOn missing completion event for cross-stream dependency stage.");
                s.waitEvent(*completion_events[d]);
            }
            binding.runStage(stage, i, s);
            if (runSchedule.needs_completion_event[i]) {
                Event completion = leases.acquire(static_cast<int32_t>(stage.gpu_num), false, false);
                s.putEvent(completion, false, false);
                completion_events[i] = completion;
            }
        }
        binding.refuseUnconsumed();
        for (size_t stage_idx = 0; stage_idx < stages.size(); ++stage_idx) {
            if (runSchedule.has_dependents[stage_idx] || streams[streamOf[stage_idx]] == stream)
                continue;
            VEXA_CHECK(completion_events[stage_idx].has_value());
            stream.waitEvent(*completion_events[stage_idx]);
        }
    } catch (...) {
        joinHelperStreamsAfterFailure(stream, streams, used, leases);
        throw;
    }
    materializeOutputsOn(stream);
}

void StampedExecutionPlan::runOn(Stream &stream) const { runOn(stream, RuntimeScalars{}); }

void StampedExecutionPlan::run() { runOn(stamping_stream, RuntimeScalars{}); }

void StampedExecutionPlan::run(const RuntimeScalars &scalars) { runOn(stamping_stream, scalars); }

void StampedExecutionPlan::materializeOutputsOn(Stream &stream) const {
    for (const StampedOutputMaterialization &materialization : output_materializations) {
        Tensor destination = materialization.destination;
        copyIntoTensorViewAsync(materialization.source, destination, stream);
    }
}

}  // namespace VexaImplementation
