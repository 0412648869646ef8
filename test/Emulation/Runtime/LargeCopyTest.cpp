// Copies large enough to be split among the kernel workers: every kind, sizes around the split
// point, odd sizes and offsets, pitched copies and overlapping device ranges give exactly the bytes
// one memmove (or one memmove per row) would, and nothing outside the destination range changes.
#include "RuntimeTestSupport.h"

#include "Runtime/ParallelCopy.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace VexaEmulationTest;
using VexaEmulation::copyChunkBytes;
using VexaEmulation::splitCopyBytes;

// A named namespace: the test programs are unity builds, and CopyTest.cpp has its own Memory.
namespace SplitCopies {

// Performs large copies between pageable, pinned and device memory and compares the whole
// destination buffer with a model built by plain memory moves in host vectors. The fixture owns
// the buffers; a test fills them through its piecewise helpers, issues the large copy, waits for
// it and reads everything back. Comparing the full capacity, not just the copied range, is what
// exposes a stray write. Device 0 has to be current whenever a test body runs, as the streams and
// copies are issued there.
constexpr size_t capacity = 2 * splitCopyBytes + 3 * copyChunkBytes;
// Fill of the destination before a copy; bytes outside the copied range are expected to hold it
// afterwards.
constexpr unsigned char untouched = 0xee;

// Device is memory of device 0 and DeviceOne of device 1, so a copy between them crosses devices.
enum class Memory { Pageable, Pinned, Device, DeviceOne };

// Each byte is bits 13 to 20 of the hashed index, so index 1 with seed 0 gives 187. The sequence
// repeats after 2^21 bytes, not at a short distance, so a chunk put slightly off its place shows
// as a mismatch.
std::vector<unsigned char> pattern(size_t count, unsigned seed) {
    std::vector<unsigned char> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>((i * 2654435761u + seed) >> 13);
    return bytes;
}

// One buffer of each kind of memory, `capacity` bytes each, written and read in pieces below the
// split point so that only the copy under test takes the split path.
class LargeBuffers : public ::testing::Test {
protected:
    void SetUp() override {
        pageable.assign(capacity, 0);
        ASSERT_CUDA_OK(cudaHostAlloc(&pinned, capacity, cudaHostAllocDefault));
        ASSERT_CUDA_OK(cudaMalloc(&device, capacity));
        // cudaMalloc allocates on the current device, hence the switch to device 1 and back;
        // without the return the tests would run on the wrong device.
        ASSERT_CUDA_OK(cudaSetDevice(1));
        ASSERT_CUDA_OK(cudaMalloc(&deviceOne, capacity));
        ASSERT_CUDA_OK(cudaSetDevice(0));
    }
    // GoogleTest runs this even when an assertion in SetUp failed; pointers not yet allocated are
    // then still null, which the free calls accept. The last call drops any error left on the
    // thread.
    void TearDown() override {
        cudaFree(deviceOne);
        cudaFree(device);
        cudaFreeHost(pinned);
        cudaGetLastError();
    }
    unsigned char *pointer(Memory memory) {
        switch (memory) {
        case Memory::Pageable: return pageable.data();
        case Memory::Pinned: return static_cast<unsigned char *>(pinned);
        case Memory::Device: return static_cast<unsigned char *>(device);
        case Memory::DeviceOne: return static_cast<unsigned char *>(deviceOne);
        }
        return nullptr;
    }
    // Pieces are a quarter of the split point, the last one shorter if needed. The default kind
    // derives the direction from the pointers, so one helper serves all four memories. A failed
    // assertion leaves only this helper, not the calling test.
    void write(Memory memory, const std::vector<unsigned char> &bytes) {
        for (size_t first = 0; first < bytes.size(); first += splitCopyBytes / 4)
            ASSERT_CUDA_OK(cudaMemcpy(pointer(memory) + first, bytes.data() + first,
                                      std::min(splitCopyBytes / 4, bytes.size() - first), cudaMemcpyDefault));
    }
    // Returns the whole buffer. It uses EXPECT because GoogleTest's ASSERT macros cannot be used
    // in a function that returns a value.
    std::vector<unsigned char> read(Memory memory) {
        std::vector<unsigned char> bytes(capacity);
        for (size_t first = 0; first < capacity; first += splitCopyBytes / 4)
            EXPECT_CUDA(cudaSuccess, cudaMemcpy(bytes.data() + first, pointer(memory) + first,
                                                std::min(splitCopyBytes / 4, capacity - first), cudaMemcpyDefault));
        return bytes;
    }

