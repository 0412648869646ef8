/*
 * Feeds dropout kernels their seed and sequence through two-element GPU buffers. Binding getters
 * and uploads both go through ensureBuffer, so whichever comes first on a placement allocates the
 * two buffers, and a change of placement replaces them. A forward upload returns the pair it
 * wrote, and the caller hands that pair back through uploadForBackward before the matching
 * backward run.
 */
#include "Utilities/Expression/DropOutPostOp/DropOutPostOpKernel.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Scalar/SetScalar.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {
namespace {

void ensurePair(Tensor &buffer, const TensorPlacement &placement) {
    if (buffer.isInitialized() && buffer.getPlacement() == placement)
        return;
    buffer = Tensor(placement, TensorDescriptor(DataType::INT64, {2}));
}

TensorScalarBinding bindingAt(const Tensor &buffer, uint64_t byteOffset) {
    return TensorScalarBinding{buffer, byteOffset, DataType::INT64};
}

}  // namespace

DropOutRuntimeState::DropOutRuntimeState(int64_t seed, int64_t sequence, std::string ownerName)
    : seed_(seed), sequence_(sequence), owner_(std::move(ownerName)) {
    // Must hold because uploadForForward casts sequence_ to uint64_t, where a negative value would
    // turn into a huge one.
    if (sequence < 0)
        throw std::invalid_argument(owner_ + " dropout sequence must be non-negative.");
}

void DropOutRuntimeState::setSequenceAdvance(uint64_t advance) {
    // This bound keeps the subtraction in uploadForForward from wrapping below zero.
    if (advance > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw std::overflow_error(owner_ + " dropout sequence advance exceeds int64_t range.");
    advance_ = advance == 0 ? 1 : advance;
}

void DropOutRuntimeState::ensureBuffer(const TensorPlacement &placement) {
    ensurePair(forwardBuffer_, placement);
    ensurePair(backwardBuffer_, placement);
}

TensorScalarBinding DropOutRuntimeState::seedBinding(const TensorPlacement &placement) {
    ensureBuffer(placement);
    return bindingAt(forwardBuffer_, 0);
}

TensorScalarBinding DropOutRuntimeState::sequenceBinding(const TensorPlacement &placement) {
    ensureBuffer(placement);
    return bindingAt(forwardBuffer_, 8);
}

TensorScalarBinding DropOutRuntimeState::backwardSeedBinding(const TensorPlacement &placement) {
    ensureBuffer(placement);
    return bindingAt(backwardBuffer_, 0);
}

TensorScalarBinding DropOutRuntimeState::backwardSequenceBinding(const TensorPlacement &placement) {
    ensureBuffer(placement);
    return bindingAt(backwardBuffer_, 8);
}

DropOutDraw DropOutRuntimeState::uploadForForward(Stream stream) {
    // Subtracting on the right avoids overflowing the sum: with advance 4, a sequence of max - 4
    // passes and ends at max, while max - 3 throws.
    if (static_cast<uint64_t>(sequence_) > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - advance_)
        throw std::overflow_error(owner_ + " automatic dropout sequence advance would exceed int64_t range.");
    ensureBuffer(TensorPlacement(TensorPlacement::MemDevices::GPU, stream.getGpuNum()));
    // Taken before the advance: sequence 10 with advance 4 returns 10 and leaves 14.
    const DropOutDraw draw{seed_, sequence_};
    launchSetInt64Pair(forwardBuffer_.getMemPtr<long>(), draw.seed, draw.sequence, stream);
    sequence_ += static_cast<int64_t>(advance_);
    return draw;
}

void DropOutRuntimeState::uploadForBackward(Stream stream, const DropOutDraw &draw) {
    ensureBuffer(TensorPlacement(TensorPlacement::MemDevices::GPU, stream.getGpuNum()));
    // Writes the caller's draw, since sequence_ has already moved past it.
    launchSetInt64Pair(backwardBuffer_.getMemPtr<long>(), draw.seed, draw.sequence, stream);
}

}  // namespace VexaImplementation
