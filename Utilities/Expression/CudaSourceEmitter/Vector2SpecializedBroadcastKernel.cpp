// The two-lane specialised-broadcast kernel: thread idx computes the pair of output elements 2 idx
// and 2 idx + 1 of every group that reaches it.
#include "Utilities/Expression/CudaSourceEmitter/BroadcastKernelEmitters.h"

#include "Utilities/Expression/CudaSourceEmitter/BroadcastOffsetMath.h"
#include "Utilities/Expression/CudaSourceEmitter/EmitterStorageTypes.h"
#include "Utilities/Expression/CudaSourceEmitter/IndexMappedValues.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarOperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/Vector2FlatKernel.h"
#include "Utilities/Expression/CudaSourceEmitter/Vector2OperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/VectorNodeDefinitions.h"
#include "Utilities/Expression/EquationCompiler/EmitterTextHelpers.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

namespace VexaImplementation {

bool vector2SpecializedBroadcastSupportsExpression(const PhysicalExpression &expr) {
    return vector2FlatSupportsExpression(expr) &&
           std::none_of(expr.nodes.begin(), expr.nodes.end(),
                        [](const ExprNode &node) { return node.op == ExprOp::RAGGED_VALUEWISE_EXTENT; });
}

// Note [Two-lane broadcast pairs]
// An input contiguous along the innermost axis (load kind Vector2, which needs an even innermost
// extent, so a pair never straddles a row) is read with one two-lane load where its lane-0 address
// is aligned to the pair, else as two scalars. Other inputs read each lane at its own offset; for
// the last pair of an odd group the second lane's index is the count itself, whose coordinates
// wrap inside every extent, so that read stays inside the input. The pair is stored whole only
// where it is aligned and its second element lies inside the group: an odd group's last pair
// stores its first element alone, so a view ending inside a larger tensor keeps what follows it.
std::string emitVector2SpecializedBroadcast(const PhysicalExecutionStage &stage,
                                            const std::vector<SpecializedBroadcastGroup> &groups, DataType storage,
                                            DataType compute, const std::string &kernelName) {
    const bool fp8 = storage == DataType::FP8_E4M3 || storage == DataType::FP8_E5M2;
    const bool valid = (storage == DataType::FP16 && compute == DataType::FP16) ||
                       (storage == DataType::BF16 && compute == DataType::BF16) ||
                       (fp8 && (compute == DataType::FP16 || compute == DataType::BF16));
    if (!valid)
        throw std::runtime_error(
            "emitVector2SpecializedBroadcast called with unsupported storage/compute dtype combination.");
    const PhysicalExpression &expr = stage.expr;
    if (!vector2SpecializedBroadcastSupportsExpression(expr))
        throw std::runtime_error("Unsupported op in specialized vector broadcast emitter.");
    const std::string S = scalarStorageType(storage);
    const std::string SV = transposeVector2StorageType(storage);
    const std::string pairMask = std::to_string(2 * scalarStorageTypeSizeBytes(storage) - 1);
    const bool use32 = groupsSupportUInt32IndexMath(groups);
    const std::string T = use32 ? "unsigned int" : "unsigned long long";
    const auto L = [&](uint64_t value) { return emitUnsignedLiteral(value, use32); };
    const std::vector<DataType> slotDTypes = collectInputSlotDTypes(expr);
    const std::vector<DataType> outputDTypes = collectOutputDTypes(stage);
    // Tensor slots are passed in the stage's storage type, runtime scalars in their own.
    std::vector<DataType> parameterDTypes = slotDTypes;
    for (const NamedInput &input : expr.inputs) {
        if (input.kind == NamedInput::Kind::TENSOR)
            parameterDTypes.at(input.slot) = storage;
    }

    std::ostringstream out;
    emitRequiredHeaders(out, expr);
    out << "extern \"C\" __global__\nvoid " << kernelName << "("
        << specializedBroadcastParameters(stage, parameterDTypes, std::vector<DataType>(outputDTypes.size(), storage),
                                          false)
        << ") {\n";
    out << "  " << T << " idx = " << emitFlatThreadIndexExpr(use32) << ";\n\n";

    const std::string I = "    ";
    for (const SpecializedBroadcastGroup &group : groups) {
        if (group.inputLoadKinds.size() != group.usedInputs.size())
            throw std::runtime_error("Missing input load kind for specialized vector broadcast input.");
        const std::vector<uint32_t> order = orderedRequiredNodesForGroup(stage, group.outputIndices);
        const std::unordered_set<uint32_t> required(order.begin(), order.end());
        std::vector<uint64_t> all, scalarLoaded;
        for (size_t k = 0; k < group.usedInputs.size(); ++k) {
            all.push_back(k);
            if (group.inputLoadKinds[k] == SpecializedInputLoadKind::Scalar)
                scalarLoaded.push_back(k);
        }
        const uint64_t N = group.numel;
        out << "  if (idx < " << L((N + 1) / 2) << ") {\n";
        out << I << "const " << T << " idx0 = idx << 1;\n";
        if (!scalarLoaded.empty())
            out << I << "const " << T << " idx1 = idx0 + " << L(1) << ";\n";
        for (const uint32_t slot : group.usedInputs)
            out << I << T << " in" << slot << "_offset0 = " << L(0) << ";\n";
        for (const uint64_t k : scalarLoaded)
            out << I << T << " in" << group.usedInputs[k] << "_offset1 = " << L(0) << ";\n";
        out << "\n";
        if (!group.axes.empty()) {
            emitSpecializedBroadcastOffsetMath(out, group, all, "idx0", "0", I, use32);
            out << "\n";
            if (!scalarLoaded.empty()) {
                emitSpecializedBroadcastOffsetMath(out, group, scalarLoaded, "idx1", "1", I, use32);
                out << "\n";
            }
        }
        const auto loadKindOf = [&](uint32_t slot) {
            const auto found = std::find(group.usedInputs.begin(), group.usedInputs.end(), slot);
            if (found == group.usedInputs.end())
                throw std::runtime_error("Missing input load kind for specialized vector broadcast input.");
            return group.inputLoadKinds[static_cast<size_t>(found - group.usedInputs.begin())];
        };
        // The alignment of each pair-loaded input, once per slot (Note [Two-lane broadcast pairs]).
        std::unordered_set<uint32_t> alignedDeclared;
        for (const uint32_t node : order) {
            const ExprNode &current = expr.nodes[node];
            if (current.op != ExprOp::IN || loadKindOf(current.input_slot) != SpecializedInputLoadKind::Vector2 ||
                !alignedDeclared.insert(current.input_slot).second)
                continue;
            const std::string in = "in" + std::to_string(current.input_slot);
            out << I << "const bool " << in << "_native_aligned = ((reinterpret_cast<unsigned long long>(" << in << " + "
                << in << "_offset0) & " << pairMask << "ULL) == 0ULL);\n";
        }
        const NodeInputLoad load = [&](uint32_t slot) {
            const std::string in = "in" + std::to_string(slot);
            if (loadKindOf(slot) == SpecializedInputLoadKind::Vector2)
                return "(" + in + "_native_aligned ? " +
                       emitVector2BroadcastNativeLoad(SV, in, in + "_offset0", compute) + " : " +
                       emitVector2BroadcastPackLoad(S, in + "[" + in + "_offset0]", in + "[" + in + "_offset0 + 1]",
                                                    compute) +
                       ")";
            return emitVector2BroadcastPackLoad(S, in + "[" + in + "_offset0]", in + "[" + in + "_offset1]", compute);
        };
        emitVector2NodeDefinitionsForSuffix(out, expr, compute, SV, "", I, load, {}, true,
                                            [&](uint32_t node) { return required.count(node) != 0; });
        out << "\n";
        for (const uint32_t o : group.outputIndices) {
            const std::string name = "out" + std::to_string(o);
            out << I << "const " << SV << " " << name << "_packed = "
                << vector_storage_conversion(SV, refWithSuffix(stage.outputs.at(o).node, ""), compute) << ";\n";
            out << I << "const bool " << name << "_native_aligned = ((reinterpret_cast<unsigned long long>(" << name
                << " + idx0) & " << pairMask << "ULL) == 0ULL);\n";
            const std::string whole = N % 2 == 0 ? name + "_native_aligned"
                                                 : name + "_native_aligned && idx0 + " + L(1) + " < " + L(N);
            out << I << "if (" << whole << ") {\n"
                << I << "  *reinterpret_cast<" << SV << "*>(" << name << " + idx0) = " << name << "_packed;\n"
                << I << "} else {\n"
                << I << "  const " << S << "* " << name << "_packed_scalars = reinterpret_cast<const " << S << "*>(&"
                << name << "_packed);\n"
                << I << "  " << name << "[idx0] = " << name << "_packed_scalars[0];\n"
                << I << "  if (idx0 + " << L(1) << " < " << L(N) << ") {\n"
                << I << "    " << name << "[idx0 + " << L(1) << "] = " << name << "_packed_scalars[1];\n"
                << I << "  }\n"
                << I << "}\n";
        }
        out << "  }\n\n";
    }
    out << "}\n";
    return out.str();
}

}  // namespace VexaImplementation
