// Attention plans end to end: prepared once, run on Vexa tensors against a float64 reference (dense,
// causal with padding, a head-broadcast bias whose layout the plan takes from the tensor), and the
// checks that refuse a run before anything is enqueued.
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnScaledDotProductAttention.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionGraphs.h"

#include <VexaEmulation/TestHooks.h>

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

using namespace VexaImplementation;

namespace {

// Every tensor here lives on GPU 0, the device that SetUp selects and the stream is opened on.
const TensorPlacement gpu0ScaledDotProductAttention(TensorPlacement::MemDevices::GPU, 0);

// Returns the message so that EXPECT_EQ can show both texts. If nothing is thrown, the fallback
// text makes the comparison fail with a readable reason; an exception of another type passes
// through.
template <typename Call>
std::string invalidMessageScaledDotProductAttention(Call call) {
    try {
        call();
    } catch (const std::invalid_argument &error) {
        return error.what();
    }
    return "no std::invalid_argument";
}

// Counts the elements from the first to the last one addressed. For dims [2,2,3,8] with strides
// [48,8,16,1] the last index is 48 + 8 + 32 + 7 = 95, so the extent is 96. Each dim must be at
// least 1, since a zero would subtract its stride.
int64_t extentOf(const std::vector<int64_t> &dims, const std::vector<int64_t> &strides) {
    int64_t last = 0;
    for (size_t i = 0; i < dims.size(); ++i) last += (dims[i] - 1) * strides[i];
    return last + 1;
}

/// A GPU tensor presenting `dims` with `strides` over a zeroed allocation of exactly their span.
Tensor stridedTensor(DataType type, const std::vector<int64_t> &dims, const std::vector<int64_t> &strides) {
    // The base handle ends with this function, so callers depend on the view keeping the
    // allocation alive.
    Tensor base(gpu0ScaledDotProductAttention,
                TensorDescriptor(type, {static_cast<uint64_t>(extentOf(dims, strides))}));
    // Output tensors start from a known state: an element that a run never writes reads back as 0,
    // not as leftover memory.
    EXPECT_EQ(cudaMemset(base.getMemPtr<void>(), 0, base.getArraySizeInBytes()), cudaSuccess);
    return base.aliasView(std::vector<uint64_t>(dims.begin(), dims.end()), std::vector<uint64_t>(strides.begin(), strides.end()), 0);
}

Tensor specTensor(const AttentionTensorSpec &spec) { return stridedTensor(spec.dtype, spec.dims, spec.strides); }

// Goes through float and back, giving the value the device will really hold: 0.1 becomes
// 0.0999755859375 in FP16. Types other than FP16 and BF16 are rounded to float.
double roundTo(double value, DataType type) {
    if (type == DataType::FP16) return __half2float(__float2half(static_cast<float>(value)));
    if (type == DataType::BF16) return __bfloat162float(__float2bfloat16(static_cast<float>(value)));
    return static_cast<float>(value);
}

// The index counts elements, not bytes. Any type that is neither FP32 nor FP16 is written as a
// two-byte BF16, so other types must not be passed. loadElement makes the same assumption.
void storeElement(std::vector<uint8_t> &memory, int64_t index, double value, DataType type) {
    if (type == DataType::FP32) {
        const float f = static_cast<float>(value);
        std::memcpy(memory.data() + 4 * index, &f, 4);
    } else if (type == DataType::FP16) {
        const __half h = __float2half(static_cast<float>(value));
        std::memcpy(memory.data() + 2 * index, &h, 2);
    } else {
        const __nv_bfloat16 h = __float2bfloat16(static_cast<float>(value));
        std::memcpy(memory.data() + 2 * index, &h, 2);
    }
}

// Inverse of storeElement; copying the bytes with memcpy avoids alignment and aliasing trouble in
// the byte buffer.
double loadElement(const std::vector<uint8_t> &memory, int64_t index, DataType type) {
    if (type == DataType::FP32) {
        float f;
        std::memcpy(&f, memory.data() + 4 * index, 4);
        return f;
    }
    if (type == DataType::FP16) {
        __half h;
        std::memcpy(&h, memory.data() + 2 * index, 2);
        return __half2float(h);
    }
    __nv_bfloat16 h;
    std::memcpy(&h, memory.data() + 2 * index, 2);
    return __bfloat162float(h);
}

// Turns a row-major position into a memory index by peeling off the last axis first. With dims
// [2,2,6,8] and strides [96,8,16,1], position 57 gives 57 % 8 = 1, then 7 % 6 = 1 adding 16, then
// 1 % 2 = 1 adding 8, then 0, so index 25.
int64_t stridedIndex(int64_t flat, const std::vector<uint64_t> &dims, const std::vector<uint64_t> &strides) {
    int64_t index = 0;
    for (size_t axis = dims.size(); axis-- > 0;) {
        index += (flat % static_cast<int64_t>(dims[axis])) * static_cast<int64_t>(strides[axis]);
        flat /= static_cast<int64_t>(dims[axis]);
    }
    return index;
}

/// Random values in row-major logical order, rounded to the tensor's type, written at its strides.
std::vector<double> upload(Tensor &tensor, std::mt19937 &random, double range = 1.0) {
    const auto dims = tensor.getDimensions(), strides = tensor.getStridesElements();
    const DataType type = tensor.getDataType();
    const int64_t count = static_cast<int64_t>(tensor.getTotalNumElements());
    const size_t elementBytes = static_cast<size_t>(TensorDescriptor::getElementSizeInBytes(type));
    std::vector<int64_t> dimsSigned(dims.begin(), dims.end()), stridesSigned(strides.begin(), strides.end());
    // The buffer spans the full extent, with zeros in any gap between elements, so a single copy
    // fills the whole view whatever its strides.
    std::vector<uint8_t> memory(static_cast<size_t>(extentOf(dimsSigned, stridesSigned)) * elementBytes, 0);
    std::uniform_real_distribution<double> uniform(-range, range);
    std::vector<double> values(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        // Rounding comes before the value is recorded, so the returned numbers equal the stored
        // ones and the reference is not charged with input rounding error.
        values[i] = roundTo(uniform(random), type);
        storeElement(memory, stridedIndex(i, dims, strides), values[i], type);
    }
    EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), memory.data(), memory.size(), cudaMemcpyHostToDevice), cudaSuccess);
    return values;
}

