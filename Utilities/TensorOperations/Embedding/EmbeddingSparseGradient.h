// The sparse gradient of an embedding table on one GPU (Note [Sparse embedding gradient pipeline]):
// prepared once for fixed tensors, captured into one CUDA graph and launched per backward step.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Event.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/CudaDriver/CudaGraph.h"
#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdatePlan.h"
#include "Utilities/TensorOperations/Embedding/EmbeddingLookupTypes.h"
#include "Utilities/TensorOperations/Embedding/SparseRowGradient.h"

#include <cuda.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

// Note [Sparse embedding gradient pipeline]
// Per step, on the device only: (1) one (row key, token id) pair per token slot, the key being the
// vocabulary size (the vacancy sentinel) for a token that contributes nothing (out of the table, the
// padding index, past a ragged active count); (2) a radix sort of the pairs by key; (3) a run-length
// encoding of the sorted keys straight into the output rows, with run lengths and the run count;
// (4) the finalize stage: the row count without the trailing sentinel run, the runs split by length
// into low, high and ultra-high buckets, and the grid x of the four reducer nodes set on the device
// (above 32768 rows a two-stage multi-block finalize takes over, enabled from the device); (5) an
// exclusive scan of the run lengths; (6) the generated reducers sum each run's gradient rows in fp32,
// ultra-high runs through partial sums, optionally applying a fused optimizer row update instead of
// storing the sum. Every reducer loops grid-stride, so any grid is correct; a failed device-side
// graph call sets a bit of the record's device error word instead of passing silently.

constexpr uint64_t EMBEDDING_SPARSE_GRADIENT_MAX_DIM = 1048576;
constexpr uint64_t EMBEDDING_SPARSE_GRADIENT_TWO_STAGE_TOKENS = 32768;
constexpr uint32_t EMBEDDING_SPARSE_GRADIENT_TWO_STAGE_TILE = 4096;
constexpr uint32_t EMBEDDING_SPARSE_GRADIENT_MAX_RUNTIME_SCALARS = 16;

/// Bits of the device error word.
enum EmbeddingSparseGradientDeviceError : uint32_t {
    EMBEDDING_SPARSE_GRADIENT_GRID_UPDATE_FAILED = 1u,
    EMBEDDING_SPARSE_GRADIENT_NODE_ENABLE_FAILED = 2u,
};

struct EmbeddingSparseGradientRunBucketConfig {
    uint32_t low_run_max = 16;
    uint32_t ultra_high_run_min = 512;
    uint32_t ultra_high_tokens_per_partial = 1024;
};

/// Grid x of a reducer node = clamp(ceil(count / rowsPerGridX), minGridDimX, maxGridDimX), y = gridDimY.
struct EmbeddingSparseGradientReduceGridUpdateConfig {
    uint32_t rowsPerGridX = 0;
    uint32_t gridDimY = 0;
    uint32_t minGridDimX = 0;
    uint32_t maxGridDimX = 0;
    uint32_t maxGridDimY = 0;
};
static_assert(sizeof(EmbeddingSparseGradientReduceGridUpdateConfig) == 20);

/// Everything one embedding's sparse gradient needs per step, sized for the worst case at
/// preparation; the stages never allocate. Held through std::shared_ptr, never copied.
struct PreparedEmbeddingSparseGradient {
    uint64_t numTokens = 0;
    uint64_t vocabularySize = 0;
    uint64_t embeddingDim = 0;
    uint64_t paddingIndex = 0;
    bool hasPaddingIndex = false;
    int32_t gpuNum = 0;
    DataType indexDataType = DataType::UINT32;
    DataType gradientDataType = DataType::FP32;
    DataType rowDataType = DataType::UINT32;
    EmbeddingSparseGradientRunBucketConfig runBucketConfig;
    std::optional<RaggedRuntimeExtent> raggedRuntimeExtent;

    Tensor rowKeys, tokenIds, sortedRowKeys, sortedTokenIds, runCounts, runOffsets, numRuns;
    Tensor lowRunRowIndices, highRunRowIndices, ultraHighRunRowIndices;
    Tensor ultraHighRunPartialCounts, ultraHighRunPartialOffsets;
    Tensor partialRunRows, partialTokenOffsets, partialSums;
    Tensor numLowRunRows, numHighRunRows, numUltraHighRunRows, numUltraHighPartials;
    /// Two-stage finalize scratch; only with at least 32768 tokens.
    Tensor twoStageLowRunRowIndices, twoStageHighRunRowIndices, twoStageUltraHighRunRowIndices;
    Tensor twoStageUltraHighRunPartialCounts, twoStageUltraHighRunPartialOffsets;
    Tensor twoStageTileLowRunCounts, twoStageTileHighRunCounts, twoStageTileUltraHighRunCounts;
    Tensor twoStageTileUltraHighPartialCounts;
    Tensor sortTempStorage, rleTempStorage, scanTempStorage;
    /// One uint32: EmbeddingSparseGradientDeviceError bits, sticky until the caller clears them.
    Tensor deviceErrorFlags;

