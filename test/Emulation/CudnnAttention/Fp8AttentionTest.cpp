// FP8 attention end to end: FP8 Q, K, V (and O, dO) with descale factors in, FP8 outputs quantised
// with scale factors and the absolute maxima out, against a float64 reference computed from the
// dequantised inputs.
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnScaledDotProductAttention.h"

#include "AttentionHostValues.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionAutotuneBuffers.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionGraphs.h"

#include <VexaEmulation/TestHooks.h>
#include <cudnn_frontend.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <set>
#include <string>

using namespace VexaImplementation;
using namespace AttentionHostValues;

namespace {

// Empty sequence lengths mean no padding mask; fp8Descriptor derives usePaddingMask from seqQ
// alone, so the two vectors have to be filled together, with one entry per batch element.
struct Fp8Case {
    const char *what;
    DataType type;
    bool causal;
    double relativeStep;  // half the format's relative spacing: what one rounding can cost
    std::vector<int32_t> seqQ = {}, seqKv = {};
};

// E4M3 stores 3 mantissa bits, so neighbours lie up to 1/8 apart relative to the value and one
// rounding costs at most 1/16 = 0.0625. E5M2 stores 2 bits, which gives 1/4 and 0.125.
const Fp8Case fp8Cases[] = {
    {"e4m3 causal", DataType::FP8_E4M3, true, 0.0625},
    {"e5m2 dense", DataType::FP8_E5M2, false, 0.125},
};
// Kept out of fp8Cases because the backward test loops over that array, and this case is for the
// forward only. The second batch entry has 5 valid queries and 7 valid keys, which leaves query
// rows 5 to 7 fully masked.
const Fp8Case paddedCase{"e4m3 padded", DataType::FP8_E4M3, false, 0.0625, {8, 5}, {12, 7}};

// The width of 16 is repeated as the literal in 1.0 / std::sqrt(16.0) where the reference is
// computed, so both must change together. The lengths in paddedCase must stay within 8 queries and
// 12 keys.
const Shape fp8Shape{2, 2, 8, 12, 16, false};

// Statistics are requested in each case because the forward test checks them and the backward
// takes them as an input.
CudnnAttentionDescriptor fp8Descriptor(const Fp8Case &c) {
    CudnnAttentionDescriptor d;
    d.q = AttentionTensorSpec::bhsd(fp8Shape.b, fp8Shape.h, fp8Shape.sq, fp8Shape.d, c.type);
    d.k = AttentionTensorSpec::bhsd(fp8Shape.b, fp8Shape.h, fp8Shape.skv, fp8Shape.d, c.type);
    d.v = d.k;
    d.o = d.q;
    d.useFp8 = true;
    d.generateStats = true;
    d.maskKind = c.causal ? AttentionMaskKind::Causal : AttentionMaskKind::None;
    d.usePaddingMask = !c.seqQ.empty();
    return d;
}

Tensor int32Vector(const std::vector<int32_t> &values) {
    Tensor tensor(gpu0, TensorDescriptor(DataType::INT32, {values.size()}));
    EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), values.data(), 4 * values.size(), cudaMemcpyHostToDevice), cudaSuccess);
    return tensor;
}

// Scale, descale and maximum tensors are rank four with a single element, the shape the scalar
// checks demand.
Tensor scalarTensor(double value) {
    Tensor tensor = denseTensor(DataType::FP32, {1, 1, 1, 1});
    write(tensor, {value});
    return tensor;
}

// Requires an engaged optional, and the stream must have been synchronized first if a run writes
// the tensor.
double scalarOf(const std::optional<Tensor> &tensor) { return read(*tensor)[0]; }

/// Sets one environment variable for the scope (FP8 backward is reachable only while probing).
class ScopedEnvironment {
public:
    // Overwrites an existing value, and the destructor removes the variable instead of restoring
    // it, so scopes for the same name must not be nested. Only the pointer is kept, hence name has
    // to outlive the object; the callers pass literals.
    ScopedEnvironment(const char *name, const char *value) : name(name) { setenv(name, value, 1); }
    ~ScopedEnvironment() { unsetenv(name); }

private:
    const char *name;
};

