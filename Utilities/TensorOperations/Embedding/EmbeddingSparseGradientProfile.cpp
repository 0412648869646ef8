// Profiling of the sparse embedding gradient: one timed run of the pipeline and the batch's run
// statistics read back, for tuning the bucket thresholds.
#include "Utilities/TensorOperations/Embedding/EmbeddingSparseGradient.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"

#include <cuda_runtime.h>

#include <stdexcept>
#include <vector>

namespace VexaImplementation {
namespace {

// Copies a single device counter to the host and blocks until it has arrived. The copy is queued
// on the caller's stream, so it sees what earlier work on that stream wrote, and the wait must
// come before the return because the copy's destination is a local variable.
uint32_t downloadUint32Scalar(const Tensor &tensor, Stream stream) {
    uint32_t value = 0;
    VEXA_CHECK_STATUS(cudaMemcpyAsync(&value, tensor.getMemPtr<uint32_t>(), sizeof(value), cudaMemcpyDeviceToHost,
                                      stream.getStream()));
    stream.synchronize();
    return value;
}

// Widens the row count to 64 bits whatever its stored width. The dtype has to be the tensor's real
// element type, since it sets how many bytes are copied: a uint16 count is read as two bytes, and
// a four-byte read would mix in whatever follows it.
uint64_t downloadSparseRowCountScalar(const Tensor &tensor, DataType dtype, Stream stream) {
    if (dtype == DataType::UINT16) {
        uint16_t typed = 0;
        VEXA_CHECK_STATUS(cudaMemcpyAsync(&typed, tensor.getMemPtr<uint16_t>(), sizeof(typed), cudaMemcpyDeviceToHost,
                                          stream.getStream()));
        stream.synchronize();
        return typed;
    }
    if (dtype == DataType::UINT32)
        return downloadUint32Scalar(tensor, stream);
    if (dtype == DataType::UINT64) {
        uint64_t typed = 0;
        VEXA_CHECK_STATUS(cudaMemcpyAsync(&typed, tensor.getMemPtr<uint64_t>(), sizeof(typed), cudaMemcpyDeviceToHost,
                                          stream.getStream()));
        stream.synchronize();
        return typed;
    }
    throw std::invalid_argument("Embedding sparse-gradient profile row count tensor must be uint16, uint32, or uint64.");
}

// Must be called after the pipeline has been queued on the same stream, because it reads buffers
// that the pipeline fills. The tallies are added onto the fields of the result, so those have to
// be zero on entry.
void populateRunCountProfileStats(EmbeddingSparseGradientProfileResult &result, PreparedEmbeddingSparseGradient &prepared,
                                  SparseRowGradient &output, Stream stream) {
    result.activeRowCount = downloadSparseRowCountScalar(output.numRows, prepared.rowDataType, stream);
    // With no active rows there are no runs to fetch, so the per-run tallies stay as they were;
    // the three bucket sizes further down are still read.
    if (result.activeRowCount != 0) {
        // The count comes from device memory and is about to size both a host vector and a copy,
        // so it is checked against the capacity first.
        if (result.activeRowCount > output.capacity)
            throw std::runtime_error(
                "Embedding sparse-gradient profiler observed active row count larger than sparse-gradient capacity.");
        // Only the leading activeRowCount entries are fetched, one token count per active row.
        std::vector<uint32_t> runCounts(result.activeRowCount);
        VEXA_CHECK_STATUS(cudaMemcpyAsync(runCounts.data(), prepared.runCounts.getMemPtr<uint32_t>(),
                                          runCounts.size() * sizeof(uint32_t), cudaMemcpyDeviceToHost,
                                          stream.getStream()));
        stream.synchronize();
        const EmbeddingSparseGradientRunBucketConfig &config = prepared.runBucketConfig;
        for (uint32_t count : runCounts) {
            // A run of one token needs no summing, which is why it is tallied apart from longer
            // ones. A zero count would fall in neither group.
            if (count == 1)
                ++result.singleTokenRunCount;
            else if (count >= 2)
                ++result.multiTokenRunCount;
            // These fields add up tokens, not runs. The low bound is inclusive and so is the
            // ultra-high one: with low_run_max 4 and ultra_high_run_min 64, a run of 4 adds 4 to
            // low, runs of 5 to 63 go to high, and a run of 64 adds 64 to ultra-high.
            if (count <= config.low_run_max)
                result.lowRunTokenCount += count;
            else if (count < config.ultra_high_run_min)
                result.highRunTokenCount += count;
            else
                result.ultraHighRunTokenCount += count;
            result.maxRunLength = count > result.maxRunLength ? count : result.maxRunLength;
        }
    }
    // Bucket sizes are taken from the pipeline's own device counters instead of being derived from
    // the loop above.
    result.numLowRunRows = downloadUint32Scalar(prepared.numLowRunRows, stream);
    result.numHighRunRows = downloadUint32Scalar(prepared.numHighRunRows, stream);
    result.numUltraHighRunRows = downloadUint32Scalar(prepared.numUltraHighRunRows, stream);
}

// Shared body of both public entry points. A null scalars pointer selects the plain launch and a
// non-null one the fused update, so the caller must already have matched that choice to how the
// gradient was prepared.
EmbeddingSparseGradientProfileResult profile(PreparedEmbeddingSparseGradient &prepared, const Tensor &indices,
                                             const Tensor &upstreamGradient, SparseRowGradient &outputGradient,
                                             const std::unordered_map<std::string, float> *scalars, Stream stream) {
    ScopedGpu scopedGpu(prepared.gpuNum);
    EmbeddingSparseGradientProfileResult result;
    result.numTokens = prepared.numTokens;
    result.vocabularySize = prepared.vocabularySize;
    result.embeddingDim = prepared.embeddingDim;
    result.capacity = outputGradient.capacity;
    result.indexDataType = prepared.indexDataType;
    result.gradientDataType = prepared.gradientDataType;
    result.rowDataType = prepared.rowDataType;
    result.sortTempBytes = prepared.sortTempBytes;
    result.rleTempBytes = prepared.rleTempBytes;
    result.scanTempBytes = prepared.scanTempBytes;
    Event start(prepared.gpuNum, true, true), end(prepared.gpuNum, true, true);
    result.hasSparseRowUpdate = scalars != nullptr;
    // The two events enclose only the launch. The statistics are copied after the end event is
    // recorded, so their transfers and waits do not count towards the measured time.
    start.record(stream);
    if (scalars != nullptr)
        launchPreparedEmbeddingSparseGradientWithSparseRowUpdate(prepared, indices, upstreamGradient, outputGradient,
                                                                 *scalars, stream);
    else
        launchPreparedEmbeddingSparseGradient(prepared, indices, upstreamGradient, outputGradient, stream);
    end.record(stream);
    populateRunCountProfileStats(result, prepared, outputGradient, stream);
    result.graphMilliseconds = end.synchronizeAndReportElapsedTimeInMilliseconds(start);
    // There is a single timed interval, so the total equals the graph time.
    result.totalMilliseconds = result.graphMilliseconds;
    return result;
}

}  // namespace

EmbeddingSparseGradientProfileResult profilePreparedEmbeddingSparseGradient(PreparedEmbeddingSparseGradient &prepared,
                                                                           const Tensor &indices,
                                                                           const Tensor &upstreamGradient,
                                                                           SparseRowGradient &outputGradient,
                                                                           Stream stream) {
    validatePreparedEmbeddingSparseGradientInvocation(prepared, indices, upstreamGradient, outputGradient);
    // A gradient prepared with a fused update is turned away before anything is launched, as this
    // path supplies no scalars for it.
    if (prepared.sparseRowUpdate.has_value())
        throw std::invalid_argument(
            "Embedding sparse-gradient materialization profiler does not support fused sparse-row updates yet.");
    return profile(prepared, indices, upstreamGradient, outputGradient, nullptr, stream);
}

EmbeddingSparseGradientProfileResult profilePreparedEmbeddingSparseGradientWithSparseRowUpdate(
    PreparedEmbeddingSparseGradient &prepared, const Tensor &indices, const Tensor &upstreamGradient,
    SparseRowGradient &outputGradient, const std::unordered_map<std::string, float> &scalars, Stream stream) {
    validatePreparedEmbeddingSparseGradientInvocation(prepared, indices, upstreamGradient, outputGradient);
    // The mirror image of the check in the plain entry point: without a prepared update there is
    // nothing to apply the scalars to.
    if (!prepared.sparseRowUpdate.has_value())
        throw std::invalid_argument(
            "Embedding sparse-gradient fused-update profiler requires a prepared producer with a fused sparse-row update.");
    return profile(prepared, indices, upstreamGradient, outputGradient, &scalars, stream);
}

}  // namespace VexaImplementation
