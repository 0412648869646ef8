// Backward merge keys. Neither key holds the operation, so the backward nodes of one RMS norm (or
// one attention) with the same inputs and settings share a key.
#include "Utilities/Expression/EquationCompiler/BackwardMergeKeys.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/Canonical/CanonicalForm.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStageKind.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Gives the stage's output node, or null when the kind differs or the output index lies past the
// node list, which also covers an empty list. Both key functions turn null into their own
// exception, so a bad index is reported with the same text as a wrong kind. The pointer aims into
// stage.expr and is valid only while those nodes stay in place.
const ExprNode *outputNodeOf(const PhysicalExecutionStage &stage, CompiledExecutionStageKind kind) {
    if (stage.kind != static_cast<uint32_t>(kind) || stage.expr.output_node >= stage.expr.nodes.size())
        return nullptr;
    return &stage.expr.nodes[stage.expr.output_node];
}

// Ids keep the stage's input order and their repeats: 3, 3, 7 gives ":3:3:7". The colon before
// each id keeps inputs 1, 12 (":1:12") apart from 11, 2 (":11:2").
std::string inputsText(const PhysicalExecutionStage &stage) {
    std::string text;
    for (const uint32_t id : stage.inputValueIds)
        text += ":" + std::to_string(id);
    return text;
}

std::string computeText(const ExprNode &node) {
    // An unset compute type still needs a text, because an empty optional must not be
    // dereferenced.
    return node.compute_dtype.has_value() ? TensorDescriptor::getElementTypeName(*node.compute_dtype) : "none";
}

const char *flag(bool value) { return value ? "1" : "0"; }

}  // namespace

std::string rmsNormBackwardMergeKey(const PhysicalExecutionStage &stage) {
    const ExprNode *node = outputNodeOf(stage, CompiledExecutionStageKind::RmsNormBackward);
    if (node == nullptr)
        throw std::runtime_error("rmsNormBackwardMergeKey expected an RMSNorm-backward stage.");
    // Stages fold when these texts match, so a setting that changes the shared library call has to
    // appear here.
    return "rmsnorm_bwd" + inputsText(stage) + ";hidden=" + std::to_string(node->rms_norm_normalized_feature_count) +
           ";packedRows=" + std::to_string(node->rms_norm_packed_row_capacity) +
           ";raggedBatch=" + std::to_string(node->ragged_runtime_batch_size) +
           ";eps=" + formatFloatCanonical(node->rms_norm_epsilon) + ";compute=" + computeText(*node);
}

std::string attentionBackwardMergeKey(const PhysicalExecutionStage &stage) {
    const ExprNode *node = outputNodeOf(stage, CompiledExecutionStageKind::AttentionBackward);
    if (node == nullptr)
        throw std::runtime_error("attentionBackwardMergeKey expected an attention-backward stage.");
    // hasScale stands beside scale so that an absent scale and a given scale of the same number
    // yield different keys. Widening the float settings to double is exact, so equal floats still
    // give equal text.
    return "attn_bwd" + inputsText(stage) + ";qL=" + std::to_string(node->attention_q_layout) +
           ";kL=" + std::to_string(node->attention_k_layout) + ";vL=" + std::to_string(node->attention_v_layout) +
           ";oL=" + std::to_string(node->attention_o_layout) + ";mask=" + std::to_string(node->attention_mask_kind) +
           ";left=" + std::to_string(node->attention_diagonal_left_bound) +
           ";right=" + std::to_string(node->attention_diagonal_right_bound) +
           ";hasScale=" + flag(node->attention_has_scale) +
           ";scale=" + formatFloatCanonical(static_cast<double>(node->attention_scale)) +
           ";alibi=" + flag(node->attention_use_alibi_mask) + ";bias=" + flag(node->attention_use_bias) +
           ";padding=" + flag(node->attention_use_padding_mask) + ";ragged=" + flag(node->attention_use_ragged_offsets) +
           ";paged=" + flag(node->attention_use_paged_kv_cache) +
           ";pagedMax=" + std::to_string(node->attention_paged_kv_max_sequence_length) +
           ";dropout=" + formatFloatCanonical(static_cast<double>(node->attention_dropout_probability)) +
           ";compute=" + computeText(*node);
}

}  // namespace VexaImplementation
