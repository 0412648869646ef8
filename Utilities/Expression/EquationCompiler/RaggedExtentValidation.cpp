// Ragged run-time extent consumers; see Note [Ragged extent consumers].
#include "Utilities/Expression/EquationCompiler/RaggedExtentValidation.h"

#include <optional>
#include <stdexcept>
#include <vector>

namespace VexaImplementation {

namespace {

// What is known about one node's result during the pass. The default value means an ordinary
// result without a ragged extent, and consume() returns a state to it.
struct ExtentState {
    bool carriesExtent = false;
    // Input slot of the row offsets. It is empty when the carrier's offsets are not an input node,
    // and it may still hold the first slot seen after a conflict, so it must be read together with
    // ambiguous.
    std::optional<uint32_t> rowPartition;
    // Once set, merging further parents does not clear it; consume() does.
    bool ambiguous = false;
};

constexpr const char *kUnsupported =
    "an expression carrying ragged runtime extent reached an unsupported operation; use an explicit ragged "
    "operation or adapter.";

// Being noreturn, it can end a switch case without a break and lets the checks below use a value
// right after testing it.
[[noreturn]] void fail(const char *message) { throw std::runtime_error(message); }

// Walks the nodes once and keeps one ExtentState per node. visit() creates a mark or merges the
// marks of the parents, then hands a marked node to the check for its op. That check throws,
// clears the mark, or leaves it for the node's users.
class Validator {
   public:
    // The states are allocated in full here and the vector is not resized later, so the reference
    // visit() holds stays valid while other entries are read.
    explicit Validator(const PhysicalExpression &expr) : expr(expr), states(expr.nodes.size()) {}

    // Index order matters: a node's state is final before any later node merges it.
    void run() {
        for (uint32_t index = 0; index < expr.nodes.size(); ++index)
            visit(index);
    }

   private:
    const ExprNode &node(uint32_t index) const { return expr.nodes[index]; }
    bool valid(uint32_t index) const { return index != kNoExprNode && index < expr.nodes.size(); }
    bool isInput(uint32_t index) const { return valid(index) && node(index).op == ExprOp::IN; }
    // Meaningful for nodes already visited; mergeParents enforces this for the operands the checks
    // ask about.
    bool carries(uint32_t index) const { return valid(index) && states[index].carriesExtent; }

    // A RAGGED_VALUEWISE_EXTENT whose offsets are an input node: its partition slot.
    std::optional<uint32_t> directExtentSlot(uint32_t index) const {
        // Accepts the extent node itself and does not look through other operations. An
        // element-wise result still carries the partition in its state but gives no slot here, so
        // consumers that need a direct operand refuse it.
        if (!valid(index) || node(index).op != ExprOp::RAGGED_VALUEWISE_EXTENT || !isInput(node(index).rhs))
            return std::nullopt;
        return node(node(index).rhs).input_slot;
    }

    // An ambiguous state matches no slot, even if a leftover rowPartition happens to equal it.
    bool partitionIs(const ExtentState &state, uint32_t slot) const {
        return !state.ambiguous && state.rowPartition.has_value() && *state.rowPartition == slot;
    }

    // Clears the mark, so users of this node see its result as an ordinary one.
    static void consume(ExtentState &state) { state = ExtentState{}; }

