// Attention dropout end to end against a float64 reference: the seed-and-offset form forward and
// backward (all three gradients), and the mask-and-scale form forward with its run-time checks.
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnScaledDotProductAttention.h"

#include "AttentionHostValues.h"

#include <VexaEmulation/TestHooks.h>

#include <string>

using namespace VexaImplementation;
using namespace AttentionHostValues;

namespace {

// Skv equals D (both 16) so that one head's V can hold a square identity matrix, which the
// seed-and-offset test needs to read the mask out of O. Changing either extent alone breaks that
// probe.
const Shape dropoutShape{1, 2, 6, 16, 16, false};

// K and V share one spec and O takes Q's, so the four tensors differ only in sequence length, 6
// against 16. No scale is set here; the references below use 1 / sqrt(16) = 0.25. Stats are
// requested because both tests compare them and the backward pass takes them as an input.
CudnnAttentionDescriptor dropoutDescriptor(float probability, bool philox) {
    CudnnAttentionDescriptor d;
    const Shape &s = dropoutShape;
    d.q = AttentionTensorSpec::bhsd(s.b, s.h, s.sq, s.d, DataType::FP16);
    d.k = AttentionTensorSpec::bhsd(s.b, s.h, s.skv, s.d, DataType::FP16);
    d.v = d.k;
    d.o = d.q;
    d.generateStats = true;
    d.dropoutProbability = probability;
    d.usePhiloxDropout = philox;
    return d;
}

std::vector<uint64_t> dimsOf(const AttentionTensorSpec &spec) { return {spec.dims.begin(), spec.dims.end()}; }

// A call that returns normally yields a fixed sentence instead of an empty string, so the string
// comparison in the test fails with a readable reason. Exceptions of other types pass through to
// the test.
template <typename Call>
std::string invalidMessage(Call call) {
    try {
        call();
    } catch (const std::invalid_argument &error) {
        return error.what();
    }
    return "no std::invalid_argument";
}

class AttentionDropout : public ::testing::Test {
protected:
    // sdpa refers to a shared instance that outlives a single test, so injected faults and cached
    // selections are cleared here to keep one test from steering the next.
    void SetUp() override {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        VexaEmulation::clearFrontendEngineFaults();
        sdpa.clearSelectionCache();
    }

    // The dropout tensors stay unset, since each test fills in the pair its form needs. Stats hold
    // one fp32 value per query row: [1,2,6,1], or 12 values.
    CudnnAttentionForwardArgs forwardArgs(const CudnnAttentionDescriptor &d) {
        CudnnAttentionForwardArgs args{denseTensor(DataType::FP16, dimsOf(d.q)), denseTensor(DataType::FP16, dimsOf(d.k)),
                                       denseTensor(DataType::FP16, dimsOf(d.v)), denseTensor(DataType::FP16, dimsOf(d.o))};
        const Shape &s = dropoutShape;
        args.stats = denseTensor(DataType::FP32, {static_cast<uint64_t>(s.b), static_cast<uint64_t>(s.h), static_cast<uint64_t>(s.sq), 1});
        return args;
    }

    // The stream is synchronized before returning because the workspace is local: it must outlive
    // the queued work, and callers read the results straight afterwards.
    void run(const CudnnAttentionExecutablePlan &plan, const CudnnAttentionForwardArgs &args) {
        std::optional<Tensor> workspace;
        if (plan.executablePlan.workspaceSize() > 0) workspace = Tensor(gpu0, TensorDescriptor(DataType::UINT8, {plan.executablePlan.workspaceSize()}));
        sdpa.forward(plan, args, workspace, stream);
        stream.synchronize();
    }

    CudnnScaledDotProductAttention &sdpa = CudnnScaledDotProductAttention::instance();
    Stream stream{0};
    // GoogleTest builds a new fixture for each test, so the draws restart from this seed and do
    // not depend on which tests ran before.
    std::mt19937 random{47};
};

Tensor int64Scalar(int64_t value) {
    Tensor tensor(gpu0, TensorDescriptor(DataType::INT64, {1, 1, 1, 1}));
    EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), &value, 8, cudaMemcpyHostToDevice), cudaSuccess);
    return tensor;
}

