// The stamped attention forward: descriptors of compiled attention calls, planning at stamping,
// retention of the forward state for a backward, checked runs and the work of ragged calls.
#include "Utilities/Expression/StampedEquation/StampedAttention.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/GpuMemoryDiagnostics.h"
#include "Utilities/Expression/StampedEquation/AttentionTensorGeometry.h"
#include "Utilities/Expression/StampedEquation/StampedStageAccounting.h"

#include <cmath>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// One tensor of either encoding among q, k, v and o is enough for descriptorFromSettings to set
// useFp8.
bool isFp8(DataType type) { return type == DataType::FP8_E4M3 || type == DataType::FP8_E5M2; }

/// The fields both directions fill alike.
CudnnAttentionDescriptor descriptorFromSettings(const CompiledAttentionSettings &s, DataType computeDType, const std::string &name,
                                                const Tensor &q, const Tensor &k, const Tensor &v, const Tensor &o,
                                                uint64_t raggedBatch) {
    const AttentionCallSpecs specs = attentionSpecsForCall(s, q, k, v, o, raggedBatch);
    CudnnAttentionDescriptor d;
    d.q = specs.q;
    d.k = specs.k;
    d.v = specs.v;
    d.o = specs.o;
    d.computeDataType = computeDType;
    // Intermediates stay FP32 whatever compute type the call was compiled with.
    d.intermediateDataType = DataType::FP32;
    // Without an explicit scale the descriptor keeps its own default, and the number stored in the
    // settings is ignored.
    if (s.hasScale) d.scale = s.scale;
    d.maskKind = static_cast<AttentionMaskKind>(s.maskKind);
    d.diagonalLeftBound = s.diagonalLeftBound;
    d.diagonalRightBound = s.diagonalRightBound;
    d.useAlibiMask = s.alibiMask;
    d.useScoreBias = s.bias;
    // A ragged call turns the padding mask on even when the settings ask for none, because its
    // rows may differ in length.
    d.usePaddingMask = s.paddingMask || s.raggedOffsets;
    d.usePagedKv = s.pagedKvCache;
    d.pagedKv.maxSequenceLengthKv = s.pagedKvMaxSequenceLength;
    d.dropoutProbability = s.dropoutProbability;
    d.usePhiloxDropout = true;
    d.useFp8 = isFp8(q.getDataType()) || isFp8(k.getDataType()) || isFp8(v.getDataType()) || isFp8(o.getDataType());
    d.name = name;
    return d;
}

// Two uninitialized tensors do not count as the same. Shape, type and placement are compared
// beside the tensors' own equality, so the same storage seen through another shape does not match.
bool sameBoundTensor(const Tensor &a, const Tensor &b) {
    return a.isInitialized() && b.isInitialized() && a == b && a.getDimensions() == b.getDimensions() &&
           a.getDataType() == b.getDataType() && a.getPlacement() == b.getPlacement();
}

// Two absent tensors also give false. canProvideForwardStateFor asks only about tensors the
// forward's settings call for, so a missing one means a match cannot be shown.
bool sameOptional(const std::optional<Tensor> &a, const std::optional<Tensor> &b) {
    return a.has_value() && b.has_value() && sameBoundTensor(*a, *b);
}

// The stored numbers count only when both sides have an explicit scale: with hasScale false on
// both, 0.5 and 1.0 still match.
bool sameScale(const CompiledAttentionSettings &a, const CompiledAttentionSettings &b) {
    if (a.hasScale != b.hasScale) return false;
    return !a.hasScale || a.scale == b.scale;  // unordered values compare unequal
}

/// Semantic views for the graph: packed ragged tensors as they are, the others through their layout.
Tensor viewFor(const Tensor &tensor, int32_t layout, bool ragged, const char *name) {
    // Only rank 3 marks a packed tensor; a tensor of another rank in a ragged call still goes
    // through its layout.
    if (ragged && tensor.getDimensions().size() == 3) return tensor;
    return cudnnSemanticTensorView(tensor, static_cast<AttentionTensorLayout>(layout), name);
}

}  // namespace

// Statistics are off here; prepare turns them on for a retained forward and validates again. runOn
// calls this as well, for the validation alone.
CudnnAttentionDescriptor CompiledAttention::descriptorFor(const Tensor &q, const Tensor &k, const Tensor &v, const Tensor &o,
                                                          uint64_t raggedBatch) const {
    CudnnAttentionDescriptor d = descriptorFromSettings(settings, computeDType, graphName, q, k, v, o, raggedBatch);
    d.generateStats = false;
    d.deterministicBackward = false;
    d.validateForward();
    return d;
}

