// Stamping the attention stages: the checks against the compiled record, the tensors a stage
// allocates, and the driver's two handlers with the search for a backward's forward state.
#include "Utilities/Expression/FusedEquation/AttentionStageStamping.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/EquationCompiler/RuntimeValues.h"
#include "Utilities/Expression/FusedEquation/AttentionStageShapes.h"
#include "Utilities/Expression/FusedEquation/StageOutputDims.h"
#include "Utilities/Expression/Shapes/AttentionShapeInference.h"
#include "Utilities/Expression/StampedEquation/AttentionTensorGeometry.h"

#include <stdexcept>
#include <string>
#include <unordered_set>

namespace VexaImplementation {

namespace {

// The settings keep each layout as an int32_t; this converts the stored value unchanged so that
// semanticAttentionDims can read a tensor's dims by layout.
AttentionTensorLayout layoutOf(int32_t value) { return static_cast<AttentionTensorLayout>(value); }

// A partition over B rows holds B+1 offsets, so both must be one-dimensional, equally long and at
// least 2 entries: shape [3] means two rows, shape [1] is rejected. Callers then subtract 1 from
// that length to get the batch, which this check keeps at 1 or more. Both optionals are
// dereferenced here, so their presence has to be checked first.
void requireRowPartitionPair(const AttentionSideTensors &side, const char *message) {
    const auto q = side.qRowPartition->getDimensions(), kv = side.kvRowPartition->getDimensions();
    if (q.size() != 1 || kv.size() != 1 || q != kv || q[0] < 2) throw std::runtime_error(message);
}

/// The dims list the output-shape rules read: q, k, v, then the bias, the sequence lengths, and the
/// row partitions (ragged) or page tables (paged), each as the settings say.
std::vector<std::vector<uint64_t>> shapeInputs(const CompiledAttentionSettings &s, const Tensor &q, const Tensor &k,
                                               const Tensor &v, const AttentionSideTensors &side) {
    // The entries carry no labels: the shape rules work out which is which from the same settings,
    // so the push order below is part of the contract. The stampers check that each enabled side
    // tensor is present before calling this, because the optionals are dereferenced without a
    // further test.
    std::vector<std::vector<uint64_t>> dims{q.getDimensions(), k.getDimensions(), v.getDimensions()};
    if (s.bias) dims.push_back(side.bias->getDimensions());
    if (s.paddingMask) {
        dims.push_back(side.qSeqLen->getDimensions());
        dims.push_back(side.kvSeqLen->getDimensions());
    }
    // Row partitions take precedence: with raggedOffsets set, the page tables are left out of the
    // list even if pagedKvCache is set too.
    if (s.raggedOffsets) {
        dims.push_back(side.qRowPartition->getDimensions());
        dims.push_back(side.kvRowPartition->getDimensions());
    } else if (s.pagedKvCache) {
        dims.push_back(side.pageTableK->getDimensions());
        dims.push_back(side.pageTableV->getDimensions());
    }
    return dims;
}

/// (B, Hq, Sq, Skv) of the score matrix; a packed query domain uses its compiled maximum length.
std::array<uint64_t, 4> scoreDims(const CompiledAttentionSettings &s, const Tensor &q, const Tensor &k, uint64_t raggedBatch) {
    uint64_t b, hq, sq, skv;
    // A rank-3 query is packed as [tokens, heads, dim], so its shape holds no batch size; that has
    // to come from the row partitions through `raggedBatch`.
    if (q.getDimensions().size() == 3) {
        b = raggedBatch;
        hq = q.getDimensions()[1];
        // A compiled maximum of 0 means none was given, and the total token count stands in, which
        // no single row can exceed. With q of [40, 8, 64], a maximum of 16 gives sq = 16 and a
        // maximum of 0 gives sq = 40.
        sq = s.raggedQueryMaxSequenceLength != 0 ? s.raggedQueryMaxSequenceLength : q.getDimensions()[0];
    } else {
        // semanticAttentionDims undoes the layout, so whatever order the tensor stores its axes
        // in, index 0 is the batch, 1 the heads and 2 the sequence length.
        const LogicalAttentionDims l = semanticAttentionDims(q.getDimensions(), layoutOf(s.qLayout), "q");
        b = static_cast<uint64_t>(l[0]);
        hq = static_cast<uint64_t>(l[1]);
        sq = static_cast<uint64_t>(l[2]);
    }
    // With a paged cache, k's length axis measures one block rather than a whole sequence (see
    // checkPageTable), so the key length has to come from the settings. This test therefore comes
    // before the ones that read k's shape.
    if (s.pagedKvCache)
        skv = static_cast<uint64_t>(s.pagedKvMaxSequenceLength);
    else if (k.getDimensions().size() == 3)
        skv = s.raggedKvMaxSequenceLength != 0 ? s.raggedKvMaxSequenceLength : k.getDimensions()[0];
    else
        skv = static_cast<uint64_t>(semanticAttentionDims(k.getDimensions(), layoutOf(s.kLayout), "k")[2]);
    return {b, hq, sq, skv};
}

// Checks one page table against the query's batch and the page tensor's block size. `pages` is k
// or v, and `pagesLayout` must be that same tensor's layout, since the block size is read through
// it. `name` appears in the error texts.
void checkPageTable(const std::optional<Tensor> &table, const char *name, const Tensor &q, const Tensor &pages,
                    const CompiledAttentionSettings &s, int32_t pagesLayout) {
    const std::string n(name);
    if (!table) throw std::runtime_error("Attention paged KV missing " + n + " tensor.");
    if (table->getDataType() != DataType::INT32) throw std::runtime_error("Attention paged KV " + n + " dtype must be INT32.");
    if (table->getPlacement() != q.getPlacement()) throw std::runtime_error("Attention paged KV " + n + " placement must match q.");
    if (s.pagedKvMaxSequenceLength <= 0) throw std::runtime_error("Attention paged KV max sequence length must be positive.");
    // The length axis of the page tensor is the number of sequence positions one block holds.
    const int64_t block = semanticAttentionDims(pages.getDimensions(), layoutOf(pagesLayout), name)[2];
    if (block <= 0) throw std::runtime_error("ceilDivPositive requires positive operands.");
    // Rounds up so that a partly filled last block still gets an entry: a maximum length of 100
    // with blocks of 16 gives (100 + 15) / 16 = 7. The checks above keep both operands positive,
    // which this form of rounding up and the cast to unsigned rely on.
    const uint64_t perSequence = static_cast<uint64_t>((s.pagedKvMaxSequenceLength + block - 1) / block);
    const uint64_t batch = static_cast<uint64_t>(semanticAttentionDims(q.getDimensions(), layoutOf(s.qLayout), "q")[0]);
    // One entry per block for each sequence of the batch: batch 2 with 7 blocks needs [2,1,7,1].
    if (table->getDimensions() != std::vector<uint64_t>{batch, 1, perSequence, 1})
        throw std::runtime_error("Attention paged KV " + n + " shape must be [B,1,ceil(Skv/block),1].");
}

Tensor freshTensor(const Tensor &placementOf, DataType type, const std::vector<uint64_t> &dims) {
    return Tensor(placementOf.getPlacement(), TensorDescriptor(type, dims));
}

/// A one-element seed or offset as the [1,1,1,1] INT64 tensor the graph binds.
std::optional<Tensor> dropoutScalarView(const RuntimeInput &input, const char *label) {
    // Any rank is accepted as long as the tensor holds exactly one element; the view then gives it
    // the rank-4 shape, starting at element 0.
    if (std::holds_alternative<Tensor>(input)) {
        const Tensor &tensor = std::get<Tensor>(input);
        if (!tensor.isInitialized() || tensor.getTotalNumElements() != 1)
            throw std::runtime_error(std::string(label) + " must be a one-element tensor.");
        return tensor.aliasView({1, 1, 1, 1}, {1, 1, 1, 1}, 0);
    }
    if (std::holds_alternative<TensorScalarBinding>(input)) {
        const TensorScalarBinding &binding = std::get<TensorScalarBinding>(input);
        // The binding gives its position in bytes while aliasView takes an element offset, so the
        // element size is needed to convert.
        const uint64_t elementBytes = static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(binding.tensor.getDataType()));
        // The binding's type must be the tensor's own, or the byte offset would be divided by the
        // wrong size. A zero element size is tested before the remainder is taken, which avoids a
        // division by zero. For 8-byte elements, byte offset 24 selects element 3, while 20 falls
        // inside an element and is refused.
        if (binding.dtype != binding.tensor.getDataType() || elementBytes == 0 || binding.byteOffset % elementBytes != 0)
            throw std::runtime_error(std::string(label) + " tensor scalar binding must address one element of its tensor.");
        return binding.tensor.aliasView({1, 1, 1, 1}, {1, 1, 1, 1}, binding.byteOffset / elementBytes);
    }
    throw std::runtime_error(std::string(label) + " must be a tensor or a tensor scalar binding, not a host scalar.");
}

/// Reads the side inputs `s` enables from `arguments[next]` on, in their fixed order: the bias, the q
/// and kv sequence lengths, the ragged offsets, the page tables of a paged KV cache (when `pagedKv`),
/// then the dropout seed and offset (named "<stage> dropout seed" and "<stage> dropout offset").
/// Returns the index after the last one read.
size_t readAttentionSideInputs(const CompiledAttentionSettings &s, bool pagedKv, std::vector<RuntimeInput> &arguments,
                               size_t next, const std::string &stage, AttentionSideTensors &side) {
    // Each call consumes one argument and moves `next` on, so the order of the blocks below is the
    // argument order. Reordering them would bind tensors to the wrong roles without any count
    // check noticing.
    auto tensorAt = [&]() { return runtimeInputTensor(arguments[next++]); };
    if (s.bias) side.bias = tensorAt();
    if (s.paddingMask) {
        side.qSeqLen = tensorAt();
        side.kvSeqLen = tensorAt();
    }
    if (s.raggedOffsets) {
        side.qRowPartition = tensorAt();
        side.kvRowPartition = tensorAt();
    }
    // The backward handler passes false here because its argument list has no page tables; reading
    // them would take the dropout arguments instead.
    if (pagedKv && s.pagedKvCache) {
        side.pageTableK = tensorAt();
        side.pageTableV = tensorAt();
    }
    if (s.dropoutProbability > 0.0f) {
        side.dropoutSeed = dropoutScalarView(arguments[next++], (stage + " dropout seed").c_str());
        side.dropoutOffset = dropoutScalarView(arguments[next++], (stage + " dropout offset").c_str());
    }
    // The forward handler continues from this index with its FP8 tensors.
    return next;
}

/// A caller tensor an attention output may be written into: never storage the plan reads.
std::optional<Tensor> callerOutput(const StampingContext &context, const CompiledStageOutput &output) {
    const auto found = context.preallocatedOutputs.find(output.name);
    // A stage output without a name cannot be matched to a caller tensor, and an uninitialized
    // caller tensor counts as not given. In both cases the stamper allocates a fresh output.
    if (output.name.empty() || found == context.preallocatedOutputs.end() || !found->second.isInitialized()) return std::nullopt;
    // Writing into storage that is also a plan input would overwrite data that stages still have
    // to read. The caller's tensor is then passed over without an error, and the result lands in a
    // fresh tensor.
    if (context.inputStorageIds.contains(storageIdOf(found->second))) return std::nullopt;
    return found->second;
}

/// Whether stamped stage `from` reaches `target` through dependency lists (depth first, each stage once).
bool stageDependsOn(const std::vector<StampedExecutionStage> &stages, uint32_t from, uint32_t target,
                    std::unordered_set<uint32_t> &visited) {
    // Equality is tested before anything else, so a direct dependency on `target` counts as
    // reaching it.
    if (from == target) return true;
    // `visited` spans one whole search. Without it, a stage shared by many paths would be walked
    // again for each path; a stage seen before has already failed to reach the target, so false is
    // the right answer.
    if (!visited.insert(from).second) return false;
    if (from >= stages.size()) return false;
    for (uint32_t next : stages.at(from).dependency_stage_indices)
        if (stageDependsOn(stages, next, target, visited)) return true;
    return false;
}

// Maps a gradient op to its slot in the dQ, dK, dV, dBias order. stampAttentionBackward's `names`
// and `routes` arrays and its exposed outputs follow the same order, so all of them must change
// together. The value 4 marks an op that is no attention gradient.
int gradientSlot(ExprOp op) {
    switch (op) {
        case ExprOp::ATTN_BW_Q: return 0;
        case ExprOp::ATTN_BW_K: return 1;
        case ExprOp::ATTN_BW_V: return 2;
        case ExprOp::ATTN_BW_BIAS: return 3;
        default: return 4;
    }
}

}  // namespace

