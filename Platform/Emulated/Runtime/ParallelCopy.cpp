// Note [Copies split among the kernel workers] in ParallelCopy.h.
#include "Runtime/ParallelCopy.h"

#include "Kernel/KernelWorkerPool.h"

#include <cstdint>
#include <cstring>

namespace VexaEmulation {

namespace {

// Treats both ranges as half-open, so ranges that merely touch do not overlap: 100 bytes at 0 and
// 50 bytes at 100 fail the test 100 < 0 + 100. Integers are compared because ordering pointers
// into different objects is unspecified.
bool overlap(const void *a, size_t aBytes, const void *b, size_t bBytes) {
    const auto first = reinterpret_cast<uintptr_t>(a), second = reinterpret_cast<uintptr_t>(b);
    return first < second + bBytes && second < first + aBytes;
}

}  // namespace

void copyBytes(void *dst, const void *src, size_t bytes) {
    if (bytes < splitCopyBytes || overlap(dst, bytes, src, bytes)) {
        std::memmove(dst, src, bytes);
        return;
    }
    auto *to = static_cast<char *>(dst);
    const auto *from = static_cast<const char *>(src);
    // The size threshold guarantees at least 48 chunks here. A copy of 3 MB plus 100 bytes gives
    // 48 chunks, the last one 65,636 bytes long.
    const int64_t chunks = int64_t(bytes / copyChunkBytes);  // the last chunk also takes the rest
    KernelWorkerPool::instance().runHostLoop(chunks, 1, [&](int64_t first, int64_t end) {
        const size_t begin = size_t(first) * copyChunkBytes;
        const size_t stop = end == chunks ? bytes : size_t(end) * copyChunkBytes;
        std::memcpy(to + begin, from + begin, stop - begin);
    });
}

void copyRows(void *dst, size_t dstPitch, const void *src, size_t srcPitch, size_t width, size_t height) {
    if (height == 1 || (dstPitch == width && srcPitch == width)) {
        copyBytes(dst, src, width * height);
        return;
    }
    auto *to = static_cast<char *>(dst);
    const auto *from = static_cast<const char *>(src);
    // The padding after the last row is not counted: pitch 100, width 80 and height 3 span 280
    // bytes. For height 0 these values wrap, but the size test below then succeeds first and they
    // go unused.
    const size_t dstExtent = dstPitch * (height - 1) + width, srcExtent = srcPitch * (height - 1) + width;
    if (width * height < splitCopyBytes || overlap(dst, dstExtent, src, srcExtent)) {
        for (size_t row = 0; row < height; ++row) std::memmove(to + row * dstPitch, from + row * srcPitch, width);
        return;
    }
    // Narrow rows are grouped to about one chunk: a width of 1,000 gives 65 rows. Width 0 cannot
    // reach this division, since it took the branch above.
    const int64_t rowsPerChunk = int64_t(width >= copyChunkBytes ? 1 : copyChunkBytes / width);
    KernelWorkerPool::instance().runHostLoop(int64_t(height), rowsPerChunk, [&](int64_t first, int64_t end) {
        for (int64_t row = first; row < end; ++row)
            std::memcpy(to + size_t(row) * dstPitch, from + size_t(row) * srcPitch, width);
    });
}

}  // namespace VexaEmulation
