// The dense arg-reduction over one combining functor, from the entry points down to the
// launchers: element-type dispatch, strategy selection per geometry path (CUB's device reduce for
// a full reduction, the contiguous-segment kernel, the tiled variants), the workspace queries that
// choose exactly the launch's route, and the composed stages that carry indices between stages.
// Included by the arg-max and arg-min translation units, which instantiate it with their functor.
// Every launch is enqueued on the caller's stream; nothing synchronises or allocates.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubArgReductionKernels.cuh"
#include "Utilities/TensorOperations/Cub/CubArgReductionLaunch.h"
#include "Utilities/TensorOperations/Cub/CubReductionGeometry.h"
#include "Utilities/TensorOperations/Cub/CubReductionInputTypeDispatch.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cub/device/device_reduce.cuh>
#include <cub/device/device_segmented_reduce.cuh>
#include <cuda/iterator>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/iterator/transform_iterator.h>

#include <cuda_runtime_api.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace VexaImplementation::CubReductionInternal {

namespace ArgReductionDetail {

inline constexpr uint64_t uint32Limit = 0xFFFFFFFFull;

inline uint32_t clampedBlocks(uint64_t wanted) {
    return static_cast<uint32_t>(wanted < ArgReductionPolicy::maxBlocks ? wanted : ArgReductionPolicy::maxBlocks);
}

inline uint64_t ceilDivide(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

/// Every launch is followed by the status of cudaGetLastError(), which also clears it.
inline void checkArgLaunch() { VEXA_CHECK_STATUS(cudaGetLastError()); }

template <typename Op>
ArgReductionCandidateFp32 initialCandidate() {
    return {~0ull, Op::isMaximum ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity()};
}

/// The sink of the given outputs; an absent one is a null pointer with fp32 or uint32.
inline StoreArgReductionResultRuntime makeSink(const Tensor *valueOutput, const Tensor *indexOutput) {
    StoreArgReductionResultRuntime sink{nullptr, DataType::FP32, nullptr, DataType::UINT32};
    if (valueOutput != nullptr) {
        sink.output_value_dtype = valueOutput->getDataType();
        sink.output_values = const_cast<void *>(valueOutput->getMemPtr<void>());
    }
    if (indexOutput != nullptr) {
        sink.output_index_dtype = indexOutput->getDataType();
        sink.output_indices = const_cast<void *>(indexOutput->getMemPtr<void>());
    }
    return sink;
}

inline StoreArgReductionResultRuntime makeTypeSink(std::optional<DataType> valueType, std::optional<DataType> indexType) {
    return {nullptr, valueType.value_or(DataType::FP32), nullptr, indexType.value_or(DataType::UINT32)};
}

template <typename T>
inline constexpr bool isFp8 = std::is_same_v<T, __nv_fp8_e4m3> || std::is_same_v<T, __nv_fp8_e5m2>;

[[noreturn]] inline void throwTiledLayout() {
    throw std::logic_error("Tiled CUB arg reduction requires contiguous reduced axes and trailing width > 1.");
}
[[noreturn]] inline void throwCarriedNeedsFp32() {
    throw std::logic_error("Composed ARG stages with carried indices must consume FP32 values.");
}

inline DataType requireCarriedIndexType(DataType carriedIndexType) {
    if (carriedIndexType != DataType::UINT32 && carriedIndexType != DataType::UINT64)
        throw std::invalid_argument("Composed CUB arg reduction requires UINT32 or UINT64 carried indices.");
    return carriedIndexType;
}

}  // namespace ArgReductionDetail

// ---- Tile planning (host), shared by the launchers and their tests ----

/// The rows of one staged tile of the async narrow kernel and the copy width a full tile is a
/// whole multiple of (16, 8 or 4; 0 when none applies), for a stage of `capacity` elements of
/// `elementBytes` each, a trailing width W and R rows.
struct AsyncNarrowTilePlan {
    uint64_t tileRows = 0;
    uint64_t copyAlignment = 0;
};

inline AsyncNarrowTilePlan planAsyncNarrowTile(uint64_t capacity, uint64_t W, uint64_t R, uint64_t elementBytes) {
    AsyncNarrowTilePlan plan;
    plan.tileRows = capacity / W < R ? capacity / W : R;
    if (plan.tileRows == 0)
        return plan;
    for (uint64_t alignment : {16ull, 8ull, 4ull}) {
        // A run of `alignment` consecutive counts holds every residue, so the search is short.
        const uint64_t lowest = plan.tileRows > alignment ? plan.tileRows - alignment + 1 : 1;
        for (uint64_t r = plan.tileRows; r >= lowest; --r)
            if (r * W * elementBytes % alignment == 0) {
                plan.tileRows = r;
                plan.copyAlignment = alignment;
                return plan;
            }
    }
    return plan;
}

/// Row lanes of the direct tiled kernel: more warps per tile when there are few tiles, never more
/// than the rows.
inline int chooseDirectTiledRowLanes(uint64_t outerSize, uint64_t reductionSize, uint64_t innerSize) {
    using namespace ArgReductionDetail;
    const uint64_t tiles = ceilDivide(innerSize, 32) * outerSize;
    const uint64_t wanted = ceilDivide(1024, tiles > 0 ? tiles : 1);
    const uint64_t m = reductionSize < wanted ? reductionSize : wanted;
    int rowLanes = m <= 1 ? 1 : m == 2 ? 2 : m <= 4 ? 4 : 8;
    while (rowLanes > 1 && reductionSize < static_cast<uint64_t>(rowLanes))
        rowLanes /= 2;
    return rowLanes;
}

/// Warps sharing one cooperative tile: more for few tiles, doubled until every warp's rows keep
/// one 16-byte phase.
inline int chooseCooperativeWarps(uint64_t vec, uint64_t elementBytes, uint64_t outerSize, uint64_t reductionSize,
                                  uint64_t innerSize) {
    using namespace ArgReductionDetail;
    uint64_t tiles = ceilDivide(innerSize, 32 * vec) * outerSize;
    if (tiles == 0)
        tiles = 1;
    const uint64_t target = ceilDivide(1024, tiles);
    const uint64_t c = target < reductionSize ? target : reductionSize;
    uint64_t warps = c <= 1 ? 1 : c == 2 ? 2 : c <= 4 ? 4 : 8;
    while (warps < reductionSize && warps * innerSize * elementBytes % 16 != 0) {
        warps *= 2;
        if (warps > 8)
            throw std::logic_error("ARG-DIRECT-1 selected an unsupported cooperative warp count.");
    }
    return static_cast<int>(warps);
}

// ---- Launchers: one kernel launch each, 256 threads, at most 65535 blocks ----

template <typename T, typename Op, bool Carried>
void launchAlignedContiguousSegmentArgReduction(const T *input, const unsigned int *inputIndices, uint64_t indexStride,
                                                const StoreArgReductionResultRuntime &sink,
                                                const CubReductionGeometry &geometry, Op op,
                                                ArgReductionCandidateFp32 init, cudaStream_t stream) {
    using namespace ArgReductionDetail;
    if (geometry.reduction_size <= shortContiguousSegmentLimit) {
        vexaLaunch((shortContiguousSegmentArgReductionKernel<T, Op, Carried>),
                   dim3(clampedBlocks(ceilDivide(geometry.output_elements, ArgReductionPolicy::threads))),
                   dim3(ArgReductionPolicy::threads), 0, stream, input, inputIndices, indexStride, sink.output_values,
                   sink.output_value_dtype, sink.output_indices, sink.output_index_dtype, geometry.output_elements,
                   geometry.reduction_size, op, init);
        checkArgLaunch();
        return;
    }
    constexpr int vec = static_cast<int>(16 / sizeof(T));
    vexaLaunch((alignedContiguousSegmentArgReductionKernel<T, Op, vec, Carried>),
               dim3(clampedBlocks(ceilDivide(geometry.output_elements, ArgReductionPolicy::warps))),
               dim3(ArgReductionPolicy::threads), 0, stream, input, inputIndices, indexStride, sink.output_values,
               sink.output_value_dtype, sink.output_indices, sink.output_index_dtype, geometry.output_elements,
               geometry.reduction_size, op, init);
    checkArgLaunch();
}

template <typename T, typename Op, typename Index, int ColumnsPerLane>
void launchDirectTiledFixedSegmentArgReductionForRowLanes(const T *input, const Index *inputIndices,
                                                          uint64_t indexStride,
                                                          const StoreArgReductionResultRuntime &sink,
                                                          const CubReductionGeometry &geometry, Op op,
                                                          ArgReductionCandidateFp32 init, cudaStream_t stream) {
    using namespace ArgReductionDetail;
    const int rowLanes = chooseDirectTiledRowLanes(geometry.outer_size, geometry.reduction_size, geometry.inner_size);
    const uint64_t tiles = ceilDivide(geometry.inner_size, 32) * geometry.outer_size;
    vexaLaunch((directTiledFixedSegmentArgReductionKernel<T, Op, Index, ColumnsPerLane>),
               dim3(clampedBlocks(ceilDivide(tiles, ArgReductionPolicy::warps / rowLanes))),
               dim3(ArgReductionPolicy::threads), 0, stream, input, inputIndices, indexStride, sink.output_values,
               sink.output_value_dtype, sink.output_indices, sink.output_index_dtype, geometry.outer_size,
               geometry.reduction_size, geometry.inner_size, rowLanes, op, init);
    checkArgLaunch();
}

template <typename T, typename Op, int VEC, int WARPS, bool Carried>
void launchAlignedCooperativeTiledArgReductionForWarps(const T *input, const unsigned int *inputIndices,
                                                       uint64_t indexStride, const StoreArgReductionResultRuntime &sink,
                                                       const CubReductionGeometry &geometry, Op op,
                                                       ArgReductionCandidateFp32 init, cudaStream_t stream) {
    using namespace ArgReductionDetail;
    const uint64_t items = ceilDivide(geometry.inner_size, 32 * VEC) * geometry.outer_size;
    vexaLaunch((alignedCooperativeTiledArgReductionKernel<T, Op, VEC, WARPS, Carried>),
               dim3(clampedBlocks(ceilDivide(items, ArgReductionPolicy::warps / WARPS))),
               dim3(ArgReductionPolicy::threads), 0, stream, input, inputIndices, indexStride, sink.output_values,
               sink.output_value_dtype, sink.output_indices, sink.output_index_dtype, geometry.outer_size,
               geometry.reduction_size, geometry.inner_size, op, init);
    checkArgLaunch();
}

template <typename T, typename Op, int LANES, bool Carried>
void launchAlignedAsyncNarrowTiledArgReductionForRowLanes(const T *input, const unsigned int *inputIndices,
                                                          uint64_t indexStride,
                                                          const StoreArgReductionResultRuntime &sink,
                                                          const CubReductionGeometry &geometry, Op op,
                                                          ArgReductionCandidateFp32 init, cudaStream_t stream) {
    using namespace ArgReductionDetail;
    const AsyncNarrowTilePlan plan =
        planAsyncNarrowTile(asyncStageCapacity<T, Carried>, geometry.inner_size, geometry.reduction_size, sizeof(T));
    vexaLaunch((alignedAsyncNarrowTiledArgReductionKernel<T, Op, LANES, Carried>),
               dim3(clampedBlocks(ceilDivide(geometry.outer_size, ArgReductionPolicy::warps))),
               dim3(ArgReductionPolicy::threads), ArgReductionPolicy::asyncSharedBytes, stream, input, inputIndices,
               indexStride, sink.output_values, sink.output_value_dtype, sink.output_indices, sink.output_index_dtype,
               geometry.outer_size, geometry.reduction_size, geometry.inner_size, plan.tileRows, plan.copyAlignment,
               op, init);
    checkArgLaunch();
}

// ---- Variant selection of a tiled geometry with 32-bit indices ----

template <typename T, typename Op, bool Carried>
void launchAsyncNarrowForWidth(const T *input, const unsigned int *inputIndices, uint64_t indexStride,
                               const StoreArgReductionResultRuntime &sink, const CubReductionGeometry &geometry, Op op,
                               ArgReductionCandidateFp32 init, cudaStream_t stream) {
    const uint64_t W = geometry.inner_size;
    if (W == 2)
        launchAlignedAsyncNarrowTiledArgReductionForRowLanes<T, Op, 16, Carried>(input, inputIndices, indexStride, sink,
                                                                                geometry, op, init, stream);
    else if (W <= 4)
        launchAlignedAsyncNarrowTiledArgReductionForRowLanes<T, Op, 8, Carried>(input, inputIndices, indexStride, sink,
                                                                               geometry, op, init, stream);
    else if (W <= 8)
        launchAlignedAsyncNarrowTiledArgReductionForRowLanes<T, Op, 4, Carried>(input, inputIndices, indexStride, sink,
                                                                               geometry, op, init, stream);
    else if (W <= 16)
        launchAlignedAsyncNarrowTiledArgReductionForRowLanes<T, Op, 2, Carried>(input, inputIndices, indexStride, sink,
                                                                               geometry, op, init, stream);
    else
        launchAlignedAsyncNarrowTiledArgReductionForRowLanes<T, Op, 1, Carried>(input, inputIndices, indexStride, sink,
                                                                               geometry, op, init, stream);
}

template <typename T, typename Op, bool Carried>
void launchCooperativeForWarps(const T *input, const unsigned int *inputIndices, uint64_t indexStride,
                               const StoreArgReductionResultRuntime &sink, const CubReductionGeometry &geometry, Op op,
                               ArgReductionCandidateFp32 init, cudaStream_t stream) {
    constexpr int vec = static_cast<int>(16 / sizeof(T));
    switch (chooseCooperativeWarps(vec, sizeof(T), geometry.outer_size, geometry.reduction_size, geometry.inner_size)) {
        case 1:
            return launchAlignedCooperativeTiledArgReductionForWarps<T, Op, vec, 1, Carried>(
                input, inputIndices, indexStride, sink, geometry, op, init, stream);
        case 2:
            return launchAlignedCooperativeTiledArgReductionForWarps<T, Op, vec, 2, Carried>(
                input, inputIndices, indexStride, sink, geometry, op, init, stream);
        case 4:
            return launchAlignedCooperativeTiledArgReductionForWarps<T, Op, vec, 4, Carried>(
                input, inputIndices, indexStride, sink, geometry, op, init, stream);
        default:
            return launchAlignedCooperativeTiledArgReductionForWarps<T, Op, vec, 8, Carried>(
                input, inputIndices, indexStride, sink, geometry, op, init, stream);
    }
}

/// Narrow trailing runs (2 to 32) go to the async narrow kernel, wider ones to the cooperative
/// kernel (fp32, fp16, bf16) or the direct kernel (fp8). Only fp32 values take carried indices.
template <typename T, typename Op>
void launchTiledFixedSegmentArgReductionForIndex(const T *input, const unsigned int *inputIndices,
                                                 uint64_t indexStride, const StoreArgReductionResultRuntime &sink,
                                                 const CubReductionGeometry &geometry, Op op,
                                                 ArgReductionCandidateFp32 init, cudaStream_t stream) {
    using namespace ArgReductionDetail;
    if (!geometry.contiguous_axes || geometry.inner_size < 2)
        throwTiledLayout();
    const bool hasIndices = inputIndices != nullptr;
    if constexpr (!std::is_same_v<T, float>) {
        if (hasIndices) {
            if constexpr (isFp8<T>)
                throwCarriedNeedsFp32();
            else
                throw std::logic_error(
                    "Normal UINT32 FP16/BF16/FP32 tiled ARG geometry must resolve to an ordained aligned fast path.");
        }
    }
    if (geometry.inner_size <= 32) {
        if constexpr (std::is_same_v<T, float>) {
            if (hasIndices)
                return launchAsyncNarrowForWidth<T, Op, true>(input, inputIndices, indexStride, sink, geometry, op, init,
                                                              stream);
        }
        return launchAsyncNarrowForWidth<T, Op, false>(input, nullptr, indexStride, sink, geometry, op, init, stream);
    }
    if constexpr (isFp8<T>) {
        launchDirectTiledFixedSegmentArgReductionForRowLanes<T, Op, unsigned int, 1>(input, nullptr, indexStride, sink,
                                                                                    geometry, op, init, stream);
    } else {
        if constexpr (std::is_same_v<T, float>) {
            if (hasIndices)
                return launchCooperativeForWarps<T, Op, true>(input, inputIndices, indexStride, sink, geometry, op, init,
                                                              stream);
        }
        launchCooperativeForWarps<T, Op, false>(input, nullptr, indexStride, sink, geometry, op, init, stream);
    }
}

// ---- One-pass dense reduction of one element type ----

template <typename T, typename Index, typename Op>
cudaError_t reduceFullWithCub(void *workspace, size_t &workspaceBytes, const T *input,
                              const StoreArgReductionResultRuntime &sink, uint64_t inputElements, Op op,
                              ArgReductionCandidateFp32 init, cudaStream_t stream) {
    const auto inputIterator = thrust::make_transform_iterator(thrust::counting_iterator<long>(0),
                                                               CompactDeviceArgCandidateInput<T, Index>{input});
    const cuda::tabulate_output_iterator<StoreArgReductionResultRuntime, long> outputIterator(sink, 0);
    const DenseArgReductionCandidateFp32<Index> compactInit{invalidArgIndex<Index>(), init.value};
    return cub::DeviceReduce::Reduce(workspace, workspaceBytes, inputIterator, outputIterator,
                                     static_cast<int64_t>(inputElements), op, compactInit, stream);
}

template <typename T, typename Op>
void launchArgReductionForInput(void *workspace, uint64_t workspaceBytes, const T *input,
                                const StoreArgReductionResultRuntime &sink, const CubReductionGeometry &geometry, Op op,
                                ArgReductionCandidateFp32 init, cudaStream_t stream) {
    using namespace ArgReductionDetail;
    switch (static_cast<uint8_t>(geometry.path)) {
        case 0: {
            size_t bytes = workspaceBytes;
            if (geometry.input_elements <= uint32Limit)
                VEXA_CHECK_STATUS((reduceFullWithCub<T, unsigned int, Op>(workspace, bytes, input, sink,
                                                                          geometry.input_elements, op, init, stream)));
            else
                VEXA_CHECK_STATUS((reduceFullWithCub<T, unsigned long, Op>(workspace, bytes, input, sink,
                                                                           geometry.input_elements, op, init, stream)));
            return;
        }
        case 1:
            if (geometry.reduction_size > uint32Limit)
                throw std::logic_error(
                    "Direct contiguous ARG reduction above UINT32 cannot pass the CUB fixed-segment int-size gate.");
            return launchAlignedContiguousSegmentArgReduction<T, Op, false>(input, nullptr, 1, sink, geometry, op, init,
                                                                           stream);
        case 2:
            if (geometry.reduction_size <= uint32Limit)
                return launchTiledFixedSegmentArgReductionForIndex<T, Op>(input, nullptr, 1, sink, geometry, op, init,
                                                                          stream);
            if (!geometry.contiguous_axes || geometry.inner_size < 2)
                throwTiledLayout();
            return launchDirectTiledFixedSegmentArgReductionForRowLanes<T, Op, unsigned long, 1>(
                input, nullptr, 1, sink, geometry, op, init, stream);
        case 4:
            throw std::logic_error("Dense CUB arg reduction received offset-segmented geometry.");
        case 5:
            throw std::logic_error("Composed dense arg reduction must execute through its stamped direct stages.");
        default:
            return;
    }
}

/// The launch's route with null data: CUB's figure on the full path, 1 byte elsewhere.
template <typename T, typename Op>
uint64_t queryArgReductionBytesForInput(const StoreArgReductionResultRuntime &sink,
                                        const CubReductionGeometry &geometry, Op op, ArgReductionCandidateFp32 init,
                                        cudaStream_t stream) {
    using namespace ArgReductionDetail;
    switch (static_cast<uint8_t>(geometry.path)) {
        case 0: {
            size_t bytes = 0;
            if (geometry.input_elements <= uint32Limit)
                VEXA_CHECK_STATUS((reduceFullWithCub<T, unsigned int, Op>(nullptr, bytes, nullptr, sink,
                                                                          geometry.input_elements, op, init, stream)));
            else
                VEXA_CHECK_STATUS((reduceFullWithCub<T, unsigned long, Op>(nullptr, bytes, nullptr, sink,
                                                                           geometry.input_elements, op, init, stream)));
            return bytes > 0 ? bytes : 1;
        }
        case 1:
            if (geometry.reduction_size > uint32Limit)
                throw std::logic_error(
                    "Direct contiguous ARG reduction above UINT32 cannot pass the CUB fixed-segment int-size gate.");
            return 1;
        case 4:
            throw std::logic_error("Dense CUB arg reduction received offset-segmented geometry.");
        case 5:
            throw std::logic_error("Composed dense arg reduction must query its stamped direct stages.");
        default:
            return 1;
    }
}

// ---- One composed stage of one element type and carried-index width ----

template <typename T, typename Index, typename Op>
cudaError_t reduceComposedFullWithCub(void *workspace, size_t &workspaceBytes, const T *input,
                                      const Index *carriedIndices, uint64_t indexStride,
                                      const StoreArgReductionResultRuntime &sink, uint64_t inputElements, Op op,
                                      ArgReductionCandidateFp32 init, cudaStream_t stream) {
    const auto inputIterator = thrust::make_transform_iterator(
        thrust::counting_iterator<long>(0), ComposedDeviceArgCandidateInput<T, Index>{input, carriedIndices, indexStride});
    const cuda::tabulate_output_iterator<StoreArgReductionResultRuntime, long> outputIterator(sink, 0);
    const DenseArgReductionCandidateFp32<Index> typedInit{invalidArgIndex<Index>(), init.value};
    return cub::DeviceReduce::Reduce(workspace, workspaceBytes, inputIterator, outputIterator,
                                     static_cast<int64_t>(inputElements), op, typedInit, stream);
}

template <typename T, typename Op>
cudaError_t reduceComposedContiguousWithCub(void *workspace, size_t &workspaceBytes, const T *input,
                                            const unsigned long *carriedIndices, uint64_t indexStride,
                                            const StoreArgReductionResultRuntime &sink,
                                            const CubReductionGeometry &geometry, Op op,
                                            ArgReductionCandidateFp32 init, cudaStream_t stream) {
    const auto inputIterator = thrust::make_transform_iterator(
        thrust::counting_iterator<long>(0),
        ComposedContiguousArgCandidateInput<T, unsigned long>{input, carriedIndices, geometry.reduction_size, indexStride});
    const cuda::tabulate_output_iterator<StoreArgReductionResultRuntime, long> outputIterator(sink, 0);
    const DenseArgReductionCandidateFp32<unsigned long> typedInit{invalidArgIndex<unsigned long>(), init.value};
    return cub::DeviceSegmentedReduce::Reduce(workspace, workspaceBytes, inputIterator, outputIterator,
                                              static_cast<int64_t>(geometry.output_elements),
                                              static_cast<int>(geometry.reduction_size), op, typedInit, stream);
}

template <typename T, typename Index, typename Op>
void launchComposedArgReductionStageForInput(void *workspace, uint64_t workspaceBytes, const T *input,
                                             const Index *carriedIndices, uint64_t indexStride,
                                             const StoreArgReductionResultRuntime &sink,
                                             const CubReductionGeometry &geometry, Op op,
                                             ArgReductionCandidateFp32 init, cudaStream_t stream) {
    using namespace ArgReductionDetail;
    constexpr bool wide = std::is_same_v<Index, unsigned long>;
    constexpr bool fp32 = std::is_same_v<T, float>;
    const bool carried = carriedIndices != nullptr;
    size_t bytes = workspaceBytes;
    switch (static_cast<uint8_t>(geometry.path)) {
        case 0:
            VEXA_CHECK_STATUS((reduceComposedFullWithCub<T, Index, Op>(workspace, bytes, input, carriedIndices,
                                                                       indexStride, sink, geometry.input_elements, op,
                                                                       init, stream)));
            return;
        case 1:
            if (carried && !fp32)
                throwCarriedNeedsFp32();
            if constexpr (wide) {
                VEXA_CHECK_STATUS((reduceComposedContiguousWithCub<T, Op>(workspace, bytes, input, carriedIndices,
                                                                          indexStride, sink, geometry, op, init,
                                                                          stream)));
            } else if (carried) {
                if constexpr (fp32)
                    launchAlignedContiguousSegmentArgReduction<float, Op, true>(input, carriedIndices, indexStride,
                                                                               sink, geometry, op, init, stream);
            } else {
                launchAlignedContiguousSegmentArgReduction<T, Op, false>(input, nullptr, indexStride, sink, geometry,
                                                                        op, init, stream);
            }
            return;
        case 2:
            if constexpr (wide) {
                if (!geometry.contiguous_axes || geometry.inner_size < 2)
                    throwTiledLayout();
                if (carried && !fp32)
                    throwCarriedNeedsFp32();
                launchDirectTiledFixedSegmentArgReductionForRowLanes<T, Op, unsigned long, 1>(
                    input, carriedIndices, indexStride, sink, geometry, op, init, stream);
            } else {
                launchTiledFixedSegmentArgReductionForIndex<T, Op>(input, carriedIndices, indexStride, sink, geometry,
                                                                   op, init, stream);
            }
            return;
        case 4:
        case 5:
            throw std::logic_error("Composed dense CUB arg stage must resolve to a direct dense reducer family.");
        default:
            return;
    }
}

template <typename T, typename Index, typename Op>
uint64_t queryComposedArgReductionStageBytesForInput(bool hasCarriedIndices, const StoreArgReductionResultRuntime &sink,
                                                     const CubReductionGeometry &geometry, uint64_t indexStride, Op op,
                                                     ArgReductionCandidateFp32 init, cudaStream_t stream) {
    using namespace ArgReductionDetail;
    constexpr bool wide = std::is_same_v<Index, unsigned long>;
    size_t bytes = 0;
    switch (static_cast<uint8_t>(geometry.path)) {
        case 0:
            VEXA_CHECK_STATUS((reduceComposedFullWithCub<T, Index, Op>(nullptr, bytes, nullptr, nullptr, indexStride,
                                                                       sink, geometry.input_elements, op, init,
                                                                       stream)));
            return bytes > 0 ? bytes : 1;
        case 1:
            // CUB's own figure for its segmented reduce, so that a CUB needing storage gets it.
            if constexpr (wide) {
                VEXA_CHECK_STATUS((reduceComposedContiguousWithCub<T, Op>(nullptr, bytes, nullptr, nullptr, indexStride,
                                                                          sink, geometry, op, init, stream)));
                return bytes > 0 ? bytes : 1;
            } else if (hasCarriedIndices && !std::is_same_v<T, float>) {
                throwCarriedNeedsFp32();
            }
            return 1;
        case 4:
        case 5:
            throw std::logic_error("Composed dense CUB arg stage must resolve to a direct dense reducer family.");
        default:
            return 1;
    }
}

// ---- Entry points over the combining functor ----

template <typename Op>
class OperationArgReductionEntryPoints final : public ArgReductionEntryPoints {
   public:
    uint64_t queryBytes(DataType inputType, std::optional<DataType> valueType, std::optional<DataType> indexType,
                        const CubReductionGeometry &geometry, const Stream &stream) const override {
        using namespace ArgReductionDetail;
        return dispatchReductionInputDType(inputType, [&](auto tag) {
            using T = typename decltype(tag)::type;
            return queryArgReductionBytesForInput<T, Op>(makeTypeSink(valueType, indexType), geometry, Op{},
                                                         initialCandidate<Op>(), stream.getStream());
        });
    }

