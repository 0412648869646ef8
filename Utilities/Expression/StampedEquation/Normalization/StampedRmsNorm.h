// The RMS-norm stage: cuDNN's RMS-norm forward graph (optionally ending in a fused swish) over a
// rank-2 [outer, hidden] input, dense or packed (Note [Normalisation executable families]). When a
// backward stage asks for it, the stage runs the training form, which also writes each row's inverse
// RMS into a forward state shared with that backward stage.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/EquationCompiler/CompiledNormalizationPlans.h"
#include "Utilities/Expression/StampedEquation/PackedRowConsumerDiagnostic.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnRmsNorm.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

/// What a forward RMS-norm stage keeps for its backward stages.
struct RmsNormForwardState {
    /// FP32 [stamped outer extent]; empty until retention is requested.
    Tensor invVariance;
    /// A backward stage asked for the state; the forward runs training executables from then on.
    bool retained = false;
    /// The last training run was enqueued completely.
    bool valid = false;
    /// The active packed values and the bucket of the run that wrote the state; 0 for dense.
    uint64_t activeValueCount = 0;
    uint64_t capacityBucket = 0;
};

class StampedRmsNorm {
   public:
    /// Builds the family (in training form when `forwardState` is already retained). Without a
    /// state the stage makes its own. `packedTailSanitized`: an earlier stage zeroes x's packed tail.
    StampedRmsNorm(std::shared_ptr<CompiledRmsNorm> compiled, const Tensor &x, const Tensor &scale, const Tensor &y,
                   const Stream &stream, std::optional<Tensor> rowPartition,
                   std::shared_ptr<RmsNormForwardState> forwardState, bool packedTailSanitized);

    void runOn(Stream &stream) const;
    void run() const;

    /// Switches to training executables and allocates the inverse RMS; a second call changes nothing.
    void retainForwardStateForBackward();
    /// Whether this stage's state serves a backward stage over these tensors; never throws for a
    /// mismatch.
    bool canProvideForwardStateFor(const CompiledRmsNormBackward &backward, const Tensor &backwardX,
                                   const Tensor &backwardScale, const Tensor &dy,
                                   const std::optional<Tensor> &backwardRowPartition) const;
    std::optional<PackedRowConsumerDiagnostic> packedRowConsumerDiagnostic() const;

    std::optional<unsigned long> runtimeLogicalFlopCount(uint64_t numValidExamples) const;
    std::optional<unsigned long> runtimeLogicalByteCount(uint64_t numValidExamples) const;

    void prepareForwardExecutableFamily(bool training);
    const CudnnRmsNormExecutablePlan &forwardExecutableForOuter(unsigned long outer) const;
    std::vector<unsigned long> executablePlanIds() const;
    std::vector<CudnnFrontendPlanSelection> planSelections() const;

    uint32_t gpuNum() const { return static_cast<uint32_t>(stream.getGpuNum()); }
    const Tensor &input() const { return x; }
    const Tensor &output() const { return y; }
    const std::shared_ptr<RmsNormForwardState> &getForwardState() const { return forwardState; }
    bool isPreparedForTraining() const { return preparedForTraining; }
    bool isPackedTailSanitized() const { return packedTailSanitized; }
    const std::optional<Tensor> &getWorkspace() const { return workspace; }

   private:
    std::shared_ptr<CompiledRmsNorm> compiled;
    Tensor x, scale;
    std::optional<Tensor> rowPartition;
    Tensor y;
    Stream stream;
    std::shared_ptr<RmsNormForwardState> forwardState;
    bool packedTailSanitized;
    std::unordered_map<uint64_t, CudnnRmsNormExecutablePlan> executableFamily;
    bool preparedForTraining = false;
    mutable std::optional<Tensor> workspace;
};

/// Whether two handles are one initialised tensor with equal dims, type and placement.
bool rmsNormTensorMatches(const Tensor &a, const Tensor &b);

}  // namespace VexaImplementation
