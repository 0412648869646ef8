// Convolution graphs end to end: selection keys, tensor types and the diagnostics switch; autotuning
// of forward, backward-data and backward-filter graphs (2-D and 3-D, groups, stride, dilation) whose
// winner passes the independent reference; a faulty engine rejected for the next; preparation
// through the cache and execution.
#include "Utilities/TensorOperations/DeepLearning/CudnnConvolution/CudnnConvolutionSelection.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnConvolution/WithFrontend/CudnnConvolutionTensors.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <VexaEmulation/TestHooks.h>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace VexaImplementation;
namespace fe = cudnn_frontend;

namespace {

// Device 0 holds the tensors here and is also the placement passed to autotuning and preparation.
const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);

Tensor gpuTensor(DataType type, std::vector<uint64_t> dims) { return Tensor(gpu, TensorDescriptor(type, dims)); }

// The bindings are given in uid order 3, 1, 2 but the expected key lists them 1, 2, 3. The flag
// marking the output has no part in the key text.
TEST(ConvolutionSelectionKey, SortsBindingsAndSpellsEveryPiece) {
    Stream stream(0);
    std::vector<FrontendConvolutionAutotuneBinding> bindings{{3, gpuTensor(DataType::FP16, {1, 4, 6, 6}), true},
                                                             {1, gpuTensor(DataType::FP16, {1, 2, 8, 8}), false},
                                                             {2, gpuTensor(DataType::FP16, {4, 2, 3, 3}), false}};
    const std::string key = frontendConvolutionSelectionCacheKey(stream, ConvolutionKernelValidationKind::Forward, false, 1,
                                                                 DataType::FP32, {1, 1}, {1, 1}, {}, {0, 0}, true, bindings);
    // The cuDNN version is read at run time, while the kind and data types are spelled as fixed
    // numbers, such as 10 for FP16 and 11 for FP32. Renumbering those enums therefore changes
    // every key and fails here. The empty pre-padding list gives "pre=;" and {0, 0} gives
    // "post=0,0;".
    EXPECT_EQ(key, "cudnn_frontend_convolution:v1;gpu=0;cudnn=" + std::to_string(cudnnGetVersion()) +
                       ";kind=0;rank=4;groups=1;compute=11;deterministic=1;stride=1,1;dilation=1,1;pre=;post=0,0;"
                       "uid=1:dtype=10:dims=1,2,8,8;uid=2:dtype=10:dims=4,2,3,3;uid=3:dtype=10:dims=1,4,6,6;");
    // The order becomes 2, 1, 3, and the key must stay the same.
    std::swap(bindings[0], bindings[2]);
    EXPECT_EQ(frontendConvolutionSelectionCacheKey(stream, ConvolutionKernelValidationKind::Forward, false, 1, DataType::FP32,
                                                   {1, 1}, {1, 1}, {}, {0, 0}, true, bindings),
              key);
    EXPECT_EQ(toFrontendDataType(DataType::TF32), fe::DataType_t::FLOAT);
    EXPECT_THROW(toFrontendDataType(DataType::UINT16), std::runtime_error);
    // 1 << 63 is one more than the largest int64_t, so it must throw instead of turning into a
    // negative size.
    EXPECT_THROW(toFrontendInt64Vector({1ull << 63}, "x"), std::runtime_error);
}

TEST(ConvolutionDiagnostics, ReadTheSwitchOnEveryCall) {
    const struct {
        const char *value;
        bool enabled, verbose;
    } cases[] = {{"0", false, false}, {"1", true, false}, {"full", true, true}, {"", false, false}, {"VERBOSE", true, true}};
    // The rows run in one process, so a switch that was read once and remembered would fail at the
    // second row. Verbose comes with enabled in each row where it is set, while "1" enables
    // without it.
    for (const auto &c : cases) {
        setenv("VEXA_CONVOLUTION_DIAGNOSTICS", c.value, 1);
        EXPECT_EQ(vexaConvolutionDiagnosticsEnabled(), c.enabled) << c.value;
        EXPECT_EQ(vexaConvolutionDiagnosticsVerbose(), c.verbose) << c.value;
    }
    // An unset variable must read as off, just like "0" and the empty string, and later tests
    // start without the setting.
    unsetenv("VEXA_CONVOLUTION_DIAGNOSTICS");
    EXPECT_FALSE(vexaConvolutionDiagnosticsEnabled());
}

