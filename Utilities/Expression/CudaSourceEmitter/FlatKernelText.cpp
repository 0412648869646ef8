// Shared text of the flat fused kernels.
#include "Utilities/Expression/CudaSourceEmitter/FlatKernelText.h"

#include "Utilities/Expression/CudaSourceEmitter/EmitterStorageTypes.h"
#include "Utilities/Expression/EquationCompiler/EmitterTextHelpers.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Shapes/RaggedExtentShapes.h"

#include <stdexcept>

namespace VexaImplementation {

// The walk goes depth first through lhs, rhs and aux and inserts a node before testing its
// operation, so the leaves, views and gathers where it stops are in the set as well. Their
// operands are not, unless another element-wise path reaches them.
void collectElementwiseNodes(const PhysicalExpression &expr, uint32_t node, std::unordered_set<uint32_t> &nodes) {
    if (node >= expr.nodes.size())
        throw std::runtime_error("Fused output local_node_idx out of range while collecting index-aware input skips.");
    // A node already in the set ends the walk there. A shared subexpression is therefore visited
    // once, and one set can gather the nodes of several outputs over successive calls.
    if (!nodes.insert(node).second)
        return;
    const ExprNode &current = expr.nodes[node];
    switch (current.op) {
        case ExprOp::IN:
        case ExprOp::RIN:
        case ExprOp::TRIN:
        case ExprOp::F32:
        case ExprOp::FILL:
        case ExprOp::VIEW:
        case ExprOp::VIEW_BWD:
        case ExprOp::TAKE_ALONG_AXIS:
            return;
        default:
            break;
    }
    collectElementwiseNodes(expr, current.lhs, nodes);
    // The rhs of an extent node is left out even though the node has one. What it yields per
    // element comes from its lhs, so an rhs reached only through it must not count as read
    // element-wise.
    if ((Expression::isBinaryOp(current.op) || Expression::isTernaryOp(current.op)) &&
        current.op != ExprOp::RAGGED_VALUEWISE_EXTENT)
        collectElementwiseNodes(expr, current.rhs, nodes);
    if (Expression::isTernaryOp(current.op))
        collectElementwiseNodes(expr, current.aux, nodes);
}

std::string flatKernelParameters(const PhysicalExecutionStage &stage, const std::vector<DataType> &slotDTypes,
                                 const std::vector<DataType> &outputDTypes) {
    // Each entry ends with a comma and a space, the last one included, so the caller has to append
    // at least one more parameter before the closing parenthesis.
    std::string text;
    for (const NamedInput &input : stage.expr.inputs) {
        const std::string name = "in" + std::to_string(input.slot);
        if (input.kind == NamedInput::Kind::RUNTIME_SCALAR)
            text += "float " + name + ", ";
        else
            text += "const " + scalarStorageType(slotDTypes[input.slot]) + " *__restrict__ " + name + ", ";
    }
    for (size_t o = 0; o < outputDTypes.size(); ++o)
        text += scalarStorageType(outputDTypes[o]) + " *__restrict__ out" + std::to_string(o) + ", ";
    return text;
}

void emitRaggedRuntimeNumel(std::ostream &out, const RaggedValuewiseExtentEmissionSpec &spec,
                            const std::string &indexType, const std::string &indent) {
    // Both clamps are written into the kernel. With a bound of 8 values, 4 elements per value and
    // numel 30, a stored count of 10 becomes 8, which gives 32 elements and then 30.
    const std::string limit = std::to_string(spec.maxActiveValues) + "ULL";
    out << indent << "const unsigned long long active_values_raw = static_cast<unsigned long long>(in"
        << spec.partitionInputSlot << "[" << raggedActiveValueCountLoadIndex(spec.extentSource, spec.batchSize)
        << "]);\n"
        << indent << "const unsigned long long active_values = active_values_raw < " << limit
        << " ? active_values_raw : " << limit << ";\n"
        << indent << "const unsigned long long runtime_numel_u64 = active_values * " << spec.elementsPerValue << "ULL;\n"
        << indent << "const " << indexType << " runtime_numel = static_cast<" << indexType
        << ">(runtime_numel_u64 < static_cast<unsigned long long>(numel) ? runtime_numel_u64 : "
           "static_cast<unsigned long long>(numel));\n";
}

std::string packetCountExpr(const std::string &count, uint32_t elementsPerPacket, bool use32) {
    // For 4 elements per packet, a count of 10 gives 10 / 4 + 1 = 3 packets, the last one partial,
    // and a count of 8 gives 2 + 0 = 2.
    const std::string e = emitUnsignedLiteral(elementsPerPacket, use32);
    return "(" + count + " / " + e + " + (" + count + " % " + e + " != " + emitUnsignedLiteral(0, use32) + " ? " +
           emitUnsignedLiteral(1, use32) + " : " + emitUnsignedLiteral(0, use32) + "))";
}

std::string pointerAlignmentCondition(const PhysicalExecutionStage &stage, const std::vector<uint32_t> &inputBytes,
                                      const std::vector<uint32_t> &outputBytes,
                                      const std::unordered_set<uint32_t> &skippedSlots) {
    std::string text;
    // The mask is bytes - 1, so the byte count must be a power of two: 16 tests the low four bits
    // with 15, and 1 gives mask 0, which any pointer passes.
    const auto term = [&](const std::string &pointer, uint32_t bytes) {
        if (!text.empty())
            text += " && ";
        text += "((reinterpret_cast<unsigned long long>(" + pointer + ") & " + std::to_string(bytes - 1) +
                "ULL) == 0ULL)";
    };
    for (const NamedInput &input : stage.expr.inputs) {
        // Input widths are looked up by slot number, not by position in the input list, and a slot
        // beyond the vector throws std::out_of_range.
        if (input.kind == NamedInput::Kind::TENSOR && skippedSlots.count(input.slot) == 0)
            term("in" + std::to_string(input.slot), inputBytes.at(input.slot));
    }
    for (size_t o = 0; o < outputBytes.size(); ++o)
        term("out" + std::to_string(o), outputBytes[o]);
    return text.empty() ? "true" : text;
}

std::string gridStrideLoopHeader(const std::string &indexType, const std::string &first, const std::string &count,
                                 const std::string &stride) {
    // The subtraction cannot wrap because the body runs only while idx is below count. With count
    // 10 and stride 4 the index takes 0, 4 and 8; then 10 - 8 = 2 is not above 4, so it becomes 10
    // and the loop ends.
    return "for (" + indexType + " idx = " + first + "; idx < " + count + "; idx = " + count + " - idx > " + stride +
           " ? idx + " + stride + " : " + count + ") {\n";
}

}  // namespace VexaImplementation