// Returns values in row-major [B,H,S,D] order even for BSHD storage, so results can be compared
// with the reference index by index. The stream that writes the tensor must be synchronized before
// the call.
std::vector<double> download(const Tensor &tensor) {
    const auto dims = tensor.getDimensions(), strides = tensor.getStridesElements();
    const DataType type = tensor.getDataType();
    std::vector<int64_t> dimsSigned(dims.begin(), dims.end()), stridesSigned(strides.begin(), strides.end());
    const size_t elementBytes = static_cast<size_t>(TensorDescriptor::getElementSizeInBytes(type));
    std::vector<uint8_t> memory(static_cast<size_t>(extentOf(dimsSigned, stridesSigned)) * elementBytes);
    // The cast is needed to get the pointer from a const tensor; the device memory is only read.
    EXPECT_EQ(cudaMemcpy(memory.data(), const_cast<Tensor &>(tensor).getMemPtr<void>(), memory.size(), cudaMemcpyDeviceToHost),
              cudaSuccess);
    std::vector<double> values(tensor.getTotalNumElements());
    for (size_t i = 0; i < values.size(); ++i) values[i] = loadElement(memory, stridedIndex(static_cast<int64_t>(i), dims, strides), type);
    return values;
}

Tensor int32VectorScaledDotProductAttention(const std::vector<int32_t> &values) {
    Tensor tensor(gpu0ScaledDotProductAttention, TensorDescriptor(DataType::INT32, {values.size()}));
    EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), values.data(), 4 * values.size(), cudaMemcpyHostToDevice), cudaSuccess);
    return tensor;
}

// The extents are batch, heads, query length, key/value length and width per head. Whether padding
// is used is decided by seqQ alone, so seqKv must be given with it, one entry per batch element.
struct ScaledDotProductAttentionCase {
    const char *what;
    DataType type;
    AttentionTensorLayout layout;
    int64_t b, h, sq, skv, d;
    bool causal;
    std::vector<int32_t> seqQ, seqKv;  // empty: no padding mask
    bool headBroadcastBias;
};

/// Float64 attention over [B,H,S,D] values: O, the log-sum-exp per row and, given dO, the gradients
/// (dBias dense [B,H,Sq,Skv]). A row without any visible key has zero output and -inf log-sum-exp.
struct Reference {
    std::vector<double> o, lse, dq, dk, dv, dbias;
};