class Fp8Attention : public ::testing::Test {
protected:
    // The attention object is one instance shared by all tests, so injected engine faults and
    // cached plan selections left by an earlier test are dropped before each run.
    void SetUp() override {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        VexaEmulation::clearFrontendEngineFaults();
        sdpa.clearSelectionCache();
    }

    // A plan may need no workspace, and then an empty optional is passed on. Otherwise the
    // returned tensor must stay alive until the stream has been synchronized, because the run uses
    // it asynchronously.
    std::optional<Tensor> workspaceFor(const CudnnAttentionExecutablePlan &plan) {
        const uint64_t bytes = plan.executablePlan.workspaceSize();
        if (bytes == 0) return std::nullopt;
        return Tensor(gpu0, TensorDescriptor(DataType::UINT8, {bytes}));
    }

    /// FP8 forward args: stored Q, K, V drawn in [-4, 4] and rounded to the format; the descale
    /// factors make their real values half, a quarter and twice the stored ones.
    CudnnAttentionForwardArgs forwardArgs(const CudnnAttentionDescriptor &d, std::vector<double> &q, std::vector<double> &k,
                                          std::vector<double> &v, double scaleS, double descaleS, double scaleO) {
        const auto dims = [](const AttentionTensorSpec &spec) { return std::vector<uint64_t>(spec.dims.begin(), spec.dims.end()); };
        CudnnAttentionForwardArgs args{denseTensor(d.q.dtype, dims(d.q)), denseTensor(d.k.dtype, dims(d.k)),
                                       denseTensor(d.v.dtype, dims(d.v)), denseTensor(d.o.dtype, dims(d.o))};
        // The caller gets the real values, not the stored ones: a stored q of 3.0 comes back as
        // 1.5. These factors must equal the descaleQ, descaleK and descaleV scalars set below, or
        // the reference would be computed from other inputs than the graph sees.
        q = scaled(writeRandom(args.q, random, 4.0), 0.5);
        k = scaled(writeRandom(args.k, random, 4.0), 0.25);
        v = scaled(writeRandom(args.v, random, 4.0), 2.0);
        // One log-sum-exp per query row, hence [B,H,Sq,1], held in FP32 although the tensors
        // around it are FP8.
        args.stats = denseTensor(DataType::FP32, {static_cast<uint64_t>(fp8Shape.b), static_cast<uint64_t>(fp8Shape.h),
                                                  static_cast<uint64_t>(fp8Shape.sq), 1});
        args.descaleQ = scalarTensor(0.5);
        args.descaleK = scalarTensor(0.25);
        args.descaleV = scalarTensor(2.0);
        args.descaleS = scalarTensor(descaleS);
        args.scaleS = scalarTensor(scaleS);
        args.scaleO = scalarTensor(scaleO);
        // An absolute maximum cannot be negative, so -1 marks a scalar that the run never wrote
        // and makes the later comparison fail.
        args.amaxS = scalarTensor(-1.0);
        args.amaxO = scalarTensor(-1.0);
        return args;
    }

    CudnnScaledDotProductAttention &sdpa = CudnnScaledDotProductAttention::instance();
    Stream stream{0};
    // The fixed seed makes each test repeatable. Draws are consumed in the order q, k, v and then
    // dO, so adding or reordering a draw changes the data of everything after it.
    std::mt19937 random{23};
};

