// Building the stream plan of a stamped plan; see Note [Stream assignment].
#include "Utilities/Expression/StampedEquation/StampedExecutionSchedule.h"

#include "Utilities/Expression/StampedEquation/StampedExecutionStage.h"

#include <optional>
#include <stdexcept>

namespace VexaImplementation::detail {

// Turns the dependency lists of the stages into a stream index per stage, plus flags saying where
// events are needed. Index 0 is the caller's stream; each higher index is a further stream whose
// GPU is recorded when it is opened. One walk in stage order picks the streams, so a stage can
// inherit the stream of a dependency already placed. Later passes compare the finished assignment
// across dependency edges to find the stages that must signal completion.
StampedExecutionSchedule buildStampedExecutionSchedule(const std::vector<StampedExecutionStage> &stages,
                                                       uint32_t streamGpuNum) {
    const size_t n = stages.size();
    StampedExecutionSchedule schedule;
    schedule.stage_stream_indices.assign(n, 0);
    schedule.stream_gpu_nums.push_back(streamGpuNum);
    schedule.has_dependents.assign(n, false);
    schedule.needs_completion_event.assign(n, false);
    if (n == 0)
        return schedule;

    // Dependents of each stage, in increasing stage order (a dependency listed twice counts twice).
    std::vector<std::vector<uint32_t>> dependents(n);
    for (uint32_t j = 0; j < n; ++j)
        for (uint32_t d : stages[j].dependency_stage_indices) {
            // Also rejects a stage depending on itself and keeps d below n, so the indexing by d
            // here and below stays in bounds.
            if (d >= j)
                throw std::runtime_error(
                    "StampedExecutionPlan::runOn requires dependency_stage_indices to be topologically ordered.");
            dependents[d].push_back(j);
        }

    // A stage's continuation: its first dependent on the same GPU.
    std::vector<std::optional<uint32_t>> continuation(n);
    // A stage has at most one continuation, so a fork splits: if stages 1 and 2 both depend on
    // stage 0 on one GPU, only stage 1 may inherit its stream.
    for (uint32_t k = 0; k < n; ++k)
        for (uint32_t r : dependents[k])
            if (stages[r].gpu_num == stages[k].gpu_num) {
                continuation[k] = r;
                break;
            }

    bool callerStreamTaken = false;
    for (uint32_t l = 0; l < n; ++l) {
        const StampedExecutionStage &stage = stages[l];
        const std::vector<uint32_t> &dependencies = stage.dependency_stage_indices;
        std::optional<uint32_t> stream;
        // Pinned to stream 0 even when its dependencies ran elsewhere; the event pass below covers
        // those crossings.
        if (isFrontendConvolutionStageKind(stage.kind)) {
            if (stage.gpu_num != streamGpuNum)
                throw std::runtime_error(
                    "Stamped cuDNN convolution stage cannot be scheduled on a different GPU from its stamping Stream.");
            stream = 0;
            if (dependencies.empty())
                callerStreamTaken = true;
        } else if (!dependencies.empty()) {
            std::optional<uint32_t> firstContinued;
            for (uint32_t d : dependencies) {
                if (continuation[d] != l || stages[d].gpu_num != stage.gpu_num)
                    continue;
                // Stream 0 wins over an earlier match: with roots 0 and 1 on streams 0 and 1, a
                // stage joining both continues on 0, and only stage 1 needs an event.
                if (schedule.stage_stream_indices[d] == 0) {
                    firstContinued = 0;
                    break;
                }
                if (!firstContinued.has_value())
                    firstContinued = schedule.stage_stream_indices[d];
            }
            stream = firstContinued;
        } else if (!callerStreamTaken && stage.gpu_num == streamGpuNum) {
            stream = 0;
            callerStreamTaken = true;
        }
        // Reached by further roots, roots on another GPU, and stages that continue no dependency.
        if (!stream.has_value()) {
            stream = static_cast<uint32_t>(schedule.stream_gpu_nums.size());
            schedule.stream_gpu_nums.push_back(stage.gpu_num);
        }
        schedule.stage_stream_indices[l] = *stream;
    }

    for (uint32_t k = 0; k < n; ++k) {
        const std::vector<uint32_t> &dependencies = stages[k].dependency_stage_indices;
        for (uint32_t d : dependencies) {
            schedule.has_dependents[d] = true;
            if (schedule.stage_stream_indices[d] != schedule.stage_stream_indices[k])
                schedule.needs_completion_event[d] = true;
        }
        if (dependencies.empty() && schedule.stage_stream_indices[k] != 0)
            schedule.needs_caller_stream_ready = true;
    }
    // Needs has_dependents complete, hence a separate loop.
    for (uint32_t k = 0; k < n; ++k)
        if (!schedule.has_dependents[k] && schedule.stage_stream_indices[k] != 0)
            schedule.needs_completion_event[k] = true;
    return schedule;
}

}  // namespace VexaImplementation::detail
