// Embedding forward: validation, strategy choice and typed preparation, launch geometry, and the
// plan launch with its checks (see EmbeddingKernels.h and Note [Embedding forward strategies]).
#include "Utilities/TensorOperations/Embedding/EmbeddingKernels.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/CudaDriver/CudaDriverApi.h"
#include "Utilities/CudaDriver/CudaDriverStatus.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"
#include "Utilities/TensorOperations/Embedding/EmbeddingScalarFallback.h"
#include "Utilities/TensorOperations/Embedding/GeneratedEmbeddingKernelCache.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <array>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {

// ---- Strategy functions and geometry -------------------------------------------------------

uint32_t selectExactElementsPerLane(uint64_t embeddingDim, uint32_t maxElementsPerLane) {
    // Widest first, so the result is the largest width within the limit for which 32 lanes cover
    // the row in whole steps. With a limit of 4, a row of 768 gives 4 (768 = 6 * 128), while a row
    // of 96 fails at 128 and 64 and gives 1.
    for (uint32_t e : {8u, 4u, 2u, 1u}) {
        if (e <= maxElementsPerLane && embeddingDim % (32ull * e) == 0)
            return e;
    }
    // Zero means that no width fits, as for a row of 48; the preparation below then takes the
    // scalar kernel.
    return 0;
}

// Picks how many lanes share one short row. Each non-zero result divides 32, as
// gridForTinyEmbedding requires, and is large enough that a lane handles at most two elements: 5
// to 16 elements use 8 lanes, 17 to 32 use 16. Zero marks a row too long for this scheme.
uint32_t tinyEmbeddingGroupSize(uint64_t embeddingDim) {
    if (embeddingDim <= 1)
        return 1;
    if (embeddingDim == 2)
        return 2;
    if (embeddingDim <= 4)
        return 4;
    if (embeddingDim <= 16)
        return 8;
    if (embeddingDim <= 32)
        return 16;
    return 0;
}

uint32_t tinyEmbeddingElementsPerLane(uint64_t embeddingDim, uint32_t groupSize) {
    if (groupSize == 0)
        return 0;
    // Rounds up, so a partly filled last step still counts: 12 elements over 8 lanes give (8 + 11)
    // / 8 = 2, and 3 over 4 lanes give 6 / 4 = 1. Quotients other than 1 and 2 are turned into 0.
    const uint64_t c = (groupSize + embeddingDim - 1) / groupSize;
    return c == 1 || c == 2 ? static_cast<uint32_t>(c) : 0;
}

// Both callers in this file pass the index count, so one warp is counted for each looked-up row.
// The result is at least 1 even without work, since CUDA does not accept a grid dimension of zero.
uint32_t gridForWarps(uint64_t warps) {
    if (warps == 0)
        return 1;
    const uint64_t blocks = (warps + EMBEDDING_WARPS_PER_BLOCK - 1) / EMBEDDING_WARPS_PER_BLOCK;
    // The cap is applied while the count is still 64 bits wide, so the narrowing cannot drop high
    // bits. Above the cap the grid no longer grows with the work.
    return static_cast<uint32_t>(blocks < MAX_EMBEDDING_GRID_BLOCKS ? blocks : MAX_EMBEDDING_GRID_BLOCKS);
}

uint32_t gridForTinyEmbedding(uint64_t items, uint32_t groupSize) {
    // The zero test has to precede the modulo, which would otherwise divide by zero. Zero is also
    // what tinyEmbeddingGroupSize returns for rows over 32 elements.
    if (groupSize == 0 || groupSize > 32 || 32 % groupSize != 0)
        throw std::invalid_argument("Tiny EmbeddingLookup group size must divide the warp size.");
    if (items == 0)
        return 1;
    // A warp is split into 32 / groupSize groups with one item each, so groups of 8 lanes let a
    // warp take 4 items and a block four times its warp count.
    const uint64_t perBlock = static_cast<uint64_t>(EMBEDDING_WARPS_PER_BLOCK) * (32u / groupSize);
    const uint64_t blocks = (items + perBlock - 1) / perBlock;
    return static_cast<uint32_t>(blocks < MAX_EMBEDDING_GRID_BLOCKS ? blocks : MAX_EMBEDDING_GRID_BLOCKS);
}

