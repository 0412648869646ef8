// Configuration, planning and stamping of the arg-reductions; see CubArgReduction.h.
#include "Utilities/TensorOperations/Cub/CubArgReduction.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/TensorOperations/Cub/CubArgReductionLaunch.h"
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveSupport.h"
#include "Utilities/TensorOperations/Cub/CubReduction.h"
#include "Utilities/TensorOperations/Cub/CubReductionInternalChecks.h"
#include "Utilities/TensorOperations/Cub/CubReductionTensorChecks.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

using namespace CubReductionChecks;
using namespace CubReductionInternal;

// The bound is compared with the size of a group, not with its largest index. A group of
// 4294967295 elements still counts as 32-bit, while one of 4294967296 is treated as 64-bit
// although its last index, 4294967295, would just fit.
constexpr uint64_t uint32Limit = 4294967295ull;

// The width follows the whole reduction, not a single stage, because a carried index already
// addresses the flattened domain of all reduced axes. Two stages of 100000 elements each need
// UINT64 together, since 100000 * 100000 exceeds the limit, though each alone would fit in 32
// bits.
DataType carriedIndexTypeFor(const CubReductionGeometry &geometry) {
    return geometry.reduction_size > uint32Limit ? DataType::UINT64 : DataType::UINT32;
}

bool isIndexType(DataType t) { return t == DataType::UINT32 || t == DataType::UINT64; }

// Checks an output tensor supplied by the caller before anything is bound to it. `role` names the
// tensor in the error texts, so the same checks serve the value and the index output.
void requireExpectedArgOutput(const Tensor &input, const Tensor &output, DataType type,
                              const CubReductionGeometry &geometry, const std::string &role) {
    requireDenseContiguousReductionOutput(output, role);
    CubDevicePrimitiveSupport::requireSameGpuPlacement(input, output, "input", role);
    if (output.getDataType() != type)
        throw std::invalid_argument("CUB arg reduction preallocated " + role + " dtype does not match the configured dtype.");
    // Both shapes are compared with their singleton axes stripped, so a caller may keep or drop
    // the axes of extent 1. For a result of 4 by 1 by 5, both [4, 1, 5] and [4, 5] pass, while [5,
    // 4] does not, because the order of the remaining axes still counts.
    if (CubReduction::stripSingletonDimensions(output.getDimensions()) !=
        CubReduction::stripSingletonDimensions(geometry.retained_dimensions))
        throw std::invalid_argument("CUB arg reduction preallocated " + role +
                                    " dimensions must preserve the reduction output's non-singleton layout.");
    if (output.getTotalNumElements() != geometry.output_elements)
        throw std::invalid_argument("CUB arg reduction preallocated " + role +
                                    " element count does not match the reduction geometry.");
    // Input and output must be disjoint, since a result written into the input's storage could
    // replace elements that the reduction has yet to read.
    if (tensorStorageOverlaps(input, output))
        throw std::invalid_argument("CUB arg reduction input and " + role + " storage must not overlap.");
}

// Accepts the direct dense families and ComposedDense. The path comes from the geometry analysis
// and not from the caller, so a mismatch is reported as std::logic_error rather than
// std::invalid_argument.
void requireDensePath(const CubReductionGeometry &geometry) {
    if (!isDirectDenseReductionPath(geometry.path) && geometry.path != CubReductionPath::ComposedDense)
        throw std::logic_error(
            "DENSE-GATE-FINAL invariant violated: ordinary dense tensor reduction was not assigned to an ordained "
            "dense execution family.");
}

// Collects what the costed planner needs to know about a run. An unset value type resolves to the
// input type here, the same rule as in resolveValueOutputDataType, so the plan is costed for the
// type that will be written.
DenseArgCompositionCostContext argContext(const CubReductionGeometry &geometry, DataType inputType,
                                          const CubArgReductionOutputOptions &options, uint64_t l2Bytes) {
    DenseArgCompositionCostContext context;
    context.input_dtype = inputType;
    context.carried_index_dtype = carriedIndexTypeFor(geometry);
    context.produce_value = options.produce_value;
    context.value_output_dtype = options.value_dtype.value_or(inputType);
    context.produce_index = options.produce_index;
    context.index_output_dtype = options.index_dtype;
    context.l2_bytes = l2Bytes;
    return context;
}

