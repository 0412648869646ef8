// The semantic [B, H, S, D] form of stamped attention tensors and the runtime geometry of ragged calls.
#include "Utilities/Expression/StampedEquation/AttentionTensorGeometry.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/Expression/StampedEquation/StampedStageAccounting.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Kept unsigned so that uint64_t sizes can be compared with it before they are cast to int64_t.
constexpr uint64_t kInt64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Layouts can come from an unchecked integer cast in layoutOf, so a value outside the two
// enumerators is possible and has to be caught here.
bool knownLayout(AttentionTensorLayout layout) {
    return layout == AttentionTensorLayout::BHSD || layout == AttentionTensorLayout::BSHD;
}

[[noreturn]] void unsupportedLayout(const char *name) {
    throw std::runtime_error("Unsupported attention layout for tensor '" + std::string(name) + "'.");
}

// Makes the cast to int64_t lossless by rejecting a missing axis or an oversized dimension first.
int64_t guardedDim(const std::vector<uint64_t> &dims, size_t axis, const char *name) {
    if (axis >= dims.size()) throw std::runtime_error("Attention tensor '" + std::string(name) + "' must have rank 4.");
    if (dims[axis] > kInt64Max) throw std::runtime_error("Attention tensor '" + std::string(name) + "' dimension exceeds int64_t range.");
    return static_cast<int64_t>(dims[axis]);
}

AttentionTensorLayout layoutOf(int32_t value) { return static_cast<AttentionTensorLayout>(value); }

/// The published row lengths of a partition's first `rows` rows, or nothing.
std::optional<std::vector<uint64_t>> publishedRowLengths(const Tensor &partition, uint64_t rows) {
    // Row r has length offset[r] - offset[r - 1], so rows + 1 offsets are read. Offsets 0, 3, 3, 7
    // give lengths 3, 0, 4: empty rows are allowed.
    std::vector<uint64_t> lengths;
    lengths.reserve(rows);
    std::optional<uint64_t> previous = RowPartitionRuntime::getPublishedHostOffsetIfAvailable(partition, 0);
    if (!previous) return std::nullopt;
    for (uint64_t row = 1; row <= rows; ++row) {
        const std::optional<uint64_t> next = RowPartitionRuntime::getPublishedHostOffsetIfAvailable(partition, row);
        // A decreasing offset would wrap in the unsigned subtraction, so it yields nothing, just
        // like an offset that has not been published.
        if (!next || *next < *previous) return std::nullopt;
        lengths.push_back(*next - *previous);
        previous = next;
    }
    return lengths;
}

}  // namespace

// Reorders stored dimensions to batch, heads, sequence, head width. A BSHD tensor stored as [2,
// 128, 8, 64] becomes {2, 8, 128, 64}, while BHSD keeps its order.
LogicalAttentionDims semanticAttentionDims(const std::vector<uint64_t> &dims, AttentionTensorLayout layout, const char *name) {
    if (dims.size() != 4) throw std::runtime_error("Vexa attention expression tensor '" + std::string(name) + "' must have rank 4.");
    if (!knownLayout(layout)) unsupportedLayout(name);
    const bool bhsd = layout == AttentionTensorLayout::BHSD;
    return {guardedDim(dims, 0, name), guardedDim(dims, bhsd ? 1 : 2, name), guardedDim(dims, bhsd ? 2 : 1, name),
            guardedDim(dims, 3, name)};
}

// Applies the same axis swap as semanticAttentionDims to the strides, so that the two stay paired
// and no data moves. Dense BSHD [2, 128, 8, 64] has strides {65536, 512, 64, 1}, which become
// {65536, 64, 512, 1}.
std::array<uint64_t, 4> cudnnSemanticStrides(const Tensor &tensor, AttentionTensorLayout layout, const char *name) {
    const std::vector<uint64_t> strides = tensor.getStridesElements();
    if (tensor.getDimensions().size() != 4 || strides.size() != 4)
        throw std::runtime_error("Attention tensor '" + std::string(name) + "' must have rank-4 strides.");
    if (layout == AttentionTensorLayout::BHSD) return {strides[0], strides[1], strides[2], strides[3]};
    if (layout == AttentionTensorLayout::BSHD) return {strides[0], strides[2], strides[1], strides[3]};
    unsupportedLayout(name);
}

