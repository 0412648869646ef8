// The forward and backward attention graphs run through the emulated frontend, against a float64
// host reference: dense, causal (both alignments), sliding window, padded, biased and grouped-query
// cases in fp16 and bf16, over BHSD and BSHD layouts.
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionGraphs.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <cudnn.h>
#include <cudnn_frontend.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>

using namespace VexaImplementation;
namespace fe = cudnn_frontend;
using U = CudnnAttentionUids;

namespace {

// Device buffer holding a spec's elements at their strided positions (fp16 or bf16), filled from
// doubles and returning the values as stored.
struct DeviceBuffer {
    void *pointer = nullptr;
    size_t bytes = 0;
    // The checks are EXPECT because GoogleTest's ASSERT macros cannot be used in a constructor.
    explicit DeviceBuffer(size_t bytes) : bytes(bytes) {
        EXPECT_EQ(cudaMalloc(&pointer, bytes), cudaSuccess);
        // All-zero bytes are 0.0 in fp16, bf16 and fp32, so elements that nothing writes read back
        // as zero.
        EXPECT_EQ(cudaMemset(pointer, 0, bytes), cudaSuccess);
    }
    ~DeviceBuffer() { cudaFree(pointer); }
    // The destructor frees the pointer, so a copy would free the same allocation twice.
    DeviceBuffer(const DeviceBuffer &) = delete;
};

// Number of elements from the first to the last stored one, gaps included; callers multiply by the
// element size. Dims {2,2,5,16} with packed strides {160,80,16,1} give 160 + 80 + 64 + 15 = 319
// for the last offset, hence 320. Every dimension must be at least 1.
int64_t extentOf(const AttentionTensorSpec &spec) {
    int64_t last = 0;
    for (size_t i = 0; i < 4; ++i) last += (spec.dims[i] - 1) * spec.strides[i];
    return last + 1;
}

// The value narrows from double to float and then to the 16-bit type, and memcpy takes the bits
// without a numeric conversion. Any type other than FP16 is treated as bf16, so callers must pass
// one of the two.
uint16_t toHalfBits(double value, DataType type) {
    uint16_t bits;
    if (type == DataType::FP16) {
        const __half h = __float2half(static_cast<float>(value));
        std::memcpy(&bits, &h, 2);
    } else {
        const __nv_bfloat16 h = __float2bfloat16(static_cast<float>(value));
        std::memcpy(&bits, &h, 2);
    }
    return bits;
}

double fromHalfBits(uint16_t bits, DataType type) {
    if (type == DataType::FP16) {
        __half h;
        std::memcpy(&h, &bits, 2);
        return __half2float(h);
    }
    __nv_bfloat16 h;
    std::memcpy(&h, &bits, 2);
    return __bfloat162float(h);
}

/// Logical row-major [B,H,S,D] values, rounded to the spec's type, uploaded at the spec's strides.
std::vector<double> uploadSpec(DeviceBuffer &buffer, const AttentionTensorSpec &spec, std::mt19937 &random) {
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    const auto &d = spec.dims;
    std::vector<double> values(d[0] * d[1] * d[2] * d[3]);
    // Sized from the whole buffer rather than from the values, so that the single copy below
    // covers every strided position.
    std::vector<uint16_t> memory(buffer.bytes / 2, 0);
    size_t index = 0;
    for (int64_t b = 0; b < d[0]; ++b)
        for (int64_t h = 0; h < d[1]; ++h)
            for (int64_t s = 0; s < d[2]; ++s)
                for (int64_t e = 0; e < d[3]; ++e, ++index) {
                    // Rounding comes before storing on either side, so the host reference works on
                    // exactly the numbers the device holds. Otherwise input rounding would show up
                    // as an error in the graph.
                    const uint16_t bits = toHalfBits(uniform(random), spec.dtype);
                    values[index] = fromHalfBits(bits, spec.dtype);
                    // index counts in logical [B,H,S,D] order while the strides decide the place
                    // in memory. This is the only spot in the upload where BHSD and BSHD differ.
                    memory[b * spec.strides[0] + h * spec.strides[1] + s * spec.strides[2] + e * spec.strides[3]] = bits;
                }
    EXPECT_EQ(cudaMemcpy(buffer.pointer, memory.data(), buffer.bytes, cudaMemcpyHostToDevice), cudaSuccess);
    return values;
}

// Undoes the strides of uploadSpec: the result is in logical [B,H,S,D] order for either layout and
// can be compared with the reference index by index. Callers wait for the device before reading
// graph outputs.
std::vector<double> downloadSpec(const DeviceBuffer &buffer, const AttentionTensorSpec &spec) {
    std::vector<uint16_t> memory(buffer.bytes / 2);
    EXPECT_EQ(cudaMemcpy(memory.data(), buffer.pointer, buffer.bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    const auto &d = spec.dims;
    std::vector<double> values;
    for (int64_t b = 0; b < d[0]; ++b)
        for (int64_t h = 0; h < d[1]; ++h)
            for (int64_t s = 0; s < d[2]; ++s)
                for (int64_t e = 0; e < d[3]; ++e)
                    values.push_back(fromHalfBits(
                        memory[b * spec.strides[0] + h * spec.strides[1] + s * spec.strides[2] + e * spec.strides[3]], spec.dtype));
    return values;
}

// One row of the test tables, filled by position, so the order of the fields matters. Trailing
// vectors that a row leaves out are empty, which switches that feature off.
struct Case {
    const char *what;
    DataType type;
    AttentionTensorLayout layout;
    // hq must be a multiple of hkv, because consecutive query heads share one key/value head.
    int64_t b, hq, hkv, sq, skv, d;
    AttentionMaskKind mask;
    // right counts keys allowed past the diagonal, and left counts keys up to and including the
    // diagonal. With left = 3 and right = 1, row 5 sees keys 3 to 6. Without a mask both are
    // ignored, and the causal kinds ignore left.
    int64_t left, right;
    // Both vectors hold one length per batch entry and must be given together: descriptorFor looks
    // at seqQ alone to turn padding on.
    std::vector<int32_t> seqQ, seqKv;  // empty: no padding mask
    std::vector<int64_t> biasDims;     // empty: no bias
};

/// Naive float64 attention: O and the log-sum-exp of every row (-inf for a row without any key).
void reference(const Case &c, const std::vector<double> &q, const std::vector<double> &k, const std::vector<double> &v,
               const std::vector<double> &bias, double scale, std::vector<double> &o, std::vector<double> &lse) {
    o.assign(c.b * c.hq * c.sq * c.d, 0.0);
    // Starting from zero output and minus infinity means a row without keys needs no further
    // handling; it is simply skipped below.
    lse.assign(c.b * c.hq * c.sq, -std::numeric_limits<double>::infinity());
    for (int64_t b = 0; b < c.b; ++b)
        for (int64_t h = 0; h < c.hq; ++h)
            for (int64_t i = 0; i < c.sq; ++i) {
                const int64_t validQ = c.seqQ.empty() ? c.sq : c.seqQ[b], validKv = c.seqKv.empty() ? c.skv : c.seqKv[b];
                // Grouped queries: with 4 query heads and 2 key/value heads, heads 0 and 1 read
                // group 0, and heads 2 and 3 read group 1.
                const int64_t kvh = h / (c.hq / c.hkv);
                std::vector<double> scores;
                std::vector<int64_t> keys;
                // The test on i sits in the loop condition, so a padded query row collects no
                // scores and keeps its initial values.
                for (int64_t j = 0; j < c.skv && i < validQ; ++j) {
                    if (j >= validKv) continue;
                    const bool bottomRight = c.mask == AttentionMaskKind::CausalBottomRight || c.mask == AttentionMaskKind::SlidingWindowBottomRight;
                    // Bottom-right alignment puts the last valid query on the last valid key,
                    // using the valid lengths and not the padded extents. With 3 queries and 10
                    // keys the shift is 7, so row 0 reaches key 7 and row 2 reaches key 9.
                    const int64_t diagonal = i + (bottomRight ? validKv - validQ : 0);
                    if (c.mask != AttentionMaskKind::None && j > diagonal + c.right) continue;
                    const bool band = c.mask == AttentionMaskKind::SlidingWindow || c.mask == AttentionMaskKind::SlidingWindowBottomRight;
                    // The left bound is exclusive. For 4 queries, 9 keys, bottom-right alignment
                    // and left = 2, row 0 has its diagonal at 5: key 3 is at distance 2 and drops
                    // out, leaving keys 4 and 5.
                    if (band && diagonal - j >= c.left) continue;
                    double dot = 0;
                    for (int64_t e = 0; e < c.d; ++e) dot += q[((b * c.hq + h) * c.sq + i) * c.d + e] * k[((b * c.hkv + kvh) * c.skv + j) * c.d + e];
                    double add = 0;
                    if (!c.biasDims.empty()) {
                        const auto &bd = c.biasDims;
                        // A bias dimension of 1 is broadcast by pinning its index to 0. With dims
                        // {1,2,4,6}, both batch entries read the same 48 values.
                        const int64_t index = (((bd[0] == 1 ? 0 : b) * bd[1] + (bd[1] == 1 ? 0 : h)) * bd[2] + (bd[2] == 1 ? 0 : i)) * bd[3] + (bd[3] == 1 ? 0 : j);
                        add = bias[index];
                    }
                    scores.push_back(dot * scale + add);
                    keys.push_back(j);
                }
                if (scores.empty()) continue;
                double top = -std::numeric_limits<double>::infinity(), sum = 0;
                // Subtracting the largest score keeps exp from overflowing. The largest term
                // becomes exp(0) = 1, so the sum is at least 1 and its logarithm is finite.
                for (double s : scores) top = std::max(top, s);
                for (double s : scores) sum += std::exp(s - top);
                // Adding top back restores the log-sum-exp of the unshifted scores. The weights
                // below need no such correction, because the shift cancels in the quotient.
                lse[(b * c.hq + h) * c.sq + i] = top + std::log(sum);
                for (size_t t = 0; t < keys.size(); ++t) {
                    const double weight = std::exp(scores[t] - top) / sum;
                    for (int64_t e = 0; e < c.d; ++e)
                        o[((b * c.hq + h) * c.sq + i) * c.d + e] += weight * v[((b * c.hkv + kvh) * c.skv + keys[t]) * c.d + e];
                }
            }
}

/// Float64 gradients of the reference attention: dQ, dK, dV in [B,H,S,D] order and dBias [B,Hq,Sq,Skv].
void referenceBackward(const Case &c, const std::vector<double> &q, const std::vector<double> &k, const std::vector<double> &v,
                       const std::vector<double> &bias, const std::vector<double> &dO, double scale, std::vector<double> &dq,
                       std::vector<double> &dk, std::vector<double> &dv, std::vector<double> &dbias) {
    std::vector<double> o, lse;
    // Only the log-sum-exp is used further on; it serves as the normalizer for the probabilities.
    reference(c, q, k, v, bias, scale, o, lse);
    dq.assign(q.size(), 0.0);
    dk.assign(k.size(), 0.0);
    dv.assign(v.size(), 0.0);
    dbias.assign(c.b * c.hq * c.sq * c.skv, 0.0);
    for (int64_t b = 0; b < c.b; ++b)
        for (int64_t h = 0; h < c.hq; ++h)
            for (int64_t i = 0; i < c.sq; ++i) {
                const int64_t row = (b * c.hq + h) * c.sq + i, kvh = h / (c.hq / c.hkv);
                // A row without visible keys contributes nothing, so its share of every gradient
                // stays at the initial zero.
                if (std::isinf(lse[row])) continue;
                // Recompute the visible keys' probabilities from the log-sum-exp: a key the mask hides has
                // probability 0, found by running the forward reference's rules through a one-key probe.
                std::vector<double> p(c.skv, 0.0), dp(c.skv, 0.0);
                double rowDot = 0;
                for (int64_t j = 0; j < c.skv; ++j) {
                    const int64_t validQ = c.seqQ.empty() ? c.sq : c.seqQ[b], validKv = c.seqKv.empty() ? c.skv : c.seqKv[b];
                    // These visibility rules must stay the same as in reference(): the normalizer
                    // was summed over that set of keys, and a different set here would give
                    // probabilities that do not add up to 1.
                    if (i >= validQ || j >= validKv) continue;
                    const bool bottomRight = c.mask == AttentionMaskKind::CausalBottomRight || c.mask == AttentionMaskKind::SlidingWindowBottomRight;
                    const int64_t diagonal = i + (bottomRight ? validKv - validQ : 0);
                    if (c.mask != AttentionMaskKind::None && j > diagonal + c.right) continue;
                    const bool band = c.mask == AttentionMaskKind::SlidingWindow || c.mask == AttentionMaskKind::SlidingWindowBottomRight;
                    if (band && diagonal - j >= c.left) continue;
                    double dot = 0, add = 0;
                    for (int64_t e = 0; e < c.d; ++e) dot += q[row * c.d + e] * k[((b * c.hkv + kvh) * c.skv + j) * c.d + e];
                    // The bias is indexed at full [B,Hq,Sq,Skv] size with no broadcasting, so a
                    // case used for the backward pass must supply full biasDims, as {2,2,4,6}
                    // does.
                    if (!c.biasDims.empty()) add = bias[row * c.skv + j];
                    // Subtracting the log-sum-exp inside the exponent equals dividing by the sum
                    // of exponentials, which is the softmax.
                    p[j] = std::exp(dot * scale + add - lse[row]);
                    // dp[j] is the gradient with respect to probability j: O is the weighted sum
                    // of V rows, so it is the dot product of the row's dO with V row j.
                    for (int64_t e = 0; e < c.d; ++e) dp[j] += dO[row * c.d + e] * v[((b * c.hkv + kvh) * c.skv + j) * c.d + e];
                    rowDot += p[j] * dp[j];
                }
                for (int64_t j = 0; j < c.skv; ++j) {
                    if (p[j] == 0.0) continue;
                    // Softmax derivative: each probability times its own gradient minus the
                    // weighted mean. For p = {0.25, 0.75} and dp = {2, 0} the mean is 0.5, giving
                    // {0.375, -0.375}. The entries of a row sum to zero up to rounding.
                    const double ds = p[j] * (dp[j] - rowDot);
                    // The bias is added after scaling, so its gradient is the score gradient
                    // itself, while dQ and dK below carry the factor scale.
                    dbias[row * c.skv + j] = ds;
                    const int64_t kvRow = (b * c.hkv + kvh) * c.skv + j;
                    for (int64_t e = 0; e < c.d; ++e) {
                        // These are sums because a key/value row is read by several query rows
                        // and, with grouped queries, by several query heads.
                        dv[kvRow * c.d + e] += p[j] * dO[row * c.d + e];
                        dq[row * c.d + e] += scale * ds * k[kvRow * c.d + e];
                        dk[kvRow * c.d + e] += scale * ds * q[row * c.d + e];
                    }
                }
            }
}

class AttentionForwardGraph : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        ASSERT_EQ(cudnnCreate(&handle), CUDNN_STATUS_SUCCESS);
    }
    void TearDown() override { cudnnDestroy(handle); }

    // Takes a graph from description to executable plan. Each stage works on the outcome of the
    // one before, so the order is fixed: validate, lower to an operation graph, list candidate
    // plans, check support, build. The function returns void because the ASSERT macros require it.
    void build(CudnnFrontendGraph &graph) {
        ASSERT_TRUE(graph.validate().is_good()) << graph.validate().get_message();
        ASSERT_TRUE(graph.build_operation_graph(handle).is_good());
        ASSERT_TRUE(graph.create_execution_plans({fe::HeurMode_t::A}).is_good());
        ASSERT_TRUE(graph.check_support(handle).is_good());
        ASSERT_TRUE(graph.build_plans(handle).is_good());
    }

    cudnnHandle_t handle = nullptr;
};

CudnnAttentionDescriptor descriptorFor(const Case &c) {
    CudnnAttentionDescriptor d;
    d.q = AttentionTensorSpec::fromLayout(c.layout, c.b, c.hq, c.sq, c.d, c.type);
    d.k = AttentionTensorSpec::fromLayout(c.layout, c.b, c.hkv, c.skv, c.d, c.type);
    d.v = AttentionTensorSpec::fromLayout(c.layout, c.b, c.hkv, c.skv, c.d, c.type);
    d.o = AttentionTensorSpec::fromLayout(c.layout, c.b, c.hq, c.sq, c.d, c.type);
    d.maskKind = c.mask;
    d.diagonalLeftBound = c.left;
    d.diagonalRightBound = c.right;
    // Stats are always on: the forward test compares them, and makeBackwardGraph refuses a
    // descriptor without them.
    d.generateStats = true;
    d.usePaddingMask = !c.seqQ.empty();
    d.useScoreBias = !c.biasDims.empty();
    if (d.useScoreBias) {
        // The default spec covers the full score shape; dims and strides are then replaced
        // together so that a broadcast bias is described as packed. Dims {1,2,4,6} give strides
        // {48,24,6,1}. The type is fp32 because the tests upload floats.
        AttentionTensorSpec bias = fullDenseScoreBiasSpec(d, DataType::FP32);
        bias.dims = c.biasDims;
        bias.strides = {c.biasDims[1] * c.biasDims[2] * c.biasDims[3], c.biasDims[2] * c.biasDims[3], c.biasDims[3], 1};
        d.scoreBias = bias;
    }
    return d;
}

TEST_F(AttentionForwardGraph, MatchesFloat64Reference) {
    using L = AttentionTensorLayout;
    using M = AttentionMaskKind;
    // In the padded case the third batch entry has no valid key at all, so every one of its rows
    // must give zero output and minus infinity in Stats. The broadcast bias has batch size 1
    // against a batch of 2.
    const std::vector<Case> cases = {
        {"dense fp16", DataType::FP16, L::BHSD, 2, 2, 2, 5, 7, 16, M::None, 0, 0, {}, {}},
        {"causal bf16 bshd", DataType::BF16, L::BSHD, 1, 4, 2, 9, 9, 8, M::Causal, 0, 0, {}, {}},
        {"bottom-right decode", DataType::FP16, L::BHSD, 1, 2, 1, 3, 10, 8, M::CausalBottomRight, 0, 0, {}, {}},
        {"sliding window", DataType::BF16, L::BHSD, 1, 1, 1, 12, 12, 8, M::SlidingWindow, 3, 1, {}, {}},
        {"sliding bottom-right", DataType::FP16, L::BSHD, 1, 2, 2, 4, 9, 8, M::SlidingWindowBottomRight, 2, 0, {}, {}},
        {"padded", DataType::FP16, L::BSHD, 3, 2, 2, 6, 8, 16, M::Causal, 0, 0, {6, 3, 1}, {8, 5, 0}},
        {"bias full", DataType::FP16, L::BHSD, 2, 2, 2, 4, 6, 8, M::None, 0, 0, {}, {}, {2, 2, 4, 6}},
        {"bias broadcast", DataType::BF16, L::BHSD, 2, 2, 2, 4, 6, 8, M::Causal, 0, 0, {}, {}, {1, 2, 4, 6}},
        {"long rows", DataType::FP16, L::BHSD, 1, 1, 1, 3, 300, 8, M::None, 0, 0, {}, {}},
    };
    // One generator runs through all cases, so inserting or reordering a case changes the inputs
    // of those after it.
    std::mt19937 random(7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const CudnnAttentionDescriptor descriptor = descriptorFor(c);
        auto graph = AttentionPlanRepository::makeForwardGraph(descriptor);
        build(*graph);

        // Q, K, V and O take 2 bytes per element of strided extent, and Stats take 4 bytes for one
        // fp32 value per query row.
        DeviceBuffer q(2 * extentOf(descriptor.q)), k(2 * extentOf(descriptor.k)), v(2 * extentOf(descriptor.v)),
            o(2 * extentOf(descriptor.o)), stats(4 * c.b * c.hq * c.sq);
        const auto qValues = uploadSpec(q, descriptor.q, random), kValues = uploadSpec(k, descriptor.k, random),
                   vValues = uploadSpec(v, descriptor.v, random);
        // Buffers are bound by tensor uid. The bias and length entries are added only when the
        // case uses them, matching what the descriptor declares.
        std::unordered_map<int64_t, void *> pack{{U::q, q.pointer}, {U::k, k.pointer}, {U::v, v.pointer}, {U::o, o.pointer}, {U::stats, stats.pointer}};
        std::vector<double> biasValues;
        // Declared outside the branches that fill them, so the device memory is still alive when
        // the graph executes.
        std::unique_ptr<DeviceBuffer> bias, seqQ, seqKv;
        if (!c.biasDims.empty()) {
            std::vector<float> values(c.biasDims[0] * c.biasDims[1] * c.biasDims[2] * c.biasDims[3]);
            std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
            // The float is widened to double without loss, so the reference sees the uploaded bias
            // exactly.
            for (float &x : values) { x = uniform(random); biasValues.push_back(x); }
            bias = std::make_unique<DeviceBuffer>(4 * values.size());
            ASSERT_EQ(cudaMemcpy(bias->pointer, values.data(), bias->bytes, cudaMemcpyHostToDevice), cudaSuccess);
            pack[U::bias] = bias->pointer;
        }
        if (!c.seqQ.empty()) {
            seqQ = std::make_unique<DeviceBuffer>(4 * c.b);
            seqKv = std::make_unique<DeviceBuffer>(4 * c.b);
            ASSERT_EQ(cudaMemcpy(seqQ->pointer, c.seqQ.data(), seqQ->bytes, cudaMemcpyHostToDevice), cudaSuccess);
            ASSERT_EQ(cudaMemcpy(seqKv->pointer, c.seqKv.data(), seqKv->bytes, cudaMemcpyHostToDevice), cudaSuccess);
            pack[U::seqLenQ] = seqQ->pointer;
            pack[U::seqLenKv] = seqKv->pointer;
        }
        int64_t workspaceBytes = 0;
        ASSERT_TRUE(graph->get_workspace_size(workspaceBytes).is_good());
        // At least one byte is allocated, so a graph that needs no workspace still gets a real
        // buffer to point at.
        DeviceBuffer workspace(std::max<int64_t>(workspaceBytes, 1));
        const auto status = graph->execute(handle, pack, workspace.pointer);
        ASSERT_TRUE(status.is_good()) << status.get_message();
        // Execution is only queued on the device, so the results may be read once this wait is
        // over.
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

        std::vector<double> expectedO, expectedLse;
        // The descriptor sets no scale, and the graph is expected to use 1 / sqrt(D), for example
        // 0.25 for D = 16.
        reference(c, qValues, kValues, vValues, biasValues, 1.0 / std::sqrt(static_cast<double>(c.d)), expectedO, expectedLse);
        const std::vector<double> actualO = downloadSpec(o, descriptor.o);
        std::vector<float> actualLse(c.b * c.hq * c.sq);
        ASSERT_EQ(cudaMemcpy(actualLse.data(), stats.pointer, stats.bytes, cudaMemcpyDeviceToHost), cudaSuccess);
        // bf16 carries 8 significant bits against 11 for fp16, which makes its rounding steps 8
        // times larger; the two tolerances have the same ratio.
        const double tolerance = c.type == DataType::BF16 ? 1.6e-2 : 2e-3;
        for (size_t i = 0; i < expectedO.size(); ++i) ASSERT_NEAR(actualO[i], expectedO[i], tolerance) << "O element " << i;
        // Infinite rows need their own branch, because the difference of two infinities is NaN and
        // no tolerance accepts it. For finite rows the tolerance grows with the value: an expected
        // 5 allows 6e-4.
        for (size_t i = 0; i < expectedLse.size(); ++i) {
            if (std::isinf(expectedLse[i]))
                EXPECT_TRUE(std::isinf(actualLse[i]) && actualLse[i] < 0) << "stats row " << i;
            else
                ASSERT_NEAR(actualLse[i], expectedLse[i], 1e-4 * (1 + std::abs(expectedLse[i]))) << "stats row " << i;
        }
    }
}

TEST_F(AttentionForwardGraph, DeclaresTheContractUids) {
    // Padding, bias and Stats are all switched on, so that every optional tensor of the forward
    // graph without dropout shows up in the set.
    Case c{"padded biased", DataType::FP16, AttentionTensorLayout::BHSD, 2, 2, 2, 4, 4, 64, AttentionMaskKind::None, 0, 0, {4, 4}, {4, 4}, {2, 2, 4, 4}};
    CudnnAttentionDescriptor descriptor = descriptorFor(c);
    auto graph = AttentionPlanRepository::makeForwardGraph(descriptor);
    build(*graph);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(graph->serialize(bytes).is_good());
    const auto json = nlohmann::json::parse(bytes.begin(), bytes.end());
    std::set<int64_t> uids;
    // Virtual tensors are intermediates inside the graph and need no buffer. What remains is what
    // a caller has to bind.
    for (const auto &t : json["tensors"])
        if (!t["virtual"].get<bool>()) uids.insert(t["uid"].get<int64_t>());
    // Comparing whole sets catches a tensor that is missing as well as one that should not be
    // there.
    EXPECT_EQ(uids, (std::set<int64_t>{U::q, U::k, U::v, U::o, U::stats, U::bias, U::seqLenQ, U::seqLenKv}));

    // A refused descriptor builds nothing; the mask-form dropout declares its mask as a byte-wide boolean.
    descriptor.dropoutProbability = 1.5f;
    EXPECT_THROW(AttentionPlanRepository::makeForwardGraph(descriptor), std::invalid_argument);
    descriptor.dropoutProbability = 0.1f;
    descriptor.usePhiloxDropout = false;
    // This graph is only validated, not built or run.
    auto masked = AttentionPlanRepository::makeForwardGraph(descriptor);
    const auto validated = masked->validate();
    EXPECT_TRUE(validated.is_good()) << validated.get_message();
}

// Forward then backward on the same tensors; the backward reads the forward's stored O and Stats.
TEST_F(AttentionForwardGraph, BackwardMatchesFloat64Reference) {
    using L = AttentionTensorLayout;
    using M = AttentionMaskKind;
    // The bias case uses the full score shape, since referenceBackward does not broadcast.
    const std::vector<Case> cases = {
        {"dense fp16", DataType::FP16, L::BHSD, 2, 2, 2, 5, 7, 16, M::None, 0, 0, {}, {}, {}},
        {"causal gqa bf16 bshd", DataType::BF16, L::BSHD, 1, 4, 2, 9, 9, 8, M::Causal, 0, 0, {}, {}, {}},
        {"sliding bottom-right", DataType::FP16, L::BHSD, 1, 2, 2, 4, 9, 8, M::SlidingWindowBottomRight, 2, 0, {}, {}, {}},
        {"padded", DataType::FP16, L::BSHD, 3, 2, 2, 6, 8, 16, M::Causal, 0, 0, {6, 3, 1}, {8, 5, 0}, {}},
        {"bias and dBias", DataType::BF16, L::BHSD, 2, 2, 2, 4, 6, 8, M::None, 0, 0, {}, {}, {2, 2, 4, 6}},
    };
    std::mt19937 random(11);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CudnnAttentionDescriptor descriptor = descriptorFor(c);
        auto forward = AttentionPlanRepository::makeForwardGraph(descriptor);
        // Both graphs come from one descriptor, so mask, padding, bias and scale agree between the
        // two passes.
        auto backward = AttentionPlanRepository::makeBackwardGraph(descriptor);
        build(*forward);
        build(*backward);

        // dO has O's spec, and each gradient has the spec of its input. dbias is allocated in
        // every case but bound only when there is a bias; 4 bytes per score leave more room than
        // its 16-bit elements need.
        DeviceBuffer q(2 * extentOf(descriptor.q)), k(2 * extentOf(descriptor.k)), v(2 * extentOf(descriptor.v)),
            o(2 * extentOf(descriptor.o)), dO(2 * extentOf(descriptor.o)), stats(4 * c.b * c.hq * c.sq),
            dq(2 * extentOf(descriptor.q)), dk(2 * extentOf(descriptor.k)), dv(2 * extentOf(descriptor.v)),
            dbias(4 * std::max<int64_t>(1, c.b * c.hq * c.sq * c.skv));
        const auto qValues = uploadSpec(q, descriptor.q, random), kValues = uploadSpec(k, descriptor.k, random),
                   vValues = uploadSpec(v, descriptor.v, random), dOValues = uploadSpec(dO, descriptor.o, random);
        std::unordered_map<int64_t, void *> pack{{U::q, q.pointer}, {U::k, k.pointer}, {U::v, v.pointer}, {U::o, o.pointer}, {U::stats, stats.pointer}};
        std::vector<double> biasValues;
        std::unique_ptr<DeviceBuffer> bias, seqQ, seqKv;
        if (!c.biasDims.empty()) {
            std::vector<float> values(c.b * c.hq * c.sq * c.skv);
            std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
            for (float &x : values) { x = uniform(random); biasValues.push_back(x); }
            bias = std::make_unique<DeviceBuffer>(4 * values.size());
            ASSERT_EQ(cudaMemcpy(bias->pointer, values.data(), bias->bytes, cudaMemcpyHostToDevice), cudaSuccess);
            pack[U::bias] = bias->pointer;
        }
        if (!c.seqQ.empty()) {
            seqQ = std::make_unique<DeviceBuffer>(4 * c.b);
            seqKv = std::make_unique<DeviceBuffer>(4 * c.b);
            ASSERT_EQ(cudaMemcpy(seqQ->pointer, c.seqQ.data(), seqQ->bytes, cudaMemcpyHostToDevice), cudaSuccess);
            ASSERT_EQ(cudaMemcpy(seqKv->pointer, c.seqKv.data(), seqKv->bytes, cudaMemcpyHostToDevice), cudaSuccess);
            pack[U::seqLenQ] = seqQ->pointer;
            pack[U::seqLenKv] = seqKv->pointer;
        }
        // One fixed 1 MiB workspace serves both graphs in turn. A case that needs more would have
        // to ask get_workspace_size, as the forward test does.
        DeviceBuffer workspace(1 << 20);
        auto status = forward->execute(handle, pack, workspace.pointer);
        ASSERT_TRUE(status.is_good()) << status.get_message();
        // The pack keeps the forward bindings, so the backward graph reads O and Stats from the
        // very buffers the forward graph wrote. Gradient entries are added only after the forward
        // call.
        pack[U::dO] = dO.pointer;
        pack[U::dQ] = dq.pointer;
        pack[U::dK] = dk.pointer;
        pack[U::dV] = dv.pointer;
        if (bias) pack[U::dBias] = dbias.pointer;
        // No host wait is needed between the passes: both run through the same handle, hence on
        // the same stream and in order.
        status = backward->execute(handle, pack, workspace.pointer);
        ASSERT_TRUE(status.is_good()) << status.get_message();
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

        std::vector<double> eq, ek, ev, eb;
        referenceBackward(c, qValues, kValues, vValues, biasValues, dOValues, 1.0 / std::sqrt(static_cast<double>(c.d)), eq, ek, ev, eb);
        const double tolerance = c.type == DataType::BF16 ? 3e-2 : 4e-3;
        // Each pair holds the downloaded values first and the reference second, both in logical
        // [B,H,S,D] order.
        const std::vector<std::pair<const char *, std::pair<std::vector<double>, std::vector<double>>>> results = {
            {"dQ", {downloadSpec(dq, descriptor.q), eq}}, {"dK", {downloadSpec(dk, descriptor.k), ek}}, {"dV", {downloadSpec(dv, descriptor.v), ev}}};
        for (const auto &[name, values] : results)
            for (size_t i = 0; i < values.second.size(); ++i)
                ASSERT_NEAR(values.first[i], values.second[i], tolerance) << name << " element " << i;
        if (bias) {
            // dBias is fp16/bf16 (q's type, the default dBias layout).
            DeviceBuffer &buffer = dbias;
            // Only the element type is taken from this spec; the values are read as packed
            // [B,Hq,Sq,Skv], the order in which the reference stores them.
            AttentionTensorSpec spec = scoreDBiasSpecOrDefault(descriptor);
            std::vector<uint16_t> memory(eb.size());
            ASSERT_EQ(cudaMemcpy(memory.data(), buffer.pointer, 2 * memory.size(), cudaMemcpyDeviceToHost), cudaSuccess);
            for (size_t i = 0; i < eb.size(); ++i) ASSERT_NEAR(fromHalfBits(memory[i], spec.dtype), eb[i], tolerance) << "dBias element " << i;
        }
    }
}