Tensor newTensor(TensorPlacement placement, DataType type, const std::vector<uint64_t> &dims) {
    return Tensor(placement, TensorDescriptor(type, dims));
}

// The pointer refers to the tensor inside `t`, so it is valid only while that optional lives and
// keeps its value. An empty optional becomes null, which is how an absent carried input or output
// is passed to the stage size query.
const Tensor *pointerTo(const std::optional<Tensor> &t) { return t.has_value() ? &*t : nullptr; }

// Workspace totals are summed through this helper so that a wrapped sum throws instead of leading
// to an allocation that is far too small.
uint64_t checkedAdd(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    if (__builtin_add_overflow(a, b, &r))
        throw std::overflow_error("CUB arg reduction workspace size overflows size_t.");
    return r;
}

// Counterpart of checkedAdd for an element count times the bytes per element; a product of 2^64 or
// more throws.
uint64_t checkedMul(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r))
        throw std::overflow_error("CUB arg reduction workspace size overflows size_t.");
    return r;
}

}  // namespace

// All checks on the configuration itself are made here, so the later methods rely on non-empty,
// sorted axes and on at least one enabled output. Whether the axes fit a given input can only be
// judged when its dimensions are known.
CubArgReduction::CubArgReduction(CubArgReductionOp op, std::vector<uint32_t> axes,
                                 CubArgReductionOutputOptions options)
    : op(op), axes(std::move(axes)), options(options) {
    requireSupportedCubArgReductionOp(op);
    // The parameter `axes` hides the member and has been moved from by now, so the checks must
    // read this->axes. `options` was copied, so its parameter is still intact below.
    if (this->axes.empty())
        throw std::invalid_argument("CUB arg reduction requires at least one reduction axis.");
    // One comparison of neighbours rejects both duplicates and wrong order: {0, 2} passes, {1, 1}
    // and {2, 0} throw. A single axis skips the loop.
    for (size_t i = 1; i < this->axes.size(); ++i)
        if (this->axes[i] <= this->axes[i - 1])
            throw std::invalid_argument("CUB arg reduction axes must be unique and strictly increasing.");
    if (options.produce_value) {
        if (options.value_dtype.has_value())
            requireSupportedFloatingStorageDType(*options.value_dtype, "value output");
    } else {
        if (!options.produce_index)
            throw std::invalid_argument("CUB arg reduction must produce a value, an index, or both.");
        // A value type without a value output is refused rather than ignored, so contradictory
        // options show up at construction.
        if (options.value_dtype.has_value())
            throw std::invalid_argument("CUB arg reduction cannot configure a value dtype when value output is disabled.");
    }
    // The index type is only checked when an index is produced; with index output disabled, the
    // field has no effect on the outputs.
    if (options.produce_index && !isIndexType(options.index_dtype))
        throw std::invalid_argument("CUB arg reduction index output dtype must be UINT32 or UINT64.");
}

CubArgReduction::CubArgReduction(CubArgReductionOp op, uint32_t axis, CubArgReductionOutputOptions options)
    : CubArgReduction(op, std::vector<uint32_t>{axis}, options) {}

// An unset option falls back to the input's type. Both the input type and the result are checked,
// so an unsupported input fails here even when a valid output type is configured.
DataType CubArgReduction::resolveValueOutputDataType(DataType inputDataType) const {
    requireSupportedFloatingStorageDType(inputDataType, "input");
    const DataType resolved = options.value_dtype.value_or(inputDataType);
    requireSupportedFloatingStorageDType(resolved, "value output");
    return resolved;
}

// The value is the one that loses to every finite candidate: nothing is greater than +infinity for
// a minimum, nothing smaller than -infinity for a maximum.
float CubArgReduction::getFp32EmptyReductionValue(CubArgReductionOp op) {
    requireSupportedCubArgReductionOp(op);
    return op == CubArgReductionOp::ArgMin ? std::numeric_limits<float>::infinity()
                                           : -std::numeric_limits<float>::infinity();
}

