// Validation, defaults and the cache key of the cuDNN attention descriptor.
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionDescriptor.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Checks an attention descriptor before a graph is built from it, fills in bias layouts the caller
// left out, and turns the descriptor into a text key. The forward check validates each tensor spec
// alone before comparing tensors, and the backward check runs the whole forward check before
// adding its own rules. Failures surface as std::invalid_argument, so the first broken rule ends
// validation. Environment switches, read again at each query, lift some support-surface limits but
// leave the structural rules in force. Validation and the key resolve default bias specs through
// the same helpers, so both see the same layout.
bool environmentIsOne(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

bool isFp8(DataType type) { return type == DataType::FP8_E4M3 || type == DataType::FP8_E5M2; }

std::string typeName(DataType type) { return TensorDescriptor::getElementTypeName(type); }

// Works from the last dimension to the first, each stride being the next stride times the next
// extent. For dims {2,8,16,64} it fills 1, 64, 1024, 8192 from the back, giving {8192,1024,64,1}.
// The decrement inside the condition stops the loop before index -1 is touched, and an empty input
// yields an empty result.
std::vector<int64_t> rowMajorStrides(const std::vector<int64_t> &dims) {
    std::vector<int64_t> strides(dims.size(), 1);
    for (size_t i = dims.size(); i-- > 1;) strides[i - 1] = strides[i] * dims[i];
    return strides;
}

void validateSpec(const AttentionTensorSpec &spec, const std::string &n) {
    // Rank comes first because the checks below, and those in validateForward, index dims and
    // strides up to position 3.
    if (spec.dims.size() != 4 || spec.strides.size() != 4)
        throwInvalidAttention(n + " must have 4 dims and 4 strides in semantic [B,H,S,D] order");
    for (int64_t dim : spec.dims)
        if (dim <= 0) throwInvalidAttention(n + " dimensions must be positive: " + joinInts(spec.dims));
    // A zero stride passes here; the exact packed-layout comparisons for ragged and bias tensors
    // are made elsewhere.
    for (int64_t stride : spec.strides)
        if (stride < 0) throwInvalidAttention(n + " strides must be non-negative: " + joinInts(spec.strides));
    if (spec.strides[3] != 1) throwInvalidAttention(n + " head dimension must be stride-1 for cuDNN SDPA fast kernels");
    if (spec.packedTokenCapacity < 0) throwInvalidAttention(n + " packed ragged token capacity must be non-negative");
    // Zero means no capacity was given, and semanticMaxTotalTokens then falls back to B*S. Any
    // other value needs the ragged flag.
    if (spec.packedTokenCapacity != 0) {
        if (!spec.ragged) throwInvalidAttention(n + " dense attention tensor cannot carry a packed ragged token capacity");
        // The packed storage must hold at least one row of maximum length: with S=128 a capacity
        // of 100 is refused and 128 is accepted.
        if (spec.packedTokenCapacity < spec.dims[2])
            throwInvalidAttention(n + " packed ragged token capacity must be >= semantic S_max");
    }
}

// The diagonal bounds and the paged length are handed to the library in 32-bit fields.
void requireInt32Field(int64_t value, const char *field) {
    // Both ends of the range are allowed: 2147483647 passes and 2147483648 throws, so a later
    // narrowing to 32 bits cannot change the value.
    if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min())
        throwInvalidAttention(std::string(field) + " must fit in 32 bits, got " + std::to_string(value));
}

// Each field carries the tensor's prefix, so equal values in different tensors stay distinct in
// the key. A layout field added to AttentionTensorSpec has to be appended here too, otherwise
// descriptors that differ only in that field would share one key.
void appendSpecSegment(std::string &key, const AttentionTensorSpec &spec, const char *x) {
    const std::string p(x);
    key += p + ".dim=" + joinInts(spec.dims) + ";" + p + ".stride=" + joinInts(spec.strides) + ";" + p +
           ".dtype=" + typeName(spec.dtype) + ";" + p + ".ragged=" + (spec.ragged ? "1" : "0") + ";" + p +
           ".packedT=" + std::to_string(spec.packedTokenCapacity) + ";";
}

// Hexadecimal and exact: two values that differ in any bit must not share a replayed plan, since
// the graph bakes the scale and the dropout probability in.
std::string exactFloat(float value) {
    char text[64];
    // Widening float to double loses nothing, and %a prints the binary value without decimal
    // rounding. Zero and negative zero give different text, so they also give different keys.
    std::snprintf(text, sizeof(text), "%a", static_cast<double>(value));
    return text;
}

