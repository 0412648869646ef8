// Configuration, workspace query and stamping of the value reductions; see CubReduction.h.
#include "Utilities/TensorOperations/Cub/CubReduction.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveSupport.h"
#include "Utilities/TensorOperations/Cub/CubReductionInternalChecks.h"
#include "Utilities/TensorOperations/Cub/CubReductionStageSemantics.h"
#include "Utilities/TensorOperations/Cub/CubReductionTensorChecks.h"
#include "Utilities/TensorOperations/Cub/CubValueReductionLaunch.h"
#include "Utilities/TensorOperations/Cub/StampedCubReduction.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

using namespace CubReductionChecks;
using CubReductionInternal::makeValueReductionStageSemantics;
using CubReductionInternal::queryReductionBytes;
using Role = CubReductionStageRole;

// Maps stage k of n to its role in a composed reduction. For n = 3 the roles are First, Middle,
// Last; for n = 2 they are First, Last.
Role roleOf(size_t k, size_t n) {
    // Tested before k == 0, because the only stage of a one-stage plan also has index 0 and would
    // otherwise be given First instead of Whole.
    if (n == 1)
        return Role::Whole;
    if (k == 0)
        return Role::First;
    return k + 1 == n ? Role::Last : Role::Middle;
}

// Used both for a whole reduction and for each stage of a composed one, so `input` and `geometry`
// must belong to the same step. Every refusal is an exception thrown before a workspace is
// allocated for that step.
void requireExpectedOutput(const Tensor &input, const Tensor &output, DataType outputType,
                           const CubReductionGeometry &geometry) {
    requireDenseContiguousReductionOutput(output, "output");
    CubDevicePrimitiveSupport::requireSameGpuPlacement(input, output, "input", "output");
    if (output.getDataType() != outputType)
        throw std::invalid_argument(
            "CUB tensor reduction preallocated output dtype does not match the configured output dtype.");
    // Both sides are compared with their singleton dimensions removed, so an output shaped {4, 1,
    // 8} is as good as {4, 8}, while {8, 4} is refused because the order of the remaining
    // dimensions counts.
    if (CubReduction::stripSingletonDimensions(output.getDimensions()) !=
        CubReduction::stripSingletonDimensions(geometry.retained_dimensions))
        throw std::invalid_argument(
            "CUB tensor reduction preallocated output dimensions must preserve the reduction output's non-singleton "
            "layout.");
    if (output.getTotalNumElements() != geometry.output_elements)
        throw std::invalid_argument(
            "CUB tensor reduction preallocated output element count does not match the reduction geometry.");
    if (tensorStorageOverlaps(input, output))
        throw std::invalid_argument("CUB tensor reduction input and output storage must not overlap.");
}

Tensor newDenseTensor(TensorPlacement placement, DataType type, const std::vector<uint64_t> &dims) {
    return Tensor(placement, TensorDescriptor(type, dims));
}

// Never returns an empty optional: a missing plan or one without stages throws instead. Both
// callers rely on this and dereference the result directly. The failure is a logic_error because
// it means the geometry and its plan disagree, not that the caller passed a bad argument.
std::optional<CubReductionDenseCompositionPlan> composedPlan(const CubReductionGeometry &geometry,
                                                             const std::vector<uint64_t> &dims, DataType inputType,
                                                             DataType outputType, const Stream &stream) {
    const DenseValueCompositionCostContext context = denseValueCompositionCostContext(inputType, outputType, stream);
    std::optional<CubReductionDenseCompositionPlan> plan;
    if (geometry.dense_run_geometry.has_value())
        plan = makeDenseCompositionPlan(geometry, dims, context);
    if (!plan.has_value() || plan->stages.empty())
        throw std::logic_error("Composed dense value geometry is missing its composition plan.");
    return plan;
}

