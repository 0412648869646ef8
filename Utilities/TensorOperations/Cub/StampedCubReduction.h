// A value reduction bound to its tensors on one GPU: direct (one launch) or composed (a chain of
// direct stages over fp32 intermediates). Runs as often as asked on any stream of the input's GPU,
// allocating nothing.
#pragma once

#include "Utilities/Common/Stream.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/TensorOperations/Cub/CubReductionGeometry.h"
#include "Utilities/TensorOperations/Cub/CubReductionOp.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace VexaImplementation {

class StampedCubReduction {
   public:
    /// A direct reduction; the workspace must be a dense uint8 tensor of at least `workspaceBytes`
    /// on the input's GPU (std::invalid_argument).
    StampedCubReduction(CubReductionOp op, CubReductionGeometry geometry, const Tensor &input, const Tensor &output,
                        uint64_t workspaceBytes, const Tensor &workspace, float outputScale, const Stream &stream);
    /// A composed reduction over `composedStages` (direct reductions, in execution order);
    /// `workspaceBytes` is the total of the stages' workspaces and intermediates.
    StampedCubReduction(CubReductionOp op, CubReductionGeometry geometry, const Tensor &input, const Tensor &output,
                        uint64_t workspaceBytes, std::vector<std::shared_ptr<StampedCubReduction>> composedStages,
                        float outputScale, const Stream &stream);

    /// Enqueues the reduction on `stream` (a stream of the input's GPU) with `runtimeOutputScale`
    /// (finite: a failed check otherwise); returns at once. The calling thread's device is switched
    /// for the launch and restored.
    void runOn(Stream &stream, float runtimeOutputScale) const;
    void runOn(Stream &stream) const { runOn(stream, outputScale); }
    /// runOn on the stream given at stamping.
    void run() const;
    void run(float runtimeOutputScale) const;

    /// The stage axes in execution order of a composed reduction; empty otherwise.
    std::vector<std::vector<uint32_t>> getComposedStageAxes() const;

    CubReductionOp getOp() const { return op; }
    const CubReductionGeometry &getGeometry() const { return geometry; }
    const Tensor &getInputTensor() const { return input; }
    const Tensor &getOutputTensor() const { return output; }
    uint64_t getWorkspaceBytes() const { return workspaceBytes; }
    float getOutputScale() const { return outputScale; }
    const std::vector<std::shared_ptr<StampedCubReduction>> &getComposedStages() const { return composedStages; }
    /// The GPU the reduction runs on.
    int32_t gpuNum() const { return input.getPlacement().getDeviceNum(); }

   private:
    CubReductionOp op;
    CubReductionGeometry geometry;
    Tensor input;
    Tensor output;
    uint64_t workspaceBytes;
    Tensor workspace;
    std::vector<std::shared_ptr<StampedCubReduction>> composedStages;
    float outputScale;
    Stream stream;
};

}  // namespace VexaImplementation