bool anyRagged(const CudnnAttentionDescriptor &d) { return d.q.ragged || d.k.ragged || d.v.ragged || d.o.ragged; }

}  // namespace

// Does not return. Callers use it as a guard and go on to index or divide on the strength of the
// condition just checked.
void throwInvalidAttention(const std::string &message) {
    throw std::invalid_argument("Invalid cuDNN attention descriptor: " + message);
}

// One switch set to exactly "1" is enough; values such as "true" or "01" do not count. The result
// is not cached, so a change to the environment affects the next validation.
bool cudnnAttentionSupportSurfaceProbeEnabled() {
    return environmentIsOne("VEXA_EXPERIMENTAL_CUDNN_ATTENTION_SUPPORT_SURFACE") ||
           environmentIsOne("VEXA_RUN_EXPERIMENTAL_CUDNN_ATTENTION_SUPPORT_SURFACE") ||
           environmentIsOne("VEXA_RUN_EXPERIMENTAL_CUDNN_FP8_ATTENTION_SUPPORT_SURFACE");
}

// Heads are the outer loop and tokens the inner one. For b=2, h=8, s=16, d=64 the strides are
// {8192,1024,64,1}: the next token is 64 elements away, the next head 1024.
AttentionTensorSpec AttentionTensorSpec::bhsd(int64_t b, int64_t h, int64_t s, int64_t d, DataType dtype) {
    AttentionTensorSpec spec;
    spec.dims = {b, h, s, d};
    spec.strides = {h * s * d, s * d, d, 1};
    spec.dtype = dtype;
    return spec;
}

// The dims stay in semantic [B,H,S,D] order and only the strides express the physical layout. For
// b=2, h=8, s=16, d=64 they are {8192,64,512,1}: the next head is 64 elements away and the next
// token 512, so all heads of a token lie together.
AttentionTensorSpec AttentionTensorSpec::bshd(int64_t b, int64_t h, int64_t s, int64_t d, DataType dtype) {
    AttentionTensorSpec spec;
    spec.dims = {b, h, s, d};
    spec.strides = {h * s * d, d, h * d, 1};
    spec.dtype = dtype;
    return spec;
}

// The size arguments keep the order b, h, s, d for both layouts. A value outside the two known
// enumerators throws instead of falling back to a default.
AttentionTensorSpec AttentionTensorSpec::fromLayout(AttentionTensorLayout layout, int64_t b, int64_t h, int64_t s, int64_t d,
                                                    DataType dtype) {
    if (layout == AttentionTensorLayout::BHSD) return bhsd(b, h, s, d, dtype);
    if (layout == AttentionTensorLayout::BSHD) return bshd(b, h, s, d, dtype);
    throw std::invalid_argument("Unknown AttentionTensorLayout.");
}

std::string AttentionTensorSpec::toString() const {
    return "dim=" + joinInts(dims) + " stride=" + joinInts(strides) + " dtype=" + typeName(dtype) +
           " ragged=" + (ragged ? "1" : "0") + " packedT=" + std::to_string(packedTokenCapacity);
}

// {2,8} becomes "[2,8]" and an empty list "[]". The cache key is built from this text, so changing
// the format changes the keys as well.
std::string joinInts(const std::vector<int64_t> &values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + std::to_string(values[i]);
    return text + "]";
}

// The comparison is exact, even for extents of 1 where a stride has no effect on addressing. With
// h=8, s=1, d=64 the BHSD strides {512,64,64,1} are refused because the token stride must be 512.
// Padding between batches is refused as well.
bool hasBshdPackedStrides(const AttentionTensorSpec &spec) {
    if (spec.dims.size() != 4 || spec.strides.size() != 4) return false;
    const int64_t h = spec.dims[1], s = spec.dims[2], d = spec.dims[3];
    return spec.strides == std::vector<int64_t>{h * s * d, d, h * d, 1};
}

