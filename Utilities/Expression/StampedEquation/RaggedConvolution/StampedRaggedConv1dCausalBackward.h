// The gradients of the padded ragged causal conv1d: backward data (dX from dY and the filter) and
// backward filter (dW from X and dY), each prepared once per width of the placement-time family over
// one workspace, with the forward stage's geometry. Both read dY's tail positions, so dY's tail must
// hold zeros (the tail-zeroing stage stamped before them sees to it).
#pragma once

#include "Utilities/Expression/StampedEquation/RaggedConvolution/StampedRaggedConv1dCausal.h"

namespace VexaImplementation {

class StampedConvolutionBackward;

/// Backward data: dY and dX padded, the filter dense.
struct RaggedConv1dPaddedBackwardDataState
    : RaggedConv1dWidthPlans<CompiledConvolutionBackward, StampedConvolutionBackward> {
    std::shared_ptr<PaddedRaggedSequence> dY;
    std::shared_ptr<PaddedRaggedSequence> dX;
    Tensor filter4d;
};

class StampedRaggedConv1dCausalBackwardData {
   public:
    StampedRaggedConv1dCausalBackwardData(std::shared_ptr<const CompiledRaggedConv1dCausalBackwardData> compiled,
                                          const Tensor &filter, std::shared_ptr<PaddedRaggedSequence> dY,
                                          const Tensor &offsets, std::shared_ptr<PaddedRaggedSequence> dX,
                                          const Stream &stream);
    ~StampedRaggedConv1dCausalBackwardData();

    /// Gives dX dY's width and population, then runs at that width; only on the stamping stream.
    void runOn(Stream &stream) const;
    void run() const;
    uint32_t gpuNum() const;

    std::optional<uint64_t> runtimeLogicalFlopCount(uint64_t numValidExamples) const;
    std::optional<uint64_t> runtimeLogicalByteCount(uint64_t numValidExamples) const noexcept;
    RaggedConv1dDiagnostic diagnostic() const;

   private:
    std::shared_ptr<const CompiledRaggedConv1dCausalBackwardData> compiled;
    Tensor filter;
    Tensor offsets;
    Stream stream;
    std::shared_ptr<RaggedConv1dPaddedBackwardDataState> state;
};

/// Backward filter: X and dY padded, dW dense [C_out, C_in / G, R].
struct RaggedConv1dPaddedBackwardFilterState
    : RaggedConv1dWidthPlans<CompiledConvolutionBackward, StampedConvolutionBackward> {
    std::shared_ptr<PaddedRaggedSequence> X;
    std::shared_ptr<PaddedRaggedSequence> dY;
};

class StampedRaggedConv1dCausalBackwardFilter {
   public:
    StampedRaggedConv1dCausalBackwardFilter(std::shared_ptr<const CompiledRaggedConv1dCausalBackwardFilter> compiled,
                                            std::shared_ptr<PaddedRaggedSequence> X,
                                            std::shared_ptr<PaddedRaggedSequence> dY, const Tensor &offsets,
                                            const Tensor &dW, const Stream &stream);
    ~StampedRaggedConv1dCausalBackwardFilter();

    /// Overwrites dW with the gradient of the current batch (zeros for an all-empty batch).
    void runOn(Stream &stream) const;
    void run() const;
    uint32_t gpuNum() const;

    std::optional<uint64_t> runtimeLogicalFlopCount(uint64_t numValidExamples) const;
    std::optional<uint64_t> runtimeLogicalByteCount(uint64_t numValidExamples) const noexcept;
    RaggedConv1dDiagnostic diagnostic() const;

   private:
    std::shared_ptr<const CompiledRaggedConv1dCausalBackwardFilter> compiled;
    Tensor offsets;
    Tensor dW;
    Stream stream;
    std::shared_ptr<RaggedConv1dPaddedBackwardFilterState> state;
};

}  // namespace VexaImplementation