    uint64_t maxUltraHighPartials = 0;
    size_t sortTempBytes = 0, rleTempBytes = 0, scanTempBytes = 0;
    CUmodule reduceModule = nullptr, highRunReduceModule = nullptr;
    CUmodule ultraHighPartialReduceModule = nullptr, ultraHighFinalReduceModule = nullptr;
    CUfunction reduceKernel = nullptr, highRunReduceKernel = nullptr;
    CUfunction ultraHighPartialReduceKernel = nullptr, ultraHighFinalReduceKernel = nullptr;
    std::string reduceKernelName, highRunReduceKernelName, ultraHighPartialReduceKernelName,
        ultraHighFinalReduceKernelName;
    std::optional<SparseRowUpdateFusionSource> sparseRowUpdate;
    std::unordered_map<std::string, Tensor> runtimeScalarStorage;

    PreparedEmbeddingSparseGradient() = default;
    PreparedEmbeddingSparseGradient(const PreparedEmbeddingSparseGradient &) = delete;
    PreparedEmbeddingSparseGradient &operator=(const PreparedEmbeddingSparseGradient &) = delete;
    /// Unloads the reducer modules; never throws.
    ~PreparedEmbeddingSparseGradient();
};

// ---- Run buckets and reducer geometry -------------------------------------------------------

EmbeddingSparseGradientRunBucketConfig defaultEmbeddingSparseGradientRunBucketConfig();
EmbeddingSparseGradientRunBucketConfig currentEmbeddingSparseGradientRunBucketConfig();
/// Validates a present value, then sets (or, with an empty optional, clears) the process-wide override.
void setEmbeddingSparseGradientRunBucketConfigOverrideForTesting(std::optional<EmbeddingSparseGradientRunBucketConfig> config);
void validateEmbeddingSparseGradientRunBucketConfig(const EmbeddingSparseGradientRunBucketConfig &config);
void validateVectorizedJitEmbeddingSparseGradientDim(uint64_t embeddingDim);
/// Reducer geometry for a row of D floats in four-float vectors (see Note [Reducer geometry]).
uint32_t vectorizedReducerVectorsPerTileForEmbeddingSparseGradient(uint64_t embeddingDim);
uint32_t vectorizedReducerBlockThreadsForEmbeddingSparseGradient(uint64_t embeddingDim);
uint32_t reduceRowsPerGridXForEmbeddingSparseGradient(uint64_t embeddingDim);
uint32_t fixedReducerVectorTileCountForEmbeddingSparseGradient(uint64_t embeddingDim);
uint64_t maxRowsWithAtLeastTokensPerRun(uint64_t maxRows, uint64_t totalTokens, uint32_t minTokensPerRun);
uint64_t maxUltraHighPartialsForEmbeddingSparseGradient(uint64_t totalTokens,
                                                        const EmbeddingSparseGradientRunBucketConfig &config);
EmbeddingSparseGradientReduceGridUpdateConfig reduceGridUpdateConfigForEmbeddingSparseGradient(uint64_t maxRows,
                                                                                              uint64_t embeddingDim);
EmbeddingSparseGradientReduceGridUpdateConfig highRunReduceGridUpdateConfigForEmbeddingSparseGradient(
    uint64_t maxRows, uint64_t embeddingDim);
EmbeddingSparseGradientReduceGridUpdateConfig ultraHighPartialReduceGridUpdateConfigForEmbeddingSparseGradient(
    uint64_t maxPartials, uint64_t embeddingDim);
EmbeddingSparseGradientReduceGridUpdateConfig ultraHighFinalReduceGridUpdateConfigForEmbeddingSparseGradient(
    uint64_t maxRows, uint64_t embeddingDim);
bool preparedEmbeddingSparseGradientHasSparseRowUpdate(const PreparedEmbeddingSparseGradient &prepared);
bool preparedEmbeddingSparseGradientUsesTwoStageFinalize(const PreparedEmbeddingSparseGradient &prepared);
bool supportsEmbeddingSparseGradientFusedSparseRowUpdate(uint64_t embeddingDim);

// ---- Preparation ---------------------------------------------------------------------------