// S passes through scale_s and descale_s before it meets V, so their product (2 here) scales O; O is
// stored times scale_o. Padding from sequence lengths is part of the FP8 forward too.
TEST_F(Fp8Attention, ForwardMatchesTheDequantisedReferenceAndReportsItsMaxima) {
    for (const Fp8Case &c : {fp8Cases[0], fp8Cases[1], paddedCase}) {
        SCOPED_TRACE(c.what);
        const CudnnAttentionDescriptor d = fp8Descriptor(c);
        std::vector<double> q, k, v;
        const double scaleS = 4.0, descaleS = 0.5, scaleO = 8.0;
        CudnnAttentionForwardArgs args = forwardArgs(d, q, k, v, scaleS, descaleS, scaleO);
        if (d.usePaddingMask) {
            args.seqLenQ = int32Vector(c.seqQ);
            args.seqLenKv = int32Vector(c.seqKv);
        }
        const CudnnAttentionExecutablePlan plan = sdpa.prepareForward(d, args, stream);
        std::optional<Tensor> workspace = workspaceFor(plan);
        sdpa.forward(plan, args, workspace, stream);
        stream.synchronize();

        Shape shape = fp8Shape;
        shape.causal = c.causal;
        shape.seqQ = c.seqQ;
        shape.seqKv = c.seqKv;
        const Fp64Attention expected = fp64Attention(shape, 1.0 / std::sqrt(16.0), q, k, v, {}, noDropout);
        // The factors 4 and 0.5 leave a net 2 on S, and O is linear in S, so the whole reference
        // output doubles.
        const std::vector<double> expectedO = scaled(expected.o, scaleS * descaleS);
        const double peakO = absoluteMaximum(expectedO);
        // Stored O is the real value times 8, so it is divided by 8 before the comparison: a real
        // 1.5 is stored as 12. The bound combines the format's rounding step with an absolute part
        // of a thousandth of the peak, which matters for outputs near zero.
        EXPECT_LE(worstBoundRatio(scaled(read(args.o), 1.0 / scaleO), expectedO, c.relativeStep, 1e-3 * peakO), 1.0);
        std::vector<double> lse = read(*args.stats), expectedLse = expected.lse;
        // Fully masked rows have a log-sum-exp of -inf, and subtracting two infinities would give
        // NaN. The sign is checked first and both sides are then set to 0; the comma expressions
        // keep all of this under the one if.
        for (size_t i = 0; i < lse.size(); ++i)
            if (std::isinf(expectedLse[i])) EXPECT_TRUE(std::isinf(lse[i]) && lse[i] < 0), lse[i] = expectedLse[i] = 0;
        EXPECT_LE(worstBoundRatio(lse, expectedLse, 0.0, 1e-4), 1.0);
        // Both maxima are compared with values before the output scale: amaxO with the peak of O
        // without the factor 8, and amaxS with the plain softmax peak without scaleS.
        EXPECT_NEAR(scalarOf(args.amaxO), peakO, 1e-5 * peakO);
        EXPECT_NEAR(scalarOf(args.amaxS), expected.probabilityPeak, 1e-6);
        EXPECT_GT(expected.probabilityPeak, 0.2);  // the case has rows dominated by one key
    }
}

