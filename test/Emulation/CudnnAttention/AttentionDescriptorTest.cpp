// Validation, defaults and the plan-cache key of the cuDNN attention descriptor.
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionDescriptor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

using namespace VexaImplementation;

namespace {

// Checks the host-side rules of the attention descriptor: which tensor layouts and option
// combinations the forward and backward passes accept, the exact text of each refusal, and the
// string under which a plan is cached. Most tests start from a valid dense descriptor, change a
// few fields and validate again. Environment variables lift some of the limits, and they are set
// for one scope at a time so that the refusal and its bypass can be checked side by side. The
// tests only build and validate descriptors and run no attention.
const std::string kPrefix = "Invalid cuDNN attention descriptor: ";

// Compares the whole message, so callers pass the prefix themselves where the refusal has one.
// Only std::invalid_argument is caught; another exception type escapes and fails the test.
template <typename Call>
void expectInvalid(Call call, const std::string &message) {
    try {
        call();
        ADD_FAILURE() << "expected: " << message;
    } catch (const std::invalid_argument &error) {
        EXPECT_EQ(std::string(error.what()), message);
    }
}

// Builds a BHSD descriptor that passes forward validation with its defaults. The output takes the
// heads and length of the query, while k and v share their own, so hq and hkv can differ for
// grouped heads and sq and skv for cross attention.
CudnnAttentionDescriptor denseDescriptor(int64_t b = 2, int64_t hq = 8, int64_t hkv = 8, int64_t sq = 128, int64_t skv = 128,
                                         int64_t d = 64, DataType type = DataType::FP16) {
    CudnnAttentionDescriptor descriptor;
    descriptor.q = AttentionTensorSpec::bhsd(b, hq, sq, d, type);
    descriptor.k = AttentionTensorSpec::bhsd(b, hkv, skv, d, type);
    descriptor.v = AttentionTensorSpec::bhsd(b, hkv, skv, d, type);
    descriptor.o = AttentionTensorSpec::bhsd(b, hq, sq, d, type);
    return descriptor;
}

// Sets an environment variable for the lifetime of the object. It works because validation picks
// up the variable's current value on each call, as the tests show by switching it between calls on
// one descriptor.
class ProbeSwitch {
public:
    explicit ProbeSwitch(const char *variable, const char *value) : variable(variable) { setenv(variable, value, 1); }
    // Removes the variable and does not bring back a value it had before, so a setting from
    // outside the test is lost once a switch on the same name has been used.
    ~ProbeSwitch() { unsetenv(variable); }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char *variable;
};

}  // namespace

// Dimensions are listed as [B,H,S,D] for both layouts, and only the strides tell them apart.
TEST(AttentionDescriptor, SpecFactoriesAndRendering) {
    const AttentionTensorSpec spec = AttentionTensorSpec::bshd(2, 8, 128, 64, DataType::BF16);
    // In BSHD the heads of one token are adjacent: the head stride is D = 64, the token stride is
    // 8 * 64 = 512 and the batch stride is 128 * 512 = 65536.
    EXPECT_EQ(spec.strides, (std::vector<int64_t>{65536, 64, 512, 1}));
    EXPECT_TRUE(hasBshdPackedStrides(spec));
    EXPECT_FALSE(hasBshdPackedStrides(AttentionTensorSpec::bhsd(2, 8, 128, 64, DataType::BF16)));
    // In BHSD the tokens of one head are adjacent: the token stride is 8, the head stride is 3 * 8
    // = 24 and the batch stride is 2 * 24 = 48.
    EXPECT_EQ(AttentionTensorSpec::fromLayout(AttentionTensorLayout::BHSD, 1, 2, 3, 8, DataType::FP16).strides,
              (std::vector<int64_t>{48, 24, 8, 1}));
    // The cast produces a value that names no layout, which must be refused and not treated as one
    // of the known ones.
    expectInvalid([] { AttentionTensorSpec::fromLayout(static_cast<AttentionTensorLayout>(2), 1, 1, 1, 8, DataType::FP16); },
                  "Unknown AttentionTensorLayout.");
    EXPECT_EQ(spec.toString(), "dim=[2,8,128,64] stride=[65536,64,512,1] dtype=bf16 ragged=0 packedT=0");
    EXPECT_EQ(joinInts({}), "[]");
}

