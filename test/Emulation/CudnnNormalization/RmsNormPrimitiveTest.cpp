// The RMS-norm primitive: the fused-activation names, the fusion's rules and key piece, selection
// without a stream sharing the preparation's key, forward (plain and with the fused SiLU) and
// backward numbers against a host reference, and the refusals of fused backward work.
#include "NormalizationTestSupport.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnRmsNorm.h"

#include <cmath>
#include <random>

using namespace VexaImplementation;
using namespace NormalizationTest;

namespace {

// Both spellings parse to one value that prints as swish, so keys and messages built from it do
// not depend on the spelling used. Parsing is case-sensitive, and printing a value outside the
// enumeration falls back to a word instead of throwing.
TEST(CudnnRmsNormFusedActivation, NamesParseAndPrint) {
    EXPECT_EQ(cudnnRmsNormFusedActivationFromString("none"), CudnnRmsNormFusedActivation::none);
    EXPECT_EQ(toString(cudnnRmsNormFusedActivationFromString("silu")), "swish");
    EXPECT_EQ(toString(cudnnRmsNormFusedActivationFromString("swish")), "swish");
    EXPECT_EQ(toString(static_cast<CudnnRmsNormFusedActivation>(7)), "unknown");
    expectInvalid([] { cudnnRmsNormFusedActivationFromString("SiLU"); },
                  "Invalid cuDNN RMSNorm fused activation: SiLU. Supported values are 'none' and 'swish'.");
}

// A descriptor that validateForward accepts with the fusion on: input, output and scale are all
// bf16, and training keeps its default of false. The tests change single fields of it to trigger
// one rule at a time.
CudnnRmsNormDescriptor swishDescriptor() {
    CudnnRmsNormDescriptor d;
    d.outerSize = 6;
    d.normalizedFeatureCount = 96;
    d.inputDataType = d.outputDataType = d.parameterDataType = DataType::BF16;
    d.fusedActivation = CudnnRmsNormFusedActivation::swish;
    return d;
}

TEST(CudnnRmsNormDescriptor, FusedSwishRulesAndKeys) {
    const std::string prefix = "Invalid cuDNN RMSNorm descriptor: ";
    CudnnRmsNormDescriptor d = swishDescriptor();
    EXPECT_NO_THROW(d.validateForward());
    expectInvalid([&] { d.validateBackward(); },
                  prefix + "fused activation backward is not supported; RMSNorm + SiLU fusion is an inference forward-only cuDNN Frontend path");
    // Each variant starts as a copy of the valid descriptor, so the message can only come from the
    // field changed here.
    CudnnRmsNormDescriptor training = d;
    training.training = true;
    expectInvalid([&] { training.validateForward(); },
                  prefix + "fused SWISH is inference-only because cuDNN Frontend only detects the RMSNorm + SiLU fusion when RMSNorm is in inference phase");
    CudnnRmsNormDescriptor half = d;
    half.inputDataType = DataType::FP16;
    expectInvalid([&] { half.validateForward(); },
                  prefix + "fused SWISH currently requires bf16 input, bf16 output, and bf16 scale parameters; got input fp16, output bf16, scale bf16");
    // The scale type allowed depends on the fusion: bf16 is demanded with it and refused without
    // it. Switching the fusion off therefore needs the second change to fp32 before the descriptor
    // can be used.
    CudnnRmsNormDescriptor plain = d;
    plain.fusedActivation = CudnnRmsNormFusedActivation::none;
    expectInvalid([&] { plain.validateForward(); }, prefix + "scale parameters are currently required to be fp32; got bf16");
    plain.parameterDataType = DataType::FP32;
    // The keys must differ wherever the prepared work differs. Here that is param, 24 for bf16
    // against 11 for fp32, and the fused piece; a key lacking either could hand a plain request
    // the fused selection.
    std::string fusedKey = d.cacheKey("forward", 0), plainKey = plain.cacheKey("forward", 0);
    EXPECT_EQ(fusedKey, "rmsnorm:forward:gpu=0:outer=6:hidden=96:in=24:out=24:param=24:compute=11:eps=1e-05:training=0:fused=swish:layout=contiguous");
    EXPECT_EQ(plainKey, "rmsnorm:forward:gpu=0:outer=6:hidden=96:in=24:out=24:param=11:compute=11:eps=1e-05:training=0:fused=none:layout=contiguous");
    EXPECT_THROW(CudnnRmsNorm::instance().backwardWorkspaceSizeInBytes(d, 0), std::invalid_argument);
}

// The selection cache is shared by the whole process, so it is emptied before each test; otherwise
// the count of one cached selection below would depend on which tests ran earlier.
class RmsNormPrimitive : public ::testing::Test {
protected:
    void SetUp() override { CudnnRmsNorm::clearSelectionCache(); }
    Stream stream{0};
    // The fixed seed repeats the same numbers in each run, and the framework builds a new fixture
    // for each test, so one test's draws do not shift another's.
    std::mt19937 random{23};
    // Draws from a range of width 2 centred on offset: 0.3 gives about -0.7 to 1.3, and 1.0 gives
    // 0 to 2.
    std::vector<double> values(size_t n, double offset) {
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        std::vector<double> v(n);
        for (auto &e : v) e = uniform(random) + offset;
        return v;
    }
};

TEST_F(RmsNormPrimitive, SelectionWithoutAStreamIsTheOnePreparationUses) {
    CudnnRmsNormDescriptor d;
    d.outerSize = 8;
    d.normalizedFeatureCount = 64;
    d.training = true;
    CudnnRmsNorm &norm = CudnnRmsNorm::instance();
    // Warming takes no stream and fills the cache. The size query and the preparation with a
    // stream must then find that same entry, which shows as an unchanged miss count, equal
    // workspace sizes and a single cached selection.
    norm.warmForward(d, 0);
    // Read after warming, so only misses caused by the next two calls count, whatever the counter
    // held before.
    const uint64_t misses = CudnnRmsNorm::selectionCacheMissCount();
    const uint64_t bytes = norm.forwardWorkspaceSizeInBytes(d, 0);
    CudnnRmsNormExecutablePlan plan = norm.prepareForward(d, stream);
    EXPECT_EQ(CudnnRmsNorm::selectionCacheMissCount(), misses);
    EXPECT_EQ(plan.executable.workspaceSize(), bytes);
    EXPECT_EQ(CudnnRmsNorm::cachedSelectionCount(), 1u);
}

TEST_F(RmsNormPrimitive, ForwardPlainAndFusedAndBackwardMatchTheHostReference) {
    const uint64_t rows = 5, hidden = 96;
    CudnnRmsNorm &norm = CudnnRmsNorm::instance();
    for (bool fused : {false, true}) {
        CudnnRmsNormDescriptor d = swishDescriptor();
        d.outerSize = rows;
        d.normalizedFeatureCount = hidden;
        // The plain pass uses fp32 and training, because only a training forward yields the
        // inverse variance that the backward half of this test consumes.
        if (!fused) {
            d.fusedActivation = CudnnRmsNormFusedActivation::none;
            d.inputDataType = d.outputDataType = DataType::FP32;
            d.parameterDataType = DataType::FP32;
            d.training = true;
        }
        CudnnRmsNormExecutablePlan plan = norm.prepareForward(d, stream);
        CudnnRmsNormForwardArgs f{gpuTensor(d.inputDataType, {rows, hidden}), gpuTensor(d.parameterDataType, {hidden}),
                                  gpuTensor(d.outputDataType, {rows, hidden}), std::nullopt};
        // One value per row, as each row is normalised by its own root mean square.
        if (d.training) f.invVariance = gpuTensor(DataType::FP32, {rows});
        upload(f.x, values(rows * hidden, 0.3));
        upload(f.scale, values(hidden, 1.0));
        // A plan may need no workspace at all; the minimum of one byte avoids creating an empty
        // tensor.
        std::optional<Tensor> workspace = gpuTensor(DataType::UINT8, {std::max<uint64_t>(plan.executable.workspaceSize(), 1)});
        norm.forward(plan, f, workspace, stream);
        stream.synchronize();
        // The inputs are read back too, so that the reference starts from the values the GPU
        // really used after rounding to bf16.
        const auto x = download(f.x), scale = download(f.scale), y = download(f.y);
        // bf16 carries only 8 significant bits, hence the much wider fused tolerance. The factor 1
        // + |expected| makes the bound absolute near zero and relative for large values: a fused
        // result of 2 may be off by 0.03 * 3 = 0.09.
        const double tol = fused ? 3e-2 : 1e-5;
        std::vector<double> inv(rows);
        for (uint64_t r = 0; r < rows; ++r) {
            double squares = 0;
            for (uint64_t i = 0; i < hidden; ++i) squares += x[r * hidden + i] * x[r * hidden + i];
            // The reciprocal root of the mean square, with epsilon inside the root so that a row
            // of zeros does not divide by zero. A row whose squares average 4 gives about 0.5.
            inv[r] = 1.0 / std::sqrt(squares / hidden + d.epsilon);
            for (uint64_t i = 0; i < hidden; ++i) {
                double expected = x[r * hidden + i] * inv[r] * scale[i];
                // SiLU is z times sigmoid(z), applied after the scale: z = 1 becomes 1 / (1 +
                // 0.368), about 0.731.
                if (fused) expected = expected / (1.0 + std::exp(-expected));
                ASSERT_NEAR(y[r * hidden + i], expected, tol * (1 + std::fabs(expected))) << (fused ? "fused" : "plain");
            }
        }
        // The fused pass must end here: it has no inverse variance, so the dereferences of
        // f.invVariance below would read an empty optional.
        if (fused) {
            expectInvalid([&] { norm.prepareBackward(d, stream); },
                          "Invalid cuDNN RMSNorm descriptor: fused activation backward is not supported; RMSNorm + SiLU "
                          "fusion is an inference forward-only cuDNN Frontend path");
            continue;
        }
        const auto savedInv = download(*f.invVariance);
        for (uint64_t r = 0; r < rows; ++r) ASSERT_NEAR(savedInv[r], inv[r], 1e-5 * inv[r]);
        // Only the copy loses its output tensor; f keeps its own, which the backward arguments
        // still need.
        CudnnRmsNormForwardArgs missing = f;
        missing.invVariance.reset();
        expectInvalid([&] { norm.forward(plan, missing, workspace, stream); },
                      "cuDNN RMSNorm forward training requires an invVariance output tensor.");

        CudnnRmsNormExecutablePlan backwardPlan = norm.prepareBackward(d, stream);
        // Backward reuses the forward's x, scale and inverse variance, so the forward must have
        // finished with these same tensors first.
        CudnnRmsNormBackwardArgs b{gpuTensor(DataType::FP32, {rows, hidden}), f.x, f.scale, *f.invVariance,
                                   gpuTensor(DataType::FP32, {rows, hidden}), gpuTensor(DataType::FP32, {hidden})};
        // Centred on zero, so the incoming gradients have both signs.
        upload(b.dy, values(rows * hidden, 0.0));
        std::optional<Tensor> backwardWorkspace =
            gpuTensor(DataType::UINT8, {std::max<uint64_t>(backwardPlan.executable.workspaceSize(), 1)});
        norm.backward(backwardPlan, b, backwardWorkspace, stream);
        stream.synchronize();
        const auto dy = download(b.dy), dx = download(b.dx), dscale = download(b.dscale);
        // With r the inverse root mean square and xhat = x * r, the output is scale * xhat. Since
        // r depends on the whole row, dx = r * (dy * scale - xhat * c), where c is the row mean of
        // dy * scale * xhat. For a row x = (1, 1) with unit scale, r = 1 and dy = (1, 0), c is 0.5
        // and dx is (0.5, -0.5).
        std::vector<double> refDscale(hidden, 0.0);
        for (uint64_t r = 0; r < rows; ++r) {
            double c = 0;
            for (uint64_t i = 0; i < hidden; ++i) {
                const double xhat = x[r * hidden + i] * savedInv[r];
                c += dy[r * hidden + i] * scale[i] * xhat;
                // All rows share one scale vector, so its gradient sums over the rows and can only
                // be checked after the outer loop.
                refDscale[i] += dy[r * hidden + i] * xhat;
            }
            c /= hidden;
            // A second pass over the row, because c must be complete before any element of dx can
            // be computed.
            for (uint64_t i = 0; i < hidden; ++i) {
                const double xhat = x[r * hidden + i] * savedInv[r];
                const double expected = savedInv[r] * (dy[r * hidden + i] * scale[i] - xhat * c);
                ASSERT_NEAR(dx[r * hidden + i], expected, 1e-4 * (1 + std::fabs(expected)));
            }
        }
        for (uint64_t i = 0; i < hidden; ++i) ASSERT_NEAR(dscale[i], refDscale[i], 1e-4 * (1 + std::fabs(refDscale[i])));
        // The arguments and workspace already served a forward run, so the refusal rests on the
        // plan's direction alone.
        expectInvalid([&] { norm.forward(backwardPlan, f, workspace, stream); },
                      "cuDNN RMSNorm forward requires a forward executable plan.");
    }
}

}  // namespace