// Turns a position within one stage into an index in the flattened reduced axes. Take reduced
// extents 5 (outer) and 4 (inner): if the inner stage found position 2, and the outer stage then
// picks position 3 with stride 4, the result is 2 + 3 * 4 = 14.
uint64_t CubArgReduction::composeOriginalArgIndex(uint64_t carried, uint64_t local, uint64_t stride) {
    // With stride 0 the local position contributes nothing and is not looked at, so this case
    // cannot overflow.
    if (stride == 0)
        return carried;
    uint64_t contribution = 0, index = 0;
    // The product and the sum are checked separately because either can wrap alone: 2^33 * 2^31
    // already exceeds 64 bits, while a product that fits may still overflow once the carried index
    // is added.
    if (__builtin_mul_overflow(local, stride, &contribution))
        throw std::overflow_error("CUB arg reduction original-index contribution overflows uint64_t.");
    if (__builtin_add_overflow(carried, contribution, &index))
        throw std::overflow_error("CUB arg reduction composed original index overflows uint64_t.");
    return index;
}

CubReductionGeometry CubArgReduction::analyzeDenseGeometry(const std::vector<uint64_t> &dimensions,
                                                           const std::vector<uint32_t> &axes) {
    CubReductionGeometry geometry = CubReduction::analyzeGeometry(dimensions, axes);
    CubReduction::requireExecutableFixedSegmentSize(geometry);
    requireDensePath(geometry);
    return geometry;
}

// Passing no cost context makes this plan depend on the shape and axes alone, so it needs neither
// a stream nor a GPU query. It can therefore differ from the plan that
// analyzeDenseCompositionPlanForExecution returns for the same shape.
std::optional<CubArgReductionDenseCompositionPlan> CubArgReduction::analyzeDenseCompositionPlan(
    const std::vector<uint64_t> &dimensions, const std::vector<uint32_t> &axes) {
    return makeDenseArgCompositionPlan(CubReduction::analyzeGeometry(dimensions, axes), dimensions, std::nullopt);
}

std::optional<CubArgReductionDenseCompositionPlan> CubArgReduction::analyzeDenseCompositionPlanForExecution(
    const std::vector<uint64_t> &dimensions, const std::vector<uint32_t> &axes, DataType inputType,
    const CubArgReductionOutputOptions &options, const Stream &stream) {
    const CubReductionGeometry geometry = CubReduction::analyzeGeometry(dimensions, axes);
    // Without dense runs there is nothing to compose, so the method returns before it asks the
    // runtime for the L2 size.
    if (!geometry.dense_run_geometry.has_value())
        return std::nullopt;
    const uint64_t l2 = queryGpuL2Bytes(stream.getGpuNum(), "Failed to query GPU L2 size for dense ARG planning: ");
    return makeDenseArgCompositionPlan(geometry, dimensions, argContext(geometry, inputType, options, l2));
}

