// The attention stages; see Note [Attention stage inputs].
#include "Utilities/Expression/EquationCompiler/AttentionStageBuilders.h"

#include "Utilities/Expression/EquationCompiler/StageInputBinding.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// An unset variable comes back as a null pointer, which must be ruled out before strcmp reads it.
// Values such as "true", "01" or "1 " count as off.
bool environmentIsOne(const char *variable) {
    const char *value = std::getenv(variable);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// The texts of one direction's input step and presence checks.
struct AttentionTexts {
    // The first four texts belong to bind, which raises them for one operand at a time. The rest
    // are raised when a flag or a dropout probability asks for an operand whose node is
    // kNoExprNode.
    const char *outOfRange;
    const char *missingValue;
    const char *missingOutputDType;
    const char *missingActualDType;
    const char *missingBias;
    const char *missingSeqLen;
    const char *missingOffsets;
    const char *missingDropout;
};

// Both tables are filled by position, so a new text must take the same place in the struct and in
// each table. The address of this object matters too: bindAuxiliaryGroups compares against it to
// recognise the forward direction, so a copy would be treated as backward.
const AttentionTexts kForward{"Attention input node index out of range.",
                              "Missing value id for attention input.",
                              "Attention parent node missing resolved output_dtype.",
                              "Attention parent node missing resolved actual input dtype.",
                              "Attention node marked as using bias but missing bias input.",
                              "Attention node marked as using padding mask but missing q/kv sequence length inputs.",
                              "Attention node marked as using ragged offsets but missing q/kv ragged offset inputs.",
                              "Attention node marked as using dropout but missing seed/offset inputs."};
const AttentionTexts kBackward{
    "Attention-backward input node index out of range.",
    "Missing value id for attention-backward input.",
    "Attention-backward parent node missing resolved output_dtype.",
    "Attention-backward parent node missing resolved actual input dtype.",
    "Attention-backward node marked as using bias but missing bias input.",
    "Attention-backward node marked as using padding mask but missing q/kv sequence length inputs.",
    "Attention-backward node marked as using ragged offsets but missing q/kv ragged offset inputs.",
    "Attention-backward node marked as using dropout but missing seed/offset inputs."};

// Copies operands of the planned expression into one stage, one leaf per call. The methods are
// const but still change the stage, which is held by reference, so the order of calls decides the
// order of the stage's inputs. The expression, value ids, texts and stage must all outlive the
// binder.
class AttentionStageBinder {
   public:
    AttentionStageBinder(const PhysicalExpression &expr, const StageValueIds &valueIds, const AttentionTexts &texts,
                         PhysicalExecutionStage &stage)
        : expr(expr), valueIds(valueIds), texts(texts), stage(stage) {}

    // Turns a node index of the planned expression into the index of a new leaf in stage.expr. The
    // two numberings are unrelated, so a returned index may only be used with the stage's own
    // nodes.
    uint32_t bind(uint32_t global) const {
        if (global >= expr.nodes.size())
            throw std::runtime_error(texts.outOfRange);
        const ExprNode &parent = expr.nodes[global];
        const bool runtimeScalar = parent.op == ExprOp::TRIN;
        uint32_t valueId = 0;
        std::optional<DataType> actual;
        // Inputs and runtime scalars already have a slot in the planned expression, and that slot
        // serves as the value id. An IN leaf gives its stored tensor type, while a TRIN gives its
        // output type.
        if (parent.op == ExprOp::IN || runtimeScalar) {
            valueId = parent.input_slot;
            actual = runtimeScalar ? parent.output_dtype : parent.input_tensor_dtype;
        } else {
            // Any other node is a computed result, so its value id must already have been recorded
            // in valueIds when this stage is built. Its output type is also the type the stage
            // receives.
            const auto found = valueIds.find(global);
            if (found == valueIds.end())
                throw std::runtime_error(texts.missingValue);
            valueId = found->second;
            actual = parent.output_dtype;
        }
        if (!parent.output_dtype.has_value())
            throw std::runtime_error(texts.missingOutputDType);
        // Can only fail for an IN node without a stored type: in the other two cases the actual
        // type is the output type, which was checked just above.
        if (!actual.has_value())
            throw std::runtime_error(texts.missingActualDType);
        LocalInputDTypes dtypes = copiedLocalInputDTypes(parent, *actual);
        // A runtime scalar has no stored tensor type, so that entry is cleared.
        // AttentionOperands::dropout accordingly reads the type of a TRIN leaf from output_dtype.
        if (runtimeScalar)
            dtypes.input.reset();
        // The input kind and the leaf's op follow the same test, so they cannot disagree. A TRIN
        // stays a runtime scalar inside the stage, while a computed parent becomes a plain IN
        // leaf, whatever op produced it.
        return appendStageInput(stage, valueId, stageArgName(nextStageSlot(stage)),
                                runtimeScalar ? NamedInput::Kind::TENSOR_RUNTIME_SCALAR : NamedInput::Kind::TENSOR,
                                runtimeScalar ? ExprOp::TRIN : ExprOp::IN, dtypes);
    }

    // Binds a pair whose presence was checked as a pair, then forces both.
    void bindPair(uint32_t first, uint32_t second, uint32_t &localFirst, uint32_t &localSecond, const char *missing,
                  void (*force)(PhysicalExpression &, uint32_t, const std::string &), const char *firstName,
                  const char *secondName) const {
        // One absent half is enough to refuse the pair. A null text skips this test, and the
        // indices then go to bind as they are.
        if (missing != nullptr && (first == kNoExprNode || second == kNoExprNode))
            throw std::runtime_error(missing);
        // The first of the pair takes the earlier input slot. The results are written through
        // references, which the callers point at fields of the stage's root node.
        localFirst = bind(first);
        localSecond = bind(second);
        // Forcing needs the local indices, so it comes after binding. It changes the leaves in
        // stage.expr and leaves the types in the planned expression as they were.
        force(stage.expr, localFirst, firstName);
        force(stage.expr, localSecond, secondName);
    }

   private:
    const PhysicalExpression &expr;
    const StageValueIds &valueIds;
    const AttentionTexts &texts;
    PhysicalExecutionStage &stage;
};

// The shared range check of the four forcing functions. Each passes a text ending in "for ", so
// the operand's name completes the message. The returned reference points into expr.nodes and must
// not be kept across an append to that vector.
ExprNode &forcedLeaf(PhysicalExpression &expr, uint32_t local, const std::string &name, const char *outOfRange) {
    if (local >= expr.nodes.size())
        throw std::runtime_error(outOfRange + name + ".");
    return expr.nodes[local];
}

// Leaves input_tensor_dtype to the caller, because the rule for it differs: lengths and FP8
// scalars overwrite it, row offsets keep it, and a dropout TRIN leaf does not get one.
void setAllButStored(ExprNode &leaf, DataType dtype) {
    leaf.output_dtype = dtype;
    leaf.compute_dtype = dtype;
    leaf.backward_output_dtype = dtype;
    leaf.backward_compute_dtype = dtype;
}

// The auxiliary groups shared by both directions, bound in slot order into `root`.
void bindAuxiliaryGroups(const AttentionStageBinder &binder, const ExprNode &source, const AttentionTexts &texts,
                         ExprNode &root) {
    // The root starts as a copy of the source node, so these fields still hold indices of the
    // planned expression. Clearing them first keeps a group that is switched off from leaving such
    // an index in the stage, where it would name an unrelated node or none.
    root.attention_seq_len_q_node = root.attention_seq_len_kv_node = kNoExprNode;
    root.attention_ragged_offset_q_node = root.attention_ragged_offset_kv_node = kNoExprNode;
    root.attention_page_table_k_node = root.attention_page_table_v_node = kNoExprNode;
    root.attention_dropout_seed_node = root.attention_dropout_offset_node = kNoExprNode;
    // The order of these four blocks is the slot order. For example, a forward node with a padding
    // mask and dropout but no bias has q, k and v as its first three inputs, the two lengths as
    // the fourth and fifth, and the seed and offset as the sixth and seventh.
    if (source.attention_use_padding_mask)
        binder.bindPair(source.attention_seq_len_q_node, source.attention_seq_len_kv_node, root.attention_seq_len_q_node,
                        root.attention_seq_len_kv_node, texts.missingSeqLen, forceAttentionSeqLenLocalInputDType,
                        "q_seq_len", "kv_seq_len");
    if (source.attention_use_ragged_offsets)
        binder.bindPair(source.attention_ragged_offset_q_node, source.attention_ragged_offset_kv_node,
                        root.attention_ragged_offset_q_node, root.attention_ragged_offset_kv_node, texts.missingOffsets,
                        forceAttentionCanonicalRowPartitionLocalInputDType, "q_ragged_offsets", "kv_ragged_offsets");
    // Page tables share the forcing function of the sequence lengths because both are INT32
    // inputs. Only the forward direction passes a text for an absent table; the backward one
    // passes null.
    if (source.attention_use_paged_kv_cache)
        binder.bindPair(source.attention_page_table_k_node, source.attention_page_table_v_node,
                        root.attention_page_table_k_node, root.attention_page_table_v_node,
                        &texts == &kForward ? "Attention node marked as using paged KV cache but missing page-table inputs."
                                            : nullptr,
                        forceAttentionSeqLenLocalInputDType, "page_table_k", "page_table_v");
    // A probability of exactly 0 binds nothing. auxiliaryInputCount uses the same comparison, and
    // the two must agree or the input count check in the stage compilers fails.
    if (source.attention_dropout_probability > 0.0f)
        binder.bindPair(source.attention_dropout_seed_node, source.attention_dropout_offset_node,
                        root.attention_dropout_seed_node, root.attention_dropout_offset_node, texts.missingDropout,
                        forceAttentionDropoutLocalInputDType, "dropout_seed", "dropout_offset");
}

}  // namespace

