// The attention stage compilers: the operand counts, auxiliary inputs and element types the attention
// library accepts, and the experimental paths behind their switches.
#include "Utilities/Expression/EquationCompiler/AttentionStageBuilders.h"
#include "Utilities/Expression/EquationCompiler/CompiledAttentionPlans.h"
#include "Utilities/Expression/EquationCompiler/DedicatedStageChecks.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Accepts either FP8 format. That the operands share one format is a separate test in
// compileAttention, so E4M3 mixed with E5M2 passes here and is refused there.
bool isFp8(DataType dtype) { return dtype == DataType::FP8_E4M3 || dtype == DataType::FP8_E5M2; }

// The operand checks of one direction; `word` ("Attention" or "Attention-backward") begins every message.
class AttentionOperands {
   public:
    // The parameter has been moved from by the time the prefix is built, so the prefix must read
    // the member through this->word.
    AttentionOperands(const PhysicalExpression &expr, std::string word)
        : expr(expr), word(std::move(word)), prefix(this->word + " stage ") {}

    // Returns the stored type of a leaf, not its output type. The dereference depends on
    // requireLocalInputOperand returning only leaves whose stored type is set. Callers also use it
    // purely for its checks, as with the bias.
    DataType local(uint32_t index, const char *name) const {
        return *requireLocalInputOperand(expr, index, prefix, name).input_tensor_dtype;
    }

    // A pair switched on by one flag: both present, both local inputs, both of an accepted type.
    void pair(uint32_t first, uint32_t second, const char *firstName, const char *secondName, const char *missing,
              bool (*accepted)(DataType), const char *refused) const {
        // Both message parts passed in begin with a space, because they are joined directly to the
        // direction word.
        if (first == kNoExprNode || second == kNoExprNode)
            throw std::runtime_error(word + missing);
        // The first operand is looked up and tested before the second, so when both are wrong the
        // error concerns the first.
        if (!accepted(local(first, firstName)) || !accepted(local(second, secondName)))
            throw std::runtime_error(word + refused);
    }

    // Does not go through pair, because the seed and offset may be runtime scalars as well as
    // tensors, and the type of a runtime scalar is not in input_tensor_dtype.
    void dropout(const ExprNode &node) const {
        // Written as a negated comparison so that it is the exact opposite of the test that binds
        // and counts the pair. A NaN probability therefore also means no dropout inputs.
        if (!(node.attention_dropout_probability > 0.0f))
            return;
        if (node.attention_dropout_seed_node == kNoExprNode || node.attention_dropout_offset_node == kNoExprNode)
            throw std::runtime_error(word + " node marked as using dropout but is missing seed/offset inputs.");
        // Finds the type of one leaf after checking its index and op. The captures are by
        // reference, which is fine because the lambda is used only within this call.
        const auto scalar = [&](uint32_t index, const std::string &name) {
            if (index >= expr.nodes.size())
                throw std::runtime_error(prefix + name + " input index is out of range.");
            const ExprNode &leaf = expr.nodes[index];
            if (leaf.op != ExprOp::IN && leaf.op != ExprOp::TRIN)
                throw std::runtime_error(prefix + name + " input must be a local INPUT or TENSOR_RUNTIME_SCALAR node.");
            // A tensor leaf is judged by what it stores and a TRIN leaf by its output type,
            // matching the fields that forceAttentionDropoutLocalInputDType fills for each.
            const std::optional<DataType> dtype = leaf.op == ExprOp::IN ? leaf.input_tensor_dtype : leaf.output_dtype;
            if (!dtype.has_value())
                throw std::runtime_error(prefix + name + " input missing resolved dtype.");
            return *dtype;
        };
        if (scalar(node.attention_dropout_seed_node, "dropout_seed") != DataType::INT64 ||
            scalar(node.attention_dropout_offset_node, "dropout_offset") != DataType::INT64)
            throw std::runtime_error(word + " dropout seed/offset inputs must be INT64 tensors.");
    }

    void padding(const ExprNode &node) const {
        if (node.attention_use_padding_mask)
            pair(node.attention_seq_len_q_node, node.attention_seq_len_kv_node, "q_seq_len", "kv_seq_len",
                 " node marked as using padding mask but is missing q/kv sequence length inputs.", isInt32,
                 " padding-mask sequence length inputs must be INT32 tensors.");
    }

    // The accepted width is left open here because the row offsets keep the type they were stored
    // with, unlike the lengths and page tables, which are fixed to INT32.
    void ragged(const ExprNode &node) const {
        if (node.attention_use_ragged_offsets)
            pair(node.attention_ragged_offset_q_node, node.attention_ragged_offset_kv_node, "q_ragged_offsets",
                 "kv_ragged_offsets", " node marked as using ragged offsets but is missing q/kv ragged offset inputs.",
                 isRowOffsetsDType, " ragged row-partition inputs must be UINT32 or UINT64 tensors.");
    }

