// Construction and running of stamped value reductions; see StampedCubReduction.h.
#include "Utilities/TensorOperations/Cub/StampedCubReduction.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveSupport.h"
#include "Utilities/TensorOperations/Cub/CubReduction.h"
#include "Utilities/TensorOperations/Cub/CubReductionInternalChecks.h"
#include "Utilities/TensorOperations/Cub/CubReductionStageSemantics.h"
#include "Utilities/TensorOperations/Cub/CubValueReductionLaunch.h"

#include <cmath>

namespace VexaImplementation {

// Binds a reduction's geometry, tensors, scale and stream at construction, so that a later run
// only checks and launches. Both run overloads go through runOn, which launches a direct reduction
// once from its own members, or walks composedStages in order and launches each with that stage's
// tensors, workspace and geometry. Stages serve there as plain data: their own op, outputScale and
// stream are not consulted, since operation, reduction size and final scale come from the outer
// object.
StampedCubReduction::StampedCubReduction(CubReductionOp op, CubReductionGeometry geometry, const Tensor &input,
                                         const Tensor &output, uint64_t workspaceBytes, const Tensor &workspace,
                                         float outputScale, const Stream &stream)
    : op(op),
      geometry(std::move(geometry)),
      input(input),
      output(output),
      workspaceBytes(workspaceBytes),
      workspace(workspace),
      outputScale(outputScale),
      stream(stream) {
    CubDevicePrimitiveSupport::requireTempStorage(workspace, input.getPlacement(), workspaceBytes);
}

// Leaves `workspace` default-constructed, because the composed branch of runOn passes each stage's
// own workspace instead.
StampedCubReduction::StampedCubReduction(CubReductionOp op, CubReductionGeometry geometry, const Tensor &input,
                                         const Tensor &output, uint64_t workspaceBytes,
                                         std::vector<std::shared_ptr<StampedCubReduction>> composedStages,
                                         float outputScale, const Stream &stream)
    : op(op),
      geometry(std::move(geometry)),
      input(input),
      output(output),
      workspaceBytes(workspaceBytes),
      composedStages(std::move(composedStages)),
      outputScale(outputScale),
      stream(stream) {
    // The parameters share the members' names and are already moved from, so `this->` is required:
    // a bare `composedStages` would name the emptied vector and fail the next check.
    VEXA_REDUCTION_CHECK(this->geometry.path == CubReductionPath::ComposedDense,
                         "this->geometry.path == CubReductionPath::ComposedDense");
    VEXA_REDUCTION_CHECK(!this->composedStages.empty(), "!this->composed_stages.empty()");
    for (const std::shared_ptr<StampedCubReduction> &stage : this->composedStages)
        VEXA_REDUCTION_CHECK(stage != nullptr, "stage != nullptr");
}

void StampedCubReduction::runOn(Stream &runStream, float runtimeOutputScale) const {
    VEXA_REDUCTION_CHECK(std::isfinite(runtimeOutputScale), "std::isfinite(runtime_output_scale)");
    CubReduction::requireCompatibleStream(input, runStream);
    // Lives until the function returns, so the device switch covers the launches of all stages.
    ScopedGpu gpu(runStream.getGpuNum());
    requireSupportedCubReductionOp(op);
    using CubReductionInternal::launchReduction;
    using CubReductionInternal::makeValueReductionStageSemantics;
    if (geometry.path != CubReductionPath::ComposedDense) {
        launchReduction(makeValueReductionStageSemantics(op, CubReductionStageRole::Whole, geometry.reduction_size),
                        workspace, workspaceBytes, input, output,
                        geometry, runtimeOutputScale, runStream);
        return;
    }
    // Without this check, a ComposedDense geometry with no stages would skip the loop and leave
    // the output unwritten.
    VEXA_REDUCTION_CHECK(!composedStages.empty(), "!composed_stages.empty()");
    const size_t n = composedStages.size();
    for (size_t k = 0; k < n; ++k) {
        const StampedCubReduction *stage = composedStages[k].get();
        VEXA_REDUCTION_CHECK(stage != nullptr, "stage != nullptr");
        // Stages are launched directly, not through their own runOn, so a nested composition would
        // never be expanded.
        VEXA_REDUCTION_CHECK(stage->geometry.path != CubReductionPath::ComposedDense,
                             "stage->geometry.path != CubReductionPath::ComposedDense");
        // A stage carries the whole operation, not its role: the role comes from its position.
        const CubReductionStageRole role = n == 1       ? CubReductionStageRole::Whole
                                           : k == 0     ? CubReductionStageRole::First
                                           : k + 1 == n ? CubReductionStageRole::Last
                                                        : CubReductionStageRole::Middle;
        // The scale must take effect once: with three stages and a scale of 0.5, the launches
        // receive 1, 1 and 0.5.
        const bool last = k + 1 == n;
        // The semantics take the outer reduction_size, while stage->geometry describes this launch
        // alone. Two stages get First and Last with no Middle; a single stage is Whole and also
        // last, so it receives the caller's scale.
        launchReduction(makeValueReductionStageSemantics(op, role, geometry.reduction_size),
                        stage->workspace, stage->workspaceBytes,
                        stage->input, stage->output, stage->geometry, last ? runtimeOutputScale : 1.0f, runStream);
    }
}

// The cast is needed because `stream` is const inside a const method. A non-finite stored
// outputScale is rejected here, by runOn, not at construction.
void StampedCubReduction::run() const { runOn(const_cast<Stream &>(stream), outputScale); }

void StampedCubReduction::run(float runtimeOutputScale) const {
    runOn(const_cast<Stream &>(stream), runtimeOutputScale);
}

std::vector<std::vector<uint32_t>> StampedCubReduction::getComposedStageAxes() const {
    std::vector<std::vector<uint32_t>> axes;
    if (geometry.path != CubReductionPath::ComposedDense)
        return axes;
    for (const std::shared_ptr<StampedCubReduction> &stage : composedStages) {
        VEXA_REDUCTION_CHECK(stage != nullptr, "stage != nullptr");
        axes.push_back(stage->geometry.axes);
    }
    return axes;
}

}  // namespace VexaImplementation
