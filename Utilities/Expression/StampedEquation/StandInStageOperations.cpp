// The recording runs of the stand-in stage operations; see Note [Stand-in stage operations].
#include "Utilities/Expression/StampedEquation/StandInStageOperations.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

void RecordingStageOperation::record(Stream &stream, const RuntimeScalars &scalars) const {
    {
        // The lock covers just the append. It is released before onRun, so a callback may call
        // calls() or start another run without deadlocking on this non-recursive mutex.
        std::lock_guard lock(callsMutex_);
        calls_.push_back(Call{stream, scalars});
    }
    // Runs after the append, so a callback that throws still leaves its call recorded.
    if (onRun)
        onRun(stream);
}

void RecordingStageOperation::runOn(Stream &stream) const { record(stream, {}); }

void RecordingStageOperation::runOn(Stream &stream, const RuntimeScalars &scalars) const { record(stream, scalars); }

std::vector<RecordingStageOperation::Call> RecordingStageOperation::calls() const {
    std::lock_guard lock(callsMutex_);
    // Returns a copy made under the lock, which later runs do not change.
    return calls_;
}

std::optional<uint64_t> RecordingStageOperation::runtimeLogicalFlopCount(uint64_t numValidExamples) const {
    return logicalFlops ? logicalFlops(numValidExamples) : std::nullopt;
}

std::optional<uint64_t> RecordingStageOperation::runtimeLogicalByteCount(uint64_t numValidExamples) const {
    return logicalBytes ? logicalBytes(numValidExamples) : std::nullopt;
}

}  // namespace VexaImplementation
