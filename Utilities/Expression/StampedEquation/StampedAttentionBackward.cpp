// The stamped attention backward: planned at stamping with the forward's o and statistics, linked to
// the forward stage whose state supplies them (Note [Retained attention forward state]), checked
// runs, and the work of ragged calls.
#include "Utilities/Expression/StampedEquation/StampedAttention.h"

#include "Utilities/Expression/FusedEquation/AttentionStageShapes.h"
#include "Utilities/Expression/StampedEquation/AttentionTensorGeometry.h"
#include "Utilities/Expression/StampedEquation/StampedStageAccounting.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

Tensor viewForStampedAttentionBackward(const Tensor &tensor, int32_t layout, bool packed, const char *name) {
    if (packed) return tensor;
    return cudnnSemanticTensorView(tensor, static_cast<AttentionTensorLayout>(layout), name);
}

// B+1 offsets delimit B rows, so both partitions must be vectors of the same length, and that
// length must be at least 2. With B = 3 each has shape [4]; a shape of [1] describes no row at all
// and is refused. Only shapes are compared here, not the offsets they hold.
void requireRowPartitions(const AttentionSideTensors &side) {
    if (!side.qRowPartition || !side.kvRowPartition)
        throw std::runtime_error("StampedAttentionBackward requires canonical q/kv row partitions for ragged attention.");
    const auto qd = side.qRowPartition->getDimensions(), kd = side.kvRowPartition->getDimensions();
    if (qd.size() != 1 || kd.size() != 1 || qd != kd || qd[0] < 2)
        throw std::runtime_error("StampedAttentionBackward ragged q/kv row partitions must both have shape [B+1].");
}

}  // namespace

// Planning happens here, once, against the o and statistics passed in. A null state is accepted
// and leaves the stage unlinked: runOn then throws until tryLinkForwardStateFrom has succeeded.
// The parameters share their names with the members and have been moved from, so the body must
// reach the tensors through this->.
StampedAttentionBackward::StampedAttentionBackward(std::shared_ptr<const CompiledAttentionBackward> compiled, Tensor q, Tensor k,
                                                   Tensor v, AttentionSideTensors side, Tensor dO, Tensor dQ, Tensor dK, Tensor dV,
                                                   Tensor o, Tensor stats, std::optional<Tensor> dBias, Stream stream,
                                                   std::shared_ptr<AttentionForwardState> state)
    : compiled(std::move(compiled)), q(std::move(q)), k(std::move(k)), v(std::move(v)), side(std::move(side)), dO(std::move(dO)),
      dQ(std::move(dQ)), dK(std::move(dK)), dV(std::move(dV)), ownOutput(std::move(o)), ownStats(std::move(stats)),
      dBias(std::move(dBias)), stream(std::move(stream)), state(std::move(state)) {
    // The order of the outputs is fixed as dQ, dK, dV, with dBias last and present only when a
    // bias gradient tensor was given.
    outputs = {this->dQ, this->dK, this->dV};
    if (this->dBias) outputs.push_back(*this->dBias);
    if (!this->compiled) throw std::runtime_error("StampedAttentionBackward requires a compiled attention-backward payload.");
    const CompiledAttentionSettings &s = this->compiled->settings;
    // The batch size has to be known before the descriptor is asked for, because descriptorFor
    // takes it as an argument.
    raggedBatch = attentionRaggedBatchSize(s.raggedOffsets, this->side.qRowPartition, this->side.kvRowPartition,
                                           "StampedAttentionBackward");
    const CudnnAttentionDescriptor d = this->compiled->descriptorFor(this->q, this->k, this->v, ownOutput, raggedBatch);
    // With ragged offsets, rank 3 marks a packed tensor. The two sides are judged separately, so q
    // may be packed while k is not. o, dO and dQ follow q, while v, dK and dV follow k. Without
    // ragged offsets a rank-3 tensor still goes through the semantic view.
    const bool packedQuery = s.raggedOffsets && this->q.getDimensions().size() == 3;
    const bool packedKeyValue = s.raggedOffsets && this->k.getDimensions().size() == 3;
    // These arguments are positional, and neighbours such as o and dO have the same type, so a
    // swapped pair would still compile. Sequence lengths, row partitions and dropout tensors are
    // not needed for planning; runOn adds them for each run.
    CudnnAttentionBackwardArgs args{viewForStampedAttentionBackward(this->q, s.qLayout, packedQuery, "q"),
                                    viewForStampedAttentionBackward(this->k, s.kLayout, packedKeyValue, "k"),
                                    viewForStampedAttentionBackward(this->v, s.vLayout, packedKeyValue, "v"),
                                    viewForStampedAttentionBackward(ownOutput, s.oLayout, packedQuery, "o"),
                                    viewForStampedAttentionBackward(this->dO, s.oLayout, packedQuery, "dO"),
                                    ownStats,
                                    viewForStampedAttentionBackward(this->dQ, s.qLayout, packedQuery, "dQ"),
                                    viewForStampedAttentionBackward(this->dK, s.kLayout, packedKeyValue, "dK"),
                                    viewForStampedAttentionBackward(this->dV, s.vLayout, packedKeyValue, "dV")};
    args.bias = this->side.bias;
    args.dBias = this->dBias;
    // The plan is built around this stage's own o, yet runOn executes it with the retained output
    // in that place. The retained tensor therefore has to agree with what was planned, which is
    // why runOn compares it with dO first.
    plan.emplace(CudnnScaledDotProductAttention::instance().prepareBackward(d, args, this->stream));
    // The size comes from the finished plan, so this must follow prepareBackward. The workspace
    // belongs to the stage and is handed to cuDNN again on each run.
    ensureAttentionExecutionWorkspace(workspace, this->dQ.getPlacement(), plan->executablePlan.workspaceSize(), "attention_backward",
                                      attentionWorkspaceDetail(plan->descriptor, s.raggedOffsets));
    // Once a state is linked, o and the statistics passed in have served their purpose, and
    // clearing them drops this stage's hold on them. Only the presence of the state's tensors is
    // required here; its valid flag is left to runOn, since the forward need not have run when the
    // backward is stamped.
    if (this->state) {
        if (!this->state->output.isInitialized() || !this->state->stats.isInitialized())
            throw std::runtime_error("Attention backward received incomplete retained forward state during stamping.");
        ownOutput = Tensor();
        ownStats = Tensor();
    }
}