    // The forward compiler calls this without conditions. The backward compiler calls it only
    // after the support-surface switch has been checked.
    void paged(const ExprNode &node) const {
        if (node.attention_use_paged_kv_cache)
            pair(node.attention_page_table_k_node, node.attention_page_table_v_node, "page_table_k", "page_table_v",
                 " node marked as using paged KV cache but is missing page-table inputs.", isInt32,
                 " paged KV page-table inputs must be INT32 tensors.");
    }

   private:
    // Static, so that it can be passed to pair as a plain function pointer.
    static bool isInt32(DataType dtype) { return dtype == DataType::INT32; }

    const PhysicalExpression &expr;
    // Must stay declared before prefix: members are initialised in declaration order, and prefix
    // is built from this one.
    std::string word;
    std::string prefix;
};

// The number of inputs the optional groups add, apart from the FP8 scalars. With bias, padding
// mask and dropout it is 1 + 2 * 2 = 5, so a forward stage has 3 + 5 = 8 inputs and a backward one
// 4 + 5 = 9.
uint32_t auxiliaryInputCount(const ExprNode &node) {
    // The conditions must match those in bindAuxiliaryGroups one for one. A group bound there but
    // not counted here would make each stage that uses it fail its input count check.
    const uint32_t pairs = (node.attention_use_padding_mask ? 1 : 0) + (node.attention_use_ragged_offsets ? 1 : 0) +
                           (node.attention_use_paged_kv_cache ? 1 : 0) +
                           (node.attention_dropout_probability > 0.0f ? 1 : 0);
    return (node.attention_use_bias ? 1 : 0) + 2 * pairs;
}

// Gathers the settings that both directions hand to their plans. The values are matched to the
// fields of CompiledAttentionSettings by position, and several neighbours are flags, so two
// swapped entries would still compile. Without an explicit scale the value is stored as 0, so a
// leftover number on the node does not reach the plan.
CompiledAttentionSettings settingsOf(const ExprNode &node) {
    return {node.attention_q_layout,
            node.attention_k_layout,
            node.attention_v_layout,
            node.attention_o_layout,
            node.attention_mask_kind,
            node.attention_diagonal_left_bound,
            node.attention_diagonal_right_bound,
            node.attention_has_scale ? node.attention_scale : 0.0f,
            node.attention_has_scale,
            node.attention_use_alibi_mask,
            node.attention_use_bias,
            node.attention_use_padding_mask,
            node.attention_use_ragged_offsets,
            node.attention_ragged_query_max_sequence_length,
            node.attention_ragged_kv_max_sequence_length,
            node.attention_use_paged_kv_cache,
            node.attention_paged_kv_max_sequence_length,
            node.attention_dropout_probability};
}

// Like the test in buildAttentionBackwardStage, this needs the backward routes to be contiguous in
// ExprOp.
bool isAttentionBackwardRoute(ExprOp op) { return op >= ExprOp::ATTN_BW_Q && op <= ExprOp::ATTN_BW_BIAS; }

}  // namespace