// Also opens the backward route with a paged KV cache, which has no narrower switch of its own.
bool experimentalCudnnAttentionSupportSurfaceProbeEnabled() {
    return environmentIsOne("VEXA_EXPERIMENTAL_CUDNN_ATTENTION_SUPPORT_SURFACE");
}

// Asked once when the backward stage is built and again when it is compiled. The environment is
// read each time, so the switch has to stay on across both steps.
bool experimentalCudnnRaggedBiasBackwardProbeEnabled() {
    return environmentIsOne("VEXA_EXPERIMENTAL_CUDNN_RAGGED_BIAS_BACKWARD") ||
           experimentalCudnnAttentionSupportSurfaceProbeEnabled();
}

// Also used for the page tables. It sets the leaf's types and converts no data; the INT32 tests in
// AttentionOperands read the stored type that is set here.
void forceAttentionSeqLenLocalInputDType(PhysicalExpression &expr, uint32_t local, const std::string &name) {
    ExprNode &leaf = forcedLeaf(expr, local, name, "Attention sequence-length local input index out of range for ");
    if (leaf.op != ExprOp::IN)
        throw std::runtime_error("Attention sequence-length local node must be an INPUT for " + name + ".");
    leaf.input_tensor_dtype = DataType::INT32;
    setAllButStored(leaf, DataType::INT32);
}