// The capacity is B * S for a dense tensor and the smaller of B * S and the packed capacity for a
// ragged one.
TEST(AttentionDescriptor, TokenCapacities) {
    AttentionTensorSpec spec = AttentionTensorSpec::bshd(2, 8, 128, 64, DataType::FP16);
    EXPECT_EQ(semanticMaxTotalTokens(spec, "q"), 256);
    spec.ragged = true;
    spec.packedTokenCapacity = 200;
    EXPECT_EQ(semanticMaxTotalTokens(spec, "q"), 200);
    // A packed capacity above 2 * 128 = 256 does not raise the result, since the semantic shape
    // cannot hold more tokens.
    spec.packedTokenCapacity = 999;
    EXPECT_EQ(semanticMaxTotalTokens(spec, "q"), 256);
    spec.packedTokenCapacity = -1;
    expectInvalid([&] { semanticMaxTotalTokens(spec, "q"); }, "cuDNN ragged attention tensor 'q' packed token capacity must be non-negative.");
    // The product 2^40 * 2^30 = 2^70 overflows int64_t and must be refused, not wrapped. The
    // strides still fit, because the batch size does not enter them: the largest is 2^30 * 8 =
    // 2^33.
    AttentionTensorSpec huge = AttentionTensorSpec::bhsd(int64_t{1} << 40, 1, int64_t{1} << 30, 8, DataType::FP16);
    expectInvalid([&] { semanticMaxTotalTokens(huge, "k"); }, "cuDNN attention tensor 'k' B*S capacity exceeds int64_t range.");

    // With paged KV, the first dimension of k and v is no longer the batch: 40 differs from the
    // query's 2 and is still accepted.
    CudnnAttentionDescriptor paged = denseDescriptor();
    paged.usePagedKv = true;
    paged.usePaddingMask = true;
    paged.pagedKv.maxSequenceLengthKv = 100;
    paged.k = AttentionTensorSpec::bhsd(40, 8, 16, 64, DataType::FP16);
    paged.v = paged.k;
    // The length comes from maxSequenceLengthKv, not from the 16 in the shape of k, and the total
    // is the query batch times that length, 2 * 100 = 200, not 40 * 16 = 640.
    EXPECT_EQ(paged.keyValueLength(), 100);
    EXPECT_EQ(paged.maxTotalKeyValueTokens(), 200);
    EXPECT_NO_THROW(paged.validateForward());
}