// Returns false, with nothing changed, when the forward does not match. It throws only if a
// matching forward then fails to retain its state, and in that case this stage's own o, statistics
// and state are still untouched, because they are replaced last.
bool StampedAttentionBackward::tryLinkForwardStateFrom(const std::shared_ptr<StampedAttention> &forward) {
    if (!forward || !compiled) return false;
    bool provides = forward->canProvideForwardStateFor(*compiled, q, k, v, side, ownOutput);
    // A dense expansion of the forward's broadcast bias is that bias: offer its source instead.
    for (size_t i = 0; !provides && i < expandedBiasSources.size(); ++i) {
        // Only the copy used for the question carries the source bias. side keeps the expanded
        // tensor, and that is the one runOn hands to cuDNN.
        AttentionSideTensors request = side;
        request.bias = expandedBiasSources[i];
        provides = forward->canProvideForwardStateFor(*compiled, q, k, v, request, ownOutput);
    }
    if (!provides) return false;
    // Retention must be requested before the state is read, since the checks below test what this
    // call leaves behind: a retained flag, initialized statistics, and an output that is the
    // forward's own output tensor. The valid flag is not among them, because it concerns a run
    // rather than the link.
    forward->retainForwardStateForBackward();
    const std::shared_ptr<AttentionForwardState> &provided = forward->forwardState();
    if (!provided || !provided->retained || !provided->stats.isInitialized() || provided->output != forward->getOutputTensor())
        throw std::runtime_error("Attention forward provider failed to retain complete state for linked backward execution.");
    // The state is shared with the forward, not copied, so each backward run sees what the forward
    // has most recently put there.
    state = provided;
    ownOutput = Tensor();
    ownStats = Tensor();
    return true;
}

// Each recorded source gives tryLinkForwardStateFrom one more attempt at a match, so it has to be
// recorded before linking is tried. The caller vouches that side.bias really is an expansion of
// the source; only the presence of a bias is checked here.
void StampedAttentionBackward::acceptBiasExpandedFrom(Tensor source) {
    if (!side.bias) throw std::runtime_error("Attention backward stage without an additive bias cannot accept an expanded bias.");
    expandedBiasSources.push_back(std::move(source));
}