// Statistics are on because the backward works from the forward's softmax statistics, so its
// descriptor has to describe a forward that produced them.
CudnnAttentionDescriptor CompiledAttentionBackward::descriptorFor(const Tensor &q, const Tensor &k, const Tensor &v, const Tensor &o,
                                                                  uint64_t raggedBatch) const {
    CudnnAttentionDescriptor d = descriptorFromSettings(settings, computeDType, graphName, q, k, v, o, raggedBatch);
    d.generateStats = true;
    d.deterministicBackward = deterministicBackward;
    d.validateBackward();
    return d;
}

// Each gradient takes the type of the input it belongs to. The bias has no compiled type of its
// own here and takes the query's.
DataType CompiledAttentionBackward::outputDTypeFor(ExprOp route) const {
    switch (route) {
        case ExprOp::ATTN_BW_Q:
        case ExprOp::ATTN_BW_BIAS: return qDType;
        case ExprOp::ATTN_BW_K: return kDType;
        case ExprOp::ATTN_BW_V: return vDType;
        default: throw std::runtime_error("CompiledAttentionBackward::outputDTypeFor expected an attention-backward output op.");
    }
}

void ensureAttentionExecutionWorkspace(std::optional<Tensor> &workspace, TensorPlacement placement, uint64_t bytes,
                                       const std::string &label, const std::string &detail) {
    // A plan that needs no workspace leaves the current one as it is, which may be empty.
    if (bytes == 0) return;
    // The workspace grows but does not shrink: with 4096 bytes held, a request for 1024 keeps it
    // and one for 8192 replaces it. Another placement or element type also forces a new one.
    if (workspace && workspace->isInitialized() && workspace->getPlacement() == placement &&
        workspace->getDataType() == DataType::UINT8 && workspace->getArraySizeInBytes() >= bytes)
        return;
    // The report and the allocation context come before the allocation, so a failing one can still
    // be tied to its label and size.
    reportGpuWorkspaceAllocationRequest(label, placement.getDeviceNum(), bytes, detail);
    ScopedGpuAllocationContext allocation(label + ": " + detail);
    workspace = Tensor(placement, TensorDescriptor(DataType::UINT8, {bytes}), 256);
}

StampedAttention::StampedAttention(std::shared_ptr<const CompiledAttention> compiled, Tensor q, Tensor k, Tensor v,
                                   AttentionSideTensors side, Tensor o, Stream stream, std::shared_ptr<AttentionForwardState> state)
    : compiled(std::move(compiled)), q(std::move(q)), k(std::move(k)), v(std::move(v)), side(std::move(side)), o(std::move(o)),
      stream(std::move(stream)), state(state ? std::move(state) : std::make_shared<AttentionForwardState>()) {
    // The parameters share the members' names and have been moved from, so the body must go
    // through this->. The plain name would be the emptied pointer and the check would always
    // throw.
    if (!this->compiled) throw std::runtime_error("StampedAttention requires a compiled attention payload.");
    raggedBatch = attentionRaggedBatchSize(this->compiled->settings.raggedOffsets, this->side.qRowPartition,
                                           this->side.kvRowPartition, "StampedAttention");
    // A state that arrives already retained has a backward relying on it, so the first plan is
    // made with statistics at once instead of being made twice.
    if (this->state->retained) {
        retainForwardStateForBackward();
        return;
    }
    prepare(false);
}

// Builds the plan for the current tensors and then fits the workspace to it. A second call
// replaces the plan, which is how a stage stamped without statistics gains them later.
void StampedAttention::prepare(bool withStats) {
    CudnnAttentionDescriptor d = compiled->descriptorFor(q, k, v, o, raggedBatch);
    if (withStats) {
        d.generateStats = true;
        // descriptorFor validated the descriptor with statistics off, so the changed one has to be
        // checked again.
        d.validateForward();
    }
    // Planning passes the tensors as bound, with the bias as the only side tensor; the layout
    // views and the remaining side tensors are supplied by runOn.
    CudnnAttentionForwardArgs args{q, k, v, o};
    args.bias = side.bias;
    plan.emplace(CudnnScaledDotProductAttention::instance().prepareForward(d, args, stream));
    // The size is known only from the finished plan, so this must follow it. Planning again with
    // statistics may need more, and the workspace then grows.
    ensureAttentionExecutionWorkspace(workspace, o.getPlacement(), plan->executablePlan.workspaceSize(), "attention_forward",
                                      attentionWorkspaceDetail(plan->descriptor, compiled->settings.raggedOffsets));
}

