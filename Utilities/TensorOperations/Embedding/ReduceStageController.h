// The finalize-and-bucketize stage of the sparse embedding gradient: the valid row count, the runs
// split by length into the three reducer buckets, the ultra-high partial lists, and the grid x of
// the four reducer graph nodes set on the device (a two-stage multi-block variant above 32768 rows).
#pragma once

#include "Utilities/CudaDriver/CudaGraph.h"
#include "Utilities/TensorOperations/Embedding/EmbeddingSparseGradient.h"

namespace VexaImplementation {

/// The reducer nodes this stage sizes (null = none) and their grid rules, plus the two-stage nodes.
struct OptionalReduceGridUpdate {
    const DeviceUpdatableKernelNodeDeviceHandle *lowReduceNode = nullptr;
    const DeviceUpdatableKernelNodeDeviceHandle *highReduceNode = nullptr;
    const DeviceUpdatableKernelNodeDeviceHandle *ultraHighPartialReduceNode = nullptr;
    const DeviceUpdatableKernelNodeDeviceHandle *ultraHighFinalReduceNode = nullptr;
    const DeviceUpdatableKernelNodeDeviceHandle *twoStageClassifyNode = nullptr;
    const DeviceUpdatableKernelNodeDeviceHandle *twoStageAccumulateNode = nullptr;
    EmbeddingSparseGradientReduceGridUpdateConfig lowReduceGridUpdate;
    EmbeddingSparseGradientReduceGridUpdateConfig highReduceGridUpdate;
    EmbeddingSparseGradientReduceGridUpdateConfig ultraHighPartialReduceGridUpdate;
    EmbeddingSparseGradientReduceGridUpdateConfig ultraHighFinalReduceGridUpdate;
    /// The two-stage nodes may take over at run time (more than 32768 valid rows).
    bool runtimeDelegatedFinalize = false;
};

struct EmbeddingSparseGradientTwoStageFinalizeCapturedNodes {
    DeviceUpdatableKernelNode classify;
    DeviceUpdatableKernelNode accumulate;
};

/// Enqueues the one-stage finalize kernel on `stream`. std::invalid_argument for a bad grid rule or
/// a handle that is not allocated or on another GPU.
void launchFinalizeRows(PreparedEmbeddingSparseGradient &prepared, SparseRowGradient &output, Stream stream,
                        const OptionalReduceGridUpdate &update);
/// Records the two-stage classify and accumulate kernels as device-updatable nodes into the capture
/// running on `stream` (at least 32768 tokens); they start disabled in effect until the one-stage
/// kernel enables them.
EmbeddingSparseGradientTwoStageFinalizeCapturedNodes captureTwoStageFinalizeAndBucketizeEmbeddingSparseGradientRows(
    PreparedEmbeddingSparseGradient &prepared, SparseRowGradient &output, Stream stream,
    const OptionalReduceGridUpdate &update);
/// Expands each ultra-high run's partial count into one (run, token offset) entry per partial.
void prepareUltraHighPartialMetadata(PreparedEmbeddingSparseGradient &prepared, Stream stream);
/// Once per process: checks every GPU's shared memory for the finalize kernels and prefers shared
/// memory for them.
void initializeEmbeddingKernelsSharedAttributes();

}  // namespace VexaImplementation
