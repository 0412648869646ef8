// The executable, shape-bound plan of a stamped equation: its stages in execution order, its public
// outputs and how a run spreads the stages over the caller's stream and helper streams.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/StampedEquation/RuntimeScalars.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionSchedule.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionStage.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace VexaImplementation {

/// An end-of-run copy: the strided view a stage wrote a public output into, and the dense tensor the
/// caller receives under that output's name.
struct StampedOutputMaterialization {
    Tensor source;
    Tensor destination;
};

// Note [Plan runs]
// A run only enqueues work: stage operations, event records and event waits on the caller's stream
// and on helper streams (the process-wide pool, eight per GPU, handed out in turn); it never waits on
// the host and allocates no GPU memory. A plan with one independent stage and no scalars runs that
// stage directly; a schedule with one stream runs its stages in order on the caller's stream. Else
// stages run on the streams of the schedule: a root stage on a helper stream first waits for an
// event recorded on the caller's stream, a stage waits for its dependencies on other streams, and at
// the end the caller's stream waits for every final stage off it. Events are leased from the calling
// thread's pool for the length of the call. When a run fails after it enqueued work on helper
// streams (a missing or unexpected runtime scalar, a failing operation, event or wait), the caller's
// stream is first made to wait for everything already enqueued on them, so later work on the
// caller's stream never races with it; the failure then propagates.

struct AttentionForwardState;

/// What a forward attention stage keeps for the backward of another plan: its operands, its output
/// and the state that holds the same output tensor and the softmax statistics.
struct RetainedAttentionForwardValues {
    Tensor q;
    Tensor k;
    Tensor v;
    Tensor output;
    std::shared_ptr<AttentionForwardState> forward_state;
};

/// Built once by stamping and immutable afterwards; run any number of times, each run overwriting the
/// previous results in the same output tensors. Shared by std::shared_ptr among its users; movable.
/// Runs take no lock: two threads may run one plan, but their GPU work is not ordered against each
/// other.
class StampedExecutionPlan {
   public:
    /// Builds the schedule for the stamping stream's GPU. Fails the stream's state check for an empty
    /// stream; the schedule's errors propagate and leave no plan.
    StampedExecutionPlan(std::vector<StampedExecutionStage> stages, std::unordered_map<std::string, Tensor> outputs,
                         const Stream &stampingStream,
                         std::vector<StampedOutputMaterialization> outputMaterializations = {},
                         std::unordered_map<uint32_t, Tensor> retainedForwardValues = {},
                         std::unordered_map<uint32_t, Tensor> retainedForwardEpilogueAuxValues = {});

    /// Runs the plan with `scalars`; all of its work is ordered on `stream` when the call returns
    /// (Note [Plan runs]). Throws std::runtime_error for a plan with a cuDNN-frontend convolution run
    /// on another stream than its stamping stream (before anything is enqueued), a missing scalar
    /// (when the first stage consuming it is reached) and an unused scalar (after every stage was
    /// enqueued, before the final joins and the output copies).
    void runOn(Stream &stream, const RuntimeScalars &scalars) const;
    void runOn(Stream &stream) const;
    void run();
    void run(const RuntimeScalars &scalars);

    /// Enqueues the end-of-run copies on `stream`, in order.
    void materializeOutputsOn(Stream &stream) const;

    /// The union of the scalars every stage consumes.
    std::unordered_set<std::string> runtimeScalarNames() const;
    bool requiresRuntimeScalars() const;

    /// The only output (sharing its memory). Throws std::runtime_error unless there is exactly one.
    Tensor output() const;

    /// The logical flops and bytes of one run over the first `numValidExamples` batch rows (0: the
    /// whole batch), summed over the stages, each stage giving the first count it knows (Note
    /// [Logical work of a run]). Throws std::runtime_error "StampedExecutionPlan::logicalFlopCount
    /// overflow." / "StampedExecutionPlan::logicalByteCount overflow." when the sum wraps; a stage's
    /// own flop count may throw its overflow error.
    uint64_t logicalFlopCount(uint64_t numValidExamples) const;
    uint64_t logicalByteCount(uint64_t numValidExamples) const;