// Validates the tensors against the compiled record, derives the output shape, picks or allocates
// the output and builds the stamped stage. Side tensors are checked for presence first, because
// shapeInputs, requireRowPartitionPair and the bias check dereference them. `state` is handed to
// the stamped stage so that a backward can later share it.
std::shared_ptr<StampedAttention> stampAttention(const std::shared_ptr<const CompiledAttention> &compiled, const Tensor &q,
                                                 const Tensor &k, const Tensor &v, AttentionSideTensors side,
                                                 const std::optional<Tensor> &preallocatedOutput, const Stream &stream,
                                                 std::shared_ptr<AttentionForwardState> state) {
    if (!compiled) throw std::runtime_error("stampAttention requires non-null compiled stage.");
    const CompiledAttentionSettings &s = compiled->settings;
    const DataType type = compiled->outputDType;
    // The three operands are held to the output type, so q, k and v also have one type among
    // themselves.
    if (q.getDataType() != type || k.getDataType() != type || v.getDataType() != type)
        throw std::runtime_error("Attention q/k/v tensor dtypes must match the compiled attention output dtype exactly. Vexa will "
                                 "not implicitly convert attention operands during stamping.");
    if (s.bias && !side.bias) throw std::runtime_error("stampAttention requires an additive bias tensor for this compiled stage.");
    if (s.paddingMask && (!side.qSeqLen || !side.kvSeqLen))
        throw std::runtime_error("stampAttention requires q/kv sequence length tensors for padding-mask attention.");
    if (s.raggedOffsets && (!side.qRowPartition || !side.kvRowPartition))
        throw std::runtime_error("stampAttention requires q/kv ragged offset tensors for ragged attention.");
    if (s.pagedKvCache && (!side.pageTableK || !side.pageTableV))
        throw std::runtime_error("stampAttention requires K/V page-table tensors for paged KV attention.");
    if (s.dropoutProbability > 0.0f && (!side.dropoutSeed || !side.dropoutOffset))
        throw std::runtime_error("stampAttention requires dropout seed/offset tensors for attention dropout.");
    if (compiled->fp8ForwardScaling)
        for (const auto &tensor : side.fp8)
            if (!tensor) throw std::runtime_error("stampAttention requires FP8 descale/scale/amax tensors for this compiled stage.");
    // Stays 0 for dense attention, where the batch is read from q's shape instead. For ragged
    // attention it is the number of rows: partitions of shape [5] give a batch of 4.
    uint64_t raggedBatch = 0;
    if (s.raggedOffsets) {
        requireRowPartitionPair(side, "Attention ragged q/kv row partitions must both have shape [B+1].");
        raggedBatch = side.qRowPartition->getDimensions()[0] - 1;
    }
    // k and v are checked separately because each may have its own layout, and the block size is
    // read through that layout.
    if (s.pagedKvCache) {
        checkPageTable(side.pageTableK, "page_table_k", q, k, s, s.kLayout);
        checkPageTable(side.pageTableV, "page_table_v", q, v, s, s.vLayout);
    }
    const std::vector<uint64_t> outputDims = resolveAttentionOutputDimsFromInputs(s, shapeInputs(s, q, k, v, side));
    Tensor o;
    // A given output must match in placement, type and exact dims; a mismatch throws instead of
    // falling back to a fresh tensor, so a caller never gets its result somewhere unexpected.
    if (preallocatedOutput) {
        if (preallocatedOutput->getPlacement() != q.getPlacement())
            throw std::runtime_error("Preallocated attention output tensor placement does not match the input placement.");
        if (preallocatedOutput->getDataType() != type)
            throw std::runtime_error("Preallocated attention output tensor dtype does not match the compiled output dtype.");
        if (preallocatedOutput->getDimensions() != outputDims)
            throw std::runtime_error("Preallocated attention output tensor dimensions are incompatible with the attention output shape.");
        o = *preallocatedOutput;
    } else {
        o = freshTensor(q, type, outputDims);
    }
    if (s.bias) {
        // The score matrix is (B, Hq, Sq, Skv), and the bias is added to it, so the permitted bias
        // shapes are judged against these four sizes. `raggedBatch` has to be computed by now,
        // since scoreDims uses it for a packed query.
        const std::array<uint64_t, 4> d = scoreDims(s, q, k, raggedBatch);
        if (!isAllowedAttentionBiasDims(side.bias->getDimensions(), d[0], d[1], d[2], d[3]))
            throw std::runtime_error("Attention additive bias must have shape " + attentionBiasShapeDescription(d[0], d[1], d[2], d[3]) +
                                     ".");
        if (side.bias->getDataType() != compiled->computeDType)
            throw std::runtime_error("Attention additive bias dtype must match attention compute dtype; Vexa does not insert hidden "
                                     "bias dtype conversions for cuDNN attention.");
    }
    // Scratch supplied by the caller is kept; otherwise it is made here, sized from the row count
    // and placed with q.
    if (s.raggedOffsets && !side.raggedScratch) side.raggedScratch = makeRaggedAttentionScratch(q.getPlacement(), raggedBatch);
    return std::make_shared<StampedAttention>(compiled, q, k, v, std::move(side), o, stream, std::move(state));
}