    std::vector<unsigned char> pageable;
    void *pinned = nullptr, *device = nullptr, *deviceOne = nullptr;
};

// Reports only the position of the first difference, as printing whole buffers would be useless.
// The expected vector must be at least as long as the actual one, because std::mismatch is given
// no end for it.
void expectSameBytes(const std::vector<unsigned char> &actual, const std::vector<unsigned char> &expected) {
    const auto mismatch = std::mismatch(actual.begin(), actual.end(), expected.begin());
    EXPECT_TRUE(mismatch.first == actual.end()) << "first wrong byte at " << (mismatch.first - actual.begin());
}

// Checks `actual` against `before` with [at, at + count) replaced by source[from, from + count).
void expectOneCopy(const std::vector<unsigned char> &actual, std::vector<unsigned char> before,
                   const std::vector<unsigned char> &source, size_t at, size_t from, size_t count) {
    // The model is built in the by-value copy, so the caller's background can be reused for the
    // next case.
    std::memmove(before.data() + at, source.data() + from, count);
    expectSameBytes(actual, before);
}

TEST_F(LargeBuffers, CopiesOfEveryKindAroundTheSplitPointEqualOneMemmove) {
    struct Route {
        Memory dst, src;
        cudaMemcpyKind kind;
        bool async;
    };
    const Route routes[] = {
        {Memory::Device, Memory::Pageable, cudaMemcpyHostToDevice, true},
        {Memory::Device, Memory::Pageable, cudaMemcpyHostToDevice, false},
        {Memory::Device, Memory::Pinned, cudaMemcpyHostToDevice, true},
        {Memory::Pageable, Memory::Device, cudaMemcpyDeviceToHost, true},
        {Memory::Pinned, Memory::Device, cudaMemcpyDeviceToHost, false},
        {Memory::DeviceOne, Memory::Device, cudaMemcpyDeviceToDevice, true},
        {Memory::Pinned, Memory::Pageable, cudaMemcpyHostToHost, false},
        {Memory::Device, Memory::Pinned, cudaMemcpyDefault, true},
    };
    // The first three sizes bracket the split point by one byte on each side; the others lie well
    // above it and add small remainders.
    const size_t counts[] = {splitCopyBytes - 1, splitCopyBytes, splitCopyBytes + 1,
                             splitCopyBytes + 3 * copyChunkBytes + 17, 2 * splitCopyBytes + 4093};
    // The two nonzero pairs shift destination and source by different amounts, so the ranges do
    // not start at the same offset.
    const size_t offsets[][2] = {{0, 0}, {1, 0}, {3, 7 * copyChunkBytes / 2 + 5}};  // {destination, source}
    const std::vector<unsigned char> blank(capacity, untouched);
    ScopedStream stream;
    unsigned seed = 1;
    for (const Route &route : routes)
        for (size_t count : counts)
            for (const auto &offset : offsets) {
                const size_t at = offset[0], from = offset[1];
                // Skips ranges that would leave the buffer. The largest count with the largest
                // source offset is such a case: about three and a half chunks plus 4098 bytes do
                // not fit the three spare chunks.
                if (std::max(at, from) + count > capacity) continue;
                SCOPED_TRACE("route " + std::to_string(&route - routes) + ", " + std::to_string(count) +
                             " bytes at " + std::to_string(at) + " from " + std::to_string(from));
                const std::vector<unsigned char> source = pattern(capacity, seed++);
                write(route.src, source);
                // The previous case left its bytes here, so the background is restored each time.
                write(route.dst, blank);
                if (route.async) {
                    ASSERT_CUDA_OK(cudaMemcpyAsync(pointer(route.dst) + at, pointer(route.src) + from, count,
                                                   route.kind, stream));
                    // The source and destination must stay alone until this returns, as the copy
                    // may still be running.
                    ASSERT_CUDA_OK(cudaStreamSynchronize(stream));
                } else {
                    ASSERT_CUDA_OK(cudaMemcpy(pointer(route.dst) + at, pointer(route.src) + from, count, route.kind));
                }
                expectOneCopy(read(route.dst), blank, source, at, from, count);
            }
}

TEST_F(LargeBuffers, PitchedCopiesAboveTheSplitPointMoveEveryRowAndLeaveTheGaps) {
    struct Shape {
        size_t width, srcPitch, dstPitch;
    };
    // Rows narrower than a chunk, and rows wider than one (a chunk of one row each).
    for (const Shape shape : {Shape{1001, 1024, 1040}, Shape{copyChunkBytes + 3, copyChunkBytes + 8, copyChunkBytes + 64}}) {
        // The division rounds down, but the seven extra rows bring width * height above the split
        // point.
        const size_t height = splitCopyBytes / shape.width + 7;
        if (std::max(shape.srcPitch, shape.dstPitch) * height > capacity) continue;
        SCOPED_TRACE("rows of " + std::to_string(shape.width) + " bytes");
        const std::vector<unsigned char> source = pattern(capacity, 77);
        const std::vector<unsigned char> blank(capacity, untouched);
        write(Memory::Pageable, source);
        write(Memory::Device, blank);
        ScopedStream stream;
        // The pitches differ on purpose: rows of 1001 bytes leave gaps of 23 bytes in the source
        // and 39 in the destination, so a mixed-up pitch moves the rows visibly.
        ASSERT_CUDA_OK(cudaMemcpy2DAsync(device, shape.dstPitch, pageable.data(), shape.srcPitch, shape.width, height,
                                         cudaMemcpyHostToDevice, stream));
        ASSERT_CUDA_OK(cudaStreamSynchronize(stream));
        // Starting from the background keeps the gaps at the fill value, so a copy that wrote into
        // them would differ.
        std::vector<unsigned char> expected = blank;
        for (size_t row = 0; row < height; ++row)
            std::memcpy(expected.data() + row * shape.dstPitch, source.data() + row * shape.srcPitch, shape.width);
        expectSameBytes(read(Memory::Device), expected);
    }
}

TEST_F(LargeBuffers, OverlappingDeviceRangesCopyAsMemmove) {
    struct Overlap {
        size_t at, from, count;
        // The defaults describe a plain copy; a height other than 1 selects the pitched call
        // below.
        size_t height = 1, pitch = 0;
    };
    const Overlap overlaps[] = {
        {1, 0, splitCopyBytes + 100},                       // the destination starts inside the source
        {0, 4097, splitCopyBytes + copyChunkBytes + 3},     // the source starts inside the destination
        {64, 0, 999, splitCopyBytes / 999 + 5, 1000},       // pitched rows, each row over the next source row
    };
    for (const Overlap &overlap : overlaps) {
        SCOPED_TRACE("to " + std::to_string(overlap.at) + " from " + std::to_string(overlap.from));
        // Both the buffer's initial content and the model: source and destination share one
        // buffer, so the move is repeated within this vector.
        std::vector<unsigned char> mirror = pattern(capacity, 5);
        write(Memory::Device, mirror);
        auto *base = static_cast<unsigned char *>(device);
        if (overlap.height == 1) {
            ASSERT_CUDA_OK(cudaMemcpy(base + overlap.at, base + overlap.from, overlap.count, cudaMemcpyDeviceToDevice));
            std::memmove(mirror.data() + overlap.at, mirror.data() + overlap.from, overlap.count);
        } else {
            ASSERT_CUDA_OK(cudaMemcpy2D(base + overlap.at, overlap.pitch, base + overlap.from, overlap.pitch,
                                        overlap.count, overlap.height, cudaMemcpyDeviceToDevice));
            // Rows are moved in ascending order, and the order matters: row 0 writes bytes 64 to
            // 1062, covering the first 63 bytes of source row 1, which starts at 1000. Row 1
            // therefore copies bytes already changed.
            for (size_t row = 0; row < overlap.height; ++row)
                std::memmove(mirror.data() + overlap.at + row * overlap.pitch,
                             mirror.data() + overlap.from + row * overlap.pitch, overlap.count);
        }
        // A copy within device memory may return before the bytes have moved, so the device is
        // drained before reading back.
        ASSERT_CUDA_OK(cudaDeviceSynchronize());
        expectSameBytes(read(Memory::Device), mirror);
    }
}

}  // namespace SplitCopies