// Builds a plan by taking the reduced spans off either end of their list in the given order. With
// three spans, 0, 2, 1 is valid, but 1, 0, 2 is not, because span 1 is at neither end at the
// start.
std::optional<CubArgReductionDenseCompositionPlan> CubArgReduction::analyzeDenseCompositionPlanForRunOrder(
    const std::vector<uint64_t> &dimensions, const std::vector<uint32_t> &axes, const std::vector<uint32_t> &runOrder) {
    const CubReductionGeometry geometry = CubReduction::analyzeGeometry(dimensions, axes);
    if (!geometry.dense_run_geometry.has_value())
        return std::nullopt;
    const std::vector<DenseReducedRunSpan> spans = denseReducedRunSpans(geometry, dimensions);
    // This check must come before `right` is computed: with no spans, spans.size() - 1 would wrap
    // around. Equal sizes also mean that a valid order uses each span exactly once.
    if (runOrder.empty() || runOrder.size() != spans.size())
        return std::nullopt;
    CubArgReductionDenseCompositionPlan plan;
    plan.carried_index_dtype = carriedIndexTypeFor(geometry);
    size_t left = 0, right = spans.size() - 1;
    std::vector<uint64_t> current = dimensions;
    for (size_t t = 0; t < runOrder.size(); ++t) {
        const uint32_t index = runOrder[t];
        // `left` and `right` bound the spans still to be reduced, both inclusive. A repeated index
        // has already left that window, so 0, 0, 1 fails at its second entry, where the window is
        // 1 to 2.
        if (index >= spans.size() || (index != left && index != right))
            return std::nullopt;
        // When one span remains, left equals right and this branch is taken, so `right` is never
        // decremented below zero.
        if (index == left)
            ++left;
        else
            --right;
        using Role = CubReductionDenseCompositionStageRole;
        // A lone stage is Whole, because it is first and last at once. Two stages become First and
        // Last, and Middle appears only from three stages on.
        const Role role = runOrder.size() == 1 ? Role::Whole
                          : t == 0             ? Role::First
                          : t + 1 == runOrder.size() ? Role::Last
                                                     : Role::Middle;
        // The stage is planned against `current`, the shape left by the stages before it, and not
        // against the original dimensions.
        std::optional<CubReductionDenseCompositionStage> stage = makeDenseCompositionStagePlan(current, spans[index], role);
        if (!stage.has_value())
            return std::nullopt;
        // The output shape has to be copied before the next statement moves the stage into the
        // plan; afterwards the contents of `stage` can no longer be relied on.
        current = stage->output_dimensions;
        plan.stages.push_back(std::move(*stage));
    }
    // The chained stages must end in exactly the shape of the one-step reduction; otherwise the
    // order does not describe the same result.
    if (current != geometry.output_dimensions)
        return std::nullopt;
    return plan;
}

// Adds up the same sizes as stamping, but from a descriptor and without creating tensors. Its
// validation and its choice of path must stay in step with stamp and stampComposedDenseValidated,
// or the reported size will differ from what is allocated.
uint64_t CubArgReduction::queryWorkspaceSizeInBytes(const TensorDescriptor &input, const Stream &stream) const {
    const DataType inputType = input.getDataType();
    requireSupportedFloatingStorageDType(inputType, "input");
    const CubReductionGeometry geometry = CubReduction::analyzeGeometry(input.getDimensions(), axes);
    requireDensePath(geometry);
    CubReduction::requireExecutableFixedSegmentSize(geometry);
    // The limit concerns the index the caller asked for. The index carried between stages chooses
    // its own width, so a value-only reduction over a larger domain passes this check.
    if (options.produce_index && options.index_dtype == DataType::UINT32 && geometry.reduction_size > uint32Limit)
        throw std::invalid_argument("CUB arg reduction domain does not fit in a UINT32 local index.");
    const std::optional<DataType> valueType =
        options.produce_value ? std::optional<DataType>(resolveValueOutputDataType(inputType)) : std::nullopt;
    const std::optional<DataType> indexType =
        options.produce_index ? std::optional<DataType>(options.index_dtype) : std::nullopt;
    ScopedGpu gpu(stream.getGpuNum());
    const ArgReductionEntryPoints &entryPoints = argReductionEntryPoints(op);
    // A direct reduction needs one workspace and no intermediates, so its query is the whole
    // answer.
    if (geometry.path != CubReductionPath::ComposedDense)
        return entryPoints.queryBytes(inputType, valueType, indexType, geometry, stream);

    // stamp gets its plan from the same function with the same arguments, which keeps the estimate
    // and the execution on the same stages.
    const std::optional<CubArgReductionDenseCompositionPlan> plan =
        analyzeDenseCompositionPlanForExecution(input.getDimensions(), axes, inputType, options, stream);
    if (!plan.has_value())
        throw std::logic_error("Composed dense ARG geometry is missing its production composition plan.");
    const DataType carried = plan->carried_index_dtype;
    const uint64_t carriedBytes = carried == DataType::UINT64 ? 8 : 4;
    DataType currentType = inputType;
    uint64_t total = 0;
    for (size_t k = 0; k < plan->stages.size(); ++k) {
        const CubReductionDenseCompositionStage &stage = plan->stages[k];
        const bool last = k + 1 == plan->stages.size();
        const CubReductionGeometry stageGeometry = CubReduction::analyzeGeometry(stage.input_dimensions, stage.reduction_axes);
        // A stage must run as one direct reduction. If it resolved to a composed path, it would
        // need a plan of its own, which this loop does not provide.
        if (stageGeometry.path != stage.path || !isDirectDenseReductionPath(stageGeometry.path))
            throw std::logic_error("Composed dense CUB arg stage did not resolve to its planned direct reducer family.");
        CubReduction::requireExecutableFixedSegmentSize(stageGeometry);
        // Stages before the last produce an fp32 value and a carried index whatever the options
        // say, because the next stage needs both to compare candidates and to keep their origin.
        // Only the last stage follows the requested outputs.
        const std::optional<DataType> stageValue = last ? valueType : std::optional<DataType>(DataType::FP32);
        const std::optional<DataType> stageIndex = last ? indexType : std::optional<DataType>(carried);
        // `k > 0` tells the query that the stage also reads a carried index. The first stage has
        // none, since its positions come straight from the input.
        const uint64_t bytes = entryPoints.queryComposedStageBytes(currentType, k > 0, stageValue, stageIndex,
                                                                   stageGeometry, stage.domain_stride, carried, stream);
        total = checkedAdd(total, bytes);
        // Each intermediate element takes 4 bytes for the fp32 value plus the carried index. 1000
        // elements add 8000 bytes with UINT32 and 12000 with UINT64. The final outputs are not
        // counted.
        if (!last)
            total = checkedAdd(total, checkedMul(stageGeometry.output_elements, 4 + carriedBytes));
        // Only the first stage reads the input's own type; later ones read the fp32 values written
        // by the stage before.
        currentType = DataType::FP32;
    }
    return total;
}