TEST_F(AttentionForwardGraph, BackwardDeclaresTheContractUids) {
    Case c{"dense", DataType::FP16, AttentionTensorLayout::BHSD, 2, 2, 2, 4, 4, 64, AttentionMaskKind::None, 0, 0, {}, {}, {}};
    CudnnAttentionDescriptor descriptor = descriptorFor(c);
    auto graph = AttentionPlanRepository::makeBackwardGraph(descriptor);
    build(*graph);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(graph->serialize(bytes).is_good());
    const auto json = nlohmann::json::parse(bytes.begin(), bytes.end());
    std::set<int64_t> uids;
    for (const auto &t : json["tensors"])
        if (!t["virtual"].get<bool>()) uids.insert(t["uid"].get<int64_t>());
    // O is expected among the tensors here as well, next to Stats, dO and the three gradients.
    // There is no dBias, because this case has no bias.
    EXPECT_EQ(uids, (std::set<int64_t>{U::q, U::k, U::v, U::o, U::stats, U::dO, U::dQ, U::dK, U::dV}));

    descriptor.generateStats = false;
    EXPECT_THROW(AttentionPlanRepository::makeBackwardGraph(descriptor), std::invalid_argument);
    // Stats are restored first, so the next refusal can only be due to the dropout form.
    descriptor.generateStats = true;
    descriptor.dropoutProbability = 0.1f;
    descriptor.usePhiloxDropout = false;
    // A try block is used instead of EXPECT_THROW because the message is checked too, and a call
    // that does not throw must count as a failure.
    try {
        AttentionPlanRepository::makeBackwardGraph(descriptor);
        ADD_FAILURE() << "mask-form dropout accepted";
    } catch (const std::invalid_argument &error) {
        EXPECT_EQ(std::string(error.what()), "Invalid cuDNN attention descriptor: attention backward currently supports only Philox dropout seed/offset");
    }
}

