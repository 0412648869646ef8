// Host side of the finalize-and-bucketize stage: checks, launches, the two-stage capture, the
// partial expansion and the once-per-process kernel attributes (see ReduceStageController.h).
#include "Utilities/TensorOperations/Embedding/ReduceStageController.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/ComputeTopology/MachineEvaluator.h"
#include "Utilities/TensorOperations/Embedding/ReduceStageControllerKernels.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace VexaImplementation {

VEXA_REGISTER_KERNEL(finalizeAndBucketizeEmbeddingSparseGradientRowsKernel<uint16_t>);
VEXA_REGISTER_KERNEL(finalizeAndBucketizeEmbeddingSparseGradientRowsKernel<uint32_t>);
VEXA_REGISTER_KERNEL(finalizeAndBucketizeEmbeddingSparseGradientRowsKernel<uint64_t>);
VEXA_REGISTER_KERNEL(finalizeAndBucketizeEmbeddingSparseGradientRowsTwoStageClassifyKernel<uint16_t>);
VEXA_REGISTER_KERNEL(finalizeAndBucketizeEmbeddingSparseGradientRowsTwoStageClassifyKernel<uint32_t>);
VEXA_REGISTER_KERNEL(finalizeAndBucketizeEmbeddingSparseGradientRowsTwoStageClassifyKernel<uint64_t>);
VEXA_REGISTER_KERNEL(finalizeAndBucketizeEmbeddingSparseGradientRowsTwoStageAccumulateKernel<uint16_t>);
VEXA_REGISTER_KERNEL(finalizeAndBucketizeEmbeddingSparseGradientRowsTwoStageAccumulateKernel<uint32_t>);
VEXA_REGISTER_KERNEL(finalizeAndBucketizeEmbeddingSparseGradientRowsTwoStageAccumulateKernel<uint64_t>);