// Unlike the other forcing functions, this one keeps the stored type and spreads it to the
// remaining type fields. A UINT64 offset leaf ends up UINT64 throughout, and a signed INT32 or
// INT64 leaf is refused.
void forceAttentionCanonicalRowPartitionLocalInputDType(PhysicalExpression &expr, uint32_t local,
                                                        const std::string &name) {
    ExprNode &leaf = forcedLeaf(expr, local, name, "Attention row-partition local input index out of range for ");
    if (leaf.op != ExprOp::IN || !leaf.input_tensor_dtype.has_value())
        throw std::runtime_error("Attention row-partition local node must be a typed INPUT for " + name + ".");
    const DataType stored = *leaf.input_tensor_dtype;
    if (stored != DataType::UINT32 && stored != DataType::UINT64)
        throw std::runtime_error("Attention " + name + " must use canonical UINT32 or UINT64 row-partition offsets.");
    setAllButStored(leaf, stored);
}

void forceAttentionFp8ScalarLocalInputDType(PhysicalExpression &expr, uint32_t local, const std::string &name) {
    ExprNode &leaf = forcedLeaf(expr, local, name, "Attention FP8 scalar local input index out of range for ");
    if (leaf.op != ExprOp::IN)
        throw std::runtime_error("Attention FP8 scalar local node must be an INPUT for " + name + ".");
    leaf.input_tensor_dtype = DataType::FP32;
    setAllButStored(leaf, DataType::FP32);
}

