// Owning, move-only handles for recording GPU work into CUDA graphs by stream capture and replaying
// it: the capture builder, the captured graph, the executable, and the device slot through which
// kernels find a device-updatable kernel node.
#pragma once

#include "Utilities/Common/Stream.h"

#include <cuda.h>
#include <cuda_runtime_api.h>

#include <cstdint>
#include <vector>

namespace VexaImplementation {

/// One kernel launch through the driver, as a plain record; nothing is checked until validate().
struct CudaGraphKernelLaunch {
    CUfunction function = nullptr;
    dim3 gridDim{1, 1, 1};
    dim3 blockDim{1, 1, 1};
    uint32_t sharedMemBytes = 0;
    /// Pointers to the kernel's arguments, or null; at most one of kernelParams and extra is set.
    void **kernelParams = nullptr;
    /// The driver's packed-argument array, or null.
    void **extra = nullptr;

    /// Throws std::invalid_argument for a null function, both argument forms at once, or a zero
    /// grid or block dimension (checked x, y, z of the grid, then of the block).
    void validate() const;
};

/// The device-side handle of a captured device-updatable kernel node, or null.
struct DeviceUpdatableKernelNode {
    cudaGraphDeviceNode_t node = nullptr;
};

class CudaGraphExecutable;

/// An owned, captured CUDA graph on one GPU. Move-only; a moved-from graph is empty.
class CudaGraph {
   public:
    CudaGraph() = default;
    CudaGraph(cudaGraph_t graph, int32_t gpuNum, bool hasDeviceUpdatableKernelNodes);
    ~CudaGraph();
    CudaGraph(CudaGraph &&other) noexcept;
    CudaGraph &operator=(CudaGraph &&other) noexcept;
    CudaGraph(const CudaGraph &) = delete;
    CudaGraph &operator=(const CudaGraph &) = delete;

    /// The graph's nodes, in the runtime's order.
    std::vector<cudaGraphNode_t> nodes() const;
    /// The one kernel node that launches the runtime kernel `function` (its host-side address).
    /// Throws std::runtime_error when there is none or more than one. Nodes whose function the
    /// runtime does not know (driver-launched module kernels) are skipped.
    cudaGraphNode_t findSingleKernelNodeByFunction(const void *function) const;
    /// Instantiates the graph. A graph with device-updatable kernel nodes can be instantiated only
    /// once. With `retainGraph` the executable takes over the graph and keeps it alive; this object
    /// then holds no graph but keeps its GPU and flags.
    CudaGraphExecutable instantiate(bool retainGraph);
    /// Releases the graph; never throws.
    void reset() noexcept;

    cudaGraph_t getGraph() const { return graph_; }
    int32_t getGpuNum() const { return gpuNum_; }
    bool hasDeviceUpdatableKernelNodes() const { return hasDeviceUpdatableKernelNodes_; }
    bool isInstantiated() const { return instantiated_; }

   private:
    void release() noexcept;

    cudaGraph_t graph_ = nullptr;
    int32_t gpuNum_ = -1;
    bool hasDeviceUpdatableKernelNodes_ = false;
    bool instantiated_ = false;
};

/// An owned, instantiated executable graph, optionally keeping its source graph alive. Move-only;
/// a moved-from executable is empty.
class CudaGraphExecutable {
   public:
    CudaGraphExecutable() = default;
    CudaGraphExecutable(cudaGraphExec_t graphExec, int32_t gpuNum, bool hasDeviceUpdatableKernelNodes,
                        cudaGraph_t graphToKeep);
    ~CudaGraphExecutable();
    CudaGraphExecutable(CudaGraphExecutable &&other) noexcept;
    CudaGraphExecutable &operator=(CudaGraphExecutable &&other) noexcept;
    CudaGraphExecutable(const CudaGraphExecutable &) = delete;
    CudaGraphExecutable &operator=(const CudaGraphExecutable &) = delete;

    /// Uploads the executable ahead of its first launch, ordered on `stream` (same GPU).
    void upload(Stream stream);
    /// Updates one kernel node (a node of the source graph) through the runtime.
    void setKernelNodeParams(cudaGraphNode_t sourceNode, const cudaKernelNodeParams &params);
    /// Updates one kernel node through the driver's version-2 record.
    void setDriverKernelNodeParams(CUgraphNode sourceNode, const CUDA_KERNEL_NODE_PARAMS_v2 &params);
    /// Launches the executable on `stream` (same GPU). Asynchronous. Executables with
    /// device-updatable kernel nodes must have been uploaded first.
    void launch(Stream stream) const;
    /// Releases the executable and its kept graph; never throws.
    void reset() noexcept;

