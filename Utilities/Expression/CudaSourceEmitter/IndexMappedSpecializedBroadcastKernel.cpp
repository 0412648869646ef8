// The index-mapped specialised-broadcast kernel: every output element of a group is computed from
// its own flat index, each input read through the views, transposes and gathers above it.
#include "Utilities/Expression/CudaSourceEmitter/BroadcastKernelEmitters.h"

#include "Utilities/Expression/CudaSourceEmitter/EmitterStorageTypes.h"
#include "Utilities/Expression/CudaSourceEmitter/IndexMappedValues.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarOperationSpelling.h"
#include "Utilities/Expression/EquationCompiler/EmitterTextHelpers.h"

#include <sstream>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// These operations read or hold a value without computing one, so the emitter takes their type
// from output_dtype and does not ask for a compute_dtype.
bool isLeafValue(ExprOp op) {
    return op == ExprOp::IN || op == ExprOp::RIN || op == ExprOp::TRIN || op == ExprOp::F32 || op == ExprOp::FILL;
}

}  // namespace

// Builds the whole kernel as text: headers, signature, an index prologue, then one block per group
// in which each output of the group is walked from its node down to the inputs and stored at idx.
// An error is thrown rather than returned, so a caller gets either complete source or none.
std::string emitIndexMappedSpecializedBroadcast(const PhysicalExecutionStage &stage,
                                                const std::vector<SpecializedBroadcastGroup> &groups,
                                                const std::string &kernelName) {
    if (stage.kind != 0)
        throw std::runtime_error("emitIndexMappedSpecializedBroadcast called on non-fused stage.");
    const PhysicalExpression &expr = stage.expr;
    if (expressionHasRopeOp(expr))
        throw std::runtime_error("Index-mapped fused transpose emission does not support RoPE in the same fused stage yet.");
    const std::optional<RaggedValuewiseExtentEmissionSpec> ragged = findRaggedValuewiseExtentSpec(expr);
    if (ragged.has_value())
        validateRaggedExtentStageIsolation(stage);
    const std::vector<DataType> slotDTypes = collectInputSlotDTypes(expr);
    const std::vector<DataType> outputDTypes = collectOutputDTypes(stage);
    // One index type serves the whole kernel, so the choice is made over all groups together and
    // every literal and index below has to follow it.
    const bool use32 = groupsSupportUInt32IndexMath(groups);
    const std::string T = use32 ? "unsigned int" : "unsigned long long";

    std::ostringstream out;
    emitRequiredHeaders(out, expr);
    out << "extern \"C\" __global__\nvoid " << kernelName << "("
        << specializedBroadcastParameters(stage, slotDTypes, outputDTypes, true) << ") {\n";
    // With a ragged extent the prologue is given the names thread_idx and grid_stride, which the
    // group loops below read. Without one, idx is declared here once and shared by the group
    // blocks.
    if (ragged.has_value())
        emitSpecializedRaggedPrologue(out, *ragged, T, use32, "thread_idx", "grid_stride");
    else
        out << "  " << T << " idx = " << emitFlatThreadIndexExpr(use32) << ";\n\n";

    for (size_t g = 0; g < groups.size(); ++g) {
        const SpecializedBroadcastGroup &group = groups[g];
        // The walker looks up dimensions by node number, so the group needs an entry for each node
        // of the expression, including nodes that its own outputs do not use.
        if (group.nodeDims.size() != expr.nodes.size())
            throw std::runtime_error("Index-mapped specialized broadcast group is missing per-node dimensions.");
        if (ragged.has_value()) {
            emitSpecializedGroupRuntimeNumel(out, *ragged, g, group, T);
            // The ragged form steps each thread through the elements up to the group's runtime
            // count. The plain form is a single test, so a thread computes at most one element per
            // group and the launch must supply a thread for each element.
            out << "  for (" << T << " idx = thread_idx; idx < runtime_numel_g" << g << "; idx += grid_stride) {\n";
        } else {
            out << "  if (idx < " << emitUnsignedLiteral(group.numel, use32) << ") {\n";
        }
        for (const uint32_t o : group.outputIndices) {
            if (o >= stage.outputs.size())
                throw std::runtime_error("Index-mapped specialized broadcast output index out of range.");
            const uint32_t node = stage.outputs[o].node;
            if (node >= expr.nodes.size())
                throw std::runtime_error("Index-mapped specialized broadcast output local node out of range.");
            const ExprNode &current = expr.nodes[node];
            if (!current.output_dtype.has_value())
                throw std::runtime_error("Fused stage node is missing resolved output_dtype.");
            const bool leaf = isLeafValue(current.op);
            if (!leaf && !current.compute_dtype.has_value())
                throw std::runtime_error("Fused stage node is missing resolved compute_dtype.");
            // This has to name the type in which the walker's result is held, because the cast to
            // the output's storage type below starts from it.
            const DataType valueType = leaf ? *current.output_dtype : *current.compute_dtype;
            // The counter restarts for each output, although outputs of one group share a brace
            // block. The group and output numbers in the suffix, such as _g0_o1, keep their
            // constants from clashing.
            uint64_t counter = 0;
            const std::string value =
                emitIndexMappedScalarValue(out, expr, group, node, "idx", group.outputDims,
                                           "_g" + std::to_string(g) + "_o" + std::to_string(o), use32, "    ", counter);
            out << "    out" << o << "[idx] = " << castScalarExpr(value, valueType, outputDTypes[o]) << ";\n";
        }
        out << "  }\n\n";
    }
    out << "}\n";
    return out.str();
}

}  // namespace VexaImplementation