// Handles one query row of one head at a time: masked scores, log-sum-exp, softmax, output and, if
// dO is given, the gradients. All inputs are row-major in logical order, as upload returns them.
// An empty bias counts as zero and an empty dO leaves the gradients at zero.
Reference reference(const ScaledDotProductAttentionCase &c, const std::vector<double> &q, const std::vector<double> &k,
                    const std::vector<double> &v, const std::vector<double> &bias, const std::vector<double> &dO) {
    Reference r;
    const double scale = 1.0 / std::sqrt(static_cast<double>(c.d));
    r.o.assign(q.size(), 0.0);
    r.dq.assign(q.size(), 0.0);
    r.dk.assign(k.size(), 0.0);
    r.dv.assign(v.size(), 0.0);
    // Rows start at -inf and only those with a visible key are overwritten, so masked rows need no
    // further handling here.
    r.lse.assign(c.b * c.h * c.sq, -std::numeric_limits<double>::infinity());
    r.dbias.assign(c.b * c.h * c.sq * c.skv, 0.0);
    for (int64_t b = 0; b < c.b; ++b)
        for (int64_t h = 0; h < c.h; ++h)
            for (int64_t i = 0; i < c.sq; ++i) {
                // Flat row number over [B,H,Sq]. With 2 heads and 6 queries, b = 1, h = 0, i = 2
                // gives (2 + 0) * 6 + 2 = 14; times c.d it is the row's first element in q, o and
                // dO.
                const int64_t row = (b * c.h + h) * c.sq + i;
                const int64_t validQ = c.seqQ.empty() ? c.sq : c.seqQ[b], validKv = c.seqKv.empty() ? c.skv : c.seqKv[b];
                std::vector<double> p(c.skv, 0.0), dp(c.skv, 0.0);
                double top = -std::numeric_limits<double>::infinity();
                std::vector<bool> visible(c.skv, false);
                for (int64_t j = 0; j < c.skv; ++j) {
                    // All three masks must allow the pair. In the second batch entry of the padded
                    // case, with 3 valid queries and 5 valid keys, row 2 sees keys 0 to 2 because
                    // of the causal rule, and row 3 sees none.
                    visible[j] = i < validQ && j < validKv && (!c.causal || j <= i);
                    if (!visible[j]) continue;
                    double dot = 0;
                    for (int64_t e = 0; e < c.d; ++e) dot += q[row * c.d + e] * k[((b * c.h + h) * c.skv + j) * c.d + e];
                    // A head-broadcast bias has no head axis, so h drops out of the index: b = 1,
                    // i = 2, j = 3 gives (6 + 2) * 8 + 3 = 67 for every head.
                    const int64_t biasIndex = c.headBroadcastBias ? (b * c.sq + i) * c.skv + j : row * c.skv + j;
                    p[j] = dot * scale + (bias.empty() ? 0.0 : bias[biasIndex]);
                    top = std::max(top, p[j]);
                }
                // If no key was visible, top is still -inf. Skipping the row keeps its zero
                // output, zero gradients and the initial -inf in lse.
                if (std::isinf(top)) {
                    std::fill(p.begin(), p.end(), 0.0);
                    continue;
                }
                double sum = 0;
                // Subtracting the largest score makes the biggest term exp(0) = 1, so the sum
                // cannot overflow and is at least 1 before the logarithm. Two equal scores of 2
                // give a sum of 2 and a log-sum-exp of 2 + ln 2, about 2.693.
                for (int64_t j = 0; j < c.skv; ++j) sum += visible[j] ? std::exp(p[j] - top) : 0.0;
                r.lse[row] = top + std::log(sum);
                double rowDot = 0;
                for (int64_t j = 0; j < c.skv; ++j) {
                    // The softmax probability is exp(score - log-sum-exp), which needs no separate
                    // division by the sum.
                    p[j] = visible[j] ? std::exp(p[j] - r.lse[row]) : 0.0;
                    const int64_t kv = (b * c.h + h) * c.skv + j;
                    for (int64_t e = 0; e < c.d; ++e) {
                        r.o[row * c.d + e] += p[j] * v[kv * c.d + e];
                        // Gradient with respect to this probability: O is the sum of p[j] times
                        // the value row, so dp[j] is the dot product of dO with that row.
                        if (!dO.empty()) dp[j] += dO[row * c.d + e] * v[kv * c.d + e];
                    }
                    rowDot += p[j] * dp[j];
                }
                if (dO.empty()) continue;
                // A second pass is needed because the score gradient depends on rowDot, which is
                // complete only after all keys have been visited.
                for (int64_t j = 0; j < c.skv; ++j) {
                    if (!visible[j]) continue;
                    // The softmax derivative. For p = {0.5, 0.5} and dp = {1, 0}, rowDot is 0.5
                    // and ds is {0.25, -0.25}; the score gradients of a row add up to zero.
                    const double ds = p[j] * (dp[j] - rowDot);
                    const int64_t kv = (b * c.h + h) * c.skv + j;
                    // The bias is added to the score after scaling, so its gradient is ds itself,
                    // without the scale factor. It is kept per head even when the bias is shared
                    // between heads.
                    r.dbias[row * c.skv + j] = ds;
                    for (int64_t e = 0; e < c.d; ++e) {
                        // Sums, not assignments: a key row collects contributions from every query
                        // that sees it, and a query row from every visible key.
                        r.dv[kv * c.d + e] += p[j] * dO[row * c.d + e];
                        r.dq[row * c.d + e] += scale * ds * k[kv * c.d + e];
                        r.dk[kv * c.d + e] += scale * ds * q[row * c.d + e];
                    }
                }
            }
    return r;
}