// Gives an upper bound on the tokens in the batch. For B=4 and S=128 a dense spec gives 512; a
// ragged one gives 300 with capacity 300, and 512 with capacity 0 or 1000.
int64_t semanticMaxTotalTokens(const AttentionTensorSpec &spec, std::string_view name) {
    const std::string n(name);
    if (spec.dims.size() != 4 || spec.dims[0] <= 0 || spec.dims[2] <= 0)
        throw std::invalid_argument("cuDNN attention tensor '" + n + "' requires positive semantic B and S dimensions.");
    const int64_t b = spec.dims[0], s = spec.dims[2];
    // Tested by division before multiplying, because signed overflow is undefined behaviour. The
    // check above guarantees that s is positive, so the division is valid.
    if (b > std::numeric_limits<int64_t>::max() / s)
        throw std::invalid_argument("cuDNN attention tensor '" + n + "' B*S capacity exceeds int64_t range.");
    const int64_t total = b * s;
    if (!spec.ragged) return total;
    if (spec.packedTokenCapacity < 0)
        throw std::invalid_argument("cuDNN ragged attention tensor '" + n + "' packed token capacity must be non-negative.");
    return spec.packedTokenCapacity == 0 ? total : std::min(spec.packedTokenCapacity, total);
}

int64_t CudnnAttentionDescriptor::maxTotalQueryTokens() const { return semanticMaxTotalTokens(q, "q"); }

// In paged mode the sequence extent of k is a container block size, so the bound uses the
// configured maximum KV length instead of k.dims[2].
int64_t CudnnAttentionDescriptor::maxTotalKeyValueTokens() const {
    if (!usePagedKv) return semanticMaxTotalTokens(k, "k");
    const int64_t b = batchSize(), s = pagedKv.maxSequenceLengthKv;
    // The sign tests keep the division away from zero. A maximum length that is not positive is
    // not reported here; validateForward refuses it.
    if (b > 0 && s > 0 && b > std::numeric_limits<int64_t>::max() / s)
        throw std::invalid_argument("cuDNN attention tensor 'k' B*S capacity exceeds int64_t range.");
    return b * s;
}

// The last extent comes from keyValueLength() and not directly from k.dims. The at() calls make a
// q spec of too low a rank throw std::out_of_range instead of reading past the end.
std::vector<int64_t> denseScoreBiasDimensions(const CudnnAttentionDescriptor &d) {
    return {d.q.dims.at(0), d.q.dims.at(1), d.q.dims.at(2), d.keyValueLength()};
}

AttentionTensorSpec fullDenseScoreBiasSpec(const CudnnAttentionDescriptor &d, DataType dtype) {
    AttentionTensorSpec spec;
    spec.dims = denseScoreBiasDimensions(d);
    spec.strides = rowMajorStrides(spec.dims);
    spec.dtype = dtype;
    return spec;
}

// An FP8 descriptor takes the bias in q's dtype, others in the compute dtype. A BF16 descriptor
// with FP32 compute therefore expects an FP32 bias.
DataType scoreBiasDataType(const CudnnAttentionDescriptor &d) { return d.useFp8 ? d.q.dtype : d.computeDataType; }

// An explicit spec wins. Because cacheKey also resolves the bias here, leaving it out and spelling
// out the same default layout give the same key.
AttentionTensorSpec scoreBiasSpecOrDefault(const CudnnAttentionDescriptor &d) {
    return d.scoreBias ? *d.scoreBias : fullDenseScoreBiasSpec(d, scoreBiasDataType(d));
}

// The default dtype is q's, unlike the bias itself: with BF16 tensors and FP32 compute, bias
// defaults to FP32 and dBias to BF16.
AttentionTensorSpec scoreDBiasSpecOrDefault(const CudnnAttentionDescriptor &d) {
    return d.scoreDBias ? *d.scoreDBias : fullDenseScoreBiasSpec(d, d.q.dtype);
}

