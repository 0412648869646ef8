// The backward stage of min and max reductions, over axes (dense) or over the rows of a ragged value
// (segmented): each run recomputes the winners with an arg reduction of the forward input, zeroes the
// input gradient and scatters the upstream gradient to the winners.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/ReduceMinMaxBackwardKernel.h"
#include "Utilities/TensorOperations/Cub/CubArgReductionOp.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace VexaImplementation {

struct BuiltReduction;
class StampedCubArgReduction;
class StampedCubSegmentedArgReduction;

class StampedReduceMinMaxBackward {
   public:
    /// Dense: `winners` are uint32 positions inside each reduction group, shaped like the reduced
    /// output. std::runtime_error for a plan that does not produce indices and for other winner types.
    StampedReduceMinMaxBackward(std::shared_ptr<BuiltReduction> built_reduction, const Tensor &input, const Tensor &grad,
                                const Tensor &output, const Tensor &winners, const Stream &stream);
    /// Segmented: input [N, D...], grad [B, D...], offsets [B + 1]; `winners` (uint32 or uint64,
    /// shaped like grad) are flat positions in the input. std::runtime_error with the stage's
    /// sentences for every inconsistent tensor.
    StampedReduceMinMaxBackward(CubArgReductionOp op, const Tensor &input, const Tensor &grad, const Tensor &output,
                                const Tensor &winners, const Tensor &offsets, const Stream &stream);

    void runOn(Stream &stream);
    void run();
    uint32_t gpuNum() const;

    /// Segmented form only: 2 per active element; absent when the published partition does not say.
    std::optional<uint64_t> runtimeLogicalFlopCount(uint64_t numValidExamples) const;
    std::optional<uint64_t> runtimeLogicalByteCount(uint64_t numValidExamples) const;

    const Tensor &getOutput() const { return output; }
    const Tensor &getWinners() const { return winners; }

   private:
    std::optional<uint64_t> activeElements(uint64_t numValidExamples) const;

    std::shared_ptr<BuiltReduction> built_reduction;
    Tensor input;
    Tensor grad;
    Tensor output;
    Tensor winners;
    Tensor offsets;
    bool segmented = false;
    std::shared_ptr<StampedCubArgReduction> cub_arg_reduction;
    std::shared_ptr<StampedCubSegmentedArgReduction> cub_segmented_arg_reduction;
    uint64_t trailingExtent = 0;
    ReduceMinMaxBackwardScatterPlan scatterPlan;
    Stream stream;
};

}  // namespace VexaImplementation