    uint64_t queryBytes(const Tensor &input, const Tensor *valueOutput, const Tensor *indexOutput,
                        const CubReductionGeometry &geometry, const Stream &stream) const override {
        return queryBytes(input.getDataType(), dataTypeOf(valueOutput), dataTypeOf(indexOutput), geometry, stream);
    }

    void launch(void *workspace, uint64_t workspaceBytes, const Tensor &input, const Tensor *valueOutput,
                const Tensor *indexOutput, const CubReductionGeometry &geometry, const Stream &stream) const override {
        using namespace ArgReductionDetail;
        dispatchReductionInputDType(input.getDataType(), [&](auto tag) {
            using T = typename decltype(tag)::type;
            const cudaStream_t raw = stream.getStream();
            launchArgReductionForInput<T, Op>(workspace, workspaceBytes, input.getMemPtr<T>(),
                                              makeSink(valueOutput, indexOutput), geometry, Op{},
                                              initialCandidate<Op>(), raw);
        });
    }

    uint64_t queryComposedStageBytes(DataType inputType, bool hasCarriedIndices, std::optional<DataType> valueType,
                                     std::optional<DataType> indexType, const CubReductionGeometry &geometry,
                                     uint64_t indexStride, DataType carriedIndexType,
                                     const Stream &stream) const override {
        using namespace ArgReductionDetail;
        const bool wide = requireCarriedIndexType(carriedIndexType) == DataType::UINT64;
        return dispatchReductionInputDType(inputType, [&](auto tag) {
            using T = typename decltype(tag)::type;
            const StoreArgReductionResultRuntime sink = makeTypeSink(valueType, indexType);
            if (wide)
                return queryComposedArgReductionStageBytesForInput<T, unsigned long, Op>(
                    hasCarriedIndices, sink, geometry, indexStride, Op{}, initialCandidate<Op>(), stream.getStream());
            return queryComposedArgReductionStageBytesForInput<T, unsigned int, Op>(
                hasCarriedIndices, sink, geometry, indexStride, Op{}, initialCandidate<Op>(), stream.getStream());
        });
    }