AttentionTensorSpec attentionSpecForTensor(const Tensor &tensor, AttentionTensorLayout layout, const char *name) {
    // Checks rank and layout as well as the dimension ranges, so a bad tensor is rejected before
    // its strides are looked at.
    const LogicalAttentionDims dims = semanticAttentionDims(tensor.getDimensions(), layout, name);
    const std::array<uint64_t, 4> strides = cudnnSemanticStrides(tensor, layout, name);
    AttentionTensorSpec spec;
    spec.dims.assign(dims.begin(), dims.end());
    for (uint64_t stride : strides) {
        if (stride > kInt64Max) throw std::runtime_error("Attention tensor '" + std::string(name) + "' stride exceeds int64_t range.");
        spec.strides.push_back(static_cast<int64_t>(stride));
    }
    spec.dtype = tensor.getDataType();
    return spec;
}

// Describes packed [T, H, D] storage as a rank-4 tensor whose rows all have the maximum length.
// For T = 100, H = 8, D = 64, a batch of 4 and a maximum of 32, dims are {4, 8, 32, 64} and
// strides {16384, 64, 512, 1}. That shape spans 4 * 32 = 128 tokens although 100 are stored, so
// the ragged flag and packedTokenCapacity must travel with it.
AttentionTensorSpec packedRaggedAttentionSpecForTensor(const Tensor &tensor, AttentionTensorLayout layout, uint64_t logicalBatch,
                                                       uint64_t maxSequenceLength, const char *name) {
    const std::string prefix = "Canonical ragged attention tensor '" + std::string(name) + "' ";
    if (layout != AttentionTensorLayout::BSHD) throw std::runtime_error(prefix + "requires BSHD/token-major layout.");
    const std::vector<uint64_t> dims = tensor.getDimensions();
    if (dims.size() != 3 || dims[0] == 0 || dims[1] == 0 || dims[2] == 0 || logicalBatch == 0)
        throw std::runtime_error(prefix + "must use packed [T,H,D] storage with a non-zero logical batch.");
    const uint64_t tokens = dims[0], heads = dims[1], headDim = dims[2];
    // A maximum of zero means no limit was given; one row could then hold all the tokens, so T is
    // the bound.
    const uint64_t maxLength = maxSequenceLength == 0 ? tokens : maxSequenceLength;
    // No single row can be longer than the packed storage that holds every row.
    if (maxLength > tokens) throw std::runtime_error(prefix + "has an invalid per-row max sequence length.");
    if (logicalBatch > kInt64Max || heads > kInt64Max || headDim > kInt64Max || maxLength > kInt64Max || tokens > kInt64Max)
        throw std::runtime_error(prefix + "dimensions exceed int64_t range.");
    if (headDim != 0 && heads > std::numeric_limits<uint64_t>::max() / headDim)
        throw std::runtime_error(prefix + "elements-per-token overflows uint64_t.");
    const uint64_t perToken = heads * headDim;
    // Guards the signed product h * d * s below, which becomes the batch stride. The division is
    // defined because zero heads and zero head width were refused above.
    if (kInt64Max / perToken < maxLength) throw std::runtime_error(prefix + "semantic batch stride exceeds int64_t range.");
    AttentionTensorSpec spec;
    const int64_t h = static_cast<int64_t>(heads), d = static_cast<int64_t>(headDim), s = static_cast<int64_t>(maxLength);
    spec.dims = {static_cast<int64_t>(logicalBatch), h, s, d};
    // Tokens are outermost within a row, so stepping one token skips h * d elements and stepping
    // one head skips d.
    spec.strides = {h * d * s, d, h * d, 1};
    spec.dtype = tensor.getDataType();
    spec.ragged = true;
    spec.packedTokenCapacity = static_cast<int64_t>(tokens);
    return spec;
}