// The backward reads the forward's FP8 O through descale_o and its statistics; dV carries the S
// factors (2 here), dQ and dK those of dP (4), and each gradient is stored times its own scale.
TEST_F(Fp8Attention, BackwardMatchesTheDequantisedReferenceAndReportsItsMaxima) {
    // Must be in place before prepareBackward is called, and lasts to the end of the test.
    const ScopedEnvironment probing("VEXA_EXPERIMENTAL_CUDNN_ATTENTION_SUPPORT_SURFACE", "1");
    for (const Fp8Case &c : fp8Cases) {
        SCOPED_TRACE(c.what);
        const CudnnAttentionDescriptor d = fp8Descriptor(c);
        std::vector<double> q, k, v;
        const double scaleO = 8.0;
        // Here the S factors multiply to 1, unlike in the forward test, so O is the plain
        // attention output. The backward below gets its own S factors, with a product of 2.
        CudnnAttentionForwardArgs args = forwardArgs(d, q, k, v, 2.0, 0.5, scaleO);
        const CudnnAttentionExecutablePlan plan = sdpa.prepareForward(d, args, stream);
        std::optional<Tensor> workspace = workspaceFor(plan);
        sdpa.forward(plan, args, workspace, stream);
        stream.synchronize();

        CudnnAttentionBackwardArgs backward{args.q, args.k, args.v, args.o, denseTensor(c.type, args.o.getDimensions()), *args.stats,
                                            denseTensor(c.type, args.q.getDimensions()), denseTensor(c.type, args.k.getDimensions()),
                                            denseTensor(c.type, args.v.getDimensions())};
        // Stored dO lies in [-8, 8], so the real gradient lies in [-2, 2]. The 0.25 must match
        // descaleDO below.
        const std::vector<double> dO = scaled(writeRandom(backward.dO, random, 8.0), 0.25);
        // Reads back the output as it was rounded to FP8. The reference receives this o as its
        // last argument, so both sides start from the same rounded output instead of an exact one.
        const std::vector<double> o = scaled(read(args.o), 1.0 / scaleO);
        backward.descaleQ = args.descaleQ;
        backward.descaleK = args.descaleK;
        backward.descaleV = args.descaleV;
        backward.descaleO = scalarTensor(1.0 / scaleO);
        backward.descaleDO = scalarTensor(0.25);
        backward.descaleS = scalarTensor(0.5);
        backward.scaleS = scalarTensor(4.0);
        backward.descaleDP = scalarTensor(0.5);
        backward.scaleDP = scalarTensor(8.0);
        const double scaleDQ = 8.0, scaleDK = 4.0, scaleDV = 64.0;  // below the e4m3 maximum of 448
        backward.scaleDQ = scalarTensor(scaleDQ);
        backward.scaleDK = scalarTensor(scaleDK);
        backward.scaleDV = scalarTensor(scaleDV);
        for (auto *amax : {&backward.amaxDQ, &backward.amaxDK, &backward.amaxDV, &backward.amaxDP}) *amax = scalarTensor(-1.0);
        const CudnnAttentionExecutablePlan backwardPlan = sdpa.prepareBackward(d, backward, stream);
        std::optional<Tensor> backwardWorkspace = workspaceFor(backwardPlan);
        sdpa.backward(backwardPlan, backward, backwardWorkspace, stream);
        stream.synchronize();

        Shape shape = fp8Shape;
        shape.causal = c.causal;
        const Fp64Attention expected = fp64Attention(shape, 1.0 / std::sqrt(16.0), q, k, v, dO, noDropout, &o);
        // The factors come from the scalars above: 8 * 0.5 = 4 for dP, which reaches dQ and dK,
        // and 4 * 0.5 = 2 for S, which reaches dV.
        const std::vector<double> dq = scaled(expected.dq, 4.0), dk = scaled(expected.dk, 4.0), dv = scaled(expected.dv, 2.0);
        // The entries hold references to the vectors and to members of backward, so nothing is
        // copied and the table must not outlive this loop iteration.
        const struct {
            const char *name;
            const Tensor &actual;
            const std::vector<double> &expected;
            double scale;
            const std::optional<Tensor> &amax;
        } gradients[] = {{"dQ", backward.dQ, dq, scaleDQ, backward.amaxDQ},
                         {"dK", backward.dK, dk, scaleDK, backward.amaxDK},
                         {"dV", backward.dV, dv, scaleDV, backward.amaxDV}};
        for (const auto &g : gradients) {
            // The tolerances below are fractions of the peak, so a vanishing gradient would make
            // them meaningless; the lower limit of 0.05 rules that out. The peak is that of the
            // real gradient, before its output scale.
            const double peak = absoluteMaximum(g.expected);
            EXPECT_GT(peak, 0.05) << g.name;
            EXPECT_LE(worstBoundRatio(scaled(read(g.actual), 1.0 / g.scale), g.expected, c.relativeStep, 2e-2 * peak), 1.0) << g.name;
            EXPECT_NEAR(scalarOf(g.amax), peak, 1e-4 * peak) << g.name;
        }
        EXPECT_NEAR(scalarOf(backward.amaxDP), expected.scoreGradientPeak, 1e-4 * expected.scoreGradientPeak);
    }
}

/// The uids a graph binds: its non-virtual tensors, read from its serialized form once it is built.
std::set<int64_t> declaredUids(CudnnFrontendGraph &graph) {
    cudnnHandle_t handle = nullptr;
    EXPECT_EQ(cudnnCreate(&handle), CUDNN_STATUS_SUCCESS);
    // The steps build on each other: validation, operation graph, candidate plans, support check,
    // built plans, and serialization last. The handle is destroyed only after that. EXPECT is used
    // because ASSERT would return without a value from a function that returns one.
    const auto validated = graph.validate();
    EXPECT_TRUE(validated.is_good()) << validated.get_message();
    EXPECT_TRUE(graph.build_operation_graph(handle).is_good());
    EXPECT_TRUE(graph.create_execution_plans({cudnn_frontend::HeurMode_t::A}).is_good());
    EXPECT_TRUE(graph.check_support(handle).is_good());
    EXPECT_TRUE(graph.build_plans(handle).is_good());
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(graph.serialize(bytes).is_good());
    cudnnDestroy(handle);
    std::set<int64_t> uids;
    // Virtual tensors are intermediates inside the graph and have no memory of their own; the rest
    // need a pointer from the caller at execution.
    const nlohmann::json json = nlohmann::json::parse(bytes.begin(), bytes.end());
    for (const auto &t : json["tensors"])
        if (!t["virtual"].get<bool>()) uids.insert(t["uid"].get<int64_t>());
    return uids;
}