    // Joins the states of all operands into the node's own state. Unmarked operands add nothing,
    // so one marked operand is enough to mark the result.
    void mergeParents(uint32_t index, ExtentState &state) {
        const ExprNode &n = node(index);
        // These are the operand fields through which a mark can arrive. An operand field added to
        // ExprNode must be listed here too, or a ragged value passed through it would go
        // unnoticed.
        std::vector<uint32_t> parents = {n.lhs,
                                         n.rhs,
                                         n.aux,
                                         n.alpha_node,
                                         n.beta_node,
                                         n.matmul_epilogue_aux,
                                         n.rope_effective_sequence_length_node,
                                         n.rope_position_ids_node,
                                         n.attention_seq_len_q_node,
                                         n.attention_seq_len_kv_node,
                                         n.attention_ragged_offset_q_node,
                                         n.attention_ragged_offset_kv_node,
                                         n.attention_page_table_k_node,
                                         n.attention_page_table_v_node,
                                         n.attention_dropout_seed_node,
                                         n.attention_dropout_offset_node};
        // A kernel node keeps its operands in a list of variable length, apart from the fixed
        // fields.
        if (n.op == ExprOp::CUDA_KERNEL)
            parents.insert(parents.end(), n.cuda_kernel_input_nodes.begin(), n.cuda_kernel_input_nodes.end());
        for (const uint32_t parent : parents) {
            if (parent == kNoExprNode)
                continue;
            // Operands precede their users: a later index is no parent this pass has seen.
            if (parent >= index)
                fail("ragged runtime extent consumer references an out-of-range parent node.");
            const ExtentState &from = states[parent];
            if (!from.carriesExtent)
                continue;
            state.carriesExtent = true;
            // Parents with slots 2 and 2 merge to slot 2. With slots 2 and 5, the second parent
            // sets ambiguous and rowPartition stays 2. An ambiguous parent makes the result
            // ambiguous whatever the others carry.
            if (from.ambiguous || !from.rowPartition.has_value() ||
                (state.rowPartition.has_value() && *state.rowPartition != *from.rowPartition)) {
                state.ambiguous = true;
            } else {
                state.rowPartition = from.rowPartition;
            }
        }
    }

    // The slot comes from the direct extent operand, while the state covers all operands, so
    // comparing them also refuses a second partition that arrived by another operand.
    void checkSoftmax(const ExprNode &n, ExtentState &state) {
        const std::optional<uint32_t> slot = directExtentSlot(n.lhs);
        if (!slot.has_value())
            fail(kUnsupported);
        if (!partitionIs(state, *slot))
            fail("ragged Softmax received ambiguous row-partition metadata.");
        if (n.softmax_mode != 1)
            fail("ordinary ragged Softmax must normalize the final trailing dimension in CHANNEL mode.");
        consume(state);
    }

    // Accepts a marked product when it was built as packed and its capacity and partition agree
    // with the extent operand that supplies its rows.
    void checkPackedMatmul(const ExprNode &n, ExtentState &state) {
        if (n.matmul_packed_row_binding == MatmulPackedRowBinding::None || n.matmul_packed_row_capacity == 0)
            fail("an expression carrying ragged runtime extent reached a non-packed MATMUL/GEMM stage.");
        if (state.ambiguous || !state.rowPartition.has_value())
            fail("packed MATMUL received ambiguous ragged row-partition metadata.");
        const std::optional<uint32_t> lhsSlot = directExtentSlot(n.lhs);
        const std::optional<uint32_t> rhsSlot = directExtentSlot(n.rhs);
        uint32_t extent = kNoExprNode;
        // The binding names the operand whose rows are packed, and that operand must be a direct
        // extent. A direct extent on the other side does not stand in for it.
        switch (n.matmul_packed_row_binding) {
            case MatmulPackedRowBinding::RowsOfA:
                extent = lhsSlot ? n.lhs : kNoExprNode;
                break;
            case MatmulPackedRowBinding::RowsOfB:
                extent = rhsSlot ? n.rhs : kNoExprNode;
                break;
            default:
                // For the remaining bindings either side may supply the partition, and lhs is
                // preferred when both are direct extents.
                extent = lhsSlot ? n.lhs : (rhsSlot ? n.rhs : kNoExprNode);
                break;
        }
        if (extent == kNoExprNode)
            fail("packed MATMUL must receive its row partition through a direct RAGGED_VALUEWISE_EXTENT operand.");
        // The dereference relies on extent having been chosen only where directExtentSlot returned
        // a value. The capacity must match exactly: an extent of 4096 values does not fit a
        // product packed for 2048, nor the reverse.
        if (*directExtentSlot(extent) != *state.rowPartition ||
            node(extent).ragged_runtime_max_active_values != n.matmul_packed_row_capacity)
            fail("packed MATMUL row-partition metadata does not match its packed row capacity.");
        // The test above looked at one operand. With two direct extents, the extent source, batch
        // size and capacity must be compared as well, because ExtentState records the slot alone.
        if (lhsSlot && rhsSlot) {
            const ExprNode &a = node(n.lhs), &b = node(n.rhs);
            if (*lhsSlot != *rhsSlot || a.ragged_runtime_extent_source != b.ragged_runtime_extent_source ||
                a.ragged_runtime_batch_size != b.ragged_runtime_batch_size ||
                a.ragged_runtime_max_active_values != b.ragged_runtime_max_active_values)
                fail("packed MATMUL operands carry different row partitions.");
        }
        consume(state);
    }