void CubArgReduction::checkInput(const Tensor &input, const Stream &stream) const {
    CubDevicePrimitiveSupport::requireDenseContiguousGpuTensor(input, "input");
    CubReduction::requireCompatibleStream(input, stream);
    requireSupportedFloatingStorageDType(input.getDataType(), "input");
}

// Settles which tensors receive the results: a supplied one is checked and used as it is, a
// missing one is allocated on the input's placement. A tensor supplied for a disabled output
// throws, so the caller is not left waiting for a result that is never written.
CubArgReduction::Outputs CubArgReduction::prepareOutputs(const Tensor &input, const std::optional<Tensor> &valueOutput,
                                                         const std::optional<Tensor> &indexOutput,
                                                         const CubReductionGeometry &geometry) const {
    Outputs outputs;
    if (options.produce_value) {
        const DataType valueType = resolveValueOutputDataType(input.getDataType());
        if (valueOutput.has_value()) {
            requireExpectedArgOutput(input, *valueOutput, valueType, geometry, "value output");
            outputs.value = valueOutput;
        } else {
            outputs.value = newTensor(input.getPlacement(), valueType, geometry.output_dimensions);
        }
    } else if (valueOutput.has_value()) {
        throw std::invalid_argument("CUB arg reduction received a value output while value production is disabled.");
    }
    if (options.produce_index) {
        if (indexOutput.has_value()) {
            requireExpectedArgOutput(input, *indexOutput, options.index_dtype, geometry, "index output");
            outputs.index = indexOutput;
        } else {
            outputs.index = newTensor(input.getPlacement(), options.index_dtype, geometry.output_dimensions);
        }
    } else if (indexOutput.has_value()) {
        throw std::invalid_argument("CUB arg reduction received an index output while index production is disabled.");
    }
    // This check has to wait until both outputs are settled. Each may pass its own check against
    // the input and still share storage with the other.
    if (outputs.value.has_value() && outputs.index.has_value() && tensorStorageOverlaps(*outputs.value, *outputs.index))
        throw std::invalid_argument("CUB arg reduction value and index output storage must not overlap.");
    return outputs;
}