void StampedAttention::retainForwardStateForBackward() {
    if (!compiled || !state) throw std::runtime_error("StampedAttention cannot retain forward state without compiled attention state.");
    // Planning comes first, so the shared state is left untouched if it throws.
    prepare(true);
    // Only the first retention clears the flag, since earlier runs wrote no statistics. A repeated
    // call keeps the result of a run that already did.
    if (!state->retained) state->valid = false;
    state->output = o;
    state->retained = true;
    // The statistics tensor is made once per shared state, so linked stages keep the same one
    // across repeated calls. There is one value per query position and head: query dims {2, 8,
    // 128, 64} give {2, 8, 128, 1}, which is 2048 floats or 8192 bytes.
    if (!state->stats.isInitialized()) {
        const CudnnAttentionDescriptor &d = plan->descriptor;
        ScopedGpuAllocationContext allocation("attention_forward_stats: " +
                                              attentionWorkspaceDetail(d, compiled->settings.raggedOffsets));
        state->stats = Tensor(o.getPlacement(), TensorDescriptor(DataType::FP32, {static_cast<uint64_t>(d.q.dims[0]),
                                                                                  static_cast<uint64_t>(d.q.dims[1]),
                                                                                  static_cast<uint64_t>(d.q.dims[2]), 1}));
    }
}

// Gathers the arguments afresh on each run and executes the plan made by prepare, without planning
// again. Each feature the settings enable has its tensors checked before the plan is executed, so
// a missing one throws with nothing enqueued by this call.
void StampedAttention::runOn(Stream &runStream) const {
    if (!compiled) throw std::runtime_error("StampedAttention::runOn called with null compiled attention payload.");
    const CompiledAttentionSettings &s = compiled->settings;
    // Stays 0 for a dense call; a ragged call derives it again from its partitions.
    uint64_t batch = 0;
    if (s.raggedOffsets) {
        if (!side.qRowPartition || !side.kvRowPartition)
            throw std::runtime_error("StampedAttention requires canonical q/kv row partitions for ragged attention.");
        const auto qd = side.qRowPartition->getDimensions(), kd = side.kvRowPartition->getDimensions();
        // B rows have B + 1 offsets, so two entries are the least that describe a row, and a
        // partition of shape [5] gives a batch of 4. Both sides must agree because query row i
        // attends to key/value row i.
        if (qd.size() != 1 || kd.size() != 1 || qd != kd || qd[0] < 2)
            throw std::runtime_error("StampedAttention ragged q/kv row partitions must both have shape [B+1].");
        batch = qd[0] - 1;
    }
    // The descriptor is discarded; the call is made because it throws when the tensors no longer
    // form a valid forward.
    compiled->descriptorFor(q, k, v, o, batch);

    // The order is q, k, v, o, each seen through its own layout setting.
    CudnnAttentionForwardArgs args{viewFor(q, s.qLayout, s.raggedOffsets, "q"), viewFor(k, s.kLayout, s.raggedOffsets, "k"),
                                   viewFor(v, s.vLayout, s.raggedOffsets, "v"), viewFor(o, s.oLayout, s.raggedOffsets, "o")};
    if (s.bias) {
        if (!side.bias) throw std::runtime_error("StampedAttention requires an additive bias tensor but none was provided.");
        args.bias = side.bias;
    }
    // This asks for lengths only when the settings do. A ragged call without that setting has the
    // mask on in its descriptor too, but passes its row partitions and scratch instead.
    if (s.paddingMask) {
        if (!side.qSeqLen || !side.kvSeqLen)
            throw std::runtime_error("StampedAttention requires q/kv sequence length tensors for padding-mask attention.");
        args.seqLenQ = side.qSeqLen;
        args.seqLenKv = side.kvSeqLen;
    }
    if (s.raggedOffsets) {
        if (!side.qRowPartition || !side.kvRowPartition || !side.raggedScratch)
            throw std::runtime_error("StampedAttention requires canonical q/kv row partitions and ragged metadata scratch.");
        args.queryRowPartition = side.qRowPartition;
        args.keyValueRowPartition = side.kvRowPartition;
        args.raggedScratch = side.raggedScratch;
    }
    if (s.pagedKvCache) {
        if (!side.pageTableK || !side.pageTableV)
            throw std::runtime_error("StampedAttention requires K/V page-table tensors for paged KV attention.");
        args.pageTableK = side.pageTableK;
        args.pageTableV = side.pageTableV;
    }
    // With a probability of 0 the seed and offset may be absent and are not passed on.
    if (s.dropoutProbability > 0.0f) {
        if (!side.dropoutSeed || !side.dropoutOffset)
            throw std::runtime_error("StampedAttention requires dropout seed/offset tensors for attention dropout.");
        args.dropoutSeed = side.dropoutSeed;
        args.dropoutOffset = side.dropoutOffset;
    }
    // This depends on the compiled flag, not on the element types that set useFp8 in the
    // descriptor.
    if (compiled->fp8ForwardScaling) {
        for (const auto &tensor : side.fp8)
            if (!tensor)
                throw std::runtime_error("StampedAttention requires all FP8 scale/descale/amax tensors for FP8 attention forward.");
        // The slots are positional: 0 to 3 are descales, 4 and 5 scales, 6 and 7 amax outputs. A
        // change to the order in AttentionSideTensors must be repeated here.
        args.descaleQ = side.fp8[0];
        args.descaleK = side.fp8[1];
        args.descaleV = side.fp8[2];
        args.descaleS = side.fp8[3];
        args.scaleS = side.fp8[4];
        args.scaleO = side.fp8[5];
        args.amaxS = side.fp8[6];
        args.amaxO = side.fp8[7];
    }
    // Statistics are passed only for a retained state, because only then was the plan made to
    // write them.
    if (state->retained) {
        if (!state->stats.isInitialized())
            throw std::runtime_error("StampedAttention retained-forward state was requested without an allocated stats tensor.");
        args.stats = state->stats;
        // Clearing the flag before the execution means that an exception from here on leaves it
        // false, so the results of an earlier run are not taken for this one's.
        state->valid = false;
    }
    if (!plan) throw std::runtime_error("StampedAttention has no prepared local cuDNN forward executable plan.");
    // The workspace belongs to this stage and is reused by each of its runs, so runs that overlap
    // on the device would write to the same memory.
    CudnnScaledDotProductAttention::instance().forward(*plan, args, workspace, runStream);
    // Reached only when the call above returned normally. The state is shared through a pointer,
    // so this const method can update it for the linked backward.
    if (state->retained) {
        state->output = o;
        state->valid = true;
    }
}

