// Scalar node definitions of the fused kernels, rotary embedding included.
#include "Utilities/Expression/CudaSourceEmitter/ScalarNodeEmission.h"

#include "Utilities/Expression/CudaSourceEmitter/BroadcastOffsetMath.h"
#include "Utilities/Expression/CudaSourceEmitter/EmitterStorageTypes.h"
#include "Utilities/Expression/CudaSourceEmitter/IndexMappedValues.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarOperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/StageAnalysis.h"
#include "Utilities/Expression/CudaSourceEmitter/VectorNodeDefinitions.h"
#include "Utilities/Expression/Expression.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

namespace VexaImplementation {

namespace {

// Writes the CUDA source text that defines one node of a fused expression as a scalar named t
// followed by the node index. The emitters share a naming contract: idx is the current output
// element, in<slot> an input and in<slot>_offset its broadcast offset, and a node refers to its
// operands by their own names, so operands have to be written first. The plain emitter works at
// idx, while the suffixed one repeats a node at another index under a suffixed name. Rotary
// embedding uses both: its own value reads the plain operand, and its rotation partner is
// recomputed through the suffixed emitter. Nodes that do no arithmetic become constants, aliases
// or index-mapped reads.
bool isInputLeaf(ExprOp op) { return op == ExprOp::IN || op == ExprOp::RIN || op == ExprOp::TRIN; }

// The operand an alias rule forwards (x + 0, 0 + x, x - 0, x * 1, 1 * x, x / 1), or kNoExprNode.
uint32_t binaryAliasOperand(const PhysicalExpression &expr, const ExprNode &node) {
    // An operand index outside the node list counts as not constant, so unary nodes or unset
    // operands fall through without being dereferenced. The comparison is exact, so 1.0000001 is
    // not treated as 1.
    const auto isConstant = [&](uint32_t operand, double wanted) {
        double value = 0;
        return operand < expr.nodes.size() && tryGetEmitterConstantValue(expr, operand, value) && value == wanted;
    };
    switch (node.op) {
        // Addition and multiplication test both sides because they commute. Subtraction and
        // division test only the right side, since 0 - x and 1 / x change the value and must still
        // be computed.
        case ExprOp::ADD:
            if (isConstant(node.lhs, 0.0))
                return node.rhs;
            return isConstant(node.rhs, 0.0) ? node.lhs : kNoExprNode;
        case ExprOp::SUB:
            return isConstant(node.rhs, 0.0) ? node.lhs : kNoExprNode;
        case ExprOp::MUL:
            if (isConstant(node.lhs, 1.0))
                return node.rhs;
            return isConstant(node.rhs, 1.0) ? node.lhs : kNoExprNode;
        case ExprOp::DIV:
            return isConstant(node.rhs, 1.0) ? node.lhs : kNoExprNode;
        default:
            return kNoExprNode;
    }
}

// These exempt ops either load a value, write a literal or forward another node's value, so they
// do no arithmetic that needs a compute type. Adding an op here skips the requireNodeComputeDType
// check in both emitters.
bool needsComputeType(ExprOp op) {
    return !isInputLeaf(op) && op != ExprOp::F32 && op != ExprOp::FILL && op != ExprOp::VIEW_BWD &&
           op != ExprOp::RAGGED_VALUEWISE_EXTENT;
}

// Call this before turning an operand index into text or into a node access. Unused operands hold
// kNoExprNode, and this turns such an index into an exception instead of a read past the node
// vector.
void checkOperand(const PhysicalExpression &expr, uint32_t operand) {
    if (operand >= expr.nodes.size())
        throw std::runtime_error("Fused stage node operand index out of range.");
}

// A RIN input is itself the scalar parameter, so slot 3 reads as in3. The TRIN form treats the
// parameter as a pointer to the node's tensor type and reads element 0, which makes the result the
// same for every output index.
std::string runtimeScalarLoad(const ExprNode &node) {
    const std::string slot = std::to_string(node.input_slot);
    if (node.op == ExprOp::RIN)
        return "in" + slot;
    return "reinterpret_cast<const " + scalarStorageType(requireNodeInputTensorDType(node)) + "*>(in" + slot + ")[0]";
}

// The name is declared const in the current kernel scope, so emitting the same node twice with the
// same suffix in one scope would be a redeclaration in the generated code.
void writeLine(std::ostream &out, const std::string &indent, DataType type, const std::string &name,
               const std::string &value) {
    out << indent << "const " << scalarStorageType(type) << " " << name << " = " << value << ";\n";
}

// The frequency lines of one rotary scaling kind.
void emitRopeFrequency(std::ostream &out, const std::string &I, const ExprNode &node, const std::string &sequenceLength) {
    // The fragments below start with four spaces because they land inside the else block opened by
    // emitRopeNode. They rely on rope_base, rope_freq, rope_pair_index and rope_rotary_dim already
    // being declared there, and each branch has to assign rope_freq.
    const std::string f = emitScalarFpLiteral(node.rope_scaling_factor);
    const std::string plain =
        "    rope_freq = powf(rope_base, -2.0f * static_cast<float>(rope_pair_index) / static_cast<float>(rope_rotary_dim));\n";
    const std::string originalMax =
        "    const float rope_original_max = " +
        emitScalarFpLiteral(static_cast<double>(node.rope_original_max_position_embeddings)) + ";\n";
    // A negative position offset is clamped to 0 for the length only, and the sum is kept at 1 or
    // more. For example, length 100 with offset 28 gives 128, while offset -5 gives 100.
    const std::string seqLen =
        "    const float rope_seq_len = fmaxf(" + sequenceLength + " + " +
        emitScalarFpLiteral(static_cast<double>(std::max<int64_t>(node.rope_position_offset, 0))) + ", 1.0f);\n";
    switch (node.rope_scaling_kind) {
        // The base grows only once the sequence is longer than the original maximum. With factor
        // 2, length 4096 and original maximum 2048 the ratio is 2 * 2 - 1 = 3, so the base is
        // multiplied by 3^(d / (d - 2)). The d > 2 test keeps that exponent from dividing by zero.
        // The plain formula must come last because it reads the updated base.
        case 2:
            out << I << seqLen << I << originalMax
                << I << "    if (rope_seq_len > rope_original_max && rope_rotary_dim > 2ULL) {\n"
                << I << "      const float rope_ntk_ratio = (" << f << " * rope_seq_len / rope_original_max) - (" << f
                << " - 1.0f);\n"
                << I << "      rope_base = rope_base * powf(rope_ntk_ratio, static_cast<float>(rope_rotary_dim) / "
                        "static_cast<float>(rope_rotary_dim - 2ULL));\n"
                << I << "    }\n"
                << I << plain;
            return;
        case 3: {
            // Solves for the pair index whose wave completes beta turns within the original
            // maximum length. With 64 rotary dimensions, base 10000 and maximum 2048, beta 32
            // gives about 8.06 and beta 1 about 20.1. The variables are not const because they are
            // rounded and clamped afterwards.
            const auto bound = [&](const char *name, double beta) {
                return "    float " + std::string(name) +
                       " = (static_cast<float>(rope_rotary_dim) * logf(rope_original_max / (" + emitScalarFpLiteral(beta) +
                       " * 6.2831853071795864769f))) / (2.0f * rope_log_base);\n";
            };
            // Blends two frequencies by pair index. Below the low bound the ramp is 0 and the
            // unscaled frequency is kept; above the high bound it is 1 and the frequency is
            // divided by the factor. The bounds 8.06 and 20.1 round outward to 8 and 21. Equal
            // bounds are pushed apart by 0.001 so the ramp never divides by zero. The original
            // maximum and the log of the base must be written before the bounds that read them.
            out << I << "    const float rope_pos_freq = powf(rope_base, 2.0f * static_cast<float>(rope_pair_index) / "
                        "static_cast<float>(rope_rotary_dim));\n"
                << I << "    const float rope_inv_freq_extrap = 1.0f / rope_pos_freq;\n"
                << I << "    const float rope_inv_freq_interp = 1.0f / (" << f << " * rope_pos_freq);\n"
                << I << originalMax
                << I << "    const float rope_log_base = logf(rope_base);\n"
                << I << bound("rope_yarn_low", node.rope_yarn_beta_fast)
                << I << bound("rope_yarn_high", node.rope_yarn_beta_slow)
                << I << "    rope_yarn_low = fmaxf(floorf(rope_yarn_low), 0.0f);\n"
                << I << "    rope_yarn_high = fminf(ceilf(rope_yarn_high), static_cast<float>(rope_rotary_dim - 1ULL));\n"
                << I << "    if (rope_yarn_low == rope_yarn_high) { rope_yarn_high += 0.001f; }\n"
                << I << "    const float rope_yarn_ramp = fminf(fmaxf((static_cast<float>(rope_pair_index) - rope_yarn_low) "
                        "/ (rope_yarn_high - rope_yarn_low), 0.0f), 1.0f);\n"
                << I << "    rope_freq = rope_inv_freq_interp * rope_yarn_ramp + rope_inv_freq_extrap * (1.0f - "
                        "rope_yarn_ramp);\n";
            return;
        }
        case 4:
            // Each list becomes an array initializer in the kernel, and an empty one would not
            // form a valid array of unspecified size.
            if (node.rope_long_rope_short_factors.empty() || node.rope_long_rope_long_factors.empty())
                throw std::runtime_error("LongRoPE code generation requires non-empty short/long factor lists.");
            // The choice between lists is made in the kernel at run time, because the sequence
            // length may come from another node. A length equal to the original maximum still uses
            // the short list. Both lists are indexed by pair, so they need one entry for every
            // rotary pair.
            out << I << seqLen << I << originalMax
                << I << "    const float rope_short_factors[] = " << emitFloatArrayLiteral(node.rope_long_rope_short_factors)
                << ";\n"
                << I << "    const float rope_long_factors[] = " << emitFloatArrayLiteral(node.rope_long_rope_long_factors)
                << ";\n"
                << I << "    const float rope_ext_factor = rope_seq_len > rope_original_max ? "
                        "rope_long_factors[rope_pair_index] : rope_short_factors[rope_pair_index];\n"
                << I << "    rope_freq = 1.0f / (rope_ext_factor * powf(rope_base, 2.0f * "
                        "static_cast<float>(rope_pair_index) / static_cast<float>(rope_rotary_dim)));\n";
            return;
        case 5: {
            const std::string lo = emitScalarFpLiteral(node.rope_llama3_low_freq_factor);
            const std::string hi = emitScalarFpLiteral(node.rope_llama3_high_freq_factor);
            // Long waves are divided by the factor, short waves are left alone, and those between
            // are blended. With maximum 8192 and low and high factors 1 and 4, the limits are 8192
            // and 2048. A wavelength of 4096 gives a smooth weight of (2 - 1) / (4 - 1) = 1/3, so
            // factor 8 yields 2/3 * 1/8 + 1/3 = 5/12 of the original frequency. The weight reaches
            // 0 and 1 at the limits, so the three branches join without a jump.
            out << I << "    const float rope_inv_freq = powf(rope_base, -2.0f * static_cast<float>(rope_pair_index) / "
                        "static_cast<float>(rope_rotary_dim));\n"
                << I << "    const float rope_wavelen = 6.2831853071795864769f / rope_inv_freq;\n"
                << I << originalMax
                << I << "    const float rope_low_freq_wavelen = rope_original_max / " << lo << ";\n"
                << I << "    const float rope_high_freq_wavelen = rope_original_max / " << hi << ";\n"
                << I << "    if (rope_wavelen > rope_low_freq_wavelen) {\n"
                << I << "      rope_freq = rope_inv_freq / " << f << ";\n"
                << I << "    } else if (rope_wavelen < rope_high_freq_wavelen) {\n"
                << I << "      rope_freq = rope_inv_freq;\n"
                << I << "    } else {\n"
                << I << "      const float rope_smooth = (rope_original_max / rope_wavelen - " << lo << ") / (" << hi
                << " - " << lo << ");\n"
                << I << "      rope_freq = (1.0f - rope_smooth) * (rope_inv_freq / " << f
                << ") + rope_smooth * rope_inv_freq;\n"
                << I << "    }\n";
            return;
        }
        // Kind 1 also lands here: its scaling is applied to the position in emitRopeNode, so the
        // frequency itself stays unscaled.
        default:
            out << I << plain;
    }
}

// Note [Rotary partner offsets]
// The rotary partner of an element differs from it only along the head-dimension axis, by
// rope_peer_abs_delta. Its inputs are therefore read at the element's own input offset moved by
// that delta times the input's stride along the head axis (0 for an input broadcast along it), not
// at the partner's flat output index: a broadcast or strided input is not laid out like the output.
void emitRopeNode(std::ostream &out, const PhysicalExpression &expr, uint32_t i, bool indexAwareLaunch,
                  const std::string &I, const SpecializedBroadcastGroup *group) {
    const ExprNode &node = expr.nodes[i];
    // The block written below reads per-axis coordinates and in<slot>_offset variables, which a
    // flat launch that has only idx cannot supply.
    if (!indexAwareLaunch)
        throw std::runtime_error("RoPE fused emission requires specialized index-aware broadcast launch.");
    // Written as a negated comparison so that NaN is rejected along with zero and negative values.
    if (!(node.rope_base > 0) || !(node.rope_scaling_factor > 0))
        throw std::runtime_error("Invalid RoPE base/scaling factor during code generation.");
    requireNodeComputeDType(node);
    // The head and sequence axes index the group's axis records and the dimension and coordinate
    // variables, so both are bounded here before any text is written.
    if (group == nullptr || group->axes.size() != group->outputDims.size() ||
        node.rope_head_dim_axis >= group->axes.size() || node.rope_sequence_axis >= group->axes.size())
        throw std::runtime_error("RoPE fused emission requires the broadcast group of its launch with one axis record "
                                 "per output dimension.");
    const DataType V = emittedScalarNodeValueDType(node);
    const uint32_t x = node.lhs;
    checkOperand(expr, x);
    const std::string P = I + "    ";
    const std::string cur = emitResolvedScalarValueExpr(expr, x, DataType::FP32);
    const std::string peerSuffix = "_rope_peer_" + std::to_string(i);
    // Without an explicit length node, the extent of the sequence axis is used. The resulting text
    // is only read by the scaling kinds that compare against the original maximum.
    const std::string sequenceLength =
        node.rope_effective_sequence_length_node == kNoExprNode
            ? "static_cast<float>(" + ropeAxisDimVar(node.rope_sequence_axis) + ")"
            : emitResolvedScalarValueExpr(expr, node.rope_effective_sequence_length_node, DataType::FP32);
    // A rotary dimension of 0 means the whole head axis is rotated. A smaller value rotates only
    // the leading coordinates, and the rest are copied through unchanged by the first branch
    // below.
    const std::string rotary = node.rope_rotary_dim != 0 ? emitUnsignedLiteral(node.rope_rotary_dim, true)
                                                         : ropeAxisDimVar(node.rope_head_dim_axis);
    // The result is declared outside the braces so later nodes can read it, and is left non-const
    // because both branches assign it. The braces keep the rope_ helper names local, so several
    // rotary nodes can share one kernel.
    out << I << scalarStorageType(V) << " t" << i << ";\n" << I << "{\n";
    out << I << "  const unsigned long long rope_dim_coord = static_cast<unsigned long long>("
        << ropeAxisCoordVar(node.rope_head_dim_axis) << ");\n";
    out << I << "  const unsigned long long rope_rotary_dim = static_cast<unsigned long long>(" << rotary << ");\n";
    out << I << "  if (rope_dim_coord >= rope_rotary_dim) {\n";
    out << I << "    t" << i << " = " << castScalarExpr(cur, DataType::FP32, V) << ";\n";
    out << I << "  } else {\n";
    out << I << "    const bool rope_interleaved = " << (node.rope_interleaved ? "true" : "false") << ";\n";
    out << I << "    const unsigned long long rope_half_dim = rope_rotary_dim / 2ULL;\n";
    // With 8 rotary dimensions, coordinate 5 in the split layout is in the second lane of pair 1,
    // and its partner is 4 positions lower. In the interleaved layout it is odd, so it is the
    // second lane of pair 2 and its partner is 1 position lower.
    out << I << "    const bool rope_first_lane = rope_interleaved ? ((rope_dim_coord & 1ULL) == 0ULL) : (rope_dim_coord < "
                "rope_half_dim);\n";
    out << I << "    const unsigned long long rope_pair_index = rope_interleaved ? (rope_dim_coord >> 1ULL) : "
                "(rope_dim_coord < rope_half_dim ? rope_dim_coord : rope_dim_coord - rope_half_dim);\n";
    out << I << "    const unsigned long long rope_peer_abs_delta = rope_interleaved ? 1ULL : rope_half_dim;\n";
    out << I << "    const unsigned long long rope_peer_idx = rope_first_lane ? (static_cast<unsigned long long>(idx) + "
                "rope_peer_abs_delta) : (static_cast<unsigned long long>(idx) - rope_peer_abs_delta);\n";

    // Collects what the rotated operand depends on, so only those nodes are recomputed for the
    // partner.
    std::unordered_set<uint32_t> required;
    collectRequiredNodes(expr, x, required);
    // See Note [Rotary partner offsets].
    const SpecializedBroadcastAxis &headAxis = group->axes[node.rope_head_dim_axis];
    std::unordered_set<uint32_t> declaredSlots;
    // Insertion into declaredSlots comes last in the condition, so only required IN leaves claim a
    // slot. Two leaves that read the same slot then share one offset constant instead of declaring
    // it twice.
    for (uint32_t j = 0; j < i; ++j) {
        const ExprNode &leaf = expr.nodes[j];
        if (required.count(j) == 0 || leaf.op != ExprOp::IN || !declaredSlots.insert(leaf.input_slot).second)
            continue;
        const auto used = std::find(group->usedInputs.begin(), group->usedInputs.end(), leaf.input_slot);
        if (used == group->usedInputs.end() ||
            static_cast<size_t>(used - group->usedInputs.begin()) >= headAxis.inputStrides.size())
            throw std::runtime_error("specialized broadcast input stride metadata is incomplete.");
        // The stride is looked up by the input's position in usedInputs, not by its slot number.
        // For a second-lane element with delta 4 and stride 1 the offset drops by 4; with stride 0
        // the partner reads the same input element.
        const uint64_t stride = headAxis.inputStrides[static_cast<size_t>(used - group->usedInputs.begin())];
        const std::string slot = std::to_string(leaf.input_slot);
        const std::string step = "rope_peer_abs_delta * " + std::to_string(stride) + "ULL";
        out << P << "const unsigned long long rope_peer_in" << slot << "_offset = rope_first_lane ? "
            << "(static_cast<unsigned long long>(in" << slot << "_offset) + " << step << ") : "
            << "(static_cast<unsigned long long>(in" << slot << "_offset) - " << step << ");\n";
    }
    // Takes precedence over the index variable in emitScalarNodeSuffixed, so direct input loads
    // use the offsets declared above rather than rope_peer_idx.
    const ScalarInputLoader peerLoader = [](uint32_t slot) {
        return "in" + std::to_string(slot) + "[rope_peer_in" + std::to_string(slot) + "_offset]";
    };
    // Ascending order defines operands before their users. The text goes inside the else branch,
    // so the partner is computed only for rotated coordinates.
    for (uint32_t j = 0; j < i; ++j) {
        if (required.count(j) != 0 && shouldEmitScalarNodeDefinition(expr, j))
            emitScalarNodeSuffixed(out, expr, j, "rope_peer_idx", peerSuffix, P, "", 0, peerLoader);
    }

    // Implicit positions are the sequence coordinate plus the offset, which may be negative here.
    // Explicit position ids are read at the sequence coordinate and used as they are, without
    // adding the offset.
    if (node.rope_position_ids_node == kNoExprNode) {
        out << I << "    float rope_position = static_cast<float>(" << ropeAxisCoordVar(node.rope_sequence_axis) << ") + "
            << emitScalarFpLiteral(static_cast<double>(node.rope_position_offset)) << ";\n";
    } else {
        const uint32_t ids = node.rope_position_ids_node;
        if (ids >= expr.nodes.size())
            throw std::out_of_range("RoPE position ids node index out of range.");
        std::unordered_set<std::string> declared;
        const std::string w = emitScalarValueAtIndex(out, expr, ids, ropeAxisCoordVar(node.rope_sequence_axis),
                                                     "_rope_position_" + std::to_string(i), P, declared, group);
        out << I << "    float rope_position = "
            << castScalarExpr(w, emittedScalarNodeValueDType(expr.nodes[ids]), DataType::FP32) << ";\n";
    }
    // Dividing the position by the factor has the same effect on the angle as dividing every
    // frequency, and must happen before rope_theta is formed.
    if (node.rope_scaling_kind == 1)
        out << I << "    rope_position = rope_position / " << emitScalarFpLiteral(node.rope_scaling_factor) << ";\n";
    // Left mutable because scaling kind 2 rewrites the base before the frequency is computed.
    out << I << "    float rope_base = " << emitScalarFpLiteral(node.rope_base) << ";\n";
    out << I << "    float rope_freq = 0.0f;\n";
    emitRopeFrequency(out, I, node, sequenceLength);
    out << I << "    const float rope_theta = rope_position * rope_freq;\n";
    out << I << "    float rope_s = sinf(rope_theta);\n";
    out << I << "    float rope_c = cosf(rope_theta);\n";
    // Scaling sine and cosine alike multiplies the rotated pair by the factor without changing its
    // angle. A factor of exactly 1 writes no extra lines.
    if (!(node.rope_attention_factor == 1.0)) {
        const std::string g = emitScalarFpLiteral(node.rope_attention_factor);
        out << I << "    rope_s *= " << g << ";\n" << I << "    rope_c *= " << g << ";\n";
    }
    // Negating only the sine rotates by the opposite angle, since cosine is even. With an
    // attention factor of 1 this undoes the forward rotation.
    if (node.rope_inverse)
        out << I << "    rope_s = -rope_s;\n";
    out << I << "    const float rope_current = " << cur << ";\n";
    out << I << "    const float rope_peer = " << emitResolvedScalarValueExprSuffixed(expr, x, DataType::FP32, peerSuffix)
        << ";\n";
    // The two lanes are the two rows of a 2D rotation, and the partner's role swaps between them.
    // For the pair (1, 0) and a quarter turn, the first lane gives 1 * 0 - 0 * 1 = 0 and the
    // second gives 1 * 1 + 0 * 0 = 1.
    out << I << "    const float rope_out = rope_first_lane ? (rope_current * rope_c - rope_peer * rope_s) : (rope_peer * "
                "rope_s + rope_current * rope_c);\n";
    out << I << "    t" << i << " = " << castScalarExpr("rope_out", DataType::FP32, V) << ";\n";
    out << I << "  }\n" << I << "}\n";
}

}  // namespace

// Writes the definition of node i at the current element. Cases are tried in order: known
// constant, op-specific form, identity alias, then elementwise arithmetic. The group may be null
// except for rotary nodes, which reject it. An index outside the node list throws from at().
void emitScalarNode(std::ostream &out, const PhysicalExpression &expr, uint32_t i, bool indexAwareLaunch,
                    const std::string &indent, const SpecializedBroadcastGroup *group) {
    const ExprNode &node = expr.nodes.at(i);
    const DataType V = emittedScalarNodeValueDType(node);
    const std::string name = "t" + std::to_string(i);
    double constant = 0;
    // Folding comes before the type check and the switch, so a constant node never refers to its
    // operands. Input leaves are excluded and keep their load. Literals are written as FP32 and
    // then cast to the node's type.
    if (!isInputLeaf(node.op) && tryGetEmitterConstantValue(expr, i, constant)) {
        writeLine(out, indent, V, name, castScalarExpr(emitScalarFpLiteral(constant), DataType::FP32, V));
        return;
    }
    if (needsComputeType(node.op))
        requireNodeComputeDType(node);
    const std::string slot = std::to_string(node.input_slot);
    switch (node.op) {
        case ExprOp::IN:
            // A broadcast input is not laid out like the output, so an index-aware launch reads it
            // at its own offset. Otherwise input and output share the flat idx.
            writeLine(out, indent, V, name,
                      castScalarExpr("in" + slot + "[" + (indexAwareLaunch ? "in" + slot + "_offset" : "idx") + "]",
                                     requireNodeInputTensorDType(node), V));
            return;
        case ExprOp::RIN:
        case ExprOp::TRIN:
            writeLine(out, indent, V, name, castScalarExpr(runtimeScalarLoad(node), requireNodeInputTensorDType(node), V));
            return;
        case ExprOp::F32:
        case ExprOp::FILL:
            writeLine(out, indent, V, name, castScalarExpr(emitScalarFpLiteral(node.scalar_fp), DataType::FP32, V));
            return;
        case ExprOp::ROPE:
            emitRopeNode(out, expr, i, indexAwareLaunch, indent, group);
            return;
        case ExprOp::VIEW_BWD:
            emitScalarStridedViewBackwardNode(out, expr, i, indent, group);
            return;
        case ExprOp::RAGGED_VALUEWISE_EXTENT:
        case ExprOp::RESHAPE:
        case ExprOp::UNSQ:
        case ExprOp::SQZ:
            // These ops keep the flat element order, so the value at idx is the operand's value at
            // idx and no index arithmetic is needed.
            checkOperand(expr, node.lhs);
            emitScalarAliasNode(out, expr, i, node.lhs, indent);
            return;
        case ExprOp::VIEW:
        case ExprOp::TAKE_ALONG_AXIS: {
            // The node index in the suffix keeps helper names apart when a kernel holds several
            // views or gathers. The value already has the node's type, so the cast is from that
            // type to itself.
            std::unordered_set<std::string> declared;
            const std::string suffix = (node.op == ExprOp::VIEW ? "_svnode" : "_takenode") + std::to_string(i);
            const std::string w = emitScalarValueAtIndex(out, expr, i, "idx", suffix, indent, declared, group);
            writeLine(out, indent, V, name, castScalarExpr(w, V, V));
            return;
        }
        default:
            break;
    }
    // Reached only by ops the switch did not handle. Forwarding x for x * 1 or x + 0 avoids
    // emitting arithmetic that cannot change the value apart from the sign of a zero.
    if (const uint32_t source = binaryAliasOperand(expr, node); source != kNoExprNode) {
        emitScalarAliasNode(out, expr, i, source, indent);
        return;
    }
    if (!Expression::isUnaryOp(node.op) && !Expression::isBinaryOp(node.op) && node.op != ExprOp::WHERE)
        throw std::runtime_error("Unsupported op in fused stage emitter.");
    // The callback checks each operand index before resolving it, and elementwise emission asks
    // for each operand in the type it wants, so conversions are made at the point of use.
    writeLine(out, indent, V, name, emitElementwiseNodeValue(node, [&](uint32_t operand, DataType wanted) {
                  checkOperand(expr, operand);
                  return emitResolvedScalarValueExpr(expr, operand, wanted);
              }));
}

// Mirrors emitScalarNode for a second copy of a node at another index. Operands are resolved with
// the same suffix, so the caller must have emitted the needed operands under that suffix first. A
// new op generally has to be added to both functions.
void emitScalarNodeSuffixed(std::ostream &out, const PhysicalExpression &expr, uint32_t i,
                            const std::string &indexVariable, const std::string &suffix, const std::string &indent,
                            const std::string &chunkLane, uint32_t chunkElements, const ScalarInputLoader &loader) {
    const ExprNode &node = expr.nodes.at(i);
    const DataType V = emittedScalarNodeValueDType(node);
    const std::string name = refWithSuffix(i, suffix);
    double constant = 0;
    if (!isInputLeaf(node.op) && tryGetEmitterConstantValue(expr, i, constant)) {
        writeLine(out, indent, V, name, castScalarExpr(emitScalarFpLiteral(constant), DataType::FP32, V));
        return;
    }
    if (needsComputeType(node.op))
        requireNodeComputeDType(node);
    const std::string slot = std::to_string(node.input_slot);
    switch (node.op) {
        case ExprOp::IN: {
            const DataType I = requireNodeInputTensorDType(node);
            std::string load;
            // The sources have a fixed priority: a supplied loader wins, then a lane of an already
            // loaded chunk, then a direct read at the index variable. The chunk type is picked by
            // total size, so 4 elements of 4 bytes ask for a 16-byte type.
            if (loader)
                load = loader(node.input_slot);
            else if (!chunkLane.empty())
                load = emitChunkLaneReadExpr("in" + slot + "_chunk", chunkScalarTypeForBytes(chunkElements * dataTypeStorageBytes(I)),
                                             I, chunkLane, "in" + slot + "_chunk_data");
            else
                load = "in" + slot + "[" + indexVariable + "]";
            writeLine(out, indent, V, name, castScalarExpr(load, I, V));
            return;
        }
        case ExprOp::RIN:
        case ExprOp::TRIN:
            writeLine(out, indent, V, name, castScalarExpr(runtimeScalarLoad(node), requireNodeInputTensorDType(node), V));
            return;
        case ExprOp::F32:
        case ExprOp::FILL:
            writeLine(out, indent, V, name, castScalarExpr(emitScalarFpLiteral(node.scalar_fp), DataType::FP32, V));
            return;
        // The rotary block is written for idx and an unsuffixed result name, so it cannot produce
        // a value at the partner's index.
        case ExprOp::ROPE:
            throw std::runtime_error(
                "Nested RoPE inside a suffixed peer expression is not supported; materialize the inner RoPE first.");
        case ExprOp::VIEW_BWD:
            throw std::runtime_error(
                "strided_view_backward is index-aware and is only supported by the scalar flat fused emitter.");
        case ExprOp::RAGGED_VALUEWISE_EXTENT:
        case ExprOp::RESHAPE:
        case ExprOp::UNSQ:
        case ExprOp::SQZ:
            checkOperand(expr, node.lhs);
            emitScalarAliasNodeSuffixed(out, expr, i, node.lhs, suffix, indent);
            return;
        case ExprOp::VIEW:
        case ExprOp::TAKE_ALONG_AXIS: {
            std::unordered_set<std::string> declared;
            // The caller's suffix comes first, so the helpers of a partner copy differ from those
            // of the plain copy of the same node. No broadcast group is passed here, unlike in
            // emitScalarNode.
            const std::string mapped = suffix + (node.op == ExprOp::VIEW ? "_svnode" : "_takenode") + std::to_string(i);
            const std::string w = emitScalarValueAtIndex(out, expr, i, indexVariable, mapped, indent, declared, nullptr);
            writeLine(out, indent, V, name, castScalarExpr(w, V, V));
            return;
        }
        default:
            break;
    }
    if (const uint32_t source = binaryAliasOperand(expr, node); source != kNoExprNode) {
        emitScalarAliasNodeSuffixed(out, expr, i, source, suffix, indent);
        return;
    }
    if (!Expression::isUnaryOp(node.op) && !Expression::isBinaryOp(node.op) && node.op != ExprOp::WHERE)
        throw std::runtime_error("Unsupported op in suffixed fused stage emitter. " +
                                 std::to_string(static_cast<unsigned>(node.op)));
    writeLine(out, indent, V, name, emitElementwiseNodeValue(node, [&](uint32_t operand, DataType wanted) {
                  checkOperand(expr, operand);
                  return emitResolvedScalarValueExprSuffixed(expr, operand, wanted, suffix);
              }));
}

// Scatters a view's gradient back to its source, written as a lookup per source element: work out
// which view element reads this storage position, then take the gradient there, or zero if none
// does. With view dimensions {2, 3}, strides {4, 1} and offset 1, source index 6 leaves 5, giving
// coordinates (1, 1) and view element 1 * 3 + 1 = 4. Index 4 leaves 3, giving coordinate 3 on an
// axis of size 3, so its value is zero.
void emitScalarStridedViewBackwardNode(std::ostream &out, const PhysicalExpression &expr, uint32_t i,
                                       const std::string &I, const SpecializedBroadcastGroup *group) {
    const ExprNode &node = expr.nodes.at(i);
    const uint32_t g = node.lhs;
    if (g >= expr.nodes.size())
        throw std::runtime_error("strided_view_backward node has invalid lhs.");
    if (node.view_dims.empty() || node.view_dims.size() != node.view_strides.size())
        throw std::runtime_error("strided_view_backward requires view dimensions and strides with the same non-zero rank.");
    if (node.fill_dims.empty())
        throw std::runtime_error("strided_view_backward requires non-empty source dimensions.");
    const std::string k = std::to_string(i);
    const std::string inView = "view_bw_in_view_" + k, residual = "view_bw_residual_" + k, linear = "view_bw_linear_" + k;
    const auto coordinate = [&](uint64_t a) { return "coord_" + k + "_" + std::to_string(a); };
    const size_t rank = node.view_dims.size();
    out << I << "bool " << inView << " = true;\n";
    out << I << "unsigned long long " << residual << " = static_cast<unsigned long long>(idx);\n";
    // The residual is unsigned, so subtracting an offset larger than it would wrap to a huge
    // index. Elements before the offset are marked as outside the view instead.
    if (const uint64_t offset = node.view_element_offset; offset != 0) {
        out << I << "if (" << residual << " < " << offset << "ULL) {\n"
            << I << "  " << inView << " = false;\n"
            << I << "} else {\n"
            << I << "  " << residual << " -= " << offset << "ULL;\n"
            << I << "}\n";
    }
    // Strides become divisors in the kernel, so zero is refused while generating. Coordinates are
    // declared up front because they are assigned inside conditional blocks and read after them.
    for (size_t a = 0; a < rank; ++a) {
        if (node.view_dims[a] == 0 || node.view_strides[a] == 0)
            throw std::runtime_error("strided_view_backward dimensions and strides must be non-zero.");
        out << I << "unsigned long long " << coordinate(a) << " = 0ULL;\n";
    }
    // Peeling off coordinates by division needs larger strides first. With strides {4, 1} and
    // residual 5, starting at stride 1 would give coordinate 5 and wrongly reject the element.
    for (uint64_t a : stridedViewBackwardStorageAxisOrder(node)) {
        const uint64_t s = node.view_strides[a], d = node.view_dims[a];
        out << I << "if (" << inView << ") {\n"
            << I << "  " << coordinate(a) << " = " << residual << " / " << s << "ULL;\n"
            << I << "  if (" << coordinate(a) << " >= " << d << "ULL) {\n"
            << I << "    " << inView << " = false;\n"
            << I << "  } else {\n"
            << I << "    " << residual << " -= " << coordinate(a) << " * " << s << "ULL;\n"
            << I << "  }\n"
            << I << "}\n";
    }
    // A remainder means the position lies in a gap between view elements. With strides {4, 2} and
    // offset 0, source index 1 gives coordinates (0, 0) and leaves 1, so it gets zero.
    out << I << "if (" << residual << " != 0ULL) " << inView << " = false;\n";
    out << I << "unsigned long long " << linear << " = 0ULL;\n";
    // Rebuilds the row-major index in the view's logical axis order, which can differ from the
    // storage order used to extract the coordinates.
    for (size_t a = 0; a < rank; ++a)
        out << I << linear << " = " << linear << " * " << node.view_dims[a] << "ULL + " << coordinate(a) << ";\n";
    const std::string suffix = "_svbw" + k;
    std::string w;
    // With a group, the gradient expression is mapped from the view's dimensions to each child's
    // own dimensions, so broadcast children are indexed correctly; that needs one dimension entry
    // per node. Without a group, it is read directly at the flat view index.
    if (group != nullptr) {
        if (group->nodeDims.size() != expr.nodes.size())
            throw std::runtime_error("strided_view_backward requires per-node dimensions for broadcast-aware child emission.");
        uint64_t counter = 0;
        w = emitIndexMappedScalarValue(out, expr, *group, g, linear, node.view_dims, suffix, false, I, counter);
    } else {
        std::unordered_set<std::string> declared;
        w = emitScalarValueAtIndex(out, expr, g, linear, suffix, I, declared, nullptr);
    }
    // The selection is made on the final value, after the gradient's definitions have been written
    // above it. Both arms are cast to the node's type, so the zero matches the gradient.
    const DataType V = emittedScalarNodeValueDType(node);
    out << I << "const " << scalarStorageType(V) << " t" << k << " = " << inView << " ? "
        << castScalarExpr(w, emittedScalarNodeValueDType(expr.nodes[g]), V) << " : "
        << castScalarExpr("0.0f", DataType::FP32, V) << ";\n";
}

}  // namespace VexaImplementation
