// Running prepared attention plans: every tensor checked against the plan's descriptor in a fixed
// order, the device pointers bound to the graph's uids, ragged metadata derived from the canonical
// row partitions, the workspace checked, then one execution on the caller's stream.
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnScaledDotProductAttention.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionGraphs.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionTensorChecks.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnNormalizationChecks.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnRaggedAttentionMetadata.h"

#include <stdexcept>
#include <utility>
#include <vector>

namespace VexaImplementation {

namespace {

using U = CudnnAttentionUids;

// The variant pack takes untyped mutable pointers for inputs and outputs alike, so constness is
// cast away here. The tensor keeps ownership and has to outlive the binding.
void *pointerOf(const Tensor &tensor) { return const_cast<Tensor &>(tensor).getMemPtr<void>(); }

// One ragged tensor among the four is enough to switch the whole call to ragged handling. With q
// ragged and k, v and o dense, for example, the sequence lengths and offsets come from the scratch
// rather than from the caller's length tensors.
bool anyRaggedCudnnAttentionExecution(const CudnnAttentionDescriptor &d) {
    return d.q.ragged || d.k.ragged || d.v.ragged || d.o.ragged;
}

/// The statistics the graphs read or write: fp32 [B, Hq, Sq, 1], one log-sum-exp per query row.
AttentionTensorSpec statsSpec(const CudnnAttentionDescriptor &d) {
    const int64_t b = d.batchSize(), hq = d.queryHeads(), sq = d.queryLength();
    AttentionTensorSpec spec;
    spec.dims = {b, hq, sq, 1};
    // Contiguous row-major strides for [B, Hq, Sq, 1]. With B = 2, Hq = 8 and Sq = 128 they are
    // [1024, 128, 1, 1], so the value of batch 1, head 2, row 3 lies at element 1024 + 256 + 3 =
    // 1283.
    spec.strides = {hq * sq, sq, 1, 1};
    spec.dtype = DataType::FP32;
    return spec;
}

std::string typeNameCudnnAttentionExecution(DataType type) { return TensorDescriptor::getElementTypeName(type); }

// Ties an optional argument to its name in error messages and its uid in the graph. It points at
// the caller's optional instead of copying it, so a list of these is only usable while the
// argument struct is alive.
struct NamedOptional {
    const std::optional<Tensor> *tensor;
    const char *name;
    int64_t uid;
};

/// Presence and placement of every tensor first, then their layouts, both in the listed order.
void bindFp8Scalars(const std::vector<NamedOptional> &scalars, int gpu, CudnnFrontendVariantPack &pack) {
    // This loop has to finish before the next one starts, because the later loops dereference the
    // optionals without testing them. The pack is filled last, so a rejected scalar leaves none of
    // the group bound.
    for (const auto &scalar : scalars) requireOptionalGpuTensor(*scalar.tensor, scalar.name, gpu);
    for (const auto &scalar : scalars) requireFp8ScaleScalarMatchesDescriptor(**scalar.tensor, scalar.name);
    for (const auto &scalar : scalars) pack[scalar.uid] = pointerOf(**scalar.tensor);
}

// Used only when q, k, v and o are all dense and a padding mask is on. Both lengths are required
// together, and each is checked for presence and GPU before it is dereferenced for the layout
// check.
void bindPaddingLengths(const CudnnAttentionDescriptor &d, const std::optional<Tensor> &seqLenQ,
                        const std::optional<Tensor> &seqLenKv, int gpu, CudnnFrontendVariantPack &pack) {
    requireOptionalGpuTensor(seqLenQ, "seqLenQ", gpu);
    requireOptionalGpuTensor(seqLenKv, "seqLenKv", gpu);
    requireSeqLenMatchesDescriptor(*seqLenQ, d, "seqLenQ");
    requireSeqLenMatchesDescriptor(*seqLenKv, d, "seqLenKv");
    pack[U::seqLenQ] = pointerOf(*seqLenQ);
    pack[U::seqLenKv] = pointerOf(*seqLenKv);
}

/// The scratch's sequence lengths (with a padding mask) and the offsets named by `offsets`, in order.
void bindRaggedScratch(const CudnnAttentionDescriptor &d, const CudnnRaggedAttentionScratch &scratch,
                       const std::vector<std::pair<const Tensor *, std::pair<const char *, int64_t>>> &offsets,
                       CudnnFrontendVariantPack &pack) {
    // The lengths are bound only with a padding mask, although the metadata step fills them in the
    // scratch for each ragged call. Without the mask they are merely a by-product of deriving the
    // offsets.
    if (d.usePaddingMask) {
        requireSeqLenMatchesDescriptor(scratch.seqLenQ, d, "seqLenQ");
        requireSeqLenMatchesDescriptor(scratch.seqLenKv, d, "seqLenKv");
        pack[U::seqLenQ] = pointerOf(scratch.seqLenQ);
        pack[U::seqLenKv] = pointerOf(scratch.seqLenKv);
    }
    // Each entry carries the offset tensor, its name for error messages and its uid. The caller
    // decides which offsets belong in the list, since the forward and backward passes need
    // different sets.
    for (const auto &[tensor, named] : offsets) {
        requireRaggedOffsetMatchesDescriptor(*tensor, d, named.first);
        pack[named.second] = pointerOf(*tensor);
    }
}

// Seed and offset are both mandatory here, so callers enter only when the dropout probability is
// above zero and the descriptor selects Philox. Presence is settled for both before either is
// dereferenced.
void bindPhiloxDropout(const std::optional<Tensor> &seed, const std::optional<Tensor> &offset, int gpu,
                       CudnnFrontendVariantPack &pack) {
    requireOptionalGpuTensor(seed, "dropoutSeed", gpu);
    requireOptionalGpuTensor(offset, "dropoutOffset", gpu);
    requireDropoutScalarMatchesDescriptor(*seed, "dropoutSeed");
    requireDropoutScalarMatchesDescriptor(*offset, "dropoutOffset");
    pack[U::dropoutSeed] = pointerOf(*seed);
    pack[U::dropoutOffset] = pointerOf(*offset);
}

/// The dBias tensor against the plan's dBias layout (explicit, or dense in q's type).
void requireDBiasMatchesPlan(const Tensor &dBias, const CudnnAttentionDescriptor &d) {
    // The plan's layout is the reference and the tensor is compared with it. For B = 2, Hq = 8, Sq
    // = 128 and Skv = 256 the dense default is [2, 8, 128, 256] with strides [262144, 32768, 256,
    // 1].
    const AttentionTensorSpec expected = d.scoreDBias ? *d.scoreDBias : fullDenseScoreBiasSpec(d, d.q.dtype);
    const AttentionTensorSpec actual = tensorSpecForBiasTensor(dBias);
    // The expected layout is itself validated first, with broadcasting disallowed: a gradient
    // needs its own element for each score position, whereas the bias it belongs to may be
    // broadcast.
    validateScoreBiasSpec(expected, d, "dBias", expected.dtype, false);
    const std::string prefix = "cuDNN attention tensor 'dBias' ";
    // This can fail only for an explicit dBias layout, because the dense default already takes q's
    // type. With an FP16 q and FP32 compute, either of those two types passes and anything else is
    // refused.
    if (expected.dtype != d.q.dtype && expected.dtype != d.computeDataType)
        throw std::invalid_argument(prefix + "dtype mismatch. Expected dBias dtype to be either the q tensor dtype (" +
                                    typeNameCudnnAttentionExecution(d.q.dtype) + ") or compute dtype (" +
                                    typeNameCudnnAttentionExecution(d.computeDataType) + "), got " +
                                    typeNameCudnnAttentionExecution(expected.dtype));
    if (actual.dtype != expected.dtype)
        throw std::invalid_argument(prefix + "dtype mismatch. Expected " +
                                    typeNameCudnnAttentionExecution(expected.dtype) + ", got " +
                                    typeNameCudnnAttentionExecution(actual.dtype));
    if (actual.dims != expected.dims)
        throw std::invalid_argument(prefix + "dimension mismatch. Expected " + joinInts(expected.dims) + ", got " +
                                    joinInts(actual.dims));
    // Strides must match exactly even when the dims agree, because the graph writes dBias through
    // the plan's strides. A transposed tensor of the same shape would receive its values in the
    // wrong places.
    if (actual.strides != expected.strides)
        throw std::invalid_argument(prefix + "stride mismatch. Expected " + joinInts(expected.strides) + ", got " +
                                    joinInts(actual.strides));
}

void executeWithWorkspace(const CudnnAttentionExecutablePlan &plan, const CudnnFrontendVariantPack &pack,
                          std::optional<Tensor> &workspace, int gpu, Stream stream, const char *label) {
    // The size comes from the plan being run, so the caller's workspace is measured against this
    // plan's need and not against an earlier one. The label only identifies the pass in errors.
    // The plan's GPU is made current just before the execution and restored when the scope ends.
    const uint64_t bytes = checkedCudnnWorkspaceSizeInBytes(plan.executablePlan.workspaceSize(), label);
    void *space = validateCudnnExecutionWorkspace(workspace, bytes, gpu, label);
    ScopedGpu scopedGpu(gpu);
    plan.executablePlan.execute(stream.getCudnnHandle(), pack, space);
}

}  // namespace

// Derives sequence lengths and element offsets for both the query side and the key/value side as
// soon as one tensor is ragged. A dense side gets uniform metadata, because the graph may need its
// offsets too. The work goes on the same stream as the later execution, which keeps it ahead of
// the graph that reads it.
void prepareCanonicalRaggedMetadata(const CudnnAttentionDescriptor &d, const Tensor &q, const Tensor &k,
                                    const std::optional<Tensor> &queryRowPartition,
                                    const std::optional<Tensor> &keyValueRowPartition,
                                    const std::optional<CudnnRaggedAttentionScratch> &raggedScratch, Stream stream) {
    if (!anyRaggedCudnnAttentionExecution(d))
        return;
    if (!raggedScratch) throw std::invalid_argument("Ragged cuDNN attention requires preallocated backend metadata scratch.");
    const CudnnRaggedAttentionScratch &scratch = *raggedScratch;
    const int64_t b = d.batchSize(), hq = d.q.dims[1], sq = d.q.dims[2], dqk = d.q.dims[3];
    const int64_t hkv = d.k.dims[1], dv = d.v.dims[3], skv = d.keyValueLength();
    const uint64_t batch = static_cast<uint64_t>(b);

    if (d.q.ragged || d.o.ragged) {
        if (!queryRowPartition)
            throw std::invalid_argument("Ragged cuDNN attention Q/O requires a canonical query row partition.");
        // A three-dimensional q is packed, so its first dimension is the number of token rows.
        // Otherwise the capacity is B*Sq, for example 2 * 128 = 256 rows.
        const uint64_t capacity = q.getDimensions().size() == 3 ? q.getDimensions()[0] : checkedAttentionProduct(b, sq, "Ragged Q/O token");
        // Row partitions count tokens while the graph's offsets count elements, so each token is
        // scaled by heads times head dimension. With Hq = 8 and a head dimension of 64 a token
        // spans 512 elements. O uses V's head dimension, so its factor can differ from Q's.
        const uint64_t qElements = checkedAttentionProduct(hq, dqk, "Ragged Q element");
        const uint64_t oElements = checkedAttentionProduct(hq, dv, "Ragged O element");
        Tensor partition = *queryRowPartition;
        convertCanonicalRowPartitionForCudnnAttention(partition, batch, capacity, qElements, oElements, scratch.seqLenQ,
                                                      scratch.qElementOffsets, scratch.oElementOffsets, stream);
    } else {
        const uint64_t qElements = checkedAttentionProduct(hq, dqk, "Dense Q element");
        const uint64_t oElements = checkedAttentionProduct(hq, dv, "Dense O element");
        // All sequences count as having the full length Sq here, since a dense Q and O have no
        // partition to read lengths from.
        buildUniformCudnnAttentionMetadata(batch, static_cast<uint64_t>(sq), qElements, oElements, scratch.seqLenQ,
                                           scratch.qElementOffsets, scratch.oElementOffsets, stream);
    }

    const bool raggedKeyValue = d.k.ragged || d.v.ragged;
    // K and V use the key/value head count, which may be smaller than Hq. With Hkv = 2 and a head
    // dimension of 64, a token spans 128 elements instead of the 512 of eight heads. Raggedness
    // changes only the label in the overflow message, not the product.
    const uint64_t kElements = checkedAttentionProduct(hkv, dqk, raggedKeyValue ? "Ragged K element" : "Dense K element");
    const uint64_t vElements = checkedAttentionProduct(hkv, dv, raggedKeyValue ? "Ragged V element" : "Dense V element");
    if (raggedKeyValue) {
        if (!keyValueRowPartition)
            throw std::invalid_argument("Ragged cuDNN attention K/V requires a canonical key/value row partition.");
        const uint64_t capacity = k.getDimensions().size() == 3 ? k.getDimensions()[0] : checkedAttentionProduct(b, skv, "Ragged K/V token");
        Tensor partition = *keyValueRowPartition;
        convertCanonicalRowPartitionForCudnnAttention(partition, batch, capacity, kElements, vElements, scratch.seqLenKv,
                                                      scratch.kElementOffsets, scratch.vElementOffsets, stream);
    } else {
        buildUniformCudnnAttentionMetadata(batch, static_cast<uint64_t>(skv), kElements, vElements, scratch.seqLenKv,
                                           scratch.kElementOffsets, scratch.vElementOffsets, stream);
    }
}

void CudnnScaledDotProductAttention::forward(const CudnnAttentionExecutablePlan &plan, const CudnnAttentionForwardArgs &args,
                                             std::optional<Tensor> &workspace, Stream stream) {
    // A plan holds one compiled graph, and the two passes bind different uids, so the pass is
    // checked before the descriptor is used.
    if (plan.pass != 0) throw std::invalid_argument("cuDNN attention forward requires a forward executable plan.");
    const CudnnAttentionDescriptor &d = plan.descriptor;
    d.validateForward();
    const int gpu = stream.getGpuNum();
    if (gpu != plan.gpuNum) throw std::invalid_argument("cuDNN attention forward executable plan cannot move between GPUs.");

    const std::vector<std::pair<const Tensor *, const char *>> operands{{&args.q, "q"}, {&args.k, "k"}, {&args.v, "v"}, {&args.o, "o"}};
    for (const auto &[tensor, name] : operands) requireGpuTensor(*tensor, name, gpu);
    requireTensorMatchesSpec(args.q, d.q, "q");
    requireTensorMatchesSpec(args.k, d.k, "k");
    requireTensorMatchesSpec(args.v, d.v, "v");
    requireTensorMatchesSpec(args.o, d.o, "o");
    CudnnFrontendVariantPack pack{{U::q, pointerOf(args.q)}, {U::k, pointerOf(args.k)}, {U::v, pointerOf(args.v)}, {U::o, pointerOf(args.o)}};

    if (d.generateStats) {
        requireOptionalGpuTensor(args.stats, "stats", gpu);
        // The graph writes one value per query row there; a smaller tensor would be overrun.
        requireTensorMatchesSpec(*args.stats, statsSpec(d), "stats");
        pack[U::stats] = pointerOf(*args.stats);
    }
    if (d.useScoreBias) {
        requireOptionalGpuTensor(args.bias, "bias", gpu);
        requireBiasMatchesDescriptor(*args.bias, d, "bias", scoreBiasDataType(d), true);
        pack[U::bias] = pointerOf(*args.bias);
    }
    // Ragged mode takes precedence over the padding branch, so args.seqLenQ and args.seqLenKv are
    // not read here. The metadata call must come first: it throws when the scratch is absent,
    // which is what allows the dereference after it.
    if (anyRaggedCudnnAttentionExecution(d)) {
        prepareCanonicalRaggedMetadata(d, args.q, args.k, args.queryRowPartition, args.keyValueRowPartition, args.raggedScratch, stream);
        const CudnnRaggedAttentionScratch &s = *args.raggedScratch;
        std::vector<std::pair<const Tensor *, std::pair<const char *, int64_t>>> offsets;
        // The forward graph gets offsets only for tensors that are ragged themselves. With q and o
        // ragged and k and v dense, just the Q and O offsets are bound.
        if (d.q.ragged) offsets.push_back({&s.qElementOffsets, {"qElementOffsets", U::raggedOffsetQ}});
        if (d.k.ragged) offsets.push_back({&s.kElementOffsets, {"kElementOffsets", U::raggedOffsetK}});
        if (d.v.ragged) offsets.push_back({&s.vElementOffsets, {"vElementOffsets", U::raggedOffsetV}});
        if (d.o.ragged) offsets.push_back({&s.oElementOffsets, {"oElementOffsets", U::raggedOffsetO}});
        bindRaggedScratch(d, s, offsets, pack);
    } else if (d.usePaddingMask) {
        bindPaddingLengths(d, args.seqLenQ, args.seqLenKv, gpu, pack);
    }
    if (d.dropoutProbability > 0.0f) {
        if (d.usePhiloxDropout) {
            bindPhiloxDropout(args.dropoutSeed, args.dropoutOffset, gpu, pack);
        } else {
            requireOptionalGpuTensor(args.dropoutMask, "dropoutMask", gpu);
            requireOptionalGpuTensor(args.dropoutScale, "dropoutScale", gpu);
            // The graph reads the whole score space of the mask; a smaller one would be overrun.
            requireDropoutMaskMatchesDescriptor(*args.dropoutMask, *args.dropoutScale, d);
            pack[U::dropoutMask] = pointerOf(*args.dropoutMask);
            pack[U::dropoutScale] = pointerOf(*args.dropoutScale);
        }
    }
    // In paged mode K and V are containers of pages, so the graph finds a sequence's tokens only
    // through these tables. K and V each have their own.
    if (d.usePagedKv) {
        requireOptionalGpuTensor(args.pageTableK, "pageTableK", gpu);
        requireOptionalGpuTensor(args.pageTableV, "pageTableV", gpu);
        requirePagedKvTableMatchesDescriptor(*args.pageTableK, d, "pageTableK");
        requirePagedKvTableMatchesDescriptor(*args.pageTableV, d, "pageTableV");
        pack[U::pageTableK] = pointerOf(*args.pageTableK);
        pack[U::pageTableV] = pointerOf(*args.pageTableV);
    }
    if (d.useFp8)
        bindFp8Scalars({{&args.descaleQ, "descaleQ", U::descaleQ}, {&args.descaleK, "descaleK", U::descaleK},
                        {&args.descaleV, "descaleV", U::descaleV}, {&args.descaleS, "descaleS", U::descaleS},
                        {&args.scaleS, "scaleS", U::scaleS}, {&args.scaleO, "scaleO", U::scaleO},
                        {&args.amaxS, "amaxS", U::amaxS}, {&args.amaxO, "amaxO", U::amaxO}},
                       gpu, pack);
    executeWithWorkspace(plan, pack, workspace, gpu, stream, "SDPA forward");
}

void CudnnScaledDotProductAttention::backward(const CudnnAttentionExecutablePlan &plan, const CudnnAttentionBackwardArgs &args,
                                              std::optional<Tensor> &workspace, Stream stream) {
    if (plan.pass != 1) throw std::invalid_argument("cuDNN attention backward requires a backward executable plan.");
    const CudnnAttentionDescriptor &d = plan.descriptor;
    d.validateBackward();
    const int gpu = stream.getGpuNum();
    if (gpu != plan.gpuNum) throw std::invalid_argument("cuDNN attention backward executable plan cannot move between GPUs.");

    const AttentionTensorSpec stats = statsSpec(d);
    // Every tensor is compared with the layout the graph was built with: the gradients are written
    // through the spec's strides, so a smaller or differently laid out tensor would be overrun.
    const std::vector<std::tuple<const Tensor *, const char *, const AttentionTensorSpec *, int64_t>> tensors{
        {&args.q, "q", &d.q, U::q},      {&args.k, "k", &d.k, U::k},         {&args.v, "v", &d.v, U::v},
        {&args.o, "o", &d.o, U::o},      {&args.dO, "dO", &d.o, U::dO},      {&args.stats, "stats", &stats, U::stats},
        {&args.dQ, "dQ", &d.q, U::dQ},   {&args.dK, "dK", &d.k, U::dK},      {&args.dV, "dV", &d.v, U::dV}};
    // Placement is checked for all nine tensors before any layout, so a tensor on the wrong GPU is
    // reported ahead of a shape mismatch. Statistics are mandatory here, while the forward pass
    // takes them only with generateStats; a forward run meant for training must therefore produce
    // them.
    for (const auto &[tensor, name, spec, uid] : tensors) requireGpuTensor(*tensor, name, gpu);
    CudnnFrontendVariantPack pack;
    for (const auto &[tensor, name, spec, uid] : tensors) {
        requireTensorMatchesSpec(*tensor, *spec, name);
        pack[uid] = pointerOf(*tensor);
    }

    if (d.useScoreBias) {
        requireOptionalGpuTensor(args.bias, "bias", gpu);
        requireBiasMatchesDescriptor(*args.bias, d, "bias", scoreBiasDataType(d), true);
        requireOptionalGpuTensor(args.dBias, "dBias", gpu);
        requireInitialized(*args.dBias, "dBias");
        requireDBiasMatchesPlan(*args.dBias, d);
        pack[U::bias] = pointerOf(*args.bias);
        pack[U::dBias] = pointerOf(*args.dBias);
    }
    if (anyRaggedCudnnAttentionExecution(d)) {
        prepareCanonicalRaggedMetadata(d, args.q, args.k, args.queryRowPartition, args.keyValueRowPartition, args.raggedScratch, stream);
        const CudnnRaggedAttentionScratch &s = *args.raggedScratch;
        std::vector<std::pair<const Tensor *, std::pair<const char *, int64_t>>> offsets;
        // Unlike the forward pass, a ragged q or k brings in the Q, K and V offsets together,
        // dense ones included. The O offsets join when o is ragged or when exactly one of q and k
        // is. With only q ragged all four are bound; with q and k ragged and o dense, three.
        if (d.q.ragged || d.k.ragged) {
            offsets.push_back({&s.qElementOffsets, {"qElementOffsets", U::raggedOffsetQ}});
            offsets.push_back({&s.kElementOffsets, {"kElementOffsets", U::raggedOffsetK}});
            offsets.push_back({&s.vElementOffsets, {"vElementOffsets", U::raggedOffsetV}});
        }
        if (d.o.ragged || d.q.ragged != d.k.ragged) offsets.push_back({&s.oElementOffsets, {"oElementOffsets", U::raggedOffsetO}});
        bindRaggedScratch(d, s, offsets, pack);
    } else if (d.usePaddingMask) {
        bindPaddingLengths(d, args.seqLenQ, args.seqLenKv, gpu, pack);
    }
    // Philox derives the mask from seed and offset, so both must hold the values of the matching
    // forward run, or the gradients belong to a different mask.
    if (d.dropoutProbability > 0.0f && d.usePhiloxDropout) bindPhiloxDropout(args.dropoutSeed, args.dropoutOffset, gpu, pack);
    if (d.useFp8)
        bindFp8Scalars({{&args.descaleQ, "descaleQ", U::descaleQ},    {&args.descaleK, "descaleK", U::descaleK},
                        {&args.descaleV, "descaleV", U::descaleV},    {&args.descaleO, "descaleO", U::descaleO},
                        {&args.descaleDO, "descaleDO", U::descaleDO}, {&args.descaleS, "descaleS", U::descaleS},
                        {&args.descaleDP, "descaleDP", U::descaleDP}, {&args.scaleS, "scaleS", U::scaleS},
                        {&args.scaleDQ, "scaleDQ", U::scaleDQ},       {&args.scaleDK, "scaleDK", U::scaleDK},
                        {&args.scaleDV, "scaleDV", U::scaleDV},       {&args.scaleDP, "scaleDP", U::scaleDP},
                        {&args.amaxDQ, "amaxDQ", U::amaxDQ},          {&args.amaxDK, "amaxDK", U::amaxDK},
                        {&args.amaxDV, "amaxDV", U::amaxDV},          {&args.amaxDP, "amaxDP", U::amaxDP}},
                       gpu, pack);
    executeWithWorkspace(plan, pack, workspace, gpu, stream, "SDPA backward");
}

}  // namespace VexaImplementation