    // Shared by the packed RMSNorm and LayerNorm forms and the RMSNorm backward forms. The caller
    // passes the capacity field of its own op and the two messages; the feature operand is lhs in
    // each case.
    void checkPackedNorm(const ExprNode &n, ExtentState &state, uint64_t capacity, const char *operandMessage,
                         const char *capacityMessage) {
        const std::optional<uint32_t> slot = directExtentSlot(n.lhs);
        if (!slot.has_value() || !partitionIs(state, *slot))
            fail(operandMessage);
        // Zero means the norm was not built as packed, so it is refused even if the extent's own
        // capacity were zero too.
        if (capacity == 0 || capacity != node(n.lhs).ragged_runtime_max_active_values)
            fail(capacityMessage);
        consume(state);
    }

    // The values may come through any marked operand, but the merged partition must be the slot of
    // the offsets this node itself uses.
    void checkSegmented(const ExprNode &n, ExtentState &state) {
        if (n.ragged_runtime_batch_size == 0 || n.ragged_runtime_max_active_values == 0 ||
            n.ragged_runtime_elements_per_value == 0)
            fail("a segmented operation consuming ragged valuewise output is missing ragged runtime-extent metadata.");
        // The scan and the plain reductions keep their offsets in rhs. The backward forms that
        // reach this check use rhs for another operand and keep the offsets in aux.
        const bool offsetsInRhs = n.op == ExprOp::SEGMENTED_SCAN || n.op == ExprOp::SEGMENTED_REDUCE_SUM ||
                                  n.op == ExprOp::SEGMENTED_REDUCE_MIN || n.op == ExprOp::SEGMENTED_REDUCE_MAX ||
                                  n.op == ExprOp::SEGMENTED_REDUCE_MEAN;
        const uint32_t offsets = offsetsInRhs ? n.rhs : n.aux;
        if (!isInput(offsets) || !partitionIs(state, node(offsets).input_slot))
            fail("a ragged segmented operation received values carrying a different or non-canonical row partition.");
        const bool reduces = n.op == ExprOp::SEGMENTED_REDUCE_SUM || n.op == ExprOp::SEGMENTED_REDUCE_MIN ||
                             n.op == ExprOp::SEGMENTED_REDUCE_MAX || n.op == ExprOp::SEGMENTED_REDUCE_MEAN;
        // A reduction leaves one result per row, so the extent ends here. Scans and the backward
        // forms still produce one result per value and keep the mark for their users.
        if (reduces)
            consume(state);
    }