// A size mismatch leaves this helper before any indexing, though the calling test goes on. Only
// the worst absolute error is reported.
void expectNear(const std::vector<double> &actual, const std::vector<double> &expected, double tolerance, const char *what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    double worst = 0;
    for (size_t i = 0; i < actual.size(); ++i) worst = std::max(worst, std::abs(actual[i] - expected[i]));
    EXPECT_LE(worst, tolerance) << what;
}

// The layout alters the strides only; the dims stay in B, H, S, D order. k and v share one spec,
// as do q and o, which the backward test relies on when it shapes the gradients.
CudnnAttentionDescriptor descriptorForScaledDotProductAttention(const ScaledDotProductAttentionCase &c) {
    CudnnAttentionDescriptor d;
    d.q = AttentionTensorSpec::fromLayout(c.layout, c.b, c.h, c.sq, c.d, c.type);
    d.k = AttentionTensorSpec::fromLayout(c.layout, c.b, c.h, c.skv, c.d, c.type);
    d.v = d.k;
    d.o = d.q;
    d.maskKind = c.causal ? AttentionMaskKind::Causal : AttentionMaskKind::None;
    d.generateStats = true;
    d.usePaddingMask = !c.seqQ.empty();
    d.useScoreBias = c.headBroadcastBias;  // no explicit layout: the plan takes the tensor's
    return d;
}

// Dense [B,H,Sq,1] in FP32. For two heads and six queries the strides are {12, 6, 1, 1}, whatever
// layout q uses.
AttentionTensorSpec statsSpec(const ScaledDotProductAttentionCase &c) {
    AttentionTensorSpec spec;
    spec.dims = {c.b, c.h, c.sq, 1};
    spec.strides = {c.h * c.sq, c.sq, 1, 1};
    spec.dtype = DataType::FP32;
    return spec;
}

class ScaledDotProductAttention : public ::testing::Test {
protected:
    // The attention object and the injected engine faults outlive a single test. Clearing both the
    // faults and the selection cache makes a plan choice depend on the current test alone.
    void SetUp() override {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        VexaEmulation::clearFrontendEngineFaults();
        sdpa.clearSelectionCache();
    }
    // Faults are cleared here as well, so that a test which sets one cannot affect tests outside
    // this fixture.
    void TearDown() override { VexaEmulation::clearFrontendEngineFaults(); }

    // An empty result means the plan needs no workspace. A returned tensor has to live until the
    // stream is synchronized, since the run is only enqueued.
    std::optional<Tensor> workspaceFor(const CudnnAttentionExecutablePlan &plan) {
        const uint64_t bytes = plan.executablePlan.workspaceSize();
        if (bytes == 0) return std::nullopt;
        return Tensor(gpu0ScaledDotProductAttention, TensorDescriptor(DataType::UINT8, {bytes}));
    }

    /// Forward args of a case with random q, k, v (and bias), returning their values.
    CudnnAttentionForwardArgs forwardArgs(const ScaledDotProductAttentionCase &c, const CudnnAttentionDescriptor &d,
                                          std::vector<double> &q, std::vector<double> &k, std::vector<double> &v,
                                          std::vector<double> &bias) {
        // The members are given by position as q, k, v and o. The output keeps the zeros from
        // stridedTensor, while the three inputs are filled below in a fixed order so that the seed
        // reproduces the same data.
        CudnnAttentionForwardArgs args{specTensor(d.q), specTensor(d.k), specTensor(d.v), specTensor(d.o)};
        q = upload(args.q, random);
        k = upload(args.k, random);
        v = upload(args.v, random);
        args.stats = specTensor(statsSpec(c));
        if (c.headBroadcastBias) {
            // The head extent is 1, so its stride never enters an address; it is set to the batch
            // stride of Sq * Skv. For the second case this is [2,1,6,8] with strides {48, 48, 8,
            // 1}.
            args.bias = stridedTensor(DataType::FP32, {c.b, 1, c.sq, c.skv}, {c.sq * c.skv, c.sq * c.skv, c.skv, 1});
            bias = upload(*args.bias, random, 2.0);
        }
        if (!c.seqQ.empty()) {
            args.seqLenQ = int32VectorScaledDotProductAttention(c.seqQ);
            args.seqLenKv = int32VectorScaledDotProductAttention(c.seqKv);
        }
        return args;
    }