void validateScoreBiasSpec(const AttentionTensorSpec &spec, const CudnnAttentionDescriptor &d, std::string_view name,
                           DataType expectedDtype, bool allowBroadcast) {
    const std::string prefix = "cuDNN attention tensor '" + std::string(name) + "' ";
    if (spec.dtype != expectedDtype)
        throw std::invalid_argument(prefix + "dtype mismatch. Expected " + typeName(expectedDtype) + ", got " + typeName(spec.dtype));
    if (spec.dims.size() != 4 || spec.strides.size() != 4)
        throw std::invalid_argument(prefix + "must be a rank-4 score-space tensor in [B,Hq,Sq,Skv] semantic order");
    const std::vector<int64_t> dense = denseScoreBiasDimensions(d);
    for (size_t i = 0; i < 4; ++i) {
        // With broadcasting allowed, each dimension may independently be 1 or the full extent. For
        // a dense shape of [2,8,16,32], [1,8,16,32] passes but [1,4,16,32] does not.
        if (spec.dims[i] == dense[i] || (allowBroadcast && spec.dims[i] == 1)) continue;
        throw std::invalid_argument(prefix + "dimension mismatch. Expected additive-bias shape " +
                                    (allowBroadcast ? "[1|B,1|Hq,1|Sq,1|Skv]" : "[B,Hq,Sq,Skv]") + " for B/Hq/Sq/Skv " +
                                    joinInts(dense) + ", got " + joinInts(spec.dims));
    }
    // Strides are derived from the spec's own dims, not from the dense shape. A bias of
    // [1,1,16,32] must therefore have strides {512,512,32,1}; zero strides for the broadcast
    // dimensions are refused.
    const std::vector<int64_t> expected = rowMajorStrides(spec.dims);
    if (spec.strides != expected)
        throw std::invalid_argument(prefix + "stride mismatch. Expected contiguous additive-bias strides " + joinInts(expected) +
                                    ", got " + joinInts(spec.strides));
}

