// The stage that writes zeros into the tail of a padded ragged value: in every row, the positions
// from the row's length up to the batch's width, so a consumer that reads whole lanes (a causal
// convolution, a reduction over the padded form) sees zeros beyond each row.
#pragma once

#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequence.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequenceKernel.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

class StampedSanitizePaddedRaggedTail {
   public:
    /// Validates the sequence (non-zero static geometry; storage and offsets initialized, dense, of the
    /// plan's types and on the stream's GPU) and the width family (sorted, repeats removed, first
    /// member positive, last at least maxValuesPerRow, holding the current width), and prepares one
    /// launch plan per member. Throws std::invalid_argument.
    StampedSanitizePaddedRaggedTail(std::shared_ptr<PaddedRaggedSequence> padded, std::vector<uint64_t> widthFamily,
                                    const Stream &stream);

    /// Zeroes the tails at the sequence's current width; nothing at width 0.
    void runOn(Stream &stream) const;
    void run() const;
    uint32_t gpuNum() const;

    const std::shared_ptr<PaddedRaggedSequence> &getPadded() const { return padded; }
    /// Sorted, without repeats.
    const std::vector<uint64_t> &getWidthFamily() const { return widthFamily; }

   private:
    std::shared_ptr<PaddedRaggedSequence> padded;
    std::vector<uint64_t> widthFamily;
    std::unordered_map<uint64_t, PaddedRaggedTailZeroLaunchPlan> tailZeroLaunchPlans;
    Stream stream;
};

}  // namespace VexaImplementation
