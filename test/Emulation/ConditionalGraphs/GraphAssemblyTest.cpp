// Recording stamped plans into an existing CUDA graph: node queries, the capture of one body and its
// clean-up, and the runtime-scalar bindings of fused kernels and matmul coefficients.
#include "ConditionalTestSupport.h"

#include "Emulation/StampedExecutionPlan/PlanTestSupport.h"
#include "Support/ThrownText.h"
#include "Utilities/CudaDriver/CudaGraph.h"
#include "Utilities/Expression/StampedEquation/ConditionalGraphAssembly.h"
#include "Utilities/Expression/StampedEquation/StampedEquation.h"
#include "Utilities/TensorOperations/Scalar/MatmulScalarKernel.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

/// A graph destroyed at the end of the test.
struct OwnedGraph {
    cudaGraph_t graph = nullptr;
    // A constructor cannot return early through ASSERT_EQ, so a failed creation is only recorded
    // here and graph stays null, which the destructor tolerates.
    OwnedGraph() { EXPECT_EQ(cudaGraphCreate(&graph, 0), cudaSuccess); }
    ~OwnedGraph() {
        if (graph != nullptr)
            cudaGraphDestroy(graph);
    }
    /// Hands the graph to an executable that keeps it.
    CudaGraphExecutable instantiate() {
        // Afterwards owned.graph is null, so node queries and further captures have to come before
        // this call. Clearing the pointer also keeps the destructor from destroying a graph it has
        // handed over.
        CudaGraph wrapped(graph, 0, false);
        graph = nullptr;
        return wrapped.instantiate(true);
    }
};

// Any status other than None counts as capturing, including a capture that the runtime has
// invalidated but nobody has ended yet. That is the state a failed body could leave behind, so the
// checks below would notice it.
bool capturing(const Stream &stream) {
    cudaStreamCaptureStatus status{};
    EXPECT_EQ(cudaStreamIsCapturing(stream.getStream(), &status), cudaSuccess);
    return status != cudaStreamCaptureStatusNone;
}

TEST(ConditionalGraphAssembly, NodeQueriesAndTheNewKernelNode) {
    OwnedGraph owned;
    Stream stream(0);
    EXPECT_TRUE(graphNodes(owned.graph).empty());
    EXPECT_TRUE(graphLeafNodes(owned.graph).empty());

    // Both elements start at zero and each is written by its own kernel, so the final read shows
    // whether both captures took part in the launch.
    Tensor target = VexaTest::floats({0.0f, 0.0f});
    float *first = target.getMemPtr<float>();
    // The first capture into an empty graph has no dependencies; the second depends on it.
    captureIntoExistingGraph(owned.graph, stream, {}, [&] { launchWriteFp32DeviceScalar(first, 1.0f, stream); });
    const std::vector<cudaGraphNode_t> afterOne = graphNodes(owned.graph);
    ASSERT_EQ(afterOne.size(), 1u);
    EXPECT_EQ(uniqueNewKernelNode(owned.graph, {}), afterOne[0]);
    // Passing the first kernel node as the dependency chains the new work behind it. Inside the
    // body the stream order puts the memset before the second kernel, so the graph becomes one
    // line of kernel, memset, kernel with a single leaf.
    captureIntoExistingGraph(owned.graph, stream, afterOne, [&] {
        ASSERT_EQ(cudaMemsetAsync(first + 1, 0, 4, stream.getStream()), cudaSuccess);
        launchWriteFp32DeviceScalar(first + 1, 2.0f, stream);
    });
    const std::vector<cudaGraphNode_t> all = graphNodes(owned.graph);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(graphLeafNodes(owned.graph), std::vector<cudaGraphNode_t>{all[2]});
    // A memset beside one kernel still identifies the kernel.
    EXPECT_EQ(uniqueNewKernelNode(owned.graph, afterOne), all[2]);
    // The second argument lists the nodes known before a capture, and only nodes outside it count
    // as new. With an empty list both kernels are new and the choice is ambiguous; with the full
    // list none is new. Both cases throw instead of returning some node.
    EXPECT_EQ(thrownText([&] { uniqueNewKernelNode(owned.graph, {}); }),
              "Conditional runtime scalar capture produced multiple kernel nodes for one scalar-bound stage.");
    EXPECT_EQ(thrownText([&] { uniqueNewKernelNode(owned.graph, all); }),
              "Conditional runtime scalar capture did not produce a CUDA kernel node.");

    // The launch comes last because instantiating takes the graph away from owned. The expected 2
    // in the second element also proves the order: a memset running after its kernel would leave 0
    // there.
    CudaGraphExecutable executable = owned.instantiate();
    executable.launch(stream);
    EXPECT_EQ(VexaTest::readTensor<float>(target), (std::vector<float>{1.0f, 2.0f}));
}

