// The compilers of scans and of the min/max scan backward.
#include "Utilities/Expression/EquationCompiler/CompiledReductionPlans.h"
#include "Utilities/Expression/EquationCompiler/DedicatedStageChecks.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Checks a scan stage's local expression and condenses it into a plan record; no kernel source is
// generated here. Both compilers start from the stage's output node, then test its operation, the
// input count, the operand indices and the dtypes, and throw std::runtime_error at the first
// mismatch. Index checks come before the nodes are read, and dtypes are tested for presence before
// they are dereferenced. The dtype list below applies to scanned values, while offsets go through
// isRowOffsetsDType.
bool isCubScanDType(DataType dtype) {
    return dtype == DataType::FP16 || dtype == DataType::FP32 || dtype == DataType::UINT32 || dtype == DataType::BF16;
}

}  // namespace

// For a paired stage the output node is the arg scan, so the record holds ArgMin or ArgMax with a
// UINT32 output, and the value scan is not looked at here.
std::shared_ptr<CompiledScan> EquationCompiler::compileScan(const PhysicalExpression &expr) {
    const ExprNode &node = stageOutputNode(expr, "Scan");
    if (node.op != ExprOp::SCAN && node.op != ExprOp::SEGMENTED_SCAN)
        throw std::runtime_error("Scan stage output node is not SCAN or SEGMENTED_SCAN.");
    const bool segmented = node.op == ExprOp::SEGMENTED_SCAN;
    // One input for a plain scan, two with offsets. A paired stage has the same counts, since both
    // scans share their operands.
    if (expr.inputs.size() != (segmented ? 2u : 1u))
        throw std::runtime_error("Scan stage has an unexpected number of inputs.");
    if (node.lhs >= expr.nodes.size())
        throw std::runtime_error("Scan node is missing its input.");
    // Tested only for segmented scans: buildScanStage leaves rhs of a plain scan at the
    // missing-node marker.
    if (segmented && node.rhs >= expr.nodes.size())
        throw std::runtime_error("segmented_scan node is missing its offsets input.");
    const ExprNode &input = expr.nodes[node.lhs];
    if (input.op != ExprOp::IN)
        throw std::runtime_error("Scan stage input must be a local INPUT node.");
    if (!input.input_tensor_dtype.has_value())
        throw std::runtime_error("Scan input node missing resolved input_tensor_dtype.");
    if (!node.output_dtype.has_value())
        throw std::runtime_error("Scan node missing resolved output_dtype.");
    const DataType inputDType = *input.input_tensor_dtype;
    // An arg scan over FP32 passes with UINT32 output, while a Min scan over FP32 must also give
    // FP32.
    if (node.scan_op == ScanOp::ArgMin || node.scan_op == ScanOp::ArgMax) {
        if (*node.output_dtype != DataType::UINT32)
            throw std::runtime_error("Expression arg scan output dtype must be UINT32.");
    } else if (*node.output_dtype != inputDType) {
        throw std::runtime_error("Expression scan currently requires input and output dtypes to match.");
    }
    // Checked on the input for arg scans too, because their UINT32 output says nothing about the
    // values being compared.
    if (!isCubScanDType(inputDType))
        throw std::runtime_error("Expression scan dtype is not supported by the CUB scan backend.");
    // Stays empty for a plain scan, which is how the record shows that there are no offsets.
    std::optional<DataType> offsets;
    if (segmented) {
        const ExprNode &carrier = expr.nodes[node.rhs];
        if (carrier.op != ExprOp::IN)
            throw std::runtime_error("segmented_scan offsets must be a local INPUT node in the scan stage.");
        if (!carrier.input_tensor_dtype.has_value())
            throw std::runtime_error("segmented_scan offsets node missing resolved input_tensor_dtype.");
        offsets = carrier.input_tensor_dtype;
        if (!isRowOffsetsDType(*offsets))
            throw std::runtime_error(
                "Expression segmented_scan offsets dtype is not supported by the CUB segmented-scan backend.");
    }
    // The values are matched to the fields by position. Input and output dtype have the same type,
    // so swapping them would still compile.
    return std::make_shared<CompiledScan>(CompiledScan{node.scan_op, node.scan_mode, node.scan_axis, node.scan_reverse,
                                                       segmented, inputDType, *node.output_dtype, offsets});
}

