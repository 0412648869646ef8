// Source fragments that let another generated kernel apply a sparse-row update itself, reading
// values it already holds in registers instead of from memory.
#include "Utilities/Expression/EquationCompiler/EmitterTextHelpers.h"
#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdatePlan.h"
#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdateText.h"
#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdateValidation.h"

#include <stdexcept>

namespace VexaImplementation {

// Note [Fused sparse-row update]
// The host kernel includes cuda_fp16.h and cuda_bf16.h, places deviceFunctions before itself,
// appends parameterText to its parameters and places bodyText where one thread owns one
// four-column vector of one logical row, with in scope: sru_logical_row, sru_indexed_row and
// sru_vector_index (unsigned long long), sru_vector_valid_lanes (unsigned int), embeddingDim (D),
// and one float4 per local input. It binds, in order, a device pointer per parameterInputs slot
// (the tensor, or one fp32 holding a runtime scalar, so graph replays can change the value) and a
// device pointer per output. The body updates nothing for a logical row at or beyond the capacity
// or a row id at or beyond the vocabulary (the vacancy sentinel).

namespace {

using namespace SparseRowUpdateText;

[[noreturn]] void refuse(const std::string &text) {
    throw std::runtime_error("Sparse row update fusion source " + text);
}

SparseRowUpdateFusionSource emitVector4SparseRowUpdateFusionSource(
    const SparseRowUpdateFusionBuild &build, const std::unordered_map<std::string, std::string> &localInputs,
    bool aligned) {
    const PhysicalExpression &expression = *build.outputs.expression;
    SparseRowUpdateFusionSource fused;
    fused.deviceFunctions = digammaDefinition() + vector4AccessFunctions() + vector4MaskedAccessFunctions() + "\n";
    fused.outputs = build.outputSlots;

    const auto isLocal = [&](const SparseRowUpdatePlan::RuntimeInputSlot &slot) {
        return slot.kind == NamedInput::Kind::TENSOR && slot.indexing == 0 && localInputs.count(slot.name) != 0;
    };
    for (size_t y = 0; y < build.inputSlots.size(); ++y) {
        const SparseRowUpdatePlan::RuntimeInputSlot &slot = build.inputSlots[y];
        if (isLocal(slot))
            continue;
        if (slot.kind == NamedInput::Kind::RUNTIME_SCALAR)
            fused.parameterText += ", const float* __restrict__ sru_in" + std::to_string(y);
        else if (slot.kind == NamedInput::Kind::TENSOR)
            fused.parameterText +=
                ", const " + scalarStorageType(slot.dtype) + "* __restrict__ sru_in" + std::to_string(y);
        else
            throw std::runtime_error("Sparse row update fusion source encountered unsupported input kind.");
        fused.parameterInputs.push_back(slot);
    }
    for (size_t j = 0; j < build.outputSlots.size(); ++j)
        fused.parameterText +=
            ", " + scalarStorageType(build.outputSlots[j].dtype) + "* __restrict__ sru_out" + std::to_string(j);

    std::unordered_map<uint32_t, const SparseRowUpdatePlan::RuntimeInputSlot *> slotByNumber;
    for (const NamedInput &input : expression.inputs) {
        if (input.slot >= build.inputSlots.size())
            refuse("input slot map is inconsistent.");
        slotByNumber[input.slot] = &build.inputSlots[input.slot];
    }
    const auto slotOf = [&](const ExprNode &node) -> const SparseRowUpdatePlan::RuntimeInputSlot * {
        const auto found = slotByNumber.find(node.input_slot);
        return found == slotByNumber.end() ? nullptr : found->second;
    };

    std::string body = "  if (sru_logical_row < " + std::to_string(build.rowCapacity) + "ULL && sru_indexed_row < " +
                       std::to_string(build.vocabularySize) + "ULL) {\n";
    body += "  const unsigned long long sru_logical_offset = sru_logical_row * embeddingDim + sru_vector_index * 4ULL;\n";
    body += "  const unsigned long long sru_indexed_offset = sru_indexed_row * embeddingDim + sru_vector_index * 4ULL;\n";
    for (uint32_t n = 0; n < expression.nodes.size(); ++n) {
        const ExprNode &node = expression.nodes[n];
        std::string value;
        if (node.op == ExprOp::IN) {
            const auto *slot = slotOf(node);
            if (slot == nullptr)
                refuse("INPUT node references an unknown input slot.");
            if (slot->kind != NamedInput::Kind::TENSOR)
                refuse("INPUT node was not bound to a tensor input.");
            const auto local = localInputs.find(slot->name);
            const std::string pointer = "sru_in" + std::to_string(node.input_slot);
            const std::string offset = slot->indexing == 1 ? "sru_indexed_offset" : "sru_logical_offset";
            if (local != localInputs.end()) {
                if (slot->indexing == 1)
                    refuse("local tensor input must be dense logical rows.");
                value = local->second;
            } else if (aligned) {
                value = vectorLoadExpr(pointer, offset);
            } else {
                value = "vexa_sparse_load_float4_masked(" + pointer + ", " + offset + ", sru_vector_valid_lanes)";
            }
        } else if (node.op == ExprOp::RIN) {
            const auto *slot = slotOf(node);
            if (slot == nullptr)
                refuse("RUNTIME_SCALAR node references an unknown input slot.");
            if (slot->kind != NamedInput::Kind::RUNTIME_SCALAR)
                refuse("runtime scalar node was not bound to a runtime scalar input.");
            value = splatFloat4("sru_in" + std::to_string(node.input_slot) + "[0]");
        } else if (node.op == ExprOp::F32) {
            value = splatFloat4(emitScalarFpLiteral(node.scalar_fp));
        } else if (!arithmeticSymbol(node.op).empty() || !binaryFunctionName(node.op).empty()) {
            value = vectorBinaryExpr(node.op, ref(node.lhs), ref(node.rhs));
        } else if (node.op == ExprOp::NEG || !unaryFunctionName(node.op).empty()) {
            value = vectorUnaryExpr(node.op, ref(node.lhs));
        } else {
            refuse("expression uses unsupported op " + std::to_string(static_cast<uint32_t>(node.op)) +
                   ". Sparse optimizer fusion currently supports scalar pointwise expression math only.");
        }
        body += "  const float4 " + ref(n) + " = " + value + ";\n";
    }
    for (size_t j = 0; j < build.outputs.outputs.size(); ++j) {
        const uint32_t node = build.outputs.outputs[j].node;
        if (node >= expression.nodes.size())
            refuse("output node index is out of range.");
        const std::string pointer = "sru_out" + std::to_string(j);
        if (aligned)
            body += "  " + vectorOutputStoreStmt(pointer, "sru_indexed_offset", ref(node)) + "\n";
        else
            body += "  vexa_sparse_store_float4_masked(" + pointer + ", sru_indexed_offset, " + ref(node) +
                    ", sru_vector_valid_lanes);\n";
    }
    body += "  }\n";
    fused.bodyText = std::move(body);
    return fused;
}

}  // namespace

SparseRowUpdateFusionSource SparseRowUpdatePlan::emitFusionSource(
    PhysicalOutputs outputs, const Tensor &rows, const Tensor &numRows,
    const std::unordered_map<std::string, SparseRowUpdateTensorBinding> &bindings,
    const std::unordered_map<std::string, Tensor> &outputTensors,
    const std::unordered_map<std::string, std::string> &localInputs) {
    const SparseRowUpdateFusionBuild build = validateSparseRowUpdate(
        std::move(outputs), rows, numRows, bindings, outputTensors, SparseRowUpdateEntryPoint::FusionSource, &localInputs);
    return emitVector4SparseRowUpdateFusionSource(build, localInputs, build.embeddingDim % 4 == 0);
}

}  // namespace VexaImplementation