// Checks the stage from the outside in: the output node, the number of inputs, each operand, then
// how the element types combine. The plan is created only after everything has passed, so a
// refused stage leaves nothing behind. The result holds settings and types, not tensors.
std::shared_ptr<CompiledAttention> EquationCompiler::compileAttention(const PhysicalExpression &expr) {
    const ExprNode &node = stageOutputNode(expr, "Attention");
    if (node.op != ExprOp::ATTENTION)
        throw std::runtime_error("Attention stage output node is not ATTENTION.");
    // The exact count catches both an absent and a surplus input. A plain node needs 3 inputs, one
    // with bias 4, and one with FP8 scaling and no other group 3 + 8 = 11.
    if (expr.inputs.size() != 3 + auxiliaryInputCount(node) + (node.attention_use_fp8_forward_scaling ? 8 : 0))
        throw std::runtime_error(
            "Attention stage input count mismatch for q/k/v plus optional bias, optional q/kv sequence lengths, "
            "optional ragged offsets, optional paged-KV page tables, optional dropout seed/offset, and optional FP8 "
            "scale/descale/amax tensors.");
    if (node.lhs == kNoExprNode || node.rhs == kNoExprNode || node.aux == kNoExprNode)
        throw std::runtime_error("Attention node is missing q/k/v inputs.");
    const AttentionOperands operands(expr, "Attention");
    const DataType q = operands.local(node.lhs, "q");
    const DataType k = operands.local(node.rhs, "k");
    const DataType v = operands.local(node.aux, "v");
    // The output type may still be unresolved here, as its presence is required only further down,
    // so it is tested before being read.
    const bool fp8Output = node.output_dtype.has_value() && isFp8(*node.output_dtype);
    // A single FP8 tensor among q, k, v and the output is enough to demand the scaling inputs.
    // Testing this before the general type rule gives the caller the message that names the right
    // entry point.
    if ((isFp8(q) || isFp8(k) || isFp8(v) || fp8Output) && !node.attention_use_fp8_forward_scaling)
        throw std::runtime_error("FP8 attention tensors require explicit FP8 forward scale/descale/amax inputs; use "
                                 "scaledDotProductAttentionFp8Forward().");
    if (node.attention_use_bias) {
        if (node.alpha_node == kNoExprNode)
            throw std::runtime_error("Attention node marked as using bias but is missing the bias input.");
        // Called for its checks alone. The bias must be a local input, but its type is not
        // compared with that of q, k and v.
        operands.local(node.alpha_node, "bias");
    }
    // Each of these returns at once when its group is off, so they can be called without looking
    // at the flags here.
    operands.padding(node);
    operands.ragged(node);
    operands.paged(node);
    operands.dropout(node);
    if (node.attention_use_fp8_forward_scaling) {
        // Pairs each index with the name used in its error messages. The names are the ones
        // buildAttentionStage uses when it forces these leaves to FP32.
        const std::pair<uint32_t, const char *> scalars[] = {
            {node.attention_descale_q_node, "descale_q"}, {node.attention_descale_k_node, "descale_k"},
            {node.attention_descale_v_node, "descale_v"}, {node.attention_descale_s_node, "descale_s"},
            {node.attention_scale_s_node, "scale_s"},     {node.attention_scale_o_node, "scale_o"},
            {node.attention_amax_s_node, "amax_s"},       {node.attention_amax_o_node, "amax_o"}};
        for (const auto &[index, name] : scalars) {
            if (index == kNoExprNode)
                throw std::runtime_error(std::string("Attention FP8 forward is missing required '") + name +
                                         "' scale/descale/amax input.");
            if (operands.local(index, name) != DataType::FP32)
                throw std::runtime_error(std::string("Attention FP8 scalar input '") + name +
                                         "' must be an FP32 tensor.");
        }
    }
    if (!node.output_dtype.has_value())
        throw std::runtime_error("Attention node missing resolved output_dtype.");
    if (!node.compute_dtype.has_value())
        throw std::runtime_error("Attention node missing resolved compute_dtype.");
    // This is the type the attention computes in, separate from the type its tensors are stored
    // in, which is limited further down.
    if (*node.compute_dtype != DataType::FP32)
        throw std::runtime_error("cuDNN attention expression stages require FP32 compute dtype.");
    const DataType output = *node.output_dtype;
    // Comparing the other three with q is enough, so the tests below need to look only at q to
    // know the type of all four.
    const bool identical = q == k && q == v && q == output;
    // With FP8 scaling on, the shared type must be FP8: E5M2 for all four passes, while E4M3
    // inputs with an E5M2 output do not. FP16 tensors with scaling switched on are refused as
    // well.
    if (node.attention_use_fp8_forward_scaling) {
        if (!isFp8(q) || !identical)
            throw std::runtime_error("FP8 attention forward requires q/k/v/output to use the same FP8 dtype in Vexa's "
                                     "experimental cuDNN path.");
    } else if (!identical || (q != DataType::FP16 && q != DataType::BF16)) {
        // Reached for mixed types and also for a uniform type outside the pair: FP32 throughout is
        // refused, BF16 throughout is accepted. No cast is added here, so the expression has to
        // contain it.
        throw std::runtime_error("non-FP8 attention requires q/k/v/output to use the same FP16 or BF16 dtype; insert "
                                 "explicit cast() nodes before attention instead of relying on hidden attention-stage "
                                 "conversion.");
    }
    // The settings are copied out of the node, so the plan does not depend on the expression
    // staying alive.
    return std::make_shared<CompiledAttention>(CompiledAttention{
        settingsOf(node), node.attention_use_fp8_forward_scaling, *node.compute_dtype, output, "vexa_expr_attention"});
}

