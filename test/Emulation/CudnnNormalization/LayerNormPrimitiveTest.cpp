// The layer-norm primitive: descriptor rules and cache keys, preparation through the selection cache,
// forward and backward numbers against a host reference in fp32, fp16 and bf16, and the refusals of
// runs with the wrong plan, tensors or workspace.
#include "NormalizationTestSupport.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnLayerNorm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

using namespace VexaImplementation;
using namespace NormalizationTest;

namespace {

// A valid starting point for the descriptor tests. Cases alter a fresh copy, so a refusal comes
// from the change and not from the base.
CudnnLayerNormDescriptor baseDescriptor() {
    CudnnLayerNormDescriptor d;
    d.outerSize = 4096;
    d.normalizedFeatureCount = 1024;
    d.inputDataType = DataType::FP16;
    d.outputDataType = DataType::FP16;
    d.training = true;
    d.name = "ln";
    return d;
}

// Each table entry breaks the base descriptor in one way and names the full message expected from
// validateForward.
TEST(CudnnLayerNormDescriptor, RulesAreCheckedInOrderWithTheirMessages) {
    const std::string prefix = "Invalid cuDNN LayerNorm descriptor: ";
    // Several entries sit at a numeric limit. 1 << 63 is one more than the largest int64, and 2^40
    // * 2^40 = 2^80 does not fit in uint64. NaN must fail like zero: it is not greater than 0, but
    // a test for epsilon <= 0 would let it through.
    const struct {
        std::function<void(CudnnLayerNormDescriptor &)> change;
        // The whole text, prefix included. The overflow message is the one entry without the
        // prefix.
        std::string message;
    } cases[] = {
        {[](auto &d) { d.outerSize = 0; }, prefix + "outerSize must be non-zero"},
        {[](auto &d) { d.normalizedFeatureCount = 1ull << 63; }, prefix + "normalizedFeatureCount is too large for cuDNN Frontend int64 dimensions"},
        {[](auto &d) { d.outerSize = 1ull << 40; d.normalizedFeatureCount = 1ull << 40; }, "cuDNN LayerNorm IO element count overflows uint64_t"},
        {[](auto &d) { d.layout.ioDims = CudnnNormalizationDims{4096, 1024, 1, 1}; },
         prefix + "explicit physical layout requires io/parameter/stats dimensions and strides together"},
        {[](auto &d) {
             // All six lists are present, so the rule that they come together is met and the zero
             // in the last stats dimension is what gets reported.
             d.layout = {CudnnNormalizationDims{4096, 1024, 1, 1}, CudnnNormalizationDims{1024, 1, 1, 1}, CudnnNormalizationDims{1, 1024, 1, 1},
                         CudnnNormalizationDims{1024, 1, 1, 1}, CudnnNormalizationDims{4096, 1, 1, 0}, CudnnNormalizationDims{1, 1, 1, 1}};
         },
         prefix + "stats dimensions must be positive"},
        {[](auto &d) {
             // The dimensions are positive but cover 4096 * 512 = 2097152 elements, half of the
             // 4096 * 1024 the sizes call for.
             d.layout = {CudnnNormalizationDims{4096, 512, 1, 1}, CudnnNormalizationDims{1024, 1, 1, 1}, CudnnNormalizationDims{1, 1024, 1, 1},
                         CudnnNormalizationDims{1024, 1, 1, 1}, CudnnNormalizationDims{4096, 1, 1, 1}, CudnnNormalizationDims{1, 1, 1, 1}};
         },
         prefix + "explicit IO dimensions do not match outerSize*normalizedFeatureCount"},
        {[](auto &d) { d.inputDataType = DataType::INT8; }, prefix + "inputDataType must be fp16, bf16, or fp32; got int8"},
        {[](auto &d) { d.outputDataType = DataType::FP64; }, prefix + "outputDataType must be fp16, bf16, or fp32; got fp64"},
        {[](auto &d) { d.parameterDataType = DataType::FP16; }, prefix + "scale/bias parameters are currently required to be fp32; got fp16"},
        {[](auto &d) { d.computeDataType = DataType::BF16; }, prefix + "computeDataType is currently required to be fp32; got bf16"},
        {[](auto &d) { d.epsilon = 0.0f; }, prefix + "epsilon must be > 0"},
        {[](auto &d) { d.epsilon = std::numeric_limits<float>::quiet_NaN(); }, prefix + "epsilon must be > 0"},
    };
    for (const auto &c : cases) {
        // A new base for each case keeps one change from leaking into the next.
        CudnnLayerNormDescriptor d = baseDescriptor();
        c.change(d);
        expectInvalid([&] { d.validateForward(); }, c.message);
    }
}

// The key decides which prepared selection is reused, so a field that changes the plan has to
// appear in it.
TEST(CudnnLayerNormDescriptor, CacheKeysSpellEverythingButTheName) {
    CudnnLayerNormDescriptor d = baseDescriptor();
    EXPECT_EQ(d.cacheKey("forward", 0),
              "layernorm:forward:gpu=0:outer=4096:hidden=1024:in=10:out=10:param=11:compute=11:eps=1e-05:training=1:layout=contiguous");
    // Two descriptors that differ only in name share a key, and so would share a cached selection.
    CudnnLayerNormDescriptor renamed = d;
    renamed.name = "other";
    EXPECT_EQ(renamed.cacheKey("forward", 0), d.cacheKey("forward", 0));
    // An explicit layout of the same sizes. The trailing dimensions are 1, so their strides of
    // 1024 never move to another element.
    d.layout = {CudnnNormalizationDims{4096, 1024, 1, 1}, CudnnNormalizationDims{1024, 1, 1024, 1024}, CudnnNormalizationDims{1, 1024, 1, 1},
                CudnnNormalizationDims{1024, 1, 1024, 1024}, CudnnNormalizationDims{4096, 1, 1, 1}, CudnnNormalizationDims{1, 1, 1, 1}};
    EXPECT_NO_THROW(d.validateForward());
    // With an explicit layout the six lists replace the word contiguous, in the order io,
    // parameter and stats, each as dimensions and then strides. The operation and the GPU number
    // change with the arguments.
    EXPECT_EQ(d.cacheKey("backward", 1),
              "layernorm:backward:gpu=1:outer=4096:hidden=1024:in=10:out=10:param=11:compute=11:eps=1e-05:training=1"
              ":iod=4096,1024,1,1:ios=1024,1,1024,1024:pd=1,1024,1,1:ps=1024,1,1024,1024:sd=4096,1,1,1:ss=1,1,1,1");
}

// The parameter is the input and output type. Scale, bias and statistics stay fp32 in every run.
class LayerNormPrimitive : public ::testing::TestWithParam<DataType> {
protected:
    // The selection cache outlives a single test, so it is emptied first. Without this the check
    // for exactly one cached selection could see entries of an earlier type.
    void SetUp() override { CudnnLayerNorm::clearSelectionCache(); }
    Stream stream{0};
};

// Covers the whole life of a plan: preparation through the cache, a forward run, a backward run on
// its statistics, and then refusals that reuse the same plans and tensors.
TEST_P(LayerNormPrimitive, ForwardAndBackwardMatchTheHostReference) {
    const DataType type = GetParam();
    // 130 is 4 * 32 + 2, so the row length is not a round block size, and nine rows differ clearly
    // from it.
    const uint64_t rows = 9, hidden = 130;
    CudnnLayerNormDescriptor d;
    d.outerSize = rows;
    d.normalizedFeatureCount = hidden;
    d.inputDataType = d.outputDataType = type;
    d.training = true;
    d.name = "test";
    // The counter is compared as a difference, so its starting value does not matter.
    const uint64_t missesBefore = CudnnLayerNorm::selectionCacheMissCount();
    CudnnLayerNorm &norm = CudnnLayerNorm::instance();
    CudnnLayerNormExecutablePlan forwardPlan = norm.prepareForward(d, stream);
    CudnnLayerNormExecutablePlan again = norm.prepareForward(d, stream);
    EXPECT_EQ(CudnnLayerNorm::selectionCacheMissCount(), missesBefore + 1);  // the second prepare hit the cache
    EXPECT_EQ(CudnnLayerNorm::cachedSelectionCount(), 1u);
    // Only the selection is shared. Each prepare still returns an executable with its own id.
    EXPECT_NE(again.executable.executableId(), forwardPlan.executable.executableId());

    std::mt19937 random(17);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    // Uniform values from [-1, 1) plus the offset, so scale is centred on 1 and x on 0.5. All
    // calls share one generator.
    auto values = [&](size_t n, double offset) {
        std::vector<double> v(n);
        for (auto &e : v) e = uniform(random) + offset;
        return v;
    };
    CudnnLayerNormForwardArgs f{gpuTensor(type, {rows, hidden}), gpuTensor(DataType::FP32, {hidden}),
                                gpuTensor(DataType::FP32, {hidden}), gpuTensor(type, {rows, hidden}),
                                gpuTensor(DataType::FP32, {rows}), gpuTensor(DataType::FP32, {rows})};
    upload(f.x, values(rows * hidden, 0.5));
    upload(f.scale, values(hidden, 1.0));
    upload(f.bias, values(hidden, 0.0));
    // A workspace size of zero is raised to one byte, so the tensor is never empty.
    std::optional<Tensor> workspace = gpuTensor(DataType::UINT8, {std::max<uint64_t>(forwardPlan.executable.workspaceSize(), 1)});
    norm.forward(forwardPlan, f, workspace, stream);
    stream.synchronize();

    // Reading x back matters most for fp16 and bf16, where the upload rounds it: the reference has
    // to start from the rounded values.
    const auto x = download(f.x), scale = download(f.scale), bias = download(f.bias), y = download(f.y);
    const auto mean = download(*f.mean), inv = download(*f.invVariance);
    // The bound follows the precision of the type. Near 1, neighbouring values are about 0.001
    // apart in fp16 and about 0.008 in bf16.
    const double tol = type == DataType::FP32 ? 1e-4 : type == DataType::FP16 ? 5e-3 : 3e-2;
    std::vector<double> refMean(rows), refInv(rows);
    for (uint64_t r = 0; r < rows; ++r) {
        double m = 0, v = 0;
        for (uint64_t i = 0; i < hidden; ++i) m += x[r * hidden + i];
        m /= hidden;
        for (uint64_t i = 0; i < hidden; ++i) v += (x[r * hidden + i] - m) * (x[r * hidden + i] - m);
        refMean[r] = m;
        // One over the standard deviation, with the variance taken over all 130 values and epsilon
        // inside the root.
        refInv[r] = 1.0 / std::sqrt(v / hidden + d.epsilon);
        ASSERT_NEAR(mean[r], m, 1e-5);
        ASSERT_NEAR(inv[r], refInv[r], 1e-4 * refInv[r]);
        for (uint64_t i = 0; i < hidden; ++i) {
            const double expected = (x[r * hidden + i] - m) * refInv[r] * scale[i] + bias[i];
            // The type's tolerance grows with the value: for fp16 an expected 3 may be off by
            // 0.02.
            ASSERT_NEAR(y[r * hidden + i], expected, tol * (1 + std::fabs(expected)));
        }
    }

    CudnnLayerNormExecutablePlan backwardPlan = norm.prepareBackward(d, stream);
    // The gradient dy has the shape and type of y. The statistics are the tensors the forward run
    // filled, so the order forward, then backward is required.
    CudnnLayerNormBackwardArgs b{gpuTensor(type, {rows, hidden}), f.x, f.scale, *f.mean, *f.invVariance,
                                 gpuTensor(type, {rows, hidden}), gpuTensor(DataType::FP32, {hidden}), gpuTensor(DataType::FP32, {hidden})};
    upload(b.dy, values(rows * hidden, 0.0));
    std::optional<Tensor> backwardWorkspace = gpuTensor(DataType::UINT8, {std::max<uint64_t>(backwardPlan.executable.workspaceSize(), 1)});
    norm.backward(backwardPlan, b, backwardWorkspace, stream);
    stream.synchronize();
    const auto dy = download(b.dy), dx = download(b.dx), dscale = download(b.dscale), dbias = download(b.dbias);
    std::vector<double> refDscale(hidden, 0.0), refDbias(hidden, 0.0);
    for (uint64_t r = 0; r < rows; ++r) {
        double a = 0, c = 0;
        for (uint64_t i = 0; i < hidden; ++i) {
            // The device's own statistics are used, matching what the backward run reads.
            const double xhat = (x[r * hidden + i] - mean[r]) * inv[r], g = dy[r * hidden + i];
            // a and c are row totals, of the scaled gradient and of its product with xhat. The
            // second loop needs both complete.
            a += g * scale[i];
            c += g * scale[i] * xhat;
            // One scale and bias row serves all nine rows, so their gradients add up over the
            // rows.
            refDscale[i] += g * xhat;
            refDbias[i] += g;
        }
        for (uint64_t i = 0; i < hidden; ++i) {
            const double xhat = (x[r * hidden + i] - mean[r]) * inv[r];
            // Removes from the scaled gradient its mean and its component along xhat. For a row of
            // two with xhat = {-1, 1}, inv and scale 1 and dy = {1, 0}, a is 1 and c is -1, and
            // both results are 0.
            const double expected = inv[r] * (dy[r * hidden + i] * scale[i] - a / hidden - xhat * c / hidden);
            // Four times the forward bound, which for fp16 is 0.02 at an expected value of zero.
            ASSERT_NEAR(dx[r * hidden + i], expected, 4 * tol * (1 + std::fabs(expected)));
        }
    }
    for (uint64_t i = 0; i < hidden; ++i) {
        // These gradients are fp32 tensors in every case, so one tolerance serves all three types.
        ASSERT_NEAR(dscale[i], refDscale[i], 1e-3 * (1 + std::fabs(refDscale[i])));
        ASSERT_NEAR(dbias[i], refDbias[i], 1e-3 * (1 + std::fabs(refDbias[i])));
    }

    // Runs with the wrong plan, missing statistics, wrong tensors or no workspace are refused.
    expectInvalid([&] { norm.backward(forwardPlan, b, backwardWorkspace, stream); },
                  "cuDNN LayerNorm backward requires a backward executable plan.");
    // The mirror of the check above: a plan remembers its direction and is refused by the other
    // call.
    expectInvalid([&] { norm.forward(backwardPlan, f, workspace, stream); },
                  "cuDNN LayerNorm forward requires a forward executable plan.");
    CudnnLayerNormForwardArgs noStats = f;
    // Dropping mean alone is enough for the refusal, because this plan was prepared for training.
    noStats.mean.reset();
    expectInvalid([&] { norm.forward(forwardPlan, noStats, workspace, stream); },
                  "cuDNN LayerNorm forward training requires mean and invVariance output tensors.");
    CudnnLayerNormForwardArgs wrongScale = f;
    wrongScale.scale = gpuTensor(DataType::FP32, {hidden + 1});
    expectInvalid([&] { norm.forward(forwardPlan, wrongScale, workspace, stream); },
                  "cuDNN LayerNorm tensor 'scale' element-count mismatch. Expected 130, got 131.");
    CudnnLayerNormForwardArgs wrongType = f;
    // The shape is right and only the type is wrong. The choice flips with the parameter, so it
    // never matches the type under test.
    wrongType.y = gpuTensor(type == DataType::FP32 ? DataType::FP16 : DataType::FP32, {rows, hidden});
    EXPECT_THROW(norm.forward(forwardPlan, wrongType, workspace, stream), std::invalid_argument);
    CudnnLayerNormForwardArgs onHost = f;
    // Same shape and type as the valid x; only the placement differs.
    onHost.x = Tensor(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(type, {rows, hidden}));
    expectInvalid([&] { norm.forward(forwardPlan, onHost, workspace, stream); }, "cuDNN LayerNorm tensor 'x' must be a GPU tensor.");
    // A plan that needs no workspace has no reason to refuse a missing one, so the check applies
    // only when the size is above zero.
    if (forwardPlan.executable.workspaceSize() > 0) {
        std::optional<Tensor> none;
        EXPECT_THROW(norm.forward(forwardPlan, f, none, stream), std::invalid_argument);
    }
}

INSTANTIATE_TEST_SUITE_P(Types, LayerNormPrimitive, ::testing::Values(DataType::FP32, DataType::FP16, DataType::BF16));

}  // namespace
