// Ragged concatenation along a value axis and its split: the static geometry, the launch checks, and
// forward/backward copies on the emulated GPU against a host reference for every spans-per-block
// choice, with odd alignments, empty arrays, skipped gradients and bytes past the active prefix.
#include "Support/DeviceBuffer.h"
#include "Support/DeviceBufferList.h"
#include "Support/ThrownText.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Ragged/RaggedConcatenate.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

// Found by argument lookup for the record, which lives at global scope.
static bool operator==(const RaggedConcatenateSpanGeometry &a, const RaggedConcatenateSpanGeometry &b) {
    // The vector comparisons in the geometry tests need this, and all three fields have to match.
    return a.spanBytes == b.spanBytes && a.valueBytes == b.valueBytes && a.outputOffsetBytes == b.outputOffsetBytes;
}

namespace {

using VexaImplementation::Stream;
using VexaTest::DeviceBuffer;
using VexaTest::DeviceBufferList;
using VexaTest::thrownText;

using Geometry = RaggedConcatenateSpanGeometry;

TEST(RaggedConcatenateGeometry, RecordsFollowTheShapes) {
    // Worked through for the second array: extent 3 x inner 6 x 4 bytes = 72 per span, x 3 outer
    // slices = 216 per value, and it starts after 2 x 6 x 4 = 48 bytes of the output slice.
    EXPECT_EQ(buildRaggedConcatenateSpanGeometry(4, 3, 6, {0, 2, 5}), (std::vector<Geometry>{{48, 144, 0}, {72, 216, 48}}));
    // An array of zero extent keeps its record, with zero sizes and the offset where it would have
    // started. Record indices therefore still match array indices.
    EXPECT_EQ(buildRaggedConcatenateSpanGeometry(4, 3, 6, {0, 2, 2, 5}),
              (std::vector<Geometry>{{48, 144, 0}, {0, 0, 48}, {72, 216, 48}}));
}

TEST(RaggedConcatenateGeometry, RefusesBadShapes) {
    // 2^40 is chosen so that two such factors overflow 64 bits while one fits. This lets each
    // overflow case pass the earlier products and fail at the one it names.
    const uint64_t huge = 1ull << 40;
    // The span byte case has 2^20 x 2^20 = 2^40 elements, which fits, and fails when multiplied by
    // 2^40 bytes. The value byte case has 2^40 bytes per span and fails when multiplied by 2^40
    // outer slices. In the last two cases the first spans reach 2^63, which still fits, and the
    // third array's offset reaches 2^24 x 2^40 = 2^64.
    const struct {
        uint64_t elementBytes, outer, inner;
        std::vector<uint64_t> offsets;
        const char *message;
    } cases[] = {
        {0, 1, 1, {0, 1, 2}, "Ragged concatenate requires non-zero static span geometry."},
        {4, 1, 0, {0, 1, 2}, "Ragged concatenate requires non-zero static span geometry."},
        {4, 1, 1, {0, 3}, "Ragged concatenate requires at least two monotonic axis spans starting at zero."},
        {4, 1, 1, {1, 2, 3}, "Ragged concatenate requires at least two monotonic axis spans starting at zero."},
        {4, 1, 1, {0, 3, 2}, "Ragged concatenate axis offsets must be monotonic."},
        {4, 1, huge, {0, huge, huge + 1}, "Ragged concatenate span element count overflow."},
        {huge, 1, 1 << 20, {0, 1 << 20, (1 << 20) + 1}, "Ragged concatenate span byte count overflow."},
        {1 << 20, huge, 1, {0, 1 << 20, (1 << 20) + 1}, "Ragged concatenate value byte count overflow."},
        // The first two arrays pass every check; the third starts too far along the axis.
        {1, 1, huge, {0, 1 << 23, 1 << 24, (1 << 24) + 1}, "Ragged concatenate output offset element overflow."},
        {huge, 1, 1, {0, 1 << 23, 1 << 24, (1 << 24) + 1}, "Ragged concatenate output offset byte overflow."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(thrownText([&] { buildRaggedConcatenateSpanGeometry(c.elementBytes, c.outer, c.inner, c.offsets); }),
                  c.message);
}

TEST(RaggedConcatenateLaunch, RefusesBadArgumentsBeforeAnyWork) {
    Stream stream(0);
    const Geometry geometry{};
    const Geometry *g = &geometry;  // never read: every case fails before the launch
    // Each row breaks one rule and satisfies those checked before it. 12 bytes do not divide into
    // 5 slices; 2^62 slices x 8 arrays is 2^65 spans per row; 2^31 x 4 = 2^33 spans per row fit,
    // but not when multiplied by a prefix of 2^40. The overflow rows use the largest capacity so
    // that the prefix check does not fail first.
    const struct {
        uint64_t capacity, valueBytes, outer;
        uint32_t arrays;
        const Geometry *geometry;
        uint64_t prefix;
        const char *message;
    } cases[] = {
        {0, 8, 1, 2, g, 0, "Ragged concatenate requires non-zero packed geometry."},
        {4, 8, 0, 2, g, 0, "Ragged concatenate requires non-zero packed geometry."},
        {4, 8, 1, 1, g, 0, "Ragged concatenate requires at least two arrays."},
        {4, 8, 1, 2, nullptr, 1, "Ragged concatenate span geometry is null."},
        {4, 8, 1, 2, g, 5, "Ragged concatenate active prefix exceeds packed capacity."},
        {4, 12, 5, 2, g, 1, "Ragged concatenate outer-slice geometry does not divide the packed value."},
        {~0ull, 1ull << 62, 1ull << 62, 8, g, 1, "Ragged concatenate spans-per-row overflow."},
        {~0ull, 1ull << 31, 1ull << 31, 4, g, 1ull << 40, "Ragged concatenate active span count overflow."},
    };
    // Both directions run through the same table. The data pointers are null throughout, yet each
    // row must fail with its own message.
    for (const auto &c : cases) {
        EXPECT_EQ(thrownText([&] {
                      launchRaggedConcatenate(nullptr, nullptr, c.capacity, c.valueBytes, c.outer, c.arrays, c.geometry,
                                              c.prefix, stream);
                  }),
                  c.message);
        // The split is expected to report the same text as the forward launch, including the word
        // concatenate.
        EXPECT_EQ(thrownText([&] {
                      launchRaggedSplit(nullptr, nullptr, c.capacity, c.valueBytes, c.outer, c.arrays, c.geometry,
                                        c.prefix, stream);
                  }),
                  c.message);
    }
    // Nothing to copy: no launch at all, whatever the benchmark choice.
    EXPECT_EQ(thrownText([&] { launchRaggedConcatenate(nullptr, nullptr, 4, 8, 1, 2, g, 0, stream); }), "<no exception>");
    // Three spans per block is refused below with one active value, but passes here because the
    // prefix is empty.
    EXPECT_EQ(thrownText([&] { launchRaggedSplitWithSpansPerCtaForBenchmark(nullptr, nullptr, 4, 8, 1, 2, g, 0, 3, stream); }),
              "<no exception>");
    // Zero, a number that is no power of two, and a power of two above 256: one value for each way
    // to miss the accepted set.
    for (uint32_t bad : {0u, 3u, 512u}) {
        EXPECT_EQ(thrownText([&] {
                      launchRaggedConcatenateWithSpansPerCtaForBenchmark(nullptr, nullptr, 4, 8, 1, 2, g, 1, bad, stream);
                  }),
                  "RaggedConcatenate benchmark spans-per-CTA must be a power of two in [1,256].");
        EXPECT_EQ(thrownText([&] {
                      launchRaggedSplitWithSpansPerCtaForBenchmark(nullptr, nullptr, 4, 8, 1, 2, g, 1, bad, stream);
                  }),
                  "RaggedSplit benchmark spans-per-CTA must be a power of two in [1,256].");
    }
}

/// Arrays joined along a value axis, with device buffers for values, gradients, geometry and the
/// pointer arrays; the host reference follows the byte layout directly.
class RaggedConcatenateCase {
   public:
    RaggedConcatenateCase(uint64_t elementBytes, uint64_t outer, uint64_t inner, std::vector<uint64_t> extents,
                          uint64_t capacity, uint64_t activePrefix)
        : outer(outer), capacity(capacity), activePrefix(activePrefix) {
        // Running sums of the extents, one entry longer than the list: {2, 0, 3} becomes {0, 2, 2,
        // 5}. The last entry is the joined extent.
        std::vector<uint64_t> offsets{0};
        for (uint64_t extent : extents) offsets.push_back(offsets.back() + extent);
        geometry = buildRaggedConcatenateSpanGeometry(elementBytes, outer, inner, offsets);
        // Bytes of one packed value over all outer slices. For extents {2, 0, 3}, inner 6,
        // four-byte elements and 3 slices this is 5 x 6 x 4 x 3 = 360, the sum of the arrays' 144,
        // 0 and 216.
        outputValueBytes = offsets.back() * inner * elementBytes * outer;
        std::mt19937 random(7);
        for (const Geometry &record : geometry) {
            // Random bytes fill the whole capacity, not just the active prefix, so a copy that
            // runs on past the prefix shows up against the filler.
            std::vector<uint8_t> bytes(capacity * record.valueBytes);
            for (uint8_t &byte : bytes) byte = static_cast<uint8_t>(random());
            arrays.push_back(bytes);
        }
        // Drawn on from the same generator, so the gradient is unrelated to the arrays and a split
        // cannot pass by returning forward data.
        outputGradient.resize(capacity * outputValueBytes);
        for (uint8_t &byte : outputGradient) byte = static_cast<uint8_t>(random());
    }

    uint32_t arrayCount() const { return static_cast<uint32_t>(geometry.size()); }

    /// The packed output a correct forward writes, starting from `filler` everywhere.
    std::vector<uint8_t> expectedOutput(uint8_t filler) const {
        std::vector<uint8_t> output(capacity * outputValueBytes, filler);
        // Array spans lie one after another within an output slice, but tightly packed in their
        // own array. With 360-byte values in 3 slices, the third array's span in slice 1 goes to
        // byte 1 x 120 + 48 = 168 of the value and comes from byte 1 x 72 of the array.
        const uint64_t sliceBytes = outputValueBytes / outer;
        for (uint64_t v = 0; v < activePrefix; ++v)
            for (uint64_t s = 0; s < outer; ++s)
                for (size_t a = 0; a < geometry.size(); ++a)
                    for (uint64_t b = 0; b < geometry[a].spanBytes; ++b)
                        output[v * outputValueBytes + s * sliceBytes + geometry[a].outputOffsetBytes + b] =
                            arrays[a][v * geometry[a].valueBytes + s * geometry[a].spanBytes + b];
        return output;
    }

    /// Array a's gradient a correct split writes, starting from `filler` everywhere.
    std::vector<uint8_t> expectedGradient(size_t a, uint8_t filler) const {
        std::vector<uint8_t> gradient(capacity * geometry[a].valueBytes, filler);
        // Uses the same two address formulas as expectedOutput with source and destination
        // swapped, so the layout has to be changed in both places together.
        const uint64_t sliceBytes = outputValueBytes / outer;
        for (uint64_t v = 0; v < activePrefix; ++v)
            for (uint64_t s = 0; s < outer; ++s)
                for (uint64_t b = 0; b < geometry[a].spanBytes; ++b)
                    gradient[v * geometry[a].valueBytes + s * geometry[a].spanBytes + b] =
                        outputGradient[v * outputValueBytes + s * sliceBytes + geometry[a].outputOffsetBytes + b];
        return gradient;
    }

    /// Runs the forward (spansPerCta 0: the launch's own choice) and returns the output bytes.
    std::vector<uint8_t> runForward(uint32_t spansPerCta) const {
        Stream stream(0);
        // The geometry and pointer buffers are read by the queued work, so they must stay alive
        // until the synchronize below.
        DeviceBuffer<Geometry> deviceGeometry(geometry);
        const DeviceBufferList<const void *> devicePointers(arrays);
        // The starting byte 0xEE has to equal the filler that the tests pass to expectedOutput;
        // otherwise bytes that are rightly left untouched would compare as different.
        DeviceBuffer<uint8_t> output(std::vector<uint8_t>(capacity * outputValueBytes, 0xEE));
        if (spansPerCta == 0)
            launchRaggedConcatenate(output.get(), devicePointers.pointers(), capacity, outputValueBytes, outer, arrayCount(),
                                    deviceGeometry.get(), activePrefix, stream);
        else
            launchRaggedConcatenateWithSpansPerCtaForBenchmark(output.get(), devicePointers.pointers(), capacity,
                                                               outputValueBytes, outer, arrayCount(),
                                                               deviceGeometry.get(), activePrefix, spansPerCta, stream);
        // The launch only queues work on the stream. Reading the output, or letting the buffers go
        // out of scope, before this wait would race with the copy.
        stream.synchronize();
        EXPECT_TRUE(output.guardIntact());
        return output.read();
    }

    /// Runs the split with array `skipped` given no gradient; returns every array's gradient bytes.
    std::vector<std::vector<uint8_t>> runBackward(uint32_t spansPerCta, size_t skipped) const {
        Stream stream(0);
        DeviceBuffer<Geometry> deviceGeometry(geometry);
        DeviceBuffer<uint8_t> gradientOfOutput(outputGradient);
        std::vector<std::vector<uint8_t>> cleared;
        // Every array starts as 0xEE, the skipped one included, so an unwanted write to any of
        // them can be seen.
        for (const Geometry &record : geometry) cleared.emplace_back(capacity * record.valueBytes, 0xEE);
        const DeviceBufferList<void *> devicePointers(cleared, skipped);
        if (spansPerCta == 0)
            launchRaggedSplit(devicePointers.pointers(), gradientOfOutput.get(), capacity, outputValueBytes, outer,
                              arrayCount(), deviceGeometry.get(), activePrefix, stream);
        else
            launchRaggedSplitWithSpansPerCtaForBenchmark(devicePointers.pointers(), gradientOfOutput.get(), capacity,
                                                         outputValueBytes, outer, arrayCount(), deviceGeometry.get(),
                                                         activePrefix, spansPerCta, stream);
        stream.synchronize();
        std::vector<std::vector<uint8_t>> result;
        // The skipped array is read back as well, which lets the test check that it was left
        // alone.
        for (size_t a = 0; a < devicePointers.size(); ++a) {
            EXPECT_TRUE(devicePointers.buffer(a).guardIntact());
            result.push_back(devicePointers.buffer(a).read());
        }
        return result;
    }

    // geometry and arrays run in parallel: entry a of one describes entry a of the other.
    std::vector<Geometry> geometry;
    std::vector<std::vector<uint8_t>> arrays;
    // A test may replace this with a forward result, as SplitUndoesConcatenate does. It must stay
    // capacity x outputValueBytes long, because expectedGradient indexes it by that layout.
    std::vector<uint8_t> outputGradient;
    uint64_t outer, capacity, activePrefix, outputValueBytes = 0;
};

// The fields after the name are passed in order to the RaggedConcatenateCase constructor.
// activePrefix must not exceed capacity, or the host reference would index past its vectors.
struct CaseShape {
    const char *name;
    uint64_t elementBytes, outer, inner;
    std::vector<uint64_t> extents;
    uint64_t capacity, activePrefix;
};

// Three of the shapes leave unused values after the active prefix, such as 9 - 7 = 2 in the first;
// the odd-sized one fills its capacity.
const CaseShape kShapes[] = {
    // fp16 pieces of 6 and 10 bytes in 16-byte values: every packet width from 32 down to 2, tails.
    {"fp16 extents 3 and 5", 2, 1, 1, {3, 5}, 9, 7},
    // Three-byte elements: odd addresses, byte copies.
    {"odd element size", 3, 2, 1, {1, 2, 1}, 5, 5},
    // A zero-extent array between two others, outer slices and inner elements.
    {"empty middle array", 4, 3, 6, {2, 0, 3}, 6, 4},
    // Enough spans (2 arrays x 4 slices x 300 values) that the rule packs several into a block.
    {"many short spans", 1, 4, 1, {1, 2}, 310, 300},
};

TEST(RaggedConcatenateCopy, ForwardMatchesTheLayoutForEverySpansPerBlock) {
    for (const CaseShape &shape : kShapes) {
        SCOPED_TRACE(shape.name);
        const RaggedConcatenateCase c(shape.elementBytes, shape.outer, shape.inner, shape.extents, shape.capacity,
                                      shape.activePrefix);
        const std::vector<uint8_t> expected = c.expectedOutput(0xEE);
        // 0 leaves the choice to the launch. The others are all the powers of two from 1 to 256,
        // which is everything the benchmark entry accepts, and each must give the same bytes.
        for (uint32_t spansPerCta : {0u, 1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u, 256u}) {
            SCOPED_TRACE(spansPerCta);
            EXPECT_EQ(c.runForward(spansPerCta), expected);
        }
    }
}

TEST(RaggedConcatenateCopy, SplitWritesOnlyWantedGradientsInsideThePrefix) {
    for (const CaseShape &shape : kShapes) {
        SCOPED_TRACE(shape.name);
        const RaggedConcatenateCase c(shape.elementBytes, shape.outer, shape.inner, shape.extents, shape.capacity,
                                      shape.activePrefix);
        for (uint32_t spansPerCta : {0u, 1u, 8u, 256u}) {
            SCOPED_TRACE(spansPerCta);
            // Array 1 gets no gradient, so its buffer must still be all filler, while the others
            // match the host reference inside the prefix and keep the filler after it.
            const auto gradients = c.runBackward(spansPerCta, /*skipped=*/1);
            for (size_t a = 0; a < gradients.size(); ++a)
                EXPECT_EQ(gradients[a], a == 1 ? std::vector<uint8_t>(gradients[a].size(), 0xEE) : c.expectedGradient(a, 0xEE))
                    << "array " << a;
        }
    }
}

TEST(RaggedConcatenateCopy, SplitUndoesConcatenate) {
    // The prefix equals the capacity on purpose. Values beyond it would come back as 0xEE and
    // differ from the random bytes in the source arrays.
    RaggedConcatenateCase c(2, 2, 3, {3, 5, 2}, 8, 8);
    c.outputGradient = c.runForward(0);
    // No array has index 99, so nothing is skipped and all three gradients are written.
    const auto gradients = c.runBackward(0, /*skipped=*/99);
    for (size_t a = 0; a < gradients.size(); ++a) EXPECT_EQ(gradients[a], c.arrays[a]) << "array " << a;
}

TEST(RaggedConcatenateCopy, AClampedGridStillCopiesEverySpan) {
    // 65535 x 256 + 2 one-byte spans with 256 spans per block: the grid is clamped and one block
    // takes a second pass.
    const uint64_t prefix = (65535ull * 256 + 2) / 2;
    // Each value has two one-byte spans, so the prefix of 8388481 values makes 16776962 spans.
    // That is two more than 65535 blocks of 256 can take in one pass, and those last two must
    // still be copied.
    const RaggedConcatenateCase c(1, 1, 1, {1, 1}, prefix, prefix);
    EXPECT_EQ(c.runForward(256), c.expectedOutput(0xEE));
}

}  // namespace