// Validates everything that depends only on the input, the axes and the options before
// prepareOutputs may allocate, then hands over to the direct or the composed route. A composed
// geometry gets its costed plan here.
std::shared_ptr<StampedCubArgReduction> CubArgReduction::stamp(const Tensor &input,
                                                               const std::optional<Tensor> &valueOutput,
                                                               const std::optional<Tensor> &indexOutput,
                                                               const Stream &stream) const {
    checkInput(input, stream);
    const CubReductionGeometry geometry = CubReduction::analyzeGeometry(input.getDimensions(), axes);
    requireDensePath(geometry);
    CubReduction::requireExecutableFixedSegmentSize(geometry);
    if (options.produce_index && options.index_dtype == DataType::UINT32 && geometry.reduction_size > uint32Limit)
        throw std::invalid_argument("CUB arg reduction domain does not fit in a UINT32 local index.");
    const Outputs outputs = prepareOutputs(input, valueOutput, indexOutput, geometry);
    if (geometry.path != CubReductionPath::ComposedDense)
        return stampValidated(input, outputs.value, outputs.index, geometry, stream);
    const std::optional<CubArgReductionDenseCompositionPlan> plan = analyzeDenseCompositionPlanForExecution(
        input.getDimensions(), axes, input.getDataType(), options, stream);
    if (!plan.has_value())
        throw std::logic_error("Composed dense ARG geometry is missing its production composition plan.");
    return stampComposedDenseValidated(input, outputs.value, outputs.index, geometry, *plan, stream);
}

std::shared_ptr<StampedCubArgReduction> CubArgReduction::stamp(const Tensor &input, const Stream &stream) const {
    return stamp(input, std::nullopt, std::nullopt, stream);
}

// Makes no checks of its own, so the input, outputs and geometry must already have passed the
// checks in stamp. The output types are read from the tensors instead of the options, and an empty
// optional means that this output is not produced.
std::shared_ptr<StampedCubArgReduction> CubArgReduction::stampValidated(const Tensor &input,
                                                                        const std::optional<Tensor> &valueOutput,
                                                                        const std::optional<Tensor> &indexOutput,
                                                                        const CubReductionGeometry &geometry,
                                                                        const Stream &stream) const {
    ScopedGpu gpu(stream.getGpuNum());
    const std::optional<DataType> valueType =
        valueOutput ? std::optional<DataType>(valueOutput->getDataType()) : std::nullopt;
    const std::optional<DataType> indexType =
        indexOutput ? std::optional<DataType>(indexOutput->getDataType()) : std::nullopt;
    const uint64_t bytes =
        argReductionEntryPoints(op).queryBytes(input.getDataType(), valueType, indexType, geometry, stream);
    // The workspace is a flat UINT8 tensor, so its element count equals the byte count from the
    // query. The stamped object keeps it, so running needs no further allocation.
    const Tensor workspace = newTensor(input.getPlacement(), DataType::UINT8, {bytes});
    return std::make_shared<StampedCubArgReduction>(op, geometry, input, valueOutput, indexOutput, bytes, workspace,
                                                    stream);
}

// Unlike stamp, this does not look at geometry.path, so a shape that would normally run directly
// can be forced through the composed route. A failed plan is therefore std::invalid_argument here,
// whereas stamp treats it as a broken invariant.
std::shared_ptr<StampedCubArgReduction> CubArgReduction::stampComposedDense(const Tensor &input,
                                                                            const std::optional<Tensor> &valueOutput,
                                                                            const std::optional<Tensor> &indexOutput,
                                                                            const Stream &stream) const {
    checkInput(input, stream);
    const CubReductionGeometry geometry = CubReduction::analyzeGeometry(input.getDimensions(), axes);
    std::optional<CubArgReductionDenseCompositionPlan> plan;
    if (geometry.dense_run_geometry.has_value()) {
        const uint64_t l2 = queryGpuL2Bytes(stream.getGpuNum(), "Failed to query GPU L2 size for dense ARG planning: ");
        plan = makeDenseArgCompositionPlan(geometry, input.getDimensions(),
                                           argContext(geometry, input.getDataType(), options, l2));
    }
    if (!plan.has_value())
        throw std::invalid_argument("CUB arg reduction cannot compose the requested dense reduction geometry.");
    if (options.produce_index && options.index_dtype == DataType::UINT32 && geometry.reduction_size > uint32Limit)
        throw std::invalid_argument("CUB arg reduction domain does not fit in a UINT32 public index.");
    const Outputs outputs = prepareOutputs(input, valueOutput, indexOutput, geometry);
    return stampComposedDenseValidated(input, outputs.value, outputs.index, geometry, *plan, stream);
}