void CudnnAttentionDescriptor::validateForward() const {
    const bool probe = cudnnAttentionSupportSurfaceProbeEnabled();
    // These four calls must stay first: the relations below index all four dimensions and take a
    // remainder by k.dims[1], which needs full rank and positive extents.
    validateSpec(q, "q");
    validateSpec(k, "k");
    validateSpec(v, "v");
    validateSpec(o, "o");

    if (q.dims[0] != o.dims[0]) throwInvalidAttention("q/o batch dimensions must match");
    // In paged mode the batch and sequence extents of K and V are not tied to those of Q or, for
    // the sequence, to each other. The head counts and head dimensions must still agree.
    if (!usePagedKv && (q.dims[0] != k.dims[0] || q.dims[0] != v.dims[0]))
        throwInvalidAttention("non-paged attention requires q/k/v batch dimensions to match");
    if (k.dims[1] != v.dims[1]) throwInvalidAttention("k/v head counts must match");
    // 32 query heads with 8 key/value heads pass, four queries sharing each pair; 32 with 12 leave
    // a remainder of 8 and are refused.
    if (q.dims[1] % k.dims[1] != 0)
        throwInvalidAttention("query heads must be an integer multiple of key/value heads for MHA/MQA/GQA");
    if (o.dims[2] != q.dims[2]) throwInvalidAttention("q and o sequence lengths must match");
    if (!usePagedKv && v.dims[2] != k.dims[2]) throwInvalidAttention("k/v sequence lengths must match");
    if (q.dims[3] != k.dims[3]) throwInvalidAttention("q/k head dimensions must match");
    if (v.dims[3] != o.dims[3]) throwInvalidAttention("v/o head dimensions must match");
    if (q.dims[1] != o.dims[1]) throwInvalidAttention("q/o head counts must match");

    const int64_t qkDim = qkHeadDim(), vDim = vHeadDim();
    // The checks in both validators compare the enumerator's number, so reordering or inserting
    // values in the mask enum would silently change which masks are accepted.
    const int mask = static_cast<int>(maskKind);
    // The flag and the dtypes must agree in both directions: FP8 tensors without the flag are
    // refused, and so are non-FP8 tensors with it.
    if (!useFp8) {
        for (const AttentionTensorSpec *spec : {&q, &k, &v, &o})
            if (isFp8(spec->dtype))
                throwInvalidAttention("FP8 tensor dtypes require descriptor.useFp8=true so the FP8 cuDNN SDPA API is used");
        if (k.dtype != q.dtype || v.dtype != q.dtype || o.dtype != q.dtype ||
            (q.dtype != DataType::FP16 && q.dtype != DataType::BF16))
            throwInvalidAttention("non-FP8 attention requires q/k/v/o to be the same FP16 or BF16 dtype");
        if (qkDim % 8 != 0 || vDim % 8 != 0) throwInvalidAttention("FP16/BF16 attention head dimensions must be multiples of 8");
    } else {
        for (const AttentionTensorSpec *spec : {&q, &k, &v, &o})
            if (!isFp8(spec->dtype)) throwInvalidAttention("FP8 attention requires q/k/v/o to all be FP8 tensors in this wrapper");
        if (k.dtype != q.dtype || v.dtype != q.dtype || o.dtype != q.dtype)
            throwInvalidAttention("FP8 attention requires q/k/v/o to use the same FP8 format in this wrapper");
        if (qkDim % 16 != 0 || vDim % 16 != 0) throwInvalidAttention("FP8 attention head dimensions must be multiples of 16");
        // Only the limits in this block are lifted while probing; the dtype agreement and the
        // multiple-of-16 rule above still apply.
        if (!probe) {
            // The limit is inclusive: 128 passes, while 144 is a multiple of 16 and still refused.
            if (qkDim > 128 || vDim > 128)
                throwInvalidAttention("FP8 cuDNN SDPA forward is enabled only for qk/v head dimensions <= 128 on the validated support surface");
            if (mask == 3 || mask == 4)
                throwInvalidAttention("FP8 cuDNN SDPA forward is enabled only for no-mask or causal-mask cases on the validated support surface");
            if (mask == 2)
                throwInvalidAttention("FP8 cuDNN SDPA exposes only a boolean causal mask in this wrapper; bottom-right/decode diagonal semantics are not enabled");
            if (useAlibiMask) throwInvalidAttention("FP8 cuDNN SDPA ALiBi is not enabled on the validated support surface");
            if (useScoreBias)
                throwInvalidAttention("cuDNN FP8 SDPA does not support additive score bias on the validated support surface");
            // Written as a negated equality so that NaN is refused here too.
            if (!(dropoutProbability == 0.0f))
                throwInvalidAttention("cuDNN FP8 SDPA dropout is not supported on the validated support surface");
            if (usePagedKv) throwInvalidAttention("FP8 cuDNN SDPA paged KV cache is not enabled on the validated support surface");
            // A single query token is refused only against several keys; Sq=1 with Skv=1 passes.
            if (queryLength() == 1 && keyValueLength() > 1)
                throwInvalidAttention("FP8 cuDNN SDPA decode-style Sq=1 forward is not enabled on the validated support surface");
        }
    }
    if (computeDataType != DataType::FP32) throwInvalidAttention("computeDataType should be FP32 for numerically stable cuDNN SDPA");
    if (intermediateDataType != DataType::FP32)
        throwInvalidAttention("intermediateDataType should be FP32 for numerically stable cuDNN SDPA");

    // Q/O and K/V are two independent pairs: one may be ragged while the other is dense, but the
    // members of a pair must match. The packed-layout rule applies only to the ragged pair here;
    // validateBackward extends it to the dense one.
    if (q.ragged || k.ragged || v.ragged || o.ragged) {
        if (!usePaddingMask)
            throwInvalidAttention("ragged attention requires usePaddingMask=true so cuDNN consumes the sequence lengths derived from canonical row partitions");
        if (q.ragged != o.ragged) throwInvalidAttention("ragged attention requires Q and O to either both be ragged or both be dense");
        if (k.ragged != v.ragged) throwInvalidAttention("ragged attention requires K and V to either both be ragged or both be dense");
        if (q.ragged && (!hasBshdPackedStrides(q) || !hasBshdPackedStrides(o)))
            throwInvalidAttention("ragged Q/O attention requires BSHD physical layouts because ragged offsets index packed token-contiguous THD storage");
        if (k.ragged && (!hasBshdPackedStrides(k) || !hasBshdPackedStrides(v)))
            throwInvalidAttention("ragged K/V attention requires BSHD physical layouts because ragged offsets index packed token-contiguous THD storage");
        if (!probe && usePagedKv)
            throwInvalidAttention("ragged attention and paged KV cache are separate variable-length modes and cannot be combined");
        if (!probe && useFp8)
            throwInvalidAttention("ragged FP8 attention is not enabled until FP8 forward is validated for packed variable-length layouts");
    }

    // When no spec was supplied this checks the generated default, which already has the expected
    // shape, strides and dtype.
    if (useScoreBias) validateScoreBiasSpec(scoreBiasSpecOrDefault(*this), *this, "bias", scoreBiasDataType(*this), true);
    // Mask value 0 fails the range test, so ALiBi without a diagonal mask is refused whatever the
    // right bound is.
    if (!probe && useAlibiMask && (mask < 1 || mask > 4 || diagonalRightBound != 0))
        throwInvalidAttention("ALiBi requires causal diagonal masking with diagonalRightBound == 0 because cuDNN rejects ALiBi with positive right bounds");
    // A NaN dropout probability does not trip the greater-than test here; the range check further
    // down catches it.
    if (!probe && (mask == 2 || mask == 4) && (useScoreBias || useAlibiMask || dropoutProbability > 0.0f))
        throwInvalidAttention("bottom-right/decode attention currently requires additive bias, ALiBi, and dropout to be disabled in the cuDNN primary SDPA path");
    if (usePagedKv) {
        if (pagedKv.maxSequenceLengthKv <= 0) throwInvalidAttention("paged KV attention requires pagedKv.maxSequenceLengthKv > 0");
        if (!usePaddingMask) throwInvalidAttention("paged KV attention requires usePaddingMask=true with q/kv sequence length tensors");
        if (!probe && useScoreBias)
            throwInvalidAttention("paged KV attention with additive bias is disabled until the paged-bias layout is defined");
        if (!probe && dropoutProbability > 0.0f)
            throwInvalidAttention("paged KV attention is inference-only and cannot currently be combined with dropout");
        if (k.dims[2] <= 0 || v.dims[2] <= 0) throwInvalidAttention("paged KV K/V container block sizes must be positive");
        requireInt32Field(pagedKv.maxSequenceLengthKv, "pagedKv.maxSequenceLengthKv");
    }
    // NaN fails both comparisons and is refused with the range message.
    if (!(dropoutProbability >= 0.0f && dropoutProbability < 1.0f)) throwInvalidAttention("dropout probability must be in [0, 1)");
    // Both bounds are checked for every mask kind, including those without a diagonal.
    requireInt32Field(diagonalLeftBound, "diagonalLeftBound");
    requireInt32Field(diagonalRightBound, "diagonalRightBound");
}