/// Checks the tensors, allocates every buffer for the worst case, sizes CUB's temporary storage and
/// compiles the generated reducers on the indices' GPU. Blocking. std::invalid_argument for bad
/// inputs, std::overflow_error for a size beyond 64 bits, std::runtime_error for CUDA and compile
/// failures; nothing partial is returned.
std::shared_ptr<PreparedEmbeddingSparseGradient> prepareEmbeddingSparseGradient(
    const Tensor &indices, const Tensor &upstreamGradient, SparseRowGradient &outputGradient,
    std::optional<uint64_t> paddingIndex);
std::shared_ptr<PreparedEmbeddingSparseGradient> prepareEmbeddingSparseGradientRagged(
    const Tensor &indices, const Tensor &upstreamGradient, SparseRowGradient &outputGradient,
    std::optional<uint64_t> paddingIndex, const RaggedRuntimeExtent &extent);
/// The same with an optimizer row update fused into the reducers (its "gradient" input is the sum).
std::shared_ptr<PreparedEmbeddingSparseGradient> prepareEmbeddingSparseGradientWithSparseRowUpdate(
    const Tensor &indices, const Tensor &upstreamGradient, SparseRowGradient &outputGradient, PhysicalOutputs outputs,
    const std::unordered_map<std::string, SparseRowUpdateTensorBinding> &bindings,
    const std::unordered_map<std::string, Tensor> &tensors, std::optional<uint64_t> paddingIndex);
std::shared_ptr<PreparedEmbeddingSparseGradient> prepareEmbeddingSparseGradientWithSparseRowUpdateRagged(
    const Tensor &indices, const Tensor &upstreamGradient, SparseRowGradient &outputGradient, PhysicalOutputs outputs,
    const std::unordered_map<std::string, SparseRowUpdateTensorBinding> &bindings,
    const std::unordered_map<std::string, Tensor> &tensors, std::optional<uint64_t> paddingIndex,
    const RaggedRuntimeExtent &extent);
/// The tensors of a launch, capture or profile against the plan; std::invalid_argument.
void validatePreparedEmbeddingSparseGradientInvocation(PreparedEmbeddingSparseGradient &prepared, const Tensor &indices,
                                                       const Tensor &upstreamGradient, SparseRowGradient &outputGradient);
/// The device error word (blocking read on `stream`), and its reset (asynchronous on `stream`).
uint32_t readEmbeddingSparseGradientDeviceErrors(const PreparedEmbeddingSparseGradient &prepared, Stream stream);
void clearEmbeddingSparseGradientDeviceErrors(PreparedEmbeddingSparseGradient &prepared, Stream stream);

// ---- Runtime scalars of a fused update ------------------------------------------------------

/// Creates the missing one-element fp32 storage tensor of each runtime scalar of the fused update.
void allocateSparseRowUpdateRuntimeScalarTensors(PreparedEmbeddingSparseGradient &prepared,
                                                 const TensorPlacement &placement);
uint32_t sparseRowUpdateRuntimeScalarCount(const PreparedEmbeddingSparseGradient &prepared);
/// Writes the scalars into their storage now, on `stream` (the prepared GPU).
void launchSparseRowUpdateRuntimeScalarWriteKernel(PreparedEmbeddingSparseGradient &prepared,
                                                   const std::unordered_map<std::string, float> &values, Stream stream);
/// The same write on a copy of `stream` (sharing its handle), for a caller that keeps its own.
void uploadPreparedEmbeddingSparseGradientSparseRowUpdateRuntimeScalars(PreparedEmbeddingSparseGradient &prepared,
                                                                         const std::unordered_map<std::string, float> &values,
                                                                         Stream stream);

// ---- Capture and launch ---------------------------------------------------------------------

/// What a capture leaves behind; construct it on the prepared GPU before the capture begins and keep
/// it as long as the executable (the finalize stage writes through its handles at every launch).
struct CapturedEmbeddingSparseGradient {
    explicit CapturedEmbeddingSparseGradient(int32_t gpuNum);
    CapturedEmbeddingSparseGradient(const CapturedEmbeddingSparseGradient &) = delete;
    CapturedEmbeddingSparseGradient &operator=(const CapturedEmbeddingSparseGradient &) = delete;

    DeviceUpdatableKernelNodeDeviceHandle lowRunNodeHandle, highRunNodeHandle, ultraHighPartialRunNodeHandle,
        ultraHighRunNodeHandle, twoStageFinalizeClassifyNodeHandle, twoStageFinalizeAccumulateNodeHandle;
    DeviceUpdatableKernelNode lowRunNode, highRunNode, ultraHighPartialRunNode, ultraHighRunNode,
        twoStageFinalizeClassifyNode, twoStageFinalizeAccumulateNode;
    Event forkEvent, highRunJoinEvent, ultraHighJoinEvent;
    bool hasRuntimeScalarWrite = false;
    cudaGraphNode_t runtimeScalarWriteNode = nullptr;
    Stream highRunStream, ultraHighStream;
};