TEST(ConditionalGraphAssembly, AFailedBodyLeavesTheStreamOutOfCapture) {
    OwnedGraph owned;
    Stream stream(0);
    Tensor target = VexaTest::floats({0.0f});
    float *value = target.getMemPtr<float>();
    EXPECT_EQ(thrownText([&] {
                  // The kernel launch is recorded before the throw, so the body fails with a
                  // capture open and work already in it. The helper has to end the capture and
                  // still pass the body's own exception on, whose text is compared.
                  captureIntoExistingGraph(owned.graph, stream, {}, [&] {
                      launchWriteFp32DeviceScalar(value, 3.0f, stream);
                      throw std::runtime_error("body failed");
                  });
              }),
              "body failed");
    EXPECT_FALSE(capturing(stream));
    // The clean-up must not leave a pending CUDA error either, since a later cudaGetLastError
    // would report it against an unrelated call.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    // A capture the runtime invalidated ends in an error, and the stream still leaves capture mode.
    const std::string invalidated = thrownText([&] {
        // Synchronizing a stream is not allowed while it captures and invalidates the capture. The
        // call's own status is dropped on purpose: the error under test is the one raised when the
        // capture is ended.
        captureIntoExistingGraph(owned.graph, stream, graphLeafNodes(owned.graph),
                                 [&] { (void)cudaStreamSynchronize(stream.getStream()); });
    });
    // Only the front of the message is compared, because the runtime's error description follows
    // it.
    EXPECT_NE(invalidated.find("cudaStreamEndCapture(capture_stream.getStream(), &captured_graph) failed with"),
              std::string::npos)
        << invalidated;
    EXPECT_FALSE(capturing(stream));
    (void)cudaGetLastError();
    // The nodes appended before the failures stay and the graph takes further captures.
    captureIntoExistingGraph(owned.graph, stream, graphLeafNodes(owned.graph),
                             [&] { launchWriteFp32DeviceScalar(value, 4.0f, stream); });
    // One node comes from the body that threw and one from the last capture; the invalidated
    // capture added none.
    EXPECT_EQ(graphNodes(owned.graph).size(), 2u);
    CudaGraphExecutable executable = owned.instantiate();
    executable.launch(stream);
    // Both kernels write the same float, first 3 and then 4. The last capture depends on the
    // leaves present before it, so its value must be the one that remains.
    EXPECT_EQ(VexaTest::readScalar(target), 4.0f);
}

