// The dense convolution stage compilers and the compute-type rule every convolution shares.
#include "Utilities/Expression/EquationCompiler/CompiledConvolutionPlans.h"
#include "Utilities/Expression/EquationCompiler/DedicatedStageChecks.h"
#include "Utilities/Expression/EquationCompiler/EmitterTextHelpers.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"
#include "Utilities/Expression/Typing/NodeDTypeResolution.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Compiles forward and backward convolution stages into plans that hold element types and
// geometry. Both entry points fetch the stage's output node, check its op and operands, run the
// shared type check, then copy the node's geometry into the plan. Two-dimensional and
// three-dimensional convolutions follow the same path and differ only in which geometry fields are
// filled. The compute-type rule is a public function that the shared check also calls. Nothing is
// kept between calls, and a stage that fails a check ends in std::runtime_error.
bool isConvolutionFloatingDType(DataType dtype) {
    return dtype == DataType::FP8_E4M3 || dtype == DataType::FP8_E5M2 || dtype == DataType::FP16 ||
           dtype == DataType::BF16 || dtype == DataType::FP32;
}

bool is3dConvolution(ExprOp op) {
    return op == ExprOp::CONV3D || op == ExprOp::CONV3D_BWD_DATA || op == ExprOp::CONV3D_BWD_FILTER;
}

// Fills the fields of one rank only; those of the other rank keep whatever a default-constructed
// geometry holds. A reader of the plan must therefore look at the rank flag or the op before
// choosing between the 3d and the plain fields.
CompiledConvolutionGeometry geometryOf(const ExprNode &node) {
    CompiledConvolutionGeometry geometry;
    if (is3dConvolution(node.op)) {
        geometry.stride3dD = node.conv3d_stride_d;
        geometry.stride3dH = node.conv3d_stride_h;
        geometry.stride3dW = node.conv3d_stride_w;
        geometry.dilation3dD = node.conv3d_dilation_d;
        geometry.dilation3dH = node.conv3d_dilation_h;
        geometry.dilation3dW = node.conv3d_dilation_w;
        geometry.prePadding3dD = node.conv3d_pre_padding_d;
        geometry.postPadding3dD = node.conv3d_post_padding_d;
        geometry.prePadding3dH = node.conv3d_pre_padding_h;
        geometry.postPadding3dH = node.conv3d_post_padding_h;
        geometry.prePadding3dW = node.conv3d_pre_padding_w;
        geometry.postPadding3dW = node.conv3d_post_padding_w;
    } else {
        geometry.strideH = node.conv_stride_h;
        geometry.strideW = node.conv_stride_w;
        geometry.dilationH = node.conv_dilation_h;
        geometry.dilationW = node.conv_dilation_w;
        geometry.prePaddingH = node.conv_pre_padding_h;
        geometry.postPaddingH = node.conv_post_padding_h;
        geometry.prePaddingW = node.conv_pre_padding_w;
        geometry.postPaddingW = node.conv_post_padding_w;
    }
    // Both ranks take the group count from the same node field, so the one zero check in
    // checkDenseConvolution covers CONV2D and CONV3D alike.
    geometry.groups = node.conv_groups;
    return geometry;
}

// The element types of a dense convolution stage, checked in the words of `direction`.
struct DenseConvolutionTypes {
    DataType lhs;
    DataType rhs;
    DataType output;
    DataType compute;
};

// Gathers the four types and checks them in order: operands, resolved node types, groups, tensor
// types, then compute type. The first failure decides the message, so reordering the steps changes
// which error a malformed node reports.
DenseConvolutionTypes checkDenseConvolution(const PhysicalExpression &expr, const ExprNode &node,
                                            const std::string &prefix, const std::string &nodeWords) {
    // The dereference relies on requireLocalInputOperand throwing when the operand has no stored
    // type.
    const DataType lhsStored = *requireLocalInputOperand(expr, node.lhs, prefix, "lhs").input_tensor_dtype;
    const DataType rhsStored = *requireLocalInputOperand(expr, node.rhs, prefix, "rhs").input_tensor_dtype;
    if (!node.output_dtype.has_value())
        throw std::runtime_error(nodeWords + " missing resolved output_dtype.");
    if (!node.compute_dtype.has_value())
        throw std::runtime_error(nodeWords + " missing resolved compute_dtype.");
    if (node.conv_groups == 0)
        throw std::runtime_error(nodeWords + " groups must be positive.");
    // The stored operand types go through toSupportedInputDType first, so the checks below and the
    // finished plan see the converted types. The output and compute types are taken from the node
    // as they are.
    const DenseConvolutionTypes types{toSupportedInputDType(node.op, lhsStored),
                                      toSupportedInputDType(node.op, rhsStored), *node.output_dtype,
                                      *node.compute_dtype};
    const std::string tag = fusedOpTag(node.op);
    // The compute type is left out of this test on purpose of the rule below: TF32 fails here as a
    // tensor type but may still be accepted as a compute type.
    if (!isConvolutionFloatingDType(types.lhs) || !isConvolutionFloatingDType(types.rhs) ||
        !isConvolutionFloatingDType(types.output))
        throw std::runtime_error(tag +
                                 " staged path uses cuDNN Frontend; supported Vexa/cuDNN convolution floating dtypes "
                                 "are FP8_E4M3, FP8_E5M2, FP16, BF16, and FP32.");
    if (!convolutionComputeDTypeIsCompatibleWithTensorDTypes({types.lhs, types.rhs, types.output}, types.compute))
        throw std::runtime_error(tag +
                                 " staged path received an unsupported cuDNN compute dtype for the tensor dtypes. FP8 "
                                 "and BF16 tensors require FP32 compute; FP32 tensors support strict FP32 or explicit "
                                 "TF32 compute; FP16 tensors support FP16 or FP32 compute.");
    return types;
}

}  // namespace