// Sizes a grid to fill the device instead of matching an amount of work: 4 active blocks on each
// of 100 multiprocessors give 400 blocks, held between 1 and the grid cap. The ragged launches use
// this because their active count sits in GPU memory, and the host code here never reads it.
uint64_t gridForDeviceOccupancy(int deviceNum, int activeBlocksPerMultiprocessor) {
    if (activeBlocksPerMultiprocessor < 1)
        throw std::runtime_error("EmbeddingLookup occupancy query returned no active blocks per multiprocessor.");
    cudaDeviceProp prop{};
    VEXA_CHECK_STATUS(cudaGetDeviceProperties(&prop, deviceNum));
    const int64_t blocks = static_cast<int64_t>(activeBlocksPerMultiprocessor) * prop.multiProcessorCount;
    if (blocks < 1)
        return 1;
    return blocks > MAX_EMBEDDING_GRID_BLOCKS ? MAX_EMBEDDING_GRID_BLOCKS : static_cast<uint64_t>(blocks);
}

uint32_t gridForGeneratedRaggedEmbeddingOccupancy(const GeneratedEmbeddingKernel &kernel) {
    // The occupancy query is a driver call that works on the current context, so the kernel's
    // device is selected and its context made current first.
    ScopedGpu scopedGpu(kernel.deviceNum);
    ensureCudaContextCurrent(kernel.deviceNum);
    int activeBlocksPerMultiprocessor = 0;
    // Block size and the zero bytes of dynamic shared memory match those given to cuLaunchKernel
    // below; if the launch changes, this query must change with it, or the occupancy describes a
    // different configuration.
    VEXA_CHECK_STATUS(CudaDriverApi::instance().cuOccupancyMaxActiveBlocksPerMultiprocessor(
        &activeBlocksPerMultiprocessor, kernel.kernel, EMBEDDING_THREADS_PER_BLOCK, 0));
    return static_cast<uint32_t>(gridForDeviceOccupancy(kernel.deviceNum, activeBlocksPerMultiprocessor));
}