// The seed-and-offset mask is not reproducible on the host, so it is read off the GPU first: with V
// the identity (Skv = D), O holds each probability times its dropout factor, zero where dropped. The
// same seed, offset and shape give the same mask for random V, against which O and all three
// gradients are compared.
TEST_F(AttentionDropout, SeedAndOffsetDropoutMatchesTheReferenceForwardAndBackward) {
    const float probability = 0.3f;
    const CudnnAttentionDescriptor d = dropoutDescriptor(probability, true);
    CudnnAttentionForwardArgs args = forwardArgs(d);
    const std::vector<double> q = writeRandom(args.q, random, 1.0), k = writeRandom(args.k, random, 1.0);
    const Shape &s = dropoutShape;
    // Each head gets its own 16x16 identity. O[i][j] is the sum over t of P[i][t] * V[t][j], which
    // leaves P[i][j] alone. For head 1 and j = 2 the one lands at (1 * 16 + 2) * 16 + 2 = 290.
    std::vector<double> identity(args.v.getTotalNumElements(), 0.0);
    for (int64_t head = 0; head < s.b * s.h; ++head)
        for (int64_t j = 0; j < s.skv; ++j) identity[(head * s.skv + j) * s.d + j] = 1.0;
    write(args.v, identity);
    args.dropoutSeed = int64Scalar(1234);
    args.dropoutOffset = int64Scalar(7);
    const CudnnAttentionExecutablePlan plan = sdpa.prepareForward(d, args, stream);
    run(plan, args);
    // The probe must be copied to the host now, because the second run writes into the same O
    // tensor.
    const std::vector<double> probed = read(args.o);
    // Kept probabilities are scaled up to preserve the expected value: for p = 0.3 the factor is 1
    // / 0.7, about 1.43.
    const double keptScale = 1.0 / (1.0 - static_cast<double>(probability));
    int64_t dropped = 0;
    // The last index of the probe is a feature column, read here as key j; that holds only while V
    // was the identity. A zero counts as dropped, so the inputs must keep every probability large
    // enough not to round to zero in fp16.
    const KeepFactor keep = [&](int64_t b, int64_t h, int64_t i, int64_t j) {
        return probed[((b * s.h + h) * s.sq + i) * s.d + j] != 0.0 ? keptScale : 0.0;
    };
    for (double value : probed) dropped += value == 0.0;
    // The probe has 1 * 2 * 6 * 16 = 192 values and about 58 should be dropped at p = 0.3. The
    // loose limits, above 19 and below 96, rule out a mask that drops nothing or nearly
    // everything.
    EXPECT_GT(dropped, static_cast<int64_t>(probed.size()) / 10);
    EXPECT_LT(dropped, static_cast<int64_t>(probed.size()) / 2);

    const std::vector<double> v = writeRandom(args.v, random, 1.0);
    // The plan, seed and offset are those of the probe run, so only V and therefore O change. This
    // run also leaves the O and Stats that the backward pass reads.
    run(plan, args);
    CudnnAttentionBackwardArgs backward{args.q, args.k, args.v, args.o, denseTensor(DataType::FP16, dimsOf(d.o)), *args.stats,
                                        denseTensor(DataType::FP16, dimsOf(d.q)), denseTensor(DataType::FP16, dimsOf(d.k)),
                                        denseTensor(DataType::FP16, dimsOf(d.v))};
    const std::vector<double> dO = writeRandom(backward.dO, random, 1.0);
    // The backward pass gets no mask, only the same seed and offset tensors, from which it has to
    // arrive at the forward mask. Other values would give gradients for a different mask.
    backward.dropoutSeed = args.dropoutSeed;
    backward.dropoutOffset = args.dropoutOffset;
    const CudnnAttentionExecutablePlan backwardPlan = sdpa.prepareBackward(d, backward, stream);
    std::optional<Tensor> workspace;
    if (backwardPlan.executablePlan.workspaceSize() > 0)
        workspace = Tensor(gpu0, TensorDescriptor(DataType::UINT8, {backwardPlan.executablePlan.workspaceSize()}));
    sdpa.backward(backwardPlan, backward, workspace, stream);
    stream.synchronize();

    const Fp64Attention expected = fp64Attention(s, 1.0 / std::sqrt(16.0), q, k, v, dO, keep);
    EXPECT_LE(worstBoundRatio(read(args.o), expected.o, 0.0, 4e-3), 1.0);
    EXPECT_LE(worstBoundRatio(read(*args.stats), expected.lse, 0.0, 1e-4), 1.0);
    EXPECT_LE(worstBoundRatio(read(backward.dQ), expected.dq, 0.0, 8e-3), 1.0) << "dQ";
    EXPECT_LE(worstBoundRatio(read(backward.dK), expected.dk, 0.0, 8e-3), 1.0) << "dK";
    EXPECT_LE(worstBoundRatio(read(backward.dV), expected.dv, 0.0, 8e-3), 1.0) << "dV";
    // Dropout changes the gradients: without it they are far from these.
    const Fp64Attention undropped = fp64Attention(s, 1.0 / std::sqrt(16.0), q, k, v, dO, noDropout);
    // The bound is the same as in the comparison above, so exceeding it twofold shows that the
    // test can tell dropped gradients from undropped ones.
    EXPECT_GT(worstBoundRatio(read(backward.dQ), undropped.dq, 0.0, 8e-3), 2.0);
    EXPECT_GT(worstBoundRatio(read(backward.dK), undropped.dk, 0.0, 8e-3), 2.0);
}

