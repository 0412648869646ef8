// Copies of host-addressable ranges for the runtime's copy operations: large copies between ranges
// that do not overlap are split into chunks that the kernel workers copy side by side.
#pragma once

#include <cstddef>

namespace VexaEmulation {

/// Note [Copies split among the kernel workers]: one thread copies 12.8 MB (a [4096, 784] fp32 batch)
/// in some 450 microseconds from its own caches and four times that from memory; the kernel workers
/// together take 130 to 170. Waking them costs some 10 microseconds, so copies below
/// `splitCopyBytes` stay on the calling thread (at 1 and 2 MB split copies were no faster, at 4 MB
/// 1.5 times as fast), as do copies whose source and destination overlap (memmove's order between
/// the chunks would not hold). Chunks are `copyChunkBytes` (the last takes the rest): chunks of
/// 256 KB made the 12.8 MB copy 1.4 times slower.
constexpr size_t splitCopyBytes = 3 << 20;
constexpr size_t copyChunkBytes = 64 << 10;

/// memmove(dst, src, bytes), split among the kernel workers when large and the ranges are disjoint.
void copyBytes(void *dst, const void *src, size_t bytes);

/// Copies `height` rows of `width` bytes, `srcPitch` and `dstPitch` apart, as one memmove per row
/// in order would; one copyBytes when the rows are contiguous on both sides.
void copyRows(void *dst, size_t dstPitch, const void *src, size_t srcPitch, size_t width, size_t height);

}  // namespace VexaEmulation