void capturePreparedEmbeddingSparseGradient(CudaGraphCaptureBuilder &builder, PreparedEmbeddingSparseGradient &prepared,
                                            const Tensor &indices, const Tensor &upstreamGradient,
                                            SparseRowGradient &outputGradient, CapturedEmbeddingSparseGradient &captured);
/// For a fused update: records the runtime-scalar write first (placeholder values; set them per step
/// with updateCapturedEmbeddingSparseGradientSparseRowUpdateRuntimeScalars).
void capturePreparedEmbeddingSparseGradientWithSparseRowUpdateRuntimeScalarStorage(
    CudaGraphCaptureBuilder &builder, PreparedEmbeddingSparseGradient &prepared, const Tensor &indices,
    const Tensor &upstreamGradient, SparseRowGradient &outputGradient, CapturedEmbeddingSparseGradient &captured);
/// Ends the capture, instantiates and uploads; the node handles still need uploadCapturedEmbeddingSparseGradientNodes.
CudaGraphExecutable endCaptureAndInstantiatePreparedEmbeddingSparseGradientGraph(CudaGraphCaptureBuilder &builder,
                                                                                 CapturedEmbeddingSparseGradient &captured,
                                                                                 Stream stream);
/// Writes every captured node identity into its handle's device slot, ordered on `stream`.
void uploadCapturedEmbeddingSparseGradientNodes(CapturedEmbeddingSparseGradient &captured, Stream stream);
/// Replaces the captured runtime-scalar write node's values for the next launches.
void updateCapturedEmbeddingSparseGradientSparseRowUpdateRuntimeScalars(PreparedEmbeddingSparseGradient &prepared,
                                                                        CapturedEmbeddingSparseGradient &captured,
                                                                        CudaGraphExecutable &executable,
                                                                        const std::unordered_map<std::string, float> &values);
/// One-shot: capture, instantiate, upload, launch on `stream` (asynchronous). The executable and the
/// captured record stay alive until the launched work has completed.
void launchPreparedEmbeddingSparseGradient(PreparedEmbeddingSparseGradient &prepared, const Tensor &indices,
                                           const Tensor &upstreamGradient, SparseRowGradient &outputGradient,
                                           Stream stream);
void launchPreparedEmbeddingSparseGradientWithSparseRowUpdate(PreparedEmbeddingSparseGradient &prepared,
                                                              const Tensor &indices, const Tensor &upstreamGradient,
                                                              SparseRowGradient &outputGradient,
                                                              const std::unordered_map<std::string, float> &scalars,
                                                              Stream stream);

// ---- Profiling ------------------------------------------------------------------------------

struct EmbeddingSparseGradientProfileResult {
    uint64_t numTokens = 0, vocabularySize = 0, embeddingDim = 0, capacity = 0;
    DataType indexDataType = DataType::UINT32, gradientDataType = DataType::FP32, rowDataType = DataType::UINT32;
    bool hasSparseRowUpdate = false;
    uint64_t sortTempBytes = 0, rleTempBytes = 0, scanTempBytes = 0;
    uint64_t activeRowCount = 0, singleTokenRunCount = 0, multiTokenRunCount = 0;
    uint64_t numLowRunRows = 0, numHighRunRows = 0, numUltraHighRunRows = 0;
    uint64_t lowRunTokenCount = 0, highRunTokenCount = 0, ultraHighRunTokenCount = 0;
    uint32_t maxRunLength = 0;
    float graphMilliseconds = 0, totalMilliseconds = 0;
};

/// Runs the pipeline once, timed with events, and reads the batch's run statistics back. Blocking.
EmbeddingSparseGradientProfileResult profilePreparedEmbeddingSparseGradient(PreparedEmbeddingSparseGradient &prepared,
                                                                           const Tensor &indices,
                                                                           const Tensor &upstreamGradient,
                                                                           SparseRowGradient &outputGradient,
                                                                           Stream stream);
/// The same for a prepared gradient with a fused update, writing `scalars` first.
EmbeddingSparseGradientProfileResult profilePreparedEmbeddingSparseGradientWithSparseRowUpdate(
    PreparedEmbeddingSparseGradient &prepared, const Tensor &indices, const Tensor &upstreamGradient,
    SparseRowGradient &outputGradient, const std::unordered_map<std::string, float> &scalars, Stream stream);

}  // namespace VexaImplementation