// The arguments are assembled anew for each run because o and the statistics come from the linked
// state. All the checks come before the backward call, so a refused run has enqueued nothing.
void StampedAttentionBackward::runOn(Stream &runStream) const {
    if (!compiled) throw std::runtime_error("StampedAttentionBackward::runOn called with null compiled attention-backward payload.");
    if (!state)
        throw std::runtime_error("Attention backward is not linked to its matching retained real-forward state; forward replay is "
                                 "not a supported correctness path.");
    // A linked state can still be unusable, for instance before the forward has run. The flag is
    // read on every run because the forward shares this object and may change it in between.
    if (!state->valid || !state->output.isInitialized() || !state->stats.isInitialized())
        throw std::runtime_error("Attention backward requires retained cuDNN state produced by its matching real forward, but that "
                                 "forward state is invalid.");
    // ownOutput was cleared on linking, so dO is the tensor left to compare with: a gradient has
    // the shape, type and placement of the value it belongs to.
    if (state->output.getDimensions() != dO.getDimensions() || state->output.getDataType() != dO.getDataType() ||
        state->output.getPlacement() != dO.getPlacement())
        throw std::runtime_error("Retained attention forward output is incompatible with attention-backward dO.");
    const CompiledAttentionSettings &s = compiled->settings;
    if (s.raggedOffsets) requireRowPartitions(side);
    // This must be the same rule as in the constructor, so that the views match those the plan was
    // prepared with.
    const bool packedQuery = s.raggedOffsets && q.getDimensions().size() == 3;
    const bool packedKeyValue = s.raggedOffsets && k.getDimensions().size() == 3;
    CudnnAttentionBackwardArgs args{viewForStampedAttentionBackward(q, s.qLayout, packedQuery, "q"),
                                    viewForStampedAttentionBackward(k, s.kLayout, packedKeyValue, "k"),
                                    viewForStampedAttentionBackward(v, s.vLayout, packedKeyValue, "v"),
                                    viewForStampedAttentionBackward(state->output, s.oLayout, packedQuery, "o"),
                                    viewForStampedAttentionBackward(dO, s.oLayout, packedQuery, "dO"),
                                    state->stats,
                                    viewForStampedAttentionBackward(dQ, s.qLayout, packedQuery, "dQ"),
                                    viewForStampedAttentionBackward(dK, s.kLayout, packedKeyValue, "dK"),
                                    viewForStampedAttentionBackward(dV, s.vLayout, packedKeyValue, "dV")};
    // The settings decide what is mandatory. A bias in the attention requires dBias as well, even
    // when the caller did not request that gradient, because the backward needs somewhere to write
    // it.
    if (s.bias) {
        if (!side.bias) throw std::runtime_error("StampedAttentionBackward requires an additive bias tensor but none was provided.");
        if (!dBias)
            throw std::runtime_error("StampedAttentionBackward requires an additive-bias gradient scratch tensor but none was allocated.");
        args.bias = side.bias;
        args.dBias = dBias;
    }
    if (s.paddingMask) {
        if (!side.qSeqLen || !side.kvSeqLen)
            throw std::runtime_error("StampedAttentionBackward requires q/kv sequence length tensors for padding-mask attention.");
        args.seqLenQ = side.qSeqLen;
        args.seqLenKv = side.kvSeqLen;
    }
    // The partitions themselves were checked by requireRowPartitions above, which leaves only the
    // scratch tensor to test.
    if (s.raggedOffsets) {
        if (!side.raggedScratch)
            throw std::runtime_error("StampedAttentionBackward requires canonical q/kv row partitions and ragged metadata scratch.");
        args.queryRowPartition = side.qRowPartition;
        args.keyValueRowPartition = side.kvRowPartition;
        args.raggedScratch = side.raggedScratch;
    }
    // Gradients are right only for the dropout mask the forward applied, so the seed and offset
    // that determine it are mandatory as soon as the probability is above zero.
    if (s.dropoutProbability > 0.0f) {
        if (!side.dropoutSeed || !side.dropoutOffset)
            throw std::runtime_error("StampedAttentionBackward requires dropout seed/offset tensors for attention dropout.");
        args.dropoutSeed = side.dropoutSeed;
        args.dropoutOffset = side.dropoutOffset;
    }
    if (!plan) throw std::runtime_error("StampedAttentionBackward has no prepared local cuDNN backward executable plan.");
    CudnnScaledDotProductAttention::instance().backward(*plan, args, workspace, runStream);
}

void StampedAttentionBackward::run() const {
    // In a const method the member stream is const, while runOn takes a mutable reference, so a
    // copy is passed.
    Stream own = stream;
    runOn(own);
}

// Counts four times the forward's logical work, whichever gradients were requested: a forward of
// 1000 operations gives 4000. Dense calls are counted too, unlike in the two logical counts below.
// dO stands in for the output, since ownOutput may have been cleared. Every exception, including
// one from the checked multiplication, becomes an empty result.
std::optional<uint64_t> StampedAttentionBackward::runtimePhysicalFlopCount() const {
    try {
        if (!compiled) return std::nullopt;
        const CompiledAttention forward = makeForwardAttentionView(*compiled, compiled->computeDType, "");
        const auto g = runtimeLogicalAttentionGeometry(forward, q, k, v, dO, side.qRowPartition, side.kvRowPartition, 0);
        if (!g) return std::nullopt;
        const char *label = "StampedAttentionBackward::runtimePhysicalFlopCount";
        return raggedFlopCheckedMul(4, attentionForwardLogicalFlops(*g, label), label);
    } catch (...) {
        return std::nullopt;
    }
}

