// Recording the sparse-gradient pipeline into one CUDA graph, and the one-shot launches over it
// (see Note [Sparse embedding gradient pipeline]).
#include "Utilities/TensorOperations/Embedding/EmbeddingSparseGradient.h"

#include "Utilities/Common/HostFunction.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/Embedding/EmbeddingSparseGradientRuntimeScalars.h"
#include "Utilities/TensorOperations/Embedding/EmbeddingSparseGradientStages.h"
#include "Utilities/TensorOperations/Embedding/ReduceStageController.h"

#include <cuda_runtime.h>

#include <memory>
#include <stdexcept>

namespace VexaImplementation {

// Records the sparse-gradient stages into a CUDA graph and offers one-shot launches that capture,
// instantiate and run it. The main stream carries pair creation, sort, run-length encoding,
// finalize, offset scan and the low-run reducer, while the high and ultra-high reducers branch
// onto two side streams and join back at the end. The record built here links capture and launch:
// the finalize stage is given its handles while recording, and their device slots are filled once
// the graph is instantiated. A caller driving the steps itself must therefore capture,
// instantiate, upload the nodes and only then launch.
CapturedEmbeddingSparseGradient::CapturedEmbeddingSparseGradient(int32_t gpuNum)
    : lowRunNodeHandle(gpuNum),
      highRunNodeHandle(gpuNum),
      ultraHighPartialRunNodeHandle(gpuNum),
      ultraHighRunNodeHandle(gpuNum),
      twoStageFinalizeClassifyNodeHandle(gpuNum),
      twoStageFinalizeAccumulateNodeHandle(gpuNum),
      forkEvent(gpuNum, false, false),
      highRunJoinEvent(gpuNum, false, false),
      ultraHighJoinEvent(gpuNum, false, false),
      highRunStream(gpuNum),
      ultraHighStream(gpuNum) {}

namespace {

// Kernel argument lists hold plain void pointers, so constness is dropped here even for const
// inputs such as upstreamGradient.
void *pointer(const Tensor &tensor) { return const_cast<void *>(tensor.getMemPtr<void>()); }

// The finalize stage is handed these handles during recording, so each needs its device slot
// already allocated, and on the GPU where the graph will run.
void checkHandle(const DeviceUpdatableKernelNodeDeviceHandle &handle, int32_t gpuNum, const std::string &label) {
    if (handle.getDeviceNode() == nullptr)
        throw std::invalid_argument("Prepared Embedding sparse-gradient graph capture requires a preallocated " + label +
                                    " reduce-node handle. Allocate CapturedEmbeddingSparseGradient before stream "
                                    "capture begins.");
    if (handle.getGpuNum() != gpuNum)
        throw std::invalid_argument("Prepared Embedding sparse-gradient graph capture " + label +
                                    " reduce-node handle must live on the prepared GPU.");
}

/// The argument values of one reducer node; their addresses form the kernel's parameter array.
struct ReducerArgs {
    std::vector<void *> values;
    std::vector<void *> params;
    // Call this once values is complete: params stores addresses of its elements, and growing the
    // vector later could reallocate it and leave them dangling. The appended fused entries point
    // into a FusionArgs object, which must outlive the capture call. Moving this struct keeps the
    // addresses valid because a vector move hands over its buffer, whereas a copy would still
    // point into the source.
    void finish(const std::vector<void *> &fusedParams) {
        params.clear();
        for (void *&value : values)
            params.push_back(&value);
        params.insert(params.end(), fusedParams.begin(), fusedParams.end());
    }
};

/// The fused update's extra kernel arguments: each tensor input's data, each runtime scalar's storage,
/// then each output, in parameter order.
struct FusionArgs {
    // Backing storage for params, which holds the address of each element here; it must stay
    // unchanged while params is in use.
    std::vector<void *> pointers;
    std::vector<void *> params;
};

FusionArgs buildSparseRowUpdateFusionKernelArgs(const SparseRowUpdateFusionSource &source,
                                                const std::unordered_map<std::string, Tensor> &storage) {
    FusionArgs args;
    args.pointers.reserve(source.parameterInputs.size() + source.outputs.size());
    for (const auto &slot : source.parameterInputs) {
        if (slot.kind == NamedInput::Kind::TENSOR) {
            args.pointers.push_back(pointer(slot.tensor));
        } else if (slot.kind == NamedInput::Kind::RUNTIME_SCALAR) {
            // A runtime scalar is passed as the address of its storage tensor, not as a value, so
            // a new value can be written between launches without capturing the reducers again.
            const auto found = storage.find(slot.name);
            if (found == storage.end())
                throw std::invalid_argument("Fused embedding sparse-row update missing runtime scalar storage for '" +
                                            slot.name + "'.");
            args.pointers.push_back(pointer(found->second));
        } else {
            // An unknown kind is refused rather than skipped, since a missing entry would shift
            // all later kernel arguments by one position.
            throw std::runtime_error("Fused embedding sparse-row update encountered unsupported runtime input kind.");
        }
    }
    for (const auto &slot : source.outputs)
        args.pointers.push_back(pointer(slot.tensor));
    // Addresses are taken in a second pass, after the last push_back, so no reallocation can
    // invalidate them.
    for (void *&p : args.pointers)
        args.params.push_back(&p);
    return args;
}

// Grid x is recorded as 1 and is only a starting value: the finalize stage sets it on the device
// from the bucket's row or partial count. Grid y is the fixed number of vector tiles covering a
// row. The returned node identity is what later goes into the matching handle.
DeviceUpdatableKernelNode captureReducer(CudaGraphCaptureBuilder &builder, const Stream &stream, CUfunction kernel,
                                         uint32_t tiles, uint32_t threads, ReducerArgs &args) {
    CudaGraphKernelLaunch launch;
    launch.function = kernel;
    launch.gridDim = dim3(1, tiles, 1);
    launch.blockDim = dim3(threads, 1, 1);
    launch.kernelParams = args.params.data();
    return builder.captureDeviceUpdatableKernelOnStream(launch, stream);
}

// Shared body of both public captures. The tensor, handle, stream and compiled-kernel checks come
// before this function records its first stage.
void capturePreparedEmbeddingSparseGradientImpl(CudaGraphCaptureBuilder &builder,
                                                PreparedEmbeddingSparseGradient &prepared, const Tensor &indices,
                                                const Tensor &upstreamGradient, SparseRowGradient &output,
                                                CapturedEmbeddingSparseGradient &captured) {
    validatePreparedEmbeddingSparseGradientInvocation(prepared, indices, upstreamGradient, output);
    const bool twoStage = preparedEmbeddingSparseGradientUsesTwoStageFinalize(prepared);
    checkHandle(captured.lowRunNodeHandle, prepared.gpuNum, "low-run");
    checkHandle(captured.highRunNodeHandle, prepared.gpuNum, "high-run");
    checkHandle(captured.ultraHighPartialRunNodeHandle, prepared.gpuNum, "ultra-high-partial-run");
    checkHandle(captured.ultraHighRunNodeHandle, prepared.gpuNum, "ultra-high-run");
    // The two-stage handles are needed only by plans that use that finalize, so other plans are
    // not held to them.
    if (twoStage) {
        checkHandle(captured.twoStageFinalizeClassifyNodeHandle, prepared.gpuNum, "two-stage-finalize-classify");
        checkHandle(captured.twoStageFinalizeAccumulateNodeHandle, prepared.gpuNum, "two-stage-finalize-accumulate");
    }
    const Stream stream = builder.getStream();
    if (stream.getGpuNum() != prepared.gpuNum)
        throw std::invalid_argument("Prepared Embedding sparse-gradient graph capture stream must be on the prepared GPU.");
    // The separate high-run kernel is not required here, because the capture below falls back to
    // this one when it is null.
    if (prepared.reduceKernel == nullptr)
        throw std::runtime_error("Prepared Embedding sparse-gradient graph reducer kernel was not compiled.");
    if (prepared.ultraHighPartialReduceKernel == nullptr || prepared.ultraHighFinalReduceKernel == nullptr)
        throw std::runtime_error("Prepared Embedding sparse-gradient graph ultra-high reducer kernels were not compiled.");
    ScopedGpu scopedGpu(prepared.gpuNum);

    // The stages feed each other through the prepared buffers, so their order is fixed. Run-length
    // encoding merges only adjacent equal keys, which is why the sort comes first: keys 5, 2, 5
    // become 2, 5, 5 and then the runs 2 (length 1) and 5 (length 2).
    launchMaterializeSortPairs(indices, prepared, stream);
    // The 64-bit token count is narrowed to int once, through a checked conversion, and the same
    // value serves the sort, the encoding and the scan.
    const int cubItems = checkedCubItems(prepared.numTokens, "token count");
    sortPairs(prepared, cubItems, stream);
    rleRows(prepared, output, cubItems, stream);

    const uint64_t d = prepared.embeddingDim, n = prepared.numTokens;
    const uint32_t tiles = fixedReducerVectorTileCountForEmbeddingSparseGradient(d);
    const uint32_t threads = vectorizedReducerBlockThreadsForEmbeddingSparseGradient(d);
    // Pairs each reducer's handle with the rule for its grid. The reducer nodes do not exist yet
    // at this point, so the finalize stage receives the addresses of the handles instead.
    OptionalReduceGridUpdate update;
    update.lowReduceNode = &captured.lowRunNodeHandle;
    update.highReduceNode = &captured.highRunNodeHandle;
    update.ultraHighPartialReduceNode = &captured.ultraHighPartialRunNodeHandle;
    update.ultraHighFinalReduceNode = &captured.ultraHighRunNodeHandle;
    // Any output row may turn out to be a low run, so this bucket is sized for the full capacity.
    update.lowReduceGridUpdate = reduceGridUpdateConfigForEmbeddingSparseGradient(output.capacity, d);
    // A high run has at least low_run_max + 1 tokens, which limits how many can exist. With the
    // default of 16 that is 17 tokens, so 1700 tokens can form at most 100 such runs.
    update.highReduceGridUpdate = highRunReduceGridUpdateConfigForEmbeddingSparseGradient(
        maxRowsWithAtLeastTokensPerRun(output.capacity, n, prepared.runBucketConfig.low_run_max + 1), d);
    update.ultraHighPartialReduceGridUpdate =
        ultraHighPartialReduceGridUpdateConfigForEmbeddingSparseGradient(prepared.maxUltraHighPartials, d);
    // The same bound with the ultra-high minimum: at the default of 512, 51200 tokens can form at
    // most 100 ultra-high runs.
    update.ultraHighFinalReduceGridUpdate = ultraHighFinalReduceGridUpdateConfigForEmbeddingSparseGradient(
        maxRowsWithAtLeastTokensPerRun(output.capacity, n, prepared.runBucketConfig.ultra_high_run_min), d);
    if (update.lowReduceGridUpdate.rowsPerGridX == 0 || update.lowReduceGridUpdate.gridDimY == 0 || tiles == 0)
        throw std::runtime_error("Prepared Embedding sparse-gradient graph reducer requires a non-empty embedding dimension.");
    // Must be set before launchFinalizeRows, which receives this record and needs the two extra
    // handles to pass large row counts on to the multi-block stage.
    if (twoStage) {
        update.twoStageClassifyNode = &captured.twoStageFinalizeClassifyNodeHandle;
        update.twoStageAccumulateNode = &captured.twoStageFinalizeAccumulateNodeHandle;
        update.runtimeDelegatedFinalize = true;
    }
    launchFinalizeRows(prepared, output, stream, update);
    if (twoStage) {
        const EmbeddingSparseGradientTwoStageFinalizeCapturedNodes nodes =
            captureTwoStageFinalizeAndBucketizeEmbeddingSparseGradientRows(prepared, output, stream, update);
        // Kept so that the later upload can fill the handles; a null node would be skipped there.
        captured.twoStageFinalizeClassifyNode = nodes.classify;
        captured.twoStageFinalizeAccumulateNode = nodes.accumulate;
    }
    // The low, high and partial reducers all locate a run's tokens through runOffsets, so the scan
    // has to be recorded before the fork.
    scanRunOffsets(prepared, cubItems, stream);

    // During capture an event becomes dependency edges rather than a run-time signal: both side
    // streams now depend on everything recorded on the main stream so far, and the three branches
    // may run concurrently.
    captured.forkEvent.record(stream);
    captured.highRunStream.waitEvent(captured.forkEvent);
    captured.ultraHighStream.waitEvent(captured.forkEvent);

    FusionArgs fusion;
    // Without a fused update the list stays empty, and finish() then appends nothing.
    if (prepared.sparseRowUpdate.has_value())
        fusion = buildSparseRowUpdateFusionKernelArgs(*prepared.sparseRowUpdate, prepared.runtimeScalarStorage);
    // The last common argument depends on the plan: a plain reducer gets the values tensor to
    // store its sums in, while a fused one gets the row ids and writes through the output pointers
    // appended from the fusion arguments.
    void *const outputTarget = prepared.sparseRowUpdate.has_value() ? pointer(output.rows) : pointer(output.values);
    const auto bucketArgs = [&](const Tensor &count, const Tensor &list) {
        ReducerArgs args;
        args.values = {pointer(prepared.sortedTokenIds), pointer(prepared.runOffsets), pointer(prepared.runCounts),
                       pointer(count), pointer(list), pointer(upstreamGradient), outputTarget};
        args.finish(fusion.params);
        return args;
    };
    // Argument sets are named locals because the launch description holds only a pointer to their
    // parameter array, which must exist through the capture call.
    ReducerArgs lowArgs = bucketArgs(prepared.numLowRunRows, prepared.lowRunRowIndices);
    captured.lowRunNode = captureReducer(builder, stream, prepared.reduceKernel, tiles, threads, lowArgs);
    ReducerArgs highArgs = bucketArgs(prepared.numHighRunRows, prepared.highRunRowIndices);
    // Both candidate kernels take the same argument list, so the low-run reducer can stand in when
    // no dedicated one was compiled.
    captured.highRunNode = captureReducer(
        builder, captured.highRunStream,
        prepared.highRunReduceKernel != nullptr ? prepared.highRunReduceKernel : prepared.reduceKernel, tiles, threads,
        highArgs);

    // Recorded first on this stream because the partial reducer reads the metadata. At the default
    // of 1024 tokens per partial, a run of 2500 tokens needs three partial sums.
    prepareUltraHighPartialMetadata(prepared, captured.ultraHighStream);
    ReducerArgs partialArgs;
    partialArgs.values = {pointer(prepared.sortedTokenIds), pointer(prepared.runOffsets), pointer(prepared.runCounts),
                          pointer(prepared.numUltraHighPartials), pointer(prepared.partialRunRows),
                          pointer(prepared.partialTokenOffsets), pointer(upstreamGradient), pointer(prepared.partialSums)};
    // No fused arguments here: a partial sum is not yet the row's gradient, so only the final
    // reducer may apply the optimizer update.
    partialArgs.finish({});
    captured.ultraHighPartialRunNode = captureReducer(builder, captured.ultraHighStream,
                                                      prepared.ultraHighPartialReduceKernel, tiles, threads, partialArgs);
    // The final reducer reads partialSums, so it is recorded on the same stream as the partial
    // reducer, which places it afterwards.
    ReducerArgs finalArgs;
    finalArgs.values = {pointer(prepared.numUltraHighRunRows), pointer(prepared.ultraHighRunRowIndices),
                        pointer(prepared.ultraHighRunPartialCounts), pointer(prepared.ultraHighRunPartialOffsets),
                        pointer(prepared.partialSums), outputTarget};
    finalArgs.finish(fusion.params);
    captured.ultraHighRunNode = captureReducer(builder, captured.ultraHighStream, prepared.ultraHighFinalReduceKernel,
                                               tiles, threads, finalArgs);

    // CUDA requires side streams to be joined to the stream where the capture began before it
    // ends. The joins also make any later work on the main stream wait for all three reducers. The
    // waits go through a non-const copy of the stream.
    captured.highRunJoinEvent.record(captured.highRunStream);
    captured.ultraHighJoinEvent.record(captured.ultraHighStream);
    Stream captureStream = stream;
    captureStream.waitEvent(captured.highRunJoinEvent);
    captureStream.waitEvent(captured.ultraHighJoinEvent);
}

void requireFused(const PreparedEmbeddingSparseGradient &prepared, const char *message) {
    if (!prepared.sparseRowUpdate.has_value())
        throw std::invalid_argument(message);
}

/// What a one-shot launch must keep until the launched graph has run: the executable and the node
/// slots its finalize kernel writes.
struct OneShotGraphKeepAlive : HostFunctionArgsBase {
    // Declared before the executable so that it is destroyed after it: the graph's finalize kernel
    // writes through these handles.
    std::unique_ptr<CapturedEmbeddingSparseGradient> captured;
    CudaGraphExecutable executable;
};

// Intentionally empty: it only gives the host-function queue something to call, while the argument
// record carries the ownership.
void releaseOneShotGraph(void *) {}

void launchViaGraph(PreparedEmbeddingSparseGradient &prepared, const Tensor &indices, const Tensor &upstreamGradient,
                    SparseRowGradient &output, Stream stream) {
    auto keep = std::make_unique<OneShotGraphKeepAlive>();
    // Created before the builder opens the capture, because the handles must be allocated outside
    // it.
    keep->captured = std::make_unique<CapturedEmbeddingSparseGradient>(prepared.gpuNum);
    CudaGraphCaptureBuilder builder(stream, cudaStreamCaptureModeGlobal);
    capturePreparedEmbeddingSparseGradientImpl(builder, prepared, indices, upstreamGradient, output, *keep->captured);
    keep->executable = builder.endCaptureAndInstantiate(stream, true);
    // The finalize kernel addresses the reducer nodes through these slots, so they must be filled
    // before the launch; issuing both on one stream guarantees that order.
    uploadCapturedEmbeddingSparseGradientNodes(*keep->captured, stream);
    keep->executable.launch(stream);
    // The stream's cleanup queue releases them once the launched work has completed.
    stream.enqueueHostFunction(releaseOneShotGraph, keep);
}

}  // namespace

void capturePreparedEmbeddingSparseGradient(CudaGraphCaptureBuilder &builder, PreparedEmbeddingSparseGradient &prepared,
                                            const Tensor &indices, const Tensor &upstreamGradient,
                                            SparseRowGradient &outputGradient, CapturedEmbeddingSparseGradient &captured) {
    // No runtime-scalar write is recorded on this path, so a fused plan captured this way reads
    // whatever its scalar storage holds at launch.
    capturePreparedEmbeddingSparseGradientImpl(builder, prepared, indices, upstreamGradient, outputGradient, captured);
}

void capturePreparedEmbeddingSparseGradientWithSparseRowUpdateRuntimeScalarStorage(
    CudaGraphCaptureBuilder &builder, PreparedEmbeddingSparseGradient &prepared, const Tensor &indices,
    const Tensor &upstreamGradient, SparseRowGradient &outputGradient, CapturedEmbeddingSparseGradient &captured) {
    requireFused(prepared, "Prepared Embedding sparse-gradient producer does not have a fused sparse-row update; use "
                           "capturePreparedEmbeddingSparseGradient.");
    // An update without runtime scalars needs no write node and is captured like a plain gradient.
    if (sparseRowUpdateRuntimeScalarCount(prepared) != 0) {
        ScopedGpu scopedGpu(prepared.gpuNum);
        // Recorded ahead of the pipeline so that the reducers, which read the scalar storage, run
        // after the write.
        captureSparseRowUpdateRuntimeScalarWriteKernel(builder, prepared, {}, false);
        captured.hasRuntimeScalarWrite = true;
    }
    capturePreparedEmbeddingSparseGradientImpl(builder, prepared, indices, upstreamGradient, outputGradient, captured);
}

CudaGraphExecutable endCaptureAndInstantiatePreparedEmbeddingSparseGradientGraph(CudaGraphCaptureBuilder &builder,
                                                                                 CapturedEmbeddingSparseGradient &captured,
                                                                                 Stream stream) {
    CudaGraph graph = builder.endCapture();
    // The write node is found by its kernel function, as its identity was not kept at capture
    // time. It is stored in the record because later scalar updates have to name the node.
    if (captured.hasRuntimeScalarWrite)
        captured.runtimeScalarWriteNode =
            graph.findSingleKernelNodeByFunction(embeddingSparseRowUpdateRuntimeScalarWriteKernelFunction());
    CudaGraphExecutable executable = graph.instantiate(captured.hasRuntimeScalarWrite);
    executable.upload(stream);
    return executable;
}

void uploadCapturedEmbeddingSparseGradientNodes(CapturedEmbeddingSparseGradient &captured, Stream stream) {
    const std::pair<const DeviceUpdatableKernelNodeDeviceHandle *, DeviceUpdatableKernelNode> nodes[] = {
        {&captured.lowRunNodeHandle, captured.lowRunNode},
        {&captured.highRunNodeHandle, captured.highRunNode},
        {&captured.ultraHighPartialRunNodeHandle, captured.ultraHighPartialRunNode},
        {&captured.ultraHighRunNodeHandle, captured.ultraHighRunNode},
        {&captured.twoStageFinalizeClassifyNodeHandle, captured.twoStageFinalizeClassifyNode},
        {&captured.twoStageFinalizeAccumulateNodeHandle, captured.twoStageFinalizeAccumulateNode},
    };
    for (const auto &[handle, node] : nodes) {
        // Nodes that were not captured stay null, as the two-stage pair does in a single-stage
        // plan, and their slots are left untouched.
        if (node.node != nullptr)
            handle->upload(node, stream);
    }
}

void launchPreparedEmbeddingSparseGradient(PreparedEmbeddingSparseGradient &prepared, const Tensor &indices,
                                           const Tensor &upstreamGradient, SparseRowGradient &outputGradient,
                                           Stream stream) {
    // Also checked inside the capture, but testing here rejects bad tensors before any handle is
    // allocated or a capture is opened.
    validatePreparedEmbeddingSparseGradientInvocation(prepared, indices, upstreamGradient, outputGradient);
    // A fused plan may need scalar values, which this signature cannot supply, so it is turned
    // away.
    if (prepared.sparseRowUpdate.has_value())
        throw std::invalid_argument("Prepared Embedding sparse-gradient producer has a fused sparse-row update; use "
                                    "launchPreparedEmbeddingSparseGradientWithSparseRowUpdate.");
    ScopedGpu scopedGpu(prepared.gpuNum);
    launchViaGraph(prepared, indices, upstreamGradient, outputGradient, stream);
}

void launchPreparedEmbeddingSparseGradientWithSparseRowUpdate(PreparedEmbeddingSparseGradient &prepared,
                                                              const Tensor &indices, const Tensor &upstreamGradient,
                                                              SparseRowGradient &outputGradient,
                                                              const std::unordered_map<std::string, float> &scalars,
                                                              Stream stream) {
    validatePreparedEmbeddingSparseGradientInvocation(prepared, indices, upstreamGradient, outputGradient);
    requireFused(prepared, "Prepared Embedding sparse-gradient producer does not have a fused sparse-row update; use "
                           "launchPreparedEmbeddingSparseGradient.");
    ScopedGpu scopedGpu(prepared.gpuNum);
    // Written directly on the stream, outside the graph. Stream order puts the values in storage
    // before the graph's reducers read them, so the one-shot graph needs no write node.
    launchSparseRowUpdateRuntimeScalarWriteKernel(prepared, scalars, stream);
    launchViaGraph(prepared, indices, upstreamGradient, outputGradient, stream);
}

}  // namespace VexaImplementation