std::shared_ptr<StampedAttentionBackward> stampAttentionBackward(const std::shared_ptr<const CompiledAttentionBackward> &compiled,
                                                                 const Tensor &q, const Tensor &k, const Tensor &v,
                                                                 AttentionSideTensors side, const Tensor &dO,
                                                                 std::vector<std::optional<Tensor>> gradients, const Stream &stream,
                                                                 std::shared_ptr<AttentionForwardState> state) {
    if (!compiled) throw std::runtime_error("stampAttentionBackward requires non-null compiled stage.");
    const CompiledAttentionSettings &s = compiled->settings;
    // Each operand has its own compiled type here, because a gradient takes the type of the tensor
    // it belongs to.
    if (q.getDataType() != compiled->qDType || k.getDataType() != compiled->kDType || v.getDataType() != compiled->vDType)
        throw std::runtime_error("Attention-backward q/k/v tensor dtypes must match the compiled gradient dtypes exactly. Vexa will "
                                 "not implicitly convert attention operands during stamping.");
    if (dO.getDataType() != q.getDataType())
        throw std::runtime_error("Attention-backward dO dtype must match q/k/v for the current cuDNN path. Vexa will not implicitly "
                                 "convert attention gradients during stamping.");
    if (s.bias && !side.bias) throw std::runtime_error("stampAttentionBackward requires an additive bias tensor for this compiled stage.");
    if (s.paddingMask && (!side.qSeqLen || !side.kvSeqLen))
        throw std::runtime_error("stampAttentionBackward requires q/kv sequence length tensors for padding-mask attention.");
    if (s.raggedOffsets && (!side.qRowPartition || !side.kvRowPartition))
        throw std::runtime_error("stampAttentionBackward requires q/kv ragged offset tensors for ragged attention.");
    if (s.dropoutProbability > 0.0f && (!side.dropoutSeed || !side.dropoutOffset))
        throw std::runtime_error("stampAttentionBackward requires dropout seed/offset tensors for attention dropout.");
    // Built once the presence checks have passed, and used twice: for the forward output shape
    // that dO must have, and, with dO inserted, for the gradient shapes.
    const std::vector<std::vector<uint64_t>> inputs = shapeInputs(s, q, k, v, side);
    // dO is the gradient with respect to the forward output, so it has that output's exact shape.
    if (dO.getDimensions() != resolveAttentionOutputDimsFromInputs(s, inputs))
        throw std::runtime_error("Attention-backward dO dimensions do not match the corresponding forward attention output shape.");
    uint64_t raggedBatch = 0;
    if (s.raggedOffsets) {
        requireRowPartitionPair(side, "Attention-backward ragged q/kv row partitions must both have shape [B+1].");
        raggedBatch = side.qRowPartition->getDimensions()[0] - 1;
    }
    if (s.bias) {
        const std::array<uint64_t, 4> d = scoreDims(s, q, k, raggedBatch);
        // Stricter than the forward, which accepts whatever isAllowedAttentionBiasDims permits:
        // all four sizes must be present in full. For scores of (2, 8, 16, 32) the bias must be
        // exactly [2,8,16,32].
        if (side.bias->getDimensions() != std::vector<uint64_t>{d[0], d[1], d[2], d[3]})
            throw std::runtime_error("Attention-backward additive bias must have shape [" + std::to_string(d[0]) + "," +
                                     std::to_string(d[1]) + "," + std::to_string(d[2]) + "," + std::to_string(d[3]) +
                                     "]; sequence-broadcast bias is materialized to dense by production autodiff before cuDNN "
                                     "backward, and dense dBias is explicitly reduced afterward.");
        if (side.bias->getDataType() != compiled->computeDType)
            throw std::runtime_error("Attention-backward additive bias dtype must match attention compute dtype; Vexa does not "
                                     "insert hidden bias dtype conversions for cuDNN attention.");
    }

    // The backward shape rules read q, k, v, dO, then the forward's side inputs.
    std::vector<std::vector<uint64_t>> backwardInputs = inputs;
    // Index 3 is the position right after v, so q, k, v, bias becomes q, k, v, dO, bias. Appending
    // dO at the end would shift the side inputs against the order the shape rules expect.
    backwardInputs.insert(backwardInputs.begin() + 3, dO.getDimensions());
    // Lets a caller pass a shorter list: the missing slots become empty and are allocated in the
    // loop below.
    gradients.resize(4);
    const char *names[] = {"dQ", "dK", "dV", "dBias"};
    const ExprOp routes[] = {ExprOp::ATTN_BW_Q, ExprOp::ATTN_BW_K, ExprOp::ATTN_BW_V, ExprOp::ATTN_BW_BIAS};
    std::vector<Tensor> resolved(4);
    for (size_t slot = 0; slot < 4; ++slot) {
        // Without a bias there is no dBias; slot 3 of `resolved` keeps its default tensor and is
        // not passed on.
        if (slot == 3 && !s.bias) break;
        const DataType type = compiled->outputDTypeFor(routes[slot]);
        const std::vector<uint64_t> dims = resolveAttentionBackwardOutputDimsFromInputs(s, backwardInputs, routes[slot]);
        // An uninitialized tensor is treated like an empty slot. An initialized one must match
        // placement, type and dims, and the error names the gradient concerned.
        if (const std::optional<Tensor> &given = gradients[slot]; given && given->isInitialized()) {
            const std::string prefix = std::string("Preallocated attention-backward ") + names[slot];
            if (given->getPlacement() != q.getPlacement()) throw std::runtime_error(prefix + " placement does not match q placement.");
            if (given->getDataType() != type) throw std::runtime_error(prefix + " dtype does not match compiled dtype.");
            if (given->getDimensions() != dims) throw std::runtime_error(prefix + " dimensions are incompatible.");
            resolved[slot] = *given;
        } else {
            resolved[slot] = freshTensor(q, type, dims);
        }
    }

    // The o and statistics the plan is made with: the linked forward's, or stand-ins of their shapes
    // until a forward is linked across plans.
    Tensor o, stats;
    // With a linked forward, its own output and statistics tensors are used, so the backward reads
    // what that forward wrote.
    if (state) {
        o = state->output;
        stats = state->stats;
    } else {
        o = freshTensor(dO, dO.getDataType(), dO.getDimensions());
        const CudnnAttentionDescriptor d = compiled->descriptorFor(q, k, v, o, raggedBatch);
        // The statistics keep the first three dims of the descriptor's q and reduce the last to 1:
        // q dims starting 2, 8, 16 give [2,8,16,1]. They are FP32 whatever the type of q.
        stats = freshTensor(q, DataType::FP32,
                            {static_cast<uint64_t>(d.q.dims[0]), static_cast<uint64_t>(d.q.dims[1]), static_cast<uint64_t>(d.q.dims[2]), 1});
    }
    if (s.raggedOffsets && !side.raggedScratch) side.raggedScratch = makeRaggedAttentionScratch(q.getPlacement(), raggedBatch);
    std::optional<Tensor> dBias;
    // An empty `dBias` tells the stamped stage that there is no bias gradient, in which case it
    // exposes three outputs rather than four.
    if (s.bias) dBias = resolved[3];
    return std::make_shared<StampedAttentionBackward>(compiled, q, k, v, std::move(side), dO, resolved[0], resolved[1], resolved[2], o,
                                                      stats, dBias, stream, std::move(state));
}