namespace {

constexpr uint32_t kTwoStageThreads = 1024;

bool validGridConfig(const EmbeddingSparseGradientReduceGridUpdateConfig &g) {
    return g.rowsPerGridX > 0 && g.gridDimY > 0 && g.minGridDimX > 0 && g.maxGridDimX > 0 && g.maxGridDimY > 0 &&
           g.maxGridDimX >= g.minGridDimX && g.maxGridDimY >= g.gridDimY;
}

void validateOptionalNodeHandle(const DeviceUpdatableKernelNodeDeviceHandle *handle, const Stream &stream,
                                const std::string &name) {
    if (handle == nullptr)
        return;
    if (handle->getDeviceNode() == nullptr)
        throw std::invalid_argument("Embedding sparse-gradient " + name + " node handle is not initialized.");
    if (handle->getGpuNum() != stream.getGpuNum())
        throw std::invalid_argument("Embedding sparse-gradient " + name + " node handle GPU does not match the launch stream.");
}

void validateReduceGridUpdateConfig(const DeviceUpdatableKernelNodeDeviceHandle *handle,
                                    const EmbeddingSparseGradientReduceGridUpdateConfig &config, const Stream &stream,
                                    const std::string &name) {
    if (handle == nullptr)
        return;
    validateOptionalNodeHandle(handle, stream, name);
    if (!validGridConfig(config))
        throw std::invalid_argument("Embedding sparse-gradient " + name + " grid update configuration is invalid.");
}

const cudaGraphDeviceNode_t *slotOf(const DeviceUpdatableKernelNodeDeviceHandle *handle) {
    return handle == nullptr ? nullptr : handle->getDeviceNode();
}

ReducerGridTargets reducerTargets(const OptionalReduceGridUpdate &update, const Stream &stream) {
    validateReduceGridUpdateConfig(update.lowReduceNode, update.lowReduceGridUpdate, stream, "low-reduction");
    validateReduceGridUpdateConfig(update.highReduceNode, update.highReduceGridUpdate, stream, "high-reduction");
    validateReduceGridUpdateConfig(update.ultraHighPartialReduceNode, update.ultraHighPartialReduceGridUpdate, stream,
                                   "ultra-partial-reduction");
    validateReduceGridUpdateConfig(update.ultraHighFinalReduceNode, update.ultraHighFinalReduceGridUpdate, stream,
                                   "ultra-reduction");
    ReducerGridTargets targets;
    targets.nodes[0] = slotOf(update.lowReduceNode);
    targets.nodes[1] = slotOf(update.highReduceNode);
    targets.nodes[2] = slotOf(update.ultraHighPartialReduceNode);
    targets.nodes[3] = slotOf(update.ultraHighFinalReduceNode);
    targets.configs[0] = update.lowReduceGridUpdate;
    targets.configs[1] = update.highReduceGridUpdate;
    targets.configs[2] = update.ultraHighPartialReduceGridUpdate;
    targets.configs[3] = update.ultraHighFinalReduceGridUpdate;
    return targets;
}

FinalizeBuffers finalizeBuffers(PreparedEmbeddingSparseGradient &p, SparseRowGradient &output) {
    FinalizeBuffers b;
    b.rows = output.rows.getMemPtr<void>();
    b.numRuns = p.numRuns.getMemPtr<uint32_t>();
    b.numRows = output.numRows.getMemPtr<void>();
    b.runCounts = p.runCounts.getMemPtr<uint32_t>();
    b.lowRunRowIndices = p.lowRunRowIndices.getMemPtr<uint32_t>();
    b.highRunRowIndices = p.highRunRowIndices.getMemPtr<uint32_t>();
    b.ultraHighRunRowIndices = p.ultraHighRunRowIndices.getMemPtr<uint32_t>();
    b.ultraHighRunPartialCounts = p.ultraHighRunPartialCounts.getMemPtr<uint32_t>();
    b.ultraHighRunPartialOffsets = p.ultraHighRunPartialOffsets.getMemPtr<uint32_t>();
    b.numUltraHighPartials = p.numUltraHighPartials.getMemPtr<uint32_t>();
    b.numLowRunRows = p.numLowRunRows.getMemPtr<uint32_t>();
    b.numHighRunRows = p.numHighRunRows.getMemPtr<uint32_t>();
    b.numUltraHighRunRows = p.numUltraHighRunRows.getMemPtr<uint32_t>();
    b.deviceErrorFlags = p.deviceErrorFlags.getMemPtr<uint32_t>();
    b.sentinel = p.vocabularySize;
    b.lowRunMax = p.runBucketConfig.low_run_max;
    b.ultraHighRunMin = p.runBucketConfig.ultra_high_run_min;
    b.ultraHighTokensPerPartial = p.runBucketConfig.ultra_high_tokens_per_partial;
    return b;
}

template <typename Body>
void dispatchRowType(DataType rowDataType, const char *message, Body &&body) {
    switch (rowDataType) {
    case DataType::UINT16: return body(uint16_t{});
    case DataType::UINT32: return body(uint32_t{});
    case DataType::UINT64: return body(uint64_t{});
    default: throw std::runtime_error(message);
    }
}

/// Launches a runtime kernel as a device-updatable node of the capture running on `stream`.
DeviceUpdatableKernelNode captureDeviceUpdatableRuntimeKernel(const void *kernel, dim3 grid, dim3 block,
                                                              void **args, const Stream &stream) {
    cudaLaunchAttribute attribute{};
    attribute.id = cudaLaunchAttributeDeviceUpdatableKernelNode;
    attribute.val.deviceUpdatableKernelNode.deviceUpdatable = 1;
    cudaLaunchConfig_t config{};
    config.gridDim = grid;
    config.blockDim = block;
    config.dynamicSmemBytes = 0;
    config.stream = stream.getStream();
    config.attrs = &attribute;
    config.numAttrs = 1;
    VEXA_CHECK_STATUS(cudaLaunchKernelExC(&config, kernel, args));
    DeviceUpdatableKernelNode node;
    node.node = attribute.val.deviceUpdatableKernelNode.devNode;
    return node;
}

std::once_flag setSharedMemoryAttributesOnce;

}  // namespace