std::shared_ptr<StampedCubArgReduction> CubArgReduction::stampComposedDense(const Tensor &input,
                                                                            const Stream &stream) const {
    return stampComposedDense(input, std::nullopt, std::nullopt, stream);
}

// Checks the parts of the plan that concern the whole reduction: the carried width and the two
// ends of the chain. Whether neighbouring stages fit together is checked stage by stage in
// stampComposedDenseValidated.
std::shared_ptr<StampedCubArgReduction> CubArgReduction::stampComposedDenseWithPlan(
    const Tensor &input, const CubArgReductionDenseCompositionPlan &plan, const Stream &stream) const {
    checkInput(input, stream);
    const CubReductionGeometry geometry = CubReduction::analyzeGeometry(input.getDimensions(), axes);
    // The test for an empty plan must precede the calls to front() and back() below, which are
    // undefined on an empty vector.
    if (!geometry.dense_run_geometry.has_value() || plan.stages.empty())
        throw std::invalid_argument("CUB arg reduction received an invalid explicit dense composition plan.");
    // A narrower type could not hold every original index, and a wider one is refused as well, so
    // an explicit plan must use exactly the width derived from the full reduction size.
    if (plan.carried_index_dtype != carriedIndexTypeFor(geometry))
        throw std::invalid_argument("CUB arg reduction explicit plan uses the wrong carried-index width.");
    if (plan.stages.front().input_dimensions != input.getDimensions() ||
        plan.stages.back().output_dimensions != geometry.output_dimensions)
        throw std::invalid_argument("CUB arg reduction explicit plan does not match the requested geometry.");
    if (options.produce_index && options.index_dtype == DataType::UINT32 && geometry.reduction_size > uint32Limit)
        throw std::invalid_argument("CUB arg reduction domain does not fit in a UINT32 public index.");
    const Outputs outputs = prepareOutputs(input, std::nullopt, std::nullopt, geometry);
    return stampComposedDenseValidated(input, outputs.value, outputs.index, geometry, plan, stream);
}

