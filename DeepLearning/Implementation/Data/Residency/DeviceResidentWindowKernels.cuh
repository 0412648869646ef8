// The window materialisation kernel and its grouped launchers, included by the files that
// instantiate them for one plan layout and mode each.
//
// A row is three regions: lead pad steps, the valid steps (copied from the source, or 1s in mask
// mode) and trail pad steps. Each thread of a row's group reads the row's plan itself and takes its
// share of each region; nothing is shared between threads.
#pragma once

#include "DeepLearning/Implementation/Data/Residency/DeviceResidentRowCopy.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentWindowLaunch.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentWindowMaterializationKernel.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/Copy/SpanCopy.cuh"

#include <VexaPlatform/KernelLaunch.h>

namespace VexaImplementation::DeviceResidentWindow {

/// Fills `bytes` bytes at `regionStart`, which lies `rowOffset` bytes into its row, with the pad word:
/// byte j of the row gets byte j mod 8 of the word, so every element of the row gets the pad pattern
/// whatever the destination's alignment. Single bytes up to an 8-byte boundary and after the last
/// whole word; whole words in between, each the word rotated to its row offset.
template <unsigned int Threads, typename ExtentT>
__device__ __forceinline__ void fillRegion(unsigned char *regionStart, uint64_t rowOffset, ExtentT bytes,
                                           uint64_t word, unsigned int lane) {
    if (bytes == 0) return;
    const auto misalignment = static_cast<ExtentT>(reinterpret_cast<uintptr_t>(regionStart) % 8);
    ExtentT head = misalignment == 0 ? 0 : static_cast<ExtentT>(8 - misalignment);
    if (head > bytes) head = bytes;
    const ExtentT words = (bytes - head) / 8;
    const ExtentT tailBegin = head + words * 8;
    auto byteAt = [&](ExtentT j) { return static_cast<unsigned char>(word >> (8 * ((rowOffset + j) % 8))); };
    for (ExtentT j = lane; j < head; j += Threads) regionStart[j] = byteAt(j);
    if (words != 0) {
        const unsigned int rotation = static_cast<unsigned int>((rowOffset + head) % 8) * 8;
        const uint64_t rotated = rotation == 0 ? word : (word >> rotation) | (word << (64 - rotation));
        auto *wordsStart = reinterpret_cast<uint64_t *>(regionStart + head);
        for (ExtentT k = lane; k < words; k += Threads) {
            wordsStart[k] = rotated;
            if (words - k <= Threads) break;
        }
    }
    for (ExtentT j = tailBegin + lane; j < bytes; j += Threads) regionStart[j] = byteAt(j);
}

template <typename RowPlanT, typename RowCountT, typename ExtentT, unsigned int RowsPerCta, bool WriteMask>
__global__ void __launch_bounds__(SpanCopy::kBlockThreads)
    materializeResolvedWindowKernel(const unsigned char *source, uint64_t sourceBytes, const RowPlanT *rowPlans,
                                    unsigned char *destination, RowCountT logicalRows, ExtentT windowLength,
                                    ExtentT sourceStepBytes, uint64_t padWord, uint32_t *rowErrorWord) {
    constexpr unsigned int threadsPerRow = SpanCopy::kBlockThreads / RowsPerCta;
    const unsigned int group = threadIdx.x / threadsPerRow, lane = threadIdx.x % threadsPerRow;
    const ExtentT rowBytes = WriteMask ? windowLength : windowLength * sourceStepBytes;
    const ExtentT stepBytes = WriteMask ? static_cast<ExtentT>(1) : sourceStepBytes;
    const uint64_t fillWord = WriteMask ? 0ull : padWord;
    RowCountT base = static_cast<RowCountT>(blockIdx.x) * RowsPerCta;
    const RowCountT stride = static_cast<RowCountT>(gridDim.x) * RowsPerCta;
    if (base >= logicalRows) return;
    for (;;) {
        const RowCountT row = base + group;
        if (row < logicalRows) {
            const RowPlanT plan = rowPlans[row];
            auto begin = static_cast<ExtentT>(plan.validStepBegin), count = static_cast<ExtentT>(plan.validStepCount);
            unsigned char *rowStart = destination + static_cast<uint64_t>(row) * rowBytes;
            // A plan that leaves its window, or whose steps are not all inside the source, makes the
            // row all padding rather than touch memory it does not own.
            bool invalid = begin > windowLength || count > windowLength - begin;
            if (!WriteMask && !invalid && count != 0) {
                const uint64_t validBytes = static_cast<uint64_t>(count) * sourceStepBytes;
                invalid = plan.sourceByteOffset > sourceBytes || validBytes > sourceBytes - plan.sourceByteOffset;
            }
            if (invalid) {
                if (lane == 0 && rowErrorWord != nullptr)
                    atomicOr(rowErrorWord, DeviceResidentRowCopy::ValueRunOutsideSource);
                begin = 0;
                count = 0;
            }
            const ExtentT leadBytes = begin * stepBytes, validBytes = count * stepBytes;
            fillRegion<threadsPerRow, ExtentT>(rowStart, 0, leadBytes, fillWord, lane);
            if (validBytes != 0) {
                if constexpr (WriteMask) {
                    fillRegion<threadsPerRow, ExtentT>(rowStart + leadBytes, leadBytes, validBytes,
                                                       0x0101010101010101ull, lane);
                } else {
                    SpanCopy::copySpanEntry<threadsPerRow>(
                        SpanCopy::spanCopyEntry(source + plan.sourceByteOffset, rowStart + leadBytes, validBytes),
                        lane);
                }
            }
            fillRegion<threadsPerRow, ExtentT>(rowStart + leadBytes + validBytes, leadBytes + validBytes,
                                               rowBytes - leadBytes - validBytes, fillWord, lane);
        }
        if (!(stride < logicalRows - base && base + stride < logicalRows)) return;
        base += stride;
    }
}

template <typename RowPlanT, typename RowCountT, typename ExtentT, bool WriteMask>
void launchGroupedFor(const WindowLaunch &l, uint32_t rowsPerCta, cudaStream_t stream) {
    SpanCopy::dispatchSpansPerCta(rowsPerCta, "Invalid device-resident window rows-per-CTA selection.", [&](auto rows) {
        constexpr unsigned int RowsPerCta = decltype(rows)::value;
        VEXA_CHECK_STATUS(SpanCopy::cudaErrorPendingBeforeLaunch());
        vexaLaunch((materializeResolvedWindowKernel<RowPlanT, RowCountT, ExtentT, RowsPerCta, WriteMask>),
                   SpanCopy::spanGrid(l.logicalRows, RowsPerCta), dim3(SpanCopy::kBlockThreads), 0, stream, l.source,
                   l.sourceBytes, static_cast<const RowPlanT *>(l.rowPlans), l.destination,
                   static_cast<RowCountT>(l.logicalRows), static_cast<ExtentT>(l.windowLength),
                   static_cast<ExtentT>(l.sourceStepBytes), l.padWord, l.rowErrorWord);
        VEXA_CHECK_STATUS(cudaGetLastError());
    });
}

template <typename RowPlanT, bool WriteMask>
void launchForLayout(const WindowLaunch &l, uint64_t rowBytes, uint32_t rowsPerCta, cudaStream_t stream) {
    const bool wideRows = l.logicalRows > 0xFFFFFFFFull;
    const bool wideExtents = rowBytes > 0xFFFFFFFFull || l.sourceStepBytes > 0xFFFFFFFFull;
    if (wideRows && wideExtents)
        launchGroupedFor<RowPlanT, uint64_t, uint64_t, WriteMask>(l, rowsPerCta, stream);
    else if (wideRows)
        launchGroupedFor<RowPlanT, uint64_t, uint32_t, WriteMask>(l, rowsPerCta, stream);
    else if (wideExtents)
        launchGroupedFor<RowPlanT, uint32_t, uint64_t, WriteMask>(l, rowsPerCta, stream);
    else
        launchGroupedFor<RowPlanT, uint32_t, uint32_t, WriteMask>(l, rowsPerCta, stream);
}

}  // namespace VexaImplementation::DeviceResidentWindow