// Returns true when the current stage is a packing stage whose result a backward has already
// written in place, so there is nothing left to stamp. `skippedPackingStages` leads from the
// packing stage's index to the index of that backward, which is the key of its packed record.
bool skipPackingStageWrittenByAttentionBackward(StampingContext &context, const CompiledExecutionStage &stage) {
    const auto claimed = context.skippedPackingStages.find(context.compiledStageIndex);
    if (claimed == context.skippedPackingStages.end()) return false;
    const auto record = context.packedAttentionBackwardOutputs.find(claimed->second);
    // The backward must have been stamped earlier, since stampAttentionBackwardStage is what
    // stores the packed tensor under this value id. Skipping without it would leave consumers of
    // the packed value with no tensor.
    if (record == context.packedAttentionBackwardOutputs.end() || !context.values.contains(record->second.valueId))
        throw std::runtime_error("Packed attention-backward output was not produced before eliding the packing stage.");
    (void)stage;
    context.applyAliases();
    return true;
}

// Splits the flat argument list into operands and side tensors, stamps the forward, then publishes
// its output, its producer index and its shareable state in the context. A backward stamped later
// searches that state map, so the forward has to come first.
void stampAttentionStage(StampingContext &context, const CompiledExecutionStage &stage, std::vector<RuntimeInput> &arguments,
                         std::vector<uint32_t> dependencies, const StageWorkCounts &work) {
    if (!stage.attention) throw std::runtime_error("Attention stage missing compiled payload.");
    const CompiledAttention &compiled = *stage.attention;
    const CompiledAttentionSettings &s = compiled.settings;
    // The count has to match exactly, because the reads below index the list without further
    // checks. Bias plus padding mask, for example, makes 3 + 1 + 2 = 6 arguments.
    const size_t expected = 3 + (s.bias ? 1 : 0) + (s.paddingMask ? 2 : 0) + (s.raggedOffsets ? 2 : 0) + (s.pagedKvCache ? 2 : 0) +
                            (s.dropoutProbability > 0.0f ? 2 : 0) + (compiled.fp8ForwardScaling ? 8 : 0);
    if (arguments.size() != expected)
        throw std::runtime_error("Attention stage input count mismatch for q/k/v plus optional bias, optional q/kv sequence "
                                 "lengths, optional ragged offsets, optional paged-KV page tables, optional dropout seed/offset, "
                                 "and optional FP8 scale/descale/amax tensors.");
    if (stage.outputs.size() != 1) throw std::runtime_error("Attention stage expects exactly one output.");
    AttentionSideTensors side;
    // Side inputs start at index 3, after q, k and v. The index returned is where the FP8 tensors
    // begin, as they come last.
    size_t next = readAttentionSideInputs(s, true, arguments, 3, "attention", side);
    if (compiled.fp8ForwardScaling)
        for (auto &tensor : side.fp8) tensor = runtimeInputTensor(arguments[next++]);

    // Derived from the stage's expression, separately from the settings-based rules in
    // stampAttention; the comparison below catches the two disagreeing.
    const std::vector<uint64_t> dims = resolveOutputDimsForStageOutput(stage, 0, arguments);
    // One state object is shared between the stamped stage and the context's map, so a backward
    // that finds it there sees the same output and statistics as the forward.
    auto state = std::make_shared<AttentionForwardState>();
    const std::shared_ptr<StampedAttention> stamped =
        stampAttention(stage.attention, runtimeInputTensor(arguments[0]), runtimeInputTensor(arguments[1]),
                       runtimeInputTensor(arguments[2]), std::move(side), callerOutput(context, stage.outputs[0]), context.stream, state);
    if (stamped->getOutputTensor().getDimensions() != dims)
        throw std::runtime_error("Stamped attention output tensor dimensions are incompatible with the staged output shape.");
    // Taken before the push at the end, so it is the position this stage will have. Pushing
    // another stage in between would make the producer and state entries point at the wrong one.
    const uint32_t stageIndex = static_cast<uint32_t>(context.stages.size());
    context.values[stage.outputs[0].valueId] = stamped->getOutputTensor();
    context.producers[stage.outputs[0].valueId] = stageIndex;
    context.attentionForwardStates[stageIndex] = state;

    StampedExecutionStage stamp;
    stamp.kind = StampedExecutionStageKind::Attention;
    stamp.dependency_stage_indices = std::move(dependencies);
    stamp.gpu_num = stamped->gpuNum();
    stamp.attention = stamped;
    stamp.logical_flop_count = work.flopCount;
    stamp.logical_byte_count = work.byteCount;
    context.stages.push_back(std::move(stamp));
}