// The planner picks a path for each stage, and the stage's geometry is then analyzed afresh; the
// two must agree. The path must also be a direct one, since a stage is run as a single reduction
// and is not split again.
void requireStageResolved(const CubReductionGeometry &stageGeometry, const CubReductionDenseCompositionStage &stage) {
    if (stageGeometry.path != stage.path || !isDirectDenseReductionPath(stageGeometry.path))
        throw std::logic_error("Composed dense value stage did not resolve to its planned direct reducer family.");
    CubReduction::requireExecutableFixedSegmentSize(stageGeometry);
}

}  // namespace

CubReduction::CubReduction(CubReductionOp op, std::vector<uint32_t> axes, std::optional<DataType> outputDataType,
                           float outputScale)
    : op(op), axes(std::move(axes)), outputDataType(outputDataType), outputScale(outputScale) {
    requireSupportedCubReductionOp(op);
    // The parameter `axes` has been moved from by the initializer list, so the checks have to read
    // the member through `this->`.
    if (this->axes.empty())
        throw std::invalid_argument("CUB tensor reduction requires at least one reduction axis.");
    // Comparing neighbours is enough to prove the whole list sorted and free of duplicates: {0, 2,
    // 2} fails at i = 2, {2, 0} at i = 1, and a single axis passes without entering the loop.
    for (size_t i = 1; i < this->axes.size(); ++i)
        if (this->axes[i] <= this->axes[i - 1])
            throw std::invalid_argument("CUB tensor reduction axes must be unique and strictly increasing.");
    if (outputDataType.has_value())
        requireSupportedFloatingStorageDType(*outputDataType, "output");
    // Written as a negated <= so that NaN is refused too: every comparison with NaN is false,
    // which the negation turns into a throw. A plain > test would catch the infinities but let NaN
    // through.
    if (!(std::fabs(outputScale) <= std::numeric_limits<float>::max()))
        throw std::invalid_argument("CUB tensor reduction output scale must be finite.");
}

CubReduction::CubReduction(CubReductionOp op, uint32_t axis, std::optional<DataType> outputDataType, float outputScale)
    : CubReduction(op, std::vector<uint32_t>{axis}, outputDataType, outputScale) {}

// Without a configured output type the result takes the input's type. Both types are checked, so
// an unsupported input is refused even when a valid output type was configured.
DataType CubReduction::resolveOutputDataType(DataType inputDataType) const {
    requireSupportedFloatingStorageDType(inputDataType, "input");
    const DataType resolved = outputDataType.value_or(inputDataType);
    requireSupportedFloatingStorageDType(resolved, "output");
    return resolved;
}

float CubReduction::getFp32EmptyReductionValue(CubReductionOp op) {
    requireSupportedCubReductionOp(op);
    // Each value leaves its operation unchanged when combined with a real element: min(+inf, x) =
    // x, max(-inf, x) = x, 1 * x = x. Operations without a case of their own yield 0.
    switch (op) {
        case CubReductionOp::Min:
            return std::numeric_limits<float>::infinity();
        case CubReductionOp::Max:
            return -std::numeric_limits<float>::infinity();
        case CubReductionOp::Product:
            return 1.0f;
        default:
            return 0.0f;
    }
}

