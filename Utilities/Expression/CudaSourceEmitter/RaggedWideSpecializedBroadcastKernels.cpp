// The wide kernels of ragged specialised-broadcast stages: each thread strides over whole packets
// of the live elements of every group, as fp16/bf16 pairs or lane by lane.
#include "Utilities/Expression/CudaSourceEmitter/BroadcastKernelEmitters.h"

#include "Utilities/Expression/CudaSourceEmitter/BroadcastOffsetMath.h"
#include "Utilities/Expression/CudaSourceEmitter/EmitterStorageTypes.h"
#include "Utilities/Expression/CudaSourceEmitter/IndexMappedValues.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarNodeEmission.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarOperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/Vector2OperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/VectorNodeDefinitions.h"
#include "Utilities/Expression/EquationCompiler/EmitterTextHelpers.h"
#include "Utilities/Expression/Shapes/RaggedExtentShapes.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

namespace VexaImplementation {

// Note [Ragged wide packets]
// Every group's live count is a multiple of the packet (the dispatch's eligibility makes its count,
// its innermost extent and its elements per value multiples of it), so packets are whole and never
// straddle an innermost row: lane l of an input sits at its packet offset plus l times its innermost
// stride. A packet of an input contiguous along that axis, and of every output, is moved as one
// 16-byte (or 8- or 4-byte) access only where its address is aligned to that size; a tensor viewed
// at another offset, or read through strides that are not multiples of the packet, is read and
// written element by element instead. Runtime scalars are kernel arguments read by their nodes
// directly: no packet is formed for them.

namespace {

// T and use32 describe one choice and must agree: T is the index type written into the kernel
// text, and use32 makes emitUnsignedLiteral spell constants of the same width. Both emitters set
// the pair from groupsSupportUInt32IndexMath over all groups, so a single group that needs 64-bit
// indexing widens every loop of the kernel.
struct PacketPlan {
    std::string T;
    bool use32 = true;
    std::vector<uint64_t> positions;
};

// Turns an input slot into its position in usedInputs, which is the index that inputLoadKinds and
// the innermost stride lookup expect. With usedInputs {2, 5}, slot 5 gives position 1; indexing
// with the slot itself would pick the wrong entry. A slot the group does not use throws the
// caller's message while the text is being built.
size_t usedPosition(const SpecializedBroadcastGroup &group, uint32_t slot, const char *message) {
    const auto found = std::find(group.usedInputs.begin(), group.usedInputs.end(), slot);
    if (found == group.usedInputs.end())
        throw std::runtime_error(message);
    return static_cast<size_t>(found - group.usedInputs.begin());
}

// Builds a condition that the kernel evaluates at run time, since the final address depends on the
// pointer passed at launch and on the packet offset. The mask bytes - 1 works only for powers of
// two: 16 bytes gives & 15, which is zero exactly on 16-byte boundaries. The address is typed
// pointer arithmetic, so offsets inside it count elements and not bytes.
std::string alignedTest(const std::string &address, uint32_t bytes) {
    return "((reinterpret_cast<unsigned long long>(" + address + ") & " + std::to_string(bytes - 1) + "ULL) == 0ULL)";
}

// The packet loop's head: live count, packet count, the loop, scalar_base and the packet offsets.
void openPacketLoop(std::ostream &out, const RaggedValuewiseExtentEmissionSpec &spec, size_t g,
                    const SpecializedBroadcastGroup &group, const PhysicalExpression &expr, uint32_t packet,
                    const PacketPlan &plan) {
    const auto L = [&](uint64_t value) { return emitUnsignedLiteral(value, plan.use32); };
    // The text written here has to come before the packet count, which divides runtime_numel_g by
    // the packet size. The group number in the name keeps the counts of several groups apart
    // within one kernel body.
    emitSpecializedGroupRuntimeNumel(out, spec, g, group, plan.T);
    // The division drops a remainder, so elements past the last whole packet would never be
    // written; the callers reject group shapes that could leave one. With 48 live elements and
    // packets of 8 there are 6 packets; a thread with thread_packet 1 and a grid stride of 4 takes
    // packets 1 and 5, whose scalar_base values are 8 and 40. The loop's brace stays open, and the
    // caller closes it after the stores.
    out << "  const " << plan.T << " packet_count_g" << g << " = runtime_numel_g" << g << " / " << L(packet) << ";\n"
        << "  for (" << plan.T << " packet_idx = thread_packet; packet_idx < packet_count_g" << g
        << "; packet_idx += packet_grid_stride) {\n"
        << "    const " << plan.T << " scalar_base = packet_idx * " << L(packet) << ";\n";
    // Holds positions in usedInputs, not slot numbers, because the offset math works on the
    // group's own lists. Inputs that are not tensors are left out and get no offset variable.
    std::vector<uint64_t> tensors;
    for (size_t k = 0; k < group.usedInputs.size(); ++k) {
        if (expr.inputs.at(group.usedInputs[k]).kind != NamedInput::Kind::TENSOR)
            continue;
        tensors.push_back(k);
        out << "    " << plan.T << " in" << group.usedInputs[k] << "_offset_base = " << L(0) << ";\n";
    }
    // Offsets are worked out once per packet, for its first element, and the lanes then add
    // multiples of the innermost stride. A group without axes skips this step, so its offsets keep
    // the zero they were declared with.
    if (!group.axes.empty())
        emitSpecializedBroadcastOffsetMath(out, group, tensors, "scalar_base", "_base", "    ", plan.use32);
    out << "\n";
}

}  // namespace

// Writes one packet loop per group, each handling eight scalars as four two-lane vectors. Within a
// loop the order is fixed: packet loads, four unrolled copies of the node computations, then the
// stores. Storage must be FP16 or BF16 and equal to the compute type; any other combination throws
// before text is produced.
std::string emitRaggedWideSpecializedBroadcast(const PhysicalExecutionStage &stage,
                                               const std::vector<SpecializedBroadcastGroup> &groups, DataType storage,
                                               DataType compute, const std::string &kernelName) {
    if (storage != DataType::FP16 && storage != DataType::BF16)
        throw std::runtime_error("emitRaggedWideSpecializedBroadcast requires BF16 or FP16 storage.");
    if (compute != storage)
        throw std::runtime_error(
            "emitRaggedWideSpecializedBroadcast called with unsupported storage/compute dtype combination.");
    const PhysicalExpression &expr = stage.expr;
    const std::optional<RaggedValuewiseExtentEmissionSpec> spec = findRaggedValuewiseExtentSpec(expr);
    if (!spec.has_value())
        throw std::runtime_error("emitRaggedWideSpecializedBroadcast requires a device ragged runtime extent.");
    // Partition slots belong to the ragged extent and are not values of the element-wise
    // computation. They are kept apart twice below: their parameters keep their own type, and
    // their input nodes get no vector definition.
    const std::unordered_set<uint32_t> partitionSlots = raggedValuewiseExtentPartitionInputSlots(expr);
    const std::string S = scalarStorageType(storage);
    const std::string SV = storage == DataType::FP16 ? "half2" : "__nv_bfloat162";
    PacketPlan plan;
    plan.use32 = groupsSupportUInt32IndexMath(groups);
    plan.T = plan.use32 ? "unsigned int" : "unsigned long long";
    const auto L = [&](uint64_t value) { return emitUnsignedLiteral(value, plan.use32); };
    const std::vector<DataType> slotDTypes = collectInputSlotDTypes(expr);
    // Tensor parameters are declared with the storage type, since the body reads them as elements
    // or pairs of that type. Partition inputs and non-tensor inputs keep the type collected from
    // the expression.
    std::vector<DataType> parameterDTypes = slotDTypes;
    for (const NamedInput &input : expr.inputs) {
        if (input.kind == NamedInput::Kind::TENSOR && partitionSlots.count(input.slot) == 0)
            parameterDTypes.at(input.slot) = storage;
    }
    // Both members cover the same 16 bytes: four pairs of 2-byte values, or one float4. The
    // computation works on the pairs, while an aligned load or store moves the whole packet in one
    // access.
    const std::string packetUnion = "union { float4 packet; " + SV + " pairs[4]; } ";

    std::ostringstream out;
    out << "#include <cuda_fp16.h>\n";
    if (storage == DataType::BF16)
        out << "#include <cuda_bf16.h>\n";
    out << "extern \"C\" __global__\nvoid " << kernelName << "("
        << specializedBroadcastParameters(stage, parameterDTypes,
                                          std::vector<DataType>(stage.outputs.size(), storage), false)
        << ") {\n";
    // Written once, ahead of all groups. Every packet loop starts from thread_packet and steps by
    // packet_grid_stride, so these names must match the ones used in openPacketLoop.
    emitSpecializedRaggedPrologue(out, *spec, plan.T, plan.use32, "thread_packet", "packet_grid_stride");

    const std::string I = "    ";
    for (size_t g = 0; g < groups.size(); ++g) {
        const SpecializedBroadcastGroup &group = groups[g];
        // Both counts must divide by eight, because the live count can stop after any number of
        // values. With 12 elements per value, a single live value would end halfway through the
        // second packet, so such a group is refused here.
        const uint64_t perValue = specializedRaggedGroupElementsPerValue(spec->maxActiveValues, group.numel);
        if (perValue % 8 != 0 || group.numel % 8 != 0)
            throw std::runtime_error("wide ragged specialized broadcast requires an eight-scalar aligned active row width.");
        if (group.inputLoadKinds.size() != group.usedInputs.size())
            throw std::runtime_error("wide ragged broadcast node references an input outside its broadcast group.");
        // The order is needed only as a set here: the filter passed to the vector emitter uses it
        // to drop nodes that this group's outputs do not depend on.
        const std::vector<uint32_t> order = orderedRequiredNodesForGroup(stage, group.outputIndices);
        const std::unordered_set<uint32_t> required(order.begin(), order.end());
        openPacketLoop(out, *spec, g, group, expr, 8, plan);

        for (size_t k = 0; k < group.usedInputs.size(); ++k) {
            const uint32_t slot = group.usedInputs[k];
            if (expr.inputs.at(slot).kind != NamedInput::Kind::TENSOR)
                continue;
            const std::string in = "in" + std::to_string(slot);
            const uint64_t stride = specializedBroadcastInnermostInputStride(group, k);
            if (group.inputLoadKinds[k] == SpecializedInputLoadKind::Vector2) {
                // A Vector2 input is read as eight consecutive elements, which is right only if
                // neighbouring lanes are neighbours in memory. Any other stride would load wrong
                // values without an error, so it stops the emission.
                if (stride != 1)
                    throw std::runtime_error("native-vector ragged broadcast input lost unit innermost stride.");
                out << I << packetUnion << in << "_packet;\n"
                    << I << "if (" << alignedTest(in + " + " + in + "_offset_base", 16) << ") {\n"
                    << I << "  " << in << "_packet.packet = *reinterpret_cast<const float4*>(" << in << " + " << in
                    << "_offset_base);\n"
                    << I << "} else {\n";
                // Unaligned fallback: pair j is built from elements 2j and 2j + 1 past the packet
                // offset, so j = 3 reads elements 6 and 7. It fills the same union as the aligned
                // branch, and the code after it need not know which branch ran.
                for (uint32_t j = 0; j < 4; ++j)
                    out << I << "  " << in << "_packet.pairs[" << j << "] = "
                        << emitVector2BroadcastPackLoad(S, in + "[" + in + "_offset_base + " + L(2 * j) + "]",
                                                        in + "[" + in + "_offset_base + " + L(2 * j + 1) + "]", compute)
                        << ";\n";
                out << I << "}\n"
                    << I << "const " << SV << "* " << in << "_packet_data = " << in << "_packet.pairs;\n";
            } else if (stride == 0) {
                // An innermost stride of 0 means all eight lanes share one element, so it is read
                // once per packet and reused. Inputs with other strides that are not Vector2 get
                // no statement here; the load callback below reads them pair by pair.
                out << I << "const " << S << " " << in << "_packet_scalar = " << in << "[" << in << "_offset_base];\n";
            }
        }
        for (const uint32_t o : group.outputIndices)
            out << I << packetUnion << "out" << o << "_packet;\n"
                << I << SV << "* out" << o << "_packet_data = out" << o << "_packet.pairs;\n";
        out << "\n";

        // The four copies are unrolled into the same loop body, so each needs its own suffix,
        // _rbp0 to _rbp3, to keep its variable names distinct.
        for (uint32_t j = 0; j < 4; ++j) {
            const std::string suffix = "_rbp" + std::to_string(j);
            // Supplies the expression for pair j of an input, and must mirror the loads above:
            // Vector2 inputs come from the packet, stride 0 repeats the shared scalar in both
            // halves, and other strides index memory directly. For stride 3 and j = 1 the lanes
            // are 2 and 3, read at offsets 6 and 9.
            const NodeInputLoad load = [&](uint32_t slot) {
                const size_t k = usedPosition(group, slot,
                                              "wide ragged broadcast node references an input outside its broadcast group.");
                const std::string in = "in" + std::to_string(slot);
                if (group.inputLoadKinds[k] == SpecializedInputLoadKind::Vector2)
                    return vector_compute_conversion(SV, in + "_packet_data[" + std::to_string(j) + "]", compute);
                const uint64_t d = specializedBroadcastInnermostInputStride(group, k);
                if (d == 0)
                    return emitVector2BroadcastPackLoad(S, in + "_packet_scalar", in + "_packet_scalar", compute);
                return emitVector2BroadcastPackLoad(S, in + "[" + in + "_offset_base + " + L(2 * j * d) + "]",
                                                    in + "[" + in + "_offset_base + " + L(d + 2 * j * d) + "]", compute);
            };
            // Partition inputs are filtered out because the load callback spells each read as a
            // pair of the storage type, while those parameters keep their own type.
            emitVector2NodeDefinitionsForSuffix(out, expr, compute, SV, suffix, I, load, {}, true, [&](uint32_t node) {
                const ExprNode &current = expr.nodes[node];
                return required.count(node) != 0 &&
                       !(current.op == ExprOp::IN && partitionSlots.count(current.input_slot) != 0);
            });
            for (const uint32_t o : group.outputIndices)
                out << I << "out" << o << "_packet_data[" << j << "] = "
                    << vector_storage_conversion(SV, refWithSuffix(stage.outputs.at(o).node, suffix), compute) << ";\n";
            out << "\n";
        }
        // Stores come after all four pairs are filled, since the aligned branch writes the
        // complete union at once. Outputs are indexed by scalar_base directly, without an offset
        // variable, because they are laid out in the group's element order.
        for (const uint32_t o : group.outputIndices) {
            const std::string name = "out" + std::to_string(o);
            out << I << "if (" << alignedTest(name + " + scalar_base", 16) << ") {\n"
                << I << "  *reinterpret_cast<float4*>(" << name << " + scalar_base) = " << name << "_packet.packet;\n"
                << I << "} else {\n";
            for (uint32_t j = 0; j < 4; ++j)
                out << I << "  " << name << "[scalar_base + " << L(2 * j) << "] = " << name << "_packet.pairs[" << j
                    << "].x;\n"
                    << I << "  " << name << "[scalar_base + " << L(2 * j + 1) << "] = " << name << "_packet.pairs[" << j
                    << "].y;\n";
            out << I << "}\n";
        }
        out << "  }\n\n";
    }
    out << "}\n";
    return out.str();
}

// Works like the paired version, but lane by lane in plain scalars, so inputs and outputs may have
// different types. The packet size is elementsPerThread, and all types share that element count,
// while the byte width of a packet differs from type to type.
std::string emitRaggedWideScalarSpecializedBroadcast(const PhysicalExecutionStage &stage,
                                                     const std::vector<SpecializedBroadcastGroup> &groups,
                                                     const std::string &kernelName, uint32_t elementsPerThread) {
    const PhysicalExpression &expr = stage.expr;
    const std::optional<RaggedValuewiseExtentEmissionSpec> spec = findRaggedValuewiseExtentSpec(expr);
    if (!spec.has_value())
        throw std::runtime_error("emitRaggedWideScalarSpecializedBroadcast requires a device ragged runtime extent.");
    const uint32_t E = elementsPerThread;
    const std::unordered_set<uint32_t> partitionSlots = raggedValuewiseExtentPartitionInputSlots(expr);
    const std::vector<DataType> slotDTypes = collectInputSlotDTypes(expr);
    const std::vector<DataType> outputDTypes = collectOutputDTypes(stage);
    PacketPlan plan;
    plan.use32 = groupsSupportUInt32IndexMath(groups);
    plan.T = plan.use32 ? "unsigned int" : "unsigned long long";
    const auto L = [&](uint64_t value) { return emitUnsignedLiteral(value, plan.use32); };
    // The chunk type is chosen by total bytes, so both union members have the same size. With four
    // elements per thread, a 4-byte type needs a 16-byte chunk and a 2-byte type an 8-byte one.
    const auto packetUnion = [&](DataType dtype) {
        const uint32_t bytes = E * dataTypeStorageBytes(dtype);
        return "union { " + chunkScalarTypeForBytes(bytes) + " packet; " + scalarStorageType(dtype) + " lanes[" +
               std::to_string(E) + "]; } ";
    };

    std::ostringstream out;
    emitRequiredHeaders(out, expr);
    out << "extern \"C\" __global__\nvoid " << kernelName << "("
        << specializedBroadcastParameters(stage, slotDTypes, outputDTypes, false) << ") {\n";
    emitSpecializedRaggedPrologue(out, *spec, plan.T, plan.use32, "thread_packet", "packet_grid_stride");

    const std::string I = "    ";
    for (size_t g = 0; g < groups.size(); ++g) {
        const SpecializedBroadcastGroup &group = groups[g];
        const uint64_t perValue = specializedRaggedGroupElementsPerValue(spec->maxActiveValues, group.numel);
        // The same whole-packet rule as in the paired kernel, with E in place of eight. It keeps
        // the truncating division in openPacketLoop exact for every live count.
        if (perValue % E != 0 || group.numel % E != 0)
            throw std::runtime_error("wide-scalar ragged specialized broadcast requires an active row width that is a "
                                     "whole number of packets.");
        if (group.inputLoadKinds.size() != group.usedInputs.size())
            throw std::runtime_error(
                "wide-scalar ragged broadcast node references an input outside its broadcast group.");
        openPacketLoop(out, *spec, g, group, expr, E, plan);
        for (size_t k = 0; k < group.usedInputs.size(); ++k) {
            const uint32_t slot = group.usedInputs[k];
            if (expr.inputs.at(slot).kind != NamedInput::Kind::TENSOR)
                continue;
            const DataType D = slotDTypes.at(slot);
            const std::string in = "in" + std::to_string(slot);
            // Here the Vector2 kind means that the input is loaded as one chunk and then read by
            // lane; no pair type is involved. The alignment test uses this input's own chunk size,
            // so one input may take the single access while another is copied lane by lane.
            if (group.inputLoadKinds[k] == SpecializedInputLoadKind::Vector2) {
                const std::string chunk = chunkScalarTypeForBytes(E * dataTypeStorageBytes(D));
                out << I << packetUnion(D) << in << "_packet;\n"
                    << I << "if (" << alignedTest(in + " + " + in + "_offset_base", E * dataTypeStorageBytes(D))
                    << ") {\n"
                    << I << "  " << in << "_packet.packet = *reinterpret_cast<const " << chunk << "*>(" << in << " + "
                    << in << "_offset_base);\n"
                    << I << "} else {\n";
                for (uint32_t l = 0; l < E; ++l)
                    out << I << "  " << in << "_packet.lanes[" << l << "] = " << in << "[" << in << "_offset_base + "
                        << L(l) << "];\n";
                out << I << "}\n";
            } else if (specializedBroadcastInnermostInputStride(group, k) == 0) {
                out << I << "const " << scalarStorageType(D) << " " << in << "_packet_scalar = " << in << "[" << in
                    << "_offset_base];\n";
            }
        }
        for (const uint32_t o : group.outputIndices)
            out << I << packetUnion(outputDTypes.at(o)) << "out" << o << "_packet;\n";
        out << "\n";
        // Computed once per group and replayed for each lane, so every lane emits the same nodes
        // in the same sequence.
        const std::vector<uint32_t> order = orderedRequiredNodesForGroup(stage, group.outputIndices);
        for (uint32_t l = 0; l < E; ++l) {
            const std::string suffix = "_l" + std::to_string(l);
            // Returns the complete read expression for lane l, matching the declarations made
            // before the lanes. An input of stride 3 is read at offset 6 for lane 2.
            const ScalarInputLoader load = [&](uint32_t slot) {
                const size_t k = usedPosition(
                    group, slot, "wide-scalar ragged broadcast node references an input outside its broadcast group.");
                const std::string in = "in" + std::to_string(slot);
                if (group.inputLoadKinds[k] == SpecializedInputLoadKind::Vector2)
                    return in + "_packet.lanes[" + std::to_string(l) + "]";
                const uint64_t d = specializedBroadcastInnermostInputStride(group, k);
                if (d == 0)
                    return in + "_packet_scalar";
                return in + "[" + in + "_offset_base + " + L(d * l) + "]";
            };
            for (const uint32_t node : order) {
                const ExprNode &current = expr.nodes[node];
                if (current.op == ExprOp::IN && partitionSlots.count(current.input_slot) != 0)
                    continue;
                // Some nodes get no variable of their own. Uses of them are resolved when the
                // value is spelled: a folded constant becomes a literal and an alias goes through
                // its source.
                if (shouldEmitScalarNodeDefinition(expr, node))
                    emitScalarNodeSuffixed(out, expr, node, "(scalar_base + " + L(l) + ")", suffix, I, "", 0, load);
            }
            // The suffix has to be the one used for this lane's definitions, or the text would
            // name another lane's variables. The value is converted to the output's type before it
            // enters the union.
            for (const uint32_t o : group.outputIndices)
                out << I << "out" << o << "_packet.lanes[" << l << "] = "
                    << emitResolvedScalarValueExprSuffixed(expr, stage.outputs.at(o).node, outputDTypes.at(o), suffix)
                    << ";\n";
        }
        // Each output tests its own address against its own packet size, so outputs of different
        // widths can take different branches in the same iteration. The else branch writes the
        // same lanes singly.
        for (const uint32_t o : group.outputIndices) {
            const std::string name = "out" + std::to_string(o);
            const uint32_t bytes = E * dataTypeStorageBytes(outputDTypes.at(o));
            out << I << "if (" << alignedTest(name + " + scalar_base", bytes) << ") {\n"
                << I << "  *reinterpret_cast<" << chunkScalarTypeForBytes(bytes) << "*>(" << name
                << " + scalar_base) = " << name << "_packet.packet;\n"
                << I << "} else {\n";
            for (uint32_t l = 0; l < E; ++l)
                out << I << "  " << name << "[scalar_base + " << L(l) << "] = " << name << "_packet.lanes[" << l
                    << "];\n";
            out << I << "}\n";
        }
        // Closes the loop that openPacketLoop left open, so the next group can declare scalar_base
        // and its packets again in a fresh scope.
        out << "  }\n\n";
    }
    out << "}\n";
    return out.str();
}

}  // namespace VexaImplementation