/// One convolution problem of any direction, its graph factory, bindings and validation.
struct ConvolutionProblem {
    ConvolutionKernelValidationKind kind;
    // These are the forward shapes whatever the kind: x is batch, channels, spatial sizes; w is
    // output channels, input channels per group, kernel sizes; y is the forward result. The kind
    // only decides which of the three is computed.
    std::vector<uint64_t> x, w, y;
    // One entry per spatial dimension, so two for 2-D and three for 3-D. Padding is the same on
    // both sides.
    std::vector<int64_t> padding, stride, dilation;
    DataType type;

    std::vector<FrontendConvolutionAutotuneBinding> bindings() const {
        using K = ConvolutionKernelValidationKind;
        // Uid 3 is the computed tensor for each kind and alone carries the output flag. The uids
        // must agree with those in factory() and validation(), since they are what ties a tensor
        // to its place in the graph.
        return {{1, gpuTensor(type, kind == K::BackwardData ? y : x), false},
                {2, gpuTensor(type, kind == K::BackwardFilter ? y : w), false},
                {3, gpuTensor(type, kind == K::Forward ? y : kind == K::BackwardData ? x : w), true}};
    }
    CudnnFrontendGraphFactory factory() const {
        // The lambda holds its own copy, so the factory stays usable after this problem is gone.
        // Each call builds a new graph.
        ConvolutionProblem p = *this;
        return [p]() {
            using K = ConvolutionKernelValidationKind;
            auto graph = std::make_shared<fe::graph::Graph>();
            // Inputs and outputs use the problem's type, but the arithmetic is in float, matching
            // the FP32 compute type passed by autotune().
            graph->set_io_data_type(toFrontendDataType(p.type)).set_compute_data_type(fe::DataType_t::FLOAT);
            std::shared_ptr<fe::graph::Tensor_attributes> out;
            if (p.kind == K::Forward) {
                out = graph->conv_fprop(createFrontendConvolutionTensor(*graph, "x", 1, p.x, p.type),
                                        createFrontendConvolutionTensor(*graph, "w", 2, p.w, p.type),
                                        fe::graph::Conv_fprop_attributes().set_padding(p.padding).set_stride(p.stride).set_dilation(p.dilation));
                setFrontendConvolutionOutputTensor(out, "y", 3, p.y, p.type);
            } else if (p.kind == K::BackwardData) {
                out = graph->conv_dgrad(createFrontendConvolutionTensor(*graph, "dy", 1, p.y, p.type),
                                        createFrontendConvolutionTensor(*graph, "w", 2, p.w, p.type),
                                        fe::graph::Conv_dgrad_attributes().set_padding(p.padding).set_stride(p.stride).set_dilation(p.dilation));
                // The shape has to be stated because a strided convolution does not determine its
                // input size: with stride 2, kernel 3 and padding 1, both 9 and 10 give an output
                // of 5.
                setFrontendConvolutionOutputTensor(out, "dx", 3, p.x, p.type);
            } else {
                // conv_wgrad takes the gradient first and the input second, the reverse of their
                // uids. Swapping the uids to follow the argument order would break the match with
                // bindings().
                out = graph->conv_wgrad(createFrontendConvolutionTensor(*graph, "dy", 2, p.y, p.type),
                                        createFrontendConvolutionTensor(*graph, "x", 1, p.x, p.type),
                                        fe::graph::Conv_wgrad_attributes().set_padding(p.padding).set_stride(p.stride).set_dilation(p.dilation));
                setFrontendConvolutionOutputTensor(out, "dw", 3, p.w, p.type);
            }
            return graph;
        };
    }
    FrontendConvolutionCorrectnessValidation validation() const {
        using K = ConvolutionKernelValidationKind;
        FrontendConvolutionCorrectnessValidation v;
        v.spec.kind = kind;
        v.spec.three_dimensional = x.size() == 5;
        // w[1] counts channels per group, so x with 4 channels and w[1] = 2 gives 2 groups.
        v.spec.groups = x[1] / w[1];
        // The spec has three spatial slots and a 2-D problem fills the last two. With two spatial
        // sizes skip is 1, so padding {0, 1} goes to slots 1 and 2 and slot 0 keeps its default.
        const size_t spatial = x.size() - 2, skip = 3 - spatial;
        for (size_t i = 0; i < spatial; ++i) {
            v.spec.padding[skip + i] = static_cast<int32_t>(padding[i]);
            v.spec.stride[skip + i] = static_cast<int32_t>(stride[i]);
            v.spec.dilation[skip + i] = static_cast<int32_t>(dilation[i]);
        }
        // Uid 1 is x (dy for backward data), 2 is w (dy for backward filter), 3 the output.
        if (kind == K::Forward) v.lhsUid = 1, v.rhsUid = 2;
        // For backward data the filter is the left operand and the gradient the right, so the uids
        // are crossed compared with the other two kinds.
        if (kind == K::BackwardData) v.lhsUid = 2, v.rhsUid = 1;
        if (kind == K::BackwardFilter) v.lhsUid = 1, v.rhsUid = 2;
        v.outputUid = 3;
        return v;
    }
    // Throws std::runtime_error when no candidate survives. The name "Test convolution" reappears
    // in the messages checked below.
    CudnnFrontendPlanSelection autotune(Stream stream, bool deterministic) const {
        return autotuneFrontendConvolutionSelection(stream, bindings(), gpu, "Test convolution", factory(), deterministic,
                                                    DataType::FP32, type, type, validation());
    }
};