// Works from a descriptor alone, so null stands in for the data pointers in each size query. For a
// composed reduction it walks the stages as stampValidated does, and the two loops must be changed
// together to keep the reported size in line with what stamping allocates.
uint64_t CubReduction::queryWorkspaceSizeInBytes(const TensorDescriptor &input, const Stream &stream) const {
    requireSupportedFloatingStorageDType(input.getDataType(), "input");
    requireSupportedCubReductionOp(op);
    const CubReductionGeometry geometry = analyzeGeometry(input.getDimensions(), axes);
    requireExecutableFixedSegmentSize(geometry);
    const DataType outputType = resolveOutputDataType(input.getDataType());
    ScopedGpu gpu(stream.getGpuNum());
    if (geometry.path != CubReductionPath::ComposedDense)
        return queryReductionBytes(makeValueReductionStageSemantics(op, Role::Whole, geometry.reduction_size),
                                   input.getDataType(), nullptr, geometry.input_elements, outputType, nullptr,
                                   geometry, outputScale, stream);

    const CubReductionDenseCompositionPlan plan =
        *composedPlan(geometry, input.getDimensions(), input.getDataType(), outputType, stream);
    TensorDescriptor current = input;
    uint64_t total = 0;
    const size_t n = plan.stages.size();
    for (size_t k = 0; k < n; ++k) {
        const CubReductionDenseCompositionStage &stage = plan.stages[k];
        const bool last = k + 1 == n;
        const CubReductionGeometry stageGeometry = analyzeGeometry(current.getDimensions(), stage.reduction_axes);
        requireStageResolved(stageGeometry, stage);
        // Intermediates stay in FP32 and only the last stage converts to the output type and
        // applies the scale. Scaling in every stage would compound it: 0.5 over three stages would
        // give 0.125.
        const DataType stageOutputType = last ? outputType : DataType::FP32;
        // The size passed to the semantics is that of the whole reduction, not of this stage, and
        // is the same for every stage.
        total += queryReductionBytes(makeValueReductionStageSemantics(op, roleOf(k, n), geometry.reduction_size),
                                     current.getDataType(), nullptr, stageGeometry.input_elements, stageOutputType,
                                     nullptr, stageGeometry, last ? outputScale : 1.0f, stream);
        // An intermediate result needs its own tensor at 4 bytes per FP32 element, so 1000
        // elements add 4000 bytes. The last stage writes to the final output, which is not counted
        // as workspace.
        if (!last)
            total += stageGeometry.output_elements * 4;
        current = TensorDescriptor(last ? outputType : DataType::FP32, stage.output_dimensions);
    }
    // After the last stage the chained shapes must have arrived at the shape the one-step geometry
    // predicts.
    VEXA_REDUCTION_CHECK(current.getDimensions() == geometry.output_dimensions,
                         "current_descriptor.getDimensions() == geometry.output_dimensions");
    return total;
}

// Common entry checks of both stamp overloads. Unlike the workspace query, the analysis here also
// takes the tensor's strides, so a view's memory layout can influence the chosen path.
CubReductionGeometry CubReduction::analyzeForStamp(const Tensor &input, const Stream &stream) const {
    requireGpuTensorView(input, "input");
    requireCompatibleStream(input, stream);
    requireSupportedCubReductionOp(op);
    CubReductionGeometry geometry = analyzeGeometry(input.getDimensions(), input.getStridesElements(), axes);
    // A segment of exactly 2147483647 elements still passes; one more is refused. Stages of a
    // composed plan get their own check in requireStageResolved.
    if (geometry.path == CubReductionPath::FixedSegment && geometry.reduction_size > 2147483647ull)
        throw std::invalid_argument("CUB fixed-size segmented reduction segment size exceeds its int limit.");
    return geometry;
}

std::shared_ptr<StampedCubReduction> CubReduction::stamp(const Tensor &input, const Stream &stream) const {
    const CubReductionGeometry geometry = analyzeForStamp(input, stream);
    const DataType outputType = resolveOutputDataType(input.getDataType());
    const Tensor output = newDenseTensor(input.getPlacement(), outputType, geometry.output_dimensions);
    return stampValidated(input, output, geometry, stream);
}

// Takes a caller's tensor in place of a new one, so its type is compared here with the configured
// type before anything is stamped.
std::shared_ptr<StampedCubReduction> CubReduction::stamp(const Tensor &input, const Tensor &output,
                                                         const Stream &stream) const {
    const CubReductionGeometry geometry = analyzeForStamp(input, stream);
    const DataType outputType = resolveOutputDataType(input.getDataType());
    requireExpectedOutput(input, output, outputType, geometry);
    return stampValidated(input, output, geometry, stream);
}