// Stamps a backward in four steps: read the arguments, choose where the gradients go, find the
// forward whose state it consumes, then publish the outputs. The forward search compares `side`
// and `dependencies`, so both must still be intact then and are moved away afterwards.
void stampAttentionBackwardStage(StampingContext &context, const CompiledExecutionStage &stage,
                                 std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                                 const StageWorkCounts &work) {
    if (!stage.attentionBackward) throw std::runtime_error("Attention-backward stage missing compiled payload.");
    const CompiledAttentionBackward &compiled = *stage.attentionBackward;
    const CompiledAttentionSettings &s = compiled.settings;
    // Starts from 4 because dO follows q, k and v. Page tables and FP8 tensors have no place in a
    // backward's list, so neither adds to the count.
    const size_t expected = 4 + (s.bias ? 1 : 0) + (s.paddingMask ? 2 : 0) + (s.raggedOffsets ? 2 : 0) +
                            (s.dropoutProbability > 0.0f ? 2 : 0);
    if (arguments.size() != expected)
        throw std::runtime_error("Attention-backward stage input count mismatch for q/k/v/dO plus optional bias, optional q/kv "
                                 "sequence lengths, optional ragged offsets, and optional dropout seed/offset.");
    const Tensor &q = runtimeInputTensor(arguments[0]), &k = runtimeInputTensor(arguments[1]), &v = runtimeInputTensor(arguments[2]);
    const Tensor &dO = runtimeInputTensor(arguments[3]);
    AttentionSideTensors side;
    readAttentionSideInputs(s, false, arguments, 4, "attention-backward", side);

    std::vector<std::optional<Tensor>> gradients(4);
    for (const CompiledStageOutput &output : stage.outputs) {
        if (output.node >= stage.expr.nodes.size())
            throw std::runtime_error("Attention-backward stage output node index out of range while stamping.");
        // Outputs may come in any order, so each is sorted into its slot by the op of its node
        // rather than by its position.
        const int slot = gradientSlot(stage.expr.nodes[output.node].op);
        if (slot > 3) throw std::runtime_error("Attention-backward stage output op is invalid while stamping.");
        if (std::optional<Tensor> caller = callerOutput(context, output)) gradients[slot] = *caller;
    }

    // Gradients packed into column blocks of one tensor are written straight into views of it.
    std::optional<Tensor> packedGradients;
    const auto packed = context.packedAttentionBackwardOutputs.find(context.compiledStageIndex);
    if (packed != context.packedAttentionBackwardOutputs.end()) {
        const PackedAttentionBackwardDirectOutput &record = packed->second;
        // The shape starts as the record's and may be replaced by a requested one, which
        // verifyRequestedOutputLayout checks first.
        std::vector<uint64_t> dims = record.packedDims;
        if (!record.name.empty())
            if (const auto requested = context.requestedShapes.find(record.name);
                requested != context.requestedShapes.end() && !requested->second.empty()) {
                verifyRequestedOutputLayout(requested->second, dims);
                dims = requested->second;
            }
        // A nameless record cannot be looked up, so it gets the end iterator directly and falls
        // through to a fresh allocation.
        const auto given = record.name.empty() ? context.preallocatedOutputs.end() : context.preallocatedOutputs.find(record.name);
        if (given != context.preallocatedOutputs.end()) {
            const Tensor &caller = given->second;
            if (!caller.isInitialized())
                throw std::runtime_error("Preallocated packed attention-backward output tensor is not initialized.");
            if (caller.getPlacement() != q.getPlacement())
                throw std::runtime_error("Preallocated packed attention-backward output placement does not match q placement.");
            if (caller.getDataType() != record.dtype)
                throw std::runtime_error("Preallocated packed attention-backward output dtype does not match compiled dtype.");
            if (caller.getDimensions() != dims)
                throw std::runtime_error(
                    "Preallocated packed attention-backward output dimensions are incompatible with the packed gradient shape.");
            packedGradients = caller;
        } else {
            packedGradients = freshTensor(q, record.dtype, dims);
        }
        // The slices' dims, strides and offsets were recorded for `packedDims`; applied to a
        // tensor of another shape they would address the wrong elements. A requested shape can
        // thus pass the layout check and still be refused here.
        if (packedGradients->getDimensions() != record.packedDims)
            throw std::runtime_error(
                "Packed attention-backward output requested shape must match the canonical packed dQKV storage shape.");
        // Replaces whatever caller tensors were chosen for dQ, dK and dV above, so these three
        // gradients land inside the packed tensor. Slot 3 is untouched, because dBias is not part
        // of the packing.
        for (size_t slot = 0; slot < 3; ++slot) {
            const std::optional<PackedAttentionBackwardDirectSlice> &slice = record.slices[slot];
            if (!slice) throw std::runtime_error("Packed attention-backward direct-output metadata is missing a Q/K/V slice.");
            gradients[slot] = packedGradients->aliasView(slice->viewDims, slice->viewStrides, slice->viewElementOffset);
        }
    }

    // The forward whose state this backward reads: a registered attention stage it depends on that
    // computes exactly this attention on the same tensors.
    std::shared_ptr<AttentionForwardState> state;
    // Takes the first forward that passes all the tests. It must be reachable through this stage's
    // dependencies, since otherwise nothing would order it before the backward that reads its
    // output and statistics.
    for (const auto &[forwardIndex, registered] : context.attentionForwardStates) {
        if (!registered) continue;
        bool reachable = false;
        for (uint32_t dependency : dependencies) {
            // A fresh set for each dependency, because every search starts from a different stage.
            std::unordered_set<uint32_t> visited;
            if (stageDependsOn(context.stages, dependency, forwardIndex, visited)) {
                reachable = true;
                break;
            }
        }
        if (!reachable) continue;
        const StampedExecutionStage &candidate = context.stages.at(forwardIndex);
        if (candidate.kind != StampedExecutionStageKind::Attention || !candidate.attention) continue;
        // Being reachable is not enough: a plan may hold several attentions, and the statistics of
        // one are wrong for another.
        if (!candidate.attention->canProvideForwardStateFor(compiled, q, k, v, side, dO)) continue;
        // The forward is told to keep its state before the state is handed over, as the backward
        // will read it after the forward has run.
        candidate.attention->retainForwardStateForBackward();
        state = candidate.attention->forwardState();
        break;
    }
    if (!state && !context.crossPlanBackwardLinking)
        throw std::runtime_error("Standalone Attention backward stamping is unsupported. Attention backward must be stamped with its "
                                 "matching forward in the same execution plan so it can consume the real forward's retained "
                                 "output/statistics.");

    const std::shared_ptr<StampedAttentionBackward> stamped =
        stampAttentionBackward(stage.attentionBackward, q, k, v, std::move(side), dO, std::move(gradients), context.stream, state);
    const std::vector<Tensor> &exposed = stamped->getOutputTensors();
    if (exposed.size() != (s.bias ? 4u : 3u))
        throw std::runtime_error("Stamped attention-backward exposed an unexpected number of output tensors.");
    const uint32_t stageIndex = static_cast<uint32_t>(context.stages.size());
    for (size_t index = 0; index < stage.outputs.size(); ++index) {
        const CompiledStageOutput &output = stage.outputs[index];
        // The node index was range-checked when the gradients were sorted into slots, so it can be
        // used directly here.
        const size_t slot = static_cast<size_t>(gradientSlot(stage.expr.nodes[output.node].op));
        // Without a bias three tensors are exposed, so a dBias output, slot 3, is refused here
        // even though its op passed the earlier check.
        if (slot >= exposed.size()) throw std::runtime_error("Attention-backward stage output op is invalid while wiring outputs.");
        if (exposed[slot].getDimensions() != resolveOutputDimsForStageOutput(stage, index, arguments))
            throw std::runtime_error("Stamped attention-backward output tensor dimensions are incompatible with staged shape.");
        context.values[output.valueId] = exposed[slot];
        context.producers[output.valueId] = stageIndex;
    }

    // The whole packed tensor is published under the packing stage's value id, with this backward
    // as its producer. Consumers of the packed value then depend on the backward directly, and
    // skipPackingStageWrittenByAttentionBackward finds the entry it requires.
    if (packedGradients) {
        const auto record = context.packedAttentionBackwardOutputs.find(context.compiledStageIndex);
        if (record == context.packedAttentionBackwardOutputs.end())
            throw std::runtime_error("Internal error: missing packed attention-backward direct-output metadata.");
        context.values[record->second.valueId] = *packedGradients;
        context.producers[record->second.valueId] = stageIndex;
    }

    StampedExecutionStage stamp;
    stamp.kind = StampedExecutionStageKind::AttentionBackward;
    // The forward search above was the last reader of `dependencies`, so the list can now be moved
    // into the stage.
    stamp.dependency_stage_indices = std::move(dependencies);
    stamp.gpu_num = stamped->gpuNum();
    stamp.attention_backward = stamped;
    stamp.logical_flop_count = work.flopCount;
    stamp.logical_byte_count = work.byteCount;
    context.stages.push_back(std::move(stamp));
}

}  // namespace VexaImplementation