Tensor cudnnSemanticTensorView(const Tensor &tensor, AttentionTensorLayout layout, const char *name) {
    // BHSD already has the semantic order and is returned as it is, without a rank check. The BSHD
    // path below does check rank.
    if (layout == AttentionTensorLayout::BHSD) return tensor;
    const LogicalAttentionDims dims = semanticAttentionDims(tensor.getDimensions(), layout, name);
    const std::array<uint64_t, 4> strides = cudnnSemanticStrides(tensor, layout, name);
    // The view reuses the same storage at offset 0; only the order of the two middle axes differs.
    return tensor.aliasView({static_cast<uint64_t>(dims[0]), static_cast<uint64_t>(dims[1]), static_cast<uint64_t>(dims[2]),
                             static_cast<uint64_t>(dims[3])},
                            {strides.begin(), strides.end()}, 0);
}

// A partition holds B + 1 offsets, so five entries mean four rows. Query and key/value partitions
// must agree on B, and a single offset is refused because it describes no rows. Calls that are not
// ragged return 0 without looking at the partitions.
uint64_t attentionRaggedBatchSize(bool ragged, const std::optional<Tensor> &queryRowPartition,
                                  const std::optional<Tensor> &keyValueRowPartition, const char *name) {
    if (!ragged) return 0;
    if (!queryRowPartition || !keyValueRowPartition)
        throw std::runtime_error(std::string(name) + " requires canonical q/kv row partitions for ragged attention.");
    const std::vector<uint64_t> q = queryRowPartition->getDimensions(), kv = keyValueRowPartition->getDimensions();
    if (q.size() != 1 || kv.size() != 1 || q[0] != kv[0] || q[0] <= 1)
        throw std::runtime_error(std::string(name) + " ragged q/kv row partitions must both have shape [B+1].");
    return q[0] - 1;
}

// Gives the token slots the storage offers, not the tokens in use: T for packed rank-3 storage, B
// * S for padded rank-4 storage. Layout and batch are used only in the padded case, where the
// tensor's batch must equal raggedBatch.
uint64_t attentionLogicalTokenCapacity(const Tensor &tensor, AttentionTensorLayout layout, uint64_t raggedBatch, const char *name) {
    const std::vector<uint64_t> dims = tensor.getDimensions();
    if (dims.size() == 3) {
        if (dims[0] == 0 || dims[1] == 0 || dims[2] == 0)
            throw std::runtime_error("Ragged attention tensor '" + std::string(name) + "' has an invalid packed shape.");
        return dims[0];
    }
    const LogicalAttentionDims logical = semanticAttentionDims(dims, layout, name);
    if (static_cast<uint64_t>(logical[0]) != raggedBatch)
        throw std::runtime_error("Ragged attention tensor '" + std::string(name) + "' batch does not match row partitions.");
    return raggedFlopCheckedMul(static_cast<uint64_t>(logical[0]), static_cast<uint64_t>(logical[2]), "attentionLogicalTokenCapacity");
}

// Dividing total elements by token slots gives the same answer for both storage forms. Packed
// [100, 8, 64] gives 51200 / 100 = 512, and padded BHSD [4, 8, 32, 64] gives 65536 / 128 = 512.
uint64_t attentionLogicalElementsPerToken(const Tensor &tensor, AttentionTensorLayout layout, uint64_t raggedBatch,
                                          const char *name) {
    const uint64_t capacity = attentionLogicalTokenCapacity(tensor, layout, raggedBatch, name);
    const uint64_t elements = tensor.getTotalNumElements();
    if (capacity == 0 || elements % capacity != 0)
        throw std::runtime_error("Ragged attention tensor '" + std::string(name) +
                                 "' does not have an integral logical elements-per-token extent.");
    return elements / capacity;
}