std::shared_ptr<StampedCubReduction> CubReduction::stampValidated(const Tensor &input, const Tensor &output,
                                                                  const CubReductionGeometry &geometry,
                                                                  const Stream &stream) const {
    requireSupportedFloatingStorageDType(input.getDataType(), "input");
    requireSupportedFloatingStorageDType(output.getDataType(), "output");
    // The output's own type is passed as the expected one, so the type comparison always holds
    // here; agreement with the configured type is settled by the stamp overloads. The placement,
    // shape, count and overlap checks still apply.
    requireExpectedOutput(input, output, output.getDataType(), geometry);
    ScopedGpu gpu(stream.getGpuNum());
    const TensorPlacement placement = input.getPlacement();

    if (geometry.path != CubReductionPath::ComposedDense) {
        const uint64_t bytes =
            queryReductionBytes(makeValueReductionStageSemantics(op, Role::Whole, geometry.reduction_size),
                                input.getDataType(), input.getMemPtr<void>(), input.getTotalNumElements(),
                                output.getDataType(), output.getMemPtr<void>(), geometry, outputScale, stream);
        // The element type is UINT8, so the element count equals the byte count.
        const Tensor workspace = newDenseTensor(placement, DataType::UINT8, {bytes});
        return std::make_shared<StampedCubReduction>(op, geometry, input, output, bytes, workspace, outputScale,
                                                     stream);
    }

    const CubReductionDenseCompositionPlan plan =
        *composedPlan(geometry, input.getDimensions(), input.getDataType(), output.getDataType(), stream);
    std::vector<std::shared_ptr<StampedCubReduction>> stages;
    // Holds the input of the stage being built. Each pass hands its output on through this
    // variable, so the stages must be built, and stored, in plan order.
    Tensor current = input;
    uint64_t total = 0;
    const size_t n = plan.stages.size();
    for (size_t k = 0; k < n; ++k) {
        const CubReductionDenseCompositionStage &stage = plan.stages[k];
        const bool last = k + 1 == n;
        const DataType stageOutputType = last ? output.getDataType() : DataType::FP32;
        const float stageScale = last ? outputScale : 1.0f;
        const CubReductionGeometry stageGeometry =
            analyzeGeometry(current.getDimensions(), current.getStridesElements(), stage.reduction_axes);
        requireStageResolved(stageGeometry, stage);
        // The last stage writes straight into the final output, so no copy is needed at the end.
        const Tensor stageOutput =
            last ? output : newDenseTensor(placement, DataType::FP32, stage.output_dimensions);
        requireExpectedOutput(current, stageOutput, stageOutputType, stageGeometry);
        const CubReductionStageSemantics semantics =
            makeValueReductionStageSemantics(op, roleOf(k, n), geometry.reduction_size);
        const uint64_t bytes = queryReductionBytes(semantics, current.getDataType(), current.getMemPtr<void>(),
                                                   current.getTotalNumElements(), stageOutputType,
                                                   stageOutput.getMemPtr<void>(), stageGeometry, stageScale, stream);
        const Tensor workspace = newDenseTensor(placement, DataType::UINT8, {bytes});
        stages.push_back(std::make_shared<StampedCubReduction>(op, stageGeometry, current, stageOutput, bytes,
                                                               workspace, stageScale, stream));
        total += bytes;
        if (!last) {
            // The next stage is analyzed and sized from this tensor, so its type and shape must
            // match the plan before it is passed on.
            if (stageOutput.getDataType() != DataType::FP32 || stageOutput.getDimensions() != stage.output_dimensions)
                throw std::logic_error("Composed dense value stage produced an invalid FP32 intermediate tensor.");
            total += stageOutput.getTotalNumElements() * 4;
            current = stageOutput;
        }
    }
    // The enclosing object receives the full geometry and the ordered stages where the direct path
    // passes a single workspace. Its byte total covers all stage workspaces plus the FP32
    // intermediates.
    return std::make_shared<StampedCubReduction>(op, geometry, input, output, total, std::move(stages), outputScale,
                                                 stream);
}

}  // namespace VexaImplementation