    /// Builds again the graph of every Conditional stage, the conditionals nested in its then and
    /// else plans first (Note [Graph-level conditionals]).
    void rebuildConditionalGraphsAfterCrossPlanLinking();
    /// Called on a backward plan stamped apart from its forward plan: links every attention-backward
    /// stage to the first attention stage of `forwardPlan`, in stage order, that computes its forward
    /// (Note [Retained attention forward state]), inside conditionals branch by branch (Note
    /// [Cross-plan links]). Throws std::runtime_error when one finds none; stages linked before the
    /// failure stay linked.
    void linkAttentionBackwardStatesFrom(const StampedExecutionPlan &forwardPlan);
    /// Switches every attention stage, in plan order, to keep its state for a backward and returns
    /// what each keeps. Throws std::runtime_error when a stage has no operation or its state is
    /// incomplete.
    std::vector<RetainedAttentionForwardValues> retainAttentionForwardValuesForBackward();

    /// The retained forward value of `logicalNode` in the plan `branchPath` leads to (Note [Branch
    /// paths]); the tensor shares the plan's memory, so it holds what the last run wrote. Throws
    /// std::runtime_error when the node was not retained there or the path does not fit the plan.
    Tensor retainedForwardValue(const std::vector<uint8_t> &branchPath, uint32_t logicalNode) const;
    /// The same for the auxiliary values of matmul epilogues.
    Tensor retainedForwardEpilogueAux(const std::vector<uint8_t> &branchPath, uint32_t logicalNode) const;
    /// The predicate tensor of the conditional of the plan `branchPath` leads to, which must be a
    /// graph-level conditional plan.
    Tensor retainedConditionalPredicate(const std::vector<uint8_t> &branchPath) const;

    /// Called on a backward plan: gives each RMS-norm backward stage the state of the first stage of
    /// `forward` that can provide it, inside conditionals branch by branch (Note [Cross-plan
    /// links]). Throws std::runtime_error when a stage finds no provider; stages linked before the
    /// failure stay linked.
    void linkRmsNormBackwardStatesFrom(const StampedExecutionPlan &forward);

    const std::vector<StampedExecutionStage> &getStages() const { return stages; }
    const std::unordered_map<std::string, Tensor> &getOutputs() const { return outputs; }
    const Stream &getStampingStream() const { return stamping_stream; }
    const std::vector<StampedOutputMaterialization> &getOutputMaterializations() const {
        return output_materializations;
    }
    const std::unordered_map<uint32_t, Tensor> &getRetainedForwardValues() const { return retained_forward_values; }
    const std::unordered_map<uint32_t, Tensor> &getRetainedForwardEpilogueAuxValues() const {
        return retained_forward_epilogue_aux_values;
    }
    const detail::StampedExecutionSchedule &getSchedule() const { return schedule; }

   private:
    void runSequential(Stream &stream, const RuntimeScalars &scalars) const;
    void runOnStreams(Stream &stream, const RuntimeScalars &scalars,
                      const detail::StampedExecutionSchedule &runSchedule) const;

    std::vector<StampedExecutionStage> stages;
    std::unordered_map<std::string, Tensor> outputs;
    Stream stamping_stream;
    std::vector<StampedOutputMaterialization> output_materializations;
    std::unordered_map<uint32_t, Tensor> retained_forward_values;
    std::unordered_map<uint32_t, Tensor> retained_forward_epilogue_aux_values;
    detail::StampedExecutionSchedule schedule;
    /// The runtime scalars each stage consumes, and all of them, fixed with the stages.
    std::vector<std::vector<std::string>> stage_scalar_names;
    std::unordered_set<std::string> every_scalar_name;
};

}  // namespace VexaImplementation