// A plan replayed from its serialized form computes the same attention: the mask, scale and
// padding settings travel with the graph.
TEST_F(AttentionForwardGraph, SerializedGraphReplaysTheSameAttention) {
    // Batch entry 1 has 4 valid queries and 5 valid keys out of 6, so a replay that lost the
    // padding would differ in its rows.
    Case c{"padded sliding", DataType::FP16, AttentionTensorLayout::BHSD, 2, 2, 2, 6, 6, 8, AttentionMaskKind::SlidingWindow, 2, 0, {6, 4}, {6, 5}, {}};
    CudnnAttentionDescriptor descriptor = descriptorFor(c);
    // The default for D = 8 would be about 0.354. A different explicit value makes a scale lost in
    // serialization visible in the output.
    descriptor.scale = 0.3f;
    auto graph = AttentionPlanRepository::makeForwardGraph(descriptor);
    build(*graph);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(graph->serialize(bytes).is_good());
    CudnnFrontendGraph replayed;
    // The loaded graph is executed without going through build(): deserializing with the handle
    // has to bring back a plan that is ready to run.
    const auto loaded = replayed.deserialize(handle, bytes);
    ASSERT_TRUE(loaded.is_good()) << loaded.get_message();

    std::mt19937 random(3);
    DeviceBuffer q(2 * extentOf(descriptor.q)), k(2 * extentOf(descriptor.k)), v(2 * extentOf(descriptor.v)), o1(2 * extentOf(descriptor.o)),
        o2(2 * extentOf(descriptor.o)), stats1(4 * c.b * c.hq * c.sq), stats2(4 * c.b * c.hq * c.sq), seqQ(4 * c.b), seqKv(4 * c.b),
        workspace(1 << 20);
    // The returned host values are not needed, since the two runs are compared with each other and
    // not with the reference.
    uploadSpec(q, descriptor.q, random);
    uploadSpec(k, descriptor.k, random);
    uploadSpec(v, descriptor.v, random);
    ASSERT_EQ(cudaMemcpy(seqQ.pointer, c.seqQ.data(), seqQ.bytes, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(seqKv.pointer, c.seqKv.data(), seqKv.bytes, cudaMemcpyHostToDevice), cudaSuccess);
    std::unordered_map<int64_t, void *> pack{{U::q, q.pointer}, {U::k, k.pointer}, {U::v, v.pointer}, {U::o, o1.pointer},
                                             {U::stats, stats1.pointer}, {U::seqLenQ, seqQ.pointer}, {U::seqLenKv, seqKv.pointer}};
    ASSERT_TRUE(graph->execute(handle, pack, workspace.pointer).is_good());
    // Only the outputs are rebound. Both runs read the same inputs and lengths, and the first
    // results stay intact for the comparison.
    pack[U::o] = o2.pointer;
    pack[U::stats] = stats2.pointer;
    ASSERT_TRUE(replayed.execute(handle, pack, workspace.pointer).is_good());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // Equality is exact, with no tolerance: the same plan on the same inputs has to give the same
    // values.
    EXPECT_EQ(downloadSpec(o1, descriptor.o), downloadSpec(o2, descriptor.o));
    std::vector<float> a(c.b * c.hq * c.sq), b(a.size());
    ASSERT_EQ(cudaMemcpy(a.data(), stats1.pointer, stats1.bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(b.data(), stats2.pointer, stats2.bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    // Comparing bytes also covers the padded query rows, whose Stats are minus infinity and have
    // no usable difference.
    EXPECT_EQ(std::memcmp(a.data(), b.data(), 4 * a.size()), 0);
}

}  // namespace
