// Construction and running of stamped arg-reductions; see CubArgReduction.h.
#include "Utilities/TensorOperations/Cub/CubArgReduction.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/TensorOperations/Cub/CubArgReductionLaunch.h"
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveSupport.h"
#include "Utilities/TensorOperations/Cub/CubReduction.h"
#include "Utilities/TensorOperations/Cub/CubReductionInternalChecks.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Binds an arg-reduction to its tensors, workspace and stream at construction so that it can be
// run repeatedly. An object takes one of three forms, one per constructor: a plain reduction, a
// single stage of a composed one, or a composed reduction that owns a list of stages. runOn tells
// them apart by the geometry's path and by whether a carried index type is set. A composed object
// launches nothing itself; it runs its stages in list order on the stream it was given. The helper
// here turns an absent optional tensor into a null pointer for the launchers.
const Tensor *pointerTo(const std::optional<Tensor> &t) { return t.has_value() ? &*t : nullptr; }

}  // namespace

// The plain form. It leaves composedCarriedIndexDataType unset, which is what makes runOn choose
// the ordinary launch.
StampedCubArgReduction::StampedCubArgReduction(CubArgReductionOp op, CubReductionGeometry geometry,
                                               const Tensor &input, std::optional<Tensor> valueOutput,
                                               std::optional<Tensor> indexOutput, uint64_t workspaceBytes,
                                               const Tensor &workspace, const Stream &stream)
    : op(op),
      geometry(std::move(geometry)),
      input(input),
      valueOutput(std::move(valueOutput)),
      indexOutput(std::move(indexOutput)),
      workspaceBytes(workspaceBytes),
      workspace(workspace),
      stream(stream) {
    CubDevicePrimitiveSupport::requireTempStorage(workspace, input.getPlacement(), workspaceBytes);
    // Read through this-> because the parameters of the same name have already been moved from.
    // Either output alone is enough.
    if (!this->valueOutput.has_value() && !this->indexOutput.has_value())
        throw std::invalid_argument("Stamped CUB arg reduction requires at least one output.");
}

// The form for one stage of a composed reduction. The carried index type is set even when no
// carried index tensor is given, so runOn still picks the composed-stage launch for a stage that
// has no earlier indices to read.
StampedCubArgReduction::StampedCubArgReduction(CubArgReductionOp op, CubReductionGeometry geometry,
                                               const Tensor &input, std::optional<Tensor> carriedIndexInput,
                                               std::optional<Tensor> valueOutput, std::optional<Tensor> indexOutput,
                                               uint64_t workspaceBytes, const Tensor &workspace,
                                               uint64_t originalIndexStride, DataType carriedIndexDataType,
                                               const Stream &stream)
    : op(op),
      geometry(std::move(geometry)),
      input(input),
      valueOutput(std::move(valueOutput)),
      indexOutput(std::move(indexOutput)),
      workspaceBytes(workspaceBytes),
      workspace(workspace),
      carriedIndexInput(std::move(carriedIndexInput)),
      composedCarriedIndexDataType(carriedIndexDataType),
      originalIndexStride(originalIndexStride),
      stream(stream) {
    CubDevicePrimitiveSupport::requireTempStorage(workspace, input.getPlacement(), workspaceBytes);
    // A stage must be one direct dense launch; it cannot itself be a composed reduction.
    VEXA_REDUCTION_CHECK(isDirectDenseReductionPath(this->geometry.path),
                         "isDirectDenseReductionPath(this->geometry.path)");
    if (carriedIndexDataType != DataType::UINT32 && carriedIndexDataType != DataType::UINT64)
        throw std::invalid_argument("CUB arg reduction index output dtype must be UINT32 or UINT64.");
    // Carried indices pair with the input values element by element, hence the equal dimensions:
    // values of shape [4, 8] need indices of shape [4, 8]. Without them, this constructor puts no
    // limit on the input's type.
    if (this->carriedIndexInput.has_value()) {
        VEXA_REDUCTION_CHECK(this->input.getDataType() == DataType::FP32,
                             "this->input.getDataType() == DataType::FP32");
        VEXA_REDUCTION_CHECK(this->carriedIndexInput->getDataType() == carriedIndexDataType,
                             "this->carried_index_input->getDataType() == carried_index_dtype");
        VEXA_REDUCTION_CHECK(this->carriedIndexInput->getDimensions() == this->input.getDimensions(),
                             "this->carried_index_input->getDimensions() == this->input.getDimensions()");
    }
    if (!this->valueOutput.has_value() && !this->indexOutput.has_value())
        throw std::invalid_argument("Stamped composed CUB arg stage requires at least one output.");
}

