// Shared helpers of the graph tests: status checks and a recorder of host-node runs.
#pragma once

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <mutex>
#include <string>
#include <vector>

// Checks runtime calls and builds the graph nodes whose effects the tests observe. Memset nodes
// write into a PinnedBuffer, and host nodes call recordStep, which appends the name in their
// HostStep to a shared RunLog. The nodes keep raw pointers to these objects, so buffers, steps and
// log must outlive every launch that uses them. The tests synchronize before they read the
// results.
#define ASSERT_CUDA(call) ASSERT_EQ((call), cudaSuccess) << #call

namespace GraphTestSupport {

/// Page-locked host memory that graph memsets and copies may target and the test may read.
template <typename T>
class PinnedBuffer {
public:
    explicit PinnedBuffer(size_t count) : count_(count) {
        // A constructor cannot use the fatal ASSERT macros, so a failed allocation is recorded as
        // a non-fatal failure.
        EXPECT_EQ(cudaMallocHost(reinterpret_cast<void **>(&data_), count * sizeof(T)), cudaSuccess);
        for (size_t i = 0; i < count; ++i) data_[i] = T{};
    }
    ~PinnedBuffer() { EXPECT_EQ(cudaFreeHost(data_), cudaSuccess); }
    // Each buffer owns its allocation; a copy would free the same memory twice.
    PinnedBuffer(const PinnedBuffer &) = delete;
    PinnedBuffer &operator=(const PinnedBuffer &) = delete;
    T *data() { return data_; }
    T &operator[](size_t i) { return data_[i]; }
    size_t size() const { return count_; }
    // Returns a copy, so a test can compare the whole content with an expected vector.
    std::vector<T> values() const { return std::vector<T>(data_, data_ + count_); }

private:
    T *data_ = nullptr;
    size_t count_ = 0;
};

/// Records the order in which host nodes run (each host node passes a HostStep).
struct RunLog {
    std::mutex mutex;
    std::vector<std::string> steps;

    void add(const std::string &step) {
        // Host nodes on parallel branches may call in from runtime threads, so appends are
        // serialized.
        std::lock_guard lock(mutex);
        steps.push_back(step);
    }
};

struct HostStep {
    // Not owned; the log must outlive the step.
    RunLog *log;
    std::string name;
};

inline void CUDART_CB recordStep(void *userData) {
    auto *step = static_cast<HostStep *>(userData);
    step->log->add(step->name);
}

inline cudaGraphNode_t addHostNode(cudaGraph_t graph, std::vector<cudaGraphNode_t> dependencies, HostStep &step) {
    cudaGraphNodeParams params{};
    params.type = cudaGraphNodeTypeHost;
    params.host.fn = recordStep;
    // The node stores the address of `step`, not a copy, so the caller's object must stay alive
    // until the last launch has finished.
    params.host.userData = &step;
    cudaGraphNode_t node = nullptr;
    EXPECT_EQ(cudaGraphAddNode(&node, graph, dependencies.data(), nullptr, dependencies.size(), &params), cudaSuccess);
    return node;
}

inline cudaGraphNode_t addMemsetNode(cudaGraph_t graph, std::vector<cudaGraphNode_t> dependencies, void *dst,
                                     unsigned value, unsigned elementSize, size_t width) {
    cudaGraphNodeParams params{};
    params.type = cudaGraphNodeTypeMemset;
    params.memset.dst = dst;
    params.memset.value = value;
    params.memset.elementSize = elementSize;
    params.memset.width = width;
    params.memset.height = 1;
    // `width` counts elements while the pitch is in bytes: 16 elements of 4 bytes give 64.
    params.memset.pitch = width * elementSize;
    cudaGraphNode_t node = nullptr;
    EXPECT_EQ(cudaGraphAddNode(&node, graph, dependencies.data(), nullptr, dependencies.size(), &params), cudaSuccess);
    return node;
}

/// Adds an IF node on `handle` with `size` bodies; returns the node and fills `bodies`.
inline cudaGraphNode_t addIfNode(cudaGraph_t graph, std::vector<cudaGraphNode_t> dependencies,
                                 cudaGraphConditionalHandle handle, unsigned size, std::vector<cudaGraph_t> &bodies) {
    cudaGraphNodeParams params{};
    params.type = cudaGraphNodeTypeConditional;
    params.conditional.handle = handle;
    params.conditional.type = cudaGraphCondTypeIf;
    params.conditional.size = size;
    cudaGraphNode_t node = nullptr;
    EXPECT_EQ(cudaGraphAddNode(&node, graph, dependencies.data(), nullptr, dependencies.size(), &params), cudaSuccess);
    // The add call above writes the body graphs into `params`, so they can be read only after it.
    // The handles are copied out, but the bodies still belong to the node and must not be
    // destroyed by the caller.
    bodies.assign(params.conditional.phGraph_out, params.conditional.phGraph_out + size);
    return node;
}

}  // namespace GraphTestSupport
