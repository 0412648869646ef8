// Definitions of the typed segmented scans and arg-scans (offset and uniform segments), included
// once per element type by CubSegmentedScan<Type>.cu and CubUniformSegmentedScan<Type>.cu; see
// CubScanTypedLaunch.h.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveSupport.h"
#include "Utilities/TensorOperations/Cub/CubScanKernels.cuh"
#include "Utilities/TensorOperations/Cub/CubScanTypedLaunch.h"

#include <VexaPlatform/KernelLaunch.h>
#include <cub/device/device_segmented_scan.cuh>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/iterator/permutation_iterator.h>
#include <thrust/iterator/transform_iterator.h>

#include <limits>
#include <stdexcept>

namespace VexaImplementation::CubScanInternal {

template <typename T, typename F>
void dispatchSegmentedScanOperator(CubScanOp op, F &&f) {
    switch (op) {
        case CubScanOp::Sum:
            return f(CubSegmentedScanSumOp<T>{});
        case CubScanOp::Min:
            return f(CubSegmentedScanMinOp<T>{});
        case CubScanOp::Max:
            return f(CubSegmentedScanMaxOp<T>{});
        case CubScanOp::Product:
            return f(CubSegmentedScanProductOp<T>{});
    }
    throw std::invalid_argument("Unsupported CUB segmented scan op.");
}

template <typename T, typename F>
void withSegmentedArgScanOperator(CubArgScanOp op, F &&f) {
    switch (op) {
        case CubArgScanOp::Min:
            return f(CubSegmentedArgScanMinOp<T>{});
        case CubArgScanOp::Max:
            return f(CubSegmentedArgScanMaxOp<T>{});
    }
    throw std::invalid_argument("Unsupported CUB segmented arg scan op.");
}

/// The size query of one segmented scan (value or arg-scan: the mode refusal names which). Returns
/// 0 without asking CUB when there is no segment.
template <typename InputIt, typename OutputIt, typename BeginIt, typename EndIt, typename Op, typename Init>
uint64_t querySegmentedScanIterator(InputIt input_begin, OutputIt output_begin, BeginIt begin_offsets,
                                    EndIt end_offsets, int64_t cub_segments, CubScanMode mode, Op scan_op, Init init,
                                    const char *modeRefusal) {
    if (mode != CubScanMode::Exclusive && mode != CubScanMode::Inclusive)
        throw std::invalid_argument(modeRefusal);
    if (cub_segments <= 0)
        return 0;
    size_t queried_bytes = 0;
    if (mode == CubScanMode::Exclusive) {
        VEXA_CHECK_STATUS(cub::DeviceSegmentedScan::ExclusiveSegmentedScan(nullptr, queried_bytes, input_begin, output_begin, begin_offsets, end_offsets, cub_segments, scan_op, init));
    } else {
        VEXA_CHECK_STATUS(cub::DeviceSegmentedScan::InclusiveSegmentedScan(
            nullptr, queried_bytes, input_begin, output_begin, begin_offsets, end_offsets, cub_segments, scan_op));
    }
    return queried_bytes;
}

/// Enqueues one segmented scan on `stream`.
template <typename InputIt, typename OutputIt, typename BeginIt, typename EndIt, typename Op, typename Init>
void launchSegmentedScanIterator(void *temp_storage_ptr, uint64_t tempStorageBytes, InputIt input_begin,
                                 OutputIt output_begin, BeginIt begin_offsets, EndIt end_offsets,
                                 int64_t cub_segments, cudaStream_t stream, CubScanMode mode, Op scan_op, Init init,
                                 const char *modeRefusal) {
    size_t temp_storage_bytes = tempStorageBytes;
    switch (mode) {
        case CubScanMode::Exclusive:
            VEXA_CHECK_STATUS(cub::DeviceSegmentedScan::ExclusiveSegmentedScan(temp_storage_ptr, temp_storage_bytes, input_begin, output_begin, begin_offsets, end_offsets, cub_segments, scan_op, init, stream));
            return;
        case CubScanMode::Inclusive:
            VEXA_CHECK_STATUS(cub::DeviceSegmentedScan::InclusiveSegmentedScan(temp_storage_ptr, temp_storage_bytes, input_begin, output_begin, begin_offsets, end_offsets, cub_segments, scan_op, stream));
            return;
    }
    throw std::invalid_argument(modeRefusal);
}

constexpr const char *segmentedScanModeRefusal = "Unsupported CUB segmented scan mode.";
constexpr const char *segmentedArgScanModeRefusal = "Unsupported CUB segmented arg scan mode.";

/// Refuses counts that do not fit the reverse offset functors' fields of type Off.
template <typename Off>
void validateRaggedReverseRange(uint64_t numItems, uint64_t numSegments) {
    if constexpr (sizeof(Off) < sizeof(uint64_t)) {
        if (((numItems | numSegments) >> (8 * sizeof(Off))) != 0)
            throw std::invalid_argument("CUB segmented reverse scan range exceeds the segment-offset dtype range.");
    }
}

template <typename Off>
Off offsetClampLimit(uint64_t numItems) {
    return numItems < std::numeric_limits<Off>::max() ? static_cast<Off>(numItems) : std::numeric_limits<Off>::max();
}

/// Calls f(begin_offsets, end_offsets, reverse) with the clamped segment bounds of the direction
/// (see Note [Clamped segment offsets]).
template <typename Off, typename F>
void withOffsetSegmentBounds(const Off *offsets, uint64_t numItems, uint64_t numSegments,
                             CubScanDirection direction, const char *directionRefusal, F &&f) {
    switch (direction) {
        case CubScanDirection::Forward: {
            const ClampedSegmentOffsetOp<Off> clamp{offsets, offsetClampLimit<Off>(numItems)};
            // A 64-bit segment counter, so any signed 64-bit segment count addresses its offsets.
            return f(thrust::make_transform_iterator(thrust::counting_iterator<unsigned long>(0ul), clamp),
                     thrust::make_transform_iterator(thrust::counting_iterator<unsigned long>(1ul), clamp), false);
        }
        case CubScanDirection::Reverse: {
            validateRaggedReverseRange<Off>(numItems, numSegments);
            const Off n = static_cast<Off>(numItems), s = static_cast<Off>(numSegments);
            return f(thrust::make_transform_iterator(thrust::counting_iterator<Off>(0),
                                                     RaggedReverseBeginOffsetOp<Off>{offsets, n, s}),
                     thrust::make_transform_iterator(thrust::counting_iterator<Off>(0),
                                                     RaggedReverseEndOffsetOp<Off>{offsets, n, s}),
                     true);
        }
    }
    throw std::invalid_argument(directionRefusal);
}

/// Calls f(input_begin, output_begin, begin_offsets, end_offsets) for an offset-segmented value scan.
template <typename T, typename F>
void withSegmentedScanIterators(const Tensor &input, const Tensor &output, const Tensor &segmentOffsets,
                                uint64_t numItems, uint64_t numSegments, CubScanDirection direction, F &&f) {
    const T *in = input.getMemPtr<T>();
    T *out = const_cast<T *>(output.getMemPtr<T>());
    dispatchSegmentOffsetType(segmentOffsets.getDataType(), [&](auto tag) {
        using Off = typename decltype(tag)::Type;
        withOffsetSegmentBounds(segmentOffsets.getMemPtr<Off>(), numItems, numSegments, direction,
                                "Unsupported CUB segmented scan direction.",
                                [&](auto begin, auto end, bool reverse) {
                                    if (reverse)
                                        f(::cuda::std::reverse_iterator<const T *>(in + numItems),
                                          ::cuda::std::reverse_iterator<T *>(out + numItems), begin, end);
                                    else
                                        f(in, out, begin, end);
                                });
    });
}

template <typename T>
uint64_t querySegmentedScanBytes(const Tensor &input, const Tensor &output, const Tensor &segmentOffsets,
                                 uint64_t numItems, int64_t cubSegments, CubScanOp op, CubScanMode mode,
                                 CubScanDirection direction) {
    uint64_t bytes = 0;
    dispatchSegmentedScanOperator<T>(op, [&](auto scanOp) {
        withSegmentedScanIterators<T>(input, output, segmentOffsets, numItems, static_cast<uint64_t>(cubSegments),
                                      direction, [&](auto in, auto out, auto begin, auto end) {
                                          bytes = querySegmentedScanIterator(in, out, begin, end, cubSegments, mode,
                                                                             scanOp, scanIdentity<T>(op),
                                                                             segmentedScanModeRefusal);
                                      });
    });
    return bytes;
}

template <typename T>
void runSegmentedScan(const CubDeviceSegmentedScanPlan &plan, void *tempStorage, const Tensor &input,
                      Tensor &output, const Tensor &segmentOffsets, int64_t cubSegments, cudaStream_t stream) {
    dispatchSegmentedScanOperator<T>(plan.op, [&](auto scanOp) {
        withSegmentedScanIterators<T>(input, output, segmentOffsets, plan.numItems, plan.numSegments, plan.direction,
                                      [&](auto in, auto out, auto begin, auto end) {
                                          launchSegmentedScanIterator(tempStorage, plan.tempStorageBytes, in, out,
                                                                      begin, end, cubSegments, stream, plan.mode,
                                                                      scanOp, scanIdentity<T>(plan.op),
                                                                      segmentedScanModeRefusal);
                                      });
    });
}

template <typename T>
using SegmentedArgScanInputIterator =
    thrust::transform_iterator<CubSegmentedArgScanInputOp<T>, thrust::counting_iterator<unsigned int>>;

template <typename T>
SegmentedArgScanInputIterator<T> segmentedArgScanInput(const T *values, unsigned int numItems,
                                                       unsigned int segmentSize, bool uniform, bool reverse) {
    return SegmentedArgScanInputIterator<T>(thrust::counting_iterator<unsigned int>(0u),
                                            CubSegmentedArgScanInputOp<T>{values, numItems, segmentSize, uniform,
                                                                          reverse});
}

/// Calls f(input_begin, begin_offsets, end_offsets) for an offset-segmented arg-scan of n items.
template <typename T, typename F>
void withSegmentedArgScanIterators(const Tensor &input, const Tensor &segmentOffsets, unsigned int n,
                                   uint64_t numItems, uint64_t numSegments, CubScanDirection direction, F &&f) {
    const T *values = input.getMemPtr<T>();
    dispatchSegmentOffsetType(segmentOffsets.getDataType(), [&](auto tag) {
        using Off = typename decltype(tag)::Type;
        withOffsetSegmentBounds(segmentOffsets.getMemPtr<Off>(), numItems, numSegments, direction,
                                "Unsupported CUB segmented arg scan direction.",
                                [&](auto begin, auto end, bool reverse) {
                                    f(segmentedArgScanInput(values, n, 0u, false, reverse), begin, end);
                                });
    });
}

template <typename T>
uint64_t querySegmentedArgScanBytes(const Tensor &input, const Tensor &segmentOffsets, uint64_t numItems,
                                    int64_t cubSegments, CubArgScanOp op, CubScanMode mode,
                                    CubScanDirection direction) {
    const unsigned int n = static_cast<unsigned int>(CubDevicePrimitiveSupport::checkedCubNumItems(numItems));
    uint64_t bytes = 0;
    withSegmentedArgScanOperator<T>(op, [&](auto scanOp) {
        withSegmentedArgScanIterators<T>(input, segmentOffsets, n, numItems, static_cast<uint64_t>(cubSegments),
                                         direction, [&](auto in, auto begin, auto end) {
                                             bytes = querySegmentedScanIterator(
                                                 in, static_cast<CubArgScanPair<T> *>(nullptr), begin, end,
                                                 cubSegments, mode, scanOp, argScanInitPair<T>(op),
                                                 segmentedArgScanModeRefusal);
                                         });
    });
    return bytes;
}

/// Where the pair area ends and CUB's storage begins in an arg-scan workspace.
struct ArgScanWorkspace {
    char *base;
    uint64_t pairBytes;
    uint64_t cubBytes;
};

inline ArgScanWorkspace splitArgScanWorkspace(const Tensor &tempStorage, uint64_t numItems,
                                              uint64_t tempStorageBytes) {
    char *base = static_cast<char *>(CubDevicePrimitiveSupport::mutableCubTempStoragePtr(tempStorage));
    const uint64_t pairBytes =
        argScanPairStorageBytes(numItems, "CUB segmented arg scan pair workspace size overflow.");
    if (tempStorageBytes < pairBytes)
        throw std::invalid_argument("CUB segmented arg scan plan's temp_storage_bytes is smaller than its pair area.");
    return ArgScanWorkspace{base, pairBytes, tempStorageBytes - pairBytes};
}

template <typename T>
void launchSegmentedArgScanIndexExtraction(const CubArgScanPair<T> *pairs, Tensor &output, unsigned int n,
                                           unsigned int segmentSize, bool uniform, CubScanDirection direction,
                                           cudaStream_t stream) {
    vexaLaunch(extractSegmentedArgScanIndicesKernel<T>, dim3((n + scanKernelThreads - 1) / scanKernelThreads),
               dim3(scanKernelThreads), 0, stream, pairs, output.getMemPtr<unsigned int>(), n, segmentSize, uniform,
               direction);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

template <typename T>
void runSegmentedArgScan(const CubDeviceSegmentedArgScanPlan &plan, const Tensor &tempStorage, const Tensor &input,
                         Tensor &output, const Tensor &segmentOffsets, Stream &stream) {
    withSegmentedArgScanOperator<T>(plan.op, [&](auto scanOp) {
        const int64_t cubSegments = static_cast<int64_t>(
            CubDevicePrimitiveSupport::checkedCubInt64Count(plan.numSegments, "num_segments"));
        const ArgScanWorkspace workspace = splitArgScanWorkspace(tempStorage, plan.numItems, plan.tempStorageBytes);
        const unsigned int n =
            static_cast<unsigned int>(CubDevicePrimitiveSupport::checkedCubNumItems(plan.numItems));
        CubArgScanPair<T> *pair_output = reinterpret_cast<CubArgScanPair<T> *>(workspace.base);
        const size_t pair_bytes = workspace.pairBytes;
        withSegmentedArgScanIterators<T>(
            input, segmentOffsets, n, plan.numItems, plan.numSegments, plan.direction,
            [&](auto in, auto begin, auto end) {
                // Slots that no segment covers keep the fill, whose index is the no-element index.
                VEXA_CHECK_STATUS(cudaMemsetAsync(pair_output, 0xFF, pair_bytes, stream.getStream()));
                launchSegmentedScanIterator(workspace.base + workspace.pairBytes, workspace.cubBytes, in, pair_output,
                                            begin, end, cubSegments, stream.getStream(), plan.mode, scanOp,
                                            argScanInitPair<T>(plan.op), segmentedArgScanModeRefusal);
            });
        launchSegmentedArgScanIndexExtraction<T>(pair_output, output, n, 0u, false, plan.direction,
                                                 stream.getStream());
    });
}

// ---- Uniform segments ----

using UniformOffsetIterator = thrust::transform_iterator<UniformSegmentOffsetOp<long>, thrust::counting_iterator<long>>;

/// Calls f(begin_offsets, end_offsets): segment k covers k * L .. (k + 1) * L - 1.
template <typename F>
void withUniformSegmentBounds(int64_t segmentSize, F &&f) {
    const UniformSegmentOffsetOp<long> offsetOp{static_cast<long>(segmentSize)};
    f(UniformOffsetIterator(thrust::counting_iterator<long>(0), offsetOp),
      UniformOffsetIterator(thrust::counting_iterator<long>(1), offsetOp));
}

/// Calls f(input_begin, output_begin): the element pointers forward; in reverse the same memory
/// through each position's mirror inside its segment.
template <typename T, typename F>
void withUniformScanIterators(const T *in, T *out, int64_t segmentSize, CubScanDirection direction, F &&f) {
    switch (direction) {
        case CubScanDirection::Forward:
            return f(in, out);
        case CubScanDirection::Reverse: {
            const auto mirror = thrust::make_transform_iterator(thrust::counting_iterator<long>(0),
                                                                UniformSegmentReverseIndexOp<long>{segmentSize});
            return f(thrust::make_permutation_iterator(in, mirror), thrust::make_permutation_iterator(out, mirror));
        }
    }
    throw std::invalid_argument("Unsupported CUB segmented scan direction.");
}

template <typename T>
uint64_t queryUniformSegmentedScanBytes(const Tensor &input, const Tensor &output, int64_t cubSegments,
                                        int64_t segmentSize, CubScanOp op, CubScanMode mode,
                                        CubScanDirection direction) {
    uint64_t bytes = 0;
    dispatchSegmentedScanOperator<T>(op, [&](auto scanOp) {
        withUniformScanIterators(input.getMemPtr<T>(), const_cast<T *>(output.getMemPtr<T>()), segmentSize,
                                 direction, [&](auto in, auto out) {
                                     withUniformSegmentBounds(segmentSize, [&](auto begin, auto end) {
                                         bytes = querySegmentedScanIterator(in, out, begin, end, cubSegments, mode,
                                                                            scanOp, scanIdentity<T>(op),
                                                                            segmentedScanModeRefusal);
                                     });
                                 });
    });
    return bytes;
}

template <typename T>
void runUniformSegmentedScan(const CubDeviceSegmentedUniformScanPlan &plan, void *tempStorage, const Tensor &input,
                             Tensor &output, cudaStream_t stream) {
    dispatchSegmentedScanOperator<T>(plan.op, [&](auto scanOp) {
        const int64_t cubSegments = static_cast<int64_t>(
            CubDevicePrimitiveSupport::checkedCubInt64Count(plan.numSegments, "num_segments"));
        const int64_t segmentSize = static_cast<int64_t>(
            CubDevicePrimitiveSupport::checkedCubInt64Count(plan.segmentSize, "segment_size"));
        withUniformScanIterators(input.getMemPtr<T>(), output.getMemPtr<T>(), segmentSize, plan.direction,
                                 [&](auto in, auto out) {
                                     withUniformSegmentBounds(segmentSize, [&](auto begin, auto end) {
                                         launchSegmentedScanIterator(tempStorage, plan.tempStorageBytes, in, out,
                                                                     begin, end, cubSegments, stream, plan.mode,
                                                                     scanOp, scanIdentity<T>(plan.op),
                                                                     segmentedScanModeRefusal);
                                     });
                                 });
    });
}

inline void requireSegmentedArgScanDirection(CubScanDirection direction) {
    if (direction != CubScanDirection::Forward && direction != CubScanDirection::Reverse)
        throw std::invalid_argument("Unsupported CUB segmented arg scan direction.");
}

template <typename T>
uint64_t queryUniformSegmentedArgScanBytes(const Tensor &input, uint64_t numItems, int64_t cubSegments,
                                           int64_t segmentSize, CubArgScanOp op, CubScanMode mode,
                                           CubScanDirection direction) {
    uint64_t bytes = 0;
    withSegmentedArgScanOperator<T>(op, [&](auto scanOp) {
        const unsigned int n = static_cast<unsigned int>(CubDevicePrimitiveSupport::checkedCubNumItems(numItems));
        requireSegmentedArgScanDirection(direction);
        const auto in = segmentedArgScanInput(input.getMemPtr<T>(), n, static_cast<unsigned int>(segmentSize), true,
                                              direction == CubScanDirection::Reverse);
        withUniformSegmentBounds(segmentSize, [&](auto begin, auto end) {
            bytes = querySegmentedScanIterator(in, static_cast<CubArgScanPair<T> *>(nullptr), begin, end, cubSegments,
                                               mode, scanOp, argScanInitPair<T>(op), segmentedArgScanModeRefusal);
        });
    });
    return bytes;
}

template <typename T>
void runUniformSegmentedArgScan(const CubDeviceSegmentedUniformArgScanPlan &plan, const Tensor &tempStorage,
                                const Tensor &input, Tensor &output, Stream &stream) {
    withSegmentedArgScanOperator<T>(plan.op, [&](auto scanOp) {
        const int64_t cubSegments = static_cast<int64_t>(
            CubDevicePrimitiveSupport::checkedCubInt64Count(plan.numSegments, "num_segments"));
        const int64_t segmentSize = static_cast<int64_t>(
            CubDevicePrimitiveSupport::checkedCubInt64Count(plan.segmentSize, "segment_size"));
        const ArgScanWorkspace workspace = splitArgScanWorkspace(tempStorage, plan.numItems, plan.tempStorageBytes);
        const unsigned int n =
            static_cast<unsigned int>(CubDevicePrimitiveSupport::checkedCubNumItems(plan.numItems));
        requireSegmentedArgScanDirection(plan.direction);
        CubArgScanPair<T> *pairs = reinterpret_cast<CubArgScanPair<T> *>(workspace.base);
        const unsigned int size32 = static_cast<unsigned int>(segmentSize);
        const auto in = segmentedArgScanInput(input.getMemPtr<T>(), n, size32, true,
                                              plan.direction == CubScanDirection::Reverse);
        withUniformSegmentBounds(segmentSize, [&](auto begin, auto end) {
            launchSegmentedScanIterator(workspace.base + workspace.pairBytes, workspace.cubBytes, in, pairs, begin,
                                        end, cubSegments, stream.getStream(), plan.mode, scanOp,
                                        argScanInitPair<T>(plan.op), segmentedArgScanModeRefusal);
        });
        launchSegmentedArgScanIndexExtraction<T>(pairs, output, n, size32, true, plan.direction, stream.getStream());
    });
}

#define VEXA_INSTANTIATE_OFFSET_SEGMENTED_SCANS(T)                                                                   \
    template uint64_t querySegmentedScanBytes<T>(const Tensor &, const Tensor &, const Tensor &, uint64_t, int64_t,  \
                                                 CubScanOp, CubScanMode, CubScanDirection);                          \
    template void runSegmentedScan<T>(const CubDeviceSegmentedScanPlan &, void *, const Tensor &, Tensor &,         \
                                      const Tensor &, int64_t, cudaStream_t);                                        \
    template uint64_t querySegmentedArgScanBytes<T>(const Tensor &, const Tensor &, uint64_t, int64_t, CubArgScanOp, \
                                                    CubScanMode, CubScanDirection);                                  \
    template void runSegmentedArgScan<T>(const CubDeviceSegmentedArgScanPlan &, const Tensor &, const Tensor &,     \
                                         Tensor &, const Tensor &, Stream &);

#define VEXA_INSTANTIATE_UNIFORM_SEGMENTED_SCANS(T)                                                                  \
    template uint64_t queryUniformSegmentedScanBytes<T>(const Tensor &, const Tensor &, int64_t, int64_t, CubScanOp, \
                                                        CubScanMode, CubScanDirection);                              \
    template void runUniformSegmentedScan<T>(const CubDeviceSegmentedUniformScanPlan &, void *, const Tensor &,     \
                                             Tensor &, cudaStream_t);                                                \
    template uint64_t queryUniformSegmentedArgScanBytes<T>(const Tensor &, uint64_t, int64_t, int64_t, CubArgScanOp, \
                                                           CubScanMode, CubScanDirection);                           \
    template void runUniformSegmentedArgScan<T>(const CubDeviceSegmentedUniformArgScanPlan &, const Tensor &,       \
                                                const Tensor &, Tensor &, Stream &);

}  // namespace VexaImplementation::CubScanInternal