// The composed form. It receives no workspace tensor and so checks none; workspaceBytes is only
// recorded. Its input and outputs are not handed to the stages at run time, so each stage must
// arrive already bound to the tensors it reads and writes.
StampedCubArgReduction::StampedCubArgReduction(CubArgReductionOp op, CubReductionGeometry geometry,
                                               const Tensor &input, std::optional<Tensor> valueOutput,
                                               std::optional<Tensor> indexOutput, uint64_t workspaceBytes,
                                               std::vector<std::shared_ptr<StampedCubArgReduction>> stages,
                                               const Stream &stream)
    : op(op),
      geometry(std::move(geometry)),
      input(input),
      valueOutput(std::move(valueOutput)),
      indexOutput(std::move(indexOutput)),
      workspaceBytes(workspaceBytes),
      composedStages(std::move(stages)),
      stream(stream) {
    VEXA_REDUCTION_CHECK(this->geometry.path == CubReductionPath::ComposedDense,
                         "this->geometry.path == CubReductionPath::ComposedDense");
    // Tests the member, since the stages parameter is empty once the vector has been moved out of
    // it.
    VEXA_REDUCTION_CHECK(!this->composedStages.empty(), "!this->composed_stages.empty()");
    for (const std::shared_ptr<StampedCubArgReduction> &stage : this->composedStages) {
        // The null check comes first because the next two checks read through the pointer.
        VEXA_REDUCTION_CHECK(stage != nullptr, "stage != nullptr");
        // Refusing nested composed stages keeps the recursion in runOn one level deep.
        VEXA_REDUCTION_CHECK(stage->geometry.path != CubReductionPath::ComposedDense,
                             "stage->geometry.path != CubReductionPath::ComposedDense");
        // A stage built with the plain constructor would pass the path check but take the ordinary
        // launch in runOn, losing its carried indices and index stride.
        VEXA_REDUCTION_CHECK(stage->composedCarriedIndexDataType.has_value(),
                             "stage->composed_carried_index_dtype.has_value()");
    }
    if (!this->valueOutput.has_value() && !this->indexOutput.has_value())
        throw std::invalid_argument("Stamped composed CUB arg reduction requires at least one public output.");
}

void StampedCubArgReduction::runOn(Stream &runStream) const {
    CubReduction::requireCompatibleStream(input, runStream);
    // Keeps the stream's GPU active for the launches until the function returns. Each stage of a
    // composed reduction enters its own scope in its nested call.
    ScopedGpu gpu(runStream.getGpuNum());
    if (geometry.path == CubReductionPath::ComposedDense) {
        VEXA_REDUCTION_CHECK(!composedStages.empty(), "!composed_stages.empty()");
        for (const std::shared_ptr<StampedCubArgReduction> &stage : composedStages) {
            VEXA_REDUCTION_CHECK(stage != nullptr, "stage != nullptr");
            // Passes runStream on instead of using the stage's own stored stream. Work on one
            // stream executes in the order it is enqueued, so a later stage can read what an
            // earlier one wrote.
            stage->runOn(runStream);
        }
        // Must return before the workspace is touched below, as a composed object was given none.
        // The operation check is skipped here too; each stage makes it for its own op.
        return;
    }
    requireSupportedCubArgReductionOp(op);
    void *scratch = CubDevicePrimitiveSupport::mutableCubTempStoragePtr(workspace);
    const CubReductionInternal::ArgReductionEntryPoints &entryPoints = CubReductionInternal::argReductionEntryPoints(op);
    // The index type, not the carried tensor, marks a composed stage, because that tensor may be
    // absent.
    if (!composedCarriedIndexDataType.has_value()) {
        entryPoints.launch(scratch, workspaceBytes, input, pointerTo(valueOutput), pointerTo(indexOutput), geometry,
                           runStream);
        return;
    }
    // Absent carried indices or outputs arrive as null pointers; the constructor has ensured that
    // at least one output is present.
    entryPoints.launchComposedStage(scratch, workspaceBytes, input, pointerTo(carriedIndexInput), pointerTo(valueOutput),
                                    pointerTo(indexOutput), geometry, originalIndexStride,
                                    *composedCarriedIndexDataType, runStream);
}

// Uses the stream bound at construction. The cast is there because this method is const while
// runOn takes a mutable reference.
void StampedCubArgReduction::run() const { runOn(const_cast<Stream &>(stream)); }

// Gives one axis list per stage, in run order: stages reducing axes {2} and then {0} yield {{2},
// {0}}. A reduction that is not composed yields an empty list, not its own axes.
std::vector<std::vector<uint32_t>> StampedCubArgReduction::getComposedStageAxes() const {
    std::vector<std::vector<uint32_t>> axes;
    if (geometry.path != CubReductionPath::ComposedDense)
        return axes;
    for (const std::shared_ptr<StampedCubArgReduction> &stage : composedStages) {
        VEXA_REDUCTION_CHECK(stage != nullptr, "stage != nullptr");
        axes.push_back(stage->geometry.axes);
    }
    return axes;
}

}  // namespace VexaImplementation