// The test for TF32 comes first because it needs FP32 tensors throughout. Otherwise FP16 compute
// is accepted only if every tensor is FP16, and FP32 compute is accepted for any mix. For example,
// {FP16, FP16, FP32} with FP16 compute fails, while the same tensors with FP32 compute pass. An
// empty list satisfies every all_of, so TF32, FP16 and FP32 are all accepted for it.
bool convolutionComputeDTypeIsCompatibleWithTensorDTypes(const std::vector<DataType> &tensorDTypes, DataType compute) {
    const auto all = [&](auto predicate) { return std::all_of(tensorDTypes.begin(), tensorDTypes.end(), predicate); };
    if (compute == DataType::TF32)
        return all([](DataType t) { return t == DataType::FP32; });
    if (!all([](DataType t) { return t == DataType::FP16; }))
        return compute == DataType::FP32;
    return compute == DataType::FP16 || compute == DataType::FP32;
}

std::shared_ptr<CompiledConvolution> EquationCompiler::compileConvolution(const PhysicalExpression &expr) {
    const ExprNode &node = stageOutputNode(expr, "Convolution");
    if (node.op != ExprOp::CONV2D && node.op != ExprOp::CONV3D)
        throw std::runtime_error("Convolution stage output node is not a supported convolution forward op.");
    if (node.lhs == kNoExprNode || node.rhs == kNoExprNode)
        throw std::runtime_error("Convolution forward node is missing required inputs.");
    // Extra inputs are tolerated here, whereas the backward compiler demands exactly two.
    if (expr.inputs.size() < 2)
        throw std::runtime_error("Convolution stage must have at least two inputs.");
    const DenseConvolutionTypes types =
        checkDenseConvolution(expr, node, "Convolution stage ", "Convolution forward node");
    // The initializer is positional, so its order must follow the fields of CompiledConvolution.
    // The leading flag records which set of geometry fields geometryOf filled.
    return std::make_shared<CompiledConvolution>(CompiledConvolution{
        node.op == ExprOp::CONV3D, geometryOf(node), types.lhs, types.rhs, types.output, types.compute});
}

std::shared_ptr<CompiledConvolutionBackward> EquationCompiler::compileConvolutionBackward(const PhysicalExpression &expr) {
    const ExprNode &node = stageOutputNode(expr, "Convolution-backward");
    if (node.op != ExprOp::CONV2D_BWD_DATA && node.op != ExprOp::CONV2D_BWD_FILTER &&
        node.op != ExprOp::CONV3D_BWD_DATA && node.op != ExprOp::CONV3D_BWD_FILTER)
        throw std::runtime_error("Convolution-backward stage output node is not a supported convolution backward op.");
    if (node.lhs == kNoExprNode || node.rhs == kNoExprNode)
        throw std::runtime_error("Convolution backward node is missing required inputs.");
    if (expr.inputs.size() != 2)
        throw std::runtime_error("Convolution backward stage must have exactly two inputs.");
    const DenseConvolutionTypes types =
        checkDenseConvolution(expr, node, "Convolution backward stage ", "Convolution backward node");
    // The plan keeps the op itself rather than a rank flag, because it must tell data gradients
    // from filter gradients as well as 2D from 3D. The node's fill_dims travel with it.
    return std::make_shared<CompiledConvolutionBackward>(CompiledConvolutionBackward{
        node.op, geometryOf(node), types.lhs, types.rhs, types.output, types.compute, node.fill_dims});
}

}  // namespace VexaImplementation