    CudnnScaledDotProductAttention &sdpa = CudnnScaledDotProductAttention::instance();
    Stream stream{0};
    std::mt19937 random{11};
};

// Later tests pick cases[1] by index and repeat its extents as literals such as [2,1,6,8], so
// changing or moving that entry breaks them.
const std::vector<ScaledDotProductAttentionCase> cases = {
    {"dense fp16 bhsd", DataType::FP16, AttentionTensorLayout::BHSD, 2, 2, 5, 7, 16, false, {}, {}, false},
    {"causal padded bf16 bshd, head-broadcast bias",
     DataType::BF16,
     AttentionTensorLayout::BSHD,
     2,
     2,
     6,
     8,
     8,
     true,
     {6, 3},
     {8, 5},
     true},
};

TEST_F(ScaledDotProductAttention, ForwardAndBackwardPlansMatchTheFloat64Reference) {
    for (const ScaledDotProductAttentionCase &c : cases) {
        SCOPED_TRACE(c.what);
        const CudnnAttentionDescriptor d = descriptorForScaledDotProductAttention(c);
        std::vector<double> q, k, v, bias;
        CudnnAttentionForwardArgs args = forwardArgs(c, d, q, k, v, bias);
        const CudnnAttentionExecutablePlan plan = sdpa.prepareForward(d, args, stream);
        EXPECT_EQ(plan.pass, 0u);
        std::optional<Tensor> workspace = workspaceFor(plan);
        sdpa.forward(plan, args, workspace, stream);
        stream.synchronize();

        // The backward starts from the forward's own tensors, including its rounded o and, below,
        // its statistics, so the forward has to run first.
        CudnnAttentionBackwardArgs backward{args.q, args.k, args.v, args.o};
        backward.dO = specTensor(d.o);
        const std::vector<double> dO = upload(backward.dO, random);
        backward.stats = *args.stats;
        backward.dQ = specTensor(d.q);
        backward.dK = specTensor(d.k);
        backward.dV = specTensor(d.v);
        // The bias and both lengths are bound again because the backward checks its arguments
        // against the same descriptor and refuses to run if one is absent.
        backward.bias = args.bias;
        backward.seqLenQ = args.seqLenQ;
        backward.seqLenKv = args.seqLenKv;
        // The gradient has an entry for each head although the bias itself is shared, so its shape
        // is [2,2,6,8] with dense strides {96, 48, 8, 1}. This matches the dense dbias of the
        // reference.
        if (c.headBroadcastBias) backward.dBias = stridedTensor(DataType::FP32, {c.b, c.h, c.sq, c.skv}, {c.h * c.sq * c.skv, c.sq * c.skv, c.skv, 1});
        const CudnnAttentionExecutablePlan backwardPlan = sdpa.prepareBackward(d, backward, stream);
        std::optional<Tensor> backwardWorkspace = workspaceFor(backwardPlan);
        sdpa.backward(backwardPlan, backward, backwardWorkspace, stream);
        stream.synchronize();

        const Reference expected = reference(c, q, k, v, bias, dO);
        // BF16 keeps 7 mantissa bits against the 10 of FP16, so its rounding error is about eight
        // times as large and the bound is widened to match. The gradients below are allowed twice
        // this value.
        const double tolerance = c.type == DataType::BF16 ? 3e-2 : 4e-3;
        expectNear(download(args.o), expected.o, tolerance, "o");
        std::vector<double> lse = download(*args.stats), expectedLse = expected.lse;
        // In the padded case rows 3 to 5 of the second batch entry are fully masked. Their sign
        // and infinity are checked here, then both sides become 0, because the difference of two
        // infinities is NaN and could not be compared.
        for (size_t i = 0; i < lse.size(); ++i)
            if (std::isinf(expectedLse[i])) EXPECT_TRUE(std::isinf(lse[i]) && lse[i] < 0), lse[i] = expectedLse[i] = 0;
        expectNear(lse, expectedLse, 1e-3, "stats");
        expectNear(download(backward.dQ), expected.dq, 2 * tolerance, "dQ");
        expectNear(download(backward.dK), expected.dk, 2 * tolerance, "dK");
        expectNear(download(backward.dV), expected.dv, 2 * tolerance, "dV");
        if (c.headBroadcastBias) expectNear(download(*backward.dBias), expected.dbias, 1e-2, "dBias");
    }
}