// Binds the stages as a chain in which the value and index tensors written by one stage are the
// inputs of the next. The plan is compared again with freshly analysed geometry, because it may
// come from the caller. Only the last stage writes to the requested outputs.
std::shared_ptr<StampedCubArgReduction> CubArgReduction::stampComposedDenseValidated(
    const Tensor &input, const std::optional<Tensor> &valueOutput, const std::optional<Tensor> &indexOutput,
    const CubReductionGeometry &geometry, const CubArgReductionDenseCompositionPlan &plan, const Stream &stream) const {
    if (plan.stages.empty())
        throw std::logic_error("Composed dense CUB arg reduction has no stages.");
    const DataType carriedType = plan.carried_index_dtype;
    if (!isIndexType(carriedType))
        throw std::invalid_argument("CUB arg reduction index output dtype must be UINT32 or UINT64.");
    ScopedGpu gpu(stream.getGpuNum());
    const TensorPlacement placement = input.getPlacement();
    const ArgReductionEntryPoints &entryPoints = argReductionEntryPoints(op);

    // `values` and `carried` are the pair the next stage reads. They start as the caller's input
    // with no index and are replaced at the end of every stage but the last.
    Tensor values = input;
    std::optional<Tensor> carried;
    std::vector<std::shared_ptr<StampedCubArgReduction>> stages;
    uint64_t total = 0;
    for (size_t k = 0; k < plan.stages.size(); ++k) {
        const CubReductionDenseCompositionStage &stage = plan.stages[k];
        const bool last = k + 1 == plan.stages.size();
        if (values.getDimensions() != stage.input_dimensions)
            throw std::logic_error("Composed dense CUB arg stage input dimensions do not match the stamped plan.");
        // The first stage must have no carried index and each later one must have one. The next
        // condition depends on this when it dereferences `carried` for k > 0.
        if (carried.has_value() != (k > 0))
            throw std::logic_error("Composed dense CUB arg stage has an invalid carried-index input state.");
        if (k > 0 && (values.getDataType() != DataType::FP32 || carried->getDataType() != carriedType ||
                      carried->getDimensions() != values.getDimensions()))
            throw std::logic_error("Composed dense CUB arg stage received an invalid SoA pair intermediate.");
        const CubReductionGeometry stageGeometry =
            CubReduction::analyzeGeometry(values.getDimensions(), stage.reduction_axes);
        if (stageGeometry.path != stage.path || !isDirectDenseReductionPath(stageGeometry.path))
            throw std::logic_error("Composed dense CUB arg stage did not resolve to its planned direct reducer family.");
        CubReduction::requireExecutableFixedSegmentSize(stageGeometry);
        // The sizes in the plan must equal those just computed for the actual tensor. The stage's
        // stride and roles were chosen for those sizes, so a stale or hand-made plan stops here.
        if (stageGeometry.reduction_size != stage.reduction_extent ||
            stageGeometry.input_elements != stage.input_elements ||
            stageGeometry.output_elements != stage.output_elements || stageGeometry.outer_size != stage.outer_size ||
            stageGeometry.inner_size != stage.inner_size || stageGeometry.output_dimensions != stage.output_dimensions)
            throw std::logic_error("Composed dense CUB arg stage geometry changed after planning.");

        std::optional<Tensor> stageValue, stageIndex;
        // Either requested output may be empty, for example the value in an index-only reduction.
        // The intermediates in the other branch always exist as a pair.
        if (last) {
            stageValue = valueOutput;
            stageIndex = indexOutput;
        } else {
            stageValue = newTensor(placement, DataType::FP32, stage.output_dimensions);
            stageIndex = newTensor(placement, carriedType, stage.output_dimensions);
        }
        const uint64_t bytes =
            entryPoints.queryComposedStageBytes(values, pointerTo(carried), pointerTo(stageValue),
                                                pointerTo(stageIndex), stageGeometry, stage.domain_stride, carriedType,
                                                stream);
        const Tensor workspace = newTensor(placement, DataType::UINT8, {bytes});
        // The stage holds its input, carried index, outputs and workspace as members, so the
        // intermediates remain available to it after the loop variables move on. `domain_stride`
        // is what turns this stage's local positions into original indices.
        stages.push_back(std::make_shared<StampedCubArgReduction>(op, stageGeometry, values, carried, stageValue,
                                                                  stageIndex, bytes, workspace, stage.domain_stride,
                                                                  carriedType, stream));
        total = checkedAdd(total, bytes);
        if (!last) {
            if (!stageValue.has_value())
                VexaError::throwFailedCheck("stage_value_output.has_value()", __FILE__, __LINE__, __func__);
            if (!stageIndex.has_value())
                VexaError::throwFailedCheck("stage_index_output.has_value()", __FILE__, __LINE__, __func__);
            // Both intermediate tensors count towards the total, matching the per-element sum in
            // queryWorkspaceSizeInBytes.
            total = checkedAdd(total, checkedAdd(stageValue->getArraySizeInBytes(), stageIndex->getArraySizeInBytes()));
            // This hands the pair over to the next stage. Both must change together, since the
            // check at the top of the loop requires equal dimensions.
            values = *stageValue;
            carried = stageIndex;
        }
    }
    // The path is set on a copy because stampComposedDense and stampComposedDenseWithPlan can
    // arrive with a geometry classified as direct; the result should describe how it really runs.
    CubReductionGeometry composedGeometry = geometry;
    composedGeometry.path = CubReductionPath::ComposedDense;
    // The outer object receives the original input, the requested outputs and the summed bytes. It
    // takes no workspace argument, as each stage was given its own.
    return std::make_shared<StampedCubArgReduction>(op, composedGeometry, input, valueOutput, indexOutput, total,
                                                    std::move(stages), stream);
}

}  // namespace VexaImplementation