void StampedAttention::run() const {
    // runOn takes a mutable stream and this method is const, so it works on a copy of the handle.
    Stream own = stream;
    runOn(own);
}

// Answers no whenever a compared tensor or setting differs, since a wrong yes would feed the
// backward statistics of another attention.
bool StampedAttention::canProvideForwardStateFor(const CompiledAttentionBackward &backward, const Tensor &requestQ,
                                                 const Tensor &requestK, const Tensor &requestV, const AttentionSideTensors &request,
                                                 const Tensor &requestO) const {
    if (!compiled || !state) return false;
    const CompiledAttentionSettings &f = compiled->settings, &b = backward.settings;
    if (!sameBoundTensor(q, requestQ) || !sameBoundTensor(k, requestK) || !sameBoundTensor(v, requestV)) return false;
    // The tensor checks are guarded by the forward's settings alone. A backward that has a bias
    // where the forward has none passes here and is turned down by the comparison of settings at
    // the end.
    if (f.bias && !sameOptional(side.bias, request.bias)) return false;
    if (f.paddingMask && (!sameOptional(side.qSeqLen, request.qSeqLen) || !sameOptional(side.kvSeqLen, request.kvSeqLen))) return false;
    if (f.raggedOffsets &&
        (!sameOptional(side.qRowPartition, request.qRowPartition) || !sameOptional(side.kvRowPartition, request.kvRowPartition)))
        return false;
    // Another seed or offset would mean another dropout pattern, and the gradients would not
    // belong to the output that was computed.
    if (f.dropoutProbability > 0.0f &&
        (!sameOptional(side.dropoutSeed, request.dropoutSeed) || !sameOptional(side.dropoutOffset, request.dropoutOffset)))
        return false;
    // The output needs the same shape, type and placement but not the same memory, because a
    // linked backward reads the output held in the shared state.
    if (!requestO.isInitialized() || requestO.getDimensions() != o.getDimensions() || requestO.getDataType() != o.getDataType() ||
        requestO.getPlacement() != o.getPlacement())
        return false;
    // The ragged maximum lengths are hints for planning, not part of the attention being computed.
    return f.qLayout == b.qLayout && f.kLayout == b.kLayout && f.vLayout == b.vLayout && f.oLayout == b.oLayout &&
           f.maskKind == b.maskKind && f.diagonalLeftBound == b.diagonalLeftBound && f.diagonalRightBound == b.diagonalRightBound &&
           sameScale(f, b) && f.alibiMask == b.alibiMask && f.bias == b.bias && f.paddingMask == b.paddingMask &&
           f.raggedOffsets == b.raggedOffsets && f.pagedKvCache == b.pagedKvCache &&
           f.pagedKvMaxSequenceLength == b.pagedKvMaxSequenceLength && f.dropoutProbability == b.dropoutProbability &&
           compiled->computeDType == backward.computeDType && compiled->outputDType == requestO.getDataType();
}