TEST(ConditionalGraphAssembly, FusedKernelScalarsArePatchedBeforeEachLaunch) {
    Stream stream(0);
    const Expression x = Expression::input("x");
    const Tensor xt = VexaTest::floats({1.0f, 2.0f, 3.0f});
    // Two scalars of one kernel: one binding, two arguments in input order.
    const auto plan = VexaTest::stampedPlan(
        {{"y", x * Expression::runtimeScalar("a") + Expression::runtimeScalar("b")}}, {{"x", xt}}, stream);
    // The product and the sum fuse into one kernel stage, which is why a single binding carrying
    // two arguments is expected below.
    ASSERT_EQ(plan->getStages().size(), 1u);
    OwnedGraph owned;
    ConditionalRuntimeScalarBindings bindings;
    // The graph was empty and the given frontier is empty too, so the leaves returned for this
    // plan must be the leaves of the whole graph.
    const std::vector<cudaGraphNode_t> leaves = appendPlanSequentiallyIntoGraph(*plan, owned.graph, stream, bindings, {});
    EXPECT_EQ(leaves, graphLeafNodes(owned.graph));
    ASSERT_EQ(bindings.size(), 1u);
    const detail::ConditionalRuntimeScalarKernelBinding &binding = bindings[0];
    EXPECT_TRUE(binding.usesDriverApi);
    ASSERT_EQ(binding.arguments.size(), 2u);
    std::vector<std::string> names;
    for (const auto &argument : binding.arguments) {
        names.push_back(argument.runtimeScalarName);
        // The expression uses both scalars as they are, so the value supplied at launch reaches
        // the kernel with factor 1. The matmul test below covers a factor other than 1.
        EXPECT_EQ(argument.scale, 1.0f);
    }
    // kernelParamIndex counts in the order of the kernel's input names, so looking the index up
    // there must return the scalar's own name. An index off by one would patch the pointer or
    // scalar next to it.
    const std::vector<std::string> &inputNames = plan->getStages()[0].kernel->getInputNames();
    EXPECT_EQ(names[0], inputNames.at(binding.arguments[0].kernelParamIndex));
    EXPECT_EQ(names[1], inputNames.at(binding.arguments[1].kernelParamIndex));
    EXPECT_LT(binding.arguments[0].kernelParamIndex, binding.arguments[1].kernelParamIndex);
    // The binding keeps an entry for every kernel argument, not just for the two scalars, because
    // updating a CUDA kernel node takes the complete parameter list.
    EXPECT_EQ(binding.capturedKernelParams.size(), fusedKernelArgumentCount(*plan->getStages()[0].kernel));

    CudaGraphExecutable executable = owned.instantiate();
    const Tensor y = plan->getOutputs().at("y");
    // The same executable is launched twice with new scalars and no new capture. For a = 2 and b =
    // 1 the inputs 1, 2, 3 give 3, 5, 7; for a = -1 and b = 0.5 they give -0.5, -1.5, -2.5. All of
    // these are exact in fp32, so plain equality works.
    for (const auto &[a, b] : {std::pair{2.0f, 1.0f}, std::pair{-1.0f, 0.5f}}) {
        applyConditionalRuntimeScalarBindings(bindings, {{"a", a}, {"b", b}}, executable);
        executable.launch(stream);
        EXPECT_EQ(VexaTest::readTensor<float>(y), (std::vector<float>{a + b, 2 * a + b, 3 * a + b})) << a;
        EXPECT_EQ(bindings[0].scalarValues.size(), 2u);
    }
    // a is supplied and b is not, so the message has to name the scalar that is lacking.
    EXPECT_EQ(thrownText([&] { applyConditionalRuntimeScalarBindings(bindings, {{"a", 1.0f}}, executable); }),
              "Missing value for conditional runtime scalar kernel binding: b");
}

TEST(ConditionalGraphAssembly, MatmulCoefficientsAreWrittenToTheirScratch) {
    Stream stream(0);
    const StampedExecutionPlan missing({VexaTest::realMatmulStage("alpha", "beta", 0, 0.5, 4.0, false)}, {}, stream);
    ConditionalRuntimeScalarBindings bindings;
    {
        // The refused append gets a graph of its own, so nothing it may have recorded reaches the
        // graph launched below. The bindings vector is shared, and the later count of two also
        // requires that no binding of the refused stage remains in it.
        OwnedGraph owned;
        EXPECT_EQ(thrownText([&] { appendPlanSequentiallyIntoGraph(missing, owned.graph, stream, bindings, {}); }),
                  "Conditional graph dynamic GEMM alpha is missing device scalar scratch.");
    }
    // out = alpha * (a b) + beta * c with a the identity, b all 2 and c all 3.
    const StampedExecutionStage stage = VexaTest::realMatmulStage("alpha", "beta", 0, 0.5, 4.0);
    const StampedMatmul &matmul = *stage.matmul;
    // Each matrix is 2 by 2, so 16 bytes cover its four floats. An identity on the left makes the
    // product equal to b, which leaves every output element with the same expected value.
    ASSERT_EQ(cudaMemcpy(const_cast<Tensor &>(matmul.getLhs()).getMemPtr<float>(), std::vector<float>{1, 0, 0, 1}.data(),
                         16, cudaMemcpyHostToDevice),
              cudaSuccess);
    ASSERT_EQ(cudaMemcpy(const_cast<Tensor &>(matmul.getRhs()).getMemPtr<float>(), std::vector<float>(4, 2.0f).data(),
                         16, cudaMemcpyHostToDevice),
              cudaSuccess);
    ASSERT_EQ(cudaMemcpy(const_cast<Tensor &>(*matmul.getAddend()).getMemPtr<float>(),
                         std::vector<float>(4, 3.0f).data(), 16, cudaMemcpyHostToDevice),
              cudaSuccess);
    const StampedExecutionPlan plan({stage}, {}, stream);
    OwnedGraph owned;
    appendPlanSequentiallyIntoGraph(plan, owned.graph, stream, bindings, {});
    // Each coefficient is written by its own small kernel, so there are two bindings with one
    // argument each. Parameter 0 of that kernel is the destination pointer and parameter 1 the
    // value, hence index 1 below.
    ASSERT_EQ(bindings.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_FALSE(bindings[i].usesDriverApi);
        EXPECT_EQ(bindings[i].capturedKernelParams.size(), 2u);
        ASSERT_EQ(bindings[i].arguments.size(), 1u);
        EXPECT_EQ(bindings[i].arguments[0].kernelParamIndex, 1u);
    }
    EXPECT_EQ(bindings[0].arguments[0].runtimeScalarName, "alpha");
    EXPECT_EQ(bindings[0].arguments[0].scale, 0.5f);
    EXPECT_EQ(bindings[1].arguments[0].runtimeScalarName, "beta");

    // The GEMM is captured after both writes and reads its coefficients from the scratch.
    CudaGraphExecutable executable = owned.instantiate();
    // The scale of a binding multiplies the supplied value before it is written: alpha = 2 puts
    // 0.5 * 2 = 1 into the scratch and beta = 0.25 puts 4 * 0.25 = 1. The output is then 1 * 2 + 1
    // * 3 = 5. The second pair writes -0.5 and 2 and gives -1 + 6 = 5 as well, so the scratch
    // reads are what distinguish the two launches.
    for (const auto &[alpha, beta] : {std::pair{2.0f, 0.25f}, std::pair{-1.0f, 0.5f}}) {
        applyConditionalRuntimeScalarBindings(bindings, {{"alpha", alpha}, {"beta", beta}}, executable);
        executable.launch(stream);
        EXPECT_EQ(VexaTest::readScalar(*matmul.alphaDeviceScalarScratch()), 0.5f * alpha);
        EXPECT_EQ(VexaTest::readScalar(*matmul.betaDeviceScalarScratch()), 4.0f * beta);
        const float value = 0.5f * alpha * 2.0f + 4.0f * beta * 3.0f;
        EXPECT_EQ(VexaTest::readTensor<float>(matmul.getOutput()), std::vector<float>(4, value)) << alpha;
    }
}