// Engine faults are set through free functions and outlive a fixture object, so they are cleared
// on both sides of each case; otherwise a fault from one problem would change the winner of the
// next.
class ConvolutionAutotune : public ::testing::TestWithParam<ConvolutionProblem> {
protected:
    void SetUp() override { VexaEmulation::clearFrontendEngineFaults(); }
    void TearDown() override { VexaEmulation::clearFrontendEngineFaults(); }
    Stream stream{0};
};

TEST_P(ConvolutionAutotune, SelectsAValidatedCandidateAndRejectsAFaultyEngine) {
    const ConvolutionProblem problem = GetParam();
    const CudnnFrontendPlanSelection chosen = problem.autotune(stream, false);
    // The fault goes to whichever engine won, so no engine id is assumed. The second run must then
    // reject it and still find another; each problem therefore needs at least two working engines,
    // or autotune() throws.
    VexaEmulation::setFrontendEngineFault(chosen.engineId(), VexaEmulation::FrontendEngineFault::WrongResults);
    const CudnnFrontendPlanSelection next = problem.autotune(stream, false);
    EXPECT_NE(next.engineId(), chosen.engineId());
}

// The shapes must agree with each other. Forward: (9 + 2 - 3) / 2 + 1 = 5, with 4 / 2 = 2 groups.
// Backward data: dilation 2 stretches the kernel height to 5, so 8 - 5 + 1 = 4, and the width is 7
// + 2 - 3 + 1 = 7. Backward filter: padding 1 with kernel 3 keeps 6x5x5, again in 2 groups.
INSTANTIATE_TEST_SUITE_P(
    Directions, ConvolutionAutotune,
    ::testing::Values(
        ConvolutionProblem{ConvolutionKernelValidationKind::Forward, {2, 4, 9, 9}, {6, 2, 3, 3}, {2, 6, 5, 5}, {1, 1}, {2, 2}, {1, 1}, DataType::FP16},
        ConvolutionProblem{ConvolutionKernelValidationKind::BackwardData, {1, 3, 8, 7}, {4, 3, 3, 3}, {1, 4, 4, 7}, {0, 1}, {1, 1}, {2, 1}, DataType::FP32},
        ConvolutionProblem{ConvolutionKernelValidationKind::BackwardFilter, {1, 4, 6, 5, 5}, {2, 2, 3, 3, 3}, {1, 2, 6, 5, 5}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, DataType::BF16}));

TEST(ConvolutionAutotuneFailures, EveryCandidateWrongIsAnErrorNamingTheRejections) {
    VexaEmulation::clearFrontendEngineFaults();
    // These ids must cover each engine offered for this problem. One left without a fault would
    // pass validation, and the call would return instead of throwing.
    for (int64_t engine : {0, 4, 9}) VexaEmulation::setFrontendEngineFault(engine, VexaEmulation::FrontendEngineFault::WrongResults);
    const ConvolutionProblem problem{ConvolutionKernelValidationKind::Forward, {1, 2, 5, 5}, {2, 2, 3, 3}, {1, 2, 3, 3}, {0, 0}, {1, 1}, {1, 1}, DataType::FP32};
    try {
        problem.autotune(Stream(0), false);
        // Reached only if nothing was thrown. It records a failure without leaving the test, so
        // the second half and the final clearing still run.
        ADD_FAILURE();
    } catch (const std::runtime_error &error) {
        const std::string text = error.what();
        // rfind with position 0 can match only at the start, so this checks a prefix. The plan
        // details after it vary and are not compared.
        EXPECT_EQ(text.rfind("cuDNN Frontend Test convolution autotune found no candidate that passed Vexa's independent "
                             "full-output correctness validation. Rejections: [plan=", 0), 0u) << text;
        EXPECT_NE(text.find("=> independent reference mismatch: "), std::string::npos) << text;
    }
    // The new fault takes the place of the wrong results on the same engines. Nothing can be
    // built, so nothing reaches timing or validation, and a different message without rejections
    // is expected.
    for (int64_t engine : {0, 4, 9}) VexaEmulation::setFrontendEngineFault(engine, VexaEmulation::FrontendEngineFault::FailsToBuild);
    try {
        problem.autotune(Stream(0), false);
        ADD_FAILURE();
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()), "cuDNN Frontend Test convolution autotune could not time any runnable candidate.");
    }
    VexaEmulation::clearFrontendEngineFaults();
}

