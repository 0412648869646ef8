// Captured graphs, executables and the device-updatable node slot; see CudaGraph.h.
#include "Utilities/CudaDriver/CudaGraph.h"

#include "DeepLearning/Implementation/Tensor/SharedOwnership.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/CudaDriver/CudaDriverApi.h"
#include "Utilities/CudaDriver/CudaDriverStatus.h"

#include <stdexcept>
#include <utility>

namespace VexaImplementation {

// ---- CudaGraph ----

CudaGraph::CudaGraph(cudaGraph_t graph, int32_t gpuNum, bool hasDeviceUpdatableKernelNodes)
    : graph_(graph), gpuNum_(gpuNum), hasDeviceUpdatableKernelNodes_(hasDeviceUpdatableKernelNodes) {}

CudaGraph::~CudaGraph() { release(); }

CudaGraph::CudaGraph(CudaGraph &&other) noexcept
    : graph_(std::exchange(other.graph_, nullptr)),
      gpuNum_(std::exchange(other.gpuNum_, -1)),
      hasDeviceUpdatableKernelNodes_(std::exchange(other.hasDeviceUpdatableKernelNodes_, false)),
      instantiated_(std::exchange(other.instantiated_, false)) {}

CudaGraph &CudaGraph::operator=(CudaGraph &&other) noexcept {
    if (this == &other)
        return *this;
    reset();
    graph_ = std::exchange(other.graph_, nullptr);
    gpuNum_ = std::exchange(other.gpuNum_, -1);
    hasDeviceUpdatableKernelNodes_ = std::exchange(other.hasDeviceUpdatableKernelNodes_, false);
    instantiated_ = std::exchange(other.instantiated_, false);
    return *this;
}

void CudaGraph::release() noexcept {
    if (graph_ == nullptr)
        return;
    SharedOwnership::releaseReportingFailure("CudaGraph", "cudaGraphDestroy", [this] {
        ScopedGpu scopedGpu(gpuNum_);
        if (cudaGraphDestroy(graph_) != cudaSuccess)
            (void)cudaGetLastError();
    });
    graph_ = nullptr;
}

void CudaGraph::reset() noexcept {
    release();
    gpuNum_ = -1;
    hasDeviceUpdatableKernelNodes_ = false;
    instantiated_ = false;
}

std::vector<cudaGraphNode_t> CudaGraph::nodes() const {
    if (graph_ == nullptr)
        throw std::runtime_error("Cannot inspect an uninitialized CUDA graph.");
    ScopedGpu scopedGpu(gpuNum_);
    size_t count = 0;
    VEXA_CHECK_STATUS(cudaGraphGetNodes(graph_, nullptr, &count));
    std::vector<cudaGraphNode_t> out(count, nullptr);
    if (count != 0)
        VEXA_CHECK_STATUS(cudaGraphGetNodes(graph_, out.data(), &count));
    out.resize(count);
    return out;
}

cudaGraphNode_t CudaGraph::findSingleKernelNodeByFunction(const void *function) const {
    if (function == nullptr)
        throw std::invalid_argument("Cannot find a CUDA graph kernel node for a null function pointer.");
    if (graph_ == nullptr)
        throw std::runtime_error("Cannot inspect an uninitialized CUDA graph.");
    ScopedGpu scopedGpu(gpuNum_);
    cudaGraphNode_t match = nullptr;
    for (cudaGraphNode_t node : nodes()) {
        cudaGraphNodeType type{};
        VEXA_CHECK_STATUS(cudaGraphNodeGetType(node, &type));
        if (type != cudaGraphNodeTypeKernel)
            continue;
        cudaKernelNodeParams params{};
        const cudaError_t paramsStatus = cudaGraphKernelNodeGetParams(node, &params);
        if (paramsStatus == cudaErrorInvalidDeviceFunction) {
            // A kernel the runtime does not know (a driver-loaded module's): not what is searched.
            (void)cudaGetLastError();
            continue;
        }
        VEXA_CHECK_STATUS(paramsStatus);
        if (params.func != function)
            continue;
        if (match != nullptr)
            throw std::runtime_error("CUDA graph contains multiple matching kernel nodes for the requested function.");
        match = node;
    }
    if (match == nullptr)
        throw std::runtime_error("CUDA graph does not contain a kernel node for the requested function.");
    return match;
}

CudaGraphExecutable CudaGraph::instantiate(bool retainGraph) {
    if (graph_ == nullptr)
        throw std::runtime_error("Cannot instantiate an uninitialized CUDA graph.");
    if (hasDeviceUpdatableKernelNodes_ && instantiated_)
        throw std::runtime_error(
            "CUDA graphs containing device-updatable kernel nodes cannot be instantiated more than once. Re-capture "
            "the graph to create another executable.");
    ScopedGpu scopedGpu(gpuNum_);
    cudaGraphExec_t graphExec = nullptr;
    VEXA_CHECK_STATUS(cudaGraphInstantiate(&graphExec, graph_, 0));
    instantiated_ = true;
    cudaGraph_t kept = retainGraph ? std::exchange(graph_, nullptr) : nullptr;
    return CudaGraphExecutable(graphExec, gpuNum_, hasDeviceUpdatableKernelNodes_, kept);
}

// ---- CudaGraphExecutable ----

CudaGraphExecutable::CudaGraphExecutable(cudaGraphExec_t graphExec, int32_t gpuNum, bool hasDeviceUpdatableKernelNodes,
                                         cudaGraph_t graphToKeep)
    : graphExec_(graphExec),
      graph_(graphToKeep),
      gpuNum_(gpuNum),
      hasDeviceUpdatableKernelNodes_(hasDeviceUpdatableKernelNodes) {}

CudaGraphExecutable::~CudaGraphExecutable() { release(); }

CudaGraphExecutable::CudaGraphExecutable(CudaGraphExecutable &&other) noexcept
    : graphExec_(std::exchange(other.graphExec_, nullptr)),
      graph_(std::exchange(other.graph_, nullptr)),
      gpuNum_(std::exchange(other.gpuNum_, -1)),
      hasDeviceUpdatableKernelNodes_(std::exchange(other.hasDeviceUpdatableKernelNodes_, false)),
      uploaded_(std::exchange(other.uploaded_, false)) {}

CudaGraphExecutable &CudaGraphExecutable::operator=(CudaGraphExecutable &&other) noexcept {
    if (this == &other)
        return *this;
    reset();
    graphExec_ = std::exchange(other.graphExec_, nullptr);
    graph_ = std::exchange(other.graph_, nullptr);
    gpuNum_ = std::exchange(other.gpuNum_, -1);
    hasDeviceUpdatableKernelNodes_ = std::exchange(other.hasDeviceUpdatableKernelNodes_, false);
    uploaded_ = std::exchange(other.uploaded_, false);
    return *this;
}

void CudaGraphExecutable::release() noexcept {
    if (graphExec_ == nullptr && graph_ == nullptr)
        return;
    SharedOwnership::releaseReportingFailure("CudaGraphExecutable", "destroy CUDA graph executable", [this] {
        ScopedGpu scopedGpu(gpuNum_);
        if (graphExec_ != nullptr && cudaGraphExecDestroy(graphExec_) != cudaSuccess)
            (void)cudaGetLastError();
        if (graph_ != nullptr && cudaGraphDestroy(graph_) != cudaSuccess)
            (void)cudaGetLastError();
    });
    graphExec_ = nullptr;
    graph_ = nullptr;
}

void CudaGraphExecutable::reset() noexcept {
    release();
    gpuNum_ = -1;
    hasDeviceUpdatableKernelNodes_ = false;
    uploaded_ = false;
}

void CudaGraphExecutable::upload(Stream stream) {
    if (graphExec_ == nullptr)
        throw std::runtime_error("Cannot upload an uninitialized CUDA graph executable.");
    if (stream.getGpuNum() != gpuNum_)
        throw std::invalid_argument("CUDA graph executable upload stream must be on the same GPU as the captured graph.");
    ScopedGpu scopedGpu(gpuNum_);
    VEXA_CHECK_STATUS(cudaGraphUpload(graphExec_, stream.getStream()));
    uploaded_ = true;
}

void CudaGraphExecutable::setKernelNodeParams(cudaGraphNode_t sourceNode, const cudaKernelNodeParams &params) {
    if (graphExec_ == nullptr)
        throw std::runtime_error("Cannot update an uninitialized CUDA graph executable.");
    if (sourceNode == nullptr)
        throw std::invalid_argument("Cannot update an uninitialized CUDA graph kernel node.");
    ScopedGpu scopedGpu(gpuNum_);
    VEXA_CHECK_STATUS(cudaGraphExecKernelNodeSetParams(graphExec_, sourceNode, &params));
}

void CudaGraphExecutable::setDriverKernelNodeParams(CUgraphNode sourceNode, const CUDA_KERNEL_NODE_PARAMS_v2 &params) {
    if (graphExec_ == nullptr)
        throw std::runtime_error("Cannot update an uninitialized CUDA graph executable.");
    if (sourceNode == nullptr)
        throw std::invalid_argument("Cannot update an uninitialized CUDA graph kernel node.");
    const auto graphExecKernelNodeSetParams = CudaDriverApi::instance().graphExecKernelNodeSetParams;
    ScopedGpu scopedGpu(gpuNum_);
    VEXA_CHECK_STATUS(graphExecKernelNodeSetParams(reinterpret_cast<CUgraphExec>(graphExec_), sourceNode, &params));
}

void CudaGraphExecutable::launch(Stream stream) const {
    if (graphExec_ == nullptr)
        throw std::runtime_error("Cannot launch an uninitialized CUDA graph executable.");
    if (hasDeviceUpdatableKernelNodes_ && !uploaded_)
        throw std::runtime_error(
            "CUDA graphs containing device-updatable kernel nodes must be uploaded before launch so device-side graph "
            "updates can target the uploaded executable.");
    if (stream.getGpuNum() != gpuNum_)
        throw std::invalid_argument("CUDA graph executable launch stream must be on the same GPU as the captured graph.");
    ScopedGpu scopedGpu(stream.getGpuNum());
    VEXA_CHECK_STATUS(cudaGraphLaunch(graphExec_, stream.getStream()));
}

// ---- DeviceUpdatableKernelNodeDeviceHandle ----

DeviceUpdatableKernelNodeDeviceHandle::DeviceUpdatableKernelNodeDeviceHandle(int32_t gpuNum) {
    if (gpuNum < 0)
        throw std::invalid_argument("Device-updatable kernel-node device handle requires a non-negative GPU number.");
    ScopedGpu scopedGpu(gpuNum);
    VEXA_CHECK_STATUS(cudaMalloc(reinterpret_cast<void **>(&deviceNode_), sizeof(cudaGraphDeviceNode_t)));
    gpuNum_ = gpuNum;
}

DeviceUpdatableKernelNodeDeviceHandle::~DeviceUpdatableKernelNodeDeviceHandle() { release(); }

DeviceUpdatableKernelNodeDeviceHandle::DeviceUpdatableKernelNodeDeviceHandle(
    DeviceUpdatableKernelNodeDeviceHandle &&other) noexcept
    : deviceNode_(std::exchange(other.deviceNode_, nullptr)), gpuNum_(std::exchange(other.gpuNum_, -1)) {}

DeviceUpdatableKernelNodeDeviceHandle &DeviceUpdatableKernelNodeDeviceHandle::operator=(
    DeviceUpdatableKernelNodeDeviceHandle &&other) noexcept {
    if (this == &other)
        return *this;
    reset();
    deviceNode_ = std::exchange(other.deviceNode_, nullptr);
    gpuNum_ = std::exchange(other.gpuNum_, -1);
    return *this;
}

void DeviceUpdatableKernelNodeDeviceHandle::release() noexcept {
    if (deviceNode_ == nullptr)
        return;
    SharedOwnership::releaseReportingFailure("DeviceUpdatableKernelNodeDeviceHandle", "cudaFree", [this] {
        ScopedGpu scopedGpu(gpuNum_);
        (void)cudaFree(deviceNode_);
    });
    deviceNode_ = nullptr;
}

void DeviceUpdatableKernelNodeDeviceHandle::reset() noexcept {
    release();
    gpuNum_ = -1;
}

void DeviceUpdatableKernelNodeDeviceHandle::upload(DeviceUpdatableKernelNode node, Stream stream) const {
    if (deviceNode_ == nullptr)
        throw std::runtime_error("Cannot upload into an uninitialized device-updatable kernel-node device handle.");
    if (node.node == nullptr)
        throw std::invalid_argument("Cannot upload an uninitialized device-updatable kernel node handle.");
    if (stream.getGpuNum() != gpuNum_)
        throw std::invalid_argument("Device-updatable kernel-node handle upload stream must be on the handle GPU.");
    ScopedGpu scopedGpu(gpuNum_);
    const cudaGraphDeviceNode_t runtimeNode = node.node;
    // A pageable source: the runtime takes the 8 bytes before the call returns.
    VEXA_CHECK_STATUS(
        cudaMemcpyAsync(deviceNode_, &runtimeNode, sizeof(runtimeNode), cudaMemcpyHostToDevice, stream.getStream()));
}

}  // namespace VexaImplementation