    uint64_t queryComposedStageBytes(const Tensor &input, const Tensor *carried, const Tensor *valueOutput,
                                     const Tensor *indexOutput, const CubReductionGeometry &geometry,
                                     uint64_t indexStride, DataType carriedIndexType,
                                     const Stream &stream) const override {
        ArgReductionDetail::requireCarriedIndexType(carriedIndexType);
        return queryComposedStageBytes(input.getDataType(), carried != nullptr, dataTypeOf(valueOutput),
                                       dataTypeOf(indexOutput), geometry, indexStride, carriedIndexType, stream);
    }

    void launchComposedStage(void *workspace, uint64_t workspaceBytes, const Tensor &input, const Tensor *carried,
                             const Tensor *valueOutput, const Tensor *indexOutput,
                             const CubReductionGeometry &geometry, uint64_t indexStride, DataType carriedIndexType,
                             const Stream &stream) const override {
        using namespace ArgReductionDetail;
        const bool wide = requireCarriedIndexType(carriedIndexType) == DataType::UINT64;
        dispatchReductionInputDType(input.getDataType(), [&](auto tag) {
            using T = typename decltype(tag)::type;
            const cudaStream_t raw = stream.getStream();
            const StoreArgReductionResultRuntime sink = makeSink(valueOutput, indexOutput);
            if (wide)
                launchComposedArgReductionStageForInput<T, unsigned long, Op>(
                    workspace, workspaceBytes, input.getMemPtr<T>(),
                    carried != nullptr ? carried->getMemPtr<unsigned long>() : nullptr, indexStride, sink, geometry,
                    Op{}, initialCandidate<Op>(), raw);
            else
                launchComposedArgReductionStageForInput<T, unsigned int, Op>(
                    workspace, workspaceBytes, input.getMemPtr<T>(),
                    carried != nullptr ? carried->getMemPtr<unsigned int>() : nullptr, indexStride, sink, geometry,
                    Op{}, initialCandidate<Op>(), raw);
        });
    }

   private:
    static std::optional<DataType> dataTypeOf(const Tensor *tensor) {
        return tensor != nullptr ? std::optional<DataType>(tensor->getDataType()) : std::nullopt;
    }
};

}  // namespace VexaImplementation::CubReductionInternal
