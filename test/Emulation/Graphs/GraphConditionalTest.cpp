// Conditional IF nodes: both branches, nested conditionals, the handle's default value, the body
// restrictions and the one-executable rule.
#include "GraphTestSupport.h"

#include <cstdint>

using namespace GraphTestSupport;

namespace {

struct SetCondition {
    cudaGraphConditionalHandle handle;
    unsigned value;
};

// Stands in for a one-thread kernel that sets the condition from the device; the emulated device
// call is an ordinary function.
void CUDART_CB setCondition(void *userData) {
    auto *set = static_cast<SetCondition *>(userData);
    cudaGraphSetConditional(set->handle, set->value);
}

class GraphConditional : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_CUDA(cudaGraphCreate(&graph, 0)); }
    void TearDown() override {
        if (exec) EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
        EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
    }
    void launchAndWait() {
        ASSERT_CUDA(cudaGraphLaunch(exec, nullptr));
        ASSERT_CUDA(cudaStreamSynchronize(nullptr));
    }

    cudaGraph_t graph = nullptr;
    cudaGraphExec_t exec = nullptr;
};

TEST_F(GraphConditional, IfRunsTheBranchTheConditionSelects) {
    cudaGraphConditionalHandle handle = 0;
    ASSERT_CUDA(cudaGraphConditionalHandleCreate(&handle, graph, 0, 0));
    SetCondition set{handle, 1};
    cudaGraphNodeParams host{};
    host.type = cudaGraphNodeTypeHost;
    host.host.fn = setCondition;
    host.host.userData = &set;
    cudaGraphNode_t setter = nullptr;
    ASSERT_CUDA(cudaGraphAddNode(&setter, graph, nullptr, nullptr, 0, &host));

    PinnedBuffer<uint32_t> flag(1);
    std::vector<cudaGraph_t> bodies;
    addIfNode(graph, {setter}, handle, 2, bodies);
    addMemsetNode(bodies[0], {}, flag.data(), 0x11, 4, 1);
    addMemsetNode(bodies[1], {}, flag.data(), 0x22, 4, 1);
    ASSERT_CUDA(cudaGraphInstantiate(&exec, graph, 0));

    for (unsigned value : {1u, 0u, 7u}) {
        set.value = value;
        flag[0] = 0;
        launchAndWait();
        EXPECT_EQ(flag[0], value != 0 ? 0x11u : 0x22u) << "condition " << value;
    }
}

TEST_F(GraphConditional, NestedIfAndDefaultValues) {
    // The outer handle resets to 1 at every launch; the inner keeps what the last launch left.
    cudaGraphConditionalHandle outer = 0, inner = 0;
    ASSERT_CUDA(cudaGraphConditionalHandleCreate(&outer, graph, 1, cudaGraphCondAssignDefault));
    ASSERT_CUDA(cudaGraphConditionalHandleCreate(&inner, graph, 1, 0));
    PinnedBuffer<uint8_t> bytes(3);
    std::vector<cudaGraph_t> outerBodies, innerBodies;
    addIfNode(graph, {}, outer, 1, outerBodies);
    cudaGraphNode_t outerMark = addMemsetNode(outerBodies[0], {}, bytes.data(), 1, 1, 1);
    addIfNode(outerBodies[0], {outerMark}, inner, 2, innerBodies);
    addMemsetNode(innerBodies[0], {}, bytes.data() + 1, 1, 1, 1);
    addMemsetNode(innerBodies[1], {}, bytes.data() + 2, 1, 1, 1);
    ASSERT_CUDA(cudaGraphInstantiate(&exec, graph, 0));

    launchAndWait();
    EXPECT_EQ(bytes.values(), (std::vector<uint8_t>{1, 1, 0}));

    bytes[0] = bytes[1] = bytes[2] = 0;
    cudaGraphSetConditional(inner, 0);
    launchAndWait();
    EXPECT_EQ(bytes.values(), (std::vector<uint8_t>{1, 0, 1}));

    bytes[0] = bytes[1] = bytes[2] = 0;
    cudaGraphSetConditional(outer, 0);  // overwritten by the default at launch
    launchAndWait();
    EXPECT_EQ(bytes[0], 1);
}

TEST_F(GraphConditional, BodiesHandlesAndInstantiationRules) {
    cudaGraphConditionalHandle handle = 0, foreignHandle = 0;
    ASSERT_CUDA(cudaGraphConditionalHandleCreate(&handle, graph, 0, 0));
    cudaGraph_t other = nullptr;
    ASSERT_CUDA(cudaGraphCreate(&other, 0));
    ASSERT_CUDA(cudaGraphConditionalHandleCreate(&foreignHandle, other, 0, 0));

    cudaGraphNodeParams params{};
    params.type = cudaGraphNodeTypeConditional;
    params.conditional.handle = foreignHandle;
    params.conditional.type = cudaGraphCondTypeIf;
    params.conditional.size = 1;
    cudaGraphNode_t node = nullptr;
    EXPECT_EQ(cudaGraphAddNode(&node, graph, nullptr, nullptr, 0, &params), cudaErrorInvalidValue);
    params.conditional.handle = handle;
    params.conditional.size = 3;
    EXPECT_EQ(cudaGraphAddNode(&node, graph, nullptr, nullptr, 0, &params), cudaErrorInvalidValue);

    std::vector<cudaGraph_t> bodies;
    addIfNode(graph, {}, handle, 1, bodies);
    // Bodies take kernels, copies, memsets, empty, child and conditional nodes only.
    RunLog log;
    HostStep step{&log, "body"};
    cudaGraphNodeParams host{};
    host.type = cudaGraphNodeTypeHost;
    host.host.fn = recordStep;
    host.host.userData = &step;
    EXPECT_EQ(cudaGraphAddNode(&node, bodies[0], nullptr, nullptr, 0, &host), cudaErrorNotSupported);
    EXPECT_EQ(cudaGraphDestroy(bodies[0]), cudaErrorInvalidValue) << "a body belongs to its node";
    EXPECT_EQ(cudaGraphInstantiate(&exec, bodies[0], 0), cudaErrorInvalidValue);

    ASSERT_CUDA(cudaGraphInstantiate(&exec, graph, 0));
    cudaGraphExec_t second = nullptr;
    EXPECT_EQ(cudaGraphInstantiate(&second, graph, 0), cudaErrorInvalidValue);
    ASSERT_CUDA(cudaGraphExecDestroy(exec));
    exec = nullptr;
    ASSERT_CUDA(cudaGraphInstantiate(&exec, graph, 0));
    ASSERT_CUDA(cudaGraphDestroy(other));
}

}  // namespace
