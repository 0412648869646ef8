// The stamped in-place rotary embedding; see StampedInPlaceRope.h.
#include "Utilities/Expression/StampedEquation/StampedInPlaceRope.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Expression/InPlaceRopeKernel.h"

#include <stdexcept>

namespace VexaImplementation {

StampedInPlaceRope::StampedInPlaceRope(std::vector<RotaryPositionEmbeddingOptions> rotaryOptions,
                                       std::vector<Tensor> tensors, const Stream &stream)
    : rotaryOptions_(std::move(rotaryOptions)), tensors_(std::move(tensors)), stampingStream_(stream) {
    if (tensors_.empty())
        throw std::runtime_error("StampedInPlaceRope has no tensors.");
    if (rotaryOptions_.size() != tensors_.size())
        throw std::runtime_error("StampedInPlaceRope requires one rotary options entry per tensor.");
}

void StampedInPlaceRope::runOn(Stream &stream) const {
    // The rotation works on copies of the handles and options, as every run of the plan does.
    std::vector<Tensor> tensors = tensors_;
    const std::vector<RotaryPositionEmbeddingOptions> options = rotaryOptions_;
    ScopedGpu gpu(stream.getGpuNum());
    runGroupedInPlaceRotaryPositionEmbedding(tensors, options, stream);
}

void StampedInPlaceRope::run() const {
    Stream stream = stampingStream_;
    runOn(stream);
}

uint32_t StampedInPlaceRope::gpuNum() const {
    return static_cast<uint32_t>(tensors_.front().getPlacement().getDeviceNum());
}

}  // namespace VexaImplementation