// Here lhs is the scanned input, rhs the incoming gradient and aux the row offsets of the
// segmented forms. The result is a gradient, so its dtype is tied to rhs and not to lhs.
std::shared_ptr<CompiledScanMinMaxBackward> EquationCompiler::compileScanMinMaxBackward(const PhysicalExpression &expr) {
    const ExprNode &node = stageOutputNode(expr, "ScanMinMaxBackward");
    const bool segmented = node.op == ExprOp::SEG_SCAN_MIN_BW || node.op == ExprOp::SEG_SCAN_MAX_BW;
    if (!segmented && node.op != ExprOp::SCAN_MIN_BW && node.op != ExprOp::SCAN_MAX_BW)
        throw std::runtime_error("ScanMinMaxBackward stage output node is not a supported scan min/max backward op.");
    // Input and gradient make two; the segmented forms add the offsets as a third.
    if (expr.inputs.size() != (segmented ? 3u : 2u))
        throw std::runtime_error("ScanMinMaxBackward stage has an unexpected number of inputs.");
    if (node.lhs >= expr.nodes.size() || node.rhs >= expr.nodes.size())
        throw std::runtime_error("ScanMinMaxBackward node is missing input or grad input.");
    if (segmented && node.aux >= expr.nodes.size())
        throw std::runtime_error("Segmented ScanMinMaxBackward node is missing offsets input.");
    if (!isLocalInput(expr, node.lhs) || !isLocalInput(expr, node.rhs))
        throw std::runtime_error("ScanMinMaxBackward stage input and grad nodes must be local INPUT nodes.");
    const std::optional<DataType> input = expr.nodes[node.lhs].input_tensor_dtype;
    const std::optional<DataType> grad = expr.nodes[node.rhs].input_tensor_dtype;
    if (!input.has_value() || !grad.has_value())
        throw std::runtime_error("ScanMinMaxBackward local input nodes missing resolved dtypes.");
    if (!node.output_dtype.has_value())
        throw std::runtime_error("ScanMinMaxBackward node missing resolved output_dtype.");
    // The gradient is not held to this list, only the input, whose winning positions have to be
    // found by a scan.
    if (!isCubScanDType(*input))
        throw std::runtime_error("ScanMinMaxBackward input dtype is not supported by the CUB arg-scan backend.");
    // Together with the next check this fixes gradient and output to FP32, while the input may
    // differ: FP16 input with FP32 gradient and output passes.
    if (*node.output_dtype != *grad)
        throw std::runtime_error("ScanMinMaxBackward grad-output dtype must match output dtype.");
    if (*grad != DataType::FP32)
        throw std::runtime_error(
            "ScanMinMaxBackward currently supports only FP32 gradients for the no-atomic flat scatter-add backend.");
    std::optional<DataType> offsets;
    if (segmented) {
        // The index in aux was bounds-checked above, before this access, and only when the
        // operation is segmented.
        if (!isLocalInput(expr, node.aux) || !expr.nodes[node.aux].input_tensor_dtype.has_value())
            throw std::runtime_error(
                "Segmented ScanMinMaxBackward offsets must be a local INPUT node with a resolved dtype.");
        offsets = expr.nodes[node.aux].input_tensor_dtype;
        if (!isRowOffsetsDType(*offsets))
            throw std::runtime_error("Segmented ScanMinMaxBackward offsets dtype is not supported by CUB.");
    }
    // Four operations fold into two flags: SEG_SCAN_MIN_BW becomes Min with segmented set,
    // SCAN_MAX_BW becomes Max without it. The operation check above ensures that what is not a
    // minimum is a maximum.
    const bool minimum = node.op == ExprOp::SCAN_MIN_BW || node.op == ExprOp::SEG_SCAN_MIN_BW;
    // Filled by position with three dtypes in a row, input, gradient and output, so their order
    // must follow the record's declaration.
    return std::make_shared<CompiledScanMinMaxBackward>(
        CompiledScanMinMaxBackward{minimum ? ScanOp::Min : ScanOp::Max, node.scan_mode, node.scan_axis,
                                   node.scan_reverse, segmented, *input, *grad, *node.output_dtype, offsets});
}

}  // namespace VexaImplementation
