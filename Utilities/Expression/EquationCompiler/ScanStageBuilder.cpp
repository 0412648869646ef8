// The scan stage: one scan, or a value scan and its arg scan over the same operands in one stage.
#include "Utilities/Expression/EquationCompiler/OperandStageBuilders.h"

#include "Utilities/Expression/EquationCompiler/CompiledExecutionStageKind.h"
#include "Utilities/Expression/EquationCompiler/StageInputBinding.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Turns one scan, or a min or max scan together with its arg scan, into a stage with its own small
// expression. The requests are checked first; the operands are then resolved from graph nodes to
// value ids and dtypes and appended as stage inputs, data before offsets. Last, the scan nodes are
// copied in with their operands renumbered to those positions. The overload for a single node
// wraps it in a list of one and takes the same path.
bool isArgScan(ScanOp op) { return op == ScanOp::ArgMin || op == ScanOp::ArgMax; }

// The two may come in either order, but Min goes only with ArgMin and Max only with ArgMax.
// Everything else compared here must match because the stage binds one set of operands, taken from
// the first scan, for both outputs.
bool arePairedScans(const ExprNode &a, const ExprNode &b) {
    const auto pairOf = [](ScanOp x, ScanOp y) {
        return (x == ScanOp::Min && y == ScanOp::ArgMin) || (x == ScanOp::Max && y == ScanOp::ArgMax);
    };
    return a.op == b.op && (pairOf(a.scan_op, b.scan_op) || pairOf(b.scan_op, a.scan_op)) && a.lhs == b.lhs &&
           a.rhs == b.rhs && a.scan_mode == b.scan_mode && a.scan_axis == b.scan_axis &&
           a.scan_reverse == b.scan_reverse && a.ragged_runtime_extent_source == b.ragged_runtime_extent_source;
}

// An operand as the stage sees it: the value to read and the element type it has at run time.
struct BoundScanOperand {
    uint32_t valueId = 0;
    DataType dtype = DataType::FP32;
};

BoundScanOperand bindScanOperand(const PhysicalExpression &expr, uint32_t operand, const std::string &role,
                                 const StageValueIds &valueIds) {
    if (operand >= expr.nodes.size())
        throw std::runtime_error("Missing value id for scan " + role + ".");
    const ExprNode &parent = expr.nodes[operand];
    // A recorded value id wins, even for an input node, and the dtype is then the node's output
    // dtype.
    if (const auto found = valueIds.find(operand); found != valueIds.end()) {
        if (!parent.output_dtype.has_value())
            throw std::runtime_error("Scan " + role + " parent node is missing resolved output dtype.");
        return {found->second, *parent.output_dtype};
    }
    // Without a recorded id only a graph input can be bound; other operands must have been given
    // an id before this builder is called.
    if (parent.op != ExprOp::IN)
        throw std::runtime_error("Missing value id for scan " + role + ".");
    if (!parent.input_tensor_dtype.has_value())
        throw std::runtime_error("Scan " + role + " input node is missing resolved input dtype.");
    // For a graph input the slot number itself serves as the value id, and the dtype is that of
    // the bound tensor.
    return {parent.input_slot, *parent.input_tensor_dtype};
}

}  // namespace

PhysicalExecutionStage buildScanStage(const PhysicalExpression &expr, const std::vector<RequestedStageOutput> &requests,
                                      const StageValueIds &valueIds) {
    if (requests.empty() || requests.size() > 2)
        throw std::runtime_error("buildScanStage requires one scan output, or a paired value/index scan output.");
    // at() throws std::out_of_range for a bad node index, which lets the loop below index the same
    // nodes directly.
    const ExprNode &first = expr.nodes.at(requests.front().node);
    if (first.op != ExprOp::SCAN && first.op != ExprOp::SEGMENTED_SCAN)
        throw std::runtime_error("buildScanStage called on non-scan node.");
    if (requests.size() == 2 && !arePairedScans(first, expr.nodes.at(requests[1].node)))
        throw std::runtime_error("buildScanStage paired outputs must be matching min/arg_min or max/arg_max scans.");
    const bool segmented = first.op == ExprOp::SEGMENTED_SCAN;
    if (first.lhs == kNoExprNode)
        throw std::runtime_error("Scan node missing lhs input.");
    if (segmented && first.rhs == kNoExprNode)
        throw std::runtime_error("segmented_scan node missing offsets input.");

    const BoundScanOperand input = bindScanOperand(expr, first.lhs, "input", valueIds);
    for (const RequestedStageOutput &request : requests) {
        const ExprNode &scan = expr.nodes[request.node];
        if (!scan.output_dtype.has_value())
            throw std::runtime_error("Scan node is missing resolved output dtype.");
        // Arg scans yield positions, so their dtype does not follow the input. For FP16 data a Max
        // scan must give FP16 and its ArgMax scan UINT32.
        if (isArgScan(scan.scan_op)) {
            if (*scan.output_dtype != DataType::UINT32)
                throw std::runtime_error("Expression arg scan output dtype must be UINT32.");
        } else if (*scan.output_dtype != input.dtype) {
            throw std::runtime_error("Expression scan currently requires input and output dtypes to match.");
        }
    }
    PhysicalExecutionStage stage;
    // The data has to be appended before the offsets, because the copied scans refer to them as
    // nodes 0 and 1.
    appendStageInput(stage, input.valueId, uniformLocalInputDTypes(input.dtype));
    if (segmented) {
        const BoundScanOperand offsets = bindScanOperand(expr, first.rhs, "offsets", valueIds);
        if (offsets.dtype != DataType::UINT32 && offsets.dtype != DataType::UINT64)
            throw std::runtime_error(
                "Expression segmented_scan offsets dtype is not supported by the CUB segmented-scan backend.");
        appendStageInput(stage, offsets.valueId, uniformLocalInputDTypes(offsets.dtype));
    }
    uint32_t outputNode = kNoExprNode;
    for (const RequestedStageOutput &request : requests) {
        ExprNode copy = expr.nodes[request.node];
        copy.lhs = 0;
        // A plain scan gets the missing-node marker instead of an index, as its stage has no
        // second input.
        copy.rhs = segmented ? 1 : kNoExprNode;
        stage.expr.nodes.push_back(copy);
        const auto local = static_cast<uint32_t>(stage.expr.nodes.size() - 1);
        stage.outputs.push_back({request.name, local, request.valueId, request.layout});
        // In a pair the arg scan becomes the main node wherever it stands: {Max, ArgMax} and
        // {ArgMax, Max} both select ArgMax. compileScan reads the operation and output dtype from
        // this node.
        if (requests.size() == 1 || isArgScan(copy.scan_op))
            outputNode = local;
    }
    // Reached only if neither node of a pair is an arg scan, which arePairedScans has ruled out;
    // it guards against the two checks drifting apart.
    if (outputNode == kNoExprNode)
        throw std::runtime_error("Paired scan stage is missing its arg scan output.");
    stage.expr.output_node = outputNode;
    stage.kind = static_cast<uint32_t>(CompiledExecutionStageKind::Scan);
    return stage;
}

PhysicalExecutionStage buildScanStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                      const std::string &name, const StageValueIds &valueIds) {
    return buildScanStage(expr, {{name, node, valueId, 0}}, valueIds);
}

}  // namespace VexaImplementation