// Answers for ragged calls only; a dense call gives an empty result. The four request flags are
// passed on, so the count can depend on which gradients were asked for.
std::optional<uint64_t> StampedAttentionBackward::runtimeLogicalFlopCount(uint64_t numValidExamples) const {
    try {
        if (!compiled || !compiled->settings.raggedOffsets) return std::nullopt;
        const CompiledAttention forward = makeForwardAttentionView(*compiled, compiled->computeDType, "");
        const auto g = runtimeLogicalAttentionGeometry(forward, q, k, v, dO, side.qRowPartition, side.kvRowPartition, numValidExamples);
        if (!g) return std::nullopt;
        const char *label = "StampedAttentionBackward::runtimeLogicalFlopCount";
        return attentionBackwardLogicalFlops(
            *g, {compiled->dqRequested, compiled->dkRequested, compiled->dvRequested, compiled->dbiasRequested}, label);
    } catch (...) {
        return std::nullopt;
    }
}

// Adds up the bytes read from q, k, v, dO and the bias, then those written to the requested
// gradients. The retained output and the statistics are not included. As above, dense calls and
// failures give an empty result rather than an error.
std::optional<uint64_t> StampedAttentionBackward::runtimeLogicalByteCount(uint64_t numValidExamples) const {
    try {
        if (!compiled || !compiled->settings.raggedOffsets) return std::nullopt;
        const CompiledAttentionSettings &s = compiled->settings;
        const CompiledAttention forward = makeForwardAttentionView(*compiled, compiled->computeDType, "");
        const auto g = runtimeLogicalAttentionGeometry(forward, q, k, v, dO, side.qRowPartition, side.kvRowPartition, numValidExamples);
        if (!g) return std::nullopt;
        const char *label = "StampedAttentionBackward::runtimeLogicalByteCount";
        auto perToken = [&](const Tensor &t, int32_t layout, const char *name) {
            return attentionLogicalElementsPerToken(t, static_cast<AttentionTensorLayout>(layout), g->raggedBatch, name);
        };
        // Sizes follow active tokens instead of the allocated shape. With 10 active query tokens
        // of 64 elements each, q counts 640 elements, or 2560 bytes at four bytes per element. k
        // and v scale with the key/value tokens, dO with the query tokens.
        const uint64_t qElements = raggedFlopCheckedMul(g->activeQueryTokens, perToken(q, s.qLayout, "q"), label);
        const uint64_t kElements = raggedFlopCheckedMul(g->activeKeyValueTokens, perToken(k, s.kLayout, "k"), label);
        const uint64_t vElements = raggedFlopCheckedMul(g->activeKeyValueTokens, perToken(v, s.vLayout, "v"), label);
        const uint64_t dOElements = raggedFlopCheckedMul(g->activeQueryTokens, perToken(dO, s.oLayout, "dO"), label);
        auto bytes = [&](uint64_t elements, const Tensor &t) { return logicalTensorBytesForElements(elements, t.getDataType(), label); };
        uint64_t total = bytes(qElements, q);
        total = attentionFlopCheckedAdd(total, bytes(kElements, k), label);
        total = attentionFlopCheckedAdd(total, bytes(vElements, v), label);
        total = attentionFlopCheckedAdd(total, bytes(dOElements, dO), label);
        if (s.bias) {
            if (!side.bias) return std::nullopt;
            // The bias is counted at its full array size as soon as one query/key pair is active,
            // and not at all when there is none.
            if (g->queryKeyPairs != 0) total = attentionFlopCheckedAdd(total, side.bias->getArraySizeInBytes(), label);
        }
        if (compiled->dqRequested) total = attentionFlopCheckedAdd(total, bytes(qElements, dQ), label);
        if (compiled->dkRequested) total = attentionFlopCheckedAdd(total, bytes(kElements, dK), label);
        if (compiled->dvRequested) total = attentionFlopCheckedAdd(total, bytes(vElements, dV), label);
        if (compiled->dbiasRequested) {
            if (!dBias) return std::nullopt;
            // The bias gradient is the last term, so without any pair the total is already
            // complete.
            if (g->queryKeyPairs == 0) return total;
            const std::vector<uint64_t> dims = dBias->getDimensions();
            // A dBias of rank 0 has no leading dimension and passes 0 for it. If no size can be
            // given, the whole count is withdrawn instead of being reported too small.
            const std::optional<uint64_t> written = attentionBiasGradientLogicalBytes(
                dBias->getArraySizeInBytes(), dims.empty() ? 0 : dims[0], g->raggedBatch, g->activeBatch);
            if (!written) return std::nullopt;
            total = attentionFlopCheckedAdd(total, *written, label);
        }
        return total;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace VexaImplementation