// An empty result means the work is unknown, not zero. Exceptions, including those of the checked
// arithmetic, end the same way, so accounting cannot make a run fail.
std::optional<uint64_t> StampedAttention::runtimeLogicalFlopCount(uint64_t numValidExamples) const {
    try {
        if (!compiled) return std::nullopt;
        const auto g = runtimeLogicalAttentionGeometry(*compiled, q, k, v, o, side.qRowPartition, side.kvRowPartition, numValidExamples);
        if (!g) return std::nullopt;
        return attentionForwardLogicalFlops(*g, "StampedAttention::runtimeLogicalFlopCount");
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<uint64_t> StampedAttention::runtimeLogicalByteCount(uint64_t numValidExamples) const {
    try {
        if (!compiled) return std::nullopt;
        const CompiledAttentionSettings &s = compiled->settings;
        const auto g = runtimeLogicalAttentionGeometry(*compiled, q, k, v, o, side.qRowPartition, side.kvRowPartition, numValidExamples);
        if (!g) return std::nullopt;
        const char *label = "StampedAttention::runtimeLogicalByteCount";
        // Gives the elements one token holds in a tensor, so that a byte count can follow the
        // active tokens instead of the allocated shape.
        auto perToken = [&](const Tensor &t, int32_t layout, const char *name) {
            return attentionLogicalElementsPerToken(t, static_cast<AttentionTensorLayout>(layout), g->raggedBatch, name);
        };
        // Tokens times elements per token times element size: 100 tokens of 512 elements in a
        // 2-byte type give 51200 elements and 102400 bytes. The product of the first two is
        // checked for overflow.
        auto bytes = [&](uint64_t tokens, const Tensor &t, int32_t layout, const char *name) {
            return logicalTensorBytesForElements(raggedFlopCheckedMul(tokens, perToken(t, layout, name), label), t.getDataType(), label);
        };
        // The query and output scale with the active query tokens, the key and value with the
        // active key/value tokens, so the two sides may differ in length.
        uint64_t total = bytes(g->activeQueryTokens, q, s.qLayout, "q");
        total = attentionFlopCheckedAdd(total, bytes(g->activeKeyValueTokens, k, s.kLayout, "k"), label);
        total = attentionFlopCheckedAdd(total, bytes(g->activeKeyValueTokens, v, s.vLayout, "v"), label);
        total = attentionFlopCheckedAdd(total, bytes(g->activeQueryTokens, o, s.oLayout, "o"), label);
        if (s.bias) {
            if (!side.bias) return std::nullopt;
            // The bias is counted at its full size as soon as one query-key pair is active, and
            // not at all when there is none.
            if (g->queryKeyPairs != 0) total = attentionFlopCheckedAdd(total, side.bias->getArraySizeInBytes(), label);
        }
        if (compiled->fp8ForwardScaling) {
            // All slots are checked before one is added: a missing tensor makes the whole count
            // unknown rather than too small.
            for (const auto &tensor : side.fp8)
                if (!tensor) return std::nullopt;
            // The scaling tensors do not grow with the tokens, so they are added whole once either
            // side has an active token.
            if (g->activeQueryTokens != 0 || g->activeKeyValueTokens != 0)
                for (const auto &tensor : side.fp8) total = attentionFlopCheckedAdd(total, tensor->getArraySizeInBytes(), label);
        }
        return total;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace VexaImplementation
