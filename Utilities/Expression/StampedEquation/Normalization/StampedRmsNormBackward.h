// The RMS-norm backward stage: dx and dScale from x, the scale and dy through cuDNN's RMS-norm
// backward graph, dense or packed (Note [Normalisation executable families]). The graph reads each
// row's inverse RMS as its matching forward wrote it: the stage never recomputes it, and refuses to
// run until it is linked to the forward state of an RMS-norm stage that ran this very batch.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/EquationCompiler/CompiledNormalizationPlans.h"
#include "Utilities/Expression/StampedEquation/Normalization/StampedRmsNorm.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnRmsNorm.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

class StampedRmsNormBackward {
   public:
    /// Builds the backward family; `packedTailSanitized`: an earlier stage zeroes dy's packed tail.
    StampedRmsNormBackward(std::shared_ptr<CompiledRmsNormBackward> compiled, const Tensor &x, const Tensor &scale,
                           const Tensor &dy, const Tensor &dx, const Tensor &dScale, const Stream &stream,
                           std::optional<Tensor> rowPartition, std::shared_ptr<RmsNormForwardState> forwardState,
                           bool packedTailSanitized);

    void runOn(Stream &stream) const;
    void run() const;

    /// Takes `provider`'s forward state when it serves this stage (making the provider retain it);
    /// false and nothing changed when it does not.
    bool tryLinkForwardStateFrom(const std::shared_ptr<StampedRmsNorm> &provider);
    /// Retains `provider`'s state for this stage; throws when the provider fails to keep a complete one.
    void linkForwardStateFrom(StampedRmsNorm &provider);
    bool canLinkTo(const StampedRmsNorm &provider) const;

    std::optional<unsigned long> runtimeLogicalFlopCount(uint64_t numValidExamples) const;
    std::optional<unsigned long> runtimeLogicalByteCount(uint64_t numValidExamples) const;

    void prepareBackwardExecutableFamilies();
    const CudnnRmsNormExecutablePlan &backwardExecutableForOuter(unsigned long outer) const;
    std::vector<unsigned long> backwardExecutablePlanIds() const;
    std::vector<CudnnFrontendPlanSelection> backwardPlanSelections() const;

    uint32_t gpuNum() const { return static_cast<uint32_t>(stream.getGpuNum()); }
    /// dX first, then dScale.
    std::vector<Tensor> gradients() const { return {dx, dScale}; }
    const std::shared_ptr<RmsNormForwardState> &getForwardState() const { return forwardState; }

   private:
    std::shared_ptr<CompiledRmsNormBackward> compiled;
    Tensor x, scale, dy, dx, dScale;
    std::optional<Tensor> rowPartition;
    Stream stream;
    std::shared_ptr<RmsNormForwardState> forwardState;
    bool packedTailSanitized;
    std::unordered_map<uint64_t, CudnnRmsNormExecutablePlan> executableFamily;
    mutable std::optional<Tensor> workspace;
};

}  // namespace VexaImplementation
