// The layer-norm stage: cuDNN's inference layer-norm graph over a rank-2 [outer, hidden] input, dense
// or the packed values of a ragged batch (Note [Normalisation executable families]).
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/EquationCompiler/CompiledNormalizationPlans.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnLayerNorm.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

class StampedLayerNorm {
   public:
    /// Builds the family and the workspace. `rowPartition` (the offsets whose host state describes
    /// each batch) must be present exactly for a packed description.
    StampedLayerNorm(std::shared_ptr<CompiledLayerNorm> compiled, Tensor x, Tensor scale, Tensor bias, Tensor y,
                     const Stream &stream, std::optional<Tensor> rowPartition);

    /// One run on `stream`; a packed batch without active values enqueues nothing.
    void runOn(Stream &stream) const;

    /// Logical work of the valid packed values; absent for a dense stage.
    std::optional<unsigned long> runtimeLogicalFlopCount(uint64_t numValidExamples) const;
    std::optional<unsigned long> runtimeLogicalByteCount(uint64_t numValidExamples) const;

    void prepareForwardExecutableFamily();
    const CudnnLayerNormExecutablePlan &forwardExecutableForOuter(unsigned long outer) const;
    std::vector<unsigned long> executablePlanIds() const;
    std::vector<CudnnFrontendPlanSelection> planSelections() const;
    /// The single member's identity and selection; throws unless there is exactly one member.
    unsigned long executablePlanId() const;
    CudnnFrontendPlanSelection planSelection() const;

    uint32_t gpuNum() const { return static_cast<uint32_t>(stream.getGpuNum()); }
    const Tensor &output() const { return y; }
    const std::optional<Tensor> &getWorkspace() const { return workspace; }

   private:
    std::shared_ptr<CompiledLayerNorm> compiled;
    Tensor x, scale, bias;
    std::optional<Tensor> rowPartition;
    Tensor y;
    Stream stream;
    uint64_t outerSamplesPerPackedRow = 0;
    std::vector<uint64_t> capacityBuckets;
    std::unordered_map<uint64_t, CudnnLayerNormExecutablePlan> executableFamily;
    mutable std::optional<Tensor> workspace;
};

}  // namespace VexaImplementation