void initializeEmbeddingKernelsSharedAttributes() {
    // A failure leaves the flag unset, so the next call retries.
    std::call_once(setSharedMemoryAttributesOnce, [] {
        constexpr size_t kSharedBytes = sizeof(FinalizeDevice::StepShared) + 6 * sizeof(uint32_t) + sizeof(bool);
        const uint32_t gpus = MachineEvaluator::instance().getNumGpus();
        for (uint32_t i = 0; i < gpus; ++i) {
            ScopedGpu scopedGpu(static_cast<int>(i));
            int maxOptInShared = 0;
            VEXA_CHECK_STATUS(cudaDeviceGetAttribute(&maxOptInShared, cudaDevAttrMaxSharedMemoryPerBlockOptin,
                                                     static_cast<int>(i)));
            if (static_cast<size_t>(maxOptInShared) < kSharedBytes)
                throw std::runtime_error(
                    "finalize/bucketize embedding sparse-gradient kernel requires too much shared memory for gpu " +
                    std::to_string(i));
            VEXA_CHECK_STATUS(cudaFuncSetAttribute(finalizeAndBucketizeEmbeddingSparseGradientRowsKernel<uint16_t>,
                                                   cudaFuncAttributePreferredSharedMemoryCarveout,
                                                   cudaSharedmemCarveoutMaxShared));
            VEXA_CHECK_STATUS(cudaFuncSetAttribute(finalizeAndBucketizeEmbeddingSparseGradientRowsKernel<uint32_t>,
                                                   cudaFuncAttributePreferredSharedMemoryCarveout,
                                                   cudaSharedmemCarveoutMaxShared));
            VEXA_CHECK_STATUS(cudaFuncSetAttribute(finalizeAndBucketizeEmbeddingSparseGradientRowsKernel<uint64_t>,
                                                   cudaFuncAttributePreferredSharedMemoryCarveout,
                                                   cudaSharedmemCarveoutMaxShared));
        }
    });
}

void launchFinalizeRows(PreparedEmbeddingSparseGradient &prepared, SparseRowGradient &output, Stream stream,
                        const OptionalReduceGridUpdate &update) {
    initializeEmbeddingKernelsSharedAttributes();
    const ReducerGridTargets targets = reducerTargets(update, stream);
    validateOptionalNodeHandle(update.twoStageClassifyNode, stream, "two-stage classify");
    validateOptionalNodeHandle(update.twoStageAccumulateNode, stream, "two-stage accumulate");
    if ((update.twoStageClassifyNode == nullptr) != (update.twoStageAccumulateNode == nullptr))
        throw std::invalid_argument(
            "Embedding sparse-gradient two-stage node handles must either both be present or both be absent.");
    const bool delegated = update.runtimeDelegatedFinalize && prepared.numTokens > 32767;
    if (delegated && prepared.numTokens < EMBEDDING_SPARSE_GRADIENT_TWO_STAGE_TOKENS)
        throw std::invalid_argument(
            "runtime-delegated embedding sparse-gradient finalizer selected below the two-stage capacity threshold.");
    if (delegated && update.twoStageClassifyNode == nullptr)
        throw std::invalid_argument(
            "runtime-delegated embedding sparse-gradient finalizer selected without two-stage graph-node handles.");
    const FinalizeBuffers buffers = finalizeBuffers(prepared, output);
    const uint64_t n = prepared.numTokens;
    const uint32_t threads = delegated ? 1024u : n == 0 ? 32u : n <= 1024 ? static_cast<uint32_t>((n + 31) / 32 * 32) : 1024u;
    const cudaGraphDeviceNode_t *classify = delegated ? slotOf(update.twoStageClassifyNode) : nullptr;
    const cudaGraphDeviceNode_t *accumulate = delegated ? slotOf(update.twoStageAccumulateNode) : nullptr;
    const uint32_t threshold = delegated ? static_cast<uint32_t>(EMBEDDING_SPARSE_GRADIENT_TWO_STAGE_TOKENS) : 0u;
    dispatchRowType(prepared.rowDataType, "Embedding sparse-gradient finalize controller has unsupported row dtype.",
                    [&](auto row) {
                        using RowT = decltype(row);
                        vexaLaunch(finalizeAndBucketizeEmbeddingSparseGradientRowsKernel<RowT>, dim3(1), dim3(threads),
                                   0, stream.getStream(), buffers, targets, classify, accumulate, threshold);
                        VEXA_CHECK_STATUS(cudaPeekAtLastError());
                    });
}