TEST_F(ScaledDotProductAttention, RuntimeBiasLayoutBecomesPartOfThePlan) {
    const ScaledDotProductAttentionCase &c = cases[1];
    const CudnnAttentionDescriptor d = descriptorForScaledDotProductAttention(c);
    std::vector<double> q, k, v, bias;
    CudnnAttentionForwardArgs args = forwardArgs(c, d, q, k, v, bias);
    const CudnnAttentionExecutablePlan plan = sdpa.prepareForward(d, args, stream);
    // The descriptor passed in only says that a bias is used. prepareForward takes the layout from
    // the bound tensor and stores it in the plan's own copy of the descriptor, which later runs
    // are checked against.
    ASSERT_TRUE(plan.descriptor.scoreBias.has_value());
    EXPECT_EQ(plan.descriptor.scoreBias->dims, (std::vector<int64_t>{2, 1, 6, 8}));
    EXPECT_EQ(sdpa.forwardWorkspaceSizeInBytes(d, args, 0), plan.executablePlan.workspaceSize());
    // The plan's key holds the layout: a head-broadcast bias and a full one select separately.
    const uint64_t misses = sdpa.selectionCacheMissCount();
    // Repeating the same query must be answered from the cache, so the miss count stays where it
    // was.
    sdpa.forwardWorkspaceSizeInBytes(d, args, 0);
    EXPECT_EQ(sdpa.selectionCacheMissCount(), misses);

    // A plan prepared with one bias layout refuses another.
    args.bias = stridedTensor(DataType::FP32, {2, 2, 6, 8}, {96, 48, 8, 1});
    std::optional<Tensor> workspace = workspaceFor(plan);
    // The new bias is a valid dense [2,2,6,8] tensor, yet the plan was fixed to one shared between
    // heads. Reading it with that layout would apply the wrong values, so the run is refused.
    EXPECT_EQ(invalidMessageScaledDotProductAttention([&] { sdpa.forward(plan, args, workspace, stream); }),
              "cuDNN attention tensor 'bias' dimension mismatch. Expected [2,1,6,8], got [2,2,6,8]");
}