// The only forcing function that accepts a TRIN leaf, since a dropout seed or offset may be
// supplied as a runtime scalar.
void forceAttentionDropoutLocalInputDType(PhysicalExpression &expr, uint32_t local, const std::string &name) {
    ExprNode &leaf = forcedLeaf(expr, local, name, "Attention dropout local input index out of range for ");
    if (leaf.op != ExprOp::IN && leaf.op != ExprOp::TRIN)
        throw std::runtime_error("Attention dropout local node must be an INPUT or TENSOR_RUNTIME_SCALAR for " + name +
                                 ".");
    // Only a tensor input has a stored type to set; bind left that field empty for a TRIN leaf.
    if (leaf.op == ExprOp::IN)
        leaf.input_tensor_dtype = DataType::INT64;
    setAllButStored(leaf, DataType::INT64);
}

// Copies the attention node, replaces its operand indices with those of freshly bound leaves, and
// makes the copy the stage's single output. The bind calls below fix the input order, so moving
// one changes which slot an operand takes.
PhysicalExecutionStage buildAttentionStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                           const std::string &name, const StageValueIds &valueIds) {
    const ExprNode &source = expr.nodes.at(node);
    if (source.op != ExprOp::ATTENTION)
        throw std::runtime_error("buildAttentionStage called on non-attention node.");
    if (source.lhs == kNoExprNode || source.rhs == kNoExprNode || source.aux == kNoExprNode)
        throw std::runtime_error("Attention node missing q/k/v input(s).");
    PhysicalExecutionStage stage;
    const AttentionStageBinder binder(expr, valueIds, kForward, stage);
    // The copy brings along the layouts, mask settings and flags, but its operand indices still
    // refer to the planned expression. Each operand field therefore has to be rebound or cleared
    // before the root joins the stage.
    ExprNode root = source;
    root.lhs = binder.bind(source.lhs);
    root.rhs = binder.bind(source.rhs);
    root.aux = binder.bind(source.aux);
    root.alpha_node = kNoExprNode;
    root.beta_node = kNoExprNode;
    // In the forward direction the bias travels in alpha_node; beta_node stays empty.
    if (source.attention_use_bias) {
        if (source.alpha_node == kNoExprNode)
            throw std::runtime_error(kForward.missingBias);
        root.alpha_node = binder.bind(source.alpha_node);
    }
    bindAuxiliaryGroups(binder, source, kForward, root);
    // This table sets the slot order of the FP8 scalars, and the names below are matched to it by
    // position. Index 3, for instance, is attention_descale_s_node with "descale_s". A new scalar
    // must be added at the same place in both, and the count of 8 below raised.
    uint32_t ExprNode::*const fp8Fields[] = {
        &ExprNode::attention_descale_q_node, &ExprNode::attention_descale_k_node, &ExprNode::attention_descale_v_node,
        &ExprNode::attention_descale_s_node, &ExprNode::attention_scale_s_node,   &ExprNode::attention_scale_o_node,
        &ExprNode::attention_amax_s_node,    &ExprNode::attention_amax_o_node};
    const char *const fp8Names[] = {"descale_q", "descale_k", "descale_v", "descale_s",
                                    "scale_s",   "scale_o",   "amax_s",    "amax_o"};
    // Cleared even when FP8 scaling is off, so that no index of the planned expression survives in
    // the root.
    for (uint32_t ExprNode::*field : fp8Fields)
        root.*field = kNoExprNode;
    if (source.attention_use_fp8_forward_scaling) {
        for (uint32_t ExprNode::*field : fp8Fields)
            root.*field = binder.bind(source.*field);
        for (size_t i = 0; i < 8; ++i)
            forceAttentionFp8ScalarLocalInputDType(stage.expr, root.*fp8Fields[i], fp8Names[i]);
    }
    // Comes last because the root refers to leaves by local index, so they must all be in the
    // stage already.
    finishSingleOutputStage(stage, root, name, valueId, CompiledExecutionStageKind::Attention);
    return stage;
}