// Derives the actual work of a ragged call from its row partitions. An empty result means the
// geometry cannot be determined, for instance when host offsets are not published, and callers
// must handle it. Malformed partitions or tensor shapes throw instead.
std::optional<RuntimeLogicalAttentionGeometry> runtimeLogicalAttentionGeometry(
    const CompiledAttention &compiled, const Tensor &q, const Tensor &k, const Tensor &v, const Tensor &o,
    const std::optional<Tensor> &queryRowPartition, const std::optional<Tensor> &keyValueRowPartition,
    uint64_t numValidExamples) {
    const CompiledAttentionSettings &s = compiled.settings;
    if (!s.raggedOffsets) return std::nullopt;
    RuntimeLogicalAttentionGeometry g;
    g.raggedBatch = attentionRaggedBatchSize(true, queryRowPartition, keyValueRowPartition, "runtimeLogicalAttentionGeometry");
    if (numValidExamples > g.raggedBatch) return std::nullopt;
    // Zero valid examples stands for the whole batch, not for an empty one.
    g.activeBatch = numValidExamples == 0 ? g.raggedBatch : numValidExamples;
    const uint64_t qCapacity = attentionLogicalTokenCapacity(q, layoutOf(s.qLayout), g.raggedBatch, "q");
    const uint64_t kCapacity = attentionLogicalTokenCapacity(k, layoutOf(s.kLayout), g.raggedBatch, "k");
    const uint64_t vCapacity = attentionLogicalTokenCapacity(v, layoutOf(s.vLayout), g.raggedBatch, "v");
    const uint64_t oCapacity = attentionLogicalTokenCapacity(o, layoutOf(s.oLayout), g.raggedBatch, "o");
    // Keys and values share one partition, as do queries and outputs, so each pair must offer the
    // same number of token slots.
    if (kCapacity != vCapacity || qCapacity != oCapacity) return std::nullopt;
    const std::optional<uint64_t> queryTokens =
        runtimeRaggedActiveValueCount(*queryRowPartition, g.raggedBatch, qCapacity, numValidExamples);
    const std::optional<uint64_t> keyValueTokens =
        runtimeRaggedActiveValueCount(*keyValueRowPartition, g.raggedBatch, kCapacity, numValidExamples);
    if (!queryTokens || !keyValueTokens) return std::nullopt;
    g.activeQueryTokens = *queryTokens;
    g.activeKeyValueTokens = *keyValueTokens;
    // The pair products come from the two partitions' published host offsets, row by row.
    const std::optional<std::vector<uint64_t>> queryLengths = publishedRowLengths(*queryRowPartition, g.activeBatch);
    const std::optional<std::vector<uint64_t>> keyValueLengths = publishedRowLengths(*keyValueRowPartition, g.activeBatch);
    if (!queryLengths || !keyValueLengths) return std::nullopt;
    // Attention stays within a row, so lengths are multiplied per row and then summed. Query
    // lengths 3, 5 and key/value lengths 4, 2 give 12 + 10 = 22 pairs; multiplying the totals, 8 *
    // 6 = 48, would count pairs across rows.
    for (uint64_t row = 0; row < g.activeBatch; ++row)
        g.queryKeyPairs = raggedFlopCheckedAdd(
            g.queryKeyPairs, raggedFlopCheckedMul((*queryLengths)[row], (*keyValueLengths)[row], "queryKeyPairs"), "queryKeyPairs");
    // Packed [T, H, D] has its heads at index 1 whatever the layout, whereas rank-4 storage needs
    // the layout to locate them.
    if (q.getDimensions().size() == 3) {
        g.heads = q.getDimensions()[1];
        g.qkHeadDim = q.getDimensions()[2];
    } else {
        const LogicalAttentionDims logical = semanticAttentionDims(q.getDimensions(), layoutOf(s.qLayout), "q");
        g.heads = static_cast<uint64_t>(logical[1]);
        g.qkHeadDim = static_cast<uint64_t>(logical[3]);
    }
    // The value head width is taken from the output's last dimension. A rank-3 output is read
    // directly only when the query is packed too; any other combination goes through the rank-4
    // check, which throws for rank 3.
    if (o.getDimensions().size() == 3 && q.getDimensions().size() == 3)
        g.vHeadDim = o.getDimensions()[2];
    else
        g.vHeadDim = static_cast<uint64_t>(semanticAttentionDims(o.getDimensions(), layoutOf(s.oLayout), "o")[3]);
    return g;
}