TEST_F(ScaledDotProductAttention, RunsAreRefusedBeforeAnythingIsEnqueued) {
    const ScaledDotProductAttentionCase &c = cases[1];
    const CudnnAttentionDescriptor d = descriptorForScaledDotProductAttention(c);
    std::vector<double> q, k, v, bias;
    CudnnAttentionForwardArgs args = forwardArgs(c, d, q, k, v, bias);
    // Engine 0 is the only one left: 4352 bytes of workspace.
    VexaEmulation::setFrontendEngineFault(0, VexaEmulation::FrontendEngineFault::FailsToBuild);
    CudnnAttentionExecutablePlan plan = sdpa.prepareForward(d, args, stream);
    // Pinned with ASSERT because the same number is used for the workspace tensor and in the
    // expected message below; another size would make those checks meaningless.
    ASSERT_EQ(plan.executablePlan.workspaceSize(), 4352u);

    CudnnAttentionBackwardArgs backward{args.q, args.k, args.v, args.o, specTensor(d.o), *args.stats, specTensor(d.q),
                                        specTensor(d.k), specTensor(d.v)};
    backward.bias = args.bias;
    backward.seqLenQ = args.seqLenQ;
    backward.seqLenKv = args.seqLenKv;
    const std::vector<int64_t> denseBias{2, 2, 6, 8};
    backward.dBias = stridedTensor(DataType::FP32, denseBias, {96, 48, 8, 1});
    CudnnAttentionExecutablePlan backwardPlan = sdpa.prepareBackward(d, backward, stream);

    // The optional none stays empty: first it shows that a missing workspace is refused, later
    // that a plan of size zero accepts it.
    std::optional<Tensor> none,
        workspace = Tensor(gpu0ScaledDotProductAttention, TensorDescriptor(DataType::UINT8, {4352}));
    // The arguments are valid for their own pass, so only the kind of plan can cause the refusal,
    // in this call and in the reverse one below.
    EXPECT_EQ(invalidMessageScaledDotProductAttention([&] { sdpa.backward(plan, backward, workspace, stream); }),
              "cuDNN attention backward requires a backward executable plan.");
    EXPECT_EQ(invalidMessageScaledDotProductAttention([&] { sdpa.forward(backwardPlan, args, workspace, stream); }),
              "cuDNN attention forward requires a forward executable plan.");
    EXPECT_EQ(invalidMessageScaledDotProductAttention([&] { sdpa.forward(plan, args, none, stream); }),
              "cuDNN SDPA forward workspace of 4352 bytes is required but none was given.");
    // Changing the number by hand imitates a plan prepared for another GPU. It is put back
    // afterwards because the same plan is run again further down.
    plan.gpuNum = 1;
    EXPECT_EQ(invalidMessageScaledDotProductAttention([&] { sdpa.forward(plan, args, workspace, stream); }),
              "cuDNN attention forward executable plan cannot move between GPUs.");
    plan.gpuNum = 0;

    // Outputs whose layout differs from the graph's would be written out of bounds or scrambled.
    CudnnAttentionForwardArgs shortStats = args;
    // Five query rows where the graph writes six. The change is made on a copy so that args stays
    // valid for the later runs, and the other variants below do the same.
    shortStats.stats = stridedTensor(DataType::FP32, {2, 2, 5, 1}, {10, 5, 1, 1});
    EXPECT_EQ(invalidMessageScaledDotProductAttention([&] { sdpa.forward(plan, shortStats, workspace, stream); }),
              "cuDNN attention tensor 'stats' dimension mismatch. Expected [2,2,6,1], got [2,2,5,1]");
    CudnnAttentionBackwardArgs shortDQ = backward;
    // Strides that are right for BSHD with three tokens, 2 * 8 = 16 per token and 3 * 16 = 48 per
    // batch entry, so the short sequence extent is the only thing wrong.
    shortDQ.dQ = stridedTensor(c.type, {2, 2, 3, 8}, {48, 8, 16, 1});
    EXPECT_EQ(invalidMessageScaledDotProductAttention([&] { sdpa.backward(backwardPlan, shortDQ, workspace, stream); }),
              "cuDNN attention tensor 'dQ' dimension mismatch. Expected [2,2,6,8], got [2,2,3,8]");
    CudnnAttentionBackwardArgs bhsdDK = backward;
    // The dims are correct and both layouts span 256 elements, so a size check would not notice
    // the difference. Only the strides show that heads and tokens are swapped: 64 and 8 here
    // against 8 and 16 in the graph.
    bhsdDK.dK = stridedTensor(c.type, {2, 2, 8, 8}, {128, 64, 8, 1});
    EXPECT_EQ(invalidMessageScaledDotProductAttention([&] { sdpa.backward(backwardPlan, bhsdDK, workspace, stream); }),
              "cuDNN attention tensor 'dK' stride mismatch. Expected [128,8,16,1], got [128,64,8,1]");
    CudnnAttentionBackwardArgs transposedDBias = backward;
    // Again the span is equal, 192 elements in either order, while the head and query axes are
    // interleaved differently.
    transposedDBias.dBias = stridedTensor(DataType::FP32, denseBias, {96, 8, 16, 1});
    EXPECT_EQ(invalidMessageScaledDotProductAttention(
                  [&] { sdpa.backward(backwardPlan, transposedDBias, workspace, stream); }),
              "cuDNN attention tensor 'dBias' stride mismatch. Expected [96,48,8,1], got [96,8,16,1]");
    CudnnAttentionBackwardArgs noSeqLen = backward;
    // The descriptor asks for a padding mask, which makes this otherwise optional tensor
    // mandatory.
    noSeqLen.seqLenKv.reset();
    EXPECT_EQ(
        invalidMessageScaledDotProductAttention([&] { sdpa.backward(backwardPlan, noSeqLen, workspace, stream); }),
        "cuDNN attention requires optional tensor 'seqLenKv' but it was not provided");

    // A plan that needs no workspace runs without one.
    VexaEmulation::clearFrontendEngineFaults();
    VexaEmulation::setFrontendEngineFault(9, VexaEmulation::FrontendEngineFault::FailsToBuild);
    // The selection made under the earlier fault is cached, so without this call prepareForward
    // could return the plan that needs 4352 bytes.
    sdpa.clearSelectionCache();
    const CudnnAttentionExecutablePlan light = sdpa.prepareForward(d, args, stream);
    ASSERT_EQ(light.executablePlan.workspaceSize(), 0u);
    EXPECT_NO_THROW(sdpa.forward(light, args, none, stream));
    // Plans prepared before a clear keep working.
    sdpa.clearSelectionCache();
    EXPECT_NO_THROW(sdpa.forward(plan, args, workspace, stream));
    // The two runs above are only enqueued. Waiting here keeps their tensors and workspace alive
    // until the device has finished with them.
    stream.synchronize();
    EXPECT_TRUE(CudnnScaledDotProductAttention::frontendAvailable());
}

