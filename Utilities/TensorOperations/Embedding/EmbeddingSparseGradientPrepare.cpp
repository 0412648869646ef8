// Preparation of the sparse embedding gradient: the checks, the worst-case buffers, CUB's temporary
// sizes and the compiled reducers; the invocation check every launch repeats; the record's teardown.
#include "Utilities/TensorOperations/Embedding/EmbeddingSparseGradient.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/CudaDriver/CudaDriverApi.h"
#include "Utilities/TensorOperations/Embedding/EmbeddingSparseGradientReduceSource.h"
#include "Utilities/TensorOperations/Embedding/EmbeddingSparseGradientStages.h"

#include <cuda_runtime.h>

#include <stdexcept>

namespace VexaImplementation {

// Builds the record that a sparse embedding gradient runs from, and checks later calls against it.
// Four public entry points, with or without a ragged extent and a fused row update, lead into one
// implementation: it validates the tensors, copies their metadata and the thresholds into the
// record, allocates worst-case buffers and compiles the reducers last, each step reading fields
// set before it. The record owns its driver modules and unloads them here, dropping the status
// because a destructor should not throw. Device errors gather in one word that is read and cleared
// through a stream.
PreparedEmbeddingSparseGradient::~PreparedEmbeddingSparseGradient() {
    const CudaDriverApi &driver = CudaDriverApi::instance();
    for (CUmodule module : {reduceModule, highRunReduceModule, ultraHighPartialReduceModule, ultraHighFinalReduceModule}) {
        if (module != nullptr)
            (void)driver.cuModuleUnload(module);
    }
}

namespace {

// Wider than isRowType by uint8: indices may be that narrow, but row storage starts at 16 bits.
bool isSparseGradientIndexType(DataType t) {
    return t == DataType::UINT8 || t == DataType::UINT16 || t == DataType::UINT32 || t == DataType::UINT64;
}
bool isRowType(DataType t) { return t == DataType::UINT16 || t == DataType::UINT32 || t == DataType::UINT64; }
bool isGradientType(DataType t) { return t == DataType::FP16 || t == DataType::FP32 || t == DataType::BF16; }

void validateSamePlacement(const Tensor &tensor, const TensorPlacement &placement, const std::string &label) {
    // Tested first because the placement is read next. The indices tensor's placement is the
    // reference, and both the memory kind and the device number have to match it.
    if (!tensor.isInitialized())
        throw std::invalid_argument("Embedding sparse-gradient " + label + " tensor is not initialized.");
    if (tensor.getPlacement().getMemDevice() != placement.getMemDevice() ||
        tensor.getPlacement().getDeviceNum() != placement.getDeviceNum())
        throw std::invalid_argument("Embedding sparse-gradient " + label +
                                    " tensor must live on the same placement as the indices tensor.");
}

void validateSparseGradientDenseContiguous(const Tensor &tensor, const std::string &label) {
    if (tensor.hasCustomStrides() || !tensor.isDenseContiguous())
        throw std::invalid_argument("Embedding sparse-gradient " + label + " tensor must be dense contiguous.");
}

Tensor deviceBuffer(const TensorPlacement &placement, DataType dtype, std::vector<uint64_t> dims) {
    return Tensor(placement, TensorDescriptor(dtype, std::move(dims)));
}

Tensor allocateByteScratch(const TensorPlacement &placement, uint64_t bytes) {
    // A size of zero becomes one byte, so the scratch tensor never has an empty dimension.
    return deviceBuffer(placement, DataType::UINT8, {bytes > 0 ? bytes : 1});
}

// Checks only metadata: the active count itself lives on the device and is not read here, so just
// its placement, type and the declared capacity can be verified.
void validateExtent(const RaggedRuntimeExtent &extent, const Tensor &indices, uint64_t n) {
    const Tensor &count = extent.activeValueCount;
    if (!count.isInitialized())
        throw std::invalid_argument("Ragged Embedding sparse-gradient runtime extent is not initialized.");
    if (count.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU ||
        count.getPlacement().getDeviceNum() != indices.getPlacement().getDeviceNum())
        throw std::invalid_argument("Ragged Embedding sparse-gradient active-value count must use the indices placement.");
    if (count.getDataType() != DataType::UINT32 && count.getDataType() != DataType::UINT64)
        throw std::invalid_argument("Ragged Embedding sparse-gradient active-value count must use uint32 or uint64 storage.");
    // The zero tests also protect the division by elementsPerValue in the next check.
    if (count.getTotalNumElements() != 1 || extent.maxActiveValues == 0 || extent.elementsPerValue == 0)
        throw std::invalid_argument("Ragged Embedding sparse-gradient runtime extent has invalid capacity metadata.");
    // The division test runs first, so the product is formed only when it cannot overflow. For
    // example, 128 values of 16 elements match an indices tensor of 2048 elements.
    if (extent.maxActiveValues > UINT64_MAX / extent.elementsPerValue ||
        extent.maxActiveValues * extent.elementsPerValue != n)
        throw std::invalid_argument("Ragged Embedding sparse-gradient runtime extent capacity must match the physical indices tensor.");
}

// RowT serves only for its size in the sentinel checks; the buffers take their type from the
// record. The caller's switch has to keep the two in step.
template <typename RowT>
void allocateTypedPreparedBuffers(PreparedEmbeddingSparseGradient &p, const TensorPlacement &placement,
                                  SparseRowGradient &outputGradient, uint64_t n, int cubItems) {
    // The vocabulary size itself marks an invalid row, one past the last real row, so it must fit
    // the row type too: 65535 is accepted for uint16 and 65536 is not. A uint64 row needs no check
    // because the size is held in 64 bits.
    if (sizeof(RowT) == 2 && p.vocabularySize > 65535)
        throw std::invalid_argument("Embedding sparse-gradient row dtype uint16 cannot represent vocabulary_size as the invalid-row sentinel.");
    if (sizeof(RowT) == 4 && p.vocabularySize > 4294967295ull)
        throw std::invalid_argument("Embedding sparse-gradient row dtype uint32 cannot represent vocabulary_size as the invalid-row sentinel.");
    const DataType rowType = p.rowDataType;
    p.rowKeys = deviceBuffer(placement, rowType, {n});
    p.tokenIds = deviceBuffer(placement, DataType::UINT32, {n});
    p.sortedRowKeys = deviceBuffer(placement, rowType, {n});
    p.sortedTokenIds = deviceBuffer(placement, DataType::UINT32, {n});
    // In the worst case each token forms a run of its own, so n entries are enough for the per-run
    // arrays here and the bucket lists below.
    p.runCounts = deviceBuffer(placement, DataType::UINT32, {n});
    p.runOffsets = deviceBuffer(placement, DataType::UINT32, {n});
    p.numRuns = deviceBuffer(placement, DataType::UINT32, {1});
    p.lowRunRowIndices = deviceBuffer(placement, DataType::UINT32, {n});
    p.highRunRowIndices = deviceBuffer(placement, DataType::UINT32, {n});
    p.ultraHighRunRowIndices = deviceBuffer(placement, DataType::UINT32, {n});
    p.ultraHighRunPartialCounts = deviceBuffer(placement, DataType::UINT32, {n});
    p.ultraHighRunPartialOffsets = deviceBuffer(placement, DataType::UINT32, {n});
    // Uses the thresholds copied into the record, which must therefore be set before this function
    // runs. The three partial buffers share the bound; the sums hold one fp32 row per partial, so
    // 8 partials of dimension 64 take 512 floats.
    p.maxUltraHighPartials = maxUltraHighPartialsForEmbeddingSparseGradient(n, p.runBucketConfig);
    p.partialRunRows = deviceBuffer(placement, DataType::UINT32, {p.maxUltraHighPartials});
    p.partialTokenOffsets = deviceBuffer(placement, DataType::UINT32, {p.maxUltraHighPartials});
    p.partialSums = deviceBuffer(placement, DataType::FP32, {p.maxUltraHighPartials, p.embeddingDim});
    p.numLowRunRows = deviceBuffer(placement, DataType::UINT32, {1});
    p.numHighRunRows = deviceBuffer(placement, DataType::UINT32, {1});
    p.numUltraHighRunRows = deviceBuffer(placement, DataType::UINT32, {1});
    p.numUltraHighPartials = deviceBuffer(placement, DataType::UINT32, {1});
    p.deviceErrorFlags = deviceBuffer(placement, DataType::UINT32, {1});
    // Cleared on the legacy stream, which the non-blocking streams that run the gradient do not wait
    // for: the word is zero before any of them sees it.
    VEXA_CHECK_STATUS(cudaMemset(p.deviceErrorFlags.getMemPtr<void>(), 0, sizeof(uint32_t)));
    VEXA_CHECK_STATUS(cudaStreamSynchronize(cudaStreamLegacy));
    // The same comparison as preparedEmbeddingSparseGradientUsesTwoStageFinalize. Below the
    // threshold these tensors stay unallocated, so code that uses them has to ask that function
    // first.
    if (n >= EMBEDDING_SPARSE_GRADIENT_TWO_STAGE_TOKENS) {
        // Rounds up so that a short last tile gets its own counters: with a tile of 4 tokens, 10
        // tokens would make 3 tiles.
        const uint64_t tiles = (n + EMBEDDING_SPARSE_GRADIENT_TWO_STAGE_TILE - 1) / EMBEDDING_SPARSE_GRADIENT_TWO_STAGE_TILE;
        p.twoStageLowRunRowIndices = deviceBuffer(placement, DataType::UINT32, {n});
        p.twoStageHighRunRowIndices = deviceBuffer(placement, DataType::UINT32, {n});
        p.twoStageUltraHighRunRowIndices = deviceBuffer(placement, DataType::UINT32, {n});
        p.twoStageUltraHighRunPartialCounts = deviceBuffer(placement, DataType::UINT32, {n});
        p.twoStageUltraHighRunPartialOffsets = deviceBuffer(placement, DataType::UINT32, {n});
        p.twoStageTileLowRunCounts = deviceBuffer(placement, DataType::UINT32, {tiles});
        p.twoStageTileHighRunCounts = deviceBuffer(placement, DataType::UINT32, {tiles});
        p.twoStageTileUltraHighRunCounts = deviceBuffer(placement, DataType::UINT32, {tiles});
        p.twoStageTileUltraHighPartialCounts = deviceBuffer(placement, DataType::UINT32, {tiles});
    }
    // Supplies the byte counts that the three scratch allocations below read, so it has to come
    // before them.
    queryEmbeddingSparseGradientTempBytes(p, outputGradient, cubItems);
    p.sortTempStorage = allocateByteScratch(placement, p.sortTempBytes);
    p.rleTempStorage = allocateByteScratch(placement, p.rleTempBytes);
    p.scanTempStorage = allocateByteScratch(placement, p.scanTempBytes);
}

// The tensor checks come before the record and its buffers, so most bad input is refused before
// any allocation here. The row sentinel check is the exception: it waits for the switch on the row
// type.
std::shared_ptr<PreparedEmbeddingSparseGradient> prepareEmbeddingSparseGradientImpl(
    const Tensor &indices, const Tensor &upstreamGradient, SparseRowGradient &outputGradient,
    std::optional<uint64_t> paddingIndex, const std::optional<RaggedRuntimeExtent> &extent,
    std::optional<SparseRowUpdateFusionSource> sparseRowUpdate) {
    if (!indices.isInitialized() || !upstreamGradient.isInitialized())
        throw std::invalid_argument("Embedding sparse-gradient indices and upstream gradient tensors must be initialized.");
    outputGradient.validate();
    // Turns away dimension 0 and those above the cap before any grid geometry is derived from the
    // dimension.
    validateVectorizedJitEmbeddingSparseGradientDim(outputGradient.embeddingDim);
    const TensorPlacement placement = indices.getPlacement();
    if (placement.getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::invalid_argument("Embedding sparse-gradient indices tensor must live on GPU.");
    validateSamePlacement(upstreamGradient, placement, "upstream gradient");
    validateSamePlacement(outputGradient.rows, placement, "output rows");
    validateSamePlacement(outputGradient.values, placement, "output values");
    validateSamePlacement(outputGradient.numRows, placement, "output numRows");
    validateSparseGradientDenseContiguous(indices, "indices");
    validateSparseGradientDenseContiguous(upstreamGradient, "upstream gradient");
    if (!isSparseGradientIndexType(indices.getDataType()))
        throw std::invalid_argument("Embedding sparse-gradient indices dtype must be uint8, uint16, uint32, or uint64. Got " +
                                    TensorDescriptor::getElementTypeName(indices.getDataType()) + ".");
    if (!isGradientType(upstreamGradient.getDataType()))
        throw std::invalid_argument("Embedding sparse-gradient upstream dtype must be fp16, bf16, or fp32. Got " +
                                    TensorDescriptor::getElementTypeName(upstreamGradient.getDataType()) + ".");
    // The rows and the row count must both carry the declared row type, since that one type later
    // selects the buffer instantiation.
    if (!isRowType(outputGradient.rowDataType) || outputGradient.rows.getDataType() != outputGradient.rowDataType ||
        outputGradient.numRows.getDataType() != outputGradient.rowDataType)
        throw std::invalid_argument("Embedding sparse-gradient producer requires uint16, uint32, or uint64 SparseRowGradient row storage.");
    // The sums are fp32 even when the upstream gradient is fp16 or bf16, so only the input side
    // has a choice of types.
    if (outputGradient.accumulationDataType != DataType::FP32 || outputGradient.values.getDataType() != DataType::FP32)
        throw std::invalid_argument("Embedding sparse-gradient producer currently requires fp32 SparseRowGradient value storage.");
    const uint64_t n = indices.getTotalNumElements();
    // CUB calls take the item count as an int, hence the conversion before any buffer is sized
    // from n.
    const int cubItems = checkedCubItems(n, "token count");
    const std::vector<uint64_t> upstreamDims = upstreamGradient.getDimensions();
    if (upstreamDims.empty() || upstreamDims.back() != outputGradient.embeddingDim)
        throw std::invalid_argument("Embedding sparse-gradient upstream gradient must have trailing dimension embedding_dim.");
    uint64_t upstreamTokens = 1;
    // Multiplies every dimension but the last: {2, 8, 64} with dimension 64 gives 16 tokens. A
    // one-dimensional upstream skips the loop and leaves 1, so it matches a single token only.
    for (size_t d = 0; d + 1 < upstreamDims.size(); ++d)
        upstreamTokens = checkedProduct(upstreamTokens, upstreamDims[d], "upstream token count");
    if (upstreamTokens != n)
        throw std::invalid_argument(
            "Embedding sparse-gradient upstream gradient leading dimensions must match the indices tensor shape.");
    // Distinct rows cannot exceed the tokens or the vocabulary: 1000 tokens over 300 rows need a
    // capacity of exactly 300. A larger buffer is refused as well.
    if (outputGradient.capacity != std::min(n, outputGradient.vocabularySize))
        throw std::invalid_argument("Embedding sparse-gradient output capacity must equal min(num_tokens, vocabulary_size).");
    // Valid rows run from 0 to vocabularySize - 1, and vocabularySize itself is the invalid-row
    // marker.
    if (paddingIndex.has_value() && *paddingIndex >= outputGradient.vocabularySize)
        throw std::invalid_argument("Embedding sparse-gradient padding_index must be less than vocabulary_size.");
    if (extent.has_value())
        validateExtent(*extent, indices, n);

    auto prepared = std::make_shared<PreparedEmbeddingSparseGradient>();
    prepared->numTokens = n;
    prepared->vocabularySize = outputGradient.vocabularySize;
    prepared->embeddingDim = outputGradient.embeddingDim;
    prepared->hasPaddingIndex = paddingIndex.has_value();
    // Zero is also a real row, so this field means something only when hasPaddingIndex is true.
    prepared->paddingIndex = paddingIndex.value_or(0);
    prepared->gpuNum = placement.getDeviceNum();
    prepared->indexDataType = indices.getDataType();
    prepared->gradientDataType = upstreamGradient.getDataType();
    prepared->rowDataType = outputGradient.rowDataType;
    // A snapshot: an override set later affects new records only, and the partial bound computed
    // from this copy stays consistent with it.
    prepared->runBucketConfig = currentEmbeddingSparseGradientRunBucketConfig();
    prepared->raggedRuntimeExtent = extent;
    // Covers the defaults as well, which do not pass through the override setter. The partial
    // bound divides by two of these fields.
    validateEmbeddingSparseGradientRunBucketConfig(prepared->runBucketConfig);
    // Stored before the next call, which receives only the record and the placement and so has to
    // find the update there.
    prepared->sparseRowUpdate = std::move(sparseRowUpdate);
    allocateSparseRowUpdateRuntimeScalarTensors(*prepared, placement);

    // The runtime memset and the legacy-stream wait in the buffer allocation act on the current
    // device, so the prepared GPU has to be current from here to the end of the function.
    ScopedGpu scopedGpu(prepared->gpuNum);
    // The row type was checked above, so the default is reached only if isRowType gains a type
    // that has no case here.
    switch (prepared->rowDataType) {
    case DataType::UINT16: allocateTypedPreparedBuffers<uint16_t>(*prepared, placement, outputGradient, n, cubItems); break;
    case DataType::UINT32: allocateTypedPreparedBuffers<uint32_t>(*prepared, placement, outputGradient, n, cubItems); break;
    case DataType::UINT64: allocateTypedPreparedBuffers<uint64_t>(*prepared, placement, outputGradient, n, cubItems); break;
    default: throw std::runtime_error("Prepared Embedding sparse-gradient producer has unsupported row dtype.");
    }
    // Comes last because it gets nothing but the record. If it throws, the shared pointer destroys
    // the record, which releases the buffers and unloads the modules whose handles it already
    // holds.
    compileGraphReduceKernel(*prepared);
    return prepared;
}

// Evaluated as an argument of the implementation call, so a failure to emit the update is thrown
// before the checks in prepareEmbeddingSparseGradientImpl start.
SparseRowUpdateFusionSource fusionSource(PhysicalOutputs outputs, SparseRowGradient &outputGradient,
                                         const std::unordered_map<std::string, SparseRowUpdateTensorBinding> &bindings,
                                         const std::unordered_map<std::string, Tensor> &tensors) {
    return SparseRowUpdatePlan::emitFusionSource(std::move(outputs), outputGradient.rows, outputGradient.numRows,
                                                 bindings, tensors, {{"gradient", "sum"}});
}

}  // namespace

// Both optionals stay empty: the extent check is skipped, and
// preparedEmbeddingSparseGradientHasSparseRowUpdate reports false for the record.
std::shared_ptr<PreparedEmbeddingSparseGradient> prepareEmbeddingSparseGradient(
    const Tensor &indices, const Tensor &upstreamGradient, SparseRowGradient &outputGradient,
    std::optional<uint64_t> paddingIndex) {
    return prepareEmbeddingSparseGradientImpl(indices, upstreamGradient, outputGradient, paddingIndex, std::nullopt,
                                              std::nullopt);
}

// The record keeps its own copy of the extent. Buffers are still sized for the full physical token
// count, which the extent's capacity must equal, so a smaller active count needs no new
// preparation.
std::shared_ptr<PreparedEmbeddingSparseGradient> prepareEmbeddingSparseGradientRagged(
    const Tensor &indices, const Tensor &upstreamGradient, SparseRowGradient &outputGradient,
    std::optional<uint64_t> paddingIndex, const RaggedRuntimeExtent &extent) {
    return prepareEmbeddingSparseGradientImpl(indices, upstreamGradient, outputGradient, paddingIndex, extent,
                                              std::nullopt);
}

// The outputs are taken by value and moved into the emitter. The update is generated against this
// output's rows and numRows tensors, and the result is kept in the record.
std::shared_ptr<PreparedEmbeddingSparseGradient> prepareEmbeddingSparseGradientWithSparseRowUpdate(
    const Tensor &indices, const Tensor &upstreamGradient, SparseRowGradient &outputGradient, PhysicalOutputs outputs,
    const std::unordered_map<std::string, SparseRowUpdateTensorBinding> &bindings,
    const std::unordered_map<std::string, Tensor> &tensors, std::optional<uint64_t> paddingIndex) {
    return prepareEmbeddingSparseGradientImpl(indices, upstreamGradient, outputGradient, paddingIndex, std::nullopt,
                                              fusionSource(std::move(outputs), outputGradient, bindings, tensors));
}

// Combines both options: the emitted update and the extent travel through the same implementation,
// which treats them independently.
std::shared_ptr<PreparedEmbeddingSparseGradient> prepareEmbeddingSparseGradientWithSparseRowUpdateRagged(
    const Tensor &indices, const Tensor &upstreamGradient, SparseRowGradient &outputGradient, PhysicalOutputs outputs,
    const std::unordered_map<std::string, SparseRowUpdateTensorBinding> &bindings,
    const std::unordered_map<std::string, Tensor> &tensors, std::optional<uint64_t> paddingIndex,
    const RaggedRuntimeExtent &extent) {
    return prepareEmbeddingSparseGradientImpl(indices, upstreamGradient, outputGradient, paddingIndex, extent,
                                              fusionSource(std::move(outputs), outputGradient, bindings, tensors));
}

// Compares a call with the record instead of repeating the full preparation checks. The buffers
// were sized from the recorded counts, so another token count or dimension needs a new record.
void validatePreparedEmbeddingSparseGradientInvocation(PreparedEmbeddingSparseGradient &prepared, const Tensor &indices,
                                                       const Tensor &upstreamGradient, SparseRowGradient &outputGradient) {
    outputGradient.validate();
    if (indices.getDataType() != prepared.indexDataType || upstreamGradient.getDataType() != prepared.gradientDataType)
        throw std::invalid_argument(
            "Prepared Embedding sparse-gradient producer received tensors with dtypes different from the prepared plan.");
    if (indices.getTotalNumElements() != prepared.numTokens)
        throw std::invalid_argument(
            "Prepared Embedding sparse-gradient producer received an indices tensor with a different token count.");
    // Only the total is compared: for 16 tokens of dimension 64, both {2, 8, 64} and {16, 64} hold
    // 1024 elements and pass.
    if (upstreamGradient.getTotalNumElements() !=
        checkedProduct(prepared.numTokens, prepared.embeddingDim, "upstream element count"))
        throw std::invalid_argument(
            "Prepared Embedding sparse-gradient producer received an upstream gradient with a different shape.");
    // The capacity is derived again from the recorded counts by the same rule as in preparation,
    // so the two tests have to change together.
    if (outputGradient.capacity != std::min(prepared.numTokens, prepared.vocabularySize) ||
        outputGradient.vocabularySize != prepared.vocabularySize || outputGradient.embeddingDim != prepared.embeddingDim ||
        outputGradient.rowDataType != prepared.rowDataType)
        throw std::invalid_argument(
            "Prepared Embedding sparse-gradient producer received an output gradient with incompatible metadata.");
    // The kernels address these tensors on the prepared GPU, densely.
    for (const Tensor *tensor : {&indices, &upstreamGradient, static_cast<const Tensor *>(&outputGradient.rows)}) {
        if (tensor->getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU ||
            tensor->getPlacement().getDeviceNum() != prepared.gpuNum || !tensor->isDenseContiguous())
            throw std::invalid_argument(
                "Prepared Embedding sparse-gradient producer received tensors that are not dense on the prepared GPU.");
    }
}

uint32_t readEmbeddingSparseGradientDeviceErrors(const PreparedEmbeddingSparseGradient &prepared, Stream stream) {
    uint32_t value = 0;
    VEXA_CHECK_STATUS(cudaMemcpyAsync(&value, prepared.deviceErrorFlags.getMemPtr<uint32_t>(), sizeof(value),
                                      cudaMemcpyDeviceToHost, stream.getStream()));
    // The copy targets a local variable, so the wait must finish before the value is returned and
    // its storage goes away. It also lets work queued earlier on this stream complete, so errors
    // raised by that work are included.
    VEXA_CHECK_STATUS(cudaStreamSynchronize(stream.getStream()));
    return value;
}

// Only queues the clear and does not wait. The order holds within this stream: work queued later
// on it sees zero, while another stream needs its own synchronisation. Read the flags before
// calling this, or earlier errors are lost.
void clearEmbeddingSparseGradientDeviceErrors(PreparedEmbeddingSparseGradient &prepared, Stream stream) {
    VEXA_CHECK_STATUS(cudaMemsetAsync(prepared.deviceErrorFlags.getMemPtr<void>(), 0, sizeof(uint32_t), stream.getStream()));
}

}  // namespace VexaImplementation