uint64_t attentionFlopCheckedAdd(uint64_t a, uint64_t b, const char *label) {
    // Subtracting from the limit keeps the test itself from wrapping.
    if (b > std::numeric_limits<uint64_t>::max() - a) throw std::runtime_error("FLOP count overflow in " + std::string(label) + ".");
    return a + b;
}

// Computes pairs * heads * (2 * qkHeadDim + 2 * vHeadDim + 5) with overflow checks along the way.
// With 22 pairs, 2 heads and both widths 4, scores is 44 and the sum is 352 + 352 + 220 = 924.
uint64_t attentionForwardLogicalFlops(const RuntimeLogicalAttentionGeometry &g, const char *label) {
    const uint64_t scores = raggedFlopCheckedMul(g.queryKeyPairs, g.heads, label);
    const uint64_t twice = raggedFlopCheckedMul(2, scores, label);
    uint64_t flops = raggedFlopCheckedMul(twice, g.qkHeadDim, label);
    flops = attentionFlopCheckedAdd(flops, raggedFlopCheckedMul(twice, g.vHeadDim, label), label);
    return attentionFlopCheckedAdd(flops, raggedFlopCheckedMul(5, scores, label), label);
}

uint64_t attentionBackwardLogicalFlops(const RuntimeLogicalAttentionGeometry &g, const AttentionGradientSet &produced,
                                       const char *label) {
    const uint64_t scores = raggedFlopCheckedMul(g.queryKeyPairs, g.heads, label);
    const uint64_t twice = raggedFlopCheckedMul(2, scores, label);
    uint64_t flops = 0;
    // This part is shared by the query, key and bias gradients, so it is counted once however many
    // of them are produced. A value gradient alone does not need it.
    if (produced.dq || produced.dk || produced.dbias)
        flops = attentionFlopCheckedAdd(raggedFlopCheckedMul(twice, g.vHeadDim, label), raggedFlopCheckedMul(5, scores, label), label);
    // Each requested gradient then adds its own product. With scores 44 and both widths 4,
    // producing dq and dv costs 572 + 352 + 352 = 1276. The bias gradient adds nothing beyond the
    // shared part, and an empty set costs 0.
    if (produced.dq) flops = attentionFlopCheckedAdd(flops, raggedFlopCheckedMul(twice, g.qkHeadDim, label), label);
    if (produced.dk) flops = attentionFlopCheckedAdd(flops, raggedFlopCheckedMul(twice, g.qkHeadDim, label), label);
    if (produced.dv) flops = attentionFlopCheckedAdd(flops, raggedFlopCheckedMul(twice, g.vHeadDim, label), label);
    return flops;
}

// Scales a bias gradient's size down to the active rows. 800 bytes over 8 rows with 3 active give
// 300.
std::optional<uint64_t> attentionBiasGradientLogicalBytes(uint64_t bytes, uint64_t firstDim, uint64_t raggedBatch,
                                                          uint64_t activeBatch) {
    // The full size stands when the first dimension is not the batch, since the bytes then do not
    // divide by row, and also when every row is active.
    if (raggedBatch == 0 || firstDim != raggedBatch || activeBatch >= raggedBatch) return bytes;
    // A size that does not split evenly across the rows has no exact per-row share, so no figure
    // is returned.
    if (bytes % raggedBatch != 0) return std::nullopt;
    return bytes / raggedBatch * activeBatch;
}