TEST(ConvolutionExecutable, PreparesThroughTheCacheAndExecutesTheSelection) {
    VexaEmulation::clearFrontendEngineFaults();
    // The count of one selection below holds only if the cache starts empty.
    clearCudnnFrontendConvolutionSelectionCacheForTests();
    Stream stream(0);
    const ConvolutionProblem problem{ConvolutionKernelValidationKind::Forward, {1, 1, 4, 4}, {1, 1, 2, 2}, {1, 1, 3, 3}, {0, 0}, {1, 1}, {1, 1}, DataType::FP32};
    const auto bindings = problem.bindings();
    // The key is built by the caller, so its arguments must describe the same problem as the
    // factory and validation passed below, including the deterministic flag.
    const std::string key = frontendConvolutionSelectionCacheKey(stream, problem.kind, false, 1, DataType::FP32, problem.stride,
                                                                 problem.dilation, problem.padding, problem.padding, true, bindings);
    BuiltConvolution built, again;
    // Both targets use one key, so the second preparation must add no selection. The executable
    // ids still differ: what is shared is the choice of plan, not the built executable.
    for (BuiltConvolution *target : {&built, &again})
        prepareFrontendConvolutionExecutable(*target, stream, key, bindings, gpu, "Test convolution", problem.factory(), true,
                                             DataType::FP32, DataType::FP32, DataType::FP32, problem.validation());
    EXPECT_EQ(frontendConvolutionSelectionCache().missCount() >= 1, true);
    EXPECT_EQ(frontendConvolutionSelectionCache().cachedSelectionCount(), 1u);
    EXPECT_NE(built.executable->executableId(), again.executable->executableId());

    // x = 0..15 in a 4x4 plane, w = [[1, 0], [0, 1]]: y[i][j] = x[i][j] + x[i+1][j+1].
    std::vector<float> x(16), w{1, 0, 0, 1}, y(9, -1.0f);
    // For example y[0][0] = 0 + 5 = 5 and y[2][2] = 10 + 15 = 25. The -1 that fills y beforehand
    // is not a possible result, so an output that was never copied back is noticed.
    for (int i = 0; i < 16; ++i) x[i] = static_cast<float>(i);
    Tensor dX = gpuTensor(DataType::FP32, problem.x), dW = gpuTensor(DataType::FP32, problem.w), dY = gpuTensor(DataType::FP32, problem.y);
    // Sizes are in bytes: 64 for 16 floats of x, 16 for 4 of w, and 36 for 9 of y.
    ASSERT_EQ(cudaMemcpy(dX.getMemPtr<void>(), x.data(), 64, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(dW.getMemPtr<void>(), w.data(), 16, cudaMemcpyHostToDevice), cudaSuccess);
    std::optional<Tensor> workspace;
    // A plan may need no scratch memory, and then the optional stays empty. The size is in bytes,
    // hence UINT8.
    if (built.workspaceSize > 0) workspace = gpuTensor(DataType::UINT8, {built.workspaceSize});
    executeFrontendConvolutionGraph(built, stream, {{1, dX.getMemPtr<void>()}, {2, dW.getMemPtr<void>()}, {3, dY.getMemPtr<void>()}},
                                    workspace, "Test convolution");
    // The graph runs asynchronously on the stream, so the result must be waited for before it is
    // copied to the host.
    stream.synchronize();
    ASSERT_EQ(cudaMemcpy(y.data(), dY.getMemPtr<void>(), 36, cudaMemcpyDeviceToHost), cudaSuccess);
    // Rows are 3 wide in y and 4 wide in x: for i = j = 1, y[4] = x[5] + x[10] = 15. Small whole
    // numbers are exact in float, so plain equality is enough.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(y[i * 3 + j], x[i * 4 + j] + x[(i + 1) * 4 + j + 1]);
}

}  // namespace
