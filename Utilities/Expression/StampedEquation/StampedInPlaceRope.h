// The stamped in-place rotary position embedding of a plan: the tensors it rotates and the rotary
// options of each of them.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Builders/RotaryPositionEmbeddingOptions.h"

#include <cstdint>
#include <vector>

namespace VexaImplementation {

/// Immutable once built; runs any number of times over the same tensors.
class StampedInPlaceRope {
   public:
    /// One options entry per tensor (the groups of the compiled plan, in group order). Throws
    /// std::runtime_error "StampedInPlaceRope has no tensors." without tensors and "StampedInPlaceRope
    /// requires one rotary options entry per tensor." when the counts differ.
    StampedInPlaceRope(std::vector<RotaryPositionEmbeddingOptions> rotaryOptions, std::vector<Tensor> tensors,
                       const Stream &stream);

    /// Rotates the tensors in place on `stream` (one kernel), with `stream`'s GPU current for the
    /// launch. Asynchronous.
    void runOn(Stream &stream) const;
    /// runOn on the stamping stream.
    void run() const;

    /// The device of the first tensor.
    uint32_t gpuNum() const;
    const std::vector<Tensor> &tensors() const { return tensors_; }
    const std::vector<RotaryPositionEmbeddingOptions> &rotaryOptions() const { return rotaryOptions_; }

   private:
    std::vector<RotaryPositionEmbeddingOptions> rotaryOptions_;
    std::vector<Tensor> tensors_;
    Stream stampingStream_;
};

}  // namespace VexaImplementation
