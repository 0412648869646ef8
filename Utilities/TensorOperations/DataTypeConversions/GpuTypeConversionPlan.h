// Launch plans of the GPU type conversion: the geometry of the conversion kernels, the single launch
// of an out-of-place conversion and the launch sequences of in-place conversions between widths.
#pragma once

#include <cstdint>
#include <vector>

namespace VexaImplementation {

/// Launch geometry of the conversion kernels, the same numbers on every platform.
struct GpuTypeConversionPolicy {
    static constexpr unsigned threadsPerBlock = 256;
    /// The element-wise kernels: a block owns a chunk of 2048 consecutive elements, a thread the 8 of
    /// them that lie 256 apart, so a warp touches 32 consecutive elements per access.
    static constexpr unsigned chunkElementsPerThread = 8;
    static constexpr uint64_t chunkElements = uint64_t(threadsPerBlock) * chunkElementsPerThread;
    /// Grids stop at this many blocks (more than any GPU holds at once); the kernels then loop over
    /// further groups or chunks in steps of the grid, with 64-bit element indices.
    static constexpr uint64_t maxBlocks = 8192;
    /// The widest vector access of the vectorised kernel.
    static constexpr unsigned maxAccessBytes = 16;
};

/// The vectorised kernel's layout for one pair of element widths (a "size class"): a thread converts
/// groups of elementsPerThread consecutive elements. The wider side of a group is 32 bytes when the
/// widths differ, each side 16 bytes when they are equal (32 for 8-byte elements), and a group is
/// never shorter than 4 elements. A side moves in accesses of `…Alignment` bytes, which its group's
/// address must be a multiple of.
struct ConversionSizeClass {
    unsigned elementsPerThread;
    unsigned sourceAlignment;
    unsigned destAlignment;
};

constexpr ConversionSizeClass conversionSizeClass(unsigned sourceBytes, unsigned destBytes) {
    const unsigned wider = sourceBytes > destBytes ? sourceBytes : destBytes;
    const unsigned perThread = sourceBytes != destBytes ? 32 / wider : (16 / wider < 4 ? 4 : 16 / wider);
    constexpr unsigned widest = GpuTypeConversionPolicy::maxAccessBytes;
    const unsigned sourceGroupBytes = perThread * sourceBytes, destGroupBytes = perThread * destBytes;
    return {perThread, sourceGroupBytes < widest ? sourceGroupBytes : widest,
            destGroupBytes < widest ? destGroupBytes : widest};
}

/// The three conversion kernels (GpuTypeConversionKernels.cuh).
enum class ConversionKernel {
    /// Vector loads and stores of whole groups, element by element at the head and the tail.
    Vectorized,
    /// One element per access, nothing outside the count touched; source and destination bytes of
    /// one launch must not overlap.
    NoOvershoot,
    /// One block that reads its whole chunk (at most 2048 elements) before it writes: its
    /// destination may overlap its own source in any way.
    ReadWholeChunk,
};

/// One launch over elements [firstElement, firstElement + numElements) of both arrays.
struct ConversionLaunch {
    ConversionKernel kernel;
    uint64_t firstElement;
    uint64_t numElements;
    uint32_t blocks;
    /// Vectorized only: the leading elements converted one at a time, after which both arrays are
    /// aligned for the vector accesses.
    uint32_t headElements = 0;

    bool operator==(const ConversionLaunch &) const = default;
};

namespace GpuConversionPlan {

/// Blocks for numElements at elementsPerBlock, at most GpuTypeConversionPolicy::maxBlocks, at least 1.
uint32_t blocksFor(uint64_t numElements, uint64_t elementsPerBlock);

/// The one launch that converts numElements (at least 1) elements between the arrays at `source`
/// and `dest` (each aligned to its element width), out of place or in place between equal widths.
/// Vectorised when a head of fewer than one group aligns both arrays for the vector accesses, else
/// the element-wise NoOvershoot kernel.
ConversionLaunch outOfPlace(uintptr_t source, uintptr_t dest, uint64_t numElements, unsigned sourceBytes,
                            unsigned destBytes);

/// In place into destBytes = r * sourceBytes (r = 2, 4 or 8), numElements >= 0: NoOvershoot launches
/// from the top down, each over the largest range whose destination starts at or above the end of
/// the source still unread, while more than one chunk remains; then one ReadWholeChunk block over
/// the rest. See Note [In-place conversion schedules].
std::vector<ConversionLaunch> widening(uint64_t numElements, unsigned sourceBytes, unsigned destBytes);

/// In place into destBytes = sourceBytes / r, numElements >= 1: one ReadWholeChunk block over the
/// first chunk, then NoOvershoot launches from the bottom up, each over the largest range whose
/// destination ends at or below its own first source byte (growing by r each time).
std::vector<ConversionLaunch> narrowing(uint64_t numElements, unsigned sourceBytes, unsigned destBytes);

}  // namespace GpuConversionPlan

}  // namespace VexaImplementation