    // The gradient dO, held in alpha_node, is the operand that may carry the mark. Its own state
    // is compared with the query offsets, not the merged one, and lhs, rhs and aux must be
    // unmarked. The bias in beta_node is tested when the node uses a bias.
    void checkAttentionBackward(const ExprNode &n, ExtentState &state) {
        if (!n.attention_use_ragged_offsets)
            fail(kUnsupported);
        const uint32_t dO = n.alpha_node;
        const bool valid = carries(dO) && isInput(n.attention_ragged_offset_q_node) &&
                           partitionIs(states[dO], node(n.attention_ragged_offset_q_node).input_slot) &&
                           !carries(n.lhs) && !carries(n.rhs) && !carries(n.aux) &&
                           !(n.attention_use_bias && carries(n.beta_node));
        if (!valid)
            fail("ragged Attention backward dO must be the only implicit ragged extent and must carry the same row "
                 "partition as the query/output domain.");
        consume(state);
    }

    // The order of steps matters: extent nodes create their mark and return, other nodes merge
    // first, ragged Softmax backward is checked whether marked or not, and unmarked nodes leave
    // before the switch.
    void visit(uint32_t index) {
        const ExprNode &n = node(index);
        ExtentState &state = states[index];
        // An extent node starts a new partition from its own offsets in rhs and does not inherit
        // one from its operands. Offsets computed by another node have no input slot to compare,
        // so the mark is ambiguous from the start.
        if (n.op == ExprOp::RAGGED_VALUEWISE_EXTENT) {
            state.carriesExtent = true;
            if (isInput(n.rhs))
                state.rowPartition = node(n.rhs).input_slot;
            else
                state.ambiguous = true;
            return;
        }
        mergeParents(index, state);

        // Handled ahead of the early return because its offsets, metadata and mode are required
        // even when dY carries no mark. The partition is compared just when dY does carry one.
        if (n.op == ExprOp::RAGGED_SOFTMAX_BWD) {
            if (!isInput(n.aux))
                fail("ragged Softmax backward requires canonical offsets.");
            if (n.ragged_runtime_batch_size == 0 || n.ragged_runtime_max_active_values == 0 ||
                n.ragged_runtime_elements_per_value == 0)
                fail("ragged Softmax backward is missing canonical row-partition metadata.");
            if (state.carriesExtent && !partitionIs(state, node(n.aux).input_slot))
                fail("ragged Softmax backward dY carries a different or ambiguous row partition.");
            if (n.softmax_mode != 1)
                fail("ragged Softmax backward requires CHANNEL mode.");
            consume(state);
            return;
        }
        if (!state.carriesExtent) {
            // Backward-filter is refused when neither operand is marked; the case in the switch
            // then refuses it when just one of them is.
            if (n.op == ExprOp::RAGGED_CONV1D_CAUSAL_BWD_FILTER)
                fail("ragged Conv1D backward-filter requires retained ragged extents on both X and dY.");
            return;
        }

        switch (n.op) {
            case ExprOp::SOFTMAX:
                return checkSoftmax(n, state);
            case ExprOp::MATMUL:
            case ExprOp::GEMM:
                return checkPackedMatmul(n, state);
            case ExprOp::RMSNORM:
                return checkPackedNorm(n, state, n.rms_norm_packed_row_capacity,
                                       "packed RMSNorm must receive its row partition through a direct "
                                       "RAGGED_VALUEWISE_EXTENT feature operand.",
                                       "packed RMSNorm row-partition metadata does not match its packed row capacity.");
            case ExprOp::LAYERNORM:
                return checkPackedNorm(
                    n, state, n.layer_norm_packed_row_capacity,
                    "packed LayerNorm must receive its row partition through a direct RAGGED_VALUEWISE_EXTENT feature "
                    "operand.",
                    "packed LayerNorm row-partition metadata does not match its packed row capacity.");
            case ExprOp::RMSNORM_BW_X:
            case ExprOp::RMSNORM_BW_SCALE:
                // Tested here so that a backward norm that is not packed gets the general message
                // instead of the capacity mismatch from checkPackedNorm.
                if (n.rms_norm_packed_row_capacity == 0)
                    fail(kUnsupported);
                return checkPackedNorm(n, state, n.rms_norm_packed_row_capacity,
                                       "packed RMSNorm backward must receive its row partition through a direct "
                                       "RAGGED_VALUEWISE_EXTENT x operand.",
                                       "packed RMSNorm backward row-partition metadata does not match its packed row "
                                       "capacity.");
            // The filter is lhs, dY is rhs and the offsets are aux. The result is cleared like any
            // consumed value, so later ragged consumers need a new extent node around it.
            case ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA: {
                const uint32_t dY = n.rhs;
                const bool valid = carries(dY) && states[dY].rowPartition.has_value() && !states[dY].ambiguous &&
                                   !carries(n.lhs) && isInput(n.aux) && !carries(n.aux) &&
                                   node(n.aux).input_slot == *states[dY].rowPartition;
                if (!valid)
                    fail("ragged Conv1D backward-data dY must be the only implicit ragged extent and must carry the same "
                         "row partition as the explicit offsets input.");
                consume(state);
                return;
            }
            // X is lhs and dY is rhs. Each is compared with the offsets separately, so the two
            // also agree with each other. The filter gradient has no rows, hence the mark ends
            // here.
            case ExprOp::RAGGED_CONV1D_CAUSAL_BWD_FILTER: {
                const auto unambiguous = [&](uint32_t operand) {
                    return carries(operand) && !states[operand].ambiguous && states[operand].rowPartition.has_value();
                };
                const bool valid = unambiguous(n.lhs) && unambiguous(n.rhs) && isInput(n.aux) && !carries(n.aux) &&
                                   node(n.aux).input_slot == *states[n.lhs].rowPartition &&
                                   node(n.aux).input_slot == *states[n.rhs].rowPartition;
                if (!valid)
                    fail("ragged Conv1D backward-filter X and dY must both carry the same unambiguous row partition as "
                         "the explicit offsets input.");
                consume(state);
                return;
            }
            case ExprOp::SEG_SCAN_MIN_BW:
            case ExprOp::SEG_SCAN_MAX_BW:
            case ExprOp::SEGMENTED_SCAN:
            case ExprOp::SEGMENTED_REDUCE_SUM:
            case ExprOp::SEGMENTED_REDUCE_MIN:
            case ExprOp::SEGMENTED_REDUCE_MAX:
            case ExprOp::SEGMENTED_REDUCE_MEAN:
            case ExprOp::SEG_REDUCE_MIN_BW:
            case ExprOp::SEG_REDUCE_MAX_BW:
                return checkSegmented(n, state);
            case ExprOp::ATTN_BW_Q:
            case ExprOp::ATTN_BW_K:
            case ExprOp::ATTN_BW_V:
            case ExprOp::ATTN_BW_BIAS:
                return checkAttentionBackward(n, state);
            case ExprOp::BROADCAST_TO:
                // fail() does not return, so control cannot run on into the cases below.
                fail("BROADCAST_TO may not consume a value carrying ragged runtime extent; use SEGMENTED_BROADCAST for "
                     "ragged row-wise expansion.");
            case ExprOp::ROPE:
            case ExprOp::VIEW:
            case ExprOp::TRANSPOSE:
            case ExprOp::TAKE_ALONG_AXIS:
                fail(kUnsupported);
            default:
                // An op without a case above is judged by its enum value: 77 and higher are
                // refused, lower ones keep their merged state and pass the mark on. Renumbering
                // ExprOp therefore changes which operations let a ragged value through.
                if (static_cast<uint16_t>(n.op) >= 77)
                    fail(kUnsupported);
                return;  // element-wise and layout operations pass the extent on
        }
    }

    // Held by reference, so the expression must outlive the validator; the function below uses it
    // as a temporary within one call.
    const PhysicalExpression &expr;
    std::vector<ExtentState> states;
};

}  // namespace

void validateRaggedRuntimeExtentConsumers(const PhysicalExpression &expr) { Validator(expr).run(); }

}  // namespace VexaImplementation
