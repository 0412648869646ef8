// The ragged causal conv1d stage compilers (forward, backward-data, backward-filter). They run on
// padded copies of the ragged sequences, so each plan carries the padded layout it reads and writes.
#include "Utilities/Expression/Builders/ConvolutionSpatial.h"
#include "Utilities/Expression/EquationCompiler/CompiledConvolutionPlans.h"
#include "Utilities/Expression/EquationCompiler/DedicatedStageChecks.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// What tells the three operations apart.
struct RaggedConv1dVariant {
    // Checked against the stage's output node, and used again at the end of compileRaggedConv1d to
    // choose which tensors the two layouts describe.
    ExprOp op;
    // "Ragged causal Conv1D", then " backward-data" or " backward-filter".
    const char *family;
    // This message and missingOperand are thrown whole, while the other refusals are built from
    // family plus a suffix.
    const char *inputCount;
    const char *missingOperand;
    // In the order lhs, rhs, aux of the node, which is also the index order of dtypes in
    // compileRaggedConv1d. Index 2 must stay the offsets in all three variants, because the dtype
    // checks and the layouts read it from there.
    const char *operandNames[3];
    // The tensors' list in the dtype refusal ("value/filter/output dtypes" and the like).
    const char *dtypeList;
    // True for backward-data alone, whose result has the input channels as its per-value extent;
    // it switches on the comparison with ragged_runtime_elements_per_value.
    bool outputExtentIsInputChannels;
};

// The three constants are positional aggregates, so a member added to or moved within
// RaggedConv1dVariant must be changed in each of them.
const RaggedConv1dVariant kForward{ExprOp::RAGGED_CONV1D_CAUSAL,
                                   "Ragged causal Conv1D",
                                   "Ragged causal Conv1D stage must have exactly values, filter, and offsets inputs.",
                                   "Ragged causal Conv1D node is missing values, filter, or offsets input.",
                                   {"values", "filter", "offsets"},
                                   "value/filter/output dtypes",
                                   false};
const RaggedConv1dVariant kBackwardData{
    ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA,
    "Ragged causal Conv1D backward-data",
    "Ragged causal Conv1D backward-data stage must have exactly filter, grad_output, and offsets inputs.",
    "Ragged causal Conv1D backward-data node is missing filter, grad_output, or offsets input.",
    {"filter", "grad_output", "offsets"},
    "filter/gradient dtypes",
    true};
const RaggedConv1dVariant kBackwardFilter{
    ExprOp::RAGGED_CONV1D_CAUSAL_BWD_FILTER,
    "Ragged causal Conv1D backward-filter",
    "Ragged causal Conv1D backward-filter stage must have exactly input, grad_output, and offsets inputs.",
    "Ragged causal Conv1D backward-filter node is missing input, grad_output, or offsets input.",
    {"X", "grad_output", "offsets"},
    "X/dY/dW dtypes",
    false};

// Applied to both data operands and to the output; FP64, the FP8 types and integers are refused.
bool isPaddedConvolutionDType(DataType dtype) {
    return dtype == DataType::FP16 || dtype == DataType::BF16 || dtype == DataType::FP32;
}