std::string attentionWorkspaceDetail(const CudnnAttentionDescriptor &d, bool ragged) {
    // With a paged cache the key/value length comes from the paging settings rather than from the
    // key dimensions. The at() calls throw if a descriptor's dims were not filled in.
    const int64_t skv = d.usePagedKv ? d.pagedKv.maxSequenceLengthKv : d.k.dims.at(2);
    return "B=" + std::to_string(d.q.dims.at(0)) + " Hq=" + std::to_string(d.q.dims.at(1)) + " Hkv=" + std::to_string(d.k.dims.at(1)) +
           " Sq=" + std::to_string(d.q.dims.at(2)) + " Skv=" + std::to_string(skv) + " Dqk=" + std::to_string(d.q.dims.at(3)) +
           " Dv=" + std::to_string(d.v.dims.at(3)) + " ragged=" + (ragged ? "true" : "false") +
           " stats=" + (d.generateStats ? "true" : "false");
}

// Chooses a description for each tensor from its rank: in a ragged call rank 3 means packed and
// anything else is treated as padded. Queries and keys/values are decided separately, so one side
// may be packed while the other is padded.
AttentionCallSpecs attentionSpecsForCall(const CompiledAttentionSettings &s, const Tensor &q, const Tensor &k, const Tensor &v,
                                         const Tensor &o, uint64_t raggedBatch) {
    const AttentionTensorLayout ql = layoutOf(s.qLayout), kl = layoutOf(s.kLayout), vl = layoutOf(s.vLayout), ol = layoutOf(s.oLayout);
    if (!s.raggedOffsets)
        return {attentionSpecForTensor(q, ql, "q"), attentionSpecForTensor(k, kl, "k"), attentionSpecForTensor(v, vl, "v"),
                attentionSpecForTensor(o, ol, "o")};
    const bool packedQuery = q.getDimensions().size() == 3, packedKeyValue = k.getDimensions().size() == 3;
    // Each pair shares a partition and a maximum length, so its two tensors must use the same
    // storage form.
    if ((v.getDimensions().size() == 3) != packedKeyValue || (o.getDimensions().size() == 3) != packedQuery)
        throw std::runtime_error("Attention mixed ragged storage requires Q/O and K/V to agree within each sequence domain.");
    AttentionCallSpecs specs;
    if (packedQuery) {
        specs.q = packedRaggedAttentionSpecForTensor(q, ql, raggedBatch, s.raggedQueryMaxSequenceLength, "q");
        specs.o = packedRaggedAttentionSpecForTensor(o, ol, raggedBatch, s.raggedQueryMaxSequenceLength, "o");
    } else {
        specs.q = attentionSpecForTensor(q, ql, "q");
        specs.o = attentionSpecForTensor(o, ol, "o");
    }
    if (packedKeyValue) {
        specs.k = packedRaggedAttentionSpecForTensor(k, kl, raggedBatch, s.raggedKvMaxSequenceLength, "k");
        specs.v = packedRaggedAttentionSpecForTensor(v, vl, raggedBatch, s.raggedKvMaxSequenceLength, "v");
    } else {
        specs.k = attentionSpecForTensor(k, kl, "k");
        specs.v = attentionSpecForTensor(v, vl, "v");
    }
    // attentionSpecForTensor does not mark its result ragged, so when both sides are padded the
    // flag is set here; otherwise the four specs would look like an ordinary fixed-length call.
    if (!packedQuery && !packedKeyValue) specs.q.ragged = specs.k.ragged = specs.v.ragged = specs.o.ragged = true;
    return specs;
}

}  // namespace VexaImplementation
