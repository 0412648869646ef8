// Attention metadata tensor checks; see AttentionMetadataChecks.h.
#include "Utilities/Expression/Shapes/AttentionMetadataChecks.h"

#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace VexaImplementation {

namespace {

/// One feature's tensor rule: the word naming the feature in messages, the accepted dtypes with the
/// text of the dtype failure, and the required dims with the text of the shape failure.
struct MetadataRule {
    const char *kind;
    std::vector<DataType> dtypes;
    const char *dtypeText;
    std::vector<uint64_t> dims;
    const char *shapeText;
};

// Applies one rule to one tensor and throws at the first failure, in the order presence,
// placement, dtype, shape. Presence has to be tested first because the later steps dereference the
// optional.
void checkTensor(const std::string &prefix, const MetadataRule &rule, const char *name,
                 const std::optional<Tensor> &tensor, const Tensor &q) {
    if (!tensor.has_value() || !tensor->isInitialized())
        throw std::runtime_error(prefix + " missing " + name + " tensor.");
    if (!(tensor->getPlacement() == q.getPlacement()))
        throw std::runtime_error(prefix + " " + name + " placement must match q.");
    // Dtype and shape failures include the rule's kind, as in "Attention ragged q_offsets shape
    // must be [B + 1]."; the two failures above leave it out.
    const std::string subject = prefix + " " + rule.kind + " " + name + " ";
    bool dtypeAccepted = false;
    for (const DataType dtype : rule.dtypes)
        dtypeAccepted |= tensor->getDataType() == dtype;
    if (!dtypeAccepted)
        throw std::runtime_error(subject + rule.dtypeText);
    // Whole vectors are compared, so the rank counts too: with a batch of 8, a sequence-length
    // tensor of dims [8, 1] does not match [8].
    if (tensor->getDimensions() != rule.dims)
        throw std::runtime_error(subject + rule.shapeText);
}

}  // namespace

// Each enabled feature builds one rule and runs its tensors through checkTensor. A tensor bound
// for a disabled feature is ignored, and when several are wrong the first in the order padding
// mask, ragged offsets, dropout, FP8 is reported.
void checkAttentionMetadataTensors(AttentionStampDirection direction, const AttentionMetadataFeatures &features,
                                   const AttentionMetadataTensors &tensors, const Tensor &q, uint64_t batchSize) {
    const std::string prefix = direction == AttentionStampDirection::Forward ? "Attention" : "Attention-backward";
    // Single values are held as rank 4, so a tensor of dims [1] fails the dropout and FP8 shape
    // checks.
    const std::vector<uint64_t> scalarDims{1, 1, 1, 1};

    if (features.usePaddingMask) {
        const MetadataRule rule{"padding-mask", {DataType::INT32}, "dtype must be INT32.", {batchSize}, "shape must be [B]."};
        checkTensor(prefix, rule, "q_seq_len", tensors.qSeqLen, q);
        checkTensor(prefix, rule, "kv_seq_len", tensors.kvSeqLen, q);
    }
    if (features.useRaggedOffsets) {
        // Offsets hold batch + 1 entries; a batch at the top of the range has no such shape.
        if (batchSize == std::numeric_limits<uint64_t>::max())
            throw std::runtime_error(prefix + " ragged offsets batch size overflows uint64_t.");
        // The two offset tensors are matched separately, so one may be UINT32 and the other
        // UINT64. With a batch of 8 both need 9 entries.
        const MetadataRule rule{"ragged",
                                {DataType::UINT32, DataType::UINT64},
                                "must use canonical UINT32 or UINT64 row-partition offsets.",
                                {batchSize + 1},
                                "shape must be [B + 1]."};
        checkTensor(prefix, rule, "q_offsets", tensors.qOffsets, q);
        checkTensor(prefix, rule, "kv_offsets", tensors.kvOffsets, q);
    }
    if (features.useDropout) {
        const MetadataRule rule{"dropout", {DataType::INT64}, "dtype must be INT64.", scalarDims, "shape must be [1,1,1,1]."};
        checkTensor(prefix, rule, "seed", tensors.seed, q);
        checkTensor(prefix, rule, "offset", tensors.offset, q);
    }
    if (features.useFp8ForwardScaling && direction == AttentionStampDirection::Forward) {
        const MetadataRule rule{"FP8", {DataType::FP32}, "dtype must be FP32.", scalarDims, "shape must be [1,1,1,1]."};
        // The table points into `tensors` instead of copying the optionals. Its order decides
        // which scale is named when several are missing.
        const std::pair<const char *, const std::optional<Tensor> *> scales[] = {
            {"descale_q", &tensors.descaleQ}, {"descale_k", &tensors.descaleK}, {"descale_v", &tensors.descaleV},
            {"descale_s", &tensors.descaleS}, {"scale_s", &tensors.scaleS},     {"scale_o", &tensors.scaleO},
            {"amax_s", &tensors.amaxS},       {"amax_o", &tensors.amaxO},
        };
        for (const auto &[name, tensor] : scales)
            checkTensor(prefix, rule, name, *tensor, q);
    }
}

}  // namespace VexaImplementation
