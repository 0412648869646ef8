// Dense concatenate and split: the span table of the packed layout, built once on the host, and
// the launchers that move every (outer slice, array) span between one packed buffer and the arrays.
#pragma once

#include "Utilities/Common/Stream.h"

#include <cstddef>
#include <cstdint>
#include <vector>

/// One array's place in every packed slice: its span of `spanBytes` bytes starts `packedOffset`
/// bytes into the slice. Copied to the GPU byte for byte and read there by array number.
struct ConcatenateSpanGeometry {
    unsigned long spanBytes;
    unsigned long packedOffset;
};
static_assert(sizeof(ConcatenateSpanGeometry) == 16 && offsetof(ConcatenateSpanGeometry, packedOffset) == 8,
              "the device reads 16-byte records, spanBytes first");

/// One record per extent, in order: spanBytes = extent x innerElementCount x elementBytes and
/// packedOffset the sum of the earlier spans. The packed slice size is the last record's offset plus
/// its span. Throws std::invalid_argument for a zero element size or inner count, no extents, and
/// any 64-bit overflow.
std::vector<ConcatenateSpanGeometry> buildConcatenateSpanGeometry(unsigned long elementBytes,
                                                                  unsigned long innerElementCount,
                                                                  const std::vector<unsigned long> &extents);

/// Enqueues on `stream` (whose GPU is made current for the call) the copy of span r of every array i
/// (arrays[i] + r x spanBytes) to packed + r x packedSliceBytes + packedOffset, for the
/// outerSliceCount outer slices. `arrays` and `geometry` are device arrays of arrayCount entries that
/// must stay unchanged until the stream has run the copy. Returns at once for no outer slices;
/// throws std::invalid_argument for no arrays, a zero packed slice, a null geometry or a span count
/// beyond 64 bits, and the CUDA failure text for a failed launch.
void launchConcatenate(void *packed, void **arrays, unsigned long outerSliceCount, unsigned int arrayCount,
                       unsigned long packedSliceBytes, const ConcatenateSpanGeometry *geometry,
                       VexaImplementation::Stream stream);
/// launchConcatenate with the spans per block chosen by the caller: a power of two from 1 to 256.
void launchConcatenateWithSpansPerCtaForBenchmark(void *packed, void **arrays, unsigned long outerSliceCount,
                                                  unsigned int arrayCount, unsigned long packedSliceBytes,
                                                  const ConcatenateSpanGeometry *geometry, unsigned int spansPerCta,
                                                  VexaImplementation::Stream stream);

/// The inverse of launchConcatenate: every span of the packed buffer back to its array. Same checks,
/// messages and choices.
void launchSplit(void **arrays, void *packed, unsigned long outerSliceCount, unsigned int arrayCount,
                 unsigned long packedSliceBytes, const ConcatenateSpanGeometry *geometry,
                 VexaImplementation::Stream stream);
/// launchSplit with the caller's spans per block; it launches on the calling thread's current
/// device, which must be the stream's.
void launchSplitWithSpansPerCtaForBenchmark(void **arrays, void *packed, unsigned long outerSliceCount,
                                            unsigned int arrayCount, unsigned long packedSliceBytes,
                                            const ConcatenateSpanGeometry *geometry, unsigned int spansPerCta,
                                            VexaImplementation::Stream stream);

namespace VexaConcatenateSpanCopy {

/// Launch geometry of the span copy kernels: blocks of 256 threads, at most 65535 of them (a grid
/// stride covers the rest).
struct ConcatenateSpanCopyPolicy {
    static constexpr unsigned threads = 256;
    static constexpr unsigned long maxBlocks = 65535;
};

/// The spans one block copies at a time: short spans share a block, long ones get a block each.
unsigned int chooseSpansPerCta(unsigned long packedSliceBytes, unsigned int arrayCount, unsigned long spanCount);
/// The grid width for spanCount spans at spansPerCta per block: 1 to 65535.
unsigned int gridBlocksFor(unsigned long spanCount, unsigned int spansPerCta);

/// The launch for one direction and index type: picks the instance for spansPerCta (1, 2, 4, ...,
/// 256; anything else throws std::logic_error) and launches it on the stream, checking the launch.
template <bool Concat, typename IndexT>
void launchIndexed(void *packed, void **arrays, IndexT spanCount, unsigned int arrayCount,
                   unsigned long packedSliceBytes, const ConcatenateSpanGeometry *geometry, unsigned int spansPerCta,
                   VexaImplementation::Stream stream);

}  // namespace VexaConcatenateSpanCopy