EmbeddingSparseGradientTwoStageFinalizeCapturedNodes captureTwoStageFinalizeAndBucketizeEmbeddingSparseGradientRows(
    PreparedEmbeddingSparseGradient &prepared, SparseRowGradient &output, Stream stream,
    const OptionalReduceGridUpdate &update) {
    ReducerGridTargets targets = reducerTargets(update, stream);
    if (prepared.numTokens < EMBEDDING_SPARSE_GRADIENT_TWO_STAGE_TOKENS)
        throw std::invalid_argument(
            "two-stage embedding sparse-gradient finalizer capture requested below the two-stage capacity threshold.");
    for (const Tensor *scratch :
         {&prepared.twoStageLowRunRowIndices, &prepared.twoStageHighRunRowIndices, &prepared.twoStageUltraHighRunRowIndices,
          &prepared.twoStageUltraHighRunPartialCounts, &prepared.twoStageUltraHighRunPartialOffsets,
          &prepared.twoStageTileLowRunCounts, &prepared.twoStageTileHighRunCounts,
          &prepared.twoStageTileUltraHighRunCounts, &prepared.twoStageTileUltraHighPartialCounts}) {
        if (!scratch->isInitialized())
            throw std::invalid_argument("two-stage embedding sparse-gradient finalizer capture requires all scratch buffers.");
    }
    FinalizeBuffers buffers = finalizeBuffers(prepared, output);
    TwoStageBuffers scratch;
    scratch.lowRunRowIndices = prepared.twoStageLowRunRowIndices.getMemPtr<uint32_t>();
    scratch.highRunRowIndices = prepared.twoStageHighRunRowIndices.getMemPtr<uint32_t>();
    scratch.ultraHighRunRowIndices = prepared.twoStageUltraHighRunRowIndices.getMemPtr<uint32_t>();
    scratch.ultraHighRunPartialCounts = prepared.twoStageUltraHighRunPartialCounts.getMemPtr<uint32_t>();
    scratch.ultraHighRunPartialOffsets = prepared.twoStageUltraHighRunPartialOffsets.getMemPtr<uint32_t>();
    scratch.tileLowRunCounts = prepared.twoStageTileLowRunCounts.getMemPtr<uint32_t>();
    scratch.tileHighRunCounts = prepared.twoStageTileHighRunCounts.getMemPtr<uint32_t>();
    scratch.tileUltraHighRunCounts = prepared.twoStageTileUltraHighRunCounts.getMemPtr<uint32_t>();
    scratch.tileUltraHighPartialCounts = prepared.twoStageTileUltraHighPartialCounts.getMemPtr<uint32_t>();
    const dim3 grid(static_cast<uint32_t>((prepared.numTokens + EMBEDDING_SPARSE_GRADIENT_TWO_STAGE_TILE - 1) /
                                          EMBEDDING_SPARSE_GRADIENT_TWO_STAGE_TILE));
    EmbeddingSparseGradientTwoStageFinalizeCapturedNodes nodes;
    dispatchRowType(prepared.rowDataType, "Embedding sparse-gradient two-stage finalize capture has unsupported row dtype.",
                    [&](auto row) {
                        using RowT = decltype(row);
                        void *classifyArgs[] = {&buffers, &scratch};
                        nodes.classify = captureDeviceUpdatableRuntimeKernel(
                            reinterpret_cast<const void *>(
                                &finalizeAndBucketizeEmbeddingSparseGradientRowsTwoStageClassifyKernel<RowT>),
                            grid, dim3(kTwoStageThreads), classifyArgs, stream);
                        void *accumulateArgs[] = {&buffers, &scratch, &targets};
                        nodes.accumulate = captureDeviceUpdatableRuntimeKernel(
                            reinterpret_cast<const void *>(
                                &finalizeAndBucketizeEmbeddingSparseGradientRowsTwoStageAccumulateKernel<RowT>),
                            grid, dim3(kTwoStageThreads), accumulateArgs, stream);
                    });
    return nodes;
}

void prepareUltraHighPartialMetadata(PreparedEmbeddingSparseGradient &prepared, Stream stream) {
    const uint32_t runMin = prepared.runBucketConfig.ultra_high_run_min;
    if (runMin == 0)
        throw std::invalid_argument("Embedding sparse-gradient bucket max-row estimate requires min_tokens_per_run > 0.");
    const uint64_t m = prepared.numTokens / runMin;
    const uint64_t blocks = m <= 1 ? 1 : ((m + 255) / 256 < 4096 ? (m + 255) / 256 : 4096);
    vexaLaunch(expandEmbeddingSparseGradientUltraHighPartialMetadataKernel, dim3(static_cast<uint32_t>(blocks)),
               dim3(256), 0, stream.getStream(), prepared.numUltraHighRunRows.getMemPtr<uint32_t>(),
               prepared.ultraHighRunRowIndices.getMemPtr<uint32_t>(),
               prepared.ultraHighRunPartialCounts.getMemPtr<uint32_t>(),
               prepared.ultraHighRunPartialOffsets.getMemPtr<uint32_t>(), prepared.partialRunRows.getMemPtr<uint32_t>(),
               prepared.partialTokenOffsets.getMemPtr<uint32_t>(), prepared.runBucketConfig.ultra_high_tokens_per_partial);
    VEXA_CHECK_STATUS(cudaPeekAtLastError());
}

}  // namespace VexaImplementation
