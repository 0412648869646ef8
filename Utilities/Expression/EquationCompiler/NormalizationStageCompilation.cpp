// The compilers of the RMS-norm, layer-norm and RMS-norm backward stages.
#include "Utilities/Expression/EquationCompiler/CompiledNormalizationPlans.h"
#include "Utilities/Expression/EquationCompiler/DedicatedStageChecks.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"
#include "Utilities/Expression/EquationCompiler/NormalizationDescriptorValidation.h"
#include "Utilities/Expression/Typing/ExpressionDTypes.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Turns a physical normalization stage into an immutable-looking plan of counts, dtypes and a
// graph name, refusing malformed stages with a runtime error. Each compiler checks the input
// count, fetches the output node, proves its operands are typed local inputs, checks the
// row-partition binding and then builds the plan. Descriptor validation comes last and reads the
// finished plan, so the values checked are the ones returned. The backward compiler also scans the
// whole node list, because one stage may serve both gradient routes. The text tables give the
// shared binding check its wording for each kind of stage.
const RowPartitionBindingTexts kRmsNormBinding{
    "Dense RMSNorm stage unexpectedly carries a row-partition runtime binding.",
    "Packed RMSNorm stage is missing its explicit row-partition runtime binding.",
    "Packed RMSNorm row-partition input slot is out of range.",
    "Packed RMSNorm row-partition input slot does not reference a local INPUT node.",
    "Packed RMSNorm row-partition host carrier is missing its resolved dtype."};
// The second and third sentences are the same, so a missing binding and a slot out of range cannot
// be told apart by message, unlike in the forward RMSNorm table.
const RowPartitionBindingTexts kLayerNormBinding{
    "Dense LayerNorm stage unexpectedly carries a row-partition runtime binding.",
    "Packed LayerNorm stage is missing its explicit row-partition runtime binding.",
    "Packed LayerNorm stage is missing its explicit row-partition runtime binding.",
    "Packed LayerNorm row-partition slot does not reference a local INPUT node.",
    "Packed LayerNorm row-partition host carrier is missing its resolved dtype."};
const RowPartitionBindingTexts kRmsNormBackwardBinding{
    "Dense RMSNorm backward stage unexpectedly carries a row-partition runtime binding.",
    "Packed RMSNorm backward stage is missing its explicit row-partition runtime binding.",
    "Packed RMSNorm backward stage is missing its explicit row-partition runtime binding.",
    "Packed RMSNorm backward row-partition slot does not reference a local INPUT node.",
    "Packed RMSNorm backward row-partition host carrier is missing its resolved dtype."};

// The stored type of a local input operand, or none when the operand is no typed local input.
std::optional<DataType> localInputDType(const PhysicalExpression &expr, uint32_t index) {
    return isLocalInput(expr, index) ? expr.nodes[index].input_tensor_dtype : std::nullopt;
}

// Serves twice in compileRmsNormBackward: to accept the stage's output node, and to pick the
// gradient routes out of the node list while inputs are passed over.
bool isRmsNormBackwardRoute(ExprOp op) { return op == ExprOp::RMSNORM_BW_X || op == ExprOp::RMSNORM_BW_SCALE; }

// Compares a route with the stage's output node field by field, so that one plan, filled from the
// output node alone, can stand for both. Epsilon is compared exactly, with no tolerance: 1e-5 and
// 1.1e-5 are different operations. The activation is tested against None rather than against the
// output, which the caller has already held to None.
bool describeSameBackward(const ExprNode &route, const ExprNode &output) {
    return route.lhs == output.lhs && route.rhs == output.rhs &&
           route.rms_norm_normalized_feature_count == output.rms_norm_normalized_feature_count &&
           route.rms_norm_epsilon == output.rms_norm_epsilon &&
           route.rms_norm_packed_row_capacity == output.rms_norm_packed_row_capacity &&
           route.ragged_runtime_offset_slot == output.ragged_runtime_offset_slot &&
           route.ragged_runtime_batch_size == output.ragged_runtime_batch_size &&
           route.ragged_runtime_max_active_values == output.ragged_runtime_max_active_values &&
           route.rms_norm_fused_activation == CudnnRmsNormFusedActivation::None &&
           route.compute_dtype == output.compute_dtype;
}

}  // namespace