// The caller's bool mask keeps or drops each probability and the scale tensor multiplies the kept
// ones (1.5 here, not 1 / (1 - p): the probability plays no part in this form).
TEST_F(AttentionDropout, MaskAndScaleDropoutMatchesTheReferenceAndChecksItsTensors) {
    // With p = 0.25 the usual factor would be 1 / 0.75, about 1.33. The scale tensor holds 1.5, so
    // a result that took its factor from the probability would miss the reference.
    const CudnnAttentionDescriptor d = dropoutDescriptor(0.25f, false);
    CudnnAttentionForwardArgs args = forwardArgs(d);
    const std::vector<double> q = writeRandom(args.q, random, 1.0), k = writeRandom(args.k, random, 1.0),
                              v = writeRandom(args.v, random, 1.0);
    const Shape &s = dropoutShape;
    const std::vector<uint64_t> scoreDims{static_cast<uint64_t>(s.b), static_cast<uint64_t>(s.h), static_cast<uint64_t>(s.sq),
                                          static_cast<uint64_t>(s.skv)};
    args.dropoutMask = denseTensor(DataType::BOOLEAN, scoreDims);
    std::bernoulli_distribution kept(0.7);
    std::vector<double> bits(args.dropoutMask->getTotalNumElements());
    // A one keeps the probability and a zero drops it. The same host values feed the upload and
    // the reference, so both sides see one mask.
    for (double &bit : bits) bit = kept(random) ? 1.0 : 0.0;
    write(*args.dropoutMask, bits);
    args.dropoutScale = denseTensor(DataType::FP32, {1, 1, 1, 1});
    write(*args.dropoutScale, {1.5});
    const CudnnAttentionExecutablePlan plan = sdpa.prepareForward(d, args, stream);
    run(plan, args);

    // The gradient argument is empty because only the forward results are compared in this test.
    const Fp64Attention expected = fp64Attention(s, 1.0 / std::sqrt(16.0), q, k, v, {}, [&](int64_t b, int64_t h, int64_t i, int64_t j) {
        return bits[((b * s.h + h) * s.sq + i) * s.skv + j] * 1.5;
    });
    EXPECT_LE(worstBoundRatio(read(args.o), expected.o, 0.0, 4e-3), 1.0);
    EXPECT_LE(worstBoundRatio(read(*args.stats), expected.lse, 0.0, 1e-4), 1.0);

    // The graph reads the whole score space of the mask: a smaller or wider-typed one is refused.
    std::optional<Tensor> none;
    // Each refusal starts from the valid arguments and replaces a single tensor, so the message
    // can only come from that change. No workspace is passed, since the check has to throw before
    // the graph runs.
    CudnnAttentionForwardArgs shortMask = args;
    shortMask.dropoutMask = denseTensor(DataType::BOOLEAN, {1, 2, 6, 15});
    EXPECT_EQ(invalidMessage([&] { sdpa.forward(plan, shortMask, none, stream); }),
              "cuDNN attention tensor 'dropoutMask' dimension mismatch. Expected [1,2,6,16], got [1,2,6,15]");
    CudnnAttentionForwardArgs floatMask = args;
    floatMask.dropoutMask = denseTensor(DataType::FP32, scoreDims);
    EXPECT_EQ(invalidMessage([&] { sdpa.forward(plan, floatMask, none, stream); }),
              "cuDNN attention tensor 'dropoutMask' dtype mismatch. Expected bool, got fp32");
    CudnnAttentionForwardArgs halfScale = args;
    // The shape is right and only the type is wrong, which separates the type check from the
    // dimension check.
    halfScale.dropoutScale = denseTensor(DataType::FP16, {1, 1, 1, 1});
    EXPECT_EQ(invalidMessage([&] { sdpa.forward(plan, halfScale, none, stream); }),
              "cuDNN attention tensor 'dropoutScale' dtype mismatch. Expected fp32, got fp16");
}

}  // namespace