// Running the forward rules first means the code below can rely on full rank, positive extents and
// matching Q/O and K/V raggedness.
void CudnnAttentionDescriptor::validateBackward() const {
    validateForward();
    const bool probe = cudnnAttentionSupportSurfaceProbeEnabled();
    if (!probe && usePagedKv)
        throwInvalidAttention("paged KV attention backward is not enabled; the paged KV path is inference-only until training semantics are defined");
    const bool ragged = anyRagged(*this);
    // When one side is ragged, the dense side must be packed too, so that it can be described by
    // evenly spaced offsets. A dense batch of 2 rows with 4 tokens each corresponds to token
    // offsets 0, 4, 8.
    if (q.ragged && !k.ragged && (!hasBshdPackedStrides(k) || !hasBshdPackedStrides(v)))
        throwInvalidAttention("ragged-Q/dense-KV backward requires packed BSHD K/V so Vexa can normalize the dense key/value domain to uniform THD offsets");
    if (!q.ragged && k.ragged && (!hasBshdPackedStrides(q) || !hasBshdPackedStrides(o)))
        throwInvalidAttention("dense-Q/ragged-KV backward requires packed BSHD Q/O so Vexa can normalize the dense query domain to uniform THD offsets");
    // Outside probing the first check always throws, so the finer FP8 rules after it matter only
    // when the probe switch is set.
    if (useFp8) {
        if (!probe)
            throwInvalidAttention("cuDNN FP8 SDPA backward is not supported on the validated support surface; FP8 attention is forward-only in Vexa");
        if (useScoreBias) throwInvalidAttention("FP8 attention backward does not expose additive bias/dBias in the current cuDNN Frontend API");
        if (dropoutProbability > 0.0f) throwInvalidAttention("FP8 attention backward does not support dropout in the current cuDNN Frontend API");
        if (usePaddingMask || ragged)
            throwInvalidAttention("FP8 attention backward does not expose padding-mask or ragged sequence-length tensors in the current wrapper");
        if (usePagedKv) throwInvalidAttention("FP8 attention backward does not support paged KV cache in the current wrapper");
        if (static_cast<int>(maskKind) > 2)
            throwInvalidAttention("FP8 attention backward currently supports only no mask or causal mask in the current wrapper");
    }
    // A narrower switch than the probe: it lifts this one restriction and leaves the other limits
    // in place.
    if (ragged && useScoreBias && !probe && !environmentIsOne("VEXA_EXPERIMENTAL_CUDNN_RAGGED_BIAS_BACKWARD"))
        throwInvalidAttention("cuDNN primary SDPA backward does not support ragged offsets with additive bias; ragged additive bias is forward-only until a supported dBias/backward path is implemented. Set VEXA_EXPERIMENTAL_CUDNN_RAGGED_BIAS_BACKWARD=1 to bypass this guard for cuDNN support-surface probing only.");
    if (useScoreBias) {
        const AttentionTensorSpec bias = scoreBiasSpecOrDefault(*this);
        validateScoreBiasSpec(bias, *this, "bias", scoreBiasDataType(*this), true);
        const std::vector<int64_t> dense = denseScoreBiasDimensions(*this);
        // Broadcasting over B and Hq remains allowed. With a dense shape of [2,8,16,32], a bias of
        // [1,1,16,32] passes and [2,8,1,32] is refused. If the dense extent is itself 1, a 1 is no
        // broadcast and passes.
        if (!probe && ((bias.dims[2] == 1 && dense[2] != 1) || (bias.dims[3] == 1 && dense[3] != 1)))
            throwInvalidAttention("cuDNN SDPA backward with additive bias broadcast across Sq or Skv is not enabled directly; Vexa production autodiff must materialize a dense [B,Hq,Sq,Skv] score bias before attention backward and then reduce dBias back to the public bias shape");
        const AttentionTensorSpec dBias = scoreDBiasSpecOrDefault(*this);
        // Passing the spec's own dtype makes the helper's dtype comparison always succeed, because
        // two dtypes are acceptable here and the next check decides between them. Broadcasting is
        // off, so the gradient must span the full score shape.
        validateScoreBiasSpec(dBias, *this, "dBias", dBias.dtype, false);
        if (dBias.dtype != q.dtype && dBias.dtype != computeDataType)
            throwInvalidAttention("additive-bias backward dBias dtype must be either the q tensor dtype or the attention compute dtype");
    }
    // Applies to every backward pass, whatever the dtype or mask.
    if (!generateStats) throwInvalidAttention("backward requires descriptor.generateStats=true in the corresponding forward pass");
}