// Builds the stage of a single gradient route. The operand fields differ from the forward node:
// alpha_node holds dO, and the bias moves to beta_node.
PhysicalExecutionStage buildAttentionBackwardStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                                   const std::string &name, const StageValueIds &valueIds) {
    const ExprNode &source = expr.nodes.at(node);
    // A range test, so it relies on the backward routes standing next to each other in ExprOp,
    // with ATTN_BW_Q first and ATTN_BW_BIAS last.
    if (source.op < ExprOp::ATTN_BW_Q || source.op > ExprOp::ATTN_BW_BIAS)
        throw std::runtime_error("buildAttentionBackwardStage called on non-attention-backward node.");
    if (source.lhs == kNoExprNode || source.rhs == kNoExprNode || source.aux == kNoExprNode ||
        source.alpha_node == kNoExprNode)
        throw std::runtime_error("Attention-backward node missing q/k/v/dO input(s).");
    if (source.op == ExprOp::ATTN_BW_BIAS && !source.attention_use_bias)
        throw std::runtime_error("Attention-backward dBias output requested for an unbiased attention node.");
    // These refusals come before any operand is bound. compileAttentionBackward applies the same
    // two guards again to the finished stage.
    if (source.attention_use_ragged_offsets && source.attention_use_bias &&
        !experimentalCudnnRaggedBiasBackwardProbeEnabled())
        throw std::runtime_error(
            "cuDNN primary SDPA backward does not support ragged offsets with additive bias; ragged additive bias is "
            "forward-only until a supported dBias/backward path is implemented. Set "
            "VEXA_EXPERIMENTAL_CUDNN_RAGGED_BIAS_BACKWARD=1 to bypass this guard for cuDNN support-surface probing "
            "only.");
    if (source.attention_use_paged_kv_cache && !experimentalCudnnAttentionSupportSurfaceProbeEnabled())
        throw std::runtime_error("Attention-backward with paged KV cache is not enabled; the paged KV path is "
                                 "inference-only until training semantics are defined.");
    PhysicalExecutionStage stage;
    const AttentionStageBinder binder(expr, valueIds, kBackward, stage);
    ExprNode root = source;
    root.lhs = binder.bind(source.lhs);
    root.rhs = binder.bind(source.rhs);
    root.aux = binder.bind(source.aux);
    root.alpha_node = binder.bind(source.alpha_node);
    root.beta_node = kNoExprNode;
    if (source.attention_use_bias) {
        if (source.beta_node == kNoExprNode)
            throw std::runtime_error(kBackward.missingBias);
        root.beta_node = binder.bind(source.beta_node);
    }
    bindAuxiliaryGroups(binder, source, kBackward, root);
    // The dBias route takes the output type of the bound q leaf in place of the one copied from
    // the source node. It has to follow the binding of q, because root.lhs is a local index only
    // from then on.
    if (source.op == ExprOp::ATTN_BW_BIAS)
        root.output_dtype = stage.expr.nodes[root.lhs].output_dtype;
    finishSingleOutputStage(stage, root, name, valueId, CompiledExecutionStageKind::AttentionBackward);
    return stage;
}

}  // namespace VexaImplementation