// One change to a valid descriptor per row, and the refusal it must produce.
TEST(AttentionDescriptor, ForwardRefusals) {
    // The label only names the row in failure output. The change is a function, so a row can
    // derive values from the descriptor it receives, as the bias rows do with its shape.
    struct Case {
        const char *what;
        std::function<void(CudnnAttentionDescriptor &)> change;
        std::string message;  // empty: accepted
    };
    // Several rows sit on either side of a limit: head dimension 72 is 9 * 8 and passes while 68
    // does not, and 2^31 - 1 fits the left bound while 2^31 does not. Where a row breaks more than
    // one rule, the message also fixes the order of the checks: the ragged capacity of 100 below S
    // = 128 is reported before the missing padding mask, and that mask before the mismatch of Q
    // and O.
    const std::vector<Case> cases = {
        {"dense capacity", [](auto &d) { d.q.packedTokenCapacity = 5; }, kPrefix + "q dense attention tensor cannot carry a packed ragged token capacity"},
        {"three dims", [](auto &d) { d.k.dims.pop_back(); }, kPrefix + "k must have 4 dims and 4 strides in semantic [B,H,S,D] order"},
        {"zero dim", [](auto &d) { d.v.dims[2] = 0; }, kPrefix + "v dimensions must be positive: [2,8,0,64]"},
        {"strided head dim", [](auto &d) { d.o.strides[3] = 2; }, kPrefix + "o head dimension must be stride-1 for cuDNN SDPA fast kernels"},
        {"batch", [](auto &d) { d.k.dims[0] = 3; d.v.dims[0] = 3; }, kPrefix + "non-paged attention requires q/k/v batch dimensions to match"},
        {"gqa 8 over 2", [](auto &d) { d.k.dims[1] = 2; d.v.dims[1] = 2; }, ""},
        {"gqa 8 over 3", [](auto &d) { d.k.dims[1] = 3; d.v.dims[1] = 3; }, kPrefix + "query heads must be an integer multiple of key/value heads for MHA/MQA/GQA"},
        {"head dim 72", [](auto &d) { for (auto *s : {&d.q, &d.k, &d.v, &d.o}) s->dims[3] = 72; }, ""},
        {"head dim 68", [](auto &d) { for (auto *s : {&d.q, &d.k, &d.v, &d.o}) s->dims[3] = 68; }, kPrefix + "FP16/BF16 attention head dimensions must be multiples of 8"},
        {"mixed types", [](auto &d) { d.v.dtype = DataType::BF16; }, kPrefix + "non-FP8 attention requires q/k/v/o to be the same FP16 or BF16 dtype"},
        {"fp8 without flag", [](auto &d) { d.k.dtype = DataType::FP8_E4M3; }, kPrefix + "FP8 tensor dtypes require descriptor.useFp8=true so the FP8 cuDNN SDPA API is used"},
        {"fp16 compute", [](auto &d) { d.computeDataType = DataType::FP16; }, kPrefix + "computeDataType should be FP32 for numerically stable cuDNN SDPA"},
        {"alibi no mask", [](auto &d) { d.useAlibiMask = true; }, kPrefix + "ALiBi requires causal diagonal masking with diagonalRightBound == 0 because cuDNN rejects ALiBi with positive right bounds"},
        {"alibi causal", [](auto &d) { d.useAlibiMask = true; d.maskKind = AttentionMaskKind::Causal; }, ""},
        {"alibi right 4", [](auto &d) { d.useAlibiMask = true; d.maskKind = AttentionMaskKind::Causal; d.diagonalRightBound = 4; },
         kPrefix + "ALiBi requires causal diagonal masking with diagonalRightBound == 0 because cuDNN rejects ALiBi with positive right bounds"},
        {"bottom-right dropout", [](auto &d) { d.maskKind = AttentionMaskKind::CausalBottomRight; d.dropoutProbability = 0.1f; },
         kPrefix + "bottom-right/decode attention currently requires additive bias, ALiBi, and dropout to be disabled in the cuDNN primary SDPA path"},
        {"dropout 1", [](auto &d) { d.dropoutProbability = 1.0f; }, kPrefix + "dropout probability must be in [0, 1)"},
        {"dropout 0.999", [](auto &d) { d.dropoutProbability = 0.999f; }, ""},
        {"dropout NaN", [](auto &d) { d.dropoutProbability = std::nanf(""); }, kPrefix + "dropout probability must be in [0, 1)"},
        {"ragged without padding", [](auto &d) { d.q = AttentionTensorSpec::bshd(2, 8, 128, 64, DataType::FP16); d.q.ragged = true; },
         kPrefix + "ragged attention requires usePaddingMask=true so cuDNN consumes the sequence lengths derived from canonical row partitions"},
        {"ragged q only", [](auto &d) { d.usePaddingMask = true; d.q = AttentionTensorSpec::bshd(2, 8, 128, 64, DataType::FP16); d.q.ragged = true; },
         kPrefix + "ragged attention requires Q and O to either both be ragged or both be dense"},
        {"ragged bhsd", [](auto &d) { d.usePaddingMask = true; d.q.ragged = true; d.o.ragged = true; },
         kPrefix + "ragged Q/O attention requires BSHD physical layouts because ragged offsets index packed token-contiguous THD storage"},
        {"ragged capacity below S", [](auto &d) { d.q.ragged = true; d.q.packedTokenCapacity = 100; }, kPrefix + "q packed ragged token capacity must be >= semantic S_max"},
        {"paged without length", [](auto &d) { d.usePagedKv = true; d.usePaddingMask = true; }, kPrefix + "paged KV attention requires pagedKv.maxSequenceLengthKv > 0"},
        {"paged length 2^31", [](auto &d) { d.usePagedKv = true; d.usePaddingMask = true; d.pagedKv.maxSequenceLengthKv = int64_t{1} << 31; },
         kPrefix + "pagedKv.maxSequenceLengthKv must fit in 32 bits, got 2147483648"},
        {"left bound 2^31", [](auto &d) { d.maskKind = AttentionMaskKind::SlidingWindow; d.diagonalLeftBound = int64_t{1} << 31; },
         kPrefix + "diagonalLeftBound must fit in 32 bits, got 2147483648"},
        {"left bound 2^31-1", [](auto &d) { d.maskKind = AttentionMaskKind::SlidingWindow; d.diagonalLeftBound = (int64_t{1} << 31) - 1; }, ""},
        {"right bound 2^31", [](auto &d) { d.diagonalRightBound = int64_t{1} << 31; }, kPrefix + "diagonalRightBound must fit in 32 bits, got 2147483648"},
        {"bias fp16", [](auto &d) { d.useScoreBias = true; d.scoreBias = fullDenseScoreBiasSpec(d, DataType::FP16); },
         "cuDNN attention tensor 'bias' dtype mismatch. Expected fp32, got fp16"},
        {"bias wrong Skv", [](auto &d) { d.useScoreBias = true; d.scoreBias = fullDenseScoreBiasSpec(d, DataType::FP32); d.scoreBias->dims[3] = 64; },
         "cuDNN attention tensor 'bias' dimension mismatch. Expected additive-bias shape [1|B,1|Hq,1|Sq,1|Skv] for B/Hq/Sq/Skv [2,8,128,128], got [2,8,128,64]"},
        {"bias transposed", [](auto &d) { d.useScoreBias = true; d.scoreBias = fullDenseScoreBiasSpec(d, DataType::FP32); std::swap(d.scoreBias->strides[2], d.scoreBias->strides[3]); },
         "cuDNN attention tensor 'bias' stride mismatch. Expected contiguous additive-bias strides [131072,16384,128,1], got [131072,16384,1,128]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new descriptor for each row keeps the changes from adding up.
        CudnnAttentionDescriptor descriptor = denseDescriptor();
        c.change(descriptor);
        if (c.message.empty())
            EXPECT_NO_THROW(descriptor.validateForward());
        else
            expectInvalid([&] { descriptor.validateForward(); }, c.message);
    }
}

// Head dimension 160 is a multiple of 8 but above the limit of 128, so the size limit alone
// refuses this descriptor until a switch lifts it.
TEST(AttentionDescriptor, Fp8SupportSurfaceAndProbeSwitch) {
    CudnnAttentionDescriptor descriptor = denseDescriptor(1, 4, 4, 64, 64, 160, DataType::FP8_E4M3);
    descriptor.useFp8 = true;
    const std::string refusal =
        kPrefix + "FP8 cuDNN SDPA forward is enabled only for qk/v head dimensions <= 128 on the validated support surface";
    expectInvalid([&] { descriptor.validateForward(); }, refusal);
    {
        // The switch needs the value 1: "true" leaves the limit in place.
        ProbeSwitch notOne("VEXA_RUN_EXPERIMENTAL_CUDNN_FP8_ATTENTION_SUPPORT_SURFACE", "true");
        expectInvalid([&] { descriptor.validateForward(); }, refusal);
    }
    // One of the three variables is enough. Each is removed before the next is set, so each is
    // shown to work alone.
    for (const char *variable : {"VEXA_EXPERIMENTAL_CUDNN_ATTENTION_SUPPORT_SURFACE", "VEXA_RUN_EXPERIMENTAL_CUDNN_ATTENTION_SUPPORT_SURFACE",
                                 "VEXA_RUN_EXPERIMENTAL_CUDNN_FP8_ATTENTION_SUPPORT_SURFACE"}) {
        ProbeSwitch on(variable, "1");
        EXPECT_NO_THROW(descriptor.validateForward()) << variable;
    }
    // No switch is active here and the head dimension is still 160, so this also shows that mixed
    // FP8 formats are reported before the size limit.
    descriptor.k.dtype = DataType::FP8_E5M2;
    expectInvalid([&] { descriptor.validateForward(); }, kPrefix + "FP8 attention requires q/k/v/o to use the same FP8 format in this wrapper");
    CudnnAttentionDescriptor small = denseDescriptor(1, 4, 4, 64, 64, 64, DataType::FP8_E4M3);
    small.useFp8 = true;
    // Statistics are turned on so that the backward refusal comes from FP8 and not from the
    // missing forward statistics.
    small.generateStats = true;
    EXPECT_NO_THROW(small.validateForward());
    expectInvalid([&] { small.validateBackward(); },
                  kPrefix + "cuDNN FP8 SDPA backward is not supported on the validated support surface; FP8 attention is forward-only in Vexa");
}

// The steps change one descriptor in turn, so each check depends on the state left by those before
// it, and their order matters.
TEST(AttentionDescriptor, BackwardRefusals) {
    CudnnAttentionDescriptor descriptor = denseDescriptor();
    expectInvalid([&] { descriptor.validateBackward(); }, kPrefix + "backward requires descriptor.generateStats=true in the corresponding forward pass");
    descriptor.generateStats = true;
    EXPECT_NO_THROW(descriptor.validateBackward());

    descriptor.useScoreBias = true;
    descriptor.scoreBias = fullDenseScoreBiasSpec(descriptor, DataType::FP32);
    // Broadcasting over batch and heads is allowed in the backward pass. With both sizes 1, the
    // contiguous strides are 128 * 128 = 16384 for each of them.
    descriptor.scoreBias->dims = {1, 1, 128, 128};
    descriptor.scoreBias->strides = {16384, 16384, 128, 1};
    EXPECT_NO_THROW(descriptor.validateBackward());
    // Now Sq is broadcast, with strides 128 for Sq and heads and 8 * 128 = 1024 for the batch.
    // Forward accepts this shape and backward does not, which shows that the limit belongs to the
    // gradient.
    descriptor.scoreBias->dims = {2, 8, 1, 128};
    descriptor.scoreBias->strides = {1024, 128, 128, 1};
    EXPECT_NO_THROW(descriptor.validateForward());
    const std::string broadcast = kPrefix + "cuDNN SDPA backward with additive bias broadcast across Sq or Skv is not enabled directly; Vexa production "
                                            "autodiff must materialize a dense [B,Hq,Sq,Skv] score bias before attention backward and then reduce dBias back to the public bias shape";
    expectInvalid([&] { descriptor.validateBackward(); }, broadcast);
    {
        ProbeSwitch on("VEXA_EXPERIMENTAL_CUDNN_ATTENTION_SUPPORT_SURFACE", "1");
        EXPECT_NO_THROW(descriptor.validateBackward());
    }
    // Bias stays enabled, but without an explicit spec the full dense default applies, so the
    // broadcast refusal no longer hides the dtype check that follows.
    descriptor.scoreBias.reset();
    // BF16 matches neither the FP16 of q nor the FP32 compute type. Changing it to FP32 is enough
    // to be accepted.
    descriptor.scoreDBias = fullDenseScoreBiasSpec(descriptor, DataType::BF16);
    expectInvalid([&] { descriptor.validateBackward(); },
                  kPrefix + "additive-bias backward dBias dtype must be either the q tensor dtype or the attention compute dtype");
    descriptor.scoreDBias->dtype = DataType::FP32;
    EXPECT_NO_THROW(descriptor.validateBackward());

    // Ragged q and o over dense k and v: the dense side must be packed BSHD too.
    CudnnAttentionDescriptor ragged = denseDescriptor();
    ragged.generateStats = true;
    ragged.usePaddingMask = true;
    ragged.q = AttentionTensorSpec::bshd(2, 8, 128, 64, DataType::FP16);
    ragged.o = ragged.q;
    // Both flags are set together because forward validation refuses a ragged q with a dense o.
    ragged.q.ragged = ragged.o.ragged = true;
    EXPECT_NO_THROW(ragged.validateForward());
    expectInvalid([&] { ragged.validateBackward(); },
                  kPrefix + "ragged-Q/dense-KV backward requires packed BSHD K/V so Vexa can normalize the dense key/value domain to uniform THD offsets");
    // Only the layout of k and v changes, from BHSD to BSHD with the same dimensions, and that
    // alone makes the backward pass acceptable.
    ragged.k = AttentionTensorSpec::bshd(2, 8, 128, 64, DataType::FP16);
    ragged.v = ragged.k;
    EXPECT_NO_THROW(ragged.validateBackward());
    // No bias spec is set: enabling bias on a ragged descriptor is enough for the refusal.
    ragged.useScoreBias = true;
    const std::string raggedBias = kPrefix + "cuDNN primary SDPA backward does not support ragged offsets with additive bias; ragged additive bias is "
                                             "forward-only until a supported dBias/backward path is implemented. Set "
                                             "VEXA_EXPERIMENTAL_CUDNN_RAGGED_BIAS_BACKWARD=1 to bypass this guard for cuDNN support-surface probing only.";
    expectInvalid([&] { ragged.validateBackward(); }, raggedBias);
    // Named so that it lives to the end of the test. An unnamed temporary would remove the
    // variable before the validation below.
    ProbeSwitch bypass("VEXA_EXPERIMENTAL_CUDNN_RAGGED_BIAS_BACKWARD", "1");
    EXPECT_NO_THROW(ragged.validateBackward());
}

// The key must differ whenever two descriptors need different plans, and must agree when they
// differ only in ways that do not affect the plan.
TEST(AttentionDescriptor, CacheKey) {
    CudnnAttentionDescriptor descriptor = denseDescriptor(1, 2, 2, 4, 4, 8);
    const std::string key = descriptor.cacheKey("fwd", 0);
    // The full text is pinned, including the field order. The strides follow from the small shape:
    // 8, 4 * 8 = 32 and 2 * 32 = 64. Zero dropout prints as 0x0p+0 because floats are written in
    // hexadecimal.
    EXPECT_EQ(key,
              "gpu=0;pass=fwd;"
              "q.dim=[1,2,4,8];q.stride=[64,32,8,1];q.dtype=fp16;q.ragged=0;q.packedT=0;"
              "k.dim=[1,2,4,8];k.stride=[64,32,8,1];k.dtype=fp16;k.ragged=0;k.packedT=0;"
              "v.dim=[1,2,4,8];v.stride=[64,32,8,1];v.dtype=fp16;v.ragged=0;v.packedT=0;"
              "o.dim=[1,2,4,8];o.stride=[64,32,8,1];o.dtype=fp16;o.ragged=0;o.packedT=0;"
              "compute=fp32;intermediate=fp32;scale=default;mask=0;left=0;right=0;"
              "stats=0;detBwd=0;pad=0;alibi=0;bias=0;paged=0;fp8=0;dropP=0x0p+0;dropPhilox=1;pagedMax=0;");

    // The name is only a label and stays out of the key, so equally configured descriptors can
    // share a plan.
    CudnnAttentionDescriptor renamed = descriptor;
    renamed.name = "other";
    EXPECT_EQ(renamed.cacheKey("fwd", 0), key);
    EXPECT_NE(descriptor.cacheKey("bwd", 0), key);

    // Scales a hair apart must give different keys (a shared key would replay the other's scale).
    CudnnAttentionDescriptor a = descriptor, b = descriptor;
    a.scale = 0.125f;
    // The next float after 0.125 would look the same in a short decimal form. Hexadecimal output
    // is exact, with 0.125 = 2^-3 written as 0x1p-3, so the two keys differ.
    b.scale = std::nextafter(0.125f, 1.0f);
    EXPECT_NE(a.cacheKey("fwd", 0), b.cacheKey("fwd", 0));
    EXPECT_NE(a.cacheKey("fwd", 0).find("scale=0x1p-3;"), std::string::npos);
    a.dropoutProbability = 0.1f;
    // The scales are made equal again, so the remaining difference between the keys can come only
    // from the dropout probability.
    b.scale = a.scale;
    b.dropoutProbability = std::nextafter(0.1f, 1.0f);
    EXPECT_NE(a.cacheKey("fwd", 0), b.cacheKey("fwd", 0));

    // With score bias the layouts in effect join the key; an explicit copy of the default gives the same key.
    descriptor.useScoreBias = true;
    // No spec is set, so the key shows the defaults: shape [1,2,4,4] with strides 4, 4 * 4 = 16
    // and 2 * 16 = 32, FP32 for the bias, and the FP16 of q for its gradient.
    const std::string biasKey = descriptor.cacheKey("fwd", 0);
    EXPECT_NE(biasKey.find("bias.dim=[1,2,4,4];bias.stride=[32,16,4,1];bias.dtype=fp32;"), std::string::npos);
    EXPECT_NE(biasKey.find("dBias.dtype=fp16;"), std::string::npos);
    descriptor.scoreBias = scoreBiasSpecOrDefault(descriptor);
    EXPECT_EQ(descriptor.cacheKey("fwd", 0), biasKey);
}
