// Stand-ins for the stamped operations of stage kinds whose operation is not built yet: each runs
// nothing and records its calls, so plans holding them can be built, run and tested.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/StampedEquation/RuntimeScalars.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequence.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace VexaImplementation {

// Note [Stand-in stage operations]
// A plan dispatches each stage to its operation by kind. The operations of most kinds (norms,
// convolutions, reductions, scans, ragged and padded stages) are built by their own subsystems;
// until each exists, its class here keeps the name, the members the
// plan calls (runOn, gpuNum, the runtime-scalar queries of the kinds that take scalars, the work
// counts of the counted kinds) and nothing else. A stand-in enqueues no GPU work: it records the
// stream and scalars of every call and then calls `onRun`, where tests enqueue work of their own or
// raise a failure. The work counts answer whatever the test configured. Each class is replaced by
// the real operation when its subsystem lands.

/// The common part of every stand-in operation.
class RecordingStageOperation {
   public:
    /// One recorded run.
    struct Call {
        Stream stream;
        /// Empty when the plan called runOn without scalars.
        RuntimeScalars scalars;
    };

    explicit RecordingStageOperation(uint32_t gpuNum) : gpuNum_(gpuNum) {}

    /// The GPU the operation was stamped for.
    uint32_t gpuNum() const { return gpuNum_; }

    /// Records the call, then calls onRun (when set) with the stream.
    void runOn(Stream &stream) const;
    /// The same, recording the scalars too.
    void runOn(Stream &stream, const RuntimeScalars &scalars) const;

    /// Every run so far, in call order (thread-safe).
    std::vector<Call> calls() const;

    /// The counts of a counted kind: whatever these give, absent when unset.
    std::optional<uint64_t> runtimeLogicalFlopCount(uint64_t numValidExamples) const;
    std::optional<uint64_t> runtimeLogicalByteCount(uint64_t numValidExamples) const;

    /// Called by every run after it is recorded.
    std::function<void(Stream &)> onRun;
    std::function<std::optional<uint64_t>(uint64_t)> logicalFlops;
    std::function<std::optional<uint64_t>(uint64_t)> logicalBytes;

   private:
    void record(Stream &stream, const RuntimeScalars &scalars) const;

    uint32_t gpuNum_;
    mutable std::mutex callsMutex_;
    mutable std::vector<Call> calls_;
};

/// The stand-in of the padded-ragged pointwise stage, which consumes the scalars it names.
class StampedPaddedRaggedPointwise : public RecordingStageOperation {
   public:
    using RecordingStageOperation::RecordingStageOperation;
    bool requiresRuntimeScalars() const { return !consumedScalarNames.empty(); }
    std::unordered_set<std::string> runtimeScalarNames() const { return consumedScalarNames; }

    std::unordered_set<std::string> consumedScalarNames;
};

}  // namespace VexaImplementation