// Writes the fields in a fixed order, so equal descriptors give equal text; a key might begin
// "gpu=0;pass=x;q.dim=[2,8,16,64];". It does not validate. A new descriptor field that changes the
// graph must be added here, or a plan could be reused for a different graph.
std::string CudnnAttentionDescriptor::cacheKey(std::string_view pass, int gpu) const {
    std::string key = "gpu=" + std::to_string(gpu) + ";pass=" + std::string(pass) + ";";
    appendSpecSegment(key, q, "q");
    appendSpecSegment(key, k, "k");
    appendSpecSegment(key, v, "v");
    appendSpecSegment(key, o, "o");
    key += "compute=" + typeName(computeDataType) + ";intermediate=" + typeName(intermediateDataType) + ";";
    // An unset scale is keyed as "default" and stays separate from an explicit number, even one
    // equal to the value the default would produce.
    key += "scale=" + (scale ? exactFloat(*scale) : std::string("default")) + ";";
    key += "mask=" + std::to_string(static_cast<int>(maskKind)) + ";left=" + std::to_string(diagonalLeftBound) +
           ";right=" + std::to_string(diagonalRightBound) + ";";
    auto bit = [](bool flag) { return flag ? "1" : "0"; };
    key += std::string("stats=") + bit(generateStats) + ";detBwd=" + bit(deterministicBackward) + ";pad=" + bit(usePaddingMask) +
           ";alibi=" + bit(useAlibiMask) + ";bias=" + bit(useScoreBias) + ";paged=" + bit(usePagedKv) + ";fp8=" + bit(useFp8) + ";";
    // Bias specs enter the key only when the bias is in use, so a spec left set on a descriptor
    // with the flag off does not split the cache. The dBias layout is included for every pass,
    // forward ones too.
    if (useScoreBias) {
        appendSpecSegment(key, scoreBiasSpecOrDefault(*this), "bias");
        appendSpecSegment(key, scoreDBiasSpecOrDefault(*this), "dBias");
    }
    key += "dropP=" + exactFloat(dropoutProbability) + ";dropPhilox=" + bit(usePhiloxDropout) + ";";
    // Written even when paging is off, so descriptors that differ only in this length get separate
    // keys.
    key += "pagedMax=" + std::to_string(pagedKv.maxSequenceLengthKv) + ";";
    return key;
}

}  // namespace VexaImplementation
