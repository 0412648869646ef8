// The stream plan of a stamped plan for one GPU: which stream every stage runs on, which helper
// streams a run needs, and which stages record completion events.
#pragma once

#include <cstdint>
#include <vector>

namespace VexaImplementation {

struct StampedExecutionStage;

namespace detail {

/// A plain value holding no CUDA objects; streams and events are bound to it only during a run.
/// Invariants: one stream index per stage, each below the stream count, and at least one stream;
/// every stage runs on a stream of its own GPU; a dependency across streams and a final stage off
/// stream 0 always record a completion event.
struct StampedExecutionSchedule {
    /// One per stage: 0 is the caller's stream, 1 and up are helper streams.
    std::vector<uint32_t> stage_stream_indices;
    /// One per stream: entry 0 is the GPU the schedule was built for, entry j the GPU of the stage
    /// that opened stream j.
    std::vector<uint32_t> stream_gpu_nums;
    /// Per stage: some later stage lists it as a dependency.
    std::vector<bool> has_dependents;
    /// Per stage: a run records an event on its stream right after it.
    std::vector<bool> needs_completion_event;
    /// Some stage without dependencies runs on a helper stream, so a run first records an event on
    /// the caller's stream for it to wait for.
    bool needs_caller_stream_ready = false;
};

// Note [Stream assignment]
// Chains of dependent stages stay on one stream, so they need no events; only forks and joins across
// streams cost one. The first root stage on the schedule's GPU and every cuDNN-frontend convolution
// stage run on the caller's stream (stream 0); every other root stage opens a helper stream; a
// dependent stage continues on the stream of a dependency whose first same-GPU dependent it is,
// preferring stream 0, and otherwise opens a helper stream of its own GPU.

/// The schedule of `stages` for a run whose stream 0 belongs to `streamGpuNum`. Reads only each
/// stage's kind, dependencies and GPU; keeps no state. Throws std::runtime_error
/// "StampedExecutionPlan::runOn requires dependency_stage_indices to be topologically ordered." for
/// a dependency that is not an earlier stage, and "Stamped cuDNN convolution stage cannot be
/// scheduled on a different GPU from its stamping Stream." for a convolution stage of another GPU.
StampedExecutionSchedule buildStampedExecutionSchedule(const std::vector<StampedExecutionStage> &stages,
                                                       uint32_t streamGpuNum);

}  // namespace detail

}  // namespace VexaImplementation