namespace {

// ---- Validation ----------------------------------------------------------------------------

bool isIndexType(DataType t) {
    return t == DataType::UINT8 || t == DataType::UINT16 || t == DataType::UINT32 || t == DataType::UINT64;
}
// These three types are the ones prepareForIndexType can map to a C++ type; a type added here
// needs a case there too.
bool isValueType(DataType t) { return t == DataType::FP16 || t == DataType::FP32 || t == DataType::BF16; }

void validateDenseContiguous(const Tensor &tensor, const std::string &name) {
    // The generated launch hands the kernel base addresses and no strides, so gaps between
    // elements could not be expressed.
    if (tensor.hasCustomStrides() || !tensor.isDenseContiguous())
        throw std::invalid_argument("Embedding " + name + " tensor must be dense contiguous in this backend slice.");
}

void validateEmbeddingForwardInputs(const Tensor &indices, const Tensor &weights, const Tensor &output) {
    for (const Tensor *tensor : {&indices, &weights, &output}) {
        if (tensor->getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
            throw std::invalid_argument("Embedding forward tensors must all live on GPU.");
    }
    const int32_t gpu = indices.getPlacement().getDeviceNum();
    // Compared with the GPU of the indices; the plan later takes its device number from the
    // output, which is the same number once this has passed.
    if (output.getPlacement().getDeviceNum() != gpu || weights.getPlacement().getDeviceNum() != gpu)
        throw std::invalid_argument("Embedding forward tensors must be on the same GPU placement.");
    if (!isIndexType(indices.getDataType()))
        throw std::invalid_argument("Embedding indices dtype must be uint8, uint16, uint32, or uint64. Got " +
                                    TensorDescriptor::getElementTypeName(indices.getDataType()) + ".");
    if (!isValueType(weights.getDataType()))
        throw std::invalid_argument("Embedding weights dtype must be fp16, bf16, or fp32. Got " +
                                    TensorDescriptor::getElementTypeName(weights.getDataType()) + ".");
    if (output.getDataType() != weights.getDataType())
        throw std::invalid_argument("Embedding output dtype must match weights dtype in this backend slice.");
    const std::vector<uint64_t> weightDims = weights.getDimensions();
    // Refusing empty axes here lets the preparation assume at least one row and an embedding width
    // of at least 1.
    if (weightDims.size() != 2 || weightDims[0] == 0 || weightDims[1] == 0)
        throw std::invalid_argument("Embedding weights tensor must have shape [vocabulary_size, embedding_dim].");
    // Indices of shape [2, 5] with weights [1000, 64] need an output of exactly [2, 5, 64]; a
    // flattened [10, 64] is refused although it holds as many elements.
    std::vector<uint64_t> expected = indices.getDimensions();
    expected.push_back(weightDims[1]);
    if (output.getDimensions() != expected)
        throw std::invalid_argument("Embedding output dimensions must equal indices dimensions with embedding_dim appended.");
    validateDenseContiguous(indices, "indices");
    validateDenseContiguous(weights, "weights");
    validateDenseContiguous(output, "output");
}

void validateEmbeddingForwardEpilogue(const EmbeddingForwardEpilogue &epilogue, const Tensor &output) {
    // An empty expression means no epilogue. A type list without one is refused, since the
    // generated launch demands as many input tensors as the list has entries.
    if (epilogue.expression.empty()) {
        if (!epilogue.inputDataTypes.empty())
            throw std::invalid_argument(
                "Embedding epilogue input dtype list must be empty when no epilogue expression is provided.");
        return;
    }
    // The limit is also the capacity of the fixed argument arrays in the generated launch.
    if (epilogue.inputDataTypes.size() > MAX_EMBEDDING_EPILOGUE_INPUTS)
        throw std::invalid_argument("Embedding epilogue supports at most 16 extra tensor inputs.");
    for (DataType dtype : epilogue.inputDataTypes) {
        if (dtype != output.getDataType())
            throw std::invalid_argument("Embedding epilogue tensor input dtypes must match the output dtype.");
    }
}

void validateEmbeddingRaggedRuntimeExtent(const Tensor &indices, const RaggedRuntimeExtent &extent) {
    const Tensor &count = extent.activeValueCount;
    // Precedes the placement, type and size tests, which all read the count tensor.
    if (!count.isInitialized())
        throw std::invalid_argument("Ragged Embedding runtime extent is not initialized.");
    if (count.getPlacement().getDeviceNum() != indices.getPlacement().getDeviceNum() ||
        count.getPlacement().getMemDevice() != indices.getPlacement().getMemDevice())
        throw std::invalid_argument("Ragged Embedding active-value count must use the same GPU placement as indices.");
    if (count.getDataType() != DataType::UINT32 && count.getDataType() != DataType::UINT64)
        throw std::invalid_argument("Ragged Embedding active-value count must use uint32 or uint64 storage.");
    // The count is a single number in GPU memory. Only its type and size are checked here; its
    // value is not read.
    if (count.getTotalNumElements() != 1)
        throw std::invalid_argument("Ragged Embedding active-value count must be a scalar tensor.");
    if (extent.maxActiveValues == 0 || extent.elementsPerValue == 0)
        throw std::invalid_argument("Ragged Embedding runtime extent must have non-zero placement-time capacity metadata.");
    // Dividing first shows whether the product would overflow, and the zero test above keeps that
    // division valid. The capacity must fill the indices tensor exactly: 100 values of 4 elements
    // require 400 indices, however few are active in a given run.
    if (extent.maxActiveValues > std::numeric_limits<uint64_t>::max() / extent.elementsPerValue ||
        extent.maxActiveValues * extent.elementsPerValue != indices.getTotalNumElements())
        throw std::invalid_argument(
            "Ragged Embedding runtime extent capacity must match the physical indices tensor element count.");
}

// ---- The generated-kernel launch ------------------------------------------------------------

uintptr_t addressOf(const Tensor &tensor) { return reinterpret_cast<uintptr_t>(tensor.getMemPtr<void>()); }

bool alignedTo(const Tensor &weights, const Tensor &output, uint32_t alignment) {
    // Combining the addresses with OR keeps every low bit set in either, so for a power-of-two
    // alignment one remainder tests both: 0x1000 | 0x2008 = 0x3008 leaves 8 modulo 16 and fails.
    // An alignment of 0 or 1 passes without reaching the modulo.
    return alignment <= 1 || ((addressOf(weights) | addressOf(output)) % alignment) == 0;
}

void launchPreparedGeneratedEmbeddingForward(const PreparedEmbeddingForward &prepared, const Tensor &indices,
                                             const Tensor &weights, Tensor &output, Stream stream,
                                             const std::vector<Tensor> &epilogueInputs) {
    // Also catches tensors handed to a plan that has no epilogue, a case validateLaunchTensors
    // returns from without looking at them.
    if (epilogueInputs.size() != prepared.epilogue.inputDataTypes.size())
        throw std::runtime_error("Prepared EmbeddingLookup epilogue received the wrong number of tensor inputs.");
    if (epilogueInputs.size() > MAX_EMBEDDING_EPILOGUE_INPUTS)
        throw std::runtime_error("Prepared EmbeddingLookup epilogue supports at most 16 extra tensor inputs.");
    // Tested at each launch because the plan chose its vector width from the tensors seen at
    // preparation, and these may be others. A plan with an epilogue cannot switch kernels, since
    // the scalar launch has no parameter for the epilogue inputs.
    if (!alignedTo(weights, output, prepared.vector_alignment_bytes)) {
        // The generated kernel's vector accesses would fault; the scalar kernel gives the same rows.
        if (!prepared.epilogue.expression.empty() || prepared.scalar_launch_function == nullptr)
            throw std::invalid_argument("Prepared EmbeddingLookup with an epilogue requires weights and output aligned to " +
                                        std::to_string(prepared.vector_alignment_bytes) + " bytes.");
        ScopedGpu scopedGpu(prepared.gpu_num);
        // Uses the scalar grid stored at preparation, because grid_blocks was sized for the
        // generated kernel.
        prepared.scalar_launch_function(prepared, prepared.scalar_grid_blocks, indices, weights, output, stream);
        return;
    }
    // cuLaunchKernel takes pointers to the argument values, so each address needs a variable of
    // its own that lives until the call. The driver copies the values during the call, which makes
    // stack storage sufficient.
    const void *indexAddress = indices.getMemPtr<void>();
    const void *weightAddress = weights.getMemPtr<void>();
    void *outputAddress = output.getMemPtr<void>();
    const void *activeCountAddress = nullptr;
    std::array<const void *, MAX_EMBEDDING_EPILOGUE_INPUTS> epilogueAddresses{};
    // Room for three tensors, one optional active count and the largest number of epilogue inputs.
    std::array<void *, 3 + 1 + MAX_EMBEDDING_EPILOGUE_INPUTS> kernelArgs{};
    size_t slot = 0;
    kernelArgs[slot++] = &indexAddress;
    kernelArgs[slot++] = &weightAddress;
    kernelArgs[slot++] = &outputAddress;
    // The slot order has to match the parameter order of the generated kernel. With an active
    // count, two epilogue inputs land in slots 4 and 5; without it they move up to 3 and 4. The
    // count tensor is the one stored in the plan, not an argument of the launch.
    if (prepared.ragged_runtime_extent.has_value()) {
        activeCountAddress = prepared.ragged_runtime_extent->activeValueCount.getMemPtr<void>();
        kernelArgs[slot++] = &activeCountAddress;
    }
    for (size_t j = 0; j < epilogueInputs.size(); ++j) {
        epilogueAddresses[j] = epilogueInputs[j].getMemPtr<void>();
        kernelArgs[slot++] = &epilogueAddresses[j];
    }
    CUresult status = CUDA_SUCCESS;
    {
        ScopedGpu scopedGpu(prepared.gpu_num);
        status = CudaDriverApi::instance().cuLaunchKernel(
            prepared.generated_kernel->kernel, prepared.grid_blocks, 1, 1, EMBEDDING_THREADS_PER_BLOCK, 1, 1, 0,
            reinterpret_cast<CUstream>(stream.getStream()), kernelArgs.data(), nullptr);
    }
    // Reported once the caller's device is current again.
    if (status != CUDA_SUCCESS)
        throwFailedStatus(status, __FILE__, __LINE__,
                          "cuLaunchKernel(prepared.generated_kernel->kernel, prepared.grid_blocks, 1, 1, "
                          "THREADS_PER_BLOCK, 1, 1, 0, reinterpret_cast<CUstream>(stream.getStream()), "
                          "kernelArgs.data(), nullptr)");
}

/// The launch's tensors against the plan, in O(1): what the kernels take on trust (element types,
/// element counts, the GPU) is checked here, so a mismatched tensor can never be read or written
/// out of its bounds.
void validateLaunchTensors(const PreparedEmbeddingForward &prepared, const Tensor &indices, const Tensor &weights,
                           const Tensor &output, const std::vector<Tensor> &epilogueInputs) {
    const auto onPlanGpu = [&](const Tensor &tensor) {
        return tensor.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU &&
               tensor.getPlacement().getDeviceNum() == prepared.gpu_num;
    };
    if (!onPlanGpu(indices) || !onPlanGpu(weights) || !onPlanGpu(output))
        throw std::invalid_argument("Prepared EmbeddingLookup tensors must live on the prepared GPU.");
    // Only the total count is compared, so a plan prepared for indices of shape [2, 5] also
    // accepts [10].
    if (indices.getDataType() != prepared.index_data_type || indices.getTotalNumElements() != prepared.num_indices)
        throw std::invalid_argument("Prepared EmbeddingLookup indices must have the prepared dtype and element count.");
    if (weights.getDataType() != prepared.value_data_type ||
        weights.getTotalNumElements() != prepared.vocabulary_size * prepared.embedding_dim)
        throw std::invalid_argument("Prepared EmbeddingLookup weights must have the prepared dtype and element count.");
    const uint64_t outputElements = prepared.num_indices * prepared.embedding_dim;
    if (output.getDataType() != prepared.value_data_type || output.getTotalNumElements() != outputElements)
        throw std::invalid_argument("Prepared EmbeddingLookup output must have the prepared dtype and element count.");
    // Without an epilogue the input list is not examined here; the generated launch compares its
    // length with the plan.
    if (prepared.epilogue.expression.empty())
        return;
    if (epilogueInputs.size() != prepared.epilogue.inputDataTypes.size())
        throw std::runtime_error("Prepared EmbeddingLookup epilogue received the wrong number of tensor inputs.");
    for (const Tensor &input : epilogueInputs) {
        // Each epilogue input supplies one value per output element, hence the same count as the
        // output.
        if (!onPlanGpu(input) || input.getDataType() != prepared.value_data_type ||
            input.getTotalNumElements() != outputElements)
            throw std::invalid_argument(
                "Prepared EmbeddingLookup epilogue inputs must have the output's dtype, element count and GPU.");
    }
}

// ---- Typed preparation ----------------------------------------------------------------------

template <typename IndexT, typename ValueT, bool HasPaddingIndex>
std::shared_ptr<PreparedEmbeddingForward> prepareEmbeddingForwardTypedWithPaddingMode(
    const Tensor &indices, const Tensor &weights, const Tensor &output, std::optional<uint64_t> paddingIndex,
    const std::optional<RaggedRuntimeExtent> &raggedRuntimeExtent, const EmbeddingForwardEpilogue &epilogue) {
    // Leads to one of three plans: rows of up to 32 elements get a generated kernel with several
    // rows per warp, longer rows that split evenly over 32 lanes get a generated kernel with one
    // warp per row, and the remaining ones run the scalar kernel alone.
    const std::vector<uint64_t> weightDims = weights.getDimensions();
    const uint64_t d = weightDims[1];
    uint32_t exactElementsPerLane = 0;
    if (d > 32) {
        // The limit keeps a lane's vector within 16 bytes: 4 elements for FP32, 8 for FP16 and
        // BF16.
        exactElementsPerLane = selectExactElementsPerLane(d, 16 / sizeof(ValueT));
        // The scalar kernel cannot apply an epilogue, so this combination is refused before a plan
        // is built.
        if (exactElementsPerLane == 0 && !epilogue.expression.empty())
            throw std::runtime_error("EmbeddingLookup root fusion currently requires an exact generated embedding row width.");
    }
    auto prepared = std::make_shared<PreparedEmbeddingForward>();
    prepared->num_indices = indices.getTotalNumElements();
    prepared->vocabulary_size = weightDims[0];
    prepared->embedding_dim = d;
    // An absent padding index is stored as 0, which is also a possible row number;
    // has_padding_index tells the two apart.
    prepared->padding_index = paddingIndex.value_or(0);
    prepared->has_padding_index = HasPaddingIndex;
    prepared->gpu_num = output.getPlacement().getDeviceNum();
    prepared->index_data_type = indices.getDataType();
    prepared->value_data_type = weights.getDataType();
    prepared->ragged_runtime_extent = raggedRuntimeExtent;

    const bool ragged = raggedRuntimeExtent.has_value();
    // Every generated plan also carries the scalar launch, for launches with less aligned tensors.
    if (ragged) {
        prepared->scalar_launch_function = &launchScalarEmbeddingForwardRaggedWithGrid<IndexT, ValueT, HasPaddingIndex>;
        // The ragged grid comes from device occupancy and the type of the count, the other one
        // from the known number of indices.
        prepared->scalar_grid_blocks = gridForRaggedScalarEmbeddingOccupancy<IndexT, ValueT, HasPaddingIndex>(
            prepared->gpu_num, raggedRuntimeExtent->activeValueCount.getDataType());
    } else {
        prepared->scalar_launch_function = &launchScalarEmbeddingForwardWithGrid<IndexT, ValueT, HasPaddingIndex>;
        prepared->scalar_grid_blocks = gridForWarps(prepared->num_indices);
    }

    // Returns before the epilogue is stored; nothing is lost, as a non-empty one has already been
    // refused for such widths.
    if (d > 32 && exactElementsPerLane == 0) {
        prepared->launch_function = ragged ? &launchPreparedScalarEmbeddingForwardRagged<IndexT, ValueT, HasPaddingIndex>
                                           : &launchPreparedScalarEmbeddingForward<IndexT, ValueT, HasPaddingIndex>;
        prepared->grid_blocks = prepared->scalar_grid_blocks;
        return prepared;
    }

    GeneratedEmbeddingShape shape;
    // The launch passes addresses only, so types, sizes and the padding row must be settled when
    // the kernel is compiled. That is why launches are checked against the prepared counts.
    shape.indexDataType = prepared->index_data_type;
    shape.valueDataType = prepared->value_data_type;
    shape.hasPadding = HasPaddingIndex;
    shape.numIndices = prepared->num_indices;
    shape.vocabularySize = prepared->vocabulary_size;
    shape.embeddingDim = d;
    shape.paddingIndex = prepared->padding_index;
    prepared->launch_function = &launchPreparedGeneratedEmbeddingForward;
    prepared->epilogue = epilogue;
    if (d > 32) {
        // The largest vector that divides the row and that the addresses allow.
        uint32_t e = exactElementsPerLane;
        // Halving keeps the row evenly divisible: a width that is a multiple of 32 * 4 is also one
        // of 32 * 2. The loop stops at 1 at the latest, so poorly aligned tensors get narrower
        // accesses instead of a refusal.
        while (e > 1 && !alignedTo(weights, output, generatedEmbeddingLaneVectorAlignment(shape.valueDataType, e)))
            e /= 2;
        prepared->elements_per_lane = e;
        prepared->vector_alignment_bytes = generatedEmbeddingLaneVectorAlignment(shape.valueDataType, e);
        prepared->grid_blocks = gridForWarps(prepared->num_indices);
        // With no indices the kernel pointer stays null, which is harmless because
        // launchPreparedEmbeddingForward returns before using it.
        if (prepared->num_indices != 0)
            prepared->generated_kernel =
                compileGeneratedEmbeddingExactKernel(shape, e, prepared->gpu_num, raggedRuntimeExtent, epilogue);
    } else {
        const uint32_t groupSize = tinyEmbeddingGroupSize(d);
        const uint32_t elementsPerLane = tinyEmbeddingElementsPerLane(d, groupSize);
        const uint32_t alignment = generatedEmbeddingLaneVectorAlignment(shape.valueDataType, elementsPerLane);
        // Vector access needs a row that fills all lanes. A width of 16 is 8 lanes of 2 and
        // qualifies; a width of 12 also gets 8 lanes of 2, but full vectors would cover 16
        // elements and run past the row.
        const bool vectorAccess = d == static_cast<uint64_t>(groupSize) * elementsPerLane &&
                                  alignedTo(weights, output, alignment);
        // Storing 1 makes the alignment test at launch pass for any address, as elementwise access
        // needs no more than the element's own alignment.
        prepared->vector_alignment_bytes = vectorAccess ? alignment : 1;
        prepared->grid_blocks = gridForTinyEmbedding(prepared->num_indices, groupSize);
        if (prepared->num_indices != 0)
            prepared->generated_kernel =
                compileGeneratedEmbeddingTinyKernel(shape, vectorAccess, prepared->gpu_num, raggedRuntimeExtent, epilogue);
    }
    // Comes last because the occupancy query needs the compiled kernel; it replaces the grid
    // computed from the index capacity. An empty plan has no kernel and keeps its earlier grid.
    if (prepared->generated_kernel && ragged)
        prepared->grid_blocks = gridForGeneratedRaggedEmbeddingOccupancy(*prepared->generated_kernel);
    return prepared;
}

template <typename IndexT, typename ValueT>
std::shared_ptr<PreparedEmbeddingForward> prepareForValueType(const Tensor &indices, const Tensor &weights,
                                                              const Tensor &output, std::optional<uint64_t> paddingIndex,
                                                              const std::optional<RaggedRuntimeExtent> &extent,
                                                              const EmbeddingForwardEpilogue &epilogue) {
    // Turns the runtime option into a template argument, so the padding and non-padding cases use
    // separate scalar kernel instantiations.
    if (paddingIndex.has_value())
        return prepareEmbeddingForwardTypedWithPaddingMode<IndexT, ValueT, true>(indices, weights, output, paddingIndex,
                                                                                 extent, epilogue);
    return prepareEmbeddingForwardTypedWithPaddingMode<IndexT, ValueT, false>(indices, weights, output, paddingIndex,
                                                                              extent, epilogue);
}

template <typename IndexT>
std::shared_ptr<PreparedEmbeddingForward> prepareForIndexType(const Tensor &indices, const Tensor &weights,
                                                              const Tensor &output, std::optional<uint64_t> paddingIndex,
                                                              const std::optional<RaggedRuntimeExtent> &extent,
                                                              const EmbeddingForwardEpilogue &epilogue) {
    // Second step of the type dispatch: the index type is already fixed, and this adds the C++
    // type of the weights, which is also that of the output.
    switch (weights.getDataType()) {
    case DataType::FP16:
        return prepareForValueType<IndexT, __half>(indices, weights, output, paddingIndex, extent, epilogue);
    case DataType::FP32:
        return prepareForValueType<IndexT, float>(indices, weights, output, paddingIndex, extent, epilogue);
    case DataType::BF16:
        return prepareForValueType<IndexT, __nv_bfloat16>(indices, weights, output, paddingIndex, extent, epilogue);
    default:
        throw std::invalid_argument("Embedding forward weights dtype must be fp16, bf16, or fp32. Got " +
                                    TensorDescriptor::getElementTypeName(weights.getDataType()) + ".");
    }
}

std::shared_ptr<PreparedEmbeddingForward> prepareEmbeddingForwardImpl(const Tensor &indices, const Tensor &weights,
                                                                      const Tensor &output,
                                                                      std::optional<uint64_t> paddingIndex,
                                                                      const std::optional<RaggedRuntimeExtent> &extent,
                                                                      const EmbeddingForwardEpilogue &epilogue) {
    // The tensors go first, because the epilogue is then compared with the output type and the
    // ragged extent with the placement and size of the indices.
    validateEmbeddingForwardInputs(indices, weights, output);
    validateEmbeddingForwardEpilogue(epilogue, output);
    if (extent.has_value())
        validateEmbeddingRaggedRuntimeExtent(indices, *extent);
    switch (indices.getDataType()) {
    case DataType::UINT8:
        return prepareForIndexType<unsigned char>(indices, weights, output, paddingIndex, extent, epilogue);
    case DataType::UINT16:
        return prepareForIndexType<unsigned short>(indices, weights, output, paddingIndex, extent, epilogue);
    case DataType::UINT32:
        return prepareForIndexType<unsigned int>(indices, weights, output, paddingIndex, extent, epilogue);
    case DataType::UINT64:
        return prepareForIndexType<unsigned long>(indices, weights, output, paddingIndex, extent, epilogue);
    default:
        // The validation above admits only the four index types handled here, so this is reached
        // only if the two lists stop agreeing.
        VexaError::throwUnreachable(__FILE__, __LINE__, "prepareEmbeddingForwardImpl");
    }
}

}  // namespace

std::shared_ptr<PreparedEmbeddingForward> prepareEmbeddingForward(const Tensor &indices, const Tensor &weights,
                                                                  const Tensor &output,
                                                                  std::optional<uint64_t> paddingIndex,
                                                                  const EmbeddingForwardEpilogue &epilogue) {
    // The empty extent selects the non-ragged kernels and a grid derived from the index count.
    return prepareEmbeddingForwardImpl(indices, weights, output, paddingIndex, std::nullopt, epilogue);
}

std::shared_ptr<PreparedEmbeddingForward> prepareEmbeddingForwardRagged(const Tensor &indices, const Tensor &weights,
                                                                        const Tensor &output,
                                                                        std::optional<uint64_t> paddingIndex,
                                                                        const RaggedRuntimeExtent &raggedRuntimeExtent,
                                                                        const EmbeddingForwardEpilogue &epilogue) {
    return prepareEmbeddingForwardImpl(indices, weights, output, paddingIndex,
                                       std::optional<RaggedRuntimeExtent>(raggedRuntimeExtent), epilogue);
}

void launchPreparedEmbeddingForward(const PreparedEmbeddingForward &prepared, const Tensor &indices,
                                    const Tensor &weights, Tensor &output, Stream stream,
                                    const std::vector<Tensor> &epilogueInputs) {
    // An empty plan returns before any check, so its tensors are not compared with the plan and
    // its missing kernel does not matter.
    if (prepared.num_indices == 0)
        return;
    if (prepared.launch_function == nullptr)
        throw std::runtime_error("PreparedEmbeddingForward is missing its launch function.");
    validateLaunchTensors(prepared, indices, weights, output, epilogueInputs);
    // The pointer set at preparation leads to the generated or the scalar launch. The tensor
    // checks must stay ahead of it, because the kernels receive bare addresses.
    prepared.launch_function(prepared, indices, weights, output, stream, epilogueInputs);
}

void launchEmbeddingForward(const Tensor &indices, const Tensor &weights, Tensor &output,
                            std::optional<uint64_t> paddingIndex, Stream stream) {
    // Prepares a plan for this one call and drops it afterwards, so validation and strategy choice
    // are repeated each time. Callers that launch the same shapes often can keep a plan from
    // prepareEmbeddingForward instead.
    const std::shared_ptr<PreparedEmbeddingForward> prepared =
        prepareEmbeddingForwardImpl(indices, weights, output, paddingIndex, std::nullopt, EmbeddingForwardEpilogue{});
    launchPreparedEmbeddingForward(*prepared, indices, weights, output, stream, {});
}

void launchEmbeddingForwardRagged(const Tensor &indices, const Tensor &weights, Tensor &output,
                                  std::optional<uint64_t> paddingIndex, const RaggedRuntimeExtent &raggedRuntimeExtent,
                                  Stream stream) {
    // Same one-call path with the extent stored in the plan, from which the launch takes the
    // address of the active count.
    const std::shared_ptr<PreparedEmbeddingForward> prepared = prepareEmbeddingForwardImpl(
        indices, weights, output, paddingIndex, std::optional<RaggedRuntimeExtent>(raggedRuntimeExtent),
        EmbeddingForwardEpilogue{});
    launchPreparedEmbeddingForward(*prepared, indices, weights, output, stream, {});
}

}  // namespace VexaImplementation