TEST_F(ScaledDotProductAttention, RaggedMetadataComesFromTheRowPartitions) {
    // Ragged q and o (B = 3, S_max = 4, 10 tokens), dense k and v.
    CudnnAttentionDescriptor d;
    // Four is the longest sequence, so the padded form would hold 3 * 4 = 12 tokens per head,
    // while the packed one holds only the 10 that exist.
    d.q = AttentionTensorSpec::bshd(3, 2, 4, 8, DataType::FP16);
    d.q.ragged = true;
    d.q.packedTokenCapacity = 10;
    d.o = d.q;
    d.k = AttentionTensorSpec::bshd(3, 2, 5, 8, DataType::FP16);
    d.v = d.k;
    d.usePaddingMask = true;
    // Packed form [tokens, heads, width]: a token step is 2 * 8 = 16 elements, the factor that
    // turns token offsets into element offsets below.
    const Tensor packedQ = stridedTensor(DataType::FP16, {10, 2, 8}, {16, 8, 1});
    const Tensor k = specTensor(d.k);
    Tensor partition(gpu0ScaledDotProductAttention, TensorDescriptor(DataType::UINT32, {4}));
    // Four boundaries for three sequences, giving the lengths 4, 3 and 3. The last boundary equals
    // the packed capacity of 10. The copy below moves 4 entries of 4 bytes, hence 16.
    const std::vector<uint32_t> offsets{0, 4, 7, 10};
    ASSERT_EQ(cudaMemcpy(partition.getMemPtr<void>(), offsets.data(), 16, cudaMemcpyHostToDevice), cudaSuccess);
    std::optional<CudnnRaggedAttentionScratch> scratch = makeRaggedAttentionScratch(gpu0ScaledDotProductAttention, 3);
    // The key/value partition may be absent because k and v are dense here. The results go into
    // the preallocated scratch and can be read only after the stream is synchronized.
    prepareCanonicalRaggedMetadata(d, packedQ, k, partition, std::nullopt, scratch, stream);
    stream.synchronize();
    auto ints = [](const Tensor &t) {
        std::vector<int32_t> values(t.getTotalNumElements());
        EXPECT_EQ(cudaMemcpy(values.data(), const_cast<Tensor &>(t).getMemPtr<void>(), 4 * values.size(), cudaMemcpyDeviceToHost),
                  cudaSuccess);
        return values;
    };
    // Lengths are differences of neighbouring boundaries: 4 - 0, 7 - 4 and 10 - 7.
    EXPECT_EQ(ints(scratch->seqLenQ), (std::vector<int32_t>{4, 3, 3}));
    // Token boundaries times 2 heads times width 8: 4 * 16 = 64, 7 * 16 = 112 and 10 * 16 = 160.
    // The output shares the query's partition, so its offsets are the same.
    EXPECT_EQ(ints(scratch->qElementOffsets), (std::vector<int32_t>{0, 64, 112, 160}));
    EXPECT_EQ(ints(scratch->oElementOffsets), (std::vector<int32_t>{0, 64, 112, 160}));
    // Without a partition every key sequence takes the full length of 5, and the offsets advance
    // by 5 * 2 * 8 = 80 elements.
    EXPECT_EQ(ints(scratch->seqLenKv), (std::vector<int32_t>{5, 5, 5}));
    EXPECT_EQ(ints(scratch->kElementOffsets), (std::vector<int32_t>{0, 80, 160, 240}));

    EXPECT_EQ(invalidMessageScaledDotProductAttention([&] {
                  prepareCanonicalRaggedMetadata(d, packedQ, k, partition, std::nullopt, std::nullopt, stream);
              }),
              "Ragged cuDNN attention requires preallocated backend metadata scratch.");
    EXPECT_EQ(invalidMessageScaledDotProductAttention(
                  [&] { prepareCanonicalRaggedMetadata(d, packedQ, k, std::nullopt, std::nullopt, scratch, stream); }),
              "Ragged cuDNN attention Q/O requires a canonical query row partition.");
    // The query partition is supplied this time, so the refusal comes from the missing key/value
    // one, which ragged k and v make mandatory.
    d.k.ragged = d.v.ragged = true;
    EXPECT_EQ(invalidMessageScaledDotProductAttention(
                  [&] { prepareCanonicalRaggedMetadata(d, packedQ, k, partition, std::nullopt, scratch, stream); }),
              "Ragged cuDNN attention K/V requires a canonical key/value row partition.");
    // A zero factor is refused instead of producing an empty capacity, and the label passed in
    // starts the message.
    EXPECT_EQ(invalidMessageScaledDotProductAttention([] { checkedAttentionProduct(4, 0, "Dense Q element"); }),
              "Dense Q element dimensions must be positive.");
    // The product would be 2^70, beyond the 64-bit range, so it has to be detected before a
    // wrapped value is used as a capacity.
    EXPECT_EQ(invalidMessageScaledDotProductAttention(
                  [] { checkedAttentionProduct(int64_t{1} << 40, int64_t{1} << 30, "Ragged Q/O token"); }),
              "Ragged Q/O token capacity overflows UINT64.");
}

}  // namespace