TEST(ConditionalGraphAssembly, StageStreamsAndRefusals) {
    // Both streams belong to GPU 0 but are different objects, so the test can tell a stage
    // recorded on the plan's stream from one recorded on the capture stream.
    Stream stampingStream(0), captureStream(0);
    // An empty plan appends nothing and hands back the given frontier.
    OwnedGraph owned;
    ConditionalRuntimeScalarBindings bindings;
    Tensor target = VexaTest::floats({0.0f});
    captureIntoExistingGraph(owned.graph, captureStream, {},
                             [&] { launchWriteFp32DeviceScalar(target.getMemPtr<float>(), 1.0f, captureStream); });
    const std::vector<cudaGraphNode_t> frontier = graphNodes(owned.graph);
    const StampedExecutionPlan empty({}, {}, stampingStream);
    EXPECT_EQ(appendPlanSequentiallyIntoGraph(empty, owned.graph, captureStream, bindings, frontier), frontier);
    EXPECT_EQ(graphNodes(owned.graph).size(), 1u);

    // A convolution is recorded on its plan's stamping stream (the stage itself refuses every other
    // stream), any other kind on the capture stream, whose work joins the graph.
    const StampedExecutionStage convolution = VexaTest::convolutionStage(stampingStream);
    const StampedExecutionStage product = VexaTest::realMatmulStage(std::nullopt, std::nullopt);
    const StampedExecutionPlan plan({convolution, product}, {}, stampingStream);
    EXPECT_NO_THROW(appendPlanSequentiallyIntoGraph(plan, owned.graph, captureStream, bindings, frontier));
    // One node was there before, so more than two means that the stages added at least two. The
    // bindings stay empty because the product was built without runtime scalar names.
    EXPECT_GT(graphNodes(owned.graph).size(), 2u);
    EXPECT_TRUE(bindings.empty());

    // A stage whose launch width the host picks per batch is refused.
    StampedExecutionStage pointwise;
    pointwise.kind = StampedExecutionStageKind::PaddedRaggedPointwise;
    pointwise.padded_ragged_pointwise = std::make_shared<VexaTest::RecordingPaddedPointwise>(0);
    const StampedExecutionPlan padded({pointwise}, {}, stampingStream);
    EXPECT_EQ(thrownText([&] { appendPlanSequentiallyIntoGraph(padded, owned.graph, captureStream, bindings, {}); }),
              "Graph-level conditional plans cannot hold PaddedRaggedPointwise stages: their launch width is chosen on "
              "the host for each batch, and a captured graph would keep the width of its capture.");
    // The refusal has to come before the stage is launched: the recording stage saw no call, and
    // the stream is not left capturing.
    EXPECT_TRUE(VexaTest::recorder(pointwise.padded_ragged_pointwise)->calls().empty());
    EXPECT_FALSE(capturing(captureStream));
}

}  // namespace