std::shared_ptr<CompiledRmsNorm> EquationCompiler::compileRmsNorm(const PhysicalExpression &expr) {
    // The third input, when present, is the row-partition offsets; the numeric operands are two
    // either way.
    if (expr.inputs.size() != 2 && expr.inputs.size() != 3)
        throw std::runtime_error(
            "RMSNorm stage must have feature input and scale, plus optional structural row-partition offsets.");
    const ExprNode &node = stageOutputNode(expr, "RMSNorm");
    if (node.op != ExprOp::RMSNORM)
        throw std::runtime_error("RMSNorm stage output node is not RMSNORM.");
    // Must come before the dtype reads below, which index the node vector with lhs and rhs
    // unchecked.
    if (node.lhs >= expr.nodes.size() || node.rhs >= expr.nodes.size())
        throw std::runtime_error("RMSNorm node is missing input or scale.");
    if (!isLocalInput(expr, node.lhs) || !isLocalInput(expr, node.rhs))
        throw std::runtime_error("RMSNorm stage inputs must be local INPUT nodes.");
    const std::optional<DataType> x = expr.nodes[node.lhs].input_tensor_dtype;
    const std::optional<DataType> scale = expr.nodes[node.rhs].input_tensor_dtype;
    if (!x.has_value() || !scale.has_value())
        throw std::runtime_error("RMSNorm stage input nodes are missing resolved input_tensor_dtype.");
    if (!node.output_dtype.has_value() || !node.compute_dtype.has_value())
        throw std::runtime_error("RMSNorm node is missing resolved dtype metadata.");
    if (node.rms_norm_normalized_feature_count == 0)
        throw std::runtime_error("RMSNorm node has zero normalized feature count.");
    // Written as a negated comparison so that NaN is refused too; a test for epsilon <= 0.0 would
    // let it through.
    if (!(node.rms_norm_epsilon > 0.0))
        throw std::runtime_error("RMSNorm node epsilon must be > 0.");
    checkRowPartitionBinding(expr, node, node.rms_norm_packed_row_capacity, kRmsNormBinding);
    // The flag picks both the graph name and the activation given to the descriptor, while the
    // plan stores the node's enum value itself.
    const bool swish = node.rms_norm_fused_activation == CudnnRmsNormFusedActivation::Swish;
    // The plan is filled by position. The input, scale, output and compute types stand side by
    // side with one type, so swapping two of them would still compile. The compute type is the one
    // toSupportedComputeDType returns, not necessarily the one on the node.
    auto plan = std::make_shared<CompiledRmsNorm>(CompiledRmsNorm{
        node.rms_norm_normalized_feature_count, node.rms_norm_packed_row_capacity, node.ragged_runtime_offset_slot,
        node.ragged_runtime_batch_size, node.rms_norm_epsilon, *x, *scale, *node.output_dtype,
        toSupportedComputeDType(node.op, *node.compute_dtype), node.rms_norm_fused_activation,
        swish ? "vexa_expr_rms_norm_swish" : "vexa_expr_rms_norm"});
    validateRmsNormForwardDescriptor(plan->normalizedFeatureCount, plan->xDType, plan->outputDType, plan->scaleDType,
                                     plan->computeDType, plan->epsilon, swish, plan->graphName);
    return plan;
}

std::shared_ptr<CompiledLayerNorm> EquationCompiler::compileLayerNorm(const PhysicalExpression &expr) {
    if (expr.inputs.size() != 3 && expr.inputs.size() != 4)
        throw std::runtime_error("LayerNorm stage must have feature input, scale, and bias, plus optional structural "
                                 "row-partition offsets.");
    const ExprNode &node = stageOutputNode(expr, "LayerNorm");
    // A wrong operation and an operand index out of range share one sentence here. The aux operand
    // is the bias.
    if (node.op != ExprOp::LAYERNORM || node.lhs >= expr.nodes.size() || node.rhs >= expr.nodes.size() ||
        node.aux >= expr.nodes.size())
        throw std::runtime_error("LayerNorm stage output is missing input, scale, or bias.");
    // An empty result means either that the operand is no local input or that it has no stored
    // type, which is why one error below covers both cases; the RMSNorm compilers report them
    // separately.
    const std::optional<DataType> x = localInputDType(expr, node.lhs);
    const std::optional<DataType> scale = localInputDType(expr, node.rhs);
    const std::optional<DataType> bias = localInputDType(expr, node.aux);
    if (!x.has_value() || !scale.has_value() || !bias.has_value())
        throw std::runtime_error("LayerNorm stage numeric operands must be resolved local INPUT nodes.");
    // Has to precede the plan, which dereferences both optionals.
    if (!node.output_dtype.has_value() || !node.compute_dtype.has_value() ||
        node.layer_norm_normalized_feature_count == 0 || !(node.layer_norm_epsilon > 0.0))
        throw std::runtime_error("LayerNorm stage is missing valid dtype/normalized-feature/epsilon metadata.");
    checkRowPartitionBinding(expr, node, node.layer_norm_packed_row_capacity, kLayerNormBinding);
    auto plan = std::make_shared<CompiledLayerNorm>(CompiledLayerNorm{
        node.layer_norm_normalized_feature_count, node.layer_norm_packed_row_capacity, node.ragged_runtime_offset_slot,
        node.ragged_runtime_batch_size, node.layer_norm_epsilon, *x, *scale, *bias, *node.output_dtype,
        toSupportedComputeDType(node.op, *node.compute_dtype), "vexa_expr_layer_norm"});
    // The descriptor check below receives only the scale's type as the parameter type, so a bias
    // of another type would go unnoticed without this comparison.
    if (*scale != *bias)
        throw std::runtime_error("LayerNorm scale and bias must use the same parameter dtype.");
    validateLayerNormForwardDescriptor(plan->normalizedFeatureCount, plan->xDType, plan->outputDType, plan->scaleDType,
                                       plan->computeDType, plan->epsilon, plan->graphName);
    return plan;
}