// Follows the forward compiler, with dO as a fourth required operand and no FP8 path. It ends by
// recording which gradients the stage has to deliver, which the forward direction has no need for.
std::shared_ptr<CompiledAttentionBackward> EquationCompiler::compileAttentionBackward(const PhysicalExpression &expr) {
    const ExprNode &node = stageOutputNode(expr, "Attention-backward");
    if (!isAttentionBackwardRoute(node.op))
        throw std::runtime_error("Attention-backward stage output node is not an attention backward op.");
    // dO is always present, hence 4. With bias alone the count is 5, and with bias and ragged
    // offsets 4 + 1 + 2 = 7. FP8 scalars are not part of the sum, because the backward builder
    // does not bind them.
    if (expr.inputs.size() != 4 + auxiliaryInputCount(node))
        throw std::runtime_error(
            "Attention-backward stage input count mismatch for q/k/v/dO plus optional bias, optional q/kv sequence "
            "lengths, optional ragged offsets, optional paged-KV page tables, and optional dropout seed/offset.");
    if (node.lhs == kNoExprNode || node.rhs == kNoExprNode || node.aux == kNoExprNode || node.alpha_node == kNoExprNode)
        throw std::runtime_error("Attention-backward node is missing q/k/v/dO input(s).");
    if (node.op == ExprOp::ATTN_BW_BIAS && !node.attention_use_bias)
        throw std::runtime_error("Attention-backward dBias output requested for an unbiased attention node.");
    // Reads the environment again, so a stage built while the switch was on is still refused if it
    // is off by now.
    if (node.attention_use_bias && node.attention_use_ragged_offsets && !experimentalCudnnRaggedBiasBackwardProbeEnabled())
        throw std::runtime_error(
            "cuDNN primary SDPA backward does not support ragged offsets with additive bias; ragged additive bias is "
            "forward-only until a supported dBias/backward path is implemented. Set "
            "VEXA_EXPERIMENTAL_CUDNN_RAGGED_BIAS_BACKWARD=1 to bypass this guard for cuDNN support-surface probing "
            "only.");
    const AttentionOperands operands(expr, "Attention-backward");
    const DataType q = operands.local(node.lhs, "q");
    const DataType k = operands.local(node.rhs, "k");
    const DataType v = operands.local(node.aux, "v");
    // alpha_node is dO here, whereas in the forward compiler it is the bias. The bias of a
    // backward stage is read from beta_node below.
    const DataType gradient = operands.local(node.alpha_node, "dO");
    if (node.attention_use_bias) {
        if (node.beta_node == kNoExprNode)
            throw std::runtime_error("Attention-backward node marked as using bias but is missing the bias input.");
        operands.local(node.beta_node, "bias");
    }
    operands.padding(node);
    operands.ragged(node);
    operands.dropout(node);
    if (node.attention_use_paged_kv_cache) {
        // The switch is tested before the page tables, so with the path disabled the caller learns
        // that first and not about a fault in the tables.
        if (!experimentalCudnnAttentionSupportSurfaceProbeEnabled())
            throw std::runtime_error("Attention-backward with paged KV cache is not enabled; the paged KV path is "
                                     "inference-only until training semantics are defined.");
        operands.paged(node);
    }
    if (!node.compute_dtype.has_value())
        throw std::runtime_error("Attention-backward node missing resolved compute_dtype.");
    if (*node.compute_dtype != DataType::FP32)
        throw std::runtime_error("cuDNN attention-backward expression stages require FP32 compute dtype.");
    // Since q, k, v and dO must agree, checking q against FP16 and BF16 covers all four. FP8 is
    // refused here even though the forward direction can take it.
    if (q != k || q != v || q != gradient || (q != DataType::FP16 && q != DataType::BF16))
        throw std::runtime_error("attention backward requires q/k/v/dO to use the same FP16 or BF16 dtype; insert "
                                 "explicit cast() nodes outside attention instead of relying on hidden "
                                 "attention-stage conversion.");
    // The request flags are not part of this initialiser; the loop below sets them.
    auto plan = std::make_shared<CompiledAttentionBackward>(
        CompiledAttentionBackward{settingsOf(node), *node.compute_dtype, q, k, v, "vexa_expr_attention_backward"});
    // Looks at every node and not just the output node, so a stage that holds several routes has
    // each of its gradients recorded. Nodes ATTN_BW_Q and ATTN_BW_V together set dqRequested and
    // dvRequested and leave the other two alone. Or-ing keeps a flag set once a matching node has
    // been seen.
    for (const ExprNode &route : expr.nodes) {
        plan->dqRequested |= route.op == ExprOp::ATTN_BW_Q;
        plan->dkRequested |= route.op == ExprOp::ATTN_BW_K;
        plan->dvRequested |= route.op == ExprOp::ATTN_BW_V;
        plan->dbiasRequested |= route.op == ExprOp::ATTN_BW_BIAS;
    }
    // Keeps the rule that a returned plan asks for at least one gradient.
    if (!plan->dqRequested && !plan->dkRequested && !plan->dvRequested && !plan->dbiasRequested)
        throw std::runtime_error("Attention-backward stage has no authored logical gradient output routes.");
    return plan;
}

}  // namespace VexaImplementation
