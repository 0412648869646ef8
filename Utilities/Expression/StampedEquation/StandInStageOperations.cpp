// The recording runs of the stand-in stage operations; see Note [Stand-in stage operations].
#include "Utilities/Expression/StampedEquation/StandInStageOperations.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

namespace {

uint32_t gpuOfPaddedValue(const std::shared_ptr<PaddedRaggedSequence> &padded) {
    const bool paddedGiven = padded != nullptr;
    VEXA_CHECK(paddedGiven);
    const Tensor &storage = padded->getValueStorage();
    const Tensor &placed = storage.isInitialized() ? storage : padded->getRowOffsets();
    return static_cast<uint32_t>(placed.getPlacement().getDeviceNum());
}

std::vector<uint64_t> sortedWithoutRepeats(std::vector<uint64_t> widths) {
    std::sort(widths.begin(), widths.end());
    widths.erase(std::unique(widths.begin(), widths.end()), widths.end());
    return widths;
}

}  // namespace

StampedSanitizePaddedRaggedTail::StampedSanitizePaddedRaggedTail(std::shared_ptr<PaddedRaggedSequence> padded,
                                                                 std::vector<uint64_t> widthFamily,
                                                                 const Stream &stream)
    : RecordingStageOperation(gpuOfPaddedValue(padded)),
      padded(std::move(padded)),
      widthFamily(sortedWithoutRepeats(std::move(widthFamily))),
      stampingStream(stream) {}

void RecordingStageOperation::record(Stream &stream, const RuntimeScalars &scalars) const {
    {
        std::lock_guard lock(callsMutex_);
        calls_.push_back(Call{stream, scalars});
    }
    if (onRun)
        onRun(stream);
}

void RecordingStageOperation::runOn(Stream &stream) const { record(stream, {}); }

void RecordingStageOperation::runOn(Stream &stream, const RuntimeScalars &scalars) const { record(stream, scalars); }

std::vector<RecordingStageOperation::Call> RecordingStageOperation::calls() const {
    std::lock_guard lock(callsMutex_);
    return calls_;
}

std::optional<uint64_t> RecordingStageOperation::runtimeLogicalFlopCount(uint64_t numValidExamples) const {
    return logicalFlops ? logicalFlops(numValidExamples) : std::nullopt;
}

std::optional<uint64_t> RecordingStageOperation::runtimeLogicalByteCount(uint64_t numValidExamples) const {
    return logicalBytes ? logicalBytes(numValidExamples) : std::nullopt;
}

}  // namespace VexaImplementation