std::shared_ptr<CompiledRmsNormBackward> EquationCompiler::compileRmsNormBackward(const PhysicalExpression &expr) {
    // Three numeric operands, x in lhs, scale in rhs and dY in aux, with the offsets as an
    // optional fourth input.
    if (expr.inputs.size() != 3 && expr.inputs.size() != 4)
        throw std::runtime_error("RMSNorm backward stage must have x, scale, and dY inputs, plus optional structural "
                                 "row-partition offsets.");
    const ExprNode &node = stageOutputNode(expr, "RMSNorm backward");
    if (!isRmsNormBackwardRoute(node.op))
        throw std::runtime_error("RMSNorm backward stage output node is not an RMSNorm backward route.");
    if (node.lhs >= expr.nodes.size() || node.rhs >= expr.nodes.size() || node.aux >= expr.nodes.size())
        throw std::runtime_error("RMSNorm backward node is missing x, scale, or dY.");
    if (!isLocalInput(expr, node.lhs) || !isLocalInput(expr, node.rhs) || !isLocalInput(expr, node.aux))
        throw std::runtime_error("RMSNorm backward stage operands must be local INPUT nodes.");
    const std::optional<DataType> x = expr.nodes[node.lhs].input_tensor_dtype;
    const std::optional<DataType> scale = expr.nodes[node.rhs].input_tensor_dtype;
    const std::optional<DataType> gradient = expr.nodes[node.aux].input_tensor_dtype;
    if (!x.has_value() || !scale.has_value() || !gradient.has_value())
        throw std::runtime_error("RMSNorm backward inputs are missing resolved input dtypes.");
    checkRowPartitionBinding(expr, node, node.rms_norm_packed_row_capacity, kRmsNormBackwardBinding);
    // The backward descriptor check has no activation argument and validates as if there were
    // none, so a fused activation has to be stopped here.
    if (node.rms_norm_fused_activation != CudnnRmsNormFusedActivation::None)
        throw std::runtime_error("RMSNorm fused activation backward is not supported.");
    if (node.rms_norm_normalized_feature_count == 0 || !(node.rms_norm_epsilon > 0.0))
        throw std::runtime_error("RMSNorm backward node has invalid hidden size or epsilon.");
    if (!node.compute_dtype.has_value())
        throw std::runtime_error("RMSNorm backward node is missing compute dtype.");
    // x and scale are listed twice: first as operand types, then as the types of their gradients,
    // which the loop below demands of the matching routes. The two false values are the request
    // flags, which stay down until a route raises them.
    auto plan = std::make_shared<CompiledRmsNormBackward>(CompiledRmsNormBackward{
        node.rms_norm_normalized_feature_count, node.rms_norm_packed_row_capacity, node.ragged_runtime_offset_slot,
        node.ragged_runtime_batch_size, node.rms_norm_epsilon, *x, *scale, *gradient, *x, *scale,
        toSupportedComputeDType(node.op, *node.compute_dtype), false, false, "vexa_expr_rms_norm_backward"});
    // Visits every node rather than only the output, since a merged stage can hold a dx route and
    // a dscale route. With both present both flags end up true; with RMSNORM_BW_X alone only
    // dxRequested does.
    for (const ExprNode &route : expr.nodes) {
        if (!isRmsNormBackwardRoute(route.op))
            continue;
        if (!describeSameBackward(route, node))
            throw std::runtime_error("Merged RMSNorm-backward routes do not describe the same cuDNN backward operation.");
        const bool dx = route.op == ExprOp::RMSNORM_BW_X;
        // A gradient has the type of the operand it belongs to: if x is stored as FP32, a dx route
        // must also output FP32. A route without an output type is refused as well, because an
        // empty optional never equals a value.
        if (route.output_dtype != (dx ? *x : *scale))
            throw std::runtime_error("RMSNorm-backward route output dtype must match the storage dtype required by "
                                     "cuDNN; cast the gradient after the stage.");
        (dx ? plan->dxRequested : plan->dscaleRequested) = true;
    }
    // The output node has already passed the route test, so a flag is up as long as that node is
    // itself one of expr.nodes.
    if (!plan->dxRequested && !plan->dscaleRequested)
        throw std::runtime_error("RMSNorm-backward stage contains no backward output route.");
    // The gradient goes before the scale in this call, whereas the plan lists scale first. Both
    // are plain DataType values, so the compiler would not notice a swap.
    validateRmsNormBackwardDescriptor(plan->normalizedFeatureCount, plan->xDType, plan->gradientDType,
                                      plan->scaleDType, plan->computeDType, plan->epsilon, plan->graphName);
    return plan;
}

}  // namespace VexaImplementation