// Shared body of the three public compilers. It checks the stage's form first, then dtypes, then
// geometry, then padding, and throws std::runtime_error at the first failure, so a returned shape
// has passed every check here. The variant supplies the expected op, the message texts and the
// choice of layouts.
CompiledRaggedConv1dCausalShape compileRaggedConv1d(const PhysicalExpression &expr, const RaggedConv1dVariant &variant) {
    const std::string family = variant.family;
    if (expr.inputs.size() != 3)
        throw std::runtime_error(variant.inputCount);
    const ExprNode &node = stageOutputNode(expr, family);
    if (node.op != variant.op)
        throw std::runtime_error(family + " stage output node has the wrong op.");
    const uint32_t operands[3] = {node.lhs, node.rhs, node.aux};
    // The range test has to finish before the next loop, which indexes expr.nodes with these
    // values.
    for (const uint32_t operand : operands)
        if (operand >= expr.nodes.size())
            throw std::runtime_error(variant.missingOperand);
    for (const uint32_t operand : operands)
        if (expr.nodes[operand].op != ExprOp::IN)
            throw std::runtime_error(family + " stage operands must be local INPUT nodes.");
    DataType dtypes[3] = {};
    for (int i = 0; i < 3; ++i) {
        const ExprNode &leaf = expr.nodes[operands[i]];
        // The stored tensor dtype of the input leaf wins; output_dtype is a fallback for leaves
        // that carry no tensor dtype.
        const std::optional<DataType> dtype = leaf.input_tensor_dtype.has_value() ? leaf.input_tensor_dtype : leaf.output_dtype;
        if (!dtype.has_value())
            throw std::runtime_error(family + " " + variant.operandNames[i] + " input is missing dtype.");
        dtypes[i] = *dtype;
    }
    if (!node.output_dtype.has_value() || !node.compute_dtype.has_value())
        throw std::runtime_error(family + " stage is missing output or compute dtype.");
    const DataType output = *node.output_dtype;
    const DataType compute = *node.compute_dtype;
    if (!isRowOffsetsDType(dtypes[2]))
        throw std::runtime_error(family + " offsets dtype must be UINT32 or UINT64.");
    if (!isPaddedConvolutionDType(dtypes[0]) || !isPaddedConvolutionDType(dtypes[1]) || !isPaddedConvolutionDType(output))
        throw std::runtime_error(family +
                                 " uses the padded cuDNN Frontend backend and currently supports only FP16, BF16, and "
                                 "FP32 " + variant.dtypeList + "; no alternate convolution backend is used.");
    // The compute dtype is judged against all three tensor dtypes together, since each may be
    // acceptable alone and still not fit the requested computation.
    if (!convolutionComputeDTypeIsCompatibleWithTensorDTypes({dtypes[0], dtypes[1], output}, compute))
        throw std::runtime_error(family +
                                 " received an unsupported cuDNN compute dtype for the tensor dtypes; no alternate "
                                 "convolution backend is used.");
    const uint64_t batch = node.ragged_runtime_batch_size;
    const uint64_t maxActive = node.ragged_runtime_max_active_values;
    const uint64_t maxPerRow = node.ragged_runtime_max_values_per_row;
    const uint64_t inputChannels = node.ragged_conv1d_input_channels;
    const uint64_t outputChannels = node.ragged_conv1d_output_channels;
    const uint64_t width = node.ragged_conv1d_kernel_width;
    const uint64_t groups = node.ragged_conv1d_groups;
    // The zero tests come first so that short-circuiting keeps groups == 0 away from the modulo.
    // Both channel counts must divide evenly: 6 channels in 4 groups leave 2 and are refused. A
    // single row cannot hold more values than the whole batch, hence maxPerRow <= maxActive.
    if (batch == 0 || maxActive == 0 || inputChannels == 0 || outputChannels == 0 || width == 0 || groups == 0 ||
        maxPerRow < 1 || maxPerRow > maxActive || inputChannels % groups != 0 || outputChannels % groups != 0)
        throw std::runtime_error(family + " node is missing logical geometry metadata.");
    if (variant.outputExtentIsInputChannels && inputChannels != node.ragged_runtime_elements_per_value)
        throw std::runtime_error(family + " output extent must match the input-channel count.");
    // Checked before the padding is computed, so ConvolutionSpatial1d::causal receives a positive
    // dilation and the stride of 1 passed to it matches the node.
    if (node.ragged_conv_stride != 1 || node.ragged_conv_dilation <= 0)
        throw std::runtime_error(family + " requires stride=1 and positive dilation.");
    // The padding is recomputed from width and dilation and compared with what the node carries.
    // All of it must lie before the sequence; any trailing padding would let an output position
    // see later values.
    const uint64_t expected =
        static_cast<uint64_t>(ConvolutionSpatial1d::causal(width, 1, node.ragged_conv_dilation).pre_padding);
    if (static_cast<int64_t>(node.ragged_conv_pre_padding) != static_cast<int64_t>(expected) ||
        node.ragged_conv_post_padding != 0)
        throw std::runtime_error(family + " stage carries non-causal padding.");

    // Positional initialisation: the first two dtypes are those of lhs and rhs, so their meaning
    // follows the variant (values and filter, filter and gradient, or X and gradient). The two
    // empty braces are the layouts, filled in below.
    CompiledRaggedConv1dCausalShape shape{dtypes[0], dtypes[1], output,  compute, dtypes[2],
                                          batch,     maxActive, maxPerRow, inputChannels, outputChannels,
                                          width,     groups,    node.ragged_conv_dilation, {}, {}};
    // Both layouts share the offsets dtype, batch size and row limits, because input and output
    // follow the same row partition; they differ just in value dtype and channel count.
    const auto layout = [&](DataType values, uint64_t channels) {
        return CompiledPaddedRaggedSequenceLayout{static_cast<uint32_t>(values), static_cast<uint32_t>(dtypes[2]),
                                                  batch, maxActive, maxPerRow, channels};
    };
    if (variant.op == ExprOp::RAGGED_CONV1D_CAUSAL) {
        shape.inputLayout = layout(dtypes[0], inputChannels);
        shape.outputLayout = layout(output, outputChannels);
    } else if (variant.op == ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA) {
        // Backward-data runs the channels in reverse: with 8 input and 16 output channels it reads
        // a 16-channel gradient, which is rhs and so dtypes[1], and writes an 8-channel result.
        shape.inputLayout = layout(dtypes[1], outputChannels);
        shape.outputLayout = layout(output, inputChannels);
    } else {
        // Here both layouts describe operands, X and the output gradient. The result is a filter,
        // which has no row partition and gets no padded layout; its dtype is kept in the shape
        // alone.
        shape.inputLayout = layout(dtypes[0], inputChannels);
        shape.outputLayout = layout(dtypes[1], outputChannels);
    }
    return shape;
}

// Plan must be default-constructible and derive from CompiledRaggedConv1dCausalShape. The
// assignment fills that base part and leaves members added by Plan at their defaults.
template <typename Plan>
std::shared_ptr<Plan> makeRaggedConv1dPlan(const CompiledRaggedConv1dCausalShape &shape) {
    auto plan = std::make_shared<Plan>();
    static_cast<CompiledRaggedConv1dCausalShape &>(*plan) = shape;
    return plan;
}

}  // namespace

std::shared_ptr<CompiledRaggedConv1dCausal> EquationCompiler::compileRaggedConv1dCausal(const PhysicalExpression &expr) {
    return makeRaggedConv1dPlan<CompiledRaggedConv1dCausal>(compileRaggedConv1d(expr, kForward));
}

std::shared_ptr<CompiledRaggedConv1dCausalBackwardData> EquationCompiler::compileRaggedConv1dCausalBackwardData(
    const PhysicalExpression &expr) {
    return makeRaggedConv1dPlan<CompiledRaggedConv1dCausalBackwardData>(compileRaggedConv1d(expr, kBackwardData));
}

std::shared_ptr<CompiledRaggedConv1dCausalBackwardFilter> EquationCompiler::compileRaggedConv1dCausalBackwardFilter(
    const PhysicalExpression &expr) {
    return makeRaggedConv1dPlan<CompiledRaggedConv1dCausalBackwardFilter>(compileRaggedConv1d(expr, kBackwardFilter));
}

}  // namespace VexaImplementation