std::set<int64_t> boundUids(const AutotuneBuffers &buffers) {
    std::set<int64_t> uids;
    for (const auto &[uid, pointer] : buffers.variantPack) uids.insert(uid);
    return uids;
}

// The graphs declare exactly the uids the execution and the synthetic autotuning buffers bind.
TEST_F(Fp8Attention, GraphsDeclareTheUidsTheirCallersBind) {
    using U = CudnnAttentionUids;
    const ScopedEnvironment probing("VEXA_EXPERIMENTAL_CUDNN_ATTENTION_SUPPORT_SURFACE", "1");
    const CudnnAttentionDescriptor d = fp8Descriptor(fp8Cases[0]);
    // Sets are compared for equality, so a uid that is declared but not bound fails just as one
    // that is bound but not declared. The chosen case is causal without padding, which is why no
    // sequence length uid is listed.
    const std::set<int64_t> forward{U::q,        U::k,        U::v,      U::o,      U::stats, U::descaleQ, U::descaleK,
                                    U::descaleV, U::descaleS, U::scaleS, U::scaleO, U::amaxS, U::amaxO};
    EXPECT_EQ(declaredUids(*AttentionPlanRepository::makeForwardGraph(d)), forward);
    EXPECT_EQ(boundUids(makeAutotuneBuffers(d, false, stream)), forward);
    const std::set<int64_t> backward{U::q,         U::k,         U::v,         U::o,       U::stats,   U::dO,      U::dQ,
                                     U::dK,        U::dV,        U::descaleQ,  U::descaleK, U::descaleV, U::descaleO, U::descaleDO,
                                     U::descaleS,  U::descaleDP, U::scaleS,    U::scaleDQ, U::scaleDK, U::scaleDV, U::scaleDP,
                                     U::amaxDQ,    U::amaxDK,    U::amaxDV,    U::amaxDP};
    EXPECT_EQ(declaredUids(*AttentionPlanRepository::makeBackwardGraph(d)), backward);
    EXPECT_EQ(boundUids(makeAutotuneBuffers(d, true, stream)), backward);
}

TEST_F(Fp8Attention, GraphsRefuseWhatTheFp8NodesCannotCarry) {
    CudnnAttentionDescriptor d = fp8Descriptor(fp8Cases[0]);

    // Banded masks, and (reachable only while probing) bias, dropout and paging, build no FP8 graph.
    const ScopedEnvironment probing("VEXA_EXPERIMENTAL_CUDNN_ATTENTION_SUPPORT_SURFACE", "1");
    // Each variant is a fresh copy of the valid descriptor with one feature changed, so a refusal
    // can be traced to that feature.
    CudnnAttentionDescriptor banded = d;
    banded.maskKind = AttentionMaskKind::SlidingWindow;
    banded.diagonalLeftBound = 2;
    try {
        AttentionPlanRepository::makeForwardGraph(banded);
        ADD_FAILURE() << "banded FP8 forward built";
    } catch (const std::invalid_argument &error) {
        EXPECT_EQ(std::string(error.what()),
                  "Invalid cuDNN attention descriptor: FP8 cuDNN SDPA currently supports no mask or causal mask in this wrapper");
    }
    CudnnAttentionDescriptor withDropout = d;
    withDropout.dropoutProbability = 0.1f;
    // Only the exception type is checked here, for both passes, so the wording of these refusals
    // may change freely.
    EXPECT_THROW(AttentionPlanRepository::makeForwardGraph(withDropout), std::invalid_argument);
    EXPECT_THROW(AttentionPlanRepository::makeBackwardGraph(withDropout), std::invalid_argument);
}

}  // namespace