    cudaGraphExec_t getGraphExec() const { return graphExec_; }
    cudaGraph_t getGraph() const { return graph_; }
    int32_t getGpuNum() const { return gpuNum_; }
    bool hasDeviceUpdatableKernelNodes() const { return hasDeviceUpdatableKernelNodes_; }
    bool isUploaded() const { return uploaded_; }

   private:
    void release() noexcept;

    cudaGraphExec_t graphExec_ = nullptr;
    cudaGraph_t graph_ = nullptr;
    int32_t gpuNum_ = -1;
    bool hasDeviceUpdatableKernelNodes_ = false;
    bool uploaded_ = false;
};

/// Records kernels into a graph by capturing one stream. One capture per builder, begun by the
/// constructor. Move-only; a moved-from builder keeps its stream but no longer captures, and a
/// builder destroyed while capturing ends the capture and discards what it recorded.
class CudaGraphCaptureBuilder {
   public:
    /// Begins capturing `stream` in `mode` (the library passes cudaStreamCaptureModeGlobal).
    CudaGraphCaptureBuilder(Stream stream, cudaStreamCaptureMode mode);
    ~CudaGraphCaptureBuilder();
    CudaGraphCaptureBuilder(CudaGraphCaptureBuilder &&other) noexcept;
    CudaGraphCaptureBuilder &operator=(CudaGraphCaptureBuilder &&other) noexcept;
    CudaGraphCaptureBuilder(const CudaGraphCaptureBuilder &) = delete;
    CudaGraphCaptureBuilder &operator=(const CudaGraphCaptureBuilder &) = delete;

    /// Throws std::runtime_error unless the builder is capturing.
    void ensureActive() const;
    /// Captures one kernel launch (through the driver's extended launch) on the capturing stream.
    void captureKernel(const CudaGraphKernelLaunch &launch);
    /// The same on another stream of the same GPU; that stream must belong to the capture.
    void captureKernelOnStream(const CudaGraphKernelLaunch &launch, Stream stream);
    /// Captures a kernel whose node kernels on the GPU may update; returns its device-side handle.
    DeviceUpdatableKernelNode captureDeviceUpdatableKernel(const CudaGraphKernelLaunch &launch);
    DeviceUpdatableKernelNode captureDeviceUpdatableKernelOnStream(const CudaGraphKernelLaunch &launch, Stream stream);
    /// Ends the capture and returns the graph.
    CudaGraph endCapture();
    /// Ends the capture and instantiates it; uploads on `stream` when `upload` is set or the graph
    /// has device-updatable kernel nodes. The returned executable keeps no graph.
    CudaGraphExecutable endCaptureAndInstantiate(Stream stream, bool upload);
    /// Ends an active capture and discards it. Never throws.
    void abortCaptureNoThrow() noexcept;

    bool isCapturing() const { return capturing_; }
    const Stream &getStream() const { return stream_; }

   private:
    DeviceUpdatableKernelNode captureKernelImpl(const CudaGraphKernelLaunch &launch, bool deviceUpdatable,
                                                const Stream &target);

    Stream stream_;
    bool capturing_ = false;
    bool hasDeviceUpdatableKernelNodes_ = false;
};

/// An 8-byte device slot holding the handle of one device-updatable kernel node, read by kernels
/// that update the node (CudaGraphDynamicGrid). Move-only; a moved-from handle is empty.
class DeviceUpdatableKernelNodeDeviceHandle {
   public:
    DeviceUpdatableKernelNodeDeviceHandle() = default;
    /// Allocates the slot on `gpuNum`; its content is undefined until upload().
    explicit DeviceUpdatableKernelNodeDeviceHandle(int32_t gpuNum);
    ~DeviceUpdatableKernelNodeDeviceHandle();
    DeviceUpdatableKernelNodeDeviceHandle(DeviceUpdatableKernelNodeDeviceHandle &&other) noexcept;
    DeviceUpdatableKernelNodeDeviceHandle &operator=(DeviceUpdatableKernelNodeDeviceHandle &&other) noexcept;
    DeviceUpdatableKernelNodeDeviceHandle(const DeviceUpdatableKernelNodeDeviceHandle &) = delete;
    DeviceUpdatableKernelNodeDeviceHandle &operator=(const DeviceUpdatableKernelNodeDeviceHandle &) = delete;

    /// Writes `node` into the slot, ordered on `stream` (the handle's GPU). Asynchronous; the value
    /// is taken at the call.
    void upload(DeviceUpdatableKernelNode node, Stream stream) const;
    /// Frees the slot; never throws.
    void reset() noexcept;

    cudaGraphDeviceNode_t *getDeviceNode() const { return deviceNode_; }
    int32_t getGpuNum() const { return gpuNum_; }

   private:
    void release() noexcept;

    cudaGraphDeviceNode_t *deviceNode_ = nullptr;
    int32_t gpuNum_ = -1;
};

}  // namespace VexaImplementation
